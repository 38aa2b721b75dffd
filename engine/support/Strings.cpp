#include "engine/support/Strings.h"

#include <cstring>
#include <new>

#include "engine/support/CodePage.h"
#include "engine/support/LikeMatcher.h"
#include "engine/support/LiteralSearch.h"

namespace peldan {

// ---- character sets

std::string CharSetToString(const TCharSet& set) {
  std::string s;
  for (int c = 1; c < 256; ++c)
    if (CharSetContains(set, static_cast<uint8_t>(c))) s.push_back(static_cast<char>(c));
  return s;
}

void StringToCharSet(std::string_view text, TCharSet& set) noexcept {
  set.fill(0);
  for (char c : text) CharSetInclude(set, static_cast<uint8_t>(c));
}

TCharSet StringToCharSet(std::string_view text) noexcept {
  TCharSet set;
  StringToCharSet(text, set);
  return set;
}

bool IsWordSeparatorChar(char c) noexcept {
  return std::strchr("*+,-./:;<=>`\\", c) != nullptr && c != '\0';
}

// ---- pattern matching

int CompareCharsMB(TLocaleId locale, const char* a, const char* b) noexcept {
  int r = LocaleCompareChars(locale, *a, *b);
  if (r != 0 || !IsLeadByte(*a) || (a[1] == '\0' && b[1] == '\0')) return r;
  auto x = static_cast<uint8_t>(a[1]), y = static_cast<uint8_t>(b[1]);
  return x == y ? 0 : (x < y ? -1 : 1);
}

int CompareChars(TLocaleId locale, const char* a, const char* b) noexcept {
  return LocaleCompareChars(locale, *a, *b);
}

namespace {

// Characters compare equal under every locale only when their bytes are equal: asking the
// locale's collation for each pair decides nothing and cost most of a scan's time.
bool SameChar(const char* a, const char* b) noexcept {
  return *a == *b && (!IsLeadByte(static_cast<uint8_t>(*a)) || a[1] == b[1]);
}

// The plain matcher with one way back (to the last "%"): no allocation, so the fastest on the
// short values of most rows, but its work grows with value length times pattern length.
bool MatchLikeBacktracking(std::string_view v, std::string_view p, char escape) noexcept {
  size_t vi = 0, pi = 0;
  bool hasBack = false;
  size_t backP = 0, backV = 0;
  // A rest made only of "%" matches anything, also when the value is used up. Asked at every
  // step, so it looks further only at a "%".
  auto restIsRun = [&](size_t q) {
    if (q >= p.size() || p[q] != '%' || escape == '%') return false;
    return p.find_first_not_of('%', q) == std::string_view::npos;
  };
  for (;;) {
    if (restIsRun(pi)) return true;
    if (vi >= v.size() && pi >= p.size()) return true;
    bool matched = false;
    if (vi < v.size() && pi < p.size()) {
      char pc = p[pi];
      if (escape != '\0' && pc == escape) {
        ++pi;
        if (pi < p.size() && SameChar(v.data() + vi, p.data() + pi)) {
          vi = NextCharOffset(v, vi);
          pi = NextCharOffset(p, pi);
          matched = true;
        }
      } else if (pc == '%') {
        hasBack = true;
        backP = pi;
        ++pi;
        // A character the pattern takes as itself next: where the value has none the match
        // fails at once, so the way back starts at the next place that has one.
        if (pi < p.size() && p[pi] != '%' && p[pi] != '_' && p[pi] != escape) {
          while (vi < v.size() && !SameChar(v.data() + vi, p.data() + pi))
            vi = NextCharOffset(v, vi);
        }
        backV = vi;
        matched = true;
      } else if (pc == '_') {
        vi = NextCharOffset(v, vi);
        ++pi;
        matched = true;
      } else if (SameChar(v.data() + vi, p.data() + pi)) {
        vi = NextCharOffset(v, vi);
        pi = NextCharOffset(p, pi);
        matched = true;
      }
    }
    if (matched) continue;
    if (!hasBack || backV >= v.size()) return false;
    pi = backP;
    vi = NextCharOffset(v, backV);
    hasBack = false;
  }
}

// Value length times pattern length up to which the backtracking matcher is used.
constexpr size_t kShortMatchWork = 16 * 1024;

}  // namespace

bool MatchLike(TLocaleId, const char* value, const char* pattern, char escape) noexcept {
  if (value == nullptr || pattern == nullptr) return false;
  const std::string_view v(value), p(pattern);
  // The locale decides nothing in either matcher: see SameChar.
  if (p.empty() || v.size() <= kShortMatchWork / p.size()) {
    return MatchLikeBacktracking(v, p, escape);
  }
  try {
    return TLikeMatcher(p, escape).Matches(v);
  } catch (...) {
    return false;  // no memory for a value of this size
  }
}

namespace {

class PatternMatcher {
 public:
  PatternMatcher(std::string_view value, std::string_view pattern, bool sqlStyle,
                 std::string_view escape, bool caseSensitive)
      : v_(value),
        p_(pattern),
        run_(sqlStyle ? '%' : '*'),
        sql_(sqlStyle),
        escape_(escape),
        caseSensitive_(caseSensitive),
        memo_((value.size() + 1) * (pattern.size() + 1), 0) {}

