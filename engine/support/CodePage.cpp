/*
 * Steps through CP932 text by whole characters, changes case in place and converts to and from
 * UTF-8. A byte taken alone does not tell whether it is a trail byte, so the boundary, count and
 * cut functions walk from the start of the text with the header's length rule. Case changes go
 * through one loop that assembles each character's code, hands it to a code-to-code mapping and
 * stores the result in the same bytes. The UTF-8 conversions return pure 7-bit text as it is and
 * open an iconv converter for the rest.
 */
#include "engine/support/CodePage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace peldan {

const char* NextCharPos(const char* p) noexcept {
  if (*p == '\0') return p;
  // A lead byte directly before the terminating zero counts as one byte; a step of two would jump
  // over the zero.
  if (IsLeadByte(*p) && p[1] != '\0') return p + 2;
  return p + 1;
}

char* NextCharPos(char* p) noexcept {
  return const_cast<char*>(NextCharPos(static_cast<const char*>(p)));
}

bool IsCharBoundary(std::string_view s, size_t pos) noexcept {
  // When pos is a trail byte the walk jumps over it: for the bytes 0x83 0x41 and pos 1, i goes
  // from 0 to 2 and the answer is false. A pos beyond the end is false too, since i stops at the
  // size.
  size_t i = 0;
  while (i < pos && i < s.size()) i = NextCharOffset(s, i);
  return i == pos;
}

size_t CharCount(std::string_view s) noexcept {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i = NextCharOffset(s, i)) ++n;
  return n;
}

size_t CutToByteWidth(std::string_view s, size_t width) noexcept {
  if (width >= s.size()) return s.size();
  size_t i = 0;
  while (i < width) {
    // The next offset is tested before it is taken. For "A" followed by 0x83 0x41 and width 2, i
    // reaches 1, the next offset would be 3, and the result is 1.
    size_t next = NextCharOffset(s, i);
    if (next > width) break;
    i = next;
  }
  return i;
}

uint16_t CharCodeAt(std::string_view s, size_t pos) noexcept {
  size_t n = CharLengthAt(s, pos);
  // Zero stands for "no character here", but a zero byte inside s gives the same code.
  if (n == 0) return 0;
  uint16_t c = static_cast<uint8_t>(s[pos]);
  if (n == 2) c = static_cast<uint16_t>(c << 8 | static_cast<uint8_t>(s[pos + 1]));
  return c;
}

namespace {

// Cyrillic lower case skips 0x847F, which is no trail byte.
constexpr int CyrillicLowerIndex(uint16_t c) {
  // 0x847E gives 14 and 0x8480 gives 15, so the index runs from 0 to 32 without a gap and lines up
  // with the upper-case row, which has none.
  return c < 0x847F ? c - 0x8470 : c - 0x8471;
}
constexpr uint16_t CyrillicLowerCode(int i) {
  return static_cast<uint16_t>(i < 15 ? 0x8470 + i : 0x8471 + i);
}

}  // namespace

uint16_t UpperCaseCode(uint16_t c) noexcept {
  if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(c - 0x20);
  // The full-width rows lie 0x21 apart, not 0x20 as in ASCII: 0x8281 becomes 0x8260.
  if (c >= 0x8281 && c <= 0x829A) return static_cast<uint16_t>(c - 0x21);  // full-width Latin
  if (c >= 0x83BF && c <= 0x83D6) return static_cast<uint16_t>(c - 0x20);  // Greek
  if (c >= 0x8470 && c <= 0x8491 && c != 0x847F)                           // Cyrillic
    return static_cast<uint16_t>(0x8440 + CyrillicLowerIndex(c));
  return c;
}

uint16_t LowerCaseCode(uint16_t c) noexcept {
  if (c >= 'A' && c <= 'Z') return static_cast<uint16_t>(c + 0x20);
  if (c >= 0x8260 && c <= 0x8279) return static_cast<uint16_t>(c + 0x21);
  if (c >= 0x839F && c <= 0x83B6) return static_cast<uint16_t>(c + 0x20);
  if (c >= 0x8440 && c <= 0x8460) return CyrillicLowerCode(c - 0x8440);
  return c;
}

