/*
 * Exercises the BLOB fields of a table cursor, from an open handle down to the block chains on
 * disk and the full-text words made from the text. A text first goes into an open buffer, with its
 * handle held in the row, and AppendRecord or ModifyRecord on that same row then stores it as a
 * chain of blocks. Reading goes back the same way: stand on a slot, copy its row, open, get, free.
 * The fixture keeps the field numbers in Memo and Data, so MakeMemo has to run before the helpers
 * that use them. Some tests close the table, patch the BLOB file and reopen it to see how damage
 * is reported.
 */
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/storage/DataEngine.h"

namespace peldan {
namespace {

using namespace cursortest;

// Text bytes that fit in one 512-byte block after its header, so a text of 3 * Room bytes fills
// three blocks exactly.
constexpr uint32_t Room = 512 - BlobBlockHeaderSize;

// ID, a name, a memo and a binary BLOB; the name and the memo are full-text indexed.
TTableDefinition MemoTable(uint8_t Compression = 0, uint32_t BlockSize = 512) {
  TTableDefinition T = AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 40),
                                 Def("MEMO", dtBlob, 0, false, stMemo), Def("DATA", dtBlob)},
                                {1});
  T.BlobBlockSize = BlockSize;
  // These subscripts count from 0, so 2 and 3 are MEMO and DATA; the field numbers given to the
  // text index below count from 1, so there 2 and 3 are NAME and MEMO. Moving a field means
  // changing both.
  T.Fields[2].Compression = Compression;
  T.Fields[3].Compression = Compression;
  T.Indexes[kTextIndexSlot].SetFieldNumber(1, 2);
  T.Indexes[kTextIndexSlot].SetFieldNumber(2, 3);
  return T;
}

class CursorBlobsTest : public EditTest {
 protected:
  // Field numbers, 0 until MakeMemo looks them up. A test that makes its table another way has to
  // set the one it uses.
  uint32_t Memo = 0, Data = 0;
  TDataCursor* MakeMemo(uint8_t Compression = 0, uint32_t BlockSize = 512) {
    TDataCursor* C = Make("Notes", MemoTable(Compression, BlockSize));
    Memo = C->GetFieldNumber("MEMO");
    Data = C->GetFieldNumber("DATA");
    return C;
  }
  // Leaves the BLOB open, its handle in R: the caller must pass this same row to the append or
  // modify that stores the text.
  void PutAll(TDataCursor& C, TRow& R, uint32_t Field, const std::string& Text) {
    C.OpenBlob(Field, R.data(), TDataCursor::BlobWriteMode);
    // Cut to nothing first, or a shorter text would keep the tail of the longer one it replaces.
    C.TruncateBlob(Field, R.data(), false, 0);
    C.PutBlob(Field, R.data(), false, 0, uint32_t(Text.size()), Text.data());
  }
  // Returns the physical slot, which need not follow the ID: a record appended after a delete can
  // land in the old slot. An empty Name leaves the field as NewRow made it.
  uint32_t Append(TDataCursor& C, int32_t ID, const std::string& Name, const std::string& Text) {
    TRow R = NewRow(C);
    Put<int32_t>(C, R, "ID", ID);
    if (!Name.empty()) PutText(C, R, "NAME", Name);
    PutAll(C, R, Memo, Text);
    C.AppendRecord(R.data());
    return C.PhysicalRecordNumber;
  }
  // Opening puts a handle into R and the last free puts the stored bytes back, so the same row
  // must go through all three calls.
  std::string Read(TDataCursor& C, TRow& R, uint32_t Field) {
    const uint32_t Size = C.OpenBlob(Field, R.data(), TDataCursor::BlobReadMode);
    std::string Text(Size, '\0');
    EXPECT_EQ(C.GetBlob(Field, R.data(), false, 0, Size, Text.data()), Size);
    C.FreeBlob(Field, R.data());
    return Text;
  }
  std::string ReadSlot(TDataCursor& C, uint32_t Slot, uint32_t Field) {
    StandOn(C, Slot);
    TRow R = CurrentRow(C);
    return Read(C, R, Field);
  }
  void Rewrite(TDataCursor& C, uint32_t Slot, const std::string& Text) {
    StandOn(C, Slot);
    TRow R = CurrentRow(C);
    // The edit begins while the row still holds its stored block number; PutAll then replaces that
    // with a handle.
    C.BeginRecordEdit(R.data());
    PutAll(C, R, Memo, Text);
    C.ModifyRecord(R.data());
  }
  // Asks the file system for the size of the Notes table's file, so a chain that took new blocks
  // instead of its own shows as growth.
  uint64_t BlobFileSize() { return std::filesystem::file_size(Dir / "Notes.blb"); }
  // Whether the full-text index holds the word's key for the field and record ID.
  bool HasWordKey(TDataCursor& C, const char* Field, const std::string& Word, uint32_t ID) {
    const uint16_t No = uint16_t(C.GetFieldNumber(Field));
    // Selects the full-text index; the cursor is put back on the primary index after.
    C.CheckWordKeys(No, ID, "");
    uint8_t Key[kTextIndexKeyLength];
    // Field, word and record ID all go into the key, so the same word in another field or record
    // does not count as a hit.
    C.BuildTextKey(No, Word, ID, Key);
    const bool Found = C.KeyExists(Key);
    C.SetIndexNumber(0);
    return Found;
  }
  static size_t OpenCount(const TDataCursor& C) {
    size_t N = 0;
    // Counts the places in use, since a place without an open BLOB is null.
    for (const auto& B : C.OpenBlobs) N += B != nullptr;
    return N;
  }
};

