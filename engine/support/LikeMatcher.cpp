/*
 * Compiles a pattern once, in the constructor, into segments of 16-bit character codes, and then
 * tests values against them without changing the matcher. Matches turns the value into the same
 * codes, checks the first segment at the start and the last at the end, and leaves the stretch
 * between to FindLeftmost, one middle segment after another. The searches there read the failure
 * tables that PrepareRuns fills, so a segment must be prepared before it is matched.
 */
#include "engine/support/LikeMatcher.h"

#include "engine/support/CodePage.h"
#include "engine/support/LiteralSearch.h"

namespace peldan {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

TLikeMatcher::TLikeMatcher(std::string_view p, char escape) {
  // The whole pattern as codes first, "%" as kRunMark, so each segment is sized once.
  constexpr std::uint32_t kRunMark = 0x10000;
  std::vector<std::uint32_t> all;
  all.reserve(p.size());
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    // Tested before the wildcards, so that an escaped "%" or "_" falls through to the literal path
    // below.
    if (escape != '\0' && c == escape) {
      ++i;
      if (i >= p.size()) {
        // Leaves segments_ empty, which is why Matches must test never_ before it touches
        // segments_.front().
        never_ = true;
        return;
      }
    } else if (c == '%') {
      all.push_back(kRunMark);
      ++i;
      continue;
    } else if (c == '_') {
      all.push_back(kAnyChar);
      ++i;
      continue;
    }
    // Stepping by whole characters keeps a trail byte of 0x5F from being taken for "_".
    const std::size_t next = NextCharOffset(p, i);
    std::uint32_t code = static_cast<std::uint8_t>(p[i]);
    if (next - i == 2) code = code << 8 | static_cast<std::uint8_t>(p[i + 1]);
    all.push_back(code);
    i = next;
  }
  // "a%%b" gives "a", an empty segment and "b"; an empty pattern still gives one empty segment,
  // which matches only an empty value.
  for (std::size_t k = 0;;) {
    std::size_t end = k;
    while (end < all.size() && all[end] != kRunMark) ++end;
    TSegment& segment = segments_.emplace_back();
    segment.Codes.assign(all.begin() + static_cast<std::ptrdiff_t>(k),
                         all.begin() + static_cast<std::ptrdiff_t>(end));
    PrepareRuns(segment);
    if (end >= all.size()) break;
    k = end + 1;
  }
}

void TLikeMatcher::PrepareRuns(TSegment& segment) {
  const std::vector<TCode>& codes = segment.Codes;
  segment.Fail.resize(codes.size());
  segment.Runs.reserve((codes.size() + 1) / 2);
  for (std::size_t k = 0; k < codes.size();) {
    if (codes[k] == kAnyChar) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < codes.size() && codes[end] != kAnyChar) ++end;
    // "ab_c" gives the runs {0, 2} and {3, 1}.
    segment.Runs.push_back(
        TRun{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(end - k)});
    TLiteralSearch<TCode>::Prepare(codes.data() + k, end - k, segment.Fail.data() + k);
    k = end;
  }
}

// Must build codes exactly as the constructor does, since the two are compared directly.
void TLikeMatcher::ToCodes(std::string_view text, std::vector<TCode>& codes) {
  codes.clear();
  codes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t next = NextCharOffset(text, i);
    TCode code = static_cast<std::uint8_t>(text[i]);
    if (next - i == 2)
      code = static_cast<TCode>(code << 8 | static_cast<std::uint8_t>(text[i + 1]));
    codes.push_back(code);
    i = next;
  }
}

bool TLikeMatcher::MatchesAt(const TSegment& segment, const std::vector<TCode>& value,
                             std::size_t at) {
  // The first test keeps the subtraction in the second from wrapping.
  if (at > value.size() || value.size() - at < segment.Codes.size()) return false;
  for (std::size_t k = 0; k < segment.Codes.size(); ++k) {
    if (segment.Codes[k] != kAnyChar && segment.Codes[k] != value[at + k]) return false;
  }
  return true;
}

std::size_t TLikeMatcher::FindLeftmost(const TSegment& segment, const std::vector<TCode>& value,
                                       std::size_t from, std::size_t limit) {
  const std::size_t length = segment.Codes.size();
  if (from > limit || limit - from < length) return kNone;
  // Each run's search is asked for rising positions only, since the start only moves right.
  std::vector<TLiteralSearch<TCode>> searches(segment.Runs.size());
  std::size_t start = from;
  for (std::size_t r = 0; r < segment.Runs.size();) {
    const TRun& run = segment.Runs[r];
    const std::size_t want = start + run.Offset;
    const std::size_t got =
        searches[r].Next(segment.Codes.data() + run.Offset, run.Length,
                         segment.Fail.data() + run.Offset, value.data(), limit, want);
    if (got == TLiteralSearch<TCode>::npos) return kNone;
    if (got == want) {
      ++r;
      continue;
    }
    // This run occurs nowhere between want and got, so no earlier start can match; the runs before
    // it must be checked again at the new one. For "a_b" in "axaab", "b" is wanted at 2 but found
    // at 4, so the start moves from 0 to 2, where both runs fit.
    start = got - run.Offset;
    r = 0;
  }
  // A trailing "_" belongs to no run, so its room is checked here: "a_" fails when "a" is the last
  // code before limit.
  return limit - start >= length ? start : kNone;
}

bool TLikeMatcher::Matches(std::string_view text) const {
  if (never_) return false;
  std::vector<TCode> value;
  ToCodes(text, value);
  const TSegment& head = segments_.front();
  if (!MatchesAt(head, value, 0)) return false;
  if (segments_.size() == 1) return head.Codes.size() == value.size();
  const TSegment& tail = segments_.back();
  std::size_t pos = head.Codes.size();
  // Head and tail may not share characters: "ab%ba" rejects "aba", where one code is left for a
  // tail of two.
  if (value.size() - pos < tail.Codes.size()) return false;
  const std::size_t limit = value.size() - tail.Codes.size();
  if (!MatchesAt(tail, value, limit)) return false;
  for (std::size_t s = 1; s + 1 < segments_.size(); ++s) {
    const std::size_t at = FindLeftmost(segments_[s], value, pos, limit);
    if (at == kNone) return false;
    pos = at + segments_[s].Codes.size();
  }
  return true;
}

}  // namespace peldan
