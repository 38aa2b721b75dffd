#include "engine/support/Locales.h"

#include <algorithm>
#include <cstring>

#include "engine/support/CodePage.h"

namespace peldan {

namespace {

std::string_view UpToZero(std::string_view s) noexcept {
  size_t z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

std::string_view Bounded(const char* p, size_t maxLength) noexcept {
  if (p == nullptr) return {};
  size_t n = maxLength == 0 ? std::strlen(p) : strnlen(p, maxLength);
  return {p, n};
}

// Yields the bytes of a text as the code-page case table upper-cases them.
class FoldedBytes {
 public:
  explicit FoldedBytes(std::string_view s) : s_(s) {}
  bool AtEnd() const { return !pending_ && i_ >= s_.size(); }
  uint8_t Next() {
    if (pending_) {
      pending_ = false;
      return trail_;
    }
    size_t n = CharLengthAt(s_, i_);
    uint16_t code = UpperCaseCode(CharCodeAt(s_, i_));
    i_ += n;
    if (n == 2) {
      pending_ = true;
      trail_ = static_cast<uint8_t>(code & 0xFF);
      return static_cast<uint8_t>(code >> 8);
    }
    return static_cast<uint8_t>(code);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  bool pending_ = false;
  uint8_t trail_ = 0;
};

int CompareBytewise(std::string_view a, std::string_view b, bool ignoreCase) noexcept {
  if (!ignoreCase) {
    size_t n = std::min(a.size(), b.size());
    int r = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (r != 0) return r < 0 ? -1 : 1;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
  FoldedBytes fa(a), fb(b);
  while (!fa.AtEnd() && !fb.AtEnd()) {
    uint8_t x = fa.Next(), y = fb.Next();
    if (x != y) return x < y ? -1 : 1;
  }
  if (fa.AtEnd() && fb.AtEnd()) return 0;
  return fa.AtEnd() ? -1 : 1;
}

// The built-in collation. Primary level: control characters, then blanks and punctuation,
// digits, letters (case folded), other single-byte characters (half-width katakana), then
// double-byte characters in code order (case folded). Second level: lower case before upper
// case. The weights are one-to-one apart from case, so only identical texts compare equal
// when case counts: an index on a unique key never sees two different texts as equal.
uint32_t PrimaryWeight(uint16_t code, bool doubleByte) noexcept {
  if (doubleByte) return 6u << 16 | UpperCaseCode(code);
  uint8_t b = static_cast<uint8_t>(code);
  if (b < 0x20 || b == 0x7F) return 1u << 16 | b;
  if (b >= '0' && b <= '9') return 3u << 16 | b;
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return 4u << 16 | UpperCaseCode(b);
  if (b < 0x80) return 2u << 16 | b;
  // A lead byte standing alone sorts just below the double-byte characters it starts, so
  // that the order of single bytes (the collation table) agrees with the order of texts.
  if (IsLeadByte(b)) return 6u << 16 | static_cast<uint32_t>(b) << 8;
  return 5u << 16 | b;
}

int CompareCollated(std::string_view a, std::string_view b, bool ignoreCase) noexcept {
  size_t i = 0, j = 0;
  int caseDiff = 0;
  while (i < a.size() && j < b.size()) {
    size_t na = CharLengthAt(a, i), nb = CharLengthAt(b, j);
    uint16_t ca = CharCodeAt(a, i), cb = CharCodeAt(b, j);
    uint32_t wa = PrimaryWeight(ca, na == 2), wb = PrimaryWeight(cb, nb == 2);
    if (wa != wb) return wa < wb ? -1 : 1;
    if (caseDiff == 0 && !ignoreCase) {
      bool ua = IsUpperCaseCode(ca), ub = IsUpperCaseCode(cb);
      if (ua != ub) caseDiff = ua ? 1 : -1;
    }
    i += na;
    j += nb;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return caseDiff;
}

constexpr TBuiltInLocale kLocales[] = {
    {0x0409, "English (United States)", "ENU"},
    {0x0411, "Japanese", "JPN"},
};

}  // namespace

int LocaleCompareStrings(TLocaleId locale, std::string_view a, std::string_view b,
                         bool ignoreCase) noexcept {
  return LocaleCompareTexts(locale, UpToZero(a), UpToZero(b), ignoreCase);
}

int LocaleCompareTexts(TLocaleId locale, std::string_view a, std::string_view b,
                       bool ignoreCase) noexcept {
  return locale == 0 ? CompareBytewise(a, b, ignoreCase) : CompareCollated(a, b, ignoreCase);
}

int LocaleCompareStrings(TLocaleId locale, const char* a, const char* b, size_t maxLength,
                         bool ignoreCase) noexcept {
  if (a == nullptr) return b == nullptr ? 0 : 1;
  return LocaleCompareStrings(locale, Bounded(a, maxLength), Bounded(b, maxLength), ignoreCase);
}

int LocaleCompareChars(TLocaleId locale, char a, char b) noexcept {
  auto x = static_cast<uint8_t>(a), y = static_cast<uint8_t>(b);
  if (x == y) return 0;
  if (locale == 0) return x < y ? -1 : 1;
  uint32_t wa = PrimaryWeight(x, false), wb = PrimaryWeight(y, false);
  if (wa != wb) return wa < wb ? -1 : 1;
  return IsUpperCaseCode(x) ? 1 : -1;
}

void LocaleUpperCase(TLocaleId, char* text) noexcept {
  if (text) UpperCaseText(text);
}

void LocaleLowerCase(TLocaleId, char* text) noexcept {
  if (text) LowerCaseText(text);
}

int CompareShortText(std::string_view a, std::string_view b) noexcept {
  return CompareBytewise(a, b, true);
}

bool IsLocaleInstalled(TLocaleId locale) noexcept {
  if (locale == 0) return true;
  return std::any_of(std::begin(kLocales), std::end(kLocales),
                     [locale](const TBuiltInLocale& l) { return l.Id == locale; });
}

std::span<const TBuiltInLocale> BuiltInLocales() noexcept {
  return kLocales;
}

std::array<uint8_t, 256> LocaleSortTable(TLocaleId locale) noexcept {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  if (locale != 0) {
    std::stable_sort(t.begin() + 31, t.end(), [locale](uint8_t x, uint8_t y) {
      return LocaleCompareChars(locale, static_cast<char>(x), static_cast<char>(y)) < 0;
    });
  }
  return t;
}

}  // namespace peldan
