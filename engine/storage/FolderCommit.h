#pragma once
// The record of a commit that writes more than one table of a folder, so that a crash leaves all
// of their parts or none. Each such table's journal starts with the commit's id, and its data
// header carries the folder mark (kJournalMarkFolder) from before its first overwrite through its
// header writes. The record is written (and with a flush synced) once every table's journal has
// started and before any of them overwrites anything; its removal, after every table's header is
// written, is the commit point. A table found with the folder mark is rolled back while the
// record of its journal's id stands and kept as written once it is gone; whoever rolls one back
// removes the record when no table it names still carries the id (a damaged record names the
// tables whose journals carry the id).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace peldan {

struct TFolderCommitRecord {
  uint64_t Id = 0;
  // Data file names without folder or extension, and each one's journal file without folder.
  std::vector<std::string> Tables;
  std::vector<std::string> Journals;
};

// Torn: empty, as a commit killed while making it leaves it.
enum class TFolderCommitRead { Missing, Torn, Damaged, Read };

// A new commit id: never 0, and not one a process of this folder is likely to have used.
uint64_t NewFolderCommitId();
std::string FolderCommitFileName(const std::string& FolderPath, uint64_t Id);

std::vector<uint8_t> EncodeFolderCommit(const TFolderCommitRecord& Record);
// The record is data from outside: its size, checksum and id are checked, and every name must be
// a plain file name of the folder and each journal its table's. Damaged otherwise.
TFolderCommitRead DecodeFolderCommit(const uint8_t* Bytes, size_t Count, uint64_t Id,
                                     TFolderCommitRecord& Record);

// FolderPath ends with "/". Sync makes the record durable before the call returns.
void WriteFolderCommit(const std::string& FolderPath, const TFolderCommitRecord& Record, bool Sync);
bool FolderCommitExists(const std::string& FolderPath, uint64_t Id);
TFolderCommitRead ReadFolderCommit(const std::string& FolderPath, uint64_t Id,
                                   TFolderCommitRecord& Record);
// Sync makes the removal, the commit point, durable before the call returns.
void RemoveFolderCommit(const std::string& FolderPath, uint64_t Id, bool Sync);
// Whether the table Table of the folder has nothing of commit Id left to roll back: its data file
// is gone, carries no journal flag, or its journal belongs to another write. Read without the
// table's locks: a table that carries the id keeps it until it is rolled back, and no later
// write can carry it again. False when it cannot be told.
bool FolderCommitResolved(const std::string& FolderPath, const std::string& Table,
                          const std::string& Journal, uint64_t Id);

}  // namespace peldan
