#include "engine/storage/TableJournal.h"

#include <algorithm>
#include <cstring>

namespace peldan {

namespace {
constexpr char kMagic[8] = {'P', 'L', 'D', 'N', 'J', 'R', 'N', '1'};
constexpr size_t kStartSize = 8 + 8 * kJournalFiles + 8;
constexpr size_t kImageHead = 1 + 8 + 4;

uint64_t Checksum(const uint8_t* Bytes, size_t Count) {
  uint64_t H = 0xcbf29ce484222325ull;
  for (size_t I = 0; I < Count; ++I) H = (H ^ Bytes[I]) * 0x100000001b3ull;
  return H;
}

void Put(std::vector<uint8_t>& Out, uint64_t Value, int Bytes) {
  for (int I = 0; I < Bytes; ++I) Out.push_back(uint8_t(Value >> (8 * I)));
}

uint64_t Get(const uint8_t* In, int Bytes) {
  uint64_t Value = 0;
  for (int I = Bytes - 1; I >= 0; --I) Value = Value << 8 | In[I];
  return Value;
}
}  // namespace

void TTableJournal::OpenFile() {
  if (FFile.IsOpen()) return;
  FFile.FileName = FileName;
  FFile.CreateNewFile();
  FFile.OpenFile();
}

void TTableJournal::Append(const std::vector<uint8_t>& Bytes) {
  TFileAccess Access(FFile);
  FFile.Seek(0, int64_t(FEnd));
  FFile.WriteBuffer(Bytes.data(), uint32_t(Bytes.size()));
  FEnd += Bytes.size();
}

void TTableJournal::Begin(const uint64_t (&Lengths)[kJournalFiles]) {
  OpenFile();
  // A journal left behind by a writer killed after its last header write is stale: images past
  // the new start must never be taken for this write's.
  if (FFile.GetSize() != 0) {
    TFileAccess Access(FFile);
    FFile.Seek(0, 0);
    FFile.WriteBuffer(nullptr, 0);
  }
  FEnd = 0;
  std::vector<uint8_t> Start(kMagic, kMagic + 8);
  for (int I = 0; I < kJournalFiles; ++I) {
    FLengths[I] = Lengths[I];
    FKept[I].clear();
    Put(Start, Lengths[I], 8);
  }
  Put(Start, Checksum(Start.data(), Start.size()), 8);
  Append(Start);
  FActive = true;
}

bool TTableJournal::Keep(uint8_t FileKind, TEngineFile& File, uint64_t Offset, uint64_t Length) {
  const uint64_t Limit = std::min(Offset + Length, FLengths[FileKind]);
  auto& Kept = FKept[FileKind];
  bool Added = false;
  std::vector<uint8_t> Record;
  for (uint64_t Pos = Offset; Pos < Limit;) {
    // The kept range that ends after Pos, if it starts at or before it, is skipped.
    auto It = Kept.upper_bound(Pos);
    if (It != Kept.begin() && std::prev(It)->second > Pos) {
      Pos = std::prev(It)->second;
      continue;
    }
    const uint64_t End = It != Kept.end() ? std::min(Limit, It->first) : Limit;
    const uint32_t Count = uint32_t(End - Pos);
    Record.clear();
    Record.push_back(FileKind);
    Put(Record, Pos, 8);
    Put(Record, Count, 4);
    Record.resize(kImageHead + Count);
    File.ReadAt(Pos, Record.data() + kImageHead, Count);
    Put(Record, Checksum(Record.data(), Record.size()), 8);
    Append(Record);
    Kept[Pos] = End;
    Added = true;
    Pos = End;
  }
  return Added;
}

void TTableJournal::Sync() {
  if (FFile.IsOpen()) FFile.FlushOS();
}

void TTableJournal::End() {
  if (FFile.IsOpen()) {
    TFileAccess Access(FFile);
    FFile.Seek(0, 0);
    FFile.WriteBuffer(nullptr, 0);
  }
  Abandon();
}

void TTableJournal::Abandon() {
  FActive = false;
  FEnd = 0;
  for (auto& K : FKept) K.clear();
}

bool TTableJournal::Load(uint64_t (&Lengths)[kJournalFiles], std::vector<TImage>& Images) {
  Images.clear();
  FFile.FileName = FileName;
  if (!FFile.IsOpen()) {
    if (!FFile.FileExists()) return false;
    FFile.OpenFile();
  }
  const uint64_t Size = FFile.GetSize();
  if (Size < kStartSize || Size > UINT32_MAX) return false;
  std::vector<uint8_t> All(Size);
  FFile.ReadAt(0, All.data(), uint32_t(Size));
  const uint8_t* P = All.data();
  if (std::memcmp(P, kMagic, 8) != 0 || Get(P + kStartSize - 8, 8) != Checksum(P, kStartSize - 8))
    return false;
  for (int I = 0; I < kJournalFiles; ++I) Lengths[I] = Get(P + 8 + 8 * I, 8);
  for (uint64_t Pos = kStartSize; Size - Pos >= kImageHead + 8;) {
    const uint8_t* R = P + Pos;
    const uint64_t Count = Get(R + 9, 4);
    if (R[0] >= kJournalFiles || Count > Size - Pos - kImageHead - 8) break;
    if (Get(R + kImageHead + Count, 8) != Checksum(R, kImageHead + Count)) break;
    Images.push_back(
        {R[0], Get(R + 1, 8), std::vector<uint8_t>(R + kImageHead, R + kImageHead + Count)});
    Pos += kImageHead + Count + 8;
  }
  return true;
}

void TTableJournal::Close() {
  Abandon();
  if (FFile.IsOpen()) FFile.CloseFile();
}

}  // namespace peldan