  bool Match(size_t vi, size_t pi) {
    std::string_view pat = p_.substr(pi);
    if (pat.size() == 1 && pat[0] == run_) return true;
    // An empty value matches an empty pattern, or one made only of run wildcards.
    if (vi >= v_.size()) return pat.find_first_not_of(run_) == std::string_view::npos;
    uint8_t& m = memo_[vi * (p_.size() + 1) + pi];
    if (m == 0) m = Step(vi, pi) ? 2 : 1;
    return m == 2;
  }

 private:
  bool SameChar(size_t vi, size_t pi) const {
    uint16_t a = CharCodeAt(v_, vi), b = CharCodeAt(p_, pi);
    if (!caseSensitive_) {
      a = UpperCaseCode(a);
      b = UpperCaseCode(b);
    }
    return a == b;
  }

  bool Step(size_t vi, size_t pi) {
    if (pi >= p_.size()) return false;
    size_t pnext = NextCharOffset(p_, pi);
    if (!escape_.empty() && p_.substr(pi, pnext - pi) == escape_ && pnext < p_.size()) {
      return SameChar(vi, pnext) && Match(NextCharOffset(v_, vi), NextCharOffset(p_, pnext));
    }
    if (p_[pi] == run_) return Match(vi, pnext) || Match(NextCharOffset(v_, vi), pi);
    if (sql_ && p_[pi] == '_') return Match(NextCharOffset(v_, vi), pnext);
    return SameChar(vi, pi) && Match(NextCharOffset(v_, vi), pnext);
  }

  std::string_view v_, p_;
  char run_;
  bool sql_;
  std::string_view escape_;
  bool caseSensitive_;
  std::vector<uint8_t> memo_;  // 0 unknown, 1 false, 2 true: keeps "*a*a*a*b" linear enough
};

}  // namespace

bool MatchesPattern(std::string_view value, std::string_view pattern, bool sqlStyle,
                    std::string_view escape, bool caseSensitive) {
  // Names are short strings; the bound also bounds the matcher's table.
  value = value.substr(0, CutToByteWidth(value, 255));
  pattern = pattern.substr(0, CutToByteWidth(pattern, 255));
  PatternMatcher m(value, pattern, sqlStyle, escape, caseSensitive);
  return m.Match(0, 0);
}

// ---- splitting and lists

void SplitFirst(std::string& text, std::string_view separator, std::string& head) {
  size_t at = separator.empty() ? std::string::npos : text.find(separator);
  if (at == std::string::npos) {
    head = std::move(text);
    text.clear();
  } else {
    head = text.substr(0, at);
    text.erase(0, at + separator.size());
  }
}

void SplitStringToList(std::string_view text, std::string_view separator,
                       std::vector<std::string>& list) {
  // As repeated SplitFirst, without copying the rest each time; the items are counted first,
  // so that a long list is not moved as it grows.
  list.clear();
  size_t items = 0;
  for (size_t from = 0; from < text.size(); ++items) {
    const size_t at = separator.empty() ? std::string_view::npos : text.find(separator, from);
    if (at == std::string_view::npos) break;
    from = at + separator.size();
  }
  list.reserve(items + 1);
  size_t from = 0;
  while (from < text.size()) {
    const size_t at = separator.empty() ? std::string_view::npos : text.find(separator, from);
    if (at == std::string_view::npos) {
      list.emplace_back(text.substr(from));
      break;
    }
    list.emplace_back(text.substr(from, at - from));
    from = at + separator.size();
  }
}

bool StringListsEqual(TLocaleId locale, const std::vector<std::string>* a,
                      const std::vector<std::string>* b) noexcept {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i)
    if (LocaleCompareStrings(locale, (*a)[i], (*b)[i], true) != 0) return false;
  return true;
}

