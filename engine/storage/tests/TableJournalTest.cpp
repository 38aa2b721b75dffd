// The rollback journal read back in bounded pieces, refused when its images cover more than the
// table's files can justify, and reused without taking an earlier journal's images.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/RecordBytes.h"
#include "engine/storage/TableJournal.h"
#include "engine/storage/tests/SharingTableUtil.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace peldan {
namespace {

using testing_sharing::TSharingTempFolder;

// Sets the journal flag in a data file's header, as a write that never finished leaves it.
void SetJournalFlag(const std::string& DataFile) {
  TEngineFile Data;
  Data.FileName = DataFile;
  Data.OpenFile();
  const uint8_t Mark = kJournalMarkTable;
  TFileAccess Access(Data);
  Data.Seek(0, int64_t(kJournalMarkOffset));
  Data.WriteBuffer(&Mark, 1);
}

class TableJournalTest : public ::testing::Test {
 protected:
  TSharingTempFolder Dir;
  TEngineFile Table;
  std::vector<uint8_t> Before;
  std::string JournalName = Dir / "T.jnl";

  // A file of Size bytes whose every byte the journal keeps, then overwrites.
  void KeepAll(uint64_t Size) {
    Before.resize(Size);
    for (size_t I = 0; I < Before.size(); ++I) Before[I] = uint8_t(I * 7 + I / 251);
    Table.FileName = Dir / "T.dat";
    Table.CreateFile();
    WriteAt(0, Before);
    TTableJournal J;
    J.FileName = JournalName;
    const uint64_t Lengths[kJournalFiles] = {Size, 0, 0};
    J.Begin(Lengths, 7);
    J.Keep(kJournalData, Table, 0, Size);
    J.Close();
    WriteAt(0, std::vector<uint8_t>(Size, 0xee));
  }
  void WriteAt(uint64_t Offset, const std::vector<uint8_t>& Bytes) {
    TFileAccess Access(Table);
    Table.Seek(0, int64_t(Offset));
    Table.WriteBuffer(Bytes.data(), uint32_t(Bytes.size()));
  }
};

TEST_F(TableJournalTest, AnImageLargerThanAPieceGoesBackAPieceAtATime) {
  const uint64_t Size = 3 * TTableJournal::kPieceSize + 123;
  KeepAll(Size);
  TTableJournal J;
  J.FileName = JournalName;
  TJournalStart Start;
  const uint64_t Sizes[kJournalFiles] = {Size, 0, 0};
  ASSERT_EQ(J.Check(Sizes, Start), TJournalCheck::Whole);
  EXPECT_EQ(Start.Lengths[0], Size);
  EXPECT_EQ(Start.CommitId, 7u);
  uint32_t Pieces = 0, Largest = 0;
  J.Replay([&](uint8_t File, uint64_t Offset, uint8_t* Bytes, uint32_t Count) {
    EXPECT_EQ(File, kJournalData);
    ++Pieces;
    Largest = std::max(Largest, Count);
    WriteAt(Offset, std::vector<uint8_t>(Bytes, Bytes + Count));
  });
  J.Close();
  EXPECT_EQ(Pieces, 4u);
  EXPECT_LE(Largest, TTableJournal::kPieceSize);
  EXPECT_LE(J.LargestRead, TTableJournal::kPieceSize);
  std::vector<uint8_t> After(Size);
  Table.ReadAt(0, After.data(), uint32_t(Size));
  EXPECT_EQ(After, Before);
}

TEST_F(TableJournalTest, OnlyAJournalTheFilesJustifyIsTaken) {
  const uint64_t Size = 1000;
  KeepAll(Size);
  Table.CloseFile();
  const auto Whole = std::filesystem::file_size(JournalName);
  const struct {
    const char* Case;
    uint64_t JournalSize;  // the journal cut or stretched to this
    uint64_t FileSize;     // the table file's size as the check sees it
    TJournalCheck Expected;
  } Cases[] = {
      {"as written", Whole, Size, TJournalCheck::Whole},
      {"its image torn", Whole - 5, Size, TJournalCheck::Whole},
      {"its start torn", 20, Size, TJournalCheck::None},
      // A journal reused keeps an earlier one's bytes behind its images.
      {"longer than every byte kept with its own frame", 56 + 22 * Size + 1, Size,
       TJournalCheck::Whole},
      {"three gigabytes", uint64_t(3) << 30, Size, TJournalCheck::Whole},
      {"covering more than the file holds", Whole, Size - 1, TJournalCheck::Damaged},
  };
  for (const auto& C : Cases) {
    KeepAll(Size);
    std::filesystem::resize_file(JournalName, C.JournalSize);
    TTableJournal J;
    J.FileName = JournalName;
    TJournalStart Start;
    const uint64_t Sizes[kJournalFiles] = {C.FileSize, 0, 0};
    EXPECT_EQ(J.Check(Sizes, Start), C.Expected) << C.Case;
    // What lies past the images is not read beyond the first frame that fails.
    if (C.JournalSize > Whole) EXPECT_LE(J.LargestRead, TTableJournal::kPieceSize) << C.Case;
    uint64_t Replayed = 0;
    if (C.Expected == TJournalCheck::Whole)
      J.Replay([&](uint8_t, uint64_t, uint8_t*, uint32_t Count) { Replayed += Count; });
    EXPECT_EQ(Replayed, C.JournalSize >= Whole && C.Expected == TJournalCheck::Whole ? Size : 0)
        << C.Case;
    J.Close();
    Table.CloseFile();
  }
}

// A journal ended for reuse keeps its file unless it grew past the limit; the next start over it
// takes none of the earlier images for its own, however many of them follow it.
TEST_F(TableJournalTest, AReusedJournalTakesNoneOfTheEarlierImages) {
  for (const uint64_t Size : {uint64_t(1000), TTableJournal::kReuseLimit + 1}) {
    SCOPED_TRACE(Size);
    KeepAll(Size);
    TTableJournal J;
    J.FileName = JournalName;
    const uint64_t Lengths[kJournalFiles] = {Size, 0, 0};
    J.Begin(Lengths);
    // Two images: the second starts where the next write's only image ends.
    J.Keep(kJournalData, Table, 0, 10);
    J.Keep(kJournalData, Table, 100, Size - 100);
    const auto Written = std::filesystem::file_size(JournalName);
    J.End(true);
    EXPECT_EQ(std::filesystem::file_size(JournalName),
              Size > TTableJournal::kReuseLimit ? 0u : Written);
    // A smaller write after it: only its own image comes back.
    J.Begin(Lengths);
    J.Keep(kJournalData, Table, 0, 10);
    J.Close();
    TTableJournal Reader;
    Reader.FileName = JournalName;
    TJournalStart Start;
    const uint64_t Sizes[kJournalFiles] = {Size, 0, 0};
    ASSERT_EQ(Reader.Check(Sizes, Start), TJournalCheck::Whole);
    uint64_t Replayed = 0;
    Reader.Replay([&](uint8_t, uint64_t Offset, uint8_t*, uint32_t Count) {
      EXPECT_EQ(Offset, 0u);
      Replayed += Count;
    });
    EXPECT_EQ(Replayed, 10u);
    Reader.Close();
    Table.CloseFile();
  }
}

// A table whose journal flag is set beside a journal of gigabytes (a start and nothing valid
// after it) opens at once with its records, and the journal is emptied.
TEST(TableJournal, AHugeJournalIsDiscardedWithoutReadingIt) {
  testing_sharing::TEngineLockSettings Settings;
  TSharingTempFolder Dir;
  TDataSession S(GetEngine());
  {
    TDataDirectory Folder(&S, Dir.Path(), "Cases");
    TDataTable* T = Folder.CreateTable("Cases", false, testing_sharing::IntegerTable());
    for (int32_t V = 1; V <= 3; ++V) testing_sharing::AppendInteger(*T, V);
    T->FlushBuffers(false, true, true, true, true);
    Folder.CloseTable(T, true, false, false, false);
  }
  {
    TTableJournal J;
    J.FileName = Dir / "Cases.jnl";
    const uint64_t Lengths[kJournalFiles] = {std::filesystem::file_size(Dir / "Cases.dat"),
                                             std::filesystem::file_size(Dir / "Cases.idx"), 0};
    J.Begin(Lengths);
    J.Sync();
    J.Close();
    std::filesystem::resize_file(Dir / "Cases.jnl", uint64_t(5) << 29);
    SetJournalFlag(Dir / "Cases.dat");
  }
  const uint32_t Notes = GetEngine().UnraisedErrorCount();
  TDataDirectory Folder(&S, Dir.Path(), "Cases");
  TDataTable* T = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
  EXPECT_FALSE(T->DataFile().JournalFlag());
  ASSERT_EQ(T->GetRecordCount(), 3u);
  for (uint32_t N = 1; N <= 3; ++N) EXPECT_EQ(testing_sharing::ReadInteger(*T, N), int32_t(N));
  Folder.CloseTable(T, true, false, false, false);
  EXPECT_EQ(GetEngine().UnraisedErrorCount(), Notes);
  EXPECT_EQ(std::filesystem::file_size(Dir / "Cases.jnl"), 0u);
}

// The journal a finished write keeps for the next one, beside a journal flag set by a damaged
// byte: the header's counter moved past the journal's start, so nothing goes back, whether the
// write changed a record in place or deleted one.
TEST(TableJournal, AKeptJournalOfAFinishedWriteIsNotPutBackByAStrayFlag) {
  testing_sharing::TEngineLockSettings Settings;
  TSharingTempFolder Dir;
  TDataSession S(GetEngine());
  for (const bool Delete : {false, true}) {
    SCOPED_TRACE(Delete ? "delete" : "change in place");
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    {
      TDataDirectory Folder(&S, Dir.Path(), "Cases");
      TDataTable* T = Folder.CreateTable("Cases", false, testing_sharing::IntegerTable());
      for (int32_t V = 1; V <= 3; ++V) testing_sharing::AppendInteger(*T, V);
      T->FlushBuffers(false, true, true, true, true);
      Folder.CloseTable(T, true, false, false, false);
    }
    {
      TDataDirectory Folder(&S, Dir.Path(), "Cases");
      TDataTable* T = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
      T->AcquireWriteLock();
      TRecord* R = T->GetRecordBuffer(nullptr, 2);
      if (Delete) {
        R->SetStatus(TRecord::FreeSlot);
        T->DataFile().DecRecordCount();
      } else {
        const int32_t Value = 20;
        std::memcpy(R->Data() + 26, &Value, 4);
      }
      R->MarkDirty();
      T->ReleaseRecordBuffer(R);
      T->FlushBuffers(false, true, false, false, true);
      T->ReleaseWriteLock();
      Folder.CloseTable(T, true, false, false, false);
    }
    ASSERT_GT(std::filesystem::file_size(Dir / "Cases.jnl"), 0u) << "the journal is kept";
    SetJournalFlag(Dir / "Cases.dat");
    TDataDirectory Folder(&S, Dir.Path(), "Cases");
    TDataTable* T = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
    EXPECT_FALSE(T->DataFile().JournalFlag());
    if (Delete) {
      EXPECT_EQ(T->GetRecordCount(), 2u);
      TRecord* R = T->GetRecordBuffer(nullptr, 2);
      EXPECT_NE(R->Status(), 0);
      T->ReleaseRecordBuffer(R);
    } else {
      EXPECT_EQ(T->GetRecordCount(), 3u);
      EXPECT_EQ(testing_sharing::ReadInteger(*T, 2), 20);
    }
    Folder.CloseTable(T, true, false, false, false);
  }
}

// A journal in the format of earlier builds (FNV-1a sums, a start without the header's counter),
// left hot beside a set flag, still goes back when the table opens: a crash's only copy of the
// bytes it tore. Its torn last image is left out, as in the current format.
TEST(TableJournal, AJournalOfTheEarlierFormatStillRollsBack) {
  using namespace record_bytes;
  testing_sharing::TEngineLockSettings Settings;
  TSharingTempFolder Dir;
  TDataSession S(GetEngine());
  uint64_t Slot2 = 0, Slot3 = 0;
  uint32_t RecordSize = 0;
  {
    TDataDirectory Folder(&S, Dir.Path(), "Cases");
    TDataTable* T = Folder.CreateTable("Cases", false, testing_sharing::IntegerTable());
    for (int32_t V = 1; V <= 3; ++V) testing_sharing::AppendInteger(*T, V);
    T->FlushBuffers(false, true, true, true, true);
    RecordSize = T->GetRecordSize();
    Slot2 = T->DataFile().DataOffset() + RecordSize;
    Slot3 = Slot2 + RecordSize;
    Folder.CloseTable(T, true, false, false, false);
  }
  for (const char Kind : {'1', '2'}) {
    SCOPED_TRACE(std::string("format ") + Kind);
    const std::string DataName = Dir / "Cases.dat";
    TEngineFile Data;
    Data.FileName = DataName;
    Data.OpenFile();
    std::vector<uint8_t> Was(RecordSize * 2);
    Data.ReadAt(Slot2, Was.data(), uint32_t(Was.size()));
    std::vector<uint8_t> J{'P', 'L', 'D', 'N', 'J', 'R', 'N', uint8_t(Kind)};
    Put(J, std::filesystem::file_size(DataName), 8);
    Put(J, std::filesystem::file_size(Dir / "Cases.idx"), 8);
    Put(J, 0, 8);
    if (Kind == '2') Put(J, 0, 8);  // no commit over several tables
    Put(J, Checksum(J.data(), J.size()), 8);
    // Slot 2 whole, then slot 3 with a sum that does not match (torn).
    for (int I = 0; I < 2; ++I) {
      const size_t At = J.size();
      J.push_back(kJournalData);
      Put(J, I ? Slot3 : Slot2, 8);
      Put(J, RecordSize, 4);
      J.insert(J.end(), Was.begin() + I * RecordSize, Was.begin() + (I + 1) * RecordSize);
      Put(J, Checksum(J.data() + At, J.size() - At) + I, 8);
    }
    {
      TEngineFile Journal;
      Journal.FileName = Dir / "Cases.jnl";
      Journal.CreateFile();
      TFileAccess Access(Journal);
      Journal.WriteBuffer(J.data(), uint32_t(J.size()));
    }
    {
      const std::vector<uint8_t> Torn(RecordSize * 2, 0x5a);
      const uint8_t Mark = kJournalMarkTable;
      TFileAccess Access(Data);
      Data.Seek(0, int64_t(Slot2));
      Data.WriteBuffer(Torn.data(), uint32_t(Torn.size()));
      Data.Seek(0, int64_t(kJournalMarkOffset));
      Data.WriteBuffer(&Mark, 1);
    }
    Data.CloseFile();
    TDataDirectory Folder(&S, Dir.Path(), "Cases");
    TDataTable* T = Folder.OpenTable("Cases", "", false, false, false, false, false, true);
    EXPECT_FALSE(T->DataFile().JournalFlag());
    EXPECT_EQ(testing_sharing::ReadInteger(*T, 2), 2);
    // The torn image was not put back: its slot keeps what the crash left.
    std::vector<uint8_t> Third(RecordSize);
    T->DataFile().ReadAt(Slot3, Third.data(), RecordSize);
    EXPECT_EQ(Third, std::vector<uint8_t>(RecordSize, 0x5a));
    Folder.CloseTable(T, true, false, false, false);
    // Mended for the next round.
    Data.OpenFile();
    TFileAccess Access(Data);
    Data.Seek(0, int64_t(Slot3));
    Data.WriteBuffer(Was.data() + RecordSize, RecordSize);
  }
}

// Journals already on disk carry zlib's CRC-32: the sum must stay that one for every length,
// alignment and continuation, whichever way it is computed.
TEST(TableJournal, ItsChecksumIsZlibsCrcForAnyLengthAndStart) {
  std::vector<uint8_t> Bytes(70000);
  uint32_t R = 12345;
  for (uint8_t& B : Bytes) B = uint8_t((R = R * 1103515245 + 12345) >> 16);
  const size_t Lengths[] = {0,   1,   15,  16,  63,   64,   65,    79,    80,   127,
                            128, 129, 200, 512, 4096, 4097, 21196, 65536, 69990};
  for (size_t Start : {size_t(0), size_t(1), size_t(7)})
    for (size_t Length : Lengths)
      for (uint32_t Seed : {0u, 0xFFFFFFFFu, 0x1234ABCDu}) {
        const uint8_t* P = Bytes.data() + Start;
        EXPECT_EQ(record_bytes::Crc(P, Length, Seed), uint32_t(crc32_z(Seed, P, Length)))
            << Start << " " << Length << " " << Seed;
      }
  // Continued in two parts, as the journal sums an image's head and then its bytes.
  const uint32_t Head = record_bytes::Crc(Bytes.data(), 21, 77);
  EXPECT_EQ(record_bytes::Crc(Bytes.data() + 21, 8192, Head),
            uint32_t(crc32_z(77, Bytes.data(), 21 + 8192)));
}

}  // namespace
}  // namespace peldan