TEST_F(CursorBlobsTest, OpeningTwiceSharesOneBufferUntilTheLastFree) {
  TDataCursor* C = MakeMemo();
  const uint32_t Slot = Append(*C, 1, "", "hello world");
  StandOn(*C, Slot);
  TRow R = CurrentRow(*C);
  // Stored keeps the row with its block number, Open below the row with its handle; comparing
  // against both shows which free gave the block number back.
  const TRow Stored = R;
  EXPECT_EQ(C->OpenBlob(Memo, R.data(), TDataCursor::BlobReadMode), 11u);
  const TRow Open = R;
  // The row already carries a handle, so this adds a second use of the same buffer and changes no
  // byte of the row.
  EXPECT_EQ(C->OpenBlob(Memo, R.data(), TDataCursor::BlobReadMode), 11u);
  EXPECT_TRUE(R == Open);
  EXPECT_EQ(OpenCount(*C), 1u);
  // Reads past the end copy nothing; a read-only BLOB ignores writes.
  char Out[8] = {};
  // 8 bytes asked at offset 6 of 11: only 11 - 6 = 5 are there.
  EXPECT_EQ(C->GetBlob(Memo, R.data(), false, 6, 8, Out), 5u);
  EXPECT_EQ(std::string(Out, 5), "world");
  EXPECT_EQ(C->GetBlob(Memo, R.data(), false, 11, 8, Out), 0u);
  EXPECT_EQ(C->GetBlob(Memo, R.data(), false, 400, 8, Out), 0u);
  C->PutBlob(Memo, R.data(), false, 0, 2, "XY");
  EXPECT_EQ(C->GetBlobSize(Memo, R.data()), 11u);
  // One of two uses ends, so the handle must stay valid; the second free closes the buffer and
  // restores the row.
  C->FreeBlob(Memo, R.data());
  EXPECT_TRUE(R == Open);
  C->FreeBlob(Memo, R.data());
  EXPECT_TRUE(R == Stored);
  EXPECT_EQ(OpenCount(*C), 0u);
  TDataCursor::Destroy(C);
}

TEST_F(CursorBlobsTest, WritesGrowWithZerosAndRoundTrip) {
  TDataCursor* C = MakeMemo();
  TRow R = NewRow(*C);
  Put<int32_t>(*C, R, "ID", 1);
  EXPECT_EQ(C->OpenBlob(Data, R.data(), TDataCursor::BlobWriteMode), 0u);
  // A write at 1000 into an empty BLOB gives 1000 + 3 = 1003 bytes, the gap filled with zeros, and
  // needs more than one block.
  C->PutBlob(Data, R.data(), false, 1000, 3, "abc");
  EXPECT_EQ(C->GetBlobSize(Data, R.data()), 1003u);
  C->AppendRecord(R.data());
  EXPECT_EQ(OpenCount(*C), 0u);
  const std::string Back = ReadSlot(*C, C->PhysicalRecordNumber, Data);
  EXPECT_EQ(Back, std::string(1000, '\0') + "abc");
  // An untouched BLOB of the record reads empty.
  EXPECT_EQ(ReadSlot(*C, 1, Memo), "");
  TDataCursor::Destroy(C);
}

