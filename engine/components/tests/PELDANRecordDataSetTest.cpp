/*
 * Runs one small on-disk table through the engine's callbacks (custom filter functions, triggers,
 * error handlers, a server procedure) and through BLOB streams. The fixture creates the table in a
 * temporary directory, and the tests open it by name with table objects of their own. Handlers are
 * lambdas set on the shared engine that capture the test's locals by reference, so they run inside
 * Post, Delete or a filter scan and leave their findings in those locals. Many checks therefore
 * sit inside a handler, and the ones after the call prove that it ran and what was stored.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/components/BlobField.h"
#include "engine/components/DataLink.h"
#include "engine/components/DataSource.h"
#include "engine/components/PELDANBlobStream.h"
#include "engine/components/PELDANFunctions.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/PELDANRecordDataSet.h"
#include "engine/components/PELDANTable.h"
#include "engine/components/tests/ComponentLayerFixture.h"
#include "engine/cursor/DataCursor.h"

namespace peldan {
namespace {

using FT = TFieldType;

// A table with a key, a text and a memo, the engine's hooks at hand.
class RecordHooksTest : public ComponentLayerTest {
 protected:
  // Googletest builds a new fixture for each test, so each one gets its own directory and starts
  // with an empty table.
  ostest::TTempDir Dir;

  void SetUp() override {
    ComponentLayerTest::SetUp();
    TPELDANTable T(nullptr);
    Bind(T);
    auto& F = T.FieldDefs();
    F.AddFieldDef("ID", FT::ftInteger, 0, true);
    F.AddFieldDef("NAME", FT::ftString, 20);
    F.AddFieldDef("NOTE", FT::ftMemo);
    // The unnamed primary index makes ID unique; the insert-error test relies on this to get a key
    // collision.
    T.IndexDefs().AddIndexDef("", "ID", ixPrimary | ixUnique);
    T.CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
  }

  // Must come before Open. Table objects bound here share the same files, so one can read what
  // another stored.
  void Bind(TPELDANTable& T) {
    T.SetDatabaseName(Dir.Path());
    T.SetTableName("Hooked");
  }

  // NOTE is left unset. After the Post the table stands on the new row, which callers use to edit
  // or delete it straight away.
  static void AddRow(TPELDANTable& T, int Id, std::string_view Name) {
    T.Append();
    T.FieldByName("ID")->SetAsInteger(Id);
    T.FieldByName("NAME")->SetAsString(Name);
    T.Post();
  }
};

TEST_F(RecordHooksTest, CustomFunctionInAFilter) {
  // Functions are taken in when the engine starts.
  Engine().SetActive(false);
  TPELDANFunction* F = Engine().Functions().AddFunction();
  F->SetName("Answer");
  F->SetResultType(FT::ftString);
  F->Params().AddParam()->SetDataType(FT::ftString);
  // Read by the handler at call time through its reference capture, so one installed handler
  // serves all the cases below.
  TVariant Give;
  std::vector<std::string> Seen;
  Engine().SetOnCustomFunction(
      [&](TPELDANEngine&, const std::string& Name, TPELDANParams& Params, TVariant& Result) {
        // The function was declared as "Answer"; the handler receives the name in upper case.
        EXPECT_EQ(Name, "ANSWER");
        Seen.push_back(Params.Count() == 1 ? Params.Items(0)->AsString() : "?");
        Result = Give;
      });
  TPELDANTable T(nullptr);
  Bind(T);
  T.Open();
  AddRow(T, 1, "one");
  AddRow(T, 2, "two");

  // The result is turned into the declared string type: 42 matches '42' on both rows. An array, a
  // null and an unset variant become NULL. So does a text of 600 characters, while 512 still fits.
  // The last case shows that the 512 characters are compared whole, not as a prefix.
  const struct {
    TVariant Result;
    std::string_view Filter;
    int Count;
  } Cases[] = {
      {TVariant(int32_t(42)), "ANSWER(NAME) = '42'", 2},
      {TVariant::FromArray({TVariant(1)}), "ANSWER(NAME) IS NULL", 2},
      {TVariant::Null(), "ANSWER(NAME) IS NULL", 2},
      {TVariant(), "ANSWER(NAME) IS NULL", 2},
      {TVariant(std::string(600, 'x')), "ANSWER(NAME) IS NULL", 2},
      {TVariant(std::string(512, 'x')), "ANSWER(NAME) IS NOT NULL", 2},
      {TVariant(std::string(512, 'x')), "ANSWER(NAME) = 'x'", 0},
  };
  for (const auto& C : Cases) {
    Give = C.Result;
    Seen.clear();
    // The filter is switched off first because new text on an active filter applies at once. Give
    // has to be set before the filter is switched on, since that already evaluates rows.
    T.SetFiltered(false);
    T.SetFilterText(C.Filter);
    T.SetFiltered(true);
    int N = 0;
    for (T.First(); !T.Eof(); T.Next()) ++N;
    EXPECT_EQ(N, C.Count) << C.Filter;
    // A count of 0 would also come out if the function were never called, so the calls are checked
    // separately.
    EXPECT_FALSE(Seen.empty());
    for (const std::string& S : Seen) EXPECT_TRUE(S == "one" || S == "two") << S;
  }
}

TEST_F(RecordHooksTest, CustomFunctionTakesAMemoArgument) {
  // The memo travels as a copy named by handle in its 8-byte slot.
  Engine().SetActive(false);
  TPELDANFunction* F = Engine().Functions().AddFunction();
  F->SetName("Echo");
  F->SetResultType(FT::ftString);
  F->Params().AddParam()->SetDataType(FT::ftMemo);
  std::vector<std::string> Seen;
  Engine().SetOnCustomFunction(
      [&](TPELDANEngine&, const std::string&, TPELDANParams& Params, TVariant& Result) {
        Seen.push_back(Params.Count() == 1 ? Params.Items(0)->AsString() : "?");
        Result = TVariant(Seen.back());
      });
  TPELDANTable T(nullptr);
  Bind(T);
  T.Open();
  const std::string Long(3000, 'm');
  for (int Id : {1, 2}) {
    T.Append();
    T.FieldByName("ID")->SetAsInteger(Id);
    T.FieldByName("NOTE")->SetAsString(Id == 1 ? std::string("short note") : Long);
    T.Post();
  }
  T.SetFilterText("ECHO(NOTE) = 'short note'");
  T.SetFiltered(true);
  int N = 0;
  for (T.First(); !T.Eof(); T.Next()) ++N;
  EXPECT_EQ(N, 1);
  // The count cannot show that the long memo arrived whole: its echo of 3000 characters is no
  // match for the filter in any case. The argument the handler saw is checked instead.
  EXPECT_NE(std::find(Seen.begin(), Seen.end(), Long), Seen.end());
  for (const std::string& S : Seen) EXPECT_TRUE(S == "short note" || S == Long) << S.size();
}

// Takes one row through insert, update and delete. Each trigger either logs or changes the record,
// so the order and texts in Log show when each ran and which values it saw.
TEST_F(RecordHooksTest, TriggersSeeAndChangeTheRecord) {
  std::vector<std::string> Log;
  Engine().BeforeInsertTrigger = [&](TPELDANEngine&, TPELDANSession&, TPELDANDatabase& D,
                                     const std::string& Table, TPELDANRecord& R) {
    TPELDANRecordDataSet& DS = R.DataSet();
    EXPECT_EQ(Table, "Hooked");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that allows a trailing separator.
    EXPECT_EQ(D.Directory().rfind(Dir.Path(), 0), 0u) << D.Directory();
    // The record is presented as a data set of exactly one row: First stands on it and a single
    // Next reaches the end.
    EXPECT_EQ(DS.RecordCount(), 1);
    EXPECT_TRUE(R.IsEditing());
    DS.First();
    EXPECT_FALSE(DS.Eof());
    DS.Next();
    EXPECT_TRUE(DS.Eof());
    EXPECT_TRUE(DS.IsIndexField(DS.FieldByName("ID")));
    EXPECT_FALSE(DS.IsIndexField(DS.FieldByName("NAME")));
    EXPECT_FALSE(DS.IsIndexField(DS.FieldByName("NOTE")));
    Log.push_back("before insert " + DS.FieldByName("NAME")->AsString());
  };
  Engine().BeforeUpdateTrigger = [&](TPELDANEngine&, TPELDANSession&, TPELDANDatabase&,
                                     const std::string&, TPELDANRecord& R) {
    TField* Name = R.DataSet().FieldByName("NAME");
    // Writes to the old record go nowhere.
    R.DataSet().SetStateFieldValue(TDataSetState::dsOldValue, Name, TVariant("bogus"));
    // No Edit is needed, as a before-trigger receives the record already in editing state. What it
    // writes is what gets stored.
    Name->SetAsString(Name->AsString() + " (checked)");
  };
  Engine().AfterUpdateTrigger = [&](TPELDANEngine&, TPELDANSession&, TPELDANDatabase&,
                                    const std::string&, TPELDANRecord& R) {
    TField* Name = R.DataSet().FieldByName("NAME");
    // The old value is "one", from before the edit, which also proves that "bogus" was dropped.
    Log.push_back("after update " + Name->AsString() + " was " + Name->OldValue().AsString());
    // The record is stored: a write in browse state changes nothing, Edit is refused.
    Name->SetAsString("ignored");
    EXPECT_EQ(ErrorText([&] { R.DataSet().Edit(); }), "読み取り専用のデータセットは変更できません");
  };
  Engine().AfterDeleteTrigger = [&](TPELDANEngine&, TPELDANSession&, TPELDANDatabase&,
                                    const std::string&, TPELDANRecord& R) {
    Log.push_back("after delete " + R.DataSet().FieldByName("NAME")->AsString());
  };

  TPELDANTable T(nullptr);
  Bind(T);
  T.Open();
  AddRow(T, 1, "one");
  T.Edit();
  T.FieldByName("NAME")->SetAsString("uno");
  T.Post();
  // After the Post the table shows the trigger's change, not just the "uno" typed in.
  EXPECT_EQ(T.FieldByName("NAME")->AsString(), "uno (checked)");
  T.Delete();
  EXPECT_EQ(Log,
            (std::vector<std::string>{"before insert one", "after update uno (checked) was one",
                                      "after delete uno (checked)"}));
  T.Close();
  T.Open();
  EXPECT_EQ(T.RecordCount(), 0);
}

TEST_F(RecordHooksTest, AfterTriggersReadTheStoredMemo) {
  std::vector<std::string> Seen;
  const auto ReadNote = [&](TPELDANEngine&, TPELDANSession&, TPELDANDatabase&,
                            const std::string&, TPELDANRecord& R) {
    Seen.push_back(R.DataSet().FieldByName("NOTE")->AsString());
  };
  Engine().AfterInsertTrigger = ReadNote;
  Engine().AfterUpdateTrigger = ReadNote;

  TPELDANTable T(nullptr);
  Bind(T);
  T.Open();
  const std::string Long(3000, 'm');
  // The steps work on one row and build on each other: the first inserts it, the rest edit it, and
  // the null step expects the memo stored by the step before.
  const struct {
    bool Insert;
    const char* Note;  // nullptr: the memo is left as it is
    std::string Stored;
  } Steps[] = {
      {true, "first note", "first note"},
      {false, "second note", "second note"},
      {false, nullptr, "second note"},
      {false, Long.c_str(), Long},
      {false, "", ""},
  };
  for (const auto& S : Steps) {
    Seen.clear();
    if (S.Insert) {
      T.Append();
      T.FieldByName("ID")->SetAsInteger(1);
    } else {
      T.Edit();
    }
    // Written in each step so that the one leaving the memo alone still has a change to post. Ten
    // characters fit the 20 of NAME.
    T.FieldByName("NAME")->SetAsString(S.Stored.substr(0, 10));
    if (S.Note) T.FieldByName("NOTE")->SetAsString(S.Note);
    T.Post();
    // Exactly one entry: the trigger ran once for this Post and already saw the new memo.
    EXPECT_EQ(Seen, std::vector<std::string>{S.Stored}) << S.Stored.size();
    EXPECT_EQ(T.FieldByName("NOTE")->AsString(), S.Stored);
  }

  // A failing after-trigger leaves the stored memo readable.
  Engine().AfterUpdateTrigger = [&](TPELDANEngine& E, TPELDANSession& S, TPELDANDatabase& D,
                                    const std::string& Table, TPELDANRecord& R) {
    ReadNote(E, S, D, Table, R);
    throw std::runtime_error("refused");
  };
  Seen.clear();
  T.Edit();
  T.FieldByName("NOTE")->SetAsString("third note");
  EXPECT_THROW(T.Post(), std::exception);
  EXPECT_EQ(Seen, std::vector<std::string>{"third note"});
  Engine().AfterUpdateTrigger = nullptr;
  // The failed Post may have left the edit open; Cancel ends it before the table is closed.
  if (T.State() != TDataSetState::dsBrowse) T.Cancel();
  T.Close();
  T.Open();
  // The trigger ran after the row was written, so its exception reached the caller of Post without
  // undoing the change.
  EXPECT_EQ(T.FieldByName("NOTE")->AsString(), "third note");
}

// The second row collides on ID 1. The handler raises the key to 11 and asks for a retry, which
// succeeds, so it runs only once.
TEST_F(RecordHooksTest, InsertErrorRetriedWithAFixedKey) {
  int Errors = 0;
  Engine().OnInsertError = [&](TPELDANEngine&, TPELDANSession&, TPELDANDatabase&,
                               const std::string& Table, TPELDANRecord& R, const std::exception& E,
                               TDataAction& Action) {
    ++Errors;
    EXPECT_EQ(Table, "Hooked");
    // The action comes in as daFail; the handler has to choose daRetry itself for the insert to be
    // tried again.
    EXPECT_EQ(Action, TDataAction::daFail);
    EXPECT_NE(dynamic_cast<const EPELDANEngineError*>(&E), nullptr) << E.what();
    R.DataSet().FieldByName("ID")->SetAsInteger(R.DataSet().FieldByName("ID")->AsInteger() + 10);
    Action = TDataAction::daRetry;
  };
  TPELDANTable T(nullptr);
  Bind(T);
  T.Open();
  AddRow(T, 1, "first");
  AddRow(T, 1, "second");
  EXPECT_EQ(Errors, 1);
  T.Close();
  T.Open();
  ASSERT_EQ(T.RecordCount(), 2);
  T.Last();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 11);
  EXPECT_EQ(T.FieldByName("NAME")->AsString(), "second");
}

// A child process holds an edit on the row while the parent tries to delete it. The pipes set the
// order: the child reports 1 once its edit is open, waits for the parent's attempt to finish, then
// reports 0, or 2 if anything was thrown.
TEST_F(RecordHooksTest, DeleteRefusedByAnotherProcessesLock) {
  {
    // Closed again at the end of this scope, so the child does not inherit an open table from the
    // fork.
    TPELDANTable T(nullptr);
    Bind(T);
    T.Open();
    AddRow(T, 1, "locked");
  }
  int ToChild[2], ToParent[2];
  ASSERT_EQ(pipe(ToChild), 0);
  ASSERT_EQ(pipe(ToParent), 0);
  const pid_t Pid = fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    int Result = 0;
    try {
      // The fork copied the parent's component layer; the child replaces it with one of its own
      // before opening anything.
      ShutdownComponentLayer();
      InitComponentLayer();
      TPELDANTable T(nullptr);
      Bind(T);
      T.Open();
      T.Edit();
      WriteInt(ToParent[1], 1);
      // Blocks with the edit still open until the parent has made its attempt.
      ReadInt(ToChild[0]);
      T.Cancel();
      T.Close();
    } catch (...) {
      Result = 2;
    }
    WriteInt(ToParent[1], Result);
    // Leaves at once, so the child neither returns into the test runner nor runs the exit handlers
    // it inherited.
    _exit(0);
  }
  // A child that failed early sends 2 here, which stops the test before it relies on a lock nobody
  // holds.
  ASSERT_EQ(ReadInt(ToParent[0]), 1);
  std::string Seen;
  Engine().OnDeleteError = [&](TPELDANEngine&, TPELDANSession&, TPELDANDatabase&,
                               const std::string&, TPELDANRecord& R, const std::exception& E,
                               TDataAction&) {
    // The action is left as it came, so the error still reaches the caller of Delete.
    Seen = R.DataSet().FieldByName("NAME")->AsString() + ": " + E.what();
  };
  // The other process's edit keeps this one from writing: give up soon.
  Engine().SetActive(false);
  Engine().SetTableWriteLockRetryCount(20);
  Default().SetLockRetryCount(1);
  TPELDANTable T(nullptr);
  Bind(T);
  T.Open();
  EXPECT_THROW(T.Delete(), EPELDANEngineError);
  EXPECT_EQ(Seen.rfind("locked: ", 0), 0u) << Seen;
  // Sent only after the failed delete; any earlier and the child could cancel its edit and let the
  // delete through.
  WriteInt(ToChild[1], 1);
  EXPECT_EQ(ReadInt(ToParent[0]), 0);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  T.Refresh();
  EXPECT_EQ(T.RecordCount(), 1);
}

TEST_F(RecordHooksTest, ClosingTheCursorFreesItsRecord) {
  TPELDANRecord* Made = nullptr;
  Engine().BeforeInsertTrigger = [&](TPELDANEngine&, TPELDANSession&, TPELDANDatabase&,
                                     const std::string&, TPELDANRecord& R) { Made = &R; };
  TPELDANTable T(nullptr);
  Bind(T);
  T.Open();
  AddRow(T, 1, "a");
  AddRow(T, 2, "b");
  ASSERT_NE(Made, nullptr);
  // The trigger was given the cursor's own record, which the cursor owns. Made dangles once the
  // table is closed and must not be used after that.
  EXPECT_EQ(T.Cursor()->TriggerRecord.get(), Made);
  T.Close();  // under ASan a record left behind would show as a leak
}

// The parameters travel as field definitions plus one record buffer. The handler reads and changes
// them through the session's RemoteParams, and the result comes back packed the same way, with
// BLOB contents in a separate list.
TEST_F(RecordHooksTest, ServerProcedureParametersGoBothWays) {
  TPELDANParams In(nullptr);
  In.AddParam()->SetName("n");
  In.Items(0)->SetAsInteger(20);
  std::vector<TFieldDefinition> Defs;
  std::vector<uint8_t> Record;
  TParamBlobCopies Blobs;
  const int Count = In.BuildDefinitions(Defs, Record, Blobs);
  std::string Called;
  Engine().OnServerProcedure = [&](TPELDANEngine&, TPELDANSession& S, const std::string& Name) {
    Called = Name;
    TPELDANParams& P = S.RemoteParams();
    P.ParamByName("n")->SetAsInteger(P.ParamByName("n")->AsInteger() + 1);
    P.AddParam()->SetName("memo");
    // Item 1 is the parameter just added, since only "n" came in.
    P.Items(1)->SetAsMemo(std::string(600, 'm'));
  };
  TServerProcedureOutput Out;
  Engine().HandleServerProcedure(Default().Handle(), "Bump",
                                 {uint16_t(Count), Defs.data(), Record.data()}, Out);
  EXPECT_EQ(Called, "Bump");
  ASSERT_EQ(Out.Count, 2);
  // Definitions is a buffer of raw bytes, hence the size in bytes and the memcpy into a proper
  // struct.
  ASSERT_EQ(Out.Definitions.size(), 2 * sizeof(TFieldDefinition));
  TFieldDefinition First;
  std::memcpy(&First, Out.Definitions.data(), sizeof First);
  int32_t N = 0;
  // The value begins one byte after the field's offset. The handler added 1 to the 20 sent in.
  std::memcpy(&N, Out.Record.data() + First.Offset + 1, 4);
  EXPECT_EQ(N, 21);
  // Two parameters but one BLOB: only the memo's content goes into this list.
  ASSERT_EQ(Out.Blobs.size(), 1u);
  EXPECT_EQ(Out.Blobs[0].size(), 600u);
}

// ---- BLOB streams

class BlobStreamTest : public RecordHooksTest {
 protected:
  // Rewinds before reading and leaves the position at the end, so a caller that goes on using the
  // stream must set the position again.
  static std::string ReadAll(TStream& S) {
    std::string Text(size_t(S.Size()), '\0');
    S.SetPosition(0);
    S.ReadBuffer(Text.data(), int64_t(Text.size()));
    return Text;
  }
};

struct TFieldChangeCounter : TDataLink {
  int Changes = 0;
  void DataEvent(TDataEvent Event, intptr_t Info) override {
    TDataLink::DataEvent(Event, Info);
    // Events without a field in Info are not counted.
    if (Event == TDataEvent::deFieldChange && Info) ++Changes;
  }
};

TEST_F(BlobStreamTest, WriteReadAndSeekOnATable) {
  TPELDANTable T(nullptr);
  Bind(T);
  T.Open();
  TDataSource Source(nullptr);
  Source.SetDataSet(&T);
  TFieldChangeCounter Link;
  Link.SetDataSource(&Source);
  auto* Note = static_cast<TBlobField*>(T.FieldByName("NOTE"));

  T.Append();
  T.FieldByName("ID")->SetAsInteger(1);
  // Writing ID was counted too; the reset leaves only what the stream causes.
  Link.Changes = 0;
  {
    auto W = T.CreateBlobStream(Note, TBlobStreamMode::bmWrite);
    W->WriteBuffer("hello", 5);
    EXPECT_EQ(W->Seek(0, TSeekOrigin::soEnd), 5);
    // Seeking past the end does not lengthen the BLOB. The write at position 8 does, giving 9
    // bytes with zeros at 5 to 7.
    EXPECT_EQ(W->Seek(3, TSeekOrigin::soEnd), 8);
    W->WriteBuffer("!", 1);  // past the end: the gap is zeros
    EXPECT_EQ(W->Size(), 9);
    W->SetSize(9);
  }
  // Two writes and a SetSize through one stream count as a single field change.
  EXPECT_EQ(Link.Changes, 1);
  T.Post();
  // The explicit length is needed because the text contains zero bytes.
  EXPECT_EQ(Note->AsString(), std::string("hello\0\0\0!", 9));

  EXPECT_EQ(ErrorText([&] { T.CreateBlobStream(Note, TBlobStreamMode::bmWrite); }),
            "Table is not in edit or insert mode");
  Link.Changes = 0;
  {
    auto R = T.CreateBlobStream(Note, TBlobStreamMode::bmRead);
    EXPECT_EQ(R->Size(), 9);
  }
  EXPECT_EQ(Link.Changes, 0);

  T.Edit();
  {
    auto RW = T.CreateBlobStream(Note, TBlobStreamMode::bmReadWrite);
    EXPECT_EQ(RW->Position(), 0);
    EXPECT_EQ(ReadAll(*RW).substr(0, 5), "hello");
    // 2147483648 is one more than a signed 32-bit position can hold.
    EXPECT_THROW(RW->Seek(int64_t(1) << 31, TSeekOrigin::soBeginning), EDatabaseError);
    RW->SetPosition(2);
    // Cuts at the current position: 2 leaves "he".
    static_cast<TPELDANBlobStream&>(*RW).Truncate();
  }
  {
    // A second stream on the same record finds the BLOB still open with the change.
    auto R = T.CreateBlobStream(Note, TBlobStreamMode::bmRead);
    EXPECT_EQ(ReadAll(*R), "he");
  }
  // Also discards what was written through a stream, so the nine stored bytes are back.
  T.Cancel();
  EXPECT_EQ(Note->AsString(), std::string("hello\0\0\0!", 9));
  T.Edit();
  Link.Changes = 0;
  {
    auto RW = T.CreateBlobStream(Note, TBlobStreamMode::bmReadWrite);
    RW->SetSize(RW->Size());  // the same size changes nothing
  }
  EXPECT_EQ(Link.Changes, 0);
  EXPECT_FALSE(Note->Modified);
  T.Cancel();
  T.Edit();
  {
    auto W = T.CreateBlobStream(Note, TBlobStreamMode::bmWrite);
    // Write mode starts from an empty BLOB, unlike read-write mode, which keeps the content. The
    // Cancel below restores it.
    EXPECT_EQ(W->Size(), 0);
  }
  T.Cancel();
  Note->ReadOnly = true;
  T.Edit();
  EXPECT_EQ(ErrorText([&] { T.CreateBlobStream(Note, TBlobStreamMode::bmWrite); }),
            "Field 'NOTE' cannot be modified");
  T.Cancel();
  Link.SetDataSource(nullptr);
}

TEST_F(BlobStreamTest, WithoutARecordNothingIsRead) {
  TPELDANTable T(nullptr);
  Bind(T);
  T.Open();  // empty: no current record buffer
  auto* Note = static_cast<TBlobField*>(T.FieldByName("NOTE"));
  auto S = T.CreateBlobStream(Note, TBlobStreamMode::bmRead);
  char C = 0;
  // With no record to work on, reads and writes report 0 bytes instead of raising.
  EXPECT_EQ(S->Read(&C, 1), 0);
  EXPECT_EQ(S->Write("x", 1), 0);
  EXPECT_EQ(S->Size(), 0);
}

// Only the second Post runs the trigger, as the first one inserts. That edit changes NAME alone,
// so the trigger must find the stored memo by itself, and what it writes must still be saved.
TEST_F(BlobStreamTest, RecordDataSetStreams) {
  std::string Before, Outside;
  Engine().BeforeUpdateTrigger = [&](TPELDANEngine&, TPELDANSession&, TPELDANDatabase&,
                                     const std::string&, TPELDANRecord& R) {
    auto* Note = static_cast<TBlobField*>(R.DataSet().FieldByName("NOTE"));
    Before = Note->AsString();
    // Outside an edit a write stream is a read stream.
    R.DataSet().Cancel();
    {
      auto S = R.DataSet().CreateBlobStream(Note, TBlobStreamMode::bmWrite);
      Outside = ReadAll(*S);
    }
    // Reopens the edit that was cancelled above; without it the next stream could not write.
    R.Edit();
    // Destroyed when the handler returns, before the engine goes on to store the record.
    auto W = R.DataSet().CreateBlobStream(Note, TBlobStreamMode::bmWrite);
    W->WriteBuffer("by trigger", 10);
  };
  TPELDANTable T(nullptr);
  Bind(T);
  T.Open();
  T.Append();
  T.FieldByName("ID")->SetAsInteger(1);
  T.FieldByName("NOTE")->SetAsString("from table");
  T.Post();
  T.Edit();
  T.FieldByName("NAME")->SetAsString("x");
  T.Post();
  EXPECT_EQ(Before, "from table");
  EXPECT_EQ(Outside, "from table");
  EXPECT_EQ(T.FieldByName("NOTE")->AsString(), "by trigger");
}

}  // namespace
}  // namespace peldan
