#pragma once
// Text comparison and case mapping under a locale identifier, independent of the process
// locale. Locale 0 compares bytes (case-insensitive comparison upper-cases first with the
// fixed code-page case table). Every other locale compares with the engine's own built-in
// collation, so stored index order never depends on the system's libraries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace peldan {

using TLocaleId = uint32_t;

// -1, 0 or 1. maxLength 0 compares the whole zero-terminated texts; otherwise at most
// maxLength bytes of each (and never past a terminating zero).
int LocaleCompareStrings(TLocaleId locale, const char* a, const char* b, size_t maxLength,
                         bool ignoreCase) noexcept;
// The same on counted texts (a zero byte inside ends the text).
int LocaleCompareStrings(TLocaleId locale, std::string_view a, std::string_view b,
                         bool ignoreCase) noexcept;
// The same on texts already cut at their first zero byte, which are not looked through again.
int LocaleCompareTexts(TLocaleId locale, std::string_view a, std::string_view b,
                       bool ignoreCase) noexcept;

// One byte each; case counts.
int LocaleCompareChars(TLocaleId locale, char a, char b) noexcept;

// In place, zero-terminated; never touches a trail byte.
void LocaleUpperCase(TLocaleId locale, char* text) noexcept;
void LocaleLowerCase(TLocaleId locale, char* text) noexcept;

// Names and keywords: case-insensitive under the fixed code-page case table, byte order.
int CompareShortText(std::string_view a, std::string_view b) noexcept;
inline bool SameText(std::string_view a, std::string_view b) noexcept {
  return CompareShortText(a, b) == 0;
}

// True for 0 and for the locales of the built-in table.
bool IsLocaleInstalled(TLocaleId locale) noexcept;

constexpr uint32_t MakeLongWord(uint16_t low, uint16_t high) noexcept {
  return static_cast<uint32_t>(high) << 16 | low;
}
constexpr uint16_t MakeLanguageId(uint16_t primary, uint16_t sub) noexcept {
  return static_cast<uint16_t>(sub << 10 | primary);
}
constexpr uint16_t PrimaryLanguageId(uint32_t id) noexcept {
  return id & 0x3FF;
}
constexpr uint16_t SubLanguageId(uint32_t id) noexcept {
  return (id >> 10) & 0x3F;
}

// One locale known to the engine besides locale 0 ("ANSI Standard", which the engine object
// puts in front of these itself).
struct TBuiltInLocale {
  TLocaleId Id;
  std::string_view DisplayName;
  std::string_view Abbreviation;
};
// Sorted by display name.
std::span<const TBuiltInLocale> BuiltInLocales() noexcept;

// The 256-byte collation table: entries 0..30 hold bytes 0..30, entries 31..255 the bytes
// 31..255 ordered by LocaleCompareChars (identity for locale 0).
std::array<uint8_t, 256> LocaleSortTable(TLocaleId locale) noexcept;

}  // namespace peldan
