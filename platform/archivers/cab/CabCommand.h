#pragma once
// The command lines the CAB library accepts (split by the rule of ArchiverCommandLine.h):
//
//   -a [switches] "archive" ["base/"] names...     pack the named files
//   -x [switches] "archive" ["destination/"] [entries...]   extract (all when none named)
//   [switches] "archive" "entry"                   ExtractMem: the one entry into memory
//
// Switches: -o (replace existing files), -i (no progress window), -r (recurse into folders),
// -j (drop folder names), -q (quiet), -h"folder/" (work folder). Entries are always stored
// and extracted under their base names and existing files always replaced, and the library
// never shows a window, so -o, -i, -j and -h are accepted without further effect.
// Anything else is refused with a message naming it.
#include <string>
#include <string_view>
#include <vector>

namespace tessary::cab {

enum class CabCommandKind { kMemory, kAdd, kExtract };

struct CabCommand {
  CabCommandKind kind = CabCommandKind::kMemory;
  bool overwrite = false, noProgress = false, recurse = false, junkPaths = false, quiet = false;
  std::string workFolder;
  std::string archive;
  std::string folder;  // base (-a) or destination (-x), with its "/"; empty when none given
  std::vector<std::string> names;  // "@file" names still unexpanded
};

// Throws CabError with ARCHIVER_ERROR_COMMAND_LINE.
CabCommand ParseCabCommand(std::string_view line, CabCommandKind expected);
// Reads a command's main-entry line: the kind comes from its first argument.
CabCommand ParseCabCommand(std::string_view line);

}  // namespace tessary::cab