TEST_F(CursorBlobsTest, ChainsStayWithTheirSlot) {
  TDataCursor* C = MakeMemo();
  const std::string Long(3 * Room, 'x');
  const uint32_t Slot = Append(*C, 1, "", Long);
  Append(*C, 2, "", "second");
  // Taken once the second record's chain is in the file as well, so blocks added to the first
  // chain later would have to make the file longer.
  const uint64_t Size = BlobFileSize();
  // Shrunk to one block and grown back: the chain keeps its blocks and the file does not grow.
  Rewrite(*C, Slot, "short");
  EXPECT_EQ(ReadSlot(*C, Slot, Memo), "short");
  Rewrite(*C, Slot, Long);
  EXPECT_EQ(ReadSlot(*C, Slot, Memo), Long);
  EXPECT_EQ(BlobFileSize(), Size);
  // A record appended into a deleted record's slot takes over its emptied chain.
  StandOn(*C, Slot);
  TRow Gone = CurrentRow(*C);
  C->DeleteRecord(Gone.data());
  // Two blocks of text go into a chain of three. The slot must be the deleted one, or the size
  // check below would say nothing about reuse.
  EXPECT_EQ(Append(*C, 3, "", std::string(2 * Room, 'y')), Slot);
  EXPECT_EQ(ReadSlot(*C, Slot, Memo), std::string(2 * Room, 'y'));
  EXPECT_EQ(ReadSlot(*C, 2, Memo), "second");
  EXPECT_EQ(BlobFileSize(), Size);
  TDataCursor::Destroy(C);
}

TEST_F(CursorBlobsTest, HandlesAreCheckedBeforeUse) {
  TDataCursor* C = MakeMemo();
  Append(*C, 1, "", "text");
  StandOn(*C, 1);
  TRow R = CurrentRow(*C);
  // A field holding a block number is no open BLOB.
  EXPECT_EQ(ErrorCodeOf([&] { C->GetBlobSize(Memo, R.data()); }), PELDAN_INVALIDBLOBHANDLE);
  EXPECT_EQ(ErrorCodeOf([&] { C->FreeBlob(Memo, R.data()); }), PELDAN_INVALIDBLOBHANDLE);
  EXPECT_EQ(ErrorCodeOf([&] { C->OpenBlob(C->GetFieldNumber("NAME"), R.data(), 1); }),
            PELDAN_NOTABLOB);
  // Forged handles: none open, and one of another field's BLOB.
  TRow Forged = R;
  // The four bytes after the field's leading byte hold a block number or a handle. Nothing is open
  // here, so a handle of -5 leads nowhere.
  const int32_t Minus5 = -5;
  std::memcpy(Forged.data() + C->GetFieldDefinition(Memo)->Offset + 1, &Minus5, 4);
  EXPECT_EQ(ErrorCodeOf([&] { C->OpenBlob(Memo, Forged.data(), 1); }), PELDAN_INVALIDBLOBOFFSET);
  C->OpenBlob(Data, R.data(), TDataCursor::BlobReadMode);
  // The copied handle is live but belongs to DATA, so finding an open buffer is not enough: its
  // field has to match too.
  std::memcpy(R.data() + C->GetFieldDefinition(Memo)->Offset + 1,
              R.data() + C->GetFieldDefinition(Data)->Offset + 1, 4);
  EXPECT_EQ(ErrorCodeOf([&] { C->GetBlobSize(Memo, R.data()); }), PELDAN_INVALIDBLOBHANDLE);
  // The limit test below needs every place free, and the BLOB of DATA is still open.
  C->FreeAllBlobs();
  // 128 open BLOBs at most.
  std::vector<TRow> Rows(TDataCursor::MaxOpenBlobs, NewRow(*C));
  // Each open uses a row of its own, because opening the same row twice would share one buffer and
  // take up one place only.
  for (TRow& Row : Rows) C->OpenBlob(Data, Row.data(), TDataCursor::BlobWriteMode);
  TRow Extra = NewRow(*C);
  EXPECT_EQ(ErrorCodeOf([&] { C->OpenBlob(Data, Extra.data(), 2); }), PELDAN_OPENBLOBLIMIT);
  // A place freed in the middle is enough to let the next open through.
  C->FreeBlob(Data, Rows[7].data());
  EXPECT_EQ(C->OpenBlob(Data, Extra.data(), 2), 0u);
  TDataCursor::Destroy(C);
}

