#pragma once
// The rollback journal of a table: before a write overwrites bytes the table's files held when
// the write began, those bytes go here, so that a writer killed half-way through a B-tree change
// or a BLOB rewrite can be undone. Appended bytes need no image: the files are cut back to their
// lengths at the start. The data header's journal flag, not this file, says whether the journal
// is to be applied.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/EngineFile.h"

namespace peldan {

enum : uint8_t { kJournalData = 0, kJournalIndex = 1, kJournalBlob = 2, kJournalFiles = 3 };

class TTableJournal {
 public:
  struct TImage {
    uint8_t File;
    uint64_t Offset;
    std::vector<uint8_t> Bytes;
  };

  std::string FileName;

  bool Active() const { return FActive; }
  // Starts a journal for files of these lengths (a file not open counts as length 0).
  void Begin(const uint64_t (&Lengths)[kJournalFiles]);
  // Keeps the bytes of [Offset, Offset + Length) of File that lie within its starting length and
  // are not kept yet; True when anything was added.
  bool Keep(uint8_t FileKind, TEngineFile& File, uint64_t Offset, uint64_t Length);
  void Sync();
  // The write finished: the journal is cut to empty.
  void End();
  // Forgets the journal without touching the file (someone else rolled it back).
  void Abandon();
  // What the journal holds: False when it has no complete start; Images receives the images up
  // to the first incomplete one, which was never followed by its overwrite.
  bool Load(uint64_t (&Lengths)[kJournalFiles], std::vector<TImage>& Images);
  void Close();

 private:
  void OpenFile();
  void Append(const std::vector<uint8_t>& Bytes);

  TEngineFile FFile;
  bool FActive = false;
  uint64_t FEnd = 0;
  uint64_t FLengths[kJournalFiles] = {};
  // Per file, the kept byte ranges: start -> end.
  std::map<uint64_t, uint64_t> FKept[kJournalFiles];
};

}  // namespace peldan
