#pragma once
// Linear-time search for a literal run in a long text (a memo may be megabytes, and filters
// search it on every row): the text is read once, never re-read per candidate position.

#include <cstddef>
#include <cstdint>

namespace peldan {

// Finds the occurrences of a fixed run of units (bytes or character codes) in one text, in rising
// order: each call asks for the first one that starts at or after a position, and the positions
// asked must not decrease. Knuth-Morris-Pratt, so the whole text costs O(text + run). The run,
// its failure table and the text belong to the caller, so that a pattern with many runs keeps
// only a few words of state per run.
template <class T>
class TLiteralSearch {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // fail[i]: the length of the longest proper border of run[0..i]; fail holds m entries.
  static void Prepare(const T* run, std::size_t m, std::uint32_t* fail) noexcept {
    if (m == 0) return;
    fail[0] = 0;
    for (std::size_t i = 1, k = 0; i < m; ++i) {
      while (k > 0 && run[i] != run[k]) k = fail[k - 1];
      if (run[i] == run[k]) ++k;
      fail[i] = static_cast<std::uint32_t>(k);
    }
  }

  // The start of the first occurrence at or after from, or npos. An empty run never occurs.
  std::size_t Next(const T* run, std::size_t m, const std::uint32_t* fail, const T* text,
                   std::size_t n, std::size_t from) noexcept {
    if (m == 0 || from >= n || n - from < m) return npos;
    if (found_ != npos && found_ >= from) return found_;
    if (from > at_) {
      // Nothing before from may count: start afresh there.
      at_ = from;
      matched_ = 0;
    }
    while (at_ < n) {
      const T c = text[at_++];
      while (matched_ > 0 && c != run[matched_]) matched_ = fail[matched_ - 1];
      if (c == run[matched_]) ++matched_;
      if (matched_ == m) {
        const std::size_t start = at_ - m;
        matched_ = fail[m - 1];
        if (start >= from) return found_ = start;
      }
    }
    found_ = npos;
    return npos;
  }

 private:
  std::size_t at_ = 0;        // next text unit to read
  std::size_t matched_ = 0;   // units of the run matched ending just before at_
  std::size_t found_ = npos;  // the last occurrence given out
};

}  // namespace peldan
