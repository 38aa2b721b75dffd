#include "engine/storage/TableJournal.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "engine/storage/BufferedFile.h"
#include "engine/storage/RecordBytes.h"

namespace peldan {

namespace {
// A table's own write, and one table's part of a commit over several (its start carries the
// commit's id): written by earlier builds, read so that a journal they left still goes back.
constexpr char kMagic[8] = {'P', 'L', 'D', 'N', 'J', 'R', 'N', '1'};
constexpr char kCommitMagic[8] = {'P', 'L', 'D', 'N', 'J', 'R', 'N', '2'};
// Both kinds of write: the commit's id (0 for none) and the data header's change counter at the
// start, sums by CRC-32.
constexpr char kCrcMagic[8] = {'P', 'L', 'D', 'N', 'J', 'R', 'N', '3'};
constexpr size_t kStartSize = 8 + 8 * kJournalFiles + 8;
constexpr size_t kCommitStartSize = kStartSize + 8;
constexpr size_t kCrcStartSize = kCommitStartSize + 8;
constexpr size_t kLargestStart = kCrcStartSize;
constexpr size_t kImageHead = 1 + 8 + 4;
constexpr size_t kImageFrame = kImageHead + 8;
// Large enough that a rewrite of a whole table makes few system calls, small enough that the
// memory its images wait in is touched a page at a time without cost worth counting.
constexpr uint64_t kLargestImage = 256u << 10;
// What waits to be written is at most one image short of kLargestImage plus a whole one: an area
// of this size, kept between writes, is never grown again.
constexpr size_t kOutArea = 2 * (kLargestImage + kImageFrame);

using record_bytes::Checksum;
using record_bytes::Crc;
using record_bytes::Get;

template <class TOut>
void Put(TOut& Out, uint64_t Value, int Bytes) {
  for (int I = 0; I < Bytes; ++I) Out.push_back(uint8_t(Value >> (8 * I)));
}

// The start in the first Count bytes of a journal; its size, or 0 when there is none complete.
size_t ParseStart(const uint8_t* P, size_t Count, TJournalStart& Start) {
  if (Count < kStartSize) return 0;
  size_t Size;
  bool ByCrc = false;
  if (std::memcmp(P, kMagic, 8) == 0) {
    Size = kStartSize;
  } else if (std::memcmp(P, kCommitMagic, 8) == 0 && Count >= kCommitStartSize) {
    Size = kCommitStartSize;
  } else if (std::memcmp(P, kCrcMagic, 8) == 0 && Count >= kCrcStartSize) {
    Size = kCrcStartSize;
    ByCrc = true;
  } else {
    return 0;
  }
  const uint64_t Sum = ByCrc ? Crc(P, Size - 8) : Checksum(P, Size - 8);
  if (Get(P + Size - 8, 8) != Sum) return 0;
  for (int I = 0; I < kJournalFiles; ++I) Start.Lengths[I] = Get(P + 8 + 8 * I, 8);
  Start.CommitId = Size >= kCommitStartSize ? Get(P + kStartSize - 8, 8) : 0;
  Start.HasHeaderCount = ByCrc;
  Start.HeaderCount = ByCrc ? uint32_t(Get(P + kCommitStartSize - 8, 8)) : 0;
  Start.ByCrc = ByCrc;
  Start.ImageSeed = ByCrc ? uint32_t(Sum) : 0;
  return Size;
}
}  // namespace

namespace {
// Areas given back, at most this many kept: more than one commit may be writing at once.
constexpr size_t kSpareAreas = 2;
std::mutex& SpareLock() {
  // Never destroyed, as the areas: a table closed late at exit still gives its area back.
  static auto* Lock = new std::mutex;
  return *Lock;
}
}  // namespace

std::vector<TTableJournal::TBytes>& TTableJournal::SpareAreas() {
  static auto* Spares = new std::vector<TBytes>();
  return *Spares;
}

TTableJournal::TBytes TTableJournal::TakeArea() {
  std::lock_guard Guard(SpareLock());
  auto& Spares = SpareAreas();
  if (Spares.empty()) return {};
  TBytes Area = std::move(Spares.back());
  Spares.pop_back();
  return Area;
}

void TTableJournal::GiveArea(TBytes& Area) noexcept {
  if (Area.capacity() != kOutArea) return;
  Area.clear();
  try {
    std::lock_guard Guard(SpareLock());
    auto& Spares = SpareAreas();
    if (Spares.size() < kSpareAreas) Spares.push_back(std::move(Area));
  } catch (...) {
    // Kept by its journal instead.
  }
}

TTableJournal::~TTableJournal() {
  GiveArea(FOut);
}

void TTableJournal::OpenFile() {
  if (FFile.IsOpen()) return;
  FFile.FileName = FileName;
  FFile.CreateNewFile();
  FFile.OpenFile();
  // What an earlier process left counts towards the size kept for reuse.
  FFileSize = FFile.GetSize();
}

void TTableJournal::Append(const TBytes& Bytes) {
  if (Bytes.empty()) return;
  TFileAccess Access(FFile);
  FFile.Seek(0, int64_t(FEnd));
  FFile.WriteBuffer(Bytes.data(), uint32_t(Bytes.size()));
  FEnd += Bytes.size();
  FFileSize = std::max(FFileSize, FEnd);
}

void TTableJournal::WriteKept() {
  // Cleared first: a failed write leaves nothing to be taken for written later.
  TBytes Out;
  Out.swap(FOut);
  try {
    Append(Out);
  } catch (...) {
    Out.clear();
    FOut.swap(Out);
    throw;
  }
  Out.clear();
  if (Out.capacity() <= kOutArea) FOut.swap(Out);
}

void TTableJournal::Begin(const uint64_t (&Lengths)[kJournalFiles], uint64_t CommitId,
                          uint32_t HeaderCount) {
  OpenFile();
  FOut.clear();
  // Whatever the file holds past the new start (an earlier write's journal, kept for reuse or
  // left by a writer killed after its last header write) is never taken for this write's: every
  // image is summed with this start's salted sum as its seed. The start waits with the first
  // images, so that both go with one system write.
  FEnd = 0;
  std::vector<uint8_t> Start(kCrcMagic, kCrcMagic + 8);
  for (int I = 0; I < kJournalFiles; ++I) {
    FLengths[I] = Lengths[I];
    FKept[I].clear();
    Put(Start, Lengths[I], 8);
  }
  Put(Start, CommitId, 8);
  FHeaderCount = HeaderCount;
  // The salt beside the counter makes every start, and so every image sum, this journal's own.
  static std::atomic<uint32_t> Salts{0};
  const uint64_t Salt = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        (++Salts * 0x9e3779b9u);
  Put(Start, HeaderCount | Salt << 32, 8);
  FImageSeed = Crc(Start.data(), Start.size());
  Put(Start, FImageSeed, 8);
  FOut.assign(Start.begin(), Start.end());
  FActive = true;
  FSynced = false;
}

bool TTableJournal::Keep(uint8_t FileKind, TEngineFile& File, uint64_t Offset, uint64_t Length,
                         bool Defer) {
  const uint64_t Limit = std::min(Offset + Length, FLengths[FileKind]);
  auto& Kept = FKept[FileKind];
  // A cached file hands over what it holds of the disk's bytes without a read.
  auto* Buffered = dynamic_cast<TBufferedFile*>(&File);
  bool Added = false;
  for (uint64_t Pos = Offset; Pos < Limit;) {
    // The kept range that ends after Pos, if it starts at or before it, is skipped.
    auto It = Kept.upper_bound(Pos);
    if (It != Kept.begin() && std::prev(It)->second > Pos) {
      Pos = std::prev(It)->second;
      continue;
    }
    uint64_t End = It != Kept.end() ? std::min(Limit, It->first) : Limit;
    // Images of a large run are cut, so that what waits in memory stays small.
    End = std::min(End, Pos + kLargestImage);
    const uint32_t Count = uint32_t(End - Pos);
    const size_t At = FOut.size();
    // Grown once for the whole frame, by doubling but never past the kept area, and straight to
    // it once past a piece: a commit journaling a large run copies what waits at most once.
    if (const size_t Need = At + kImageFrame + Count; Need > FOut.capacity()) {
      const size_t Wanted = Need > kPieceSize
                                ? std::max(Need, kOutArea)
                                : std::max(Need, std::min(2 * FOut.capacity(), kOutArea));
      TBytes Area = Wanted == kOutArea ? TakeArea() : TBytes();
      if (Area.capacity() == kOutArea) {
        Area.assign(FOut.begin(), FOut.end());
        FOut.swap(Area);
      } else {
        FOut.reserve(Wanted);
      }
    }
    FOut.push_back(FileKind);
    Put(FOut, Pos, 8);
    Put(FOut, Count, 4);
    FOut.resize(At + kImageHead + Count);
    uint8_t* Bytes = FOut.data() + At + kImageHead;
    try {
      if (Buffered)
        Buffered->ReadAsOnDisk(Pos, Bytes, Count);
      else
        File.ReadAt(Pos, Bytes, Count);
    } catch (...) {
      FOut.resize(At);
      throw;
    }
    // Seeded with the start's sum: images of an earlier journal that a lost cut left behind the
    // start never pass for this one's.
    Put(FOut, Crc(FOut.data() + At, kImageHead + Count, FImageSeed), 8);
    // Merged with a kept range ending here, so that the map stays as small as the runs written.
    if (It != Kept.begin() && std::prev(It)->second == Pos)
      std::prev(It)->second = End;
    else
      Kept[Pos] = End;
    Added = true;
    Pos = End;
    if (FOut.size() >= kLargestImage) WriteKept();
  }
  if (!Defer) WriteKept();
  return Added;
}

void TTableJournal::Sync() {
  FSynced = false;
  WriteKept();
  if (!FFile.IsOpen()) return;
  FFile.FlushOS();
  FSyncedEnd = FEnd;
  FSynced = true;
}

void TTableJournal::End(bool Reuse) {
  if (FFile.IsOpen() && (!Reuse || FFileSize > kReuseLimit)) {
    TFileAccess Access(FFile);
    FFile.Seek(0, 0);
    FFile.WriteBuffer(nullptr, 0);
    FFileSize = 0;
  }
  Abandon();
}

void TTableJournal::Abandon() {
  FActive = false;
  FSynced = false;
  // The next large write of any table takes it again.
  GiveArea(FOut);
  FOut.clear();
  FEnd = 0;
  for (auto& K : FKept) K.clear();
}

void TTableJournal::ReadPiece(uint64_t Offset, uint8_t* Bytes, uint32_t Count) {
  FFile.ReadAt(Offset, Bytes, Count);
  LargestRead = std::max(LargestRead, Count);
}

TJournalCheck TTableJournal::Check(const uint64_t (&Sizes)[kJournalFiles], TJournalStart& Start) {
  FImagesStart = FImagesEnd = 0;
  FFile.FileName = FileName;
  if (!FFile.IsOpen()) {
    if (!FFile.FileExists()) return TJournalCheck::None;
    FFile.OpenFile();
  }
  const uint64_t Size = FFile.GetSize();
  FFileSize = std::max(FFileSize, Size);
  uint8_t Head[kLargestStart];
  const uint32_t HeadCount = uint32_t(std::min<uint64_t>(Size, sizeof Head));
  if (HeadCount < kStartSize) return TJournalCheck::None;
  ReadPiece(0, Head, HeadCount);
  const size_t StartSize = ParseStart(Head, HeadCount, Start);
  if (StartSize == 0) return TJournalCheck::None;
  // Files only grow while a journal is active, and each byte they held is kept at most once,
  // with a frame of its own at worst: a journal can be no longer than that.
  uint64_t Covered = 0;
  for (int K = 0; K < kJournalFiles; ++K) {
    if (Start.Lengths[K] > Sizes[K]) return TJournalCheck::Damaged;
    Covered += Start.Lengths[K];
  }
  // The file may be longer than its images (a journal reused: an earlier one's stale bytes stay
  // behind); those fail their sums, seeded with this start's, and end the images.
  FPiece.resize(kPieceSize);
  uint64_t Imaged = 0;
  uint64_t Pos = StartSize;
  while (Size - Pos >= kImageFrame) {
    uint8_t R[kImageHead];
    ReadPiece(Pos, R, kImageHead);
    const uint64_t Offset = Get(R + 1, 8);
    const uint64_t Count = Get(R + 9, 4);
    // A torn last image was never followed by its overwrite.
    if (R[0] >= kJournalFiles || Count > Size - Pos - kImageFrame) break;
    uint64_t H = Start.ByCrc ? Crc(R, kImageHead, Start.ImageSeed) : Checksum(R, kImageHead);
    for (uint64_t Done = 0; Done < Count;) {
      const uint32_t Part = uint32_t(std::min<uint64_t>(Count - Done, kPieceSize));
      ReadPiece(Pos + kImageHead + Done, FPiece.data(), Part);
      H = Start.ByCrc ? Crc(FPiece.data(), Part, uint32_t(H)) : Checksum(FPiece.data(), Part, H);
      Done += Part;
    }
    uint8_t Sum[8];
    ReadPiece(Pos + kImageHead + Count, Sum, 8);
    if (Get(Sum, 8) != H) break;
    if (Offset > Start.Lengths[R[0]] || Count > Start.Lengths[R[0]] - Offset ||
        Count > Covered - Imaged)
      return TJournalCheck::Damaged;
    Imaged += Count;
    Pos += kImageFrame + Count;
  }
  FImagesStart = StartSize;
  FImagesEnd = Pos;
  return TJournalCheck::Whole;
}

void TTableJournal::Replay(const std::function<void(uint8_t File, uint64_t Offset, uint8_t* Bytes,
                                                    uint32_t Count)>& Write) {
  FPiece.resize(kPieceSize);
  for (uint64_t Pos = FImagesStart; Pos < FImagesEnd;) {
    uint8_t R[kImageHead];
    ReadPiece(Pos, R, kImageHead);
    const uint64_t Offset = Get(R + 1, 8);
    const uint64_t Count = Get(R + 9, 4);
    for (uint64_t Done = 0; Done < Count;) {
      const uint32_t Part = uint32_t(std::min<uint64_t>(Count - Done, kPieceSize));
      ReadPiece(Pos + kImageHead + Done, FPiece.data(), Part);
      Write(R[0], Offset + Done, FPiece.data(), Part);
      Done += Part;
    }
    Pos += kImageFrame + Count;
  }
}

bool TTableJournal::ReadStart(const std::string& Name, TJournalStart& Start) {
  // An emptied journal, what every open of a sound table meets, is told by one look at its
  // size instead of an open, a read and a close.
  struct stat St {};
  if (::stat(Name.c_str(), &St) == 0 && S_ISREG(St.st_mode) && St.st_size == 0) return false;
  TEngineFile File;
  File.FileName = Name;
  if (!File.FileExists()) return false;
  File.ReadOnly = true;
  File.OpenFile();
  uint8_t Head[kLargestStart];
  const uint32_t Count = uint32_t(std::min<uint64_t>(File.GetSize(), sizeof Head));
  if (Count) File.ReadAt(0, Head, Count);
  File.CloseFile();
  return ParseStart(Head, Count, Start) != 0;
}

void TTableJournal::Close() {
  Abandon();
  FFileSize = 0;
  if (FFile.IsOpen()) FFile.CloseFile();
}

}  // namespace peldan