// Patches the first 18 bytes of block N of the BLOB file.
void PatchBlock(const std::filesystem::path& File, uint32_t N, uint32_t At, uint32_t Value) {
  // Opened for reading and writing, since output mode alone would empty the file.
  std::fstream F(File, std::ios::in | std::ios::out | std::ios::binary);
  // A 512-byte header comes before block 1, and blocks are numbered from 1: block 2 at offset 4 is
  // 512 + 512 + 4 = 1028. This holds only for tables with 512-byte blocks.
  F.seekp(std::streamoff(512 + uint64_t(N - 1) * 512 + At));
  F.write(reinterpret_cast<const char*>(&Value), 4);
}

TEST_F(CursorBlobsTest, DamagedChainsAreRefusedWithoutBigAllocations) {
  struct TCase {
    const char* Damage;
    uint32_t Block, At, Value;
    uint16_t Error;
  };
  // The text fills blocks 1 to 3. At offset 4 a block names the next one, so 0 in block 2 ends the
  // chain after 2 * Room of the 3 * Room bytes promised, while 1 leads back to the start.
  const TCase Cases[] = {
      {"a block pointing back into its chain", 2, 4, 1, PELDAN_MEMOCORRUPT},
      {"a next block past the file", 2, 4, 999, PELDAN_MEMOCORRUPT},
      {"a first block claiming 4 GB", 1, 14, 0xFFFFFFF0u, PELDAN_MEMOCORRUPT},
      {"a chain ending early", 2, 4, 0, PELDAN_ENDOFBLOB},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Damage);
    // Every case starts from an empty directory, so that its chain begins at block 1 again and the
    // block numbers in the table above hold.
    Folder.reset();
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    Folder = NewFolder();
    TDataCursor* C = MakeMemo();
    Append(*C, 1, "", std::string(3 * Room, 'z'));
    TDataCursor::Destroy(C);
    // The patch is made with the table closed and read through a new folder, so the damaged block
    // comes from disk and not from a cached copy.
    Folder.reset();
    PatchBlock(Dir / "Notes.blb", Case.Block, Case.At, Case.Value);
    Folder = NewFolder();
    C = CursorOn("Notes");
    StandOn(*C, 1);
    TRow R = CurrentRow(*C);
    std::string Table;
    EXPECT_EQ(ErrorCodeOf([&] { C->OpenBlob(Memo, R.data(), 1); }, &Table), Case.Error);
    EXPECT_EQ(Table, "Notes");
    // An open that fails midway must not leave its place taken.
    EXPECT_EQ(OpenCount(*C), 0u);
    TDataCursor::Destroy(C);
  }
}

TEST_F(CursorBlobsTest, AnotherWritersChangeIsReadAfterTheRecordIsReread) {
  TDataCursor* A = MakeMemo();
  TDataCursor* B = CursorOn("Notes");
  const uint32_t Slot = Append(*A, 1, "", "first");
  StandOn(*A, Slot);
  // Kept from before the other cursor's rewrite, so its update number is out of date when A opens
  // the BLOB.
  TRow Old = CurrentRow(*A);
  Rewrite(*B, Slot, "second version");
  // A's buffer names the old update number: the record is read again.
  EXPECT_EQ(Read(*A, Old, Memo), "second version");
  StandOn(*B, Slot);
  TRow Current = CurrentRow(*B);
  B->DeleteRecord(Current.data());
  EXPECT_EQ(ErrorCodeOf([&] { A->OpenBlob(Memo, Old.data(), 1); }), PELDAN_KEYORRECDELETED);
  TDataCursor::Destroy(B);
  TDataCursor::Destroy(A);
}

