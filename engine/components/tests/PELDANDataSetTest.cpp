/*
 * Runs the dataset layer against a real table on disk, from opening and field access through
 * posting, bookmarks and record locks to database references and sessions. The fixture creates a
 * new CASES table in a temporary folder for each test; tests that need records bind a
 * TCursorDataSet to it by folder and table name, then open it. Hooks and counters on that dataset
 * let the tests alter the cursor during the open and compare engine-side values with what the
 * fields show. Setup leaves KeepConnections on for the default session, so tests that expect
 * databases to be freed turn it off first.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/components/DataLink.h"
#include "engine/components/DataSource.h"
#include "engine/components/Field.h"
#include "engine/components/FieldDefs.h"
#include "engine/components/IntegerField.h"
#include "engine/components/tests/ComponentLayerFixture.h"
#include "engine/components/tests/CursorDataSet.h"
#include "engine/support/CodePage.h"

namespace peldan {
namespace {

// A case table: CODE;SEQ primary key, a secondary index on the record ID, and a field the
// tests hide.
class PELDANDataSetTest : public ComponentLayerTest {
 protected:
  ostest::TTempDir Dir;
  TPELDANFieldDefs Fields{nullptr};
  TPELDANIndexDefs Indexes{nullptr};

  void SetUp() override {
    ComponentLayerTest::SetUp();
    // Field numbers are given explicitly from 1. The tests use them as such for GetField and
    // FIndexFieldNos, and one lower as an index into the cursor's FieldDefs.
    Fields.AddFieldDefNumbered(1, "CODE", TFieldType::ftSmallint, 0, true);
    Fields.AddFieldDefNumbered(2, "SEQ", TFieldType::ftSmallint, 0, true);
    Fields.AddFieldDefNumbered(3, "NAME", TFieldType::ftString, 40, false, "", "", "", "氏名");
    Fields.AddFieldDefNumbered(4, "ID", TFieldType::ftAutoInc, 0, true);
    Fields.AddFieldDefNumbered(5, "SECRET", TFieldType::ftInteger);
    Fields.AddFieldDefNumbered(6, "RIRITSU", TFieldType::ftFloat);
    Indexes.AddIndexDef("", "CODE;SEQ", ixPrimary | ixUnique);
    // The record ID is not one of the six fields above; the index names it directly.
    Indexes.AddIndexDef("ByID", "recordid", ixUnique);
    // The database made for the creation goes again with it.
    Default().KeepConnections = false;
    TPELDANDatabase* D = Default().OpenDatabase(Dir.Path());
    CreateTableFrom(*dynamic_cast<TDataDirectory*>(D->Handle()), "CASES", Fields, Indexes);
    Default().CloseDatabase(D);
    // Connections are kept again from here on, which a test has to undo if it counts databases
    // after the last close.
    Default().KeepConnections = true;
  }

  // Only names are set here, nothing is opened. The dataset must be closed, because renaming the
  // database of an open one raises.
  void Bind(TCursorDataSet& DS) {
    DS.SetDatabaseName(Dir.Path());
    DS.TableName = "CASES";
  }
};

TEST_F(PELDANDataSetTest, OpenTakesDefinitionsAndLayoutFromTheCursor) {
  TCursorDataSet DS(nullptr);
  Bind(DS);
  // Index 4 is field number 5, SECRET. The hook runs during Open, early enough for the definitions
  // to be built without that field.
  DS.AdjustCursor = [](TDataCursor& C) { C.FieldDefs[4]->NoHash = 1; };
  DS.Open();
  ASSERT_NE(DS.Cursor(), nullptr);
  TFieldDefs& Defs = DS.FieldDefs();
  ASSERT_EQ(Defs.Count(), 5) << "the hidden field is left out";
  // Hiding SECRET does not renumber the rest, so RIRITSU keeps 6. ID was created as required but
  // comes back as not required.
  const struct {
    const char* Name;
    int FieldNo;
    TFieldType Type;
    int Size;
    bool Required;
  } Expected[] = {{"CODE", 1, TFieldType::ftSmallint, 0, true},
                  {"SEQ", 2, TFieldType::ftSmallint, 0, true},
                  {"NAME", 3, TFieldType::ftString, 40, false},
                  {"ID", 4, TFieldType::ftAutoInc, 0, false},
                  {"RIRITSU", 6, TFieldType::ftFloat, 0, false}};
  for (int I = 0; I < 5; ++I) {
    EXPECT_EQ(Defs.Items(I)->Name(), Expected[I].Name);
    EXPECT_EQ(Defs.Items(I)->FieldNo(), Expected[I].FieldNo) << Expected[I].Name;
    EXPECT_EQ(Defs.Items(I)->DataType(), Expected[I].Type) << Expected[I].Name;
    EXPECT_EQ(Defs.Items(I)->Size(), Expected[I].Size) << Expected[I].Name;
    EXPECT_EQ(Defs.Items(I)->Required(), Expected[I].Required) << Expected[I].Name;
  }
  EXPECT_EQ(DS.FindField("SECRET"), nullptr);

  // Engine record, no calculated fields, 8 bytes of record information, the bookmark.
  EXPECT_EQ(DS.FRecordSize, DS.Cursor()->GetRecordSize());
  // Calculated fields would lie between the engine record and the record information; with none,
  // the information starts right after the record.
  EXPECT_EQ(DS.FRecordInfoOffset, DS.FRecordSize);
  EXPECT_EQ(DS.FRecordBufferSize, DS.FRecordSize + 8 + DS.Cursor()->GetBookmarkSize());
  EXPECT_EQ(DS.BookmarkSize(), int(DS.Cursor()->GetBookmarkSize()));
  EXPECT_TRUE(DS.CanModify());

  EXPECT_EQ(DS.FieldByName("NAME")->Origin, "CASES.NAME");
  EXPECT_EQ(DS.FieldByName("NAME")->DisplayLabel(), "NAME");
  // Labels now come from the field's description, here 氏名, and fall back to the name when there is
  // none.
  DS.SetAutoDisplayLabels(true);
  EXPECT_EQ(DS.FieldByName("NAME")->DisplayLabel(), "氏名");
  EXPECT_EQ(DS.FieldByName("CODE")->DisplayLabel(), "CODE") << "no description: the name";

  EXPECT_EQ(DS.Cursor()->ReadAheadCount, 1);
  DS.SetReadAhead(5);
  // Zero is ignored, so the count of 5 stays in force.
  DS.SetReadAhead(0);
  EXPECT_EQ(DS.Cursor()->ReadAheadCount, 5);

  // First on an empty table leaves both ends set and raises nothing.
  DS.First();
  EXPECT_TRUE(DS.Bof());
  EXPECT_TRUE(DS.Eof());
  EXPECT_EQ(DS.RecNo(), 0);

  TPELDANDatabase* Db = DS.Database();
  ASSERT_NE(Db, nullptr);
  // An open dataset holds one reference to its database. Close gives it up and clears the flags,
  // after which the dataset names no database.
  EXPECT_EQ(Db->References(), 1);
  DS.Close();
  EXPECT_EQ(DS.Cursor(), nullptr);
  EXPECT_EQ(DS.Database(), nullptr);
  EXPECT_EQ(DS.DatabaseFlags(), 0);
}

TEST_F(PELDANDataSetTest, IndexDefinitionsReadBackFromTheTable) {
  TCursorDataSet DS(nullptr);
  Bind(DS);
  // Index 1 is field number 2, SEQ, the second part of the primary key.
  DS.AdjustCursor = [](TDataCursor& C) { C.FieldDefs[1]->NoHash = 1; };
  DS.Open();
  // Field numbers come from the cursor, so a hidden field leaves a gap.
  TPELDANFieldDefs Read(nullptr);
  // Copies the definitions with their own field numbers, 1, 3, 4, 5 and 6, because the index
  // definitions refer to fields by number and not by position.
  for (int I = 0; I < DS.FieldDefs().Count(); ++I) {
    TFieldDef* D = DS.FieldDefs().Items(I);
    Read.AddFieldDefNumbered(D->FieldNo(), D->Name(), D->DataType(), D->Size(), D->Required());
  }
  TPELDANIndexDefs Back(nullptr);
  TPELDANIndexDef* P = AddIndexFromDefinition(Back, Read, DS.Cursor()->GetIndexDefinition(0), 0);
  EXPECT_EQ(P->Fields(), "CODE") << "SEQ is hidden, so it is left out";
  EXPECT_EQ(P->Options(), ixPrimary | ixUnique);
  // The record ID is stored as field number 65535, which is in none of the definitions, and reads
  // back under the fixed spelling RecordID although the index was made with "recordid".
  TPELDANIndexDef* S = AddIndexFromDefinition(Back, Read, DS.Cursor()->GetIndexDefinition(1), 1);
  EXPECT_EQ(S->Name(), "ByID");
  EXPECT_EQ(S->Fields(), "RecordID");
  EXPECT_EQ(DS.Cursor()->GetIndexDefinition(1).FieldNumber(1), 65535);
}

TEST_F(PELDANDataSetTest, FieldWritesFollowTheStateRules) {
  TCursorDataSet DS(nullptr);
  Bind(DS);
  DS.Open();
  // Default fields are made again at every open.
  auto Name = [&] { return DS.FieldByName("NAME"); };
  // Code is used only before the Close below, so fetching it once is enough. Name is looked up on
  // every call because the test closes and opens the dataset again.
  TField* Code = DS.FieldByName("CODE");
  EXPECT_EQ(ErrorText([&] { Name()->SetAsString("x"); }), "Table is not in edit or insert mode");

  DS.Insert();
  // A record that is not yet posted has no number, so RecNo is 0 until Post makes it 1.
  EXPECT_EQ(DS.RecNo(), 0);
  Name()->SetAsString("山田太郎");
  Code->SetAsInteger(9999);
  // A value is stored first so that Clear has something to turn into null.
  DS.FieldByName("RIRITSU")->SetAsFloat(29.2);
  DS.FieldByName("RIRITSU")->Clear();
  EXPECT_TRUE(DS.FieldByName("RIRITSU")->IsNull());
  EXPECT_EQ(Name()->AsString(), "山田太郎");
  EXPECT_EQ(Code->AsInteger(), 9999);
  // The engine record holds the CP932 text.
  std::vector<char> Raw(41, 0);
  // Starting at true shows that GetField really sets the flag. Raw has room for NAME's 40 bytes
  // and a final zero, where the string built from it stops.
  bool IsNull = true;
  DS.Cursor()->GetField(3, DS.ActiveBuffer(), IsNull, Raw.data());
  EXPECT_FALSE(IsNull);
  EXPECT_EQ(std::string(Raw.data()), Utf8ToCp932("山田太郎"));

  // SEQ is required and part of the primary key, so it is filled before the post.
  DS.FieldByName("SEQ")->SetAsInteger(1);
  DS.Post();
  EXPECT_EQ(DS.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(DS.RecordCount(), 1);
  EXPECT_EQ(Name()->AsString(), "山田太郎");
  EXPECT_EQ(DS.RecNo(), 1);
  EXPECT_FALSE(DS.FieldByName("ID")->IsNull()) << "the engine numbered it";

  DS.Edit();
  Name()->SetAsString("佐藤");
  // During an edit the old value is that of the record before the edit. It can be read but not
  // written, and Cancel brings it back.
  EXPECT_EQ(Name()->OldValue().AsString(), "山田太郎");
  EXPECT_EQ(
      ErrorText([&] { DS.SetStateFieldValue(TDataSetState::dsOldValue, Name(), TVariant("x")); }),
      "Field 'NAME' cannot be modified");
  DS.Cancel();
  EXPECT_EQ(Name()->AsString(), "山田太郎");

  // A read-only field: refused in edit, taken in key edit, where only key fields may be set.
  TField* Seq = DS.FieldByName("SEQ");
  Seq->ReadOnly = true;
  DS.Edit();
  EXPECT_EQ(ErrorText([&] { Seq->SetAsInteger(2); }), "Field 'SEQ' cannot be modified");
  DS.Cancel();
  // Key edit takes the fields it allows from this list, set by hand here to CODE and SEQ. NAME is
  // field 3 and is refused, while the read-only mark on SEQ does not count.
  DS.FIndexFieldNos = {1, 2};
  DS.EnterKeyEdit();
  Seq->SetAsInteger(2);
  EXPECT_EQ(Seq->AsInteger(), 2);
  EXPECT_EQ(ErrorText([&] { Name()->SetAsString("x"); }),
            "Field 'NAME' is not in the current index");
  DS.LeaveKeyEdit();
  Seq->ReadOnly = false;

  DS.Edit();
  Name()->SetAsString("佐藤");
  DS.Post();
  // Closing and opening again makes the value come from the table and not from a record buffer.
  DS.Close();
  DS.Open();
  EXPECT_EQ(Name()->AsString(), "佐藤") << "written to the table";
  EXPECT_EQ(DS.RecordCount(), 1);
  DS.Delete();
  EXPECT_TRUE(DS.IsEmpty());
  EXPECT_EQ(DS.RecordCount(), 0);
}

TEST_F(PELDANDataSetTest, CalculatedFieldsFollowTheEngineRecord) {
  TCursorDataSet DS(nullptr);
  Bind(DS);
  // The table's fields are created while the dataset is closed, so TWICE can be added beside them
  // before Open lays out the record buffer.
  DS.FieldDefs().Update();
  DS.CreateFields();
  auto* Twice = new TIntegerField(&DS);
  Twice->SetFieldName("TWICE");
  Twice->SetFieldKind(TFieldKind::fkCalculated);
  Twice->SetDataSet(&DS);
  // A null CODE leaves TWICE unset, as in a new record before its key is filled.
  DS.OnCalcFields = [](TDataSet& D) {
    TField* C = D.FieldByName("CODE");
    if (!C->IsNull()) D.FieldByName("TWICE")->SetAsInteger(C->AsInteger() * 2);
  };
  DS.Open();
  // The one 32-bit calculated field takes 5 bytes, which push the record information back by the
  // same amount.
  EXPECT_EQ(DS.CalcFieldsSize(), 5);
  EXPECT_EQ(DS.FRecordInfoOffset, DS.FRecordSize + 5);
  DS.Insert();
  DS.FieldByName("CODE")->SetAsInteger(21);
  // Setting CODE to 21 runs the calculation at once, before any post.
  EXPECT_EQ(Twice->AsInteger(), 42);
  DS.FieldByName("SEQ")->SetAsInteger(1);
  DS.Post();
  EXPECT_EQ(Twice->AsInteger(), 42) << "computed again for the fetched record";
}

TEST_F(PELDANDataSetTest, ComputedEngineFieldsGetAChangeEvent) {
  // The first pass, with nothing computed, shows that the events in the second come from the
  // computed mark alone.
  for (bool Computed : {false, true}) {
    TCursorDataSet DS(nullptr);
    Bind(DS);
    // Index 5 is field number 6, RIRITSU. The field and the cursor are both marked, each with the
    // same value.
    DS.AdjustCursor = [Computed](TDataCursor& C) {
      C.FieldDefs[5]->Computed = Computed;
      C.HasComputedFields = Computed;
    };
    DS.Open();
    int Changes = 0;
    // The test never writes RIRITSU itself, so each count here is caused by a write to another
    // field: NAME gives the first, CODE the second.
    DS.FieldByName("RIRITSU")->OnChange = [&](TField&) { ++Changes; };
    DS.Insert();
    DS.FieldByName("NAME")->SetAsString("x");
    EXPECT_EQ(Changes, Computed ? 1 : 0);
    // A number stored as given is recomputed after as well.
    DS.FieldByName("CODE")->SetAsInteger(5);
    EXPECT_EQ(Changes, Computed ? 2 : 0);
  }
}

// Appends and posts one record; an empty name leaves NAME null. If Post raises, the dataset stays
// in insert state with the values still in place, which the duplicate key test relies on.
void AddCase(TDataSet& DS, int Code, int Seq, const std::string& Name = {}) {
  DS.Append();
  DS.FieldByName("CODE")->SetAsInteger(Code);
  DS.FieldByName("SEQ")->SetAsInteger(Seq);
  if (!Name.empty()) DS.FieldByName("NAME")->SetAsString(Name);
  DS.Post();
}

TEST_F(PELDANDataSetTest, FillingTheRingReadsAheadAsManyRecords) {
  {
    TCursorDataSet Writer(nullptr);
    Bind(Writer);
    Writer.Open();
    for (int I = 1; I <= 100; ++I) AddCase(Writer, 9999, I);
  }
  TCursorDataSet DS(nullptr);
  Bind(DS);
  DS.Open();
  TDataSource Source(nullptr);
  Source.SetDataSet(&DS);
  TDataLink Link;
  // The link asks for 20 records before it is attached, and the counter is reset in between, so
  // ReadAheadSeen reflects the filling of the ring.
  Link.SetBufferCount(20);
  DS.ReadAheadSeen = 0;
  Link.SetDataSource(&Source);
  DS.First();
  EXPECT_EQ(DS.RingRecordCount(), 20);
  EXPECT_EQ(DS.ReadAheadSeen, 20);
  EXPECT_EQ(DS.Cursor()->ReadAheadCount, 1) << "back at the dataset's own count";
  EXPECT_EQ(DS.RecordCount(), 100);
  // All records share one CODE, so key order is SEQ order and record 50 has SEQ 50.
  DS.SetRecNo(50);
  EXPECT_EQ(DS.FieldByName("SEQ")->AsInteger(), 50);
  Link.SetDataSource(nullptr);
}

TEST_F(PELDANDataSetTest, DuplicateKeyOnPostKeepsTheInsert) {
  TCursorDataSet DS(nullptr);
  Bind(DS);
  DS.Open();
  AddCase(DS, 9999, 1);
  uint16_t Code = 0;
  std::string Table, Message;
  try {
    // The same key again: Post raises inside AddCase, and the details are copied out of the
    // exception so they can be checked after the handler.
    AddCase(DS, 9999, 1);
  } catch (const EPELDANEngineError& E) {
    Code = E.ErrorCode;
    Table = E.ErrorTable;
    Message = E.what();
  }
  EXPECT_EQ(Code, PELDAN_KEYVIOL);
  EXPECT_EQ(Table, "CASES");
  EXPECT_NE(Message.find("of the table 'CASES'"), std::string::npos) << Message;
  EXPECT_EQ(DS.State(), TDataSetState::dsInsert);
  // The new record is still being inserted with its CODE, so correcting SEQ is enough for the
  // second Post to succeed.
  DS.FieldByName("SEQ")->SetAsInteger(2);
  DS.Post();
  EXPECT_EQ(DS.RecordCount(), 2);
}

// A new record goes where its key puts it and the dataset stands on it, its neighbours around
// it in the ring; the post does not walk the cursor to the ring's place for it first (one index
// descent per row, not two).
TEST_F(PELDANDataSetTest, PostedNewRecordsStandWhereTheirKeysPutThem) {
  TCursorDataSet DS(nullptr);
  Bind(DS);
  DS.Open();
  for (int I = 1; I <= 10; ++I) AddCase(DS, 9999, I * 10);
  TDataSource Source(nullptr);
  Source.SetDataSet(&DS);
  TDataLink Link;
  Link.SetBufferCount(5);
  Link.SetDataSource(&Source);
  // The cases build on each other. SEQ 55 follows 10 to 50 and becomes record 6; SEQ 5 becomes
  // record 1 with nothing before it, shown as Prior 0; SEQ 200 is then the thirteenth, after 100.
  const struct {
    const char* Name;
    bool Append;
    int Seq, RecNo, Prior;
  } Cases[] = {{"append between", true, 55, 6, 50},
               {"insert before the first", false, 5, 1, 0},
               {"append after the last", true, 200, 13, 100}};
  for (const auto& C : Cases) {
    DS.First();
    // Standing on the fourth record puts the insert place in the ring away from where the key will
    // put the record.
    DS.MoveBy(3);
    C.Append ? DS.Append() : DS.Insert();
    DS.FieldByName("CODE")->SetAsInteger(9999);
    DS.FieldByName("SEQ")->SetAsInteger(C.Seq);
    // Reset right before Post, so only cursor moves made by the post itself are counted.
    DS.MovesWhileInserting = 0;
    DS.Post();
    EXPECT_EQ(DS.MovesWhileInserting, 0) << C.Name;
    EXPECT_EQ(DS.FieldByName("SEQ")->AsInteger(), C.Seq) << C.Name;
    EXPECT_EQ(DS.RecNo(), C.RecNo) << C.Name;
    // Going back one record checks the neighbour. Before the first record there is none, so Bof is
    // set and no SEQ is compared.
    DS.Prior();
    EXPECT_EQ(C.Prior ? DS.FieldByName("SEQ")->AsInteger() : 0, C.Prior) << C.Name;
    EXPECT_EQ(DS.Bof(), C.Prior == 0) << C.Name;
  }
  // A refused append leaves the ring as it was: cancelled, the dataset browses the last record.
  DS.First();
  DS.Append();
  DS.FieldByName("CODE")->SetAsInteger(9999);
  // SEQ 30 already exists, so the post is refused.
  DS.FieldByName("SEQ")->SetAsInteger(30);
  EXPECT_THROW(DS.Post(), EPELDANEngineError);
  DS.Cancel();
  EXPECT_EQ(DS.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(DS.FieldByName("SEQ")->AsInteger(), 200);
  EXPECT_EQ(DS.RecordCount(), 13);
  Link.SetDataSource(nullptr);
}

TEST_F(PELDANDataSetTest, CopyOnAppendStartsWithTheCurrentValues) {
  TCursorDataSet DS(nullptr);
  Bind(DS);
  DS.Open();
  DS.SetCopyOnAppend(true);
  // Nothing to copy from: the defaults.
  DS.Append();
  EXPECT_TRUE(DS.FieldByName("NAME")->IsNull());
  DS.Cancel();
  AddCase(DS, 9999, 1, "山田");
  DS.Append();
  EXPECT_EQ(DS.FieldByName("NAME")->AsString(), "山田");
  EXPECT_EQ(DS.FieldByName("CODE")->AsInteger(), 9999);
  // The copied values also count as the record's old values; they are not merely typed into an
  // empty record.
  EXPECT_EQ(DS.FieldByName("NAME")->OldValue().AsString(), "山田");
  // The copied key would collide with the record it came from, so SEQ has to change before Post.
  DS.FieldByName("SEQ")->SetAsInteger(2);
  DS.Post();
  DS.SetCopyOnAppend(false);
  DS.Append();
  EXPECT_TRUE(DS.FieldByName("NAME")->IsNull());
  DS.Cancel();
}

TEST_F(PELDANDataSetTest, AnotherProcessCannotEditALockedRecord) {
  {
    // The record is added and the dataset closed before the fork, so the child inherits no open
    // dataset from this test.
    TCursorDataSet DS(nullptr);
    Bind(DS);
    DS.Open();
    AddCase(DS, 9999, 1);
  }
  // One pipe tells the child that the record is locked, the other carries its result back. Each
  // process closes the ends it does not use.
  int ToChild[2], ToParent[2];
  ASSERT_EQ(pipe(ToChild), 0);
  ASSERT_EQ(pipe(ToParent), 0);
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // Opens the table itself after the fork; answers the error code of its Edit and whether
    // it stayed in browse.
    close(ToChild[1]);
    close(ToParent[0]);
    int Result[2] = {0, 0};
    try {
      // A low retry count and wait time let the child's Edit give up soon on the locked record.
      Default().SetLockRetryCount(1);
      Default().SetLockWaitTime(1);
      TCursorDataSet DS(nullptr);
      Bind(DS);
      DS.Open();
      // Waits for the parent's 1, so Edit is not tried before the lock is held. _exit ends the
      // child without going on through the parent's test run, and its codes 3, 4 and 6 tell which
      // step failed.
      if (ReadInt(ToChild[0]) != 1) _exit(3);
      try {
        DS.Edit();
      } catch (const EPELDANEngineError& E) {
        Result[0] = E.ErrorCode;
      }
      Result[1] = DS.State() == TDataSetState::dsBrowse;
    } catch (...) {
      _exit(6);
    }
    if (write(ToParent[1], Result, sizeof Result) != sizeof Result) _exit(4);
    _exit(0);
  }
  close(ToChild[0]);
  close(ToParent[1]);
  TCursorDataSet DS(nullptr);
  Bind(DS);
  DS.Open();
  // Edit takes the lock before the child is signalled; the other way round the child could get the
  // record first.
  DS.Edit();
  WriteInt(ToChild[1], 1);
  int Result[2] = {-1, -1};
  // Blocks until the child has answered, so the lock is held for the whole of its attempt and is
  // released by Cancel afterwards.
  EXPECT_EQ(read(ToParent[0], Result, sizeof Result), ssize_t(sizeof Result));
  EXPECT_EQ(Result[0], PELDAN_RECLOCKFAILED);
  EXPECT_EQ(Result[1], 1);
  DS.Cancel();
  int Status = 0;
  // Collects the child. A normal exit with 0 means that it got through all its steps.
  waitpid(Child, &Status, 0);
  EXPECT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  close(ToChild[1]);
  close(ToParent[0]);
}

TEST_F(PELDANDataSetTest, BookmarksAndCountsFollowTheCursor) {
  TCursorDataSet DS(nullptr);
  // DS is not open yet. An empty bookmark can be ordered without a cursor, but two filled ones
  // compare as equal for want of one.
  const TBookmark A{1, 0, 0, 0};
  EXPECT_EQ(DS.CompareBookmarks({}, {}), 0);
  EXPECT_EQ(DS.CompareBookmarks(A, {}), -1) << "no bookmark sorts after every other";
  EXPECT_EQ(DS.CompareBookmarks({}, A), 1);
  EXPECT_EQ(DS.CompareBookmarks(A, A), 0) << "no cursor";
  {
    TCursorDataSet Writer(nullptr);
    Bind(Writer);
    Writer.Open();
    AddCase(Writer, 9999, 1);
    AddCase(Writer, 9999, 2);
  }
  Bind(DS);
  DS.Open();
  // Right after Open the dataset stands on SEQ 1, so this bookmark marks the first record.
  const TBookmark First = DS.GetBookmark();
  DS.Last();
  const TBookmark Last = DS.GetBookmark();
  EXPECT_EQ(DS.CompareBookmarks(First, Last), -1);
  EXPECT_EQ(DS.CompareBookmarks(Last, First), 1);
  EXPECT_TRUE(DS.BookmarkValid(First));
  DS.GotoBookmark(First);
  EXPECT_EQ(DS.FieldByName("SEQ")->AsInteger(), 1);

  // Without filtered counts a restricted view counts the whole table and is not sequenced.
  const struct {
    bool FilterCounts, Restricted, Sequenced;
  } Cases[] = {{true, false, true}, {true, true, false}, {false, true, true}, {false, false, true}};
  // IsSequenced is false only when counts follow the filter and the view is restricted. The count
  // stays 2 throughout, because the mark is set by hand and filters nothing out.
  for (const auto& C : Cases) {
    Engine().FilterRecordCounts = C.FilterCounts;
    DS.Cursor()->ViewRestricted = C.Restricted;
    EXPECT_EQ(DS.IsSequenced(), C.Sequenced) << C.FilterCounts << C.Restricted;
    EXPECT_EQ(DS.RecordCount(), 2);
  }
  // This setting belongs to the engine and not to the dataset, so it is put back.
  Engine().FilterRecordCounts = true;
}

TEST_F(PELDANDataSetTest, DatasetsShareOneTemporaryDatabase) {
  Default().KeepConnections = false;
  std::string Backslashed = Dir.Path();
  // The name is given with backslashes and reads back with slashes. That makes it equal to B's
  // name, and both datasets find the same database.
  std::replace(Backslashed.begin(), Backslashed.end(), '/', '\\');
  TCursorDataSet A(nullptr), B(nullptr);
  A.SetDatabaseName(Backslashed);
  EXPECT_EQ(A.DatabaseName(), Dir.Path());
  A.TableName = "CASES";
  Bind(B);
  A.Open();
  B.Open();
  ASSERT_EQ(A.Database(), B.Database());
  EXPECT_TRUE(A.Database()->Temporary());
  EXPECT_EQ(A.Database()->References(), 2);
  EXPECT_EQ(Default().DatabaseCount(), 1);
  EXPECT_EQ(ErrorText([&] { A.SetDatabaseName("Other"); }),
            "データセットが開かれているため, この操作は実行できません");
  // B still holds a reference, so the database survives this close and goes with the next.
  A.Close();
  EXPECT_EQ(Default().DatabaseCount(), 1);
  B.Close();
  EXPECT_EQ(Default().DatabaseCount(), 0) << "freed with the last reference";
}

TEST_F(PELDANDataSetTest, DatabaseFlagsHoldOneReference) {
  TCursorDataSet DS(nullptr);
  Bind(DS);
  // The call returns whether the flag was set before: false the first time, true the second.
  // Setting it twice still holds just one reference.
  EXPECT_FALSE(DS.SetDatabaseFlag(dbfTableOperation, true));
  EXPECT_TRUE(DS.SetDatabaseFlag(dbfTableOperation, true));
  EXPECT_FALSE(DS.SetDatabaseFlag(16, true)) << "never held";
  EXPECT_FALSE(DS.SetDatabaseFlag(dbfIndexDefs, false));
  ASSERT_NE(DS.Database(), nullptr);
  EXPECT_EQ(DS.Database()->References(), 1);
  // Each flag is one bit at its own number. The refused flag 16 has left no trace here.
  EXPECT_EQ(DS.DatabaseFlags(), 1u << dbfTableOperation);
  EXPECT_EQ(ErrorText([&] { DS.SetDatabaseName("Other"); }),
            "Cannot perform this operation on an open database");
  DS.Open();
  // The dataset already held the database through the flag, so opening adds no second reference.
  EXPECT_EQ(DS.Database()->References(), 1);
  DS.Close();
  EXPECT_NE(DS.Database(), nullptr) << "the table operation still holds it";
  EXPECT_TRUE(DS.SetDatabaseFlag(dbfTableOperation, false));
  EXPECT_EQ(DS.Database(), nullptr);

  DS.TableName = "MISSING";
  EXPECT_NE(ErrorText([&] { DS.Open(); }).find("11010"), std::string::npos);
  EXPECT_EQ(DS.Database(), nullptr) << "a failed open gives the database back";
  DS.TableName = "CASES";
  // The unknown session is reported at Open and not when the name is set. The dataset stays closed
  // and holds no flags.
  DS.SetSessionName("Nope");
  EXPECT_EQ(ErrorText([&] { DS.Open(); }), "Session name 'Nope' is not valid");
  EXPECT_FALSE(DS.Active());
  EXPECT_EQ(DS.DatabaseFlags(), 0);
}

TEST_F(PELDANDataSetTest, DatabaseMovesToItsSessionAndClosesItsDatasets) {
  TPELDANSession Second(nullptr);
  TPELDANDatabase Db(nullptr);
  Db.SetDatabaseName("Cases");
  Db.SetDirectory(Dir.Path());
  // Named before its session exists: it stays with the default session for now.
  Db.SetSessionName("Second");
  Second.SetSessionName("Second");
  EXPECT_EQ(Db.Session(), &Default());
  TCursorDataSet DS(nullptr);
  DS.SetSessionName("Second");
  DS.SetDatabaseName("Cases");
  DS.TableName = "CASES";
  // Open looks up the session by name and then the database, and Db moves to Second at that point.
  DS.Open();
  EXPECT_EQ(Db.Session(), &Second);
  EXPECT_EQ(DS.Database(), &Db);
  // Closing a database closes the datasets that use it, and they let go of it.
  Db.Close();
  EXPECT_FALSE(DS.Active());
  EXPECT_EQ(DS.Database(), nullptr);

  // A temporary database that closes while its datasets hold it is not freed under itself.
  Default().KeepConnections = false;
  TCursorDataSet Other(nullptr);
  Bind(Other);
  Other.Open();
  // This pointer stays usable after the close below, since the session still lists the database
  // and the next Open takes the same one. It must not be used after Other.Close(), which frees it.
  TPELDANDatabase* Temporary = Other.Database();
  Temporary->Close();
  EXPECT_FALSE(Other.Active());
  EXPECT_EQ(Other.Database(), nullptr);
  EXPECT_EQ(Default().FindDatabase(Dir.Path()), Temporary);
  Other.Open();
  EXPECT_EQ(Other.Database(), Temporary);
  Other.Close();
  EXPECT_EQ(Default().DatabaseCount(), 0);
}

TEST_F(PELDANDataSetTest, ProviderTransactionHoldsTheDatabase) {
  TCursorDataSet DS(nullptr);
  Bind(DS);
  EXPECT_FALSE(DS.ProviderInTransaction());
  // Starting a transaction obtains the database although the dataset is not open, and ending it
  // gives the database back.
  DS.ProviderStartTransaction();
  ASSERT_NE(DS.Database(), nullptr);
  EXPECT_TRUE(DS.ProviderInTransaction());
  DS.ProviderEndTransaction(true);
  EXPECT_EQ(DS.Database(), nullptr);
  EXPECT_EQ(DS.DatabaseFlags(), 0);
}

TEST_F(PELDANDataSetTest, ForwardersFireTheirEvents) {
  TCursorDataSet DS(nullptr);
  std::string Seen;
  // The handlers append to one string, so a single comparison checks both the arguments and the
  // order of the calls.
  DS.OnVerifyProgress = [&](TPELDANDataSet&, const std::string& S, uint16_t P) {
    Seen += S + std::to_string(P) + ";";
  };
  DS.OnRepairLog = [&](TPELDANDataSet&, const std::string& M) { Seen += M + ";"; };
  DS.OnImportProgress = [&](TPELDANDataSet&, uint16_t P) { Seen += std::to_string(P) + ";"; };
  DS.OnDataLost = [&](TPELDANDataSet&, TDataLossCause C, const std::string& M, bool& Continue,
                      bool&) {
    Seen += std::to_string(int(C)) + M + ";";
    Continue = true;
  };
  bool Continue = false, StopAsking = false;
  EXPECT_TRUE(DS.DoVerifyProgress("step", 50));
  EXPECT_TRUE(DS.DoRepairLog("fixed"));
  EXPECT_TRUE(DS.DoImportProgress(7));
  EXPECT_TRUE(DS.DoExportProgress(8)) << "no handler: still True";
  // The cause 9 reaches the handler as 0, hence "0x;" at the end of the string. Continue is passed
  // by reference and comes back as the handler set it.
  EXPECT_TRUE(DS.DoDataLost(9, "x", Continue, StopAsking));
  EXPECT_EQ(Seen, "step50;fixed;7;0x;");
  EXPECT_TRUE(Continue);
}

TEST_F(PELDANDataSetTest, ProviderRecordUpdatesAndErrors) {
  TCursorDataSet DS(nullptr);
  // The result is true only if a handler sets the action to applied. Without a handler, or for a
  // kind it leaves alone, it is false.
  EXPECT_FALSE(DS.ProviderUpdateRecord(TUpdateKind::ukInsert, DS));
  DS.OnUpdateRecord = [](TDataSet&, TUpdateKind K, TUpdateAction& A) {
    if (K == TUpdateKind::ukModify) A = TUpdateAction::uaApplied;
  };
  EXPECT_TRUE(DS.ProviderUpdateRecord(TUpdateKind::ukModify, DS));
  EXPECT_FALSE(DS.ProviderUpdateRecord(TUpdateKind::ukDelete, DS));

  TEngineErrorContext C;
  C.ErrorCode = 9729;
  auto Engine = std::make_exception_ptr(EPELDANEngineError(C, "Duplicate key"));
  // The earlier error's code 42 becomes PreviousError in the new one, while ErrorCode comes from
  // the engine's exception. Errors are passed as exception pointers, so the result is rethrown to
  // look inside.
  EUpdateError Previous("earlier", {}, 42, 0, nullptr);
  try {
    std::rethrow_exception(DS.ProviderGetUpdateError(Engine, &Previous));
  } catch (const EUpdateError& E) {
    EXPECT_EQ(E.ErrorCode, 9729);
    EXPECT_EQ(E.PreviousError, 42);
    EXPECT_NE(std::string(E.what()).find("9729"), std::string::npos);
  }
  // These answers need no open table; DS was never bound to one.
  EXPECT_EQ(DS.ProviderGetQuoteChar(), '"');
  EXPECT_FALSE(DS.ProviderIsSqlBased());
  EXPECT_TRUE(DS.ProviderIsSqlSupported());
}

// Remembers the linked dataset without owning it. Apply does nothing, because only the linking is
// tested.
class TTestUpdateObject : public TPELDANDataSetUpdateObject {
 public:
  using TPELDANDataSetUpdateObject::TPELDANDataSetUpdateObject;
  TPELDANDataSet* GetDataSet() const override { return FDataSet; }
  void SetDataSet(TPELDANDataSet* Value) override { FDataSet = Value; }
  void Apply(uint8_t) override {}

 private:
  TPELDANDataSet* FDataSet = nullptr;
};

TEST_F(PELDANDataSetTest, UpdateObjectServesOneDataset) {
  TTestUpdateObject U(nullptr);
  {
    TCursorDataSet A(nullptr), B(nullptr);
    A.SetUpdateObject(&U);
    EXPECT_EQ(U.GetDataSet(), &A);
    // An update object serves one dataset at a time, so giving it to B also clears A's link.
    B.SetUpdateObject(&U);
    EXPECT_EQ(U.GetDataSet(), &B);
    EXPECT_EQ(A.UpdateObject(), nullptr);
  }
  // U is declared outside the block and outlives both datasets, so B's destructor can still reset
  // the link.
  EXPECT_EQ(U.GetDataSet(), nullptr) << "unlinked when its dataset goes";
}

}  // namespace
}  // namespace peldan
