// Record reads and writes of remote cursors against a real pldsrvr on 127.0.0.1: clones with
// their BLOB copies, the users' write rights, write errors and a pessimistic edit whose client
// is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/server/ClientServer.h"
#include "engine/server/Configuration.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/server/pldsrvr/tests/ServerProcessFixture.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan {
namespace {

using namespace testing_pldsrvr;
using cursortest::Def;
using testing_files::TTempFolder;
using TBytes = std::vector<uint8_t>;

// Fields of Notes.
constexpr uint16_t FId = 1, FName = 2, FMemo = 3, FNote = 4;

TBytes BlobBytes(uint32_t Size, uint8_t Seed) {
  TBytes B(Size);
  for (uint32_t I = 0; I < Size; ++I) B[I] = uint8_t((I * 131u) ^ (I >> 9) ^ Seed);
  return B;
}

struct TRefusal {
  uint16_t Code = 0;
  std::string Message;
};

TRefusal RefusalOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EPELDANEngineError& Error) {
    return {Error.ErrorCode, Error.what()};
  }
  return {};
}

class RemoteRecordEndToEndTest : public TServerProcessTest {
 protected:
  // alice may do everything, reader only read, inserter read and append.
  std::map<std::string, uint32_t> Users() const override {
    return {{"alice", AllDatabaseRights},
            {"reader", DatabaseRightRead},
            {"inserter", DatabaseRightRead | DatabaseRightInsert}};
  }

  // Notes: ID (primary key), NAME, and the BLOBs MEMO and NOTE. Record I has NAME "nI"; MEMO
  // and NOTE as BlobsOf gives them.
  static std::pair<uint32_t, uint32_t> BlobsOf(int32_t Id) {
    if (Id == 1) return {70000, 300};
    if (Id == 2) return {5, 0};
    return {0, 0};
  }
  void MakeNotes(int32_t Count) {
    TDataCursor* C = TDataCursor::Create(Local.get());
    C->SetTableName("Notes");
    C->Exclusive = true;
    TTableDefinition T =
        cursortest::AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 20),
                              Def("MEMO", dtBlob), Def("NOTE", dtBlob)},
                             {FId});
    C->CreateTable(T);
    C->Open();
    for (int32_t I = 1; I <= Count; ++I) {
      TBytes R = RecordOf(*C, I);
      const auto [Memo, Note] = BlobsOf(I);
      for (const auto& [Field, Size] : {std::pair{FMemo, Memo}, std::pair{FNote, Note}}) {
        if (!Size) continue;
        C->OpenBlob(Field, R.data(), TDataCursor::BlobWriteMode, false, true);
        C->PutBlob(Field, R.data(), false, 0, Size, BlobBytes(Size, uint8_t(Field)).data());
      }
      C->AppendRecord(R.data());
    }
    TDataCursor::Destroy(C);
  }
  static TBytes RecordOf(TDataCursor& C, int32_t Id, const std::string& Name = "") {
    TBytes R(C.RecordSize, 0);
    C.SetField(FId, R.data(), false, false, &Id);
    const std::string N = Name.empty() ? "n" + std::to_string(Id) : Name;
    C.SetField(FName, R.data(), false, false, N.c_str());
    return R;
  }
  static int32_t IdOf(TDataCursor& C, const uint8_t* R) {
    bool Null = false;
    int32_t V = 0;
    C.GetField(FId, R, Null, &V);
    return Null ? -1 : V;
  }
  // A BLOB field of an open record: its bytes, or nothing when NULL.
  static std::optional<TBytes> BlobOf(TDataCursor& C, uint16_t Field, const uint8_t* R) {
    bool Null = false;
    C.GetField(Field, R, Null);
    if (Null) return std::nullopt;
    TBytes B(C.GetBlobSize(Field, R));
    C.GetBlob(Field, R, false, 0, uint32_t(B.size()), B.data());
    return B;
  }

  // Every record of Notes as a fresh local cursor reads it: ID, NAME and both BLOBs.
  std::map<int32_t, std::string> Stored() {
    TDataCursor* C = TDataCursor::Create(Local.get());
    C->SetTableName("Notes");
    C->Open();
    std::map<int32_t, std::string> Rows;
    TBytes R(C->RecordSize);
    C->SetToBegin();
    while (C->GetNextRecord(R.data()) == PELDAN_NONE) {
      bool Null = false;
      char Name[32] = {};
      C->GetField(FName, R.data(), Null, Name);
      std::string Row = Name;
      for (const uint16_t F : {FMemo, FNote}) {
        C->GetField(F, R.data(), Null);
        if (Null) {
          Row += "|null";
          continue;
        }
        TBytes B(C->OpenBlob(F, R.data(), TDataCursor::BlobReadMode));
        C->GetBlob(F, R.data(), false, 0, uint32_t(B.size()), B.data());
        C->FreeBlob(F, R.data());
        Row += "|" + std::string(B.begin(), B.end());
      }
      Rows[IdOf(*C, R.data())] = Row;
    }
    TDataCursor::Destroy(C);
    return Rows;
  }

  // Freed with its session's folder.
  static TDataCursor* RemoteNotes(TDataSession& S) {
    auto* D = dynamic_cast<TDataDirectory*>(S.OpenDataDirectory("Cases"));
    EXPECT_NE(D, nullptr);
    TDataCursor* C = TDataCursor::Create(D);
    C->SetTableName("Notes");
    C->Open();
    return C;
  }
  TDataCursor* LocalNotes() {
    TDataCursor* C = TDataCursor::Create(Local.get());
    C->SetTableName("Notes");
    C->Open();
    Cursors.push_back(C);
    return C;
  }
};