TEST_F(CursorBlobsTest, TenMegabytesRoundTripCompressedOrNot) {
  std::mt19937 Random(7);
  std::string Big(10u << 20, '\0');
  // Half of each 4096 bytes repeats 13 letters, the other half is random and hardly shrinks. The
  // compressed file should thus come to a little over half the size, well under the three quarters
  // allowed below. The fixed seed gives the same bytes in each run.
  for (size_t I = 0; I < Big.size(); ++I)
    Big[I] = char(I % 4096 < 2048 ? 'a' + I % 13 : Random() & 0xFF);
  for (uint8_t Level : {0, 6}) {
    SCOPED_TRACE(int(Level));
    TDataCursor* C = Make("Big" + std::to_string(Level), MemoTable(Level, 4096));
    Data = C->GetFieldNumber("DATA");
    TRow R = NewRow(*C);
    Put<int32_t>(*C, R, "ID", 1);
    PutAll(*C, R, Data, Big);
    C->AppendRecord(R.data());
    // Compared inside EXPECT_TRUE so that a failure does not print ten megabytes.
    EXPECT_TRUE(ReadSlot(*C, 1, Data) == Big);
    const uint64_t Size = C->GetBlobFileSize();
    if (Level == 0) {
      // Without compression the block headers come on top of the data.
      EXPECT_GT(Size, Big.size());
    } else {
      EXPECT_LT(Size, Big.size() * 3 / 4);
    }
    TDataCursor::Destroy(C);
  }
}

TEST_F(CursorBlobsTest, ACloneCarriesItsOwnCopyOfEachBlob) {
  TDataCursor* C = MakeMemo();
  Append(*C, 1, "", "memo of one");
  C->SetToBegin();
  TRow Copy(C->RecordSize, 0);
  // The copy comes back with its memo already open in a buffer of its own, so the append below
  // stores it in a new chain.
  ASSERT_EQ(C->CloneCurrentRecord(Copy.data()), PELDAN_NONE);
  EXPECT_EQ(C->GetBlobSize(Memo, Copy.data()), 11u);
  // ID is the primary key, so the copy needs a new one before it can be appended.
  Put<int32_t>(*C, Copy, "ID", 2);
  C->AppendRecord(Copy.data());
  const uint32_t Slot = C->PhysicalRecordNumber;
  EXPECT_EQ(ReadSlot(*C, Slot, Memo), "memo of one");
  Rewrite(*C, Slot, "changed");
  EXPECT_EQ(ReadSlot(*C, 1, Memo), "memo of one");
  TDataCursor::Destroy(C);
}

TEST_F(CursorBlobsTest, APurgedRecordLeavesAnEmptiedChainAndNoWords) {
  TDataCursor* C = MakeMemo();
  Append(*C, 1, "Same", "first memo");
  const uint32_t Slot = Append(*C, 2, "Same", "second memo " + std::string(2 * Room, 'p'));
  // Copied while the record still exists: its ID and first block number are needed after the purge
  // to look for what is left.
  const TRow Purged = RecordsInUse(*C)[Slot];
  TDataCursor::Destroy(C);
  C = CursorOn("Notes", false);
  C->Exclusive = true;
  C->Open();
  // Both names are "Same", so a unique index on NAME can keep only the first record and the second
  // is purged.
  C->AddSecondaryIndex(Key({2}, true, "ByName"), true);
  EXPECT_EQ(C->GetRecordCount(), 1u);
  const uint32_t ID = TDataCursor::GetRecordID(Purged.data());
  EXPECT_FALSE(HasWordKey(*C, "MEMO", "second", ID));
  EXPECT_FALSE(HasWordKey(*C, "NAME", "Same", ID));
  // The surviving record was appended just before the purged one, so its ID is one less.
  EXPECT_TRUE(HasWordKey(*C, "MEMO", "first", ID - 1));
  uint32_t First = 0;
  std::memcpy(&First, Purged.data() + C->GetFieldDefinition(Memo)->Offset + 1, 4);
  TBlock* B = C->GetBlobBlock(First);
  ASSERT_NE(B, nullptr);
  // The chain's first block is still in the file, but its length is 0.
  EXPECT_EQ(B->TotalLength(), 0u);
  C->ReleaseBlobBlock(B);
  EXPECT_EQ(ReadSlot(*C, 1, Memo), "first memo");
  EXPECT_EQ(OpenCount(*C), 0u);
  TDataCursor::Destroy(C);
}

