#pragma once
// SQL LIKE over CP932 text in time linear in the value for a given pattern.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace peldan {

// The pattern is cut at each "%" into segments; a segment is characters and "_" (any one
// character). The first segment must match at the start, the last at the end, and each one in
// between at its leftmost place after the one before: taking the leftmost place never loses a
// match, so nothing is retried. Within a segment the literal runs between "_" are found with
// linear-time searches that only move forward. Characters are compared whole, byte for byte.
class TLikeMatcher {
 public:
  // escape 0 = none; an escape character makes the next character literal, and a pattern that
  // ends in one matches nothing.
  TLikeMatcher(std::string_view pattern, char escape);

  bool Matches(std::string_view value) const;

 private:
  // A character: its byte for a single-byte one, lead << 8 | trail for a double (at least
  // 0x8100, as a lead byte is), so that equal codes are equal characters.
  using TCode = std::uint16_t;
  static constexpr TCode kAnyChar = 0xFFFF;  // above every double-byte code (leads end at FC)

  // A run of literal characters within a segment.
  struct TRun {
    std::uint32_t Offset;  // in the segment
    std::uint32_t Length;
  };

  struct TSegment {
    std::vector<TCode> Codes;  // kAnyChar for "_"
    std::vector<TRun> Runs;
    // The failure table of each run at the run's own offset (unused under "_").
    std::vector<std::uint32_t> Fail;
  };

  static void ToCodes(std::string_view text, std::vector<TCode>& codes);
  static void PrepareRuns(TSegment& segment);
  static bool MatchesAt(const TSegment& segment, const std::vector<TCode>& value, std::size_t at);
  // The leftmost start at or after from where the segment matches, or npos.
  // The leftmost start in from .. limit where the segment matches within the first limit codes,
  // or npos.
  static std::size_t FindLeftmost(const TSegment& segment, const std::vector<TCode>& value,
                                  std::size_t from, std::size_t limit);

  // One more than the "%"s of the pattern; the first is anchored at the start, the last at the
  // end (with no "%", the one segment is both).
  std::vector<TSegment> segments_;
  bool never_ = false;
};

}  // namespace peldan
