// A writer killed before any single write of a record change whose BLOB outgrows the BLOB cache,
// so that blocks reach the file before their header does: the next opener rolls the change back
// and the table verifies clean even when that first opener is the verification itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <map>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/FaultyFiles.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace peldan {
namespace {

using TBytes = std::vector<uint8_t>;

TBytes MemoOf(int32_t ID, size_t Size) {
  TBytes B(Size);
  for (size_t J = 0; J < B.size(); ++J) B[J] = uint8_t(J * 31 + ID);
  return B;
}

class BlobKillVerifyTest : public ::testing::Test {
 protected:
  // Well past the BLOB cache, which makes room by writing blocks in the middle of the change.
  static constexpr size_t kLarge = 200 * 1024;

  testing_sharing::TEngineLockSettings Settings;
  testing_sharing::TSharingTempFolder Dir;
  testing_sharing::TSharingTempFolder Saved;

  struct TTable {
    TDataSession S{GetEngine()};
    TDataDirectory Folder;
    TDataCursor* C;
    explicit TTable(const std::string& Path, bool Create = false) : Folder(&S, Path, "Kill") {
      C = TDataCursor::Create(&Folder);
      C->SetTableName("Notes");
      if (Create) {
        C->Exclusive = true;
        TTableDefinition T = cursortest::AppTable(
            {cursortest::Def("ID", dtInteger, 0, true), cursortest::Def("MEMO", dtBlob)}, {1});
        C->CreateTable(T);
        C->Exclusive = false;
      }
      C->Open();
    }
    ~TTable() { TDataCursor::Destroy(C); }

    TBytes Record(int32_t ID) const {
      TBytes R(C->RecordSize, 0);
      C->SetField(1, R.data(), false, false, &ID);
      return R;
    }
    void PutMemo(TBytes& R, const TBytes& Memo) const {
      C->OpenBlob(2, R.data(), TDataCursor::BlobWriteMode, false, true);
      C->TruncateBlob(2, R.data(), false, 0);
      C->PutBlob(2, R.data(), false, 0, uint32_t(Memo.size()), Memo.data());
    }
    void Append(int32_t ID, size_t Size) const {
      TBytes R = Record(ID);
      PutMemo(R, MemoOf(ID, Size));
      C->AppendRecord(R.data());
    }
    // Record ID's BLOB rewritten as a larger one.
    void Rewrite(int32_t ID, size_t Size) const {
      TBytes R(C->RecordSize, 0);
      C->SetToBegin();
      while (C->GetNextRecord(R.data()) == PELDAN_NONE) {
        int32_t Got = 0;
        bool Null = false;
        C->GetField(1, R.data(), Null, &Got);
        if (Got != ID) continue;
        if (C->GetCurrentRecord(R.data(), true) != PELDAN_NONE)
          throw std::runtime_error("record to rewrite not locked");
        PutMemo(R, MemoOf(ID, Size));
        C->ModifyRecord(R.data());
        return;
      }
      throw std::runtime_error("record to rewrite not found");
    }
    // ID and BLOB of every record.
    std::map<int32_t, TBytes> Rows() const {
      std::map<int32_t, TBytes> Out;
      TBytes R(C->RecordSize + 8u);
      C->SetToBegin();
      while (C->GetNextRecord(R.data()) == PELDAN_NONE) {
        int32_t ID = 0;
        bool Null = false;
        C->GetField(1, R.data(), Null, &ID);
        TBytes Memo;
        C->GetField(2, R.data(), Null);
        if (!Null) {
          Memo.resize(C->OpenBlob(2, R.data(), TDataCursor::BlobReadMode));
          C->GetBlob(2, R.data(), false, 0, uint32_t(Memo.size()), Memo.data());
          C->FreeBlob(2, R.data());
        }
        Out.emplace(ID, std::move(Memo));
      }
      return Out;
    }
  };

  static void CopyFolder(const std::string& From, const std::string& To) {
    for (const auto& E : std::filesystem::directory_iterator(To)) std::filesystem::remove_all(E);
    for (const auto& E : std::filesystem::directory_iterator(From))
      std::filesystem::copy_file(E, std::filesystem::path(To) / E.path().filename());
  }

  // Verification as the first open after the kill: the findings, empty when clean.
  std::string Findings() {
    TDataSession S(GetEngine());
    TDataDirectory Folder(&S, Dir.Path(), "Kill");
    TDataCursor* V = TDataCursor::Create(&Folder);
    V->SetTableName("Notes");
    V->Exclusive = true;
    std::string Lines;
    V->SetLogCallback([&](const std::string& L) { Lines += "  " + L + "\n"; });
    const bool Clean = V->RepairTable(true);
    TDataCursor::Destroy(V);
    return Clean ? std::string() : Lines;
  }

  // Runs Op in a child killed before its Step-th write or sync; True when it was killed.
  bool RunKilledAt(int Step, const std::function<void(TTable&)>& Op) {
    testing_sharing::TChild Child([&](int, int) {
      testing_faults::TFaultyFiles Faults;
      Faults.Plan.CutAt = Step;
      Faults.Plan.ExitAtCut = true;
      TTable T(Dir.Path());
      Op(T);
      return 0;
    });
    const int Exit = Child.Wait(60000);
    EXPECT_TRUE(Exit == 0 || Exit == testing_faults::kKilledExit) << "exit " << Exit;
    return Exit == testing_faults::kKilledExit;
  }

  // Kills Op at each of its writes in turn, from the table Saved holds: afterwards the table
  // verifies clean and holds Before or After whole.
  void KillAtEveryStep(const std::function<void(TTable&)>& Op,
                       const std::map<int32_t, TBytes>& Before,
                       const std::map<int32_t, TBytes>& After) {
    for (int Step = 1;; ++Step) {
      CopyFolder(Saved.Path(), Dir.Path());
      const bool Killed = RunKilledAt(Step, Op);
      const std::string Where = Killed ? "after a kill at write " + std::to_string(Step)
                                       : std::string("after the change");
      EXPECT_EQ(Findings(), "") << Where;
      const std::map<int32_t, TBytes> Rows = TTable(Dir.Path()).Rows();
      if (Killed)
        EXPECT_TRUE(Rows == Before || Rows == After) << Rows.size() << " rows " << Where;
      else
        EXPECT_TRUE(Rows == After) << Where;
      if (!Killed || HasFailure()) break;
    }
  }
};

TEST_F(BlobKillVerifyTest, ALargeBlobChangeKilledAtAnyWriteVerifiesClean) {
  std::map<int32_t, TBytes> Rows{{1, MemoOf(1, 3000)}};
  {
    TTable T(Dir.Path(), true);
    T.Append(1, 3000);
  }
  CopyFolder(Dir.Path(), Saved.Path());
  std::map<int32_t, TBytes> With = Rows;
  With[2] = MemoOf(2, kLarge);
  KillAtEveryStep([](TTable& T) { T.Append(2, kLarge); }, Rows, With);

  // A BLOB rewritten larger frees its blocks and grows the file again.
  CopyFolder(Saved.Path(), Dir.Path());
  TTable(Dir.Path()).Append(2, kLarge);
  CopyFolder(Dir.Path(), Saved.Path());
  std::map<int32_t, TBytes> Rewritten = With;
  Rewritten[1] = MemoOf(1, kLarge + 5000);
  KillAtEveryStep([](TTable& T) { T.Rewrite(1, kLarge + 5000); }, With, Rewritten);
}

}  // namespace
}  // namespace peldan
