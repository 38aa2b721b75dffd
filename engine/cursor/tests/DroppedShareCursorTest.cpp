// Cursors of two processes on two tables of a folder on a share that drops and comes back: what
// each commits after the return builds on the other's, and both tables verify clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/support/tests/LockForwardingMirror.h"

namespace peldan {
namespace {

using namespace cursortest;

const std::vector<std::string>& Tables() {
  static const std::vector<std::string> Names{"L", "M"};
  return Names;
}

// A process with a cursor on each table: every number it is sent goes into both in one
// transaction, answered "ok" or "fail" with the error; "q" ends it.
std::unique_ptr<TChild> Holder(const std::string& Path) {
  return std::make_unique<TChild>([Path](int In, int Out) {
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Path, "Loans");
    std::vector<TDataCursor*> Cursors;
    for (const std::string& Name : Tables()) {
      TDataCursor* C = TDataCursor::Create(&Folder);
      C->SetTableName(Name);
      C->Open();
      Cursors.push_back(C);
    }
    testing_sharing::AnswerCommits(In, Out, [&](int32_t N) {
      try {
        Folder.StartTransaction(N % 2 ? nullptr : &Tables());
        for (TDataCursor* C : Cursors) {
          TRow R = NewRow(*C);
          Put<int32_t>(*C, R, "ID", N);
          PutText(*C, R, "NAME", "borrower " + std::to_string(N));
          C->AppendRecord(R.data());
        }
        Folder.Commit(true, true);
      } catch (...) {
        if (Folder.InTransaction()) Folder.Rollback();
        throw;
      }
    });
    for (TDataCursor* C : Cursors) TDataCursor::Destroy(C);
    return 0;
  });
}

class DroppedShareCursorTest : public EditTest {
 protected:
  const std::string Source = Dir / "shared";
  const std::string Mount = Dir / "mirror";
  std::set<int32_t> Acknowledged;

  void Commit(TChild& P, int32_t N, bool MayFailOnce) {
    testing_sharing::CommitThroughChild(P, N, MayFailOnce, Acknowledged);
  }
  // The IDs a walk by each index meets, and the verify of each table, from a new folder object
  // on the folder below the mirror.
  void ExpectAcknowledgedAndSound() {
    TDataDirectory Below(&Session, Source, "Loans");
    for (const std::string& Name : Tables()) {
      SCOPED_TRACE(Name);
      for (const uint8_t Index : {0, 1}) {
        TDataCursor* C = CursorOn(Name, true, &Below);
        std::set<int32_t> IDs;
        const uint16_t Code = ErrorCodeOf([&] {
          C->SetIndexNumber(Index);
          C->SetToBegin();
          TRow R(C->RecordSize + 8u, 0);
          while (C->GetNextRecord(R.data()) == PELDAN_NONE)
            IDs.insert(Get<int32_t>(*C, R.data(), "ID"));
        });
        EXPECT_EQ(Code, 0) << "walk by index " << int(Index);
        EXPECT_EQ(IDs, Acknowledged) << "walk by index " << int(Index);
        TDataCursor::Destroy(C);
      }
      TDataCursor* V = CursorOn(Name, false, &Below);
      V->Exclusive = true;
      std::vector<std::string> Log;
      V->SetLogCallback([&](const std::string& L) { Log.push_back(L); });
      EXPECT_TRUE(V->RepairTable(true)) << testing::PrintToString(Log);
      TDataCursor::Destroy(V);
    }
  }
};

// A1 B1 A2 B2, the share drops and comes back, then A3 B3 A4 B4 or A3 A4 B3 B4: every
// acknowledged row is in both tables under both indexes, and both verify clean.
TEST_F(DroppedShareCursorTest, CommitsInTurnAcrossADropKeepEveryRowAndIndex) {
  for (const bool Interleaved : {true, false}) {
    SCOPED_TRACE(Interleaved ? "A3 B3 A4 B4" : "A3 A4 B3 B4");
    std::filesystem::remove_all(Source);
    std::filesystem::create_directories(Source);
    std::filesystem::create_directories(Mount);
    ostest::TRemountableMirror Mirror(Source, Mount);
    if (!Mirror.Mount()) GTEST_SKIP() << "no lock-forwarding mirror: " << Mirror.Why();
    Acknowledged.clear();
    {
      TDataDirectory On(&Session, Mount, "Loans");
      for (const std::string& Name : Tables()) {
        TDataCursor* Creator = CursorOn(Name, false, &On);
        Creator->Exclusive = true;
        TTableDefinition Definition = IndexedLoanTable();
        Creator->CreateTable(Definition);
        TDataCursor::Destroy(Creator);
      }
    }
    auto A = Holder(Mount);
    auto B = Holder(Mount);
    ASSERT_EQ(A->Receive(30000), "ready");
    ASSERT_EQ(B->Receive(30000), "ready");
    Commit(*A, 101, false);
    Commit(*B, 201, false);
    Commit(*A, 102, false);
    Commit(*B, 202, false);
    Mirror.Drop();
    ASSERT_TRUE(Mirror.Mount()) << Mirror.Why();
    if (Interleaved) {
      Commit(*A, 103, true);
      Commit(*B, 203, true);
      Commit(*A, 104, true);
      Commit(*B, 204, true);
    } else {
      Commit(*A, 103, true);
      Commit(*A, 104, true);
      Commit(*B, 203, true);
      Commit(*B, 204, true);
    }
    for (TChild* P : {A.get(), B.get()}) {
      P->Send("q");
      EXPECT_EQ(P->Wait(30000), 0);
    }
    EXPECT_EQ(Acknowledged.size(), 8u);
    ExpectAcknowledgedAndSound();
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace peldan
