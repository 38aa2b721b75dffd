/*
 * Holds the shell's shared variables, builds blank case records and prints a form's picture for
 * the dialogs.
 */
#include "app/TessaryG.h"

#include "workbench/ScreenPrint.h"

namespace tessary {

QString AppDir;
QString DBDir;
int32_t MajorVersion = 0;
bool IsLanClient = false;
TDataModule1* DataModule1 = nullptr;
QString SavedCurrentDir;

std::unique_ptr<T_SAIKEN_DATA_REC_NINI> NewCaseRecord() {
  auto Record = std::make_unique<T_SAIKEN_DATA_REC_NINI>();
  Record->Flags[0] = 255;
  Record->Flags[1] = 255;
  return Record;
}

void PrintFormImageEntry(QWidget* form, uint8_t /*flag*/) {
  ScreenPrintForm = form;
  // The destructor resets the pointer also when printing throws.
  struct TClear {
    ~TClear() { ScreenPrintForm = nullptr; }
  } clear;
  PrintScreenImage();
}

}  // namespace tessary
