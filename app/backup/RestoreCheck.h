#pragma once
// What a restore takes from a backup: only the files of the application tables, all of the
// required ones, within the size limits, and tables the engine finds sound. Each check answers
// the reason it refused, for the message; empty when it passed.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace tessary {

// The data and index files of SinseiT13, SinseiT32, Opcfg and CSConM, and the BLOB file of
// those the program defines with BLOB fields (none of them), ASCII case ignored.
bool IsRestoredTableFile(const QString& name);

// The names (of an archive's entries, or a folder's files) are table files only, each once,
// and include the data and index files of SinseiT13 and SinseiT32.
QString CheckRestoredNames(const QStringList& names);
// The same of a folder (a backup extracted or copied there); anything but a regular file is
// refused as well.
QString CheckRestoredFiles(const QString& folder);

// Copies the table files of source into target. Their sizes are taken first: a total past
// limit or past freeBytes copies nothing, and a file that reads longer or shorter than its
// size fails.
QString CopyRestoredFiles(const QString& source, const QString& target, uint64_t limit,
                          std::optional<uint64_t> freeBytes);

// Opens each table of the folder exclusively and verifies it with the engine (nothing is
// repaired); names the first table with a finding.
QString VerifyRestoredTables(const QString& folder);

// The message part for a total past the ceiling or the free space.
QString SizeLimitReason(uint64_t total, uint64_t limit, std::optional<uint64_t> freeBytes);

}  // namespace tessary
