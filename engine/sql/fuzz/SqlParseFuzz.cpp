// Random text through the parse step of a statement on the in-memory database. Text reaches
// the parser from remote clients: it must end in a parsed statement or the engine's parse
// error, never a crash, a hang, a leak or another exception. Seeds: SqlParseFuzz.corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/sql/LocalQueryStatement.h"
#include "engine/sql/fuzz/SqlParseInput.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"

using namespace peldan;

namespace {

TDataDirectory* Folder() {
  static TDataDirectory* F = [] {
    GetEngine().Activate("fuzz.lck");
    InstallSQLEngine();
    TDataSession* S = CreateDataSession(GetEngine());
    return dynamic_cast<TDataDirectory*>(S->OpenDataDirectory("Memory"));
  }();
  return F;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view SQL(reinterpret_cast<const char*>(Data), Size);
  TDataDirectory* F = Folder();
  if (!F) std::abort();
  if (!IsParseOutcome(RunSqlParseInput(*F, SQL), SQL)) std::abort();
  return 0;
}