// A remote clone holds copies of the record's BLOBs, as a local clone on the same folder does;
// appended, it stores them as the new record's own.
TEST_F(RemoteRecordEndToEndTest, CloneCarriesItsBlobCopiesAsALocalCloneDoes) {
  MakeNotes(3);
  StartServer();
  auto S = Session();
  TDataCursor* R = RemoteNotes(*S);
  TDataCursor* L = LocalNotes();
  for (const int32_t Id : {1, 2, 3}) {
    SCOPED_TRACE(Id);
    TBytes RC(R->RecordSize, 0), LC(L->RecordSize, 0);
    for (TDataCursor* C : {R, L}) {
      TBytes Key = RecordOf(*C, Id);
      ASSERT_TRUE(C->Find(false, Key.data(), 0, false, 0, nullptr));
    }
    ASSERT_EQ(R->CloneCurrentRecord(RC.data()), PELDAN_NONE);
    ASSERT_EQ(L->CloneCurrentRecord(LC.data()), PELDAN_NONE);
    EXPECT_EQ(IdOf(*R, RC.data()), Id);
    auto Open = [](TDataCursor& C) {
      return std::count_if(C.OpenBlobs.begin(), C.OpenBlobs.end(), [](auto& B) { return !!B; });
    };
    EXPECT_EQ(Open(*R), Open(*L));
    const auto [Memo, Note] = BlobsOf(Id);
    for (const auto& [Field, Size] : {std::pair{FMemo, Memo}, std::pair{FNote, Note}}) {
      const std::optional<TBytes> Remote = BlobOf(*R, Field, RC.data());
      EXPECT_TRUE(Remote == BlobOf(*L, Field, LC.data())) << Field;
      if (Size) {
        ASSERT_TRUE(Remote.has_value());
        EXPECT_TRUE(*Remote == BlobBytes(Size, uint8_t(Field))) << Field;
        // Freed here and on the server: a handle the server no longer had would be refused.
        R->FreeBlob(Field, RC.data());
        L->FreeBlob(Field, LC.data());
      } else {
        EXPECT_FALSE(Remote.has_value());
      }
    }
    EXPECT_TRUE(R->OpenBlobs.empty());
  }

  // A clone of record 1 appended as record 9, with its MEMO changed before the write.
  TBytes Key = RecordOf(*R, 1);
  ASSERT_TRUE(R->Find(false, Key.data(), 0, false, 0, nullptr));
  TBytes Clone(R->RecordSize, 0);
  ASSERT_EQ(R->CloneCurrentRecord(Clone.data()), PELDAN_NONE);
  const int32_t NewId = 9;
  R->SetField(FId, Clone.data(), false, false, &NewId);
  R->PutBlob(FMemo, Clone.data(), false, 0, 3, "new");
  R->AppendRecord(Clone.data());
  EXPECT_TRUE(R->OpenBlobs.empty());
  const std::map<int32_t, std::string> Rows = Stored();
  ASSERT_EQ(Rows.size(), 4u);
  const TBytes Memo = BlobBytes(70000, FMemo), Note = BlobBytes(300, FNote);
  const std::string Original =
      "n1|" + std::string(Memo.begin(), Memo.end()) + "|" + std::string(Note.begin(), Note.end());
  std::string Changed = Original;
  Changed.replace(3, 3, "new");
  EXPECT_TRUE(Rows.at(1) == Original);
  EXPECT_TRUE(Rows.at(9) == Changed);
}

