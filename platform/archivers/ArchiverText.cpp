/*
 * Converts entry names between CP932 and UTF-8, matches them against wildcards, converts times and
 * reads response files. The two name conversions share one iconv helper, and the wildcard matcher
 * steps through UTF-8 by whole characters, so names must be converted before they are matched. The
 * functions keep no state between calls; failures come back as false or as a fallback value.
 */
#include "platform/archivers/ArchiverText.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/archivers/SafeFile.h"

namespace tessary::archivers {

namespace {

// Converts all of the text or nothing: a character without a counterpart or an unfinished one at
// the end gives false and leaves out empty. The single iconv call relies on dst being large
// enough, at four bytes for each input byte plus 8.
bool Convert(const char* to, const char* from, std::string_view in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string src(in);
  std::string dst(in.size() * 4 + 8, '\0');
  char* inp = src.data();
  size_t inLeft = src.size();
  char* outp = dst.data();
  size_t outLeft = dst.size();
  const size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inLeft != 0) return false;
  dst.resize(dst.size() - outLeft);
  out = std::move(dst);
  return true;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length of the UTF-8 character starting at name[i] (1 for a stray byte).
size_t CharLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A character cut off by the end of the text counts as one byte, so a caller that adds the
  // length never steps past the end.
  return i + n <= s.size() ? n : 1;
}

// Walks both texts once and, on a mismatch, returns to the last "*" and lets it take one more
// character. With "*b" and "abb" the star first takes "a", the first "b" matches but leaves text
// over, so the star takes "ab" and the last "b" ends the match.
bool Match(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      starP = ++pi;
      starS = si;
    } else if (pi < p.size() && p[pi] == '?') {
      ++pi;
      si += CharLength(s, si);
    } else if (pi < p.size() && Lower(p[pi]) == Lower(s[si])) {
      ++pi;
      ++si;
    } else if (starP != std::string_view::npos) {
      pi = starP;
      starS += CharLength(s, starS);
      si = starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool Cp932ToUtf8(std::string_view cp932, std::string& utf8) {
  return Convert("UTF-8", "CP932", cp932, utf8);
}

bool Utf8ToCp932(std::string_view utf8, std::string& cp932) {
  return Convert("CP932", "UTF-8", utf8, cp932);
}

std::string PrintableName(std::string_view cp932) {
  std::string utf8;
  // A name with a zero byte is escaped too, since that byte would end the message early for a
  // reader of C strings.
  if (Cp932ToUtf8(cp932, utf8) && utf8.find('\0') == std::string::npos) return utf8;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : cp932) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

bool MatchWild(std::string_view pattern, std::string_view name) {
  if (pattern.empty() || pattern == "*" || pattern == "*.*") return true;
  return Match(pattern, name);
}

void UnixToDosTime(int64_t unixTime, uint16_t& dosDate, uint16_t& dosTime) {
  const time_t t = static_cast<time_t>(unixTime);
  struct tm tm {};
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
    dosDate = (1 << 5) | 1;
    dosTime = 0;
    return;
  }
  // The year has seven bits, so years after 2107 are held at 127. For 6 May 2024 the date word is
  // 44 << 9 | 5 << 5 | 6 = 22694.
  const int year = tm.tm_year - 80 > 127 ? 127 : tm.tm_year - 80;
  dosDate = static_cast<uint16_t>((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  dosTime = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

int64_t DosToUnixTime(uint16_t dosDate, uint16_t dosTime) {
  struct tm tm {};
  tm.tm_year = (dosDate >> 9) + 80;
  tm.tm_mon = ((dosDate >> 5) & 15) - 1;
  tm.tm_mday = dosDate & 31;
  tm.tm_hour = dosTime >> 11;
  tm.tm_min = (dosTime >> 5) & 63;
  tm.tm_sec = (dosTime & 31) * 2;
  // -1 lets mktime work out whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

uint64_t UnixToFileTime(int64_t unixTime) {
  constexpr int64_t kEpochDiff = 11644473600;  // seconds from 1601 to 1970
  const int64_t secs = unixTime + kEpochDiff;
  return secs < 0 ? 0 : static_cast<uint64_t>(secs) * 10000000u;
}

bool ReadResponseFile(const std::string& path, std::vector<std::string>& names) {
  constexpr off_t kMaxSize = 16 << 20;
  struct stat st {};
  const int fd = OpenRegularFile(path, st);
  if (fd < 0) return false;
  // Checked before the buffer is allocated, so a huge file costs no memory.
  if (st.st_size > kMaxSize) {
    close(fd);
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  const ptrdiff_t n = ReadAll(fd, text.data(), text.size());
  close(fd);
  if (n < 0) return false;
  text.resize(static_cast<size_t>(n));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Two characters are required so that a lone quote is not taken as both the opening and the
    // closing one.
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
      line = line.substr(1, line.size() - 2);
    if (!line.empty()) names.emplace_back(line);
  }
  return true;
}

}  // namespace tessary::archivers