// ---- plain byte strings

std::string PadLeft(std::string_view text, size_t width, char c) {
  std::string r;
  if (text.size() < width) r.assign(width - text.size(), c);
  r.append(text);
  return r;
}

std::string RepeatString(std::string_view text, int count) {
  std::string r;
  if (count <= 0 || text.empty()) return r;
  if (static_cast<size_t>(count) > kMaxValueSize / text.size()) {
    throw std::bad_alloc();
  }
  r.reserve(text.size() * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) r.append(text);
  return r;
}

std::string CopyLeft(std::string_view text, size_t count) {
  return std::string(text.substr(0, count));
}

std::string CopyTail(std::string_view text, size_t count) {
  return std::string(count >= text.size() ? text : text.substr(text.size() - count));
}

std::string CopyMid(std::string_view text, size_t start, size_t count) {
  if (start < 1) start = 1;
  if (start > text.size()) return {};
  return std::string(text.substr(start - 1, count));
}

size_t PosOf(std::string_view sub, std::string_view text) noexcept {
  if (sub.empty()) return 0;
  size_t at = text.find(sub);
  return at == std::string_view::npos ? 0 : at + 1;
}

size_t LastPosOf(std::string_view sub, std::string_view text) noexcept {
  if (sub.empty()) return 0;
  size_t at = text.rfind(sub);
  return at == std::string_view::npos ? 0 : at + 1;
}

// ---- zero-terminated values

void TrimLeadingChar(char* text, char c) noexcept {
  if (text == nullptr || c == '\0') return;
  size_t n = std::strlen(text), i = 0;
  // A lead-byte value in c would start a double-byte character here: never cut it in half.
  while (i < n && text[i] == c && CharLengthAt({text, n}, i) == 1) ++i;
  if (i > 0) std::memmove(text, text + i, n - i + 1);
}

void TrimTrailingChar(char* text, char c) noexcept {
  if (text == nullptr || c == '\0') return;
  std::string_view s(text);
  size_t keep = 0;  // end of the last character that is not a lone c
  for (size_t i = 0; i < s.size();) {
    size_t n = CharLengthAt(s, i);
    if (!(n == 1 && s[i] == c)) keep = i + n;
    i += n;
  }
  text[keep] = '\0';
}

void TrimChar(char* text, char c) noexcept {
  TrimLeadingChar(text, c);
  TrimTrailingChar(text, c);
}

std::string CopyLeftChars(std::string_view text, size_t n) {
  return std::string(text.substr(0, CutToByteWidth(text, n)));
}

std::string CopyTailChars(std::string_view text, size_t n) {
  if (n >= text.size()) return std::string(text);
  size_t start = text.size() - n;
  size_t i = 0;
  while (i < start) i = NextCharOffset(text, i);
  return std::string(text.substr(i));
}

std::string RepeatChars(std::string_view text, int n) {
  return RepeatString(text, n < 2 ? 1 : n);
}

namespace {

// The occurrences of sub in text that start on a character boundary, in rising order. Both the
// search and the walk over characters only move forward, so all of them cost O(text + sub).
class TBoundarySearch {
 public:
  TBoundarySearch(std::string_view sub, std::string_view text)
      : sub_(sub), text_(text), fail_(sub.size()) {
    TLiteralSearch<char>::Prepare(sub.data(), sub.size(), fail_.data());
  }

