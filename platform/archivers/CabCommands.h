#pragma once
// What the CAB library's entries do, in C++: each throws CabError with the result code and
// the line for the output buffer; the exported C entries catch it.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/archivers/CabCommand.h"

namespace tessary::cab {

// Packs (-a) or extracts (-x); the returned text lists the files done, one a line, empty
// with -q.
std::string RunCabCommand(const CabCommand& command);

// The entry names of a listing, converted to UTF-8.
std::string EntryNameUtf8(const std::string& stored, uint16_t attribs);

// Local DOS date and time to a file time (100 ns since 1601, UTC), and back.
uint64_t DosToFileTime(uint16_t date, uint16_t time);
void UnixToDos(int64_t seconds, uint16_t& date, uint16_t& time);

// Whether a UTF-8 name matches a pattern with "*" and "?", ASCII letter case ignored;
// "*.*" matches every name, as on the original.
bool MatchesWild(const std::string& name, const std::string& pattern);

}  // namespace tessary::cab
