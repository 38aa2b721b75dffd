#pragma once
// The file work of backup and restore: copying and deleting the plain files of a database
// folder, free space and sizes, and the check of an extracted archive. The engine's lock file
// and the set-up lock "DBCreate.ini" belong to the folder they are in and never move.
#include <QString>
#include <cstdint>
#include <optional>

namespace tessary {

// Free bytes of the volume holding the folder (what an ordinary user may write); none when the
// system cannot tell.
std::optional<uint64_t> DiskFreeBytes(const QString& folder);
// Sum of the sizes of the folder's plain files, in 64 bits.
uint64_t FolderFilesSize64(const QString& folder);

// ASCII letters compared without case, everything else exactly.
bool SameTextIgnoringAsciiCase(const QString& a, const QString& b);
bool StartsWithIgnoringAsciiCase(const QString& text, const QString& start);
// The path of the regular file of that name in the folder, the name compared ignoring ASCII
// case; empty when there is none.
QString FindFileIgnoringCase(const QString& folder, const QString& name);

// The lock file's name and "DBCreate.ini": files that stay where they are.
bool IsFolderOwnFile(const QString& name);

// Copies the regular files of source into target, overwriting, except files ending in ".NET",
// the folder's own files and, with skipArchives, ".LZH" files. Empty on success, else what
// failed.
QString CopyDatabaseFiles(const QString& source, const QString& target, bool skipArchives);
// Deletes the regular files and links of the folder except its own files and ".NET" files,
// which no copy takes along.
void DeleteDatabaseFiles(const QString& folder);

}  // namespace tessary
