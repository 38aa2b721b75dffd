/*
 * Drives appends, edits and deletes through TDataCursor on real table files and checks what they
 * leave in the data file, the indexes, the locks and the counters. A test makes a table, fills row
 * buffers and writes them; an edit reads the stored image, hands it to BeginRecordEdit and ends
 * with ModifyRecord or, after a refusal, with CancelRecord. DeleteRecord also needs the image as
 * last read, since a stale one is refused. Conflicts come from a second cursor or from a child
 * process kept in step by lines sent both ways. After the writes, the census helpers and
 * slot-by-slot reads compare the indexes and records with what the test expects.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/storage/DataSession.h"
#include "engine/support/DateTime.h"
#include "engine/support/Keys.h"

namespace peldan {
namespace {

using namespace cursortest;

class CursorEditingTest : public EditTest {
 protected:
  void SetUp() override {
    // Some tests here run into held locks on purpose, so few and short retries make the refusal
    // come back quickly. A child process that has to wait longer sets its own values on its own
    // session.
    Session.SetLockRetryCount(2);
    Session.SetLockWaitTime(1);
  }
  // CODE is the same in each row built here, so Seq alone decides whether two rows collide on the
  // primary key. Name can then differ to tell the colliding rows apart.
  TRow CaseRow(TDataCursor& C, int16_t Seq, const std::string& Name = "Sato") {
    TRow R = NewRow(C);
    Put<int16_t>(C, R, "CODE", 9999);
    Put<int16_t>(C, R, "SEQ", Seq);
    PutText(C, R, "NAME", Name);
    Put<int32_t>(C, R, "START_KARI", 500000);
    return R;
  }
};

TEST_F(CursorEditingTest, ADuplicatePrimaryKeyIsRefusedAndChangesNothing) {
  TDataCursor* C = Make("SinseiT13", SinseiT13());
  TRow R = CaseRow(*C, 5);
  C->AppendRecord(R.data());
  // The whole file is kept, not just the record count, so a refused append may not leave even a
  // changed counter or slot link behind.
  const std::string Before = FileBytes(Dir / "SinseiT13.dat");
  TRow Again = CaseRow(*C, 5, "Suzuki");
  try {
    C->AppendRecord(Again.data());
    ADD_FAILURE() << "duplicate appended";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_KEYVIOL);
    EXPECT_NE(std::string(E.what()).find(
                  "Duplicate key found in the index 'Primary' of the table 'SinseiT13'"),
              std::string::npos)
        << E.what();
  }
  EXPECT_EQ(C->Table->GetRecordCount(), 1u);
  EXPECT_TRUE(FileBytes(Dir / "SinseiT13.dat") == Before);
  // An edit onto the key of another record: the primary is the table's only index.
  TRow Other = CaseRow(*C, 6);
  C->AppendRecord(Other.data());
  // Read receives the record as stored. That image, and not the hand-built Other, goes to
  // BeginRecordEdit, which refuses an image that does not match the stored record.
  TRow Read(Other.size());
  ASSERT_TRUE(C->Find(false, Other.data(), 0, false, 0, Read.data()));
  C->BeginRecordEdit(Read.data());
  TRow Onto = CaseRow(*C, 5, "Tanaka");
  EXPECT_EQ(ErrorCodeOf([&] { C->ModifyRecord(Onto.data()); }), PELDAN_KEYVIOL);
  // A refused modify is followed by CancelRecord, which ends the edit and gives back the record
  // lock that BeginRecordEdit took.
  C->CancelRecord();
  EXPECT_EQ(C->Table->GetRecordCount(), 2u);
  ExpectActiveIndexCensus(*C);
  TDataCursor::Destroy(C);
}

TEST_F(CursorEditingTest, EveryApplicationTableTakesAppendModifyAndDelete) {
  struct TCase {
    const char* Name;
    TTableDefinition Definition;
    std::vector<std::pair<const char*, int32_t>> Keys;  // Integer or SmallInt key fields
  };
  const TCase Cases[] = {
      {"SinseiT13", SinseiT13(), {{"CODE", 9999}, {"SEQ", 1}}},
      {"SinseiT32", SinseiT32(), {{"CODE", 9999}, {"SEQ", 1}, {"SEQNO", 0}}},
      {"CSConM", CSConM(), {{"VER", 1}, {"CODE", 77}}},
      {"Opcfg", Opcfg(), {}},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Name);
    TDataCursor* C = Make(T.Name, T.Definition);
    // Adds Delta to each key field, so different deltas give different primary keys: for
    // SinseiT32, Delta 1 turns 9999/1/0 into 10000/2/1. The declared field type picks the width
    // that is written. A table without key fields gets the same row for any Delta.
    auto RowWith = [&](int32_t Delta) {
      TRow R = NewRow(*C);
      for (const auto& [Field, V] : T.Keys) {
        const TFieldDefinition* D = C->GetFieldDefinition(C->GetFieldNumber(Field));
        if (D->DataType == dtSmallInt)
          Put<int16_t>(*C, R, Field, int16_t(V + Delta));
        else
          Put<int32_t>(*C, R, Field, V + Delta);
      }
      return R;
    };
    for (int32_t I = 0; I < 3; ++I) {
      TRow R = RowWith(I);
      C->AppendRecord(R.data());
    }
    ExpectActiveIndexCensus(*C);
    // Found by its primary key, then a locked edit of it, a key change included.
    const TRow Wanted = RowWith(1);
    TRow Read(Wanted.size());
    if (T.Keys.empty()) {
      // Keyed by the record ID alone.
      C->SetToBegin();
      // The rows of this table were all built alike, so the first one in index order serves as
      // well as another.
      ASSERT_EQ(C->GetNextRecord(Read.data()), 0);
    } else {
      ASSERT_TRUE(C->Find(false, Wanted.data(), 0, false, 0, Read.data()));
    }
    // The first 25 bytes are the record's header: a state byte, slot link, record ID and, from
    // byte 9, a 16-byte hash. The engine fills them in, so a hand-built row can only be compared
    // from byte 25 on.
    EXPECT_EQ(std::memcmp(Read.data() + 25, Wanted.data() + 25, C->RecordSize - 25), 0);
    // The slot is noted before the modify, so that the lock checks before and after it ask about
    // the same record.
    const uint32_t Slot = C->PhysicalRecordNumber;
    C->BeginRecordEdit(Read.data());
    EXPECT_TRUE(C->HoldsRecordLock(Slot));
    // The table holds the deltas 0, 1 and 2, so delta 10 moves the record to a key that is free.
    // Without key fields the record is written back as it was read.
    TRow Changed = T.Keys.empty() ? Read : RowWith(10);
    C->ModifyRecord(Changed.data());
    EXPECT_FALSE(C->HoldsRecordLock(Slot));
    ExpectActiveIndexCensus(*C);
    // The modify changed the stored record, so Read is out of date by now and a delete with it
    // could be refused. The row is read afresh.
    TRow Now = CurrentRow(*C);
    C->DeleteRecord(Now.data());
    EXPECT_EQ(C->Table->GetRecordCount(), 2u);
    ExpectActiveIndexCensus(*C);
    TDataCursor::Destroy(C);
  }
}

TEST_F(CursorEditingTest, StoredRecordsCarryTheirSlotIDAndHash) {
  TDataCursor* C = Make("SinseiT32", SinseiT32());
  for (int16_t N = 0; N < 4; ++N) {
    TRow R = HistoryRow(*C, 1, N, 1000 * N);
    R[0] = 7;  // whatever the caller's buffer holds
    // Junk in the header part of the buffer shows that the append writes its own slot, ID and hash
    // instead of storing what the caller passed.
    std::memset(R.data() + 1, 0xEE, 24);
    C->AppendRecord(R.data(), true, false, true);
  }
  TRow Changed = HistoryRow(*C, 1, 3, 99);
  // Slots count from 1, so slot 4 holds the row appended with N = 3, which has the same key as
  // Changed. Only the amount moves, from 3000 to 99.
  StandOn(*C, 4);
  TRow Read = CurrentRow(*C);
  C->BeginRecordEdit(Read.data());
  C->ModifyRecord(Changed.data(), true, true, true);
  uint32_t Id = 0;
  // A record in use has 0 in its first byte and its own slot number where a free one would link
  // onward. The IDs run 1 to 4 in slot order, which also shows that the modify kept the ID of
  // record 4. The hash covers the field data alone, from byte 25 to the end.
  for (const auto& [Slot, Bytes] : RecordsInUse(*C)) {
    EXPECT_EQ(Bytes[0], 0);
    EXPECT_EQ(TDataCursor::GetNextFree(Bytes.data()), Slot);
    EXPECT_EQ(TDataCursor::GetRecordID(Bytes.data()), ++Id);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Bytes.data() + 9), 16),
              Md5Hex(Bytes.data() + 25, Bytes.size() - 25));
  }
  EXPECT_EQ(Id, 4u);
  EXPECT_EQ(Get<int32_t>(*C, C->CurrentRecord->Data(), "KARIIRE"), 99);
  TDataCursor::Destroy(C);
}

TEST_F(CursorEditingTest, CountersWrapFromTheTopToOne) {
  TTableDefinition T =
      AppTable({Def("ID", dtInteger, 0, false, stAutoInc), Def("N", dtInteger)}, {});
  TDataCursor* C = Make("Counters", T);
  // Both counters start one below the highest signed 32-bit value. The first append takes
  // 2147483647, the second must wrap to 1 and not to 0 or a negative number, and the third takes
  // 2.
  C->Table->SetLastAutoIncValue(2147483646);
  C->Table->SetLastRecordID(2147483646);
  std::vector<int32_t> Ids, AutoIncs;
  for (int I = 0; I < 3; ++I) {
    TRow R = NewRow(*C);
    C->AppendRecord(R.data());
    Ids.push_back(int32_t(TDataCursor::GetRecordID(C->CurrentRecord->Data())));
    AutoIncs.push_back(Get<int32_t>(*C, C->CurrentRecord->Data(), "ID"));
  }
  EXPECT_EQ(Ids, (std::vector<int32_t>{2147483647, 1, 2}));
  EXPECT_EQ(AutoIncs, (std::vector<int32_t>{2147483647, 1, 2}));
  EXPECT_EQ(C->GetSession()->LastAutoIncValue, 2);
  // A value of its own is kept and raises the table's counter.
  TRow R = NewRow(*C);
  // The counter stands at 2 after the wrap, so 500 is above it and must lift it.
  Put<int32_t>(*C, R, "ID", 500);
  C->AppendRecord(R.data());
  EXPECT_EQ(Get<int32_t>(*C, C->CurrentRecord->Data(), "ID"), 500);
  EXPECT_EQ(C->Table->GetLastAutoIncValue(), 500u);
  TDataCursor::Destroy(C);
}

TEST_F(CursorEditingTest, ConstraintsNameTheField) {
  // Limits are given as text whatever the field type, and the engine reads them according to the
  // type.
  auto Limited = [](const char* Name, uint8_t Type, const char* Min, const char* Max,
                    uint16_t Size = 0) {
    TFieldDefinition D = Def(Name, Type, Size);
    D.MinValue.Set(Min);
    D.MaxValue.Set(Max);
    return D;
  };
  TTableDefinition T =
      AppTable({Def("NAME", dtString, 20, true), Limited("FLAG", dtBoolean, "False", ""),
                Limited("DONE", dtBoolean, "", "True"), Limited("RATE", dtFloat, "0", "29.2"),
                Limited("CODE", dtString, "B", "", 4)},
               {});
  TDataCursor* C = Make("Limits", T);
  struct TCase {
    const char* Field;
    std::function<void(TRow&)> Set;
    uint16_t Code;
  };
  // Each case spoils one field of a row that is otherwise accepted, so the error can only come
  // from that field. For booleans True ranks below False: 1 in FLAG falls under the minimum
  // "False", and 0 in DONE exceeds the maximum "True".
  const TCase Cases[] = {
      {"NAME", [&](TRow& R) { PutText(*C, R, "NAME", ""); }, PELDAN_REQDERR},
      {"FLAG", [&](TRow& R) { Put<uint16_t>(*C, R, "FLAG", 1); }, PELDAN_MINVALERR},
      {"DONE", [&](TRow& R) { Put<uint16_t>(*C, R, "DONE", 0); }, PELDAN_MAXVALERR},
      {"RATE", [&](TRow& R) { Put<double>(*C, R, "RATE", 29.3); }, PELDAN_MAXVALERR},
      {"RATE", [&](TRow& R) { Put<double>(*C, R, "RATE", -1); }, PELDAN_MINVALERR},
      // A null string is compared as the empty text.
      {"CODE", [&](TRow& R) { PutNull(*C, R, "CODE"); }, PELDAN_MINVALERR},
  };
  // RATE is not set and so stays null, and the row still passes although the field has both
  // limits. This differs from a null string, which is checked like a text.
  auto Good = [&] {
    TRow R = NewRow(*C);
    PutText(*C, R, "NAME", "Sato");
    Put<uint16_t>(*C, R, "FLAG", 0);
    Put<uint16_t>(*C, R, "DONE", 1);
    PutText(*C, R, "CODE", "C");
    return R;
  };
  for (const TCase& K : Cases) {
    TRow R = Good();
    K.Set(R);
    try {
      C->AppendRecord(R.data());
      ADD_FAILURE() << K.Field << " passed";
    } catch (const EPELDANEngineError& E) {
      EXPECT_EQ(E.ErrorCode, K.Code) << K.Field;
      EXPECT_EQ(E.ErrorField, K.Field);
      if (K.Code == PELDAN_REQDERR) {
        EXPECT_NE(std::string(E.what()).find(
                      "A value must be provided for the field 'NAME' in the table 'Limits'"),
                  std::string::npos);
      }
    }
  }
  TRow R = Good();
  C->AppendRecord(R.data());
  // A count of 1 after six refusals and one good append shows that no refused row was stored.
  EXPECT_EQ(C->Table->GetRecordCount(), 1u);
  TDataCursor::Destroy(C);
}

TEST_F(CursorEditingTest, DefaultValuesFillANewRow) {
  // The default is a text too, and is converted to the field's type when a new row is filled.
  auto WithDefault = [](const char* Name, uint8_t Type, const char* Text, uint16_t Size = 0,
                        uint8_t Scale = 0) {
    TFieldDefinition D = Def(Name, Type, Size);
    D.Scale = Scale;
    D.DefaultValue.Set(Text);
    return D;
  };
  TTableDefinition T = AppTable(
      {WithDefault("S", dtString, "abc  ", 10), WithDefault("G", dtString, "current_guid", 38),
       WithDefault("D", dtDate, "CURRENT_DATE"), WithDefault("B", dtBoolean, "True"),
       WithDefault("I", dtSmallInt, "-12"), WithDefault("F", dtFloat, "2.5"),
       WithDefault("C", dtBcd, "12.345", 0, 2), Def("NONE", dtInteger)},
      {});
  TDataCursor* C = Make("Defaults", T);
  TRow R = NewRow(*C);
  // Field numbers start at 1, and the value begins one byte after the field's offset. The string
  // is read up to its terminating zero, so this also shows that the trailing blanks of "abc  " are
  // gone.
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(R.data() + C->GetFieldDefinition(1)->Offset + 1)),
      "abc");
  const std::string Guid(
      reinterpret_cast<const char*>(R.data() + C->GetFieldDefinition(2)->Offset + 1));
  // 36 characters of GUID text with its hyphens and the two braces make 38, which is exactly the
  // field's size. The keyword is given in lower case and is still recognised.
  EXPECT_EQ(Guid.size(), 38u);
  EXPECT_EQ(Guid.front(), '{');
  EXPECT_EQ(Get<int32_t>(*C, R.data(), "D"), TodayDayNumber());
  EXPECT_EQ(Get<uint16_t>(*C, R.data(), "B"), 1);
  EXPECT_EQ(Get<int16_t>(*C, R.data(), "I"), -12);
  EXPECT_EQ(Get<double>(*C, R.data(), "F"), 2.5);
  // Scale 2 rounds 12.345 to 12.35, and the currency value counts ten-thousandths: 12.35 * 10000 =
  // 123500.
  EXPECT_EQ(BcdToCurrency(Get<TBcd>(*C, R.data(), "C")), 123500);
  bool IsNull = false;
  C->GetField(C->GetFieldNumber("NONE"), R.data(), IsNull);
  EXPECT_TRUE(IsNull);
  TDataCursor::Destroy(C);
}

TEST_F(CursorEditingTest, AFreedSlotIsReusedFirst) {
  TDataCursor* C = Make("SinseiT32", SinseiT32());
  for (int16_t N = 0; N < 3; ++N) {
    TRow R = HistoryRow(*C, 1, N, 100);
    C->AppendRecord(R.data());
  }
  StandOn(*C, 2);
  TRow Read = CurrentRow(*C);
  C->DeleteRecord(Read.data());
  // The deleted slot becomes the head of the free chain.
  EXPECT_EQ(C->Table->DataFile().FirstFreeRecord(), 2u);
  TRow R = HistoryRow(*C, 2, 0, 100);
  C->AppendRecord(R.data());
  // The new row has another key, so slot 2 is chosen because it is free and not because of where
  // the key sorts. The file stays at three slots, and the chain is empty again, which is written
  // as 0.
  EXPECT_EQ(C->PhysicalRecordNumber, 2u);
  EXPECT_EQ(C->Table->GetPhysicalRecordCount(), 3u);
  EXPECT_EQ(C->Table->DataFile().FirstFreeRecord(), 0u);
  ExpectActiveIndexCensus(*C);
  TDataCursor::Destroy(C);
}

TEST_F(CursorEditingTest, AModifyWithoutKeyChangeLeavesTheIndexFileAlone) {
  TDataCursor* C = Make("SinseiT32", SinseiT32());
  for (int16_t N = 0; N < 50; ++N) {
    TRow R = HistoryRow(*C, 1, N, 100);
    C->AppendRecord(R.data());
  }
  // HENSAI is not part of the primary key, so the edit below has no index entry to move. Comparing
  // the whole file would also reveal a page that was rewritten for nothing.
  const std::string Index = FileBytes(Dir / "SinseiT32.idx");
  StandOn(*C, 20);
  TRow Read = CurrentRow(*C);
  C->BeginRecordEdit(Read.data());
  // Starting from the image just read keeps the other fields as they are, so HENSAI is the only
  // difference.
  TRow Changed = Read;
  Put<int32_t>(*C, Changed, "HENSAI", 12345);
  C->ModifyRecord(Changed.data());
  EXPECT_TRUE(FileBytes(Dir / "SinseiT32.idx") == Index);
  EXPECT_EQ(Get<int32_t>(*C, RecordsInUse(*C)[20].data(), "HENSAI"), 12345);
  TDataCursor::Destroy(C);
}

TEST_F(CursorEditingTest, RecordLocksGuardAnEditUnderEitherProtocol) {
  TDataCursor* A = Make("SinseiT13", SinseiT13());
  // A second cursor on the same table: the lock held by A has to refuse B even though both live in
  // one process.
  TDataCursor* B = CursorOn("SinseiT13");
  TRow R = CaseRow(*A, 5);
  A->AppendRecord(R.data());
  const uint32_t Slot = A->PhysicalRecordNumber;

  // Pessimistic (the default): the edit holds the record until the modify.
  TRow Read = CurrentRow(*A);
  A->BeginRecordEdit(Read.data());
  EXPECT_EQ(ErrorCodeOf([&] { B->LockCurrentRecord(Slot); }), PELDAN_RECLOCKFAILED);
  // The record lock does not stop B from reading, only from editing. ReadByB is taken before A
  // writes, which makes it the outdated image further down.
  StandOn(*B, Slot);
  TRow ReadByB = CurrentRow(*B);
  EXPECT_EQ(ErrorCodeOf([&] { B->BeginRecordEdit(ReadByB.data()); }), PELDAN_RECLOCKFAILED);
  PutText(*A, Read, "NAME", "Tanaka");
  A->ModifyRecord(Read.data());
  EXPECT_FALSE(A->HoldsRecordLock(Slot));
  // B still holds the old image: its edit is refused once it gets the lock.
  EXPECT_EQ(ErrorCodeOf([&] { B->BeginRecordEdit(ReadByB.data()); }), PELDAN_KEYORRECDELETED);
  EXPECT_FALSE(B->HoldsRecordLock(Slot));

  // Optimistic: a change by someone else between read and write fails the write.
  Session.SetLockProtocol(TLockProtocol::lpOptimistic);
  StandOn(*A, Slot);
  StandOn(*B, Slot);
  // Both images are read before either cursor writes, so whichever writes second holds an old one.
  TRow ReadA = CurrentRow(*A);
  TRow ReadB = CurrentRow(*B);
  // Under this protocol BeginRecordEdit takes no lock, so both edits can begin and the conflict
  // only shows at the write.
  A->BeginRecordEdit(ReadA.data());
  B->BeginRecordEdit(ReadB.data());
  EXPECT_FALSE(A->HoldsRecordLock(Slot));
  PutText(*B, ReadB, "NAME", "Ito");
  B->ModifyRecord(ReadB.data());
  // Standing on the record again does not bring the edit up to date: ReadA still dates from before
  // B's write, so the modify is refused.
  StandOn(*A, Slot);
  PutText(*A, ReadA, "NAME", "Kato");
  EXPECT_EQ(ErrorCodeOf([&] { A->ModifyRecord(ReadA.data()); }), PELDAN_KEYORRECDELETED);
  A->CancelRecord();
  // NAME is field 3, and its text starts one byte after the offset. Finding "Ito" shows that B's
  // write survived the refused one.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(RecordsInUse(*A)[Slot].data() +
                                                      A->GetFieldDefinition(3)->Offset + 1)),
            "Ito");
  // A delete of a record read before a change is refused too.
  EXPECT_EQ(ErrorCodeOf([&] { A->DeleteRecord(ReadA.data()); }), PELDAN_KEYORRECDELETED);
  // A refused delete must not leave a record lock behind, or later edits by others would be turned
  // away.
  EXPECT_FALSE(A->HoldsRecordLock(Slot));
  EXPECT_EQ(A->Table->GetRecordCount(), 1u);
  TDataCursor::Destroy(A);
  TDataCursor::Destroy(B);
}

TEST_F(CursorEditingTest, AnotherProcessWaitsForAnEditedRecord) {
  TDataCursor* Maker = Make("SinseiT13", SinseiT13());
  TRow R = CaseRow(*Maker, 5);
  Maker->AppendRecord(R.data());
  const uint32_t Slot = Maker->PhysicalRecordNumber;
  TDataCursor::Destroy(Maker);

  TChild Child([&](int In, int Out) {
    // The child works with a session, directory and cursor of its own, so it meets the parent's
    // lock as any other program would.
    TDataSession S(GetEngine());
    // Three tries 30 ms apart give at least 90 ms of waiting, the limit tested below. That tells a
    // real wait from a refusal at the first try.
    S.SetLockRetryCount(3);
    S.SetLockWaitTime(30);
    TDataDirectory F(&S, Dir.Path(), "Cases");
    TDataCursor* D = TDataCursor::Create(&F);
    D->SetTableName("SinseiT13");
    D->Open();
    // The child stops here until the parent has locked the record. Without this it could get the
    // lock first and the test would prove nothing.
    TChild::ReadLine(In);
    StandOn(*D, Slot);
    TRow Read = CurrentRow(*D);
    const auto Start = std::chrono::steady_clock::now();
    const uint16_t Code = ErrorCodeOf([&] { D->BeginRecordEdit(Read.data()); });
    const auto Waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - Start)
                            .count();
    // The reply is the error code and a 1 if the wait was long enough, or a 0 if it was not.
    TChild::WriteLine(Out, std::to_string(Code) + " " + std::to_string(Waited >= 90));
    TDataCursor::Destroy(D);
    return 0;
  });
  TDataCursor* A = CursorOn("SinseiT13");
  StandOn(*A, Slot);
  TRow Read = CurrentRow(*A);
  A->BeginRecordEdit(Read.data());
  Child.Send("go");
  const auto Reply = Child.Receive();
  ASSERT_TRUE(Reply);
  EXPECT_EQ(*Reply, std::to_string(PELDAN_RECLOCKFAILED) + " 1");
  EXPECT_EQ(Child.Wait(), 0);
  // The lock is held until the child has answered and ended, so all of its retries run into it.
  A->CancelRecord();
  EXPECT_FALSE(A->HoldsRecordLock(Slot));
  TDataCursor::Destroy(A);
}

// ---- triggers and the record-error hook ----

struct THookLog {
  // What the hooks saw, in order, and how the error hook is to answer: as long as RetriesLeft is
  // above 0 it lets Mend repair the record and asks for a retry, after that it returns Answer.
  std::vector<std::string> Events;
  int RetriesLeft = 0;
  TRecordErrorAction Answer = RecordErrorFail;
  std::function<void(uint8_t* Record)> Mend;
};
// The hooks are lambdas without captures and are registered with a null context, so they reach the
// log of the running test through this pointer. It is set only between SetUp and TearDown.
THookLog* Log = nullptr;

class CursorHookTest : public CursorEditingTest {
 protected:
  void SetUp() override {
    CursorEditingTest::SetUp();
    Log = &Hooks;
    GetEngine().SetOnTrigger(nullptr,
                             [](void*, TTriggerKind Kind, TDataSession*, const TTriggerArgs&) {
                               Log->Events.push_back("trigger " + std::to_string(int(Kind)));
                             });
    GetEngine().SetOnRecordError(
        nullptr, [](void*, uint8_t Kind, TDataSession*, const TRecordErrorArgs& Args,
                    TRecordErrorAction& Action) {
          Log->Events.push_back("error " + std::to_string(int(Kind)));
          // Counting down is what ends the retries. With no limit, an error that Mend does not
          // cure would come back for ever.
          if (Log->RetriesLeft > 0) {
            --Log->RetriesLeft;
            if (Log->Mend) Log->Mend(Args.Record);
            Action = RecordErrorRetry;
            return;
          }
          Action = Log->Answer;
        });
  }
  void TearDown() override {
    // The engine outlives the fixture, so the hooks are taken out before Hooks is destroyed. Left
    // in place, they would be called in later tests with no log to write to.
    GetEngine().SetOnTrigger(nullptr, nullptr);
    GetEngine().SetOnRecordError(nullptr, nullptr);
    Log = nullptr;
  }
  THookLog Hooks;
};

TEST_F(CursorHookTest, ARetryRunsTheWholeAppendAgain) {
  TDataCursor* C = Make("SinseiT13", SinseiT13());
  TRow R = NewRow(*C);
  Put<int16_t>(*C, R, "CODE", 9999);
  // SEQ is required: the hook supplies it and asks for a retry.
  Hooks.RetriesLeft = 1;
  // The record is repaired in place, in the buffer the engine passes to the hook, so the retry
  // sees the new value. RetriesLeft is 0 afterwards, and the failures further down get Answer
  // instead.
  Hooks.Mend = [&](uint8_t* Record) {
    const int16_t Seq = 8;
    C->SetField(C->GetFieldNumber("SEQ"), Record, false, false, &Seq);
  };
  C->AppendRecord(R.data());
  // Trigger 0 comes before the append and trigger 1 after it. The first attempt fails in between
  // and logs error 0. The retry starts from the beginning, so trigger 0 shows up twice and trigger
  // 1 once.
  EXPECT_EQ(Hooks.Events,
            (std::vector<std::string>{"trigger 0", "error 0", "trigger 0", "trigger 1"}));
  EXPECT_EQ(C->Table->GetRecordCount(), 1u);

  // Modify and delete name their kinds; abort ends silently, fail passes the error on.
  Hooks.Events.clear();
  TRow Bad = CurrentRow(*C);
  C->BeginRecordEdit(Bad.data());
  PutNull(*C, Bad, "SEQ");
  Hooks.Answer = RecordErrorAbort;
  // Abort surfaces as an exception type of its own, so a caller can tell it from an engine error
  // that has to be reported.
  EXPECT_THROW(C->ModifyRecord(Bad.data()), TDataCursor::ESilentAbort);
  C->CancelRecord();
  Hooks.Answer = RecordErrorFail;
  TRow Stale = CurrentRow(*C);
  // Byte 9 is the first byte of the stored hash. Flipping one bit makes the image look like that
  // of another version of the record, and the delete is refused.
  Stale[9] ^= 1;
  EXPECT_EQ(ErrorCodeOf([&] { C->DeleteRecord(Stale.data()); }), PELDAN_KEYORRECDELETED);
  // Trigger 2 comes before the modify and trigger 4 before the delete. Neither is followed by its
  // after-trigger, because both operations fail.
  EXPECT_EQ(Hooks.Events,
            (std::vector<std::string>{"trigger 2", "error 1", "trigger 4", "error 3"}));
  TRow Good = CurrentRow(*C);
  Hooks.Events.clear();
  C->DeleteRecord(Good.data());
  EXPECT_EQ(Hooks.Events, (std::vector<std::string>{"trigger 4", "trigger 5"}));
  // NoTriggers: neither hook is asked.
  C->NoTriggers = true;
  Hooks.Events.clear();
  TRow Missing = NewRow(*C);
  EXPECT_EQ(ErrorCodeOf([&] { C->AppendRecord(Missing.data()); }), PELDAN_REQDERR);
  EXPECT_TRUE(Hooks.Events.empty());
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan

namespace peldan {
namespace {

using namespace cursortest;

// ---- a write that fails half-way ----

// The history table with two secondary indexes: on the amount, unique or not, and on the
// repayment.
TTableDefinition WithAmountIndexes(bool UniqueAmount) {
  TTableDefinition T = SinseiT32();
  T.SecondaryIndexCount = 2;
  // Indexes[0] is the primary key and stays as SinseiT32 defines it, so the secondary ones start
  // at 1. Field 5 is KARIIRE, the amount that HistoryRow takes as its last argument.
  T.Indexes[1] = Key({5}, UniqueAmount, "ByAmount");
  T.Indexes[2] = Key({6}, false, "ByRepayment");
  return T;
}

class CursorUndoTest : public EditTest {
 protected:
  // Fills slots 1 to 40 with SEQ 1, SEQNO 0 to 39 and the amounts 0 to 3900. The rows written
  // later use SEQ 2, 3 and 4, so none of them fails for a duplicate key.
  TDataCursor* ThreeIndexes() {
    TDataCursor* C = Make("SinseiT32", WithAmountIndexes(false));
    for (int16_t N = 0; N < 40; ++N) {
      TRow R = HistoryRow(*C, 1, N, 100 * N);
      C->AppendRecord(R.data());
    }
    return C;
  }
};

// Each index in turn is damaged (its root points past the file), so that the write fails after
// the record and the keys of the indexes before it were written.
TEST_F(CursorUndoTest, AFailedWriteLeavesTheTableAsItWas) {
  enum TOperation { Append, Modify, Delete };
  // Three operations times three damaged indexes make nine rounds, each on a fresh table.
  for (TOperation Op : {Append, Modify, Delete}) {
    for (uint8_t Damaged = 0; Damaged < 3; ++Damaged) {
      SCOPED_TRACE("operation " + std::to_string(int(Op)) + ", index " +
                   std::to_string(int(Damaged)));
      TDataCursor* C = ThreeIndexes();
      // The state to come back to: the records by slot, the head of the free chain and the last
      // record ID given out.
      const auto Before = RecordsInUse(*C);
      const uint32_t FirstFree = C->Table->DataFile().FirstFreeRecord();
      const uint32_t LastID = C->Table->GetLastRecordID();
      StandOn(*C, 10);
      TRow Read = CurrentRow(*C);
      // The true root is kept, because only the header entry is damaged and the tree itself stays
      // whole.
      const uint32_t Root = C->Table->GetIndexRootPage(Damaged);
      C->Table->SetIndexRootPage(Damaged, 1000000);
      uint16_t Code = 0;
      switch (Op) {
        case Append: {
          TRow R = HistoryRow(*C, 2, 0, 55);
          Code = ErrorCodeOf([&] { C->AppendRecord(R.data()); });
          break;
        }
        case Modify: {
          C->BeginRecordEdit(Read.data());
          // Both the primary key and the amount change. A modify leaves an index alone when its
          // key stays the same, and damage there would then go unnoticed.
          TRow R = HistoryRow(*C, 3, 7, 66);
          Code = ErrorCodeOf([&] { C->ModifyRecord(R.data()); });
          C->CancelRecord();
          break;
        }
        case Delete:
          Code = ErrorCodeOf([&] { C->DeleteRecord(Read.data()); });
          break;
      }
      EXPECT_NE(Code, 0);
      // The root has to be put back before the checks, since the census and the append below walk
      // the indexes.
      C->Table->SetIndexRootPage(Damaged, Root);
      EXPECT_TRUE(RecordsInUse(*C) == Before);
      EXPECT_EQ(C->Table->GetLastRecordID(), LastID);
      EXPECT_FALSE(C->HoldsRecordLock(10));
      ExpectCensus(*C);
      // An appended slot that was given back waits in the free chain; nothing else changed.
      if (Op != Append) {
        EXPECT_EQ(C->Table->DataFile().FirstFreeRecord(), FirstFree);
      }
      // One more append shows that the table can still be written after the rollback, with its
      // free chain and indexes in order.
      TRow R = HistoryRow(*C, 4, 0, 77);
      C->AppendRecord(R.data());
      ExpectCensus(*C);
      TDataCursor::Destroy(C);
      C = CursorOn("SinseiT32", false);
      // The next round makes a table of the same name, so this one is deleted through a new cursor
      // that has Exclusive set.
      C->Exclusive = true;
      C->DeleteTable();
      TDataCursor::Destroy(C);
    }
  }
}

// ---- what other writers did ----

TEST_F(CursorUndoTest, AppendsOfOthersAreCounted) {
  // Two processes and several cursors write to one table here, so a lock that is briefly held
  // should be waited out and not reported as a failure.
  Session.SetLockRetryCount(20);
  Session.SetLockWaitTime(5);
  TDataCursor* Maker = Make("SinseiT32", SinseiT32());
  TDataCursor::Destroy(Maker);
  TChild Child([&](int In, int Out) {
    TDataSession S(GetEngine());
    TDataDirectory F(&S, Dir.Path(), "Cases");
    TDataCursor* D = TDataCursor::Create(&F);
    D->SetTableName("SinseiT32");
    D->Open();
    TChild::ReadLine(In);
    for (int16_t N = 0; N < 3; ++N) {
      TRow R = HistoryRow(*D, 9, N, 10);
      D->AppendRecord(R.data());
    }
    TChild::WriteLine(Out, "done");
    // The child keeps its cursor open until the parent has counted, so the count cannot depend on
    // the child closing the table.
    TChild::ReadLine(In);
    TDataCursor::Destroy(D);
    return 0;
  });
  TDataCursor* A = CursorOn("SinseiT32");
  TDataCursor* B = CursorOn("SinseiT32");
  EXPECT_EQ(A->GetRecordCount(), 0u);
  TRow R = HistoryRow(*B, 1, 0, 10);
  B->AppendRecord(R.data());
  // Taking the table lock is the point at which A learns what others wrote: its count was 0 before
  // and must now include the row appended through B.
  A->LockTable();
  EXPECT_EQ(A->GetRecordCount(), 1u);
  A->UnlockTable();
  Child.Send("go");
  ASSERT_TRUE(Child.Receive());
  A->LockTable();
  // One row from B and three from the child make four.
  EXPECT_EQ(A->GetRecordCount(), 4u);
  A->UnlockTable();
  Child.Send("end");
  EXPECT_EQ(Child.Wait(), 0);
  ExpectCensus(*A);
  TDataCursor::Destroy(A);
  TDataCursor::Destroy(B);
}

// Another process holds the table lock while this one's append waits for the slot it read;
// the holder appends into that very slot and unlocks. The waiting append must take the slot
// free after it, and must not free the holder's record when anything fails.
TEST_F(CursorUndoTest, AnAppendWaitingOutATableLockTakesTheSlotFreeAfterIt) {
  TDataCursor* Maker = Make("SinseiT32", WithAmountIndexes(false));
  // This row fills slot 1, which makes slot 2 the next free one for both processes.
  TRow First = HistoryRow(*Maker, 1, 0, 10);
  Maker->AppendRecord(First.data());
  TDataCursor::Destroy(Maker);
  // Each process opens the lock file on its own: a file open before the fork would share its
  // locks with the child.
  Folder.reset();
  TChild Child([&](int In, int Out) {
    TDataSession S(GetEngine());
    // 250 tries 20 ms apart allow about five seconds, far more than the parent's pause below, so
    // the child's append outlasts the table lock.
    S.SetLockRetryCount(250);
    S.SetLockWaitTime(20);
    TDataDirectory F(&S, Dir.Path(), "Cases");
    TDataCursor* D = TDataCursor::Create(&F);
    D->SetTableName("SinseiT32");
    D->Open();
    TChild::ReadLine(In);
    // This is sent before the append because the append itself blocks, and the parent must not go
    // on until the child has come this far.
    TChild::WriteLine(Out, "appending");
    TRow R = HistoryRow(*D, 2, 0, 20);
    const uint16_t Code = ErrorCodeOf([&] { D->AppendRecord(R.data()); });
    TChild::WriteLine(Out, std::to_string(Code));
    TDataCursor::Destroy(D);
    return 0;
  });
  auto Own = NewFolder();
  TDataCursor* A = CursorOn("SinseiT32", true, Own.get());
  A->LockTable();
  Child.Send("go");
  ASSERT_EQ(Child.Receive(), std::optional<std::string>("appending"));
  // Time for the child to read the free slot and start waiting for its record lock.
  usleep(300 * 1000);
  // This takes slot 2, the one the child has found free and is waiting for. Once the table is
  // unlocked, the child has to look again and use slot 3.
  TRow Mine = HistoryRow(*A, 3, 0, 30);
  A->AppendRecord(Mine.data());
  A->UnlockTable();
  EXPECT_EQ(Child.Receive(), std::optional<std::string>("0"));
  EXPECT_EQ(Child.Wait(), 0);
  // Locking and unlocking once more brings A's view of the table up to date with the child's
  // append.
  A->LockTable();
  A->UnlockTable();
  std::set<int32_t> Amounts;
  for (const auto& [Slot, Bytes] : RecordsInUse(*A))
    Amounts.insert(Get<int32_t>(*A, Bytes.data(), "KARIIRE"));
  // The amounts tell the three rows apart. If one append had overwritten the other, 20 or 30 would
  // be missing.
  EXPECT_EQ(Amounts, (std::set<int32_t>{10, 20, 30}));
  EXPECT_EQ(A->Table->GetRecordCount(), 3u);
  ExpectCensus(*A);
  TDataCursor::Destroy(A);
}

// ---- two unique indexes ----

class CursorUniqueTest : public EditTest {
 protected:
  // Unique on the primary key and on the amount, plain on the repayment.
  TDataCursor* TwoUnique() { return Make("SinseiT32", WithAmountIndexes(true)); }
  // Gives the error number, a blank and the text of an engine error, or an empty string when the
  // step succeeds, so that one comparison covers both outcomes.
  static std::string Message(const std::function<void()>& Step) {
    try {
      Step();
    } catch (const EPELDANEngineError& E) {
      return std::to_string(E.ErrorCode) + " " + E.what();
    }
    return "";
  }
};

// The primary key's place is found first; a refusal by the amount index after it must leave
// no trace, and the places kept for the insert must not outlive the refused append.
TEST_F(CursorUniqueTest, AnAppendRefusedByAnyUniqueIndexChangesNothing) {
  TDataCursor* C = TwoUnique();
  // Enough rows for trees of more than one level.
  for (int16_t N = 0; N < 1500; ++N) {
    // SEQ runs from 0 to 29 and SEQNO from 0 to 49, and each amount is a different multiple of 10.
    // N = 303, for example, gives the key 3/10 and the amount 3030.
    TRow R = HistoryRow(*C, int16_t(N % 30), int16_t(N / 30), 10 * N);
    C->AppendRecord(R.data());
  }
  // SEQ 40 and SEQNO 60 lie outside the stored keys, while 3/10 is taken. Amounts such as 5 and
  // 7001 are free, as they are no multiples of 10. When key and amount are both taken, the primary
  // index is named because it is checked first.
  struct TCase {
    int16_t Seq, SeqNo;
    int32_t Amount;
    const char* Index;  // the index that refuses, or nullptr
  } Cases[] = {
      {40, 0, 10 * 700, "ByAmount"},    // new key, amount of a middle row
      {0, 60, 10 * 1499, "ByAmount"},   // new key, the last amount
      {3, 10, 5, "Primary"},            // key taken, new amount
      {3, 10, 10 * 3, "Primary"},       // both taken
      {40, 0, 10 * 700 + 1, nullptr},   // next to the refused places
      {0, 60, 10 * 1499 + 1, nullptr},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(std::to_string(T.Seq) + "/" + std::to_string(T.SeqNo));
    // Both files are read anew for each case, because the accepted appends at the end of the list
    // change them.
    const std::string Data = FileBytes(Dir / "SinseiT32.dat");
    const std::string Index = FileBytes(Dir / "SinseiT32.idx");
    const uint32_t Count = C->Table->GetRecordCount();
    TRow R = HistoryRow(*C, T.Seq, T.SeqNo, T.Amount);
    const std::string Got = Message([&] { C->AppendRecord(R.data()); });
    if (T.Index) {
      EXPECT_NE(Got.find("9729 Duplicate key found in the index '" + std::string(T.Index) + "'"),
                std::string::npos)
          << Got;
      EXPECT_EQ(C->Table->GetRecordCount(), Count);
      EXPECT_TRUE(FileBytes(Dir / "SinseiT32.dat") == Data);
      EXPECT_TRUE(FileBytes(Dir / "SinseiT32.idx") == Index);
    } else {
      EXPECT_EQ(Got, "");
      EXPECT_EQ(C->Table->GetRecordCount(), Count + 1);
    }
  }
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

// Each amount is shared by hundreds of records, whose keys differ only in the record ID: a
// delete or an edit that moves the amount must take out its own entry and no other, in trees
// of more than one level, whichever order the records go in.
TEST_F(CursorUniqueTest, DuplicatesOfOneKeyLoseOnlyTheirOwnEntries) {
  TDataCursor* C = Make("SinseiT32", WithAmountIndexes(false));
  for (int16_t N = 0; N < 1200; ++N) {
    // 1200 rows over three amounts give 400 records for each of 0, 100 and 200.
    TRow R = HistoryRow(*C, int16_t(N % 40), int16_t(N / 40), 100 * (N % 3));
    C->AppendRecord(R.data());
  }
  std::vector<uint32_t> Slots;
  for (const auto& [Slot, Bytes] : RecordsInUse(*C)) Slots.push_back(Slot);
  // The fixed seed gives the same order on each run with the same library, so a failure can be
  // repeated.
  std::mt19937 Random(11);
  std::shuffle(Slots.begin(), Slots.end(), Random);
  std::map<int32_t, int> Expected{{0, 400}, {100, 400}, {200, 400}};
  // Of the 800 slots visited, every second one is deleted and the others are moved to another
  // amount, while 400 records are never touched. No slot is visited twice and nothing is appended,
  // so a deleted slot is not met again.
  for (size_t I = 0; I < 800; ++I) {
    StandOn(*C, Slots[I]);
    TRow Read = CurrentRow(*C);
    const int32_t Amount = Get<int32_t>(*C, Read.data(), "KARIIRE");
    --Expected[Amount];
    if (I % 2 == 0) {
      C->DeleteRecord(Read.data(), false);
      continue;
    }
    // Onto the duplicates of the next amount.
    const int32_t Moved = (Amount + 100) % 300;
    // The amount 200 wraps round, (200 + 100) % 300 = 0, so the records stay spread over the same
    // three amounts.
    ++Expected[Moved];
    C->BeginRecordEdit(Read.data());
    TRow Changed = Read;
    Put<int32_t>(*C, Changed, "KARIIRE", Moved);
    C->ModifyRecord(Changed.data());
  }
  ExpectCensus(*C);
  // This count reads the records by slot, without an index. The walk below goes through the amount
  // index, so the two together show that the entries and the records agree.
  std::map<int32_t, int> Stored;
  for (const auto& [Slot, Bytes] : RecordsInUse(*C))
    ++Stored[Get<int32_t>(*C, Bytes.data(), "KARIIRE")];
  EXPECT_TRUE(Stored == Expected);
  // The amount index walks to every record left, in key order.
  C->SetIndexNumber(1);
  C->SetToBegin();
  TRow Row(C->RecordSize);
  std::map<int32_t, int> Walked;
  // Starts below the lowest amount, so the first record passes the order check.
  int32_t Last = -1;
  while (C->GetNextRecord(Row.data()) == 0) {
    const int32_t Amount = Get<int32_t>(*C, Row.data(), "KARIIRE");
    EXPECT_GE(Amount, Last);
    Last = Amount;
    ++Walked[Amount];
  }
  EXPECT_TRUE(Walked == Expected);
  TDataCursor::Destroy(C);
}

// Appends, key-changing edits and deletes in random order against a model of the table; each
// refusal must come exactly when the model has the key, and the indexes end holding exactly
// the records in use.
TEST_F(CursorUniqueTest, AMixOfWritesKeepsEveryIndexExact) {
  TDataCursor* C = TwoUnique();
  // The model maps SEQ and SEQNO to the amount, and Amounts holds the amounts in use. Together
  // they predict a refusal by either unique index, so both must be updated after each write that
  // succeeds.
  std::map<std::pair<int16_t, int16_t>, int32_t> Model;
  std::set<int32_t> Amounts;
  std::mt19937 Random(7);
  // Gives a number from 0 to N - 1, so N must not be 0.
  auto Pick = [&](uint32_t N) { return uint32_t(Random() % N); };
  // Tells a duplicate key from success. Any other error code fails the test, so it cannot pass for
  // a refusal.
  auto Refused = [](const std::function<void()>& Step) {
    const uint16_t Code = ErrorCodeOf(Step);
    EXPECT_TRUE(Code == 0 || Code == PELDAN_KEYVIOL) << Code;
    return Code == PELDAN_KEYVIOL;
  };
  for (int Step = 0; Step < 3000; ++Step) {
    // 625 possible keys and 900 amounts are few enough for 3000 steps to hit taken ones often.
    const std::pair<int16_t, int16_t> K{int16_t(Pick(25)), int16_t(Pick(25))};
    const int32_t Amount = int32_t(Pick(900));
    // An empty model has nothing to edit or delete, so an append is forced.
    const uint32_t Kind = Model.empty() ? 0 : Pick(3);
    if (Kind == 0) {
      TRow R = HistoryRow(*C, K.first, K.second, Amount);
      const bool Taken = Model.count(K) || Amounts.count(Amount);
      // Stops at the first disagreement, because from then on the model would no longer describe
      // the table.
      ASSERT_EQ(Refused([&] { C->AppendRecord(R.data()); }), Taken) << "append at " << Step;
      if (!Taken) {
        Model[K] = Amount;
        Amounts.insert(Amount);
      }
      continue;
    }
    auto It = std::next(Model.begin(), Pick(uint32_t(Model.size())));
    // This has to be a copy: the entry is erased from Model below while Old is still needed.
    const auto Old = *It;
    TRow Wanted = HistoryRow(*C, Old.first.first, Old.first.second, Old.second);
    TRow Read(Wanted.size());
    ASSERT_TRUE(C->Find(false, Wanted.data(), 0, false, 0, Read.data())) << Step;
    if (Kind == 1) {
      C->BeginRecordEdit(Read.data());
      // Either the key or the amount moves, sometimes onto a taken one.
      const bool MoveKey = Pick(2) == 0;
      const auto NewKey = MoveKey ? K : Old.first;
      const int32_t NewAmount = MoveKey ? Old.second : Amount;
      TRow Changed = HistoryRow(*C, NewKey.first, NewKey.second, NewAmount);
      // A record that stays on its own key or amount does not collide with itself, so an unchanged
      // value is not counted as taken.
      const bool Taken = MoveKey ? (NewKey != Old.first && Model.count(NewKey))
                                 : (NewAmount != Old.second && Amounts.count(NewAmount));
      ASSERT_EQ(Refused([&] { C->ModifyRecord(Changed.data()); }), Taken) << "modify at " << Step;
      if (Taken) {
        C->CancelRecord();
      } else {
        // The old entries go first. If the new key or amount equals the old one, erasing
        // afterwards would remove the entry just stored.
        Model.erase(Old.first);
        Amounts.erase(Old.second);
        Model[NewKey] = NewAmount;
        Amounts.insert(NewAmount);
      }
    } else {
      C->DeleteRecord(Read.data());
      Model.erase(Old.first);
      Amounts.erase(Old.second);
    }
  }
  // Built from the records slot by slot, without an index, so an error in an index cannot hide a
  // wrong record.
  std::map<std::pair<int16_t, int16_t>, int32_t> Stored;
  for (const auto& [Slot, Bytes] : RecordsInUse(*C))
    Stored[{Get<int16_t>(*C, Bytes.data(), "SEQ"), Get<int16_t>(*C, Bytes.data(), "SEQNO")}] =
        Get<int32_t>(*C, Bytes.data(), "KARIIRE");
  EXPECT_TRUE(Stored == Model);
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

// ---- key orders ----

// Appends in key order go to the end of the last leaf without a search; any other key takes the
// search. For each order of keys the indexes end whole, each record under its key and the keys in
// order: ascending and descending indexes, duplicates, NULLs and keys equal to the last one.
TEST_F(CursorUniqueTest, AppendsInAnyKeyOrderKeepEveryIndexInOrder) {
  // Amount gives the value for the N-th row, and nullopt stands for a NULL.
  struct TCase {
    const char* Name;
    std::function<std::optional<int32_t>(int)> Amount;
  };
  std::mt19937 Random(11);
  // The orders differ in how often a key lands at the end of the amount index. Ascending always
  // does, sawtooth falls back to 0 after 399, and N / 50 gives 60 runs of 50 equal keys.
  const TCase Cases[] = {
      {"ascending", [](int N) { return N; }},
      {"descending", [](int N) { return -N; }},
      {"all equal", [](int) { return 7; }},
      {"runs of equal keys", [](int N) { return N / 50; }},
      {"NULLs, then ascending",
       [](int N) -> std::optional<int32_t> {
         if (N < 300) return std::nullopt;
         return N;
       }},
      {"ascending with NULLs between",
       [](int N) -> std::optional<int32_t> {
         if (N % 7 == 0) return std::nullopt;
         return N;
       }},
      {"sawtooth", [](int N) { return N % 400; }},
      {"random", [&](int) { return int32_t(Random() % 500); }},
  };
  int Table = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTableDefinition T = SinseiT32();
    // Small pages: trees of three levels and more.
    T.IndexPageSize = 1024;
    T.Indexes[1] = Key({5}, false, "ByAmount");
    T.Indexes[2] = Key({5, 1}, false, "ByAmountDown");
    T.Indexes[2].SetFieldFlag(1, 1);
    T.Indexes[2].SetDescending(1);
    T.SecondaryIndexCount = 2;
    // Each case gets a table name of its own, from Order1 on, so no files are shared between
    // cases.
    TDataCursor* C = Make("Order" + std::to_string(++Table), T);
    for (int N = 0; N < 3000; ++N) {
      // The primary key jumps back after each 30 rows: 29/0 is followed by 0/1, which belongs
      // between earlier keys. So that index takes the search path as well, whatever order the
      // amounts come in.
      TRow R = HistoryRow(*C, int16_t(N % 30), int16_t(N / 30), 0);
      if (const auto A = Case.Amount(N))
        Put<int32_t>(*C, R, "KARIIRE", *A);
      else
        PutNull(*C, R, "KARIIRE");
      C->AppendRecord(R.data(), false);
    }
    ExpectCensus(*C);
    // Each index read through in its own order.
    for (uint8_t I = 0; I <= 2; ++I) {
      // BuildKey and ActiveKeyLength go by the active index, so the same loop checks each index by
      // its own key and direction.
      C->SetIndexNumber(I);
      C->SetToBegin();
      TRow R(C->RecordSize + 8u);
      std::vector<uint8_t> Prior(RangeKeySize), Key(RangeKeySize);
      uint32_t Read = 0;
      while (C->GetNextRecord(R.data()) == 0) {
        C->BuildKey(R.data(), Key.data());
        // The first record has no predecessor to compare with. From the second on, equal keys are
        // allowed and only a step backwards fails.
        if (Read++ > 0) {
          ASSERT_LE(C->CompareKeys(Prior.data(), Key.data(), C->ActiveKeyLength), 0)
              << "index " << int(I) << ", record " << Read;
        }
        // Hands the current key on as the next predecessor without copying. Key then holds the
        // older one, which BuildKey overwrites.
        Prior.swap(Key);
      }
      // Order alone would not reveal missing entries, so each index must also lead to all 3000
      // records, those with a NULL amount included.
      EXPECT_EQ(Read, 3000u) << "index " << int(I);
    }
    TDataCursor::Destroy(C);
  }
}

}  // namespace
}  // namespace peldan
