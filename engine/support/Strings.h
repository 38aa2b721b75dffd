#pragma once
// String helpers of the engine: wildcard matching (SQL LIKE and name masks), character sets,
// splitting, trimming and searching in values, and the names printed in query plans.
// Values are CP932 text; every routine steps over whole characters, so a trail byte that
// looks like "%", "_", "\" or a letter is never taken for one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/Locales.h"

namespace peldan {

// ---- bits and character sets

constexpr bool TestBit(uint32_t value, int index) noexcept {
  return (value >> (static_cast<unsigned>(index) & 31u)) & 1u;
}
constexpr void AssignBit(uint32_t& variable, int index, bool flag) noexcept {
  uint32_t mask = 1u << (static_cast<unsigned>(index) & 31u);
  variable = flag ? (variable | mask) : (variable & ~mask);
}

// 256 bits in eight 32-bit words; bit c set when character c is a member.
using TCharSet = std::array<uint32_t, 8>;

constexpr bool CharSetContains(const TCharSet& set, uint8_t c) noexcept {
  return TestBit(set[c >> 5], c);
}
constexpr void CharSetInclude(TCharSet& set, uint8_t c, bool member = true) noexcept {
  AssignBit(set[c >> 5], c, member);
}

// Members 1..255 in code order (0 is never included).
std::string CharSetToString(const TCharSet& set);
// The set of the text's characters; the set is cleared first.
void StringToCharSet(std::string_view text, TCharSet& set) noexcept;
TCharSet StringToCharSet(std::string_view text) noexcept;

// ---- character classes

constexpr bool IsDigitChar(char c) noexcept {
  return c >= '0' && c <= '9';
}
// "A"-"Z", "a"-"z", "_" and the bytes 128..254.
constexpr bool IsIdentStartChar(char c) noexcept {
  auto b = static_cast<uint8_t>(c);
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' || (b >= 128 && b <= 254);
}
constexpr bool IsIdentChar(char c) noexcept {
  return IsIdentStartChar(c) || IsDigitChar(c);
}
constexpr bool IsIdentSymbolChar(char c) noexcept {
  return c == '!' || c == '$' || c == '@';
}
bool IsWordSeparatorChar(char c) noexcept;

// ---- pattern matching

// SQL LIKE on zero-terminated texts; escape 0 = none.
bool MatchLike(TLocaleId locale, const char* value, const char* pattern, char escape) noexcept;

// Name masks: file style ("*") or SQL style ("%" and "_"); a pattern character equal to the
// escape text makes the next one literal. Both texts are short strings: only their first 255
// bytes take part.
bool MatchesPattern(std::string_view value, std::string_view pattern, bool sqlStyle,
                    std::string_view escape = {}, bool caseSensitive = false);

// The characters at a and b (zero-terminated): -1, 0 or 1. Double-byte characters compare
// their trail bytes too (a missing trail byte counts as smaller).
int CompareCharsMB(TLocaleId locale, const char* a, const char* b) noexcept;
// Single bytes only.
int CompareChars(TLocaleId locale, const char* a, const char* b) noexcept;

// ---- splitting and lists

// With the separator in text: head = text before its first occurrence, text keeps the rest.
// Otherwise (or with an empty separator) head = text and text becomes empty.
void SplitFirst(std::string& text, std::string_view separator, std::string& head);
void SplitStringToList(std::string_view text, std::string_view separator,
                       std::vector<std::string>& list);
// Both absent: equal; one absent: unequal; else same count and items equal ignoring case.
bool StringListsEqual(TLocaleId locale, const std::vector<std::string>* a,
                      const std::vector<std::string>* b) noexcept;

// ---- plain byte strings (names and literals); positions are 1-based, 0 = absent

// The longest value a field or an expression can hold, in bytes without the terminating zero:
// its size with the zero must fit a signed 32-bit size.
inline constexpr size_t kMaxValueSize = 2147483646;

std::string PadLeft(std::string_view text, size_t width, char c);
// Raises std::bad_alloc (the engine's out-of-memory error) for a result above kMaxValueSize.
std::string RepeatString(std::string_view text, int count);
std::string CopyLeft(std::string_view text, size_t count);
std::string CopyTail(std::string_view text, size_t count);
inline std::string CopyRight(std::string_view text, size_t count) {
  return CopyTail(text, count);
}
std::string CopyMid(std::string_view text, size_t start, size_t count);
size_t PosOf(std::string_view sub, std::string_view text) noexcept;
size_t LastPosOf(std::string_view sub, std::string_view text) noexcept;

// ---- zero-terminated values (the evaluator's text functions)

// In place. Only whole single-byte characters equal to c are removed, never a trail byte.
void TrimLeadingChar(char* text, char c) noexcept;
void TrimTrailingChar(char* text, char c) noexcept;
void TrimChar(char* text, char c) noexcept;
// The first / last n bytes, never splitting a double-byte character (so possibly fewer).
std::string CopyLeftChars(std::string_view text, size_t n);
std::string CopyTailChars(std::string_view text, size_t n);
// The text n times (once for n below 2); above kMaxValueSize as RepeatString.
std::string RepeatChars(std::string_view text, int n);
// Occurrences are byte matches that start on a character; an empty sub never occurs.
size_t PositionOf(std::string_view sub, std::string_view text) noexcept;
size_t OccurrenceCount(std::string_view sub, std::string_view text) noexcept;
size_t ReplacedLength(std::string_view oldText, std::string_view newText,
                      std::string_view text) noexcept;
std::string ReplaceAll(std::string_view oldText, std::string_view newText, std::string_view text);

// ---- names

std::string SqlTypeName(int type, int subType, int size, int scale);
std::string OptimizationLevelName(int level);
std::string JoinTypeName(int kind);
std::string SetOperationName(int kind);

}  // namespace peldan
