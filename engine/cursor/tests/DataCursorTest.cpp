/*
 * Checks the cursor's own ground work: naming, opening and closing, guards, change detection,
 * header values, ownership by the folder, and the low-level handling of records and index pages.
 * Tests make a small table of integers, put a cursor on it through the fixture's folder, and look
 * at public state directly. Cursors on one table in one folder share a single table object, while
 * each keeps its own view of what has changed. Tests that take or free slots and pages hold the
 * table's write lock meanwhile and release each buffer they get. The last test covers an array
 * that makes its storage on the first change.
 */
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "engine/cursor/tests/CursorTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

class DataCursorTest : public CursorTest {};

TEST_F(DataCursorTest, TableNamesAreShortenedAndFixedWhileOpen) {
  // The table is made under the first 60 characters, so opening it through the 70-character name
  // works only if the cursor shortens it in the same way. The directory and the extension are cut
  // off too.
  const std::string Long(70, 'K');
  MakeIntegerTable(Long.substr(0, 60), {1});
  TDataCursor* C = CursorOn(Dir.Path() + Long + ".dat", false);
  EXPECT_EQ(C->TableName, Long.substr(0, 60));
  C->SetTableName(Long.substr(0, 60));
  EXPECT_EQ(C->TableName, Long.substr(0, 60));
  C->SetFileName("Work.dat");
  EXPECT_EQ(C->GetDisplayName(), "Work");
  // An empty file name removes the override, and the display name falls back to the table name.
  C->SetFileName("");
  EXPECT_EQ(C->GetDisplayName(), Long.substr(0, 60));

  C->Open();
  try {
    C->SetTableName("Other");
    // Reached only when the rename did not throw. Nothing is thrown here, so the catch block
    // cannot hide the failure.
    ADD_FAILURE() << "renamed an open cursor";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_TABLEOPEN);
    EXPECT_NE(
        std::string(E.what()).find("The table '" + Long.substr(0, 60) + "' is already in use"),
        std::string::npos);
  }
  EXPECT_EQ(C->TableName, Long.substr(0, 60));
  // The name of messages may change while open.
  C->SetFileName("Temp");
  EXPECT_EQ(C->GetDisplayName(), "Temp");
  TDataCursor::Destroy(C);
}

TEST_F(DataCursorTest, OpenAndCloseSetUpAndReleaseTheCursor) {
  MakeIntegerTable("Cases", {1, 2});
  TDataCursor* C = CursorOn("Cases");
  TDataTable* T = C->Table;
  ASSERT_NE(T, nullptr);
  EXPECT_TRUE(C->Active);
  C->Open();  // nothing happens
  // A second open must not count as another user, or the single close below would leave the table
  // open in the folder.
  EXPECT_EQ(T->UseCount, 1);
  EXPECT_EQ(C->FieldCount, 1);
  EXPECT_EQ(C->RecordSize, T->GetRecordSize());
  // Before the first record of the primary index.
  EXPECT_TRUE(C->Bof && !C->Eof);
  EXPECT_EQ(C->ActiveIndex, 0);
  // A bookmark is as long as a key of the active index, which is the primary index right after
  // opening.
  EXPECT_EQ(C->GetBookmarkSize(), T->GetIndexDefinition(0).KeyLength());
  ASSERT_TRUE(C->CurrentRecord && C->EditRecord && C->ScratchRecord && C->HashRecord);
  EXPECT_GE(C->CurrentRecord->Size(), C->RecordSize);
  EXPECT_FALSE(C->ReadOnly);

  // What the components hang on the cursor and the callbacks go at close.
  struct TCounted : TCursorAttachment {
    explicit TCounted(int& N) : Count(N) {}
    ~TCounted() override { ++Count; }
    int& Count;
  };
  int Freed = 0;
  C->TriggerRecord = std::make_unique<TCounted>(Freed);
  C->RecordWrapper = std::make_unique<TCounted>(Freed);
  C->SetProgressCallback([](uint16_t) {});
  C->SetLogCallback([](const std::string&) {});
  C->Close();
  EXPECT_EQ(Freed, 2);
  EXPECT_FALSE(C->ProgressCallback);
  EXPECT_FALSE(C->LogCallback);
  EXPECT_FALSE(C->Active);
  EXPECT_EQ(C->Table, nullptr);
  EXPECT_EQ(C->FieldCount, 0);
  EXPECT_FALSE(C->CurrentRecord);
  // The cursor was the last user, so its close also closes the table in the folder. The pointer T
  // is stale from here on.
  EXPECT_TRUE(Folder->OpenTables().empty());
  C->Close();  // nothing happens
  // Closed with the same name and flags, ready to open again.
  C->Open();
  EXPECT_TRUE(C->Active);
  // Destroying an open cursor closes it first, as the empty list of open tables shows.
  TDataCursor::Destroy(C);
  EXPECT_TRUE(Folder->OpenTables().empty());
}