// A user without the right gets 11288 naming user and database for every write, single or
// block; nothing changes and the cursor stays where it was. An inserter may append only.
TEST_F(RemoteRecordEndToEndTest, WritesWithoutTheRightAreRefusedThroughTheCursor) {
  MakeNotes(3);
  StartServer();
  const std::map<int32_t, std::string> Before = Stored();
  struct TCase {
    const char* Name;
    const char* User;
    uint16_t Expected;
    std::function<void(TDataCursor& C)> Write;
  };
  // A packed record of ID Id, NAME "blk" and no BLOBs.
  auto Pack = [](TDataCursor& C, int32_t Id) {
    TBytes R = RecordOf(C, Id, "blk");
    TBytes P(C.GetPackedRecordSize(), 0);
    uint8_t* At = P.data();
    for (uint32_t F = 1; F <= C.GetFieldCount(); ++F) {
      const TFieldDefinition* D = C.GetFieldDefinition(F);
      const uint32_t Size = D->DataType == dtBlob ? 9u : 1u + D->PhysicalSize;
      if (D->DataType != dtBlob) std::memcpy(At, R.data() + D->Offset, Size);
      At += Size;
    }
    return P;
  };
  // Where the cursor stands just before the write.
  std::vector<uint8_t> Mark;
  auto Current = [](TDataCursor& C) {
    TBytes R(C.RecordSize, 0);
    C.SetToBegin();
    EXPECT_EQ(C.GetNextRecord(R.data()), PELDAN_NONE);
    return R;
  };
  const std::vector<TCase> Cases = {
      {"append", "reader", PELDAN_REMOTENOTAUTH,
       [&](TDataCursor& C) {
         TBytes R = RecordOf(C, 20);
         Mark = C.Bookmark;
         C.AppendRecord(R.data());
       }},
      {"append with a BLOB", "reader", PELDAN_REMOTENOTAUTH,
       [&](TDataCursor& C) {
         TBytes R = RecordOf(C, 21);
         C.OpenBlob(FMemo, R.data(), TDataCursor::BlobWriteMode, false, true);
         C.PutBlob(FMemo, R.data(), false, 0, 4, "memo");
         Mark = C.Bookmark;
         C.AppendRecord(R.data());
       }},
      {"modify", "reader", PELDAN_REMOTENOTAUTH,
       [&](TDataCursor& C) {
         TBytes R = Current(C);
         C.SetField(FName, R.data(), false, false, "changed");
         Mark = C.Bookmark;
         C.ModifyRecord(R.data());
       }},
      {"delete", "reader", PELDAN_REMOTENOTAUTH,
       [&](TDataCursor& C) {
         TBytes R = Current(C);
         Mark = C.Bookmark;
         C.DeleteRecord(R.data());
       }},
      {"block add", "reader", PELDAN_REMOTENOTAUTH,
       [&](TDataCursor& C) {
         TBytes P = Pack(C, 22), R(C.RecordSize, 0), M(C.GetBookmarkSize(), 0);
         uint32_t Done = 0;
         Mark = C.Bookmark;
         C.AddRecordBlock(Done, P.data(), {}, R.data(), M.data());
       }},
      {"block update", "reader", PELDAN_REMOTENOTAUTH,
       [&](TDataCursor& C) {
         uint32_t Count = 1, Done = 0;
         TBytes R(C.RecordSize, 0), M(C.GetBookmarkSize(), 0);
         C.ReadFirstRecordBlock(Count, R.data(), M.data());
         TBytes P = Pack(C, IdOf(C, R.data()));
         Mark = C.Bookmark;
         C.UpdateRecordBlock(Done, P.data(), {}, R.data(), M.data());
       }},
      {"block delete", "reader", PELDAN_REMOTENOTAUTH,
       [&](TDataCursor& C) {
         uint32_t Count = 2;
         TBytes R(2 * C.RecordSize, 0), M(2 * C.GetBookmarkSize(), 0);
         C.ReadFirstRecordBlock(Count, R.data(), M.data());
         uint32_t Deleted = 0;
         Mark = C.Bookmark;
         C.DeleteRecordBlock(Count, Deleted, R.data(), M.data());
       }},
      {"modify by an inserter", "inserter", PELDAN_REMOTENOTAUTH,
       [&](TDataCursor& C) {
         TBytes R = Current(C);
         C.SetField(FName, R.data(), false, false, "changed");
         Mark = C.Bookmark;
         C.ModifyRecord(R.data());
       }},
      {"block delete by an inserter", "inserter", PELDAN_REMOTENOTAUTH,
       [&](TDataCursor& C) {
         uint32_t Count = 1;
         TBytes R(C.RecordSize, 0), M(C.GetBookmarkSize(), 0);
         C.ReadFirstRecordBlock(Count, R.data(), M.data());
         uint32_t Deleted = 0;
         Mark = C.Bookmark;
         C.DeleteRecordBlock(Count, Deleted, R.data(), M.data());
       }},
      {"append by an inserter", "inserter", PELDAN_NONE,
       [&](TDataCursor& C) {
         TBytes R = RecordOf(C, 30);
         C.OpenBlob(FNote, R.data(), TDataCursor::BlobWriteMode, false, true);
         C.PutBlob(FNote, R.data(), false, 0, 4, "note");
         Mark = C.Bookmark;
         C.AppendRecord(R.data());
       }},
  };
  std::map<std::string, std::unique_ptr<TDataSession>> Sessions;
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    auto& S = Sessions[K.User];
    if (!S) S = Session(K.User);
    TDataCursor* C = RemoteNotes(*S);
    C->SetToBegin();
    const TRefusal Got = RefusalOf([&] { K.Write(*C); });
    EXPECT_EQ(Got.Code, K.Expected) << Got.Message;
    if (K.Expected == PELDAN_NONE) continue;
    EXPECT_NE(Got.Message.find(K.User), std::string::npos) << Got.Message;
    EXPECT_NE(Got.Message.find("Cases"), std::string::npos) << Got.Message;
    // A refused write brings back no state: the cursor stands where the last reply put it.
    EXPECT_EQ(C->Bookmark, Mark);
    EXPECT_EQ(Stored(), Before);
  }
  std::map<int32_t, std::string> After = Before;
  After[30] = "n30|null|note";
  EXPECT_EQ(Stored(), After);
}