TEST_F(CursorBlobsTest, AnAppendWhoseBlobFailsLeavesNoWordsBehind) {
  TDataCursor* C = MakeMemo();
  // Three blocks long, and so is the text appended later: the second write has to follow the link
  // out of block 1, which is where the damage lies.
  const uint32_t Slot = Append(*C, 1, "", std::string(3 * Room, 'a'));
  StandOn(*C, Slot);
  TRow Gone = CurrentRow(*C);
  C->DeleteRecord(Gone.data());
  TDataCursor::Destroy(C);
  Folder.reset();
  // The emptied chain that the next append takes over loops back into itself.
  PatchBlock(Dir / "Notes.blb", 1, 4, 1);
  Folder = NewFolder();
  C = CursorOn("Notes");
  EXPECT_EQ(ErrorCodeOf([&] { Append(*C, 2, "Unique", std::string(3 * Room, 'b')); }),
            PELDAN_MEMOCORRUPT);
  EXPECT_EQ(C->GetRecordCount(), 0u);
  // Record ID 2, as the deleted record had 1. NAME is checked too: its words must go although only
  // the memo failed.
  EXPECT_FALSE(HasWordKey(*C, "NAME", "Unique", 2));
  EXPECT_FALSE(HasWordKey(*C, "MEMO", std::string(61, 'b'), 2));
  TDataCursor::Destroy(C);
}

TEST_F(CursorBlobsTest, AnotherProcesssRewriteIsReadWholeAfterARefresh) {
  TDataCursor* C = MakeMemo();
  const uint32_t Slot = Append(*C, 1, "", std::string(3 * Room, 'o'));
  EXPECT_EQ(ReadSlot(*C, Slot, Memo), std::string(3 * Room, 'o'));  // its blocks now cached
  // Longer than four blocks where three were cached, so a mix of old and new blocks would show in
  // the text.
  const std::string Next = "new " + std::string(4 * Room, 'n');
  TChild Writer([&](int, int) {
    // The child works through a session and folder of its own, not through the cursor it
    // inherited.
    TDataSession Own(GetEngine());
    TDataDirectory Folder2(&Own, Dir.Path(), "Cases");
    TDataCursor* W = TDataCursor::Create(&Folder2);
    W->SetTableName("Notes");
    W->Open();
    Rewrite(*W, Slot, Next);
    TDataCursor::Destroy(W);
    return 0;
  });
  ASSERT_EQ(Writer.Wait(), 0);
  // Makes C look at the table again, now that the other process has finished, before it reads
  // blocks it holds in its cache.
  C->Refresh();
  EXPECT_EQ(ReadSlot(*C, Slot, Memo), Next);
  TDataCursor::Destroy(C);
}

// ---- full-text words ----

