#pragma once
// The file lists the archive component builds before packing: patterns and folders become
// a sorted list of existing files, filtered by a last-write time range, by exclusion
// patterns and by the hidden rule, optionally recursing into subfolders, with a notice per
// file and a way to abort.
//
// Nothing here changes the current folder: relative patterns resolve against the base
// folder when one is given, else against the current folder at the call. Masks use our own
// wildcard rule (ASCII case ignored, "?" one character, "*" any run, and a trailing ".*"
// also matching names without a dot, so "*.*" matches every name). Hidden means a name
// beginning with "."; there are no system files, archive bits or short names here.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/backup/ArchiverOptions.h"
#include "app/backup/ArchiverValues.h"
#include "platform/archivers/ArchiverApi.h"

namespace tessary {

class TArchiveFile;

using TArchiverProgressEvent =
    std::function<void(TArchiveFile* Sender, int State, ArcExtractingInfoEx* lpEis, bool& Abort)>;

// Local wall-clock time in whole seconds since 30 December 1899 00:00; 0 is none.
using TFilterDateTime = int64_t;

// Sorted ignoring ASCII case; names that differ only in case are different files here and
// are both kept.
using TFileList = std::vector<std::string>;

// Expands the file arguments (empty texts kept as patterns matching nothing; no arguments
// at all stand for every file of the base folder) and leaves the options as packing the
// list needs them: r -1, jo and job absent, p 1.
TFileList BuildFileList(TArchiverOptions& options, const std::string& base,
                        const TArchiverValues& files, bool& abort,
                        const TArchiverProgressEvent& onProgress, TArchiveFile* sender);

// Lists the files that the patterns name; with no patterns, every file of the base folder
// when allFiles, else nothing. Files in `exclusions` are left out without a notice.
TFileList ScanFiles(const TArchiverOptions& options, const std::string& base,
                    const std::vector<std::string>* patterns, bool allFiles, bool& abort,
                    const TArchiverProgressEvent& onProgress, TArchiveFile* sender,
                    const TFileList* exclusions);

// "yymmdd", "yymmddhhnnss", "yyyymmdd" or "yyyymmddhhnnss", optionally after a leading
// "l"; the short forms take defaultTime ("hhnnss"). Any other length gives 0; non-digits or
// an impossible date or time raise EArchiver.
TFilterDateTime ParseFilterDateTime(const std::string& text, const std::string& defaultTime);

// The two-digit-year window (years counted back from the current one).
inline constexpr int kTwoDigitYearCenturyWindow = 50;
int ExpandTwoDigitYear(int yy, int currentYear, int window = kTwoDigitYearCenturyWindow);
int ExpandTwoDigitYear(int yy);
int CurrentYear();

// The local time of a file time (seconds since 1970); 0 for 0.
TFilterDateTime FileTimeToLocalDateTime(int64_t unixSeconds);
// Both bounds inclusive; a bound of 0 is no bound.
bool InDateRange(TFilterDateTime t, TFilterDateTime lower, TFilterDateTime upper);

// The name alone for an empty folder; folder + name when the folder ends in "/"; else
// folder + "/" + name.
std::string JoinPath(const std::string& folder, const std::string& name);
// The part after the last "/" (the whole path without one).
std::string ExtractNamePart(const std::string& path);
// Everything up to the last "/", keeping that "/" only when it follows another "/" or is
// the root, so "/db//*.dat" gives "/db//" and "/db/*.dat" gives "/db".
std::string ExtractFolderPart(const std::string& path);
bool IsDirectoryPath(const std::string& path);
bool HasWildcard(const std::string& mask);
bool MatchesMask(const std::string& name, const std::string& mask);

}  // namespace tessary