// A key violation is the cursor's error on the client, and the server logs no engine error for
// it; the cursor stays where it was.
TEST_F(RemoteRecordEndToEndTest, AKeyViolationReachesTheClientWithoutAnEngineErrorLogged) {
  MakeNotes(2);
  StartServer();
  auto S = Session();
  TDataCursor* R = RemoteNotes(*S);
  R->SetToEnd();
  const std::vector<uint8_t> Mark = R->Bookmark;
  TBytes Dup = RecordOf(*R, 2, "again");
  R->OpenBlob(FMemo, Dup.data(), TDataCursor::BlobWriteMode, false, true);
  R->PutBlob(FMemo, Dup.data(), false, 0, 3, "dup");
  EXPECT_EQ(RefusalOf([&] { R->AppendRecord(Dup.data()); }).Code, PELDAN_KEYVIOL);
  EXPECT_EQ(R->Bookmark, Mark);
  // The same in a block: its record fails alone, and the request succeeds.
  TBytes P(R->GetPackedRecordSize(), 0), Rec(R->RecordSize, 0), M(R->GetBookmarkSize(), 0);
  P[0] = 1;
  const int32_t Id = 1;
  std::memcpy(&P[1], &Id, 4);
  uint32_t Done = 9;
  R->AddRecordBlock(Done, P.data(), {}, Rec.data(), M.data());
  EXPECT_EQ(Done, 0u);
  EXPECT_EQ(Rec[0], TDataCursor::BlockRecordFailed);
  EXPECT_EQ(Stored().size(), 2u);
  // A request the server does log as a fault shows that the log reaches the file checked.
  EXPECT_EQ(RefusalOf([&] { R->SetIndexName("NoSuch"); }).Code, PELDAN_INVALIDINDEXNAME);
  S.reset();
  Server.Signal(SIGTERM);
  ASSERT_EQ(Server.Wait(), 0);
  // The log's echo, one line per entry.
  std::vector<std::string> Errors;
  std::istringstream Log(ReadFile(Path("err")));
  for (std::string Line; std::getline(Log, Line);)
    if (Line.find("Engine error") != std::string::npos) Errors.push_back(Line);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_NE(Errors[0].find("NoSuch"), std::string::npos) << Errors[0];
}