TEST_F(DataCursorTest, FailedOpenLeavesTheCursorClosedAndUsable) {
  MakeIntegerTable("Cases", {1});
  MakeIntegerTable("Foreign", {1});
  {
    // Another engine's signature digest in the data file.
    std::fstream F(Dir / "Foreign.dat", std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites the 16 signature bytes. The end of the block closes the stream, so the change is
    // on disk before the open.
    F.seekp(9);
    F.write("0123456789abcdef", 16);
  }
  TDataCursor* C = CursorOn("Foreign", false);
  EXPECT_EQ(ErrorCodeOf([&] { C->Open(); }), PELDAN_BADSIGNATURE);
  EXPECT_FALSE(C->Active);
  EXPECT_EQ(C->Table, nullptr);
  // The failure comes while the table is being opened, so the folder must not keep a half-opened
  // table.
  EXPECT_TRUE(Folder->OpenTables().empty());
  // Renaming is refused on an open cursor, so a code of 0 here also shows that the cursor counts
  // as closed.
  EXPECT_EQ(ErrorCodeOf([&] { C->SetTableName("Missing"); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { C->Open(); }), PELDAN_OSENOENT);
  C->SetTableName("Cases");
  C->Open();
  EXPECT_TRUE(C->Active);
  // The folder refuses an exclusive open beside a shared one.
  TDataCursor* X = CursorOn("Cases", false);
  X->Exclusive = true;
  // The cursor C still has the table open in shared mode, which is what makes this open fail.
  EXPECT_EQ(ErrorCodeOf([&] { X->Open(); }), PELDAN_OSEACCES);
  EXPECT_FALSE(X->Active);
  TDataCursor::Destroy(X);
  TDataCursor::Destroy(C);
}

TEST_F(DataCursorTest, ReadOnlyFolderOpensTheCursorReadOnly) {
  MakeIntegerTable("Cases", {1});
  // The folder is released before the lock file loses its write permission, so that the new folder
  // object meets the file in that state when it starts.
  Folder.reset();
  chmod((Dir / "peldan.lck").c_str(), 0444);
  Folder = NewFolder();
  ASSERT_TRUE(Folder->ReadOnlyFolder);
  TDataCursor* C = CursorOn("Cases");
  // The caller did not ask for this; the open took it over from the folder.
  EXPECT_TRUE(C->ReadOnly);
  EXPECT_EQ(ErrorCodeOf([&] { C->RequireWritable(); }), PELDAN_OSEACCES);
  TDataCursor::Destroy(C);
}

TEST_F(DataCursorTest, GuardsOfTableOperations) {
  MakeIntegerTable("Cases", {1});
  TDataCursor* C = CursorOn("Cases", false);
  EXPECT_EQ(ErrorCodeOf([&] { C->RequireClosed(); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { C->RequireExclusive(); }), PELDAN_NEEDEXCLACCESS);
  EXPECT_EQ(ErrorCodeOf([&] { C->RequireWritable(); }), 0);
  C->Exclusive = true;
  C->ReadOnly = true;
  EXPECT_EQ(ErrorCodeOf([&] { C->RequireExclusive(); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { C->RequireWritable(); }), PELDAN_OSEACCES);
  C->Open();
  std::string Table;
  // This overload also returns the table name carried by the exception, which shows that the
  // guards name the table they complain about.
  EXPECT_EQ(testing_files::ErrorCodeOf([&] { C->RequireClosed(); }, &Table), PELDAN_TABLEOPEN);
  EXPECT_EQ(Table, "Cases");
  // CheckResult turns a non-zero result code into an exception for this table; 0 passes without
  // effect.
  EXPECT_EQ(testing_files::ErrorCodeOf([&] { C->CheckResult(PELDAN_KEYVIOL); }, &Table),
            PELDAN_KEYVIOL);
  EXPECT_EQ(Table, "Cases");
  EXPECT_EQ(ErrorCodeOf([&] { C->CheckResult(0); }), 0);
  TDataCursor::Destroy(C);
}

TEST_F(DataCursorTest, CommitPendingWorkEndsTheFolderTransaction) {
  MakeIntegerTable("Cases", {1});
  TDataCursor* C = CursorOn("Cases", false);
  Folder->StartTransaction();
  C->QueryResult = true;  // a statement's private result leaves the transaction alone
  C->CommitPendingWork();
  EXPECT_TRUE(Folder->InTransaction());
  C->QueryResult = false;
  C->CommitPendingWork();
  EXPECT_FALSE(Folder->InTransaction());
  TDataCursor::Destroy(C);
}

// A write through storage, as another user of the table makes it.
void WriteThroughStorage(TDataTable& T, int32_t Value) {
  T.AcquireWriteLock();
  AppendInteger(T, Value);
  // Flushed before the lock is released, so another user who gets the lock finds the change
  // already written.
  T.FlushBuffers(false, false, false, false, false);
  T.ReleaseWriteLock();
}

TEST_F(DataCursorTest, AnotherWriterMakesTheTableChanged) {
  MakeIntegerTable("Cases", {1});
  TDataCursor* A = CursorOn("Cases");
  TDataCursor* B = CursorOn("Cases");
  // Both cursors use one table object, so a change has to be noticed by comparing what each cursor
  // last saw, not by a separate copy of the table.
  ASSERT_EQ(A->Table, B->Table);
  EXPECT_FALSE(A->TableChanged());
  WriteThroughStorage(*B->Table, 2);
  EXPECT_TRUE(A->TableChanged());
  // Noticing the change also takes it over, so the same write is not reported twice.
  A->CheckForChanges();
  EXPECT_FALSE(A->TableChanged());
  // With this set, CheckForChanges leaves the change standing; Resynchronize still takes it in.
  A->NoChangeDetection = true;
  WriteThroughStorage(*B->Table, 3);
  A->CheckForChanges();
  EXPECT_TRUE(A->TableChanged());
  A->Resynchronize();
  EXPECT_FALSE(A->TableChanged());
  TDataCursor::Destroy(B);
  TDataCursor::Destroy(A);

  // An exclusive cursor is the table's only user: it never reports a change.
  TDataCursor* X = CursorOn("Cases", false);
  // The two shared cursors above are destroyed by now; with either still open, the exclusive open
  // would be refused.
  X->Exclusive = true;
  X->Open();
  WriteThroughStorage(*X->Table, 4);
  EXPECT_FALSE(X->TableChanged());
  TDataCursor::Destroy(X);
}

TEST_F(DataCursorTest, RefreshSeesTheWriteOfAnotherProcess) {
  MakeIntegerTable("Cases", {1});
  // The child opens its own files after the fork: nothing of the parent's is shared.
  TChild Child([&](int In, int Out) {
    // The child waits for this line, so the parent has opened its cursor and noted the change
    // count before the write happens. Another text makes the child exit with 1, which the parent's
    // Wait check catches.
    if (TChild::ReadLine(In) != "write") return 1;
    TDataSession S(GetEngine());
    TDataDirectory F(&S, Dir.Path(), "Cases");
    TDataTable* T = F.OpenTable("Cases", "", false, false, false, false, false, true);
    WriteThroughStorage(*T, 2);
    // The table is closed before the answer goes out, so the write is complete when the parent
    // reads "done".
    F.CloseTable(T, true, false, false, false);
    TChild::WriteLine(Out, "done");
    return 0;
  });
  TDataCursor* C = CursorOn("Cases");
  const uint32_t Before = C->DataChangeCount;
  Child.Send("write");
  ASSERT_EQ(Child.Receive(), "done");
  EXPECT_EQ(Child.Wait(), 0);
  C->Refresh();
  EXPECT_NE(C->DataChangeCount, Before);
  EXPECT_EQ(C->Table->GetRecordCount(), 2u);
  EXPECT_FALSE(C->TableChanged());
  TDataCursor::Destroy(C);
}

TEST_F(DataCursorTest, HeaderValuesAreAnsweredOpenAndClosed) {
  TTableCreation Creation = IntegerTable();
  Creation.Settings.IndexPageSize = 4096;
  Creation.Settings.UserMajorVersion = 3;
  Creation.Settings.UserMinorVersion = 7;
  Creation.LastAutoIncValue = 41;
  MakeTable("Cases", Creation);
  TDataCursor* C = CursorOn("Cases", false);
  // One list serves the open and the closed cursor, so both ways of answering have to agree.
  auto Values = [&] {
    return std::vector<uint32_t>{C->GetIndexPageSize(),    C->GetIndexPageDataSize(),
                                 C->GetUserMajorVersion(), C->GetUserMinorVersion(),
                                 C->GetLastAutoIncValue(), C->GetLocaleID(),
                                 C->GetFieldCount()};
  };
  // The data part of an index page is 13 bytes smaller than the page, so 4096 gives 4083.
  const std::vector<uint32_t> Expected{4096, 4083, 3, 7, 41, 0, 1};
  EXPECT_EQ(Values(), Expected);
  C->Open();
  EXPECT_EQ(Values(), Expected);
  uint8_t Header[512] = {};
  C->GetIndexHeader(Header);
  EXPECT_EQ(std::memcmp(Header, C->Table->GetIndexHeader().data(), 512), 0);
  // A write stamps the table; the stamp is read back from disk once closed.
  WriteThroughStorage(*C->Table, 5);
  const double Stamp = C->GetLastUpdated();
  EXPECT_GT(Stamp, 40000.0);
  C->Close();
  // Compared as doubles, because the closed cursor reads the value back from the file.
  EXPECT_DOUBLE_EQ(C->GetLastUpdated(), Stamp);
  // The record written meanwhile carried its own value, and the last auto-increment value stays at
  // 41.
  EXPECT_EQ(Values(), Expected);
  // A closed cursor on a missing table says so.
  C->SetTableName("Missing");
  EXPECT_EQ(ErrorCodeOf([&] { C->GetLocaleID(); }), PELDAN_OSENOENT);
  TDataCursor::Destroy(C);
}

TEST_F(DataCursorTest, TablePropertiesReachTheDataHeader) {
  MakeIntegerTable("Cases", {});
  TDataCursor* C = CursorOn("Cases", false);
  C->Exclusive = true;
  C->Open();
  C->SetTableProperties(0, 2, 5, true, "secret", "Cases of 2026", 2048, 1024, 9);
  const TDataFileHeader& H = C->Table->GetDataHeader();
  // The casts copy each value out of the header, so the macro does not bind a reference to the
  // member.
  EXPECT_EQ(uint16_t(H.UserMajorVersion), 2);
  EXPECT_EQ(uint16_t(H.UserMinorVersion), 5);
  EXPECT_EQ(uint8_t(H.Encrypted), 1);
  EXPECT_EQ(H.Description.Get(), "Cases of 2026");
  EXPECT_EQ(uint32_t(H.IndexPageSize), 2048u);
  EXPECT_EQ(uint32_t(H.LastAutoIncValue), 9u);
  // The password is there only as its digest.
  TDataPassword P(&Session);
  P.SetPassword("secret");
  uint8_t Digest[16];
  // The digest is copied to a plain local array before it is matched against the password.
  std::memcpy(Digest, H.PasswordDigest, 16);
  EXPECT_TRUE(P.MatchesDigest(Digest));
  TDataCursor::Destroy(C);
}

TEST_F(DataCursorTest, TheFolderOwnsItsCursors) {
  MakeIntegerTable("Cases", {1});
  TDataCursor* C = CursorOn("Cases");
  // A handle is a plain value that may be kept after the object is gone. Looking it up then gives
  // null, where using the old pointer would read freed memory.
  const TSafeHandle Handle = C->Handle();
  EXPECT_EQ(TSafeObject::FromHandle<TDataCursor>(Handle), C);
  TDataCursor::Destroy(C);
  EXPECT_EQ(TSafeObject::FromHandle<TDataCursor>(Handle), nullptr);
  TDataCursor::Destroy(C);  // a stale pointer is refused, not freed twice
  // Cursors left open are closed and freed with their folder.
  TDataCursor* Left = CursorOn("Cases");
  // Taken before the folder goes, since the pointer can no longer be asked for it afterwards.
  const TSafeHandle LeftHandle = Left->Handle();
  Folder.reset();
  EXPECT_EQ(TSafeObject::FromHandle<TDataCursor>(LeftHandle), nullptr);
}

TEST_F(DataCursorTest, SearchPathIsBoundedAtSixtyFourLevels) {
  MakeIntegerTable("Cases", {1});
  TDataCursor* C = CursorOn("Cases");
  C->ClearPathPages();
  // Each round fills a level and steps down. The 63 pushes lead from depth 1 to 64, and the page
  // at the last level is set after the loop.
  for (uint32_t Level = 1; Level < MaxPathLevels; ++Level) {
    C->SetPathPage(Level);
    C->PushPathLevel();
  }
  C->SetPathPage(64);
  EXPECT_EQ(C->PathDepth, 64);
  EXPECT_EQ(ErrorCodeOf([&] { C->PushPathLevel(); }), PELDAN_INDEXCORRUPT);
  // The refused push must leave the depth alone, so the current level still answers with its own
  // page.
  EXPECT_EQ(C->GetPathPage(), 64u);
  C->PopPathLevel();
  EXPECT_EQ(C->GetPathPage(), 63u);
  C->PathDepth = 1;
  // The first level is the floor: a pop there does nothing, so the depth does not sink to 0 in
  // normal use.
  C->PopPathLevel();
  EXPECT_EQ(C->PathDepth, 1);
  C->PathDepth = 0;  // damaged state
  EXPECT_EQ(ErrorCodeOf([&] { C->GetPathEntry(); }), PELDAN_INDEXCORRUPT);
  TDataCursor::Destroy(C);
}

TEST_F(DataCursorTest, RecordSlotsComeFromAndGoBackToTheFreeChain) {
  MakeIntegerTable("Cases", {1, 2});
  TDataCursor* C = CursorOn("Cases");
  C->Table->AcquireWriteLock();
  EXPECT_EQ(C->GetFirstFreeRecord(), 3u);  // empty chain: the next slot
  TRecord* Second = C->GetRecordBuffer(2);
  ASSERT_NE(Second, nullptr);
  // The freed slot becomes the head of the free chain, so the next allocation takes 2 before the
  // file grows. Once it is taken, the chain is empty and slot 3 is next again.
  C->FreeRecordSlot(*Second);
  C->ReleaseRecordBuffer(Second);
  EXPECT_EQ(C->GetFirstFreeRecord(), 2u);
  TRecord* Taken = C->AllocRecordSlot();
  ASSERT_NE(Taken, nullptr);
  EXPECT_EQ(Taken->BufferNo(), 2);
  EXPECT_EQ(TDataCursor::GetNextFree(Taken->Data()), 2u);  // stamped with its own number
  C->ReleaseRecordBuffer(Taken);
  EXPECT_EQ(C->GetFirstFreeRecord(), 3u);
  TRecord* Appended = C->AllocRecordSlot();
  ASSERT_NE(Appended, nullptr);
  // The chain is empty at this point, so this slot is a new one at the end of the table.
  EXPECT_EQ(Appended->BufferNo(), 3);
  C->ReleaseRecordBuffer(Appended);
  C->Table->ReleaseWriteLock();
  TDataCursor::Destroy(C);
}

TEST_F(DataCursorTest, KeyListSearchGivesWhereAKeyBelongs) {
  MakeIntegerTable("Cases", {1});
  TDataCursor* C = CursorOn("Cases");
  // With a key length of 1 the search compares just the first byte of each entry, so a single byte
  // is enough as a probe.
  C->ActiveKeyLength = 1;
  // Starts at a wrong value, so the 0 for an empty list is seen to be written by the search.
  uint32_t Position = 9;
  const uint8_t Probe = 20;
  EXPECT_FALSE(C->FindInKeyList(&Probe, Position));
  EXPECT_EQ(Position, 0u);
  // Added in ascending order, as the list has to be sorted for the search to give a meaningful
  // position.
  for (uint8_t K : {10, 20, 30}) C->KeyList.push_back({K, 0, 0, 0, 1});
  struct TCase {
    uint8_t Key;
    bool Found;
    uint32_t Position;
  };
  // A miss gives the place where the key would be inserted: 25 falls between 20 and 30 and gives
  // 2, and 35 lies past the end and gives 3, the size of the list.
  for (const TCase& T : {TCase{20, true, 1}, TCase{10, true, 0}, TCase{25, false, 2},
                         TCase{5, false, 0}, TCase{35, false, 3}, TCase{15, false, 1}}) {
    EXPECT_EQ(C->FindInKeyList(&T.Key, Position), T.Found) << int(T.Key);
    EXPECT_EQ(Position, T.Position) << int(T.Key);
  }
  C->ClearKeyList();
  EXPECT_TRUE(C->KeyList.empty());
  TDataCursor::Destroy(C);
}

TEST_F(DataCursorTest, RootPagesThatCannotBeRootsAreDamage) {
  MakeIntegerTable("Cases", {});
  TDataCursor* C = CursorOn("Cases");
  C->Table->AcquireWriteLock();
  EXPECT_EQ(C->GetRootIndexPage(), nullptr);  // an empty index has no root
  EXPECT_EQ(C->GetFirstTextPage(), nullptr);
  TPage* Page = C->AllocIndexPage();
  ASSERT_NE(Page, nullptr);
  const uint32_t N = uint32_t(Page->BufferNo());
  C->SetRootPage(N);
  struct TCase {
    uint8_t Kind;
    uint16_t Keys;
    bool Sound;
  };
  // A root must be marked as a root and hold at least one key. A plain leaf fails on its kind, and
  // a root leaf with 0 keys fails on its count.
  for (const TCase& T : {TCase{pkRootLeaf, 1, true}, TCase{pkRootBranch, 1, true},
                         TCase{pkLeaf, 1, false}, TCase{pkRootLeaf, 0, false}}) {
    Page->SetPageKind(T.Kind);
    Page->SetKeyCount(T.Keys);
    if (T.Sound) {
      TPage* Root = C->GetRootIndexPage();
      EXPECT_EQ(Root, Page);
      // Each successful call hands out the page once more and has to be matched by a release; the
      // failing calls return nothing to release.
      C->ReleaseIndexPage(Root);
    } else {
      EXPECT_EQ(ErrorCodeOf([&] { C->GetRootIndexPage(); }), PELDAN_INDEXCORRUPT);
    }
  }
  // A text parameter chain must start with a parameter page.
  C->SetTextDataRootPage(N);
  // The page is still marked as a root leaf from the last case above, which is the wrong kind for
  // this chain.
  EXPECT_EQ(ErrorCodeOf([&] { C->GetFirstTextPage(); }), PELDAN_INDEXCORRUPT);
  Page->SetPageKind(pkTextParams);
  TPage* Text = C->GetFirstTextPage();
  EXPECT_EQ(Text, Page);
  C->ReleaseIndexPage(Text);
  // A freed page heads the free chain, emptied.
  C->SetTextDataRootPage(0);
  // Both references to the page are cleared before it is freed, so neither chain leads to a page
  // that is about to be used for something else.
  C->SetRootPage(0);
  C->FreeIndexPageSlot(*Page);
  EXPECT_EQ(Page->GetKeyCount(), 0);
  EXPECT_EQ(C->GetFirstFreePage(), N);
  C->ReleaseIndexPage(Page);
  TPage* Again = C->AllocIndexPage();
  ASSERT_NE(Again, nullptr);
  // Getting the same number back shows that the free chain is used before the index file grows.
  EXPECT_EQ(uint32_t(Again->BufferNo()), N);
  C->ReleaseIndexPage(Again);
  C->Table->ReleaseWriteLock();
  TDataCursor::Destroy(C);
}

TEST(LazyArrayTest, ReadsTheInitialValuesUntilChangedAndCopiesItsOwn) {
  TLazyArray<uint8_t, 64> A;
  // Reads go through a const reference because non-const access may make the array's own storage,
  // and Made() has to stay false after plain reads.
  const TLazyArray<uint8_t, 64>& Read = A;
  EXPECT_EQ(Read[63], 0);
  EXPECT_EQ(Read.data()[0], 0);
  EXPECT_FALSE(A.Made());
  A.data()[5] = 7;
  TLazyArray<uint8_t, 64> Copy = A;
  // Changes the first array after the copy was taken; the copy keeps its 7 and its zeros, so the
  // two do not share storage.
  A.fill(1);
  EXPECT_EQ(Copy[5], 7);
  EXPECT_EQ(Copy[4], 0);
  EXPECT_EQ(A[5], 1);
  // Taking an untouched one back gives the initial values again.
  Copy = TLazyArray<uint8_t, 64>();
  // Read as const, so the check itself does not give the copy its own storage before it is
  // assigned from below.
  EXPECT_EQ(std::as_const(Copy)[5], 0);
  A = std::as_const(Copy);
  EXPECT_EQ(std::as_const(A)[5], 0);
}

}  // namespace
}  // namespace peldan
