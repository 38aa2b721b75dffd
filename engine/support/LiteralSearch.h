#pragma once
// Linear-time search for a literal run in a long text (a memo may be megabytes, and filters
// search it on every row): the text is read once, never re-read per candidate position.

#include <cstddef>
#include <vector>

namespace peldan {

// Finds the occurrences of a fixed run of units (bytes or character codes) in one text, in rising
// order: each call asks for the first one that starts at or after a position, and the positions
// asked must not decrease. Knuth-Morris-Pratt, so the whole text costs O(text + run).
template <class T>
class TLiteralSearch {
 public:
  TLiteralSearch(const T* run, std::size_t runLength, const T* text, std::size_t textLength)
      : run_(run), m_(runLength), text_(text), n_(textLength), fail_(runLength, 0) {
    for (std::size_t i = 1, k = 0; i < m_; ++i) {
      while (k > 0 && run_[i] != run_[k]) k = fail_[k - 1];
      if (run_[i] == run_[k]) ++k;
      fail_[i] = k;
    }
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The start of the first occurrence at or after from, or npos. An empty run never occurs.
  std::size_t Next(std::size_t from) {
    if (m_ == 0 || from >= n_ || n_ - from < m_) return npos;
    if (found_ != npos && found_ >= from) return found_;
    if (from > at_) {
      // Nothing before from may count: start afresh there.
      at_ = from;
      matched_ = 0;
    }
    while (at_ < n_) {
      const T c = text_[at_++];
      while (matched_ > 0 && c != run_[matched_]) matched_ = fail_[matched_ - 1];
      if (c == run_[matched_]) ++matched_;
      if (matched_ == m_) {
        const std::size_t start = at_ - m_;
        matched_ = fail_[m_ - 1];
        if (start >= from) return found_ = start;
      }
    }
    found_ = npos;
    return npos;
  }

 private:
  const T* run_;
  std::size_t m_;
  const T* text_;
  std::size_t n_;
  std::vector<std::size_t> fail_;
  std::size_t at_ = 0;        // next text unit to read
  std::size_t matched_ = 0;   // units of the run matched ending just before at_
  std::size_t found_ = npos;  // the last occurrence given out
};

}  // namespace peldan