TEST_F(CursorBlobsTest, WordsAreSplitCutAndCounted) {
  TDataCursor* C = MakeMemo();
  struct TCase {
    std::string Text;
    bool Wildcard;
    std::vector<std::string> Words;
  };
  const std::string Long70(70, 'w');
  // 60 single bytes, then 表 (0x95 0x5C, whose trail byte is a space character).
  const std::string Half = std::string(60, 'k') + "\x95\x5C";
  // Words come out in order without regard to case, each once in its first spelling. Control and
  // punctuation characters inside a word are dropped without splitting it. A word is cut at 61
  // bytes: 60 single bytes and a two-byte character make 62, so that character goes as a whole.
  const TCase Cases[] = {
      {"The data, the DATA; database!", false, {"data", "database", "The"}},
      {"DATA* base", true, {"base", "DATA*"}},
      {"DATA* base", false, {"base", "DATA"}},
      {"x\x7Fy a#b", false, {"ab", "xy"}},
      {Long70, false, {std::string(61, 'w')}},
      {Half, false, {std::string(60, 'k')}},
      {"\x95\x5C\x8E\xA6 x", false, {"x", "\x95\x5C\x8E\xA6"}},
      {"", false, {}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    TDataCursor::TTextWords W;
    C->ExtractWords(Case.Text, "MEMO", Case.Wildcard, false, W);
    EXPECT_EQ(W.Words.Items(), Case.Words);
  }
  TDataCursor::TTextWords Counted;
  C->ExtractWords("a b A c a", "MEMO", false, true, Counted);
  // "a", "A" and "a" count as one word, giving 3 for a and 1 each for b and c.
  EXPECT_EQ(Counted.Values, (std::vector<uint32_t>{3, 1, 1}));
  TDataCursor::Destroy(C);
}

TEST_F(CursorBlobsTest, SearchAndOccursFollowTheWords) {
  TDataCursor* C = MakeMemo();
  struct TCase {
    const char* Search;
    const char* Field;
    bool Found;
    uint32_t Occurs;
  };
  // Every search word has to occur for a match, while the count adds up the hits of those that do:
  // "memo missing" fails but counts 1. Stop words are left out, so a search made of nothing else
  // matches any text with a count of 0.
  const TCase Cases[] = {
      {"DATA*", "Database systems", true, 1},
      {"data*", "database and datasets, DATA", true, 3},
      {"the of and", "nothing in common", true, 0},
      {"", "anything", true, 0},
      {"memo", "a memo, another memo", true, 2},
      {"memo missing", "a memo", false, 1},
      {"XY*", "a memo", false, 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Search);
    EXPECT_EQ(C->TextSearch("MEMO", Case.Search, Case.Field), Case.Found);
    EXPECT_EQ(C->TextOccurs("MEMO", Case.Search, Case.Field), Case.Occurs);
    // The column source takes the field number as well, 3 for MEMO, and must give the same answer.
    EXPECT_EQ(C->GetColumnSource().TextSearch(3, "MEMO", Case.Search, Case.Field), Case.Found);
  }
  TDataCursor::Destroy(C);
}

TEST_F(CursorBlobsTest, RecordWritesKeepTheWordKeys) {
  TDataCursor* C = MakeMemo();
  const uint32_t Slot = Append(*C, 1, "Sato Taro", "loan history of the debtor");
  Append(*C, 2, "Suzuki", "other");
  const uint32_t ID = TDataCursor::GetRecordID(RecordsInUse(*C)[Slot].data());
  EXPECT_TRUE(HasWordKey(*C, "NAME", "Sato", ID));
  EXPECT_TRUE(HasWordKey(*C, "MEMO", "history", ID));
  EXPECT_FALSE(HasWordKey(*C, "MEMO", "the", ID));  // a stop word
  // A memo change touches the full-text keys only.
  TPage* Root = C->GetRootIndexPage();
  // HasWordKey left the primary index active, so this is its root page. The bytes are copied
  // because the page is released before the rewrite.
  const std::vector<uint8_t> Primary(Root->Data(), Root->Data() + Root->Size());
  C->ReleaseIndexPage(Root);
  // Drops "loan", keeps "history" and adds "repayment" and a word of 70 letters, so removed, kept
  // and new keys are all checked below.
  Rewrite(*C, Slot, "repayment history " + std::string(70, 'q'));
  Root = C->GetRootIndexPage();
  EXPECT_TRUE(std::vector<uint8_t>(Root->Data(), Root->Data() + Root->Size()) == Primary);
  C->ReleaseIndexPage(Root);
  EXPECT_FALSE(HasWordKey(*C, "MEMO", "loan", ID));
  EXPECT_TRUE(HasWordKey(*C, "MEMO", "repayment", ID));
  EXPECT_TRUE(HasWordKey(*C, "MEMO", "history", ID));
  EXPECT_TRUE(HasWordKey(*C, "MEMO", std::string(61, 'q'), ID));
  EXPECT_TRUE(HasWordKey(*C, "NAME", "Sato", ID));
  StandOn(*C, Slot);
  TRow R = CurrentRow(*C);
  EXPECT_TRUE(C->VerifyTextIndexKeys(R.data()));
  C->SetIndexNumber(0);
  // A delete takes every word of the record out.
  StandOn(*C, Slot);
  // R still matches the stored record, as nothing was written since it was read.
  C->DeleteRecord(R.data());
  EXPECT_FALSE(HasWordKey(*C, "MEMO", "history", ID));
  EXPECT_FALSE(HasWordKey(*C, "NAME", "Sato", ID));
  // The next record's words must survive the delete.
  EXPECT_TRUE(HasWordKey(*C, "NAME", "Suzuki", ID + 1));
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
