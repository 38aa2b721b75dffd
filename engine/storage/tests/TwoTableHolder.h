#pragma once
// A process that holds a folder's two kill-loop tables open and commits to both on request, for
// the tests where another process's failure must not reach it.
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/tests/SharingTestUtil.h"
#include "engine/storage/tests/TwoTableKillLoop.h"

namespace peldan::testing_kill {

// One number into both tables in one transaction (restricted or over the whole folder), with a
// flush; a failure leaves no lock and no transaction behind, as a cursor's does.
inline void CommitOne(TDataDirectory& Folder, TDataTable& Cases, TDataTable& Rows, int32_t N,
                      bool Restricted) {
  const std::vector<std::string>& Names = TwoTableNames();
  Folder.StartTransaction(Restricted ? &Names : nullptr);
  try {
    for (TDataTable* T : {&Cases, &Rows}) {
      T->AcquireWriteLock();
      try {
        KillAppend(*T, N, T == &Cases);
      } catch (...) {
        T->ReleaseWriteLock();
        throw;
      }
      T->ReleaseWriteLock();
    }
    Folder.Commit(true, true);
  } catch (...) {
    if (Folder.InTransaction()) Folder.Rollback();
    throw;
  }
}

// A process holding the folder open with both tables: each number it is sent is committed to
// both and answered "ok" or "fail" with the error; "q" closes the tables and ends it.
inline std::unique_ptr<testing_sharing::TChild> Holder(const std::string& Path) {
  return std::make_unique<testing_sharing::TChild>([Path](int In, int Out) {
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Path, "Cases");
    TDataTable* Cases = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
    TDataTable* Rows = Folder.OpenTable("Rows", "", false, false, false, false, false, true);
    testing_sharing::AnswerCommits(
        In, Out, [&](int32_t N) { CommitOne(Folder, *Cases, *Rows, N, N % 2 == 0); });
    Folder.CloseTable(Cases, true, false, false, false);
    Folder.CloseTable(Rows, true, false, false, false);
    return 0;
  });
}

}  // namespace peldan::testing_kill
