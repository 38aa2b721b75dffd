// Prepares arbitrary text as one SQL statement on the in-memory database, runs it when it
// prepares, and shows it as a plan would: anything but the engine's own errors aborts, and so
// does a password that comes through the plan's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/sql/DataQuery.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/sql/PlanText.h"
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

bool ReachesAnotherFolder(const TLocalQueryStatement& S) {
  const TDataQuery* Q = S.Query();
  if (!Q) return false;
  // EXPORT and IMPORT name a file of the machine itself.
  if (Q->StatementKind == 9 || Q->StatementKind == 10) return true;
  auto Other = [](const TDataDirectory* D) { return D && !D->IsInMemory(); };
  if (Other(Q->TargetDatabase)) return true;
  for (const auto& T : Q->SourceTables)
    if (Other(T->Folder)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view SQL(reinterpret_cast<const char*>(Data), Size);
  TDataDirectory* F = Folder();
  if (!F) std::abort();
  TQueryStatement* S = TQueryStatement::Create(F);
  try {
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    // A table named with a folder would create, rename or delete files on the disk: such a
    // statement is only prepared.
    if (!ReachesAnotherFolder(*static_cast<TLocalQueryStatement*>(S)))
      S->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, true, Plan, false, false, false);
  } catch (const EPELDANEngineError&) {
  }
  TQueryStatement::Destroy(S);
  if (F->InTransaction()) F->Rollback();
  const std::string Shown = RedactSQLPasswords(SQL);
  (void)WrapPlanLine(Shown);
  // A statement that starts with the clause has its password hidden, whatever follows.
  if (SQL.substr(0, 23) == "ENCRYPTED WITH 'fuzzpw'" &&
      Shown.rfind("ENCRYPTED WITH 'fuzzpw'", 0) == 0)
    std::abort();
  return 0;
}
