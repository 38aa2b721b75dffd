#pragma once
// The LHA command lines the program sends (see ArchiverCommandLine.h for the splitting):
//
//   u [switches] archive [base/] names...   pack the files into the archive (made or updated)
//   x [switches] archive [destination/] [patterns...]   extract (every entry without patterns)
//
// Switches: -+, -a, -c, -m, -n, -p, -r, -x, -jso, -jse, each but -+ with an optional
// number. Only -c changes what happens: with -c0 (or none) u keeps an entry that is not
// older than the file of the same name. Entries are stored and extracted under base names.
// A name "@file" stands for the names in that response file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archivers/ArchiverOutput.h"

namespace tessary::lzh {

struct TLhaCommandLine {
  char command = 0;      // 'u' or 'x'; 0 for a memory extraction, which has none
  int compareTimes = 1;  // -c0: compare; -c1: replace regardless
  std::string archive;
  std::string base;  // base or destination folder, ending in "/"; empty: none
  std::vector<std::string> names;
};

// ARCHIVER_OK, or an error with its line in out.
int ParseLhaCommandLine(std::string_view line, bool withCommand, TLhaCommandLine& cmd,
                        archivers::TArchiverOutput& out);

// Runs a command line of the main entry.
int RunLhaCommand(std::string_view line, archivers::TArchiverOutput& out);

// Extracts the first entry matching the line's one name into the buffer (at most size
// bytes; the entry is still checked whole).
int ExtractLhaToMemory(std::string_view line, uint8_t* buffer, uint32_t size, uint64_t* fileTime,
                       uint16_t* attributes, uint32_t* writtenSize,
                       archivers::TArchiverOutput& out);

}  // namespace tessary::lzh