// A pessimistic edit in client A keeps client B's edit of the record out; once A's process is
// killed and its dead session swept, B gets the lock.
TEST_F(RemoteRecordEndToEndTest, AKilledEditorsLockGoesWithTheSweep) {
  MakeNotes(2);
  StartServer();
  int Ready[2];
  ASSERT_EQ(::pipe(Ready), 0);
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    char Ok = 0;
    try {
      auto S = Session();
      TDataCursor* C = RemoteNotes(*S);
      TBytes R(C->RecordSize, 0);
      C->SetToBegin();
      if (C->GetNextRecord(R.data()) == PELDAN_NONE && C->GetCurrentRecord(R.data(), true) == 0 &&
          C->HoldsRecordLock(C->GetPhysicalRecordNumber()))
        Ok = 1;
      (void)!::write(Ready[1], &Ok, 1);
      for (;;) ::pause();
    } catch (...) {
    }
    (void)!::write(Ready[1], &Ok, 1);
    ::_exit(1);
  }
  ::close(Ready[1]);
  char Ok = 0;
  const ssize_t Got = ::read(Ready[0], &Ok, 1);
  ::close(Ready[0]);

  auto S = Session();
  S->SetLockRetryCount(2);
  S->SetLockWaitTime(10);
  TDataCursor* B = RemoteNotes(*S);
  TBytes R(B->RecordSize, 0);
  B->SetToBegin();
  ASSERT_EQ(B->GetNextRecord(R.data()), PELDAN_NONE);
  // The lock refused comes as the read's result or as the server's error.
  auto Edit = [&] {
    TBytes Work = R;
    uint16_t Result = 0;
    const TRefusal E = RefusalOf([&] { Result = B->GetCurrentRecord(Work.data(), true); });
    return E.Code ? E.Code : Result;
  };
  const uint16_t WhileAlive = Edit();
  ::kill(Child, SIGKILL);
  ::waitpid(Child, nullptr, 0);
  ASSERT_EQ(Got, 1);
  ASSERT_EQ(Ok, 1);
  EXPECT_EQ(WhileAlive, PELDAN_RECLOCKFAILED);
  EXPECT_FALSE(B->HoldsRecordLock(B->GetPhysicalRecordNumber()));
  EXPECT_TRUE(testing_server::WaitFor([&] { return Edit() == PELDAN_NONE; }, 20000));
  EXPECT_TRUE(B->HoldsRecordLock(B->GetPhysicalRecordNumber()));
  B->CancelRecord();
}

}  // namespace
}  // namespace peldan