  // The next occurrence at or after from (from never decreases), or npos.
  size_t Next(size_t from) {
    if (walk_ < from) walk_ = from;
    for (;;) {
      const size_t at =
          search_.Next(sub_.data(), sub_.size(), fail_.data(), text_.data(), text_.size(), from);
      if (at == TLiteralSearch<char>::npos) return std::string_view::npos;
      // Walk characters up to the candidate: it counts only when it starts one.
      while (walk_ < at) walk_ = NextCharOffset(text_, walk_);
      if (walk_ == at) return at;
      from = at + 1;
    }
  }

 private:
  std::string_view sub_, text_;
  std::vector<uint32_t> fail_;
  TLiteralSearch<char> search_;
  size_t walk_ = 0;
};

}  // namespace

size_t PositionOf(std::string_view sub, std::string_view text) noexcept {
  try {
    size_t at = TBoundarySearch(sub, text).Next(0);
    return at == std::string_view::npos ? 0 : at + 1;
  } catch (...) {
    return 0;
  }
}

size_t OccurrenceCount(std::string_view sub, std::string_view text) noexcept {
  try {
    TBoundarySearch search(sub, text);
    size_t count = 0;
    for (size_t at = search.Next(0); at != std::string_view::npos;
         at = search.Next(at + sub.size()))
      ++count;
    return count;
  } catch (...) {
    return 0;
  }
}

size_t ReplacedLength(std::string_view oldText, std::string_view newText,
                      std::string_view text) noexcept {
  size_t n = OccurrenceCount(oldText, text);
  return text.size() - n * oldText.size() + n * newText.size();
}

std::string ReplaceAll(std::string_view oldText, std::string_view newText, std::string_view text) {
  if (oldText == newText) return std::string(text);
  std::string r;
  r.reserve(ReplacedLength(oldText, newText, text));
  size_t from = 0;
  TBoundarySearch search(oldText, text);
  for (size_t at = search.Next(0); at != std::string_view::npos; at = search.Next(from)) {
    r.append(text.substr(from, at - from));
    r.append(newText);
    from = at + oldText.size();
  }
  r.append(text.substr(from));
  return r;
}

// ---- names

std::string SqlTypeName(int type, int subType, int size, int scale) {
  auto n = [](int v) { return std::to_string(v); };
  switch (type) {
    case 1:
      if (subType == 31) return "CHAR(" + n(size - 1) + ")";
      if (subType == 32) return "WIDECHAR(" + n(size - 1) + ")";
      if (subType == 50) return "GUID";
      return "VARCHAR(" + n(size - 1) + ")";
    case 2:
      return "DATE";
    case 3:
      return subType == 22 ? "MEMO" : subType == 26 ? "GRAPHIC" : "BLOB";
    case 4:
      return "BOOLEAN";
    case 5:
      return "SMALLINT";
    case 6:
      return subType == 29 ? "AUTOINC" : "INTEGER";
    case 7:
      return subType == 21 ? "MONEY" : "FLOAT";
    case 8:
      return "DECIMAL(0," + n(scale) + ")";
    case 9:
      return "BYTES(" + n(size) + ")";
    case 10:
      return "TIME";
    case 11:
      return "TIMESTAMP";
    case 12:
      return "WORD";
    case 15:
      return "VARBYTES(" + n(size) + ")";
    case 18:
      return "LARGEINT";
    default:
      return {};
  }
}

namespace {

// The name of value in a table of names that starts at first; empty outside it.
template <size_t N>
std::string NameAt(const char* const (&names)[N], int value, int first = 0) {
  if (value < first || static_cast<size_t>(value - first) >= N) return {};
  return names[value - first];
}

}  // namespace

std::string OptimizationLevelName(int level) {
  static const char* const names[] = {"UN-OPTIMIZED", "PARTIALLY-OPTIMIZED", "OPTIMIZED"};
  return NameAt(names, level);
}

std::string JoinTypeName(int kind) {
  static const char* const names[] = {"CARTESIAN JOIN", "INNER JOIN", "LEFT OUTER JOIN"};
  return NameAt(names, kind);
}

std::string SetOperationName(int kind) {
  static const char* const names[] = {"UNION",         "UNION ALL", "INTERSECT",
                                      "INTERSECT ALL", "EXCEPT",    "EXCEPT ALL"};
  return NameAt(names, kind, 1);
}

}  // namespace peldan
