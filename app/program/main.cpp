// Tessary2: the program's entry. Everything else lives in the app library, so tests run the same
// start-up in-process.
#include <memory>

#include "app/DataModule.h"
#include "app/ProgramMain.h"
#include "app/Tessary01.h"
#include "engine/support/OS.h"

int main(int argc, char** argv) {
  peldan::KeepFreedMemoryForReuse();
  tessary::SetMainWindowFactory([](tessary::TDataModule1& module) -> std::unique_ptr<QWidget> {
    return tessary::TTessary01F::FromDataModule(module);
  });
  return tessary::ProgramMain(argc, argv);
}
