// Patterns and names reach these routines from filters and from remote clients.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/support/CodePage.h"
#include "engine/support/Locales.h"
#include "engine/support/Strings.h"

// The first byte serves both as the escape character and as the source of the option bits; the
// rest is halved into value and pattern, so 7 bytes split into 3 and 4.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char escape = static_cast<char>(data[0]);
  std::string all(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = all.size() / 2;
  std::string value = all.substr(0, cut), pattern = all.substr(cut);
  for (peldan::TLocaleId locale : {peldan::TLocaleId{0}, peldan::TLocaleId{0x0411}}) {
    // Passed as zero-terminated text, so a zero byte in the input ends it here, while
    // MatchesPattern below gets the full length.
    peldan::MatchLike(locale, value.c_str(), pattern.c_str(), escape);
    peldan::LocaleCompareStrings(locale, value.c_str(), pattern.c_str(), escape & 31, escape & 1);
  }
  // An escape of "%" (37) sets bit 0 but not bit 1: SQL style, ignoring case.
  peldan::MatchesPattern(value, pattern, escape & 1, std::string(1, escape), escape & 2);
  // A copy, because the next two calls edit in place and the later ones need the value unchanged.
  std::string text = value;
  peldan::TrimChar(text.data(), escape);
  peldan::UpperCaseText(text.data());
  // The cast keeps the count within 0..255; a negative char would otherwise become a huge size_t.
  peldan::CopyTailChars(value, static_cast<uint8_t>(escape));
  peldan::ReplaceAll(pattern.substr(0, 3), "xy", value);
  peldan::OccurrenceCount(pattern.substr(0, 2), value);
  peldan::Cp932ToUtf8(value);
  return 0;
}
