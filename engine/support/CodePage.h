#pragma once
// Record text is CP932 (Windows-31J) bytes. This module is the one place that knows which
// bytes start a double-byte character, how to step over characters and how to change case
// without ever touching a trail byte (the trail of a double-byte character may look like an
// ASCII letter, "\" or "|").

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace peldan {

// 0x81-0x9F and 0xE0-0xFC.
constexpr bool IsLeadByte(unsigned char b) noexcept {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// 0x40-0x7E and 0x80-0xFC.
constexpr bool IsTrailByte(unsigned char b) noexcept {
  return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
}

// Bytes of the character at pos: 2 for a lead byte followed by a non-zero byte, else 1
// (0 at or past the end). A lead byte never swallows the terminating zero or the end.
inline size_t CharLengthAt(std::string_view s, size_t pos) noexcept {
  if (pos >= s.size()) return 0;
  if (IsLeadByte(s[pos]) && pos + 1 < s.size() && s[pos + 1] != '\0') return 2;
  return 1;
}

// Offset of the character after the one at pos (never past s.size()).
inline size_t NextCharOffset(std::string_view s, size_t pos) noexcept {
  return pos >= s.size() ? s.size() : pos + CharLengthAt(s, pos);
}

// Zero-terminated form: the next character, never past the terminating zero.
const char* NextCharPos(const char* p) noexcept;
char* NextCharPos(char* p) noexcept;

// True when pos starts a character (scanning from the start; pos == size counts).
bool IsCharBoundary(std::string_view s, size_t pos) noexcept;

// Number of characters in s.
size_t CharCount(std::string_view s) noexcept;

// The longest length not above width that does not split a double-byte character.
size_t CutToByteWidth(std::string_view s, size_t width) noexcept;

// The character at pos as one code: a single byte, or lead * 256 + trail.
uint16_t CharCodeAt(std::string_view s, size_t pos) noexcept;

// Case mapping of one character code (single byte or double-byte code). Letters of ASCII
// and the full-width Latin, Greek and Cyrillic rows change; everything else is returned as is.
// Both forms of a pair have the same byte length.
uint16_t UpperCaseCode(uint16_t code) noexcept;
uint16_t LowerCaseCode(uint16_t code) noexcept;
// 0 for an uncased character or a lower-case letter, 1 for an upper-case letter.
bool IsUpperCaseCode(uint16_t code) noexcept;

// In-place case mapping of len bytes (stops at a zero byte).
void UpperCaseBytes(char* text, size_t len) noexcept;
void LowerCaseBytes(char* text, size_t len) noexcept;
// Zero-terminated forms.
void UpperCaseText(char* text) noexcept;
void LowerCaseText(char* text) noexcept;
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);

// Conversions at the edges (UI, dataset string accessors). Bytes that do not convert become
// "?" and *ok (when given) is set to false.
std::string Cp932ToUtf8(std::string_view cp932, bool* ok = nullptr);
std::string Utf8ToCp932(std::string_view utf8, bool* ok = nullptr);

}  // namespace peldan
