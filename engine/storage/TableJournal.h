#pragma once
// The rollback journal of a table: before a write overwrites bytes the table's files held when
// the write began, those bytes go here, so that a writer killed half-way through a B-tree change
// or a BLOB rewrite can be undone. Appended bytes need no image: the files are cut back to their
// lengths at the start. The data header's journal flag, or (after a power cut took the flag) the
// header's change counter still equal to the one the journal's start recorded, says whether the
// journal is to be applied; a journal alone never is.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/EngineFile.h"

namespace peldan {

enum : uint8_t { kJournalData = 0, kJournalIndex = 1, kJournalBlob = 2, kJournalFiles = 3 };

// What a journal's start tells.
struct TJournalStart {
  uint64_t Lengths[kJournalFiles] = {};
  // The commit over several tables the journal belongs to (see FolderCommit.h); 0 for a write of
  // this table alone.
  uint64_t CommitId = 0;
  // The data header's change counter when the journal started (journals of earlier builds have
  // none): while the header still carries it, the write the journal covers never finished.
  bool HasHeaderCount = false;
  uint32_t HeaderCount = 0;
  // Images summed by CRC-32 seeded with ImageSeed (earlier builds: FNV-1a).
  bool ByCrc = false;
  uint32_t ImageSeed = 0;
};

enum class TJournalCheck {
  None,     // no complete start: never followed by an overwrite
  Damaged,  // more than the table's files can justify, or images outside them
  Whole     // a start and the complete images after it (a torn last one is left out)
};

class TTableJournal {
 public:
  // The most a journal reads or hands on at once, whatever its size.
  static constexpr uint32_t kPieceSize = 64 * 1024;

  TTableJournal() = default;
  ~TTableJournal();
  TTableJournal(const TTableJournal&) = delete;
  TTableJournal& operator=(const TTableJournal&) = delete;

  std::string FileName;

  bool Active() const { return FActive; }
  // The journal file's handle predates a dead handle of its folder.
  bool Stale() const { return FFile.Stale(); }
  // Starts a journal for files of these lengths (a file not open counts as length 0).
  // HeaderCount: the data header's change counter as it stands on disk.
  void Begin(const uint64_t (&Lengths)[kJournalFiles], uint64_t CommitId = 0,
             uint32_t HeaderCount = 0);
  // Keeps the bytes of [Offset, Offset + Length) of File that lie within its starting length and
  // are not kept yet; True when anything was added. Deferred images wait in memory until
  // WriteKept or Sync, so that a commit writes all of its images with one system write.
  bool Keep(uint8_t FileKind, TEngineFile& File, uint64_t Offset, uint64_t Length,
            bool Defer = false);
  void WriteKept();
  // Writes what waits, then syncs.
  void Sync();
  // Active, and everything kept since its start is on disk and synced: a power cut at any
  // later point of the write leaves a journal that puts every file back.
  bool Synced() const { return FActive && FSynced && FOut.empty() && FSyncedEnd == FEnd; }
  // The write finished: the journal is cut to empty. With Reuse the file stays as it is for the
  // next write to overwrite: the header that ended this write no longer matches its start, and
  // a later start's seed fails every image left behind it. A file grown past kReuseLimit is cut
  // all the same, so that one very large write does not keep its size on disk. Below it, a
  // commit that rewrites a whole table of some megabytes neither waits for the cut (freeing the
  // file's blocks costs milliseconds) nor has the blocks allocated again by the next one.
  void End(bool Reuse = false);
  static constexpr uint64_t kReuseLimit = 16u << 20;
  // The data header's change counter the start recorded.
  uint32_t StartHeaderCount() const { return FHeaderCount; }
  // Forgets the journal without touching the file (someone else rolled it back).
  void Abandon();
  // Reads the start and checks every image, a piece at a time, against Sizes, the sizes the
  // table's files have now (files only grow while a journal is active).
  TJournalCheck Check(const uint64_t (&Sizes)[kJournalFiles], TJournalStart& Start);
  // After Check found the journal whole: hands its images to Write, in pieces of at most
  // kPieceSize bytes, in the order they were kept.
  void Replay(const std::function<void(uint8_t File, uint64_t Offset, uint8_t* Bytes,
                                       uint32_t Count)>& Write);
  // The start of the journal file Name, read without taking it over; False when it has none.
  static bool ReadStart(const std::string& Name, TJournalStart& Start);
  void Close();

  // The largest single read of the journal file so far.
  uint32_t LargestRead = 0;

 private:
  void OpenFile();
  // Bytes left unset on growth: every image is read over them at once.
  template <class T>
  struct TUnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = TUnsetAllocator<U>;
    };
    template <class U>
    void construct(U* P) noexcept {
      ::new (static_cast<void*>(P)) U;
    }
    template <class U, class... A>
    void construct(U* P, A&&... Args) {
      ::new (static_cast<void*>(P)) U(std::forward<A>(Args)...);
    }
  };
  using TBytes = std::vector<uint8_t, TUnsetAllocator<uint8_t>>;
  void Append(const TBytes& Bytes);
  // FEnd as the last sync left it, while FSynced.
  uint64_t FSyncedEnd = 0;
  bool FSynced = false;
  // The area large images wait in is the process's, handed from one write to the next of any
  // table: fresh memory is paid page by page as the first images are read into it, a megabyte
  // of faults that cost a table's first large commit more than its reads.
  static std::vector<TBytes>& SpareAreas();
  static TBytes TakeArea();
  static void GiveArea(TBytes& Area) noexcept;
  void ReadPiece(uint64_t Offset, uint8_t* Bytes, uint32_t Count);

  TEngineFile FFile;
  bool FActive = false;
  uint64_t FEnd = 0;
  uint64_t FLengths[kJournalFiles] = {};
  // Per file, the kept byte ranges: start -> end.
  std::map<uint64_t, uint64_t> FKept[kJournalFiles];
  // What Check found: where the images start and where the complete ones end.
  uint64_t FImagesStart = 0;
  uint64_t FImagesEnd = 0;
  std::vector<uint8_t> FPiece;
  uint32_t FImageSeed = 0;
  // The start (when not written yet) and the images kept but not written yet.
  TBytes FOut;
  // The file's size as this process last left it (0: not known).
  uint64_t FFileSize = 0;
  uint32_t FHeaderCount = 0;
};

}  // namespace peldan
