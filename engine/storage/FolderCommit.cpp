/*
 * Stores the record of a multi-table commit as one small file in the tables' folder, and reads it
 * back after a crash. The bytes are a magic, the id, the table count, pairs of length-prefixed
 * names and a checksum. The id stands in the file name too, so a record under another id's name
 * decodes as damaged. Before the record is removed in a rollback, FolderCommitResolved tells for a
 * table whether it still needs it.
 */
#include "engine/storage/FolderCommit.h"

#include <cstring>
#include <random>

#include "engine/storage/DataEngine.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/RecordBytes.h"
#include "engine/storage/EngineFile.h"
#include "engine/storage/TableJournal.h"
#include "engine/support/Files.h"

namespace peldan {

namespace {
constexpr char kMagic[8] = {'P', 'L', 'D', 'N', 'C', 'M', 'T', '1'};
constexpr size_t kHeadSize = 8 + 8 + 4;
// A folder lists at most 4096 tables, and names are at most 255 bytes.
constexpr uint32_t kMaxTables = 4096;
// Each name takes a length byte and at most 255 characters, two names per table: 20 + 4096 * 512 +
// 8 = 2,097,180 bytes.
constexpr size_t kMaxSize = kHeadSize + size_t(kMaxTables) * 2 * 256 + 8;

using record_bytes::Checksum;
using record_bytes::Get;
using record_bytes::Put;

// Separators and the zero byte are refused, so that a name joined to the folder path stays in that
// folder. The view's length of 3 is given because the zero byte would otherwise end the literal.
bool PlainName(const std::string& Name) {
  return !Name.empty() && Name != "." && Name != ".." &&
         Name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

[[noreturn]] void RaiseWrite(const std::string& Name) {
  GetEngine().RaiseError(PELDAN_WRITEERR, TErrorArgs{.Table = Name});
}
}  // namespace

uint64_t NewFolderCommitId() {
  std::random_device Source;
  uint64_t Id = 0;
  while (Id == 0) Id = uint64_t(Source()) << 32 | Source();
  return Id;
}

std::string FolderCommitFileName(const std::string& FolderPath, uint64_t Id) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string Name = FolderPath + "peldan-";
  // Sixteen digits, highest first: id 0x2a gives peldan-000000000000002a.cmt.
  for (int Shift = 60; Shift >= 0; Shift -= 4) Name += Hex[(Id >> Shift) & 15];
  return Name + ".cmt";
}

// Journals must be as long as Tables, since both are read at the same index.
std::vector<uint8_t> EncodeFolderCommit(const TFolderCommitRecord& Record) {
  std::vector<uint8_t> Out(kMagic, kMagic + 8);
  Put(Out, Record.Id, 8);
  Put(Out, Record.Tables.size(), 4);
  for (size_t I = 0; I < Record.Tables.size(); ++I) {
    for (const std::string* Name : {&Record.Tables[I], &Record.Journals[I]}) {
      // The length byte just stored, read again through Out.back(), bounds the characters copied
      // after it.
      Out.push_back(uint8_t(std::min<size_t>(Name->size(), 255)));
      Out.insert(Out.end(), Name->begin(), Name->begin() + Out.back());
    }
  }
  Put(Out, Checksum(Out.data(), Out.size()), 8);
  return Out;
}

// Record is meaningful only when Read is returned: on Damaged it may hold the pairs taken so far,
// with Id still 0.
TFolderCommitRead DecodeFolderCommit(const uint8_t* Bytes, size_t Count, uint64_t Id,
                                     TFolderCommitRecord& Record) {
  Record = {};
  // The size is tested first, because the reads at both ends of the buffer rely on it.
  if (Count < kHeadSize + 8 || Count > kMaxSize || std::memcmp(Bytes, kMagic, 8) != 0 ||
      Get(Bytes + Count - 8, 8) != Checksum(Bytes, Count - 8) || Get(Bytes + 8, 8) != Id)
    return TFolderCommitRead::Damaged;
  const uint64_t Tables = Get(Bytes + 16, 4);
  if (Tables < 2 || Tables > kMaxTables) return TFolderCommitRead::Damaged;
  const std::string& JournalExtension = GetEngine().TableJournalExtension;
  size_t Pos = kHeadSize;
  const size_t End = Count - 8;
  auto Name = [&](std::string& Out) {
    // Pos < End keeps the subtraction from wrapping. With End 30 and Pos 20, a length of 9 fits
    // and 10 is refused.
    if (Pos >= End || Bytes[Pos] > End - Pos - 1) return false;
    Out.assign(reinterpret_cast<const char*>(Bytes + Pos + 1), Bytes[Pos]);
    Pos += 1 + Bytes[Pos];
    return PlainName(Out);
  };
  for (uint64_t I = 0; I < Tables; ++I) {
    std::string Table, Journal;
    if (!Name(Table) || !Name(Journal) || Journal != Table + JournalExtension)
      return TFolderCommitRead::Damaged;
    Record.Tables.push_back(std::move(Table));
    Record.Journals.push_back(std::move(Journal));
  }
  // Bytes left between the last name and the checksum mean that the count and the names disagree.
  if (Pos != End) return TFolderCommitRead::Damaged;
  Record.Id = Id;
  return TFolderCommitRead::Read;
}

void WriteFolderCommit(const std::string& FolderPath, const TFolderCommitRecord& Record,
                       bool Sync) {
  const std::vector<uint8_t> Bytes = EncodeFolderCommit(Record);
  TEngineFile File;
  File.FileName = FolderCommitFileName(FolderPath, Record.Id);
  // Making the file makes its folder entry durable too.
  File.CreateFile();
  {
    TFileAccess Access(File);
    File.Seek(0, 0);
    File.WriteBuffer(Bytes.data(), uint32_t(Bytes.size()));
  }
  if (Sync) File.FlushOS();
  File.CloseFile();
}

bool FolderCommitExists(const std::string& FolderPath, uint64_t Id) {
  TEngineFile File;
  File.FileName = FolderCommitFileName(FolderPath, Id);
  return File.FileExists();
}

TFolderCommitRead ReadFolderCommit(const std::string& FolderPath, uint64_t Id,
                                   TFolderCommitRecord& Record) {
  TEngineFile File;
  File.FileName = FolderCommitFileName(FolderPath, Id);
  if (!File.FileExists()) return TFolderCommitRead::Missing;
  File.ReadOnly = true;
  File.OpenFile();
  const uint64_t Size = File.GetSize();
  std::vector<uint8_t> Bytes;
  // An oversized file is never loaded, so a damaged length cannot ask for a huge buffer.
  if (Size <= kMaxSize) {
    Bytes.resize(size_t(Size));
    if (Size) File.ReadAt(0, Bytes.data(), uint32_t(Size));
  }
  File.CloseFile();
  // Told apart before decoding, which would call an empty file Damaged.
  if (Size == 0) return TFolderCommitRead::Torn;
  if (Size > kMaxSize) return TFolderCommitRead::Damaged;
  return DecodeFolderCommit(Bytes.data(), Bytes.size(), Id, Record);
}

void RemoveFolderCommit(const std::string& FolderPath, uint64_t Id, bool Sync) {
  TEngineFile File;
  File.FileName = FolderCommitFileName(FolderPath, Id);
  File.DeleteFile();
  // The deletion is durable once the folder entry is flushed; a failed flush raises a write error.
  if (Sync && !FlushDiskFolderOf(File.FileName)) RaiseWrite(File.FileName);
}

bool FolderCommitResolved(const std::string& FolderPath, const std::string& Table,
                          const std::string& Journal, uint64_t Id) {
  try {
    // The journal first: a rollback clears the flag before it empties the journal, so a journal
    // seen without the id and a flag seen after it tell the truth together.
    TJournalStart Start;
    const bool Carries =
        TTableJournal::ReadStart(FolderPath + Journal, Start) && Start.CommitId == Id;
    TEngineFile Data;
    Data.FileName = FolderPath + Table + GetEngine().TableDataExtension;
    if (!Data.FileExists()) return true;
    Data.ReadOnly = true;
    Data.OpenFile();
    uint8_t Mark = 0;
    // A file too short to hold the mark leaves it 0 and counts as resolved.
    if (Data.GetSize() > kJournalMarkOffset) Data.ReadAt(kJournalMarkOffset, &Mark, 1);
    Data.CloseFile();
    return Mark == 0 || !Carries;
  } catch (const std::exception&) {
    // Answering true on a failed read could let the record go while the table still needs its
    // rollback.
    return false;
  }
}

}  // namespace peldan
