#pragma once
// What the CAB library's main entry does: packing and extraction. Each throws CabError
// with the result code and the subject of the output buffer's line.
#include <cstdint>
#include <string>

#include "platform/archivers/cab/CabCommand.h"

namespace tessary::cab {

// Packs (-a) or extracts (-x); the returned lines name the files done, none with -q.
std::string RunCabCommand(const CabCommand& command);

// Whether an entry matches a name of a command: entries hold base names, so only the last
// part of the name counts ("./-x.dat" names the entry "-x.dat"); "*" and "?" as wildcards.
bool MatchesEntryName(const std::string& pattern, const std::string& entryName);

// An entry's name in UTF-8 for listings and messages; false (with a printable form) when
// the stored bytes have no UTF-8 form, so the entry cannot be extracted under its name.
bool EntryNameUtf8(const std::string& stored, uint16_t attribs, std::string& name);

}  // namespace tessary::cab