bool IsUpperCaseCode(uint16_t c) noexcept {
  // Holds because LowerCaseCode changes upper-case codes only.
  return LowerCaseCode(c) != c;
}

namespace {

// Maps whole characters, so a trail byte that looks like a letter stays: 0x83 0x61 is looked up as
// 0x8361 and kept, where a bytewise pass would turn 0x61 into 0x41. A mapping passed here must
// keep a code's byte length, because the result goes back into the same one or two bytes.
template <uint16_t (*Map)(uint16_t)>
void MapBytes(char* text, size_t len) noexcept {
  size_t i = 0;
  while (i < len && text[i] != '\0') {
    auto b = static_cast<uint8_t>(text[i]);
    if (IsLeadByte(b) && i + 1 < len && text[i + 1] != '\0') {
      uint16_t code = static_cast<uint16_t>(b << 8 | static_cast<uint8_t>(text[i + 1]));
      uint16_t m = Map(code);
      text[i] = static_cast<char>(m >> 8);
      text[i + 1] = static_cast<char>(m & 0xFF);
      i += 2;
    } else {
      // A lead byte without a trail also comes here; no single-byte code above 0x7F is a letter
      // for the mappings, so it is kept.
      text[i] = static_cast<char>(Map(b));
      ++i;
    }
  }
}

}  // namespace

void UpperCaseBytes(char* text, size_t len) noexcept {
  MapBytes<UpperCaseCode>(text, len);
}
void LowerCaseBytes(char* text, size_t len) noexcept {
  MapBytes<LowerCaseCode>(text, len);
}
void UpperCaseText(char* text) noexcept {
  // With this length only the zero byte ends the loop, so text must be terminated.
  UpperCaseBytes(text, SIZE_MAX);
}
void LowerCaseText(char* text) noexcept {
  LowerCaseBytes(text, SIZE_MAX);
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  // A zero byte inside s ends the mapping, as for zero-terminated text.
  UpperCaseBytes(r.data(), r.size());
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  LowerCaseBytes(r.data(), r.size());
  return r;
}

namespace {

// Converts in pieces through a fixed buffer. If the converter cannot be opened the result is empty
// and ok is false; bad input only puts question marks in the result and the conversion goes on.
std::string Convert(const char* to, const char* from, std::string_view in, bool* ok) {
  if (ok) *ok = true;
  std::string out;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (ok) *ok = false;
    return out;
  }
  // A first estimate, not a limit: a double-byte character usually takes three bytes in UTF-8, but
  // a half-width katakana grows from one byte to three, and then out grows by itself.
  out.reserve(in.size() * 3 / 2 + 4);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buf[1024];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      // The buffer was full. iconv has moved src and srcLeft past what it converted, so the next
      // turn goes on from there with an empty buffer.
      if (errno == E2BIG) continue;
      // Invalid or incomplete sequence: replace one byte and go on.
      if (ok) *ok = false;
      out.push_back('?');
      ++src;
      --srcLeft;
      // Puts the converter back into its initial state before it goes on after the skipped byte.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

namespace {

// Both encodings spell the 7-bit range alike; most names and statements are in it, and opening a
// converter costs more than the text.
bool Ascii(std::string_view text) {
  // Empty text passes as well and never opens a converter. The cast matters where char is signed:
  // bytes from 0x80 up would be negative and pass the test.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string Cp932ToUtf8(std::string_view cp932, bool* ok) {
  if (Ascii(cp932)) {
    // Convert, which otherwise sets ok, is not reached on this path.
    if (ok) *ok = true;
    return std::string(cp932);
  }
  return Convert("UTF-8", "CP932", cp932, ok);
}

std::string Utf8ToCp932(std::string_view utf8, bool* ok) {
  if (Ascii(utf8)) {
    if (ok) *ok = true;
    return std::string(utf8);
  }
  return Convert("CP932", "UTF-8", utf8, ok);
}

}  // namespace peldan
