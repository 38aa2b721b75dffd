/*
 * Edits and compares file names purely as text, without asking the file system. Helpers narrow a
 * string_view over the caller's characters, and the public functions copy the result into a new
 * string. Only "/" counts as a separator in the cutting and extension functions, whatever their
 * names say, so names with backslashes go through NormalizePathSlashes first, as
 * IsInMemoryDatabase does.
 */
#include "engine/support/Paths.h"

#include <algorithm>

namespace peldan {

namespace {

constexpr char kSep = '/';

// Trim as the class library does: everything up to and including the blank goes at both ends.
std::string_view Trimmed(std::string_view s) {
  // The casts to unsigned keep UTF-8 bytes from 0x80 up: as signed chars they would be negative
  // and be cut off as blanks.
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Cuts one separator off the start, or every one when all is set.
std::string_view CutLeadingSeparators(std::string_view p, bool all) {
  if (!p.empty() && p.front() == kSep) p.remove_prefix(1);
  while (all && !p.empty() && p.front() == kSep) p.remove_prefix(1);
  return p;
}

std::string_view CutTrailingSeparators(std::string_view p, bool all) {
  if (!p.empty() && p.back() == kSep) p.remove_suffix(1);
  while (all && !p.empty() && p.back() == kSep) p.remove_suffix(1);
  return p;
}

unsigned char AsciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Position of the extension's "." or npos when the last name component has none.
std::size_t ExtensionDot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return dot;
  const std::size_t sep = name.rfind(kSep);
  // A dot before the last separator belongs to a folder: "/a.b/c" has no extension.
  if (sep != std::string_view::npos && sep > dot) return std::string_view::npos;
  return dot;
}

}  // namespace

int CompareFileNames(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char ca = AsciiLower(static_cast<unsigned char>(a[i]));
    const unsigned char cb = AsciiLower(static_cast<unsigned char>(b[i]));
    // Bytes outside A-Z compare as they are, independent of the locale, so accented letters
    // differing in case are different names.
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  // With an equal beginning the shorter name sorts first: "ab" before "abc".
  return a.size() < b.size() ? -1 : 1;
}

bool SameFileName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareFileNames(a, b) == 0;
}

std::string NormalizePathSlashes(std::string_view name) {
  std::string r(name);
  std::replace(r.begin(), r.end(), '\\', kSep);
  return r;
}

std::string AddTrailingBackslash(std::string_view path) {
  std::string r(Trimmed(path));
  // An empty path stays empty; adding a separator would turn it into the root folder.
  if (!r.empty() && r.back() != kSep) r += kSep;
  return r;
}

std::string RemoveTrailingBackslash(std::string_view path) {
  // The root "/" comes out empty, as it does from the variant that cuts them all.
  return std::string(CutTrailingSeparators(Trimmed(path), false));
}

std::string RemoveLeadingBackslash(std::string_view path) {
  return std::string(CutLeadingSeparators(Trimmed(path), false));
}

std::string RemoveTrailingBackslashes(std::string_view path) {
  return std::string(CutTrailingSeparators(Trimmed(path), true));
}

std::string RemoveLeadingBackslashes(std::string_view path) {
  return std::string(CutLeadingSeparators(Trimmed(path), true));
}

std::string TrimBackslashes(std::string_view path) {
  // Unlike the functions above, this one leaves blanks at the ends, and a separator behind a blank
  // stays too.
  return std::string(CutTrailingSeparators(CutLeadingSeparators(path, true), true));
}

std::string RemoveFileExtension(std::string_view name, std::string_view extension) {
  const std::size_t dot = ExtensionDot(name);
  if (dot == std::string_view::npos) return std::string(name);
  // The extension is compared with its dot and without regard to ASCII case: ".DAT" matches
  // "t.dat", "dat" does not. An empty one removes whatever extension is there.
  if (!extension.empty() && !SameFileName(name.substr(dot), extension)) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string SetFileExtension(std::string_view name, std::string_view oldExtension,
                             std::string_view newExtension) {
  const std::string_view n = Trimmed(name);
  const std::size_t dot = ExtensionDot(n);
  const std::string_view current =
      dot == std::string_view::npos ? std::string_view{} : n.substr(dot);
  std::string r;
  // Here an empty oldExtension matches only a name that has none. On a mismatch the new extension
  // is appended: "t.old" with ".dat" and ".idx" gives "t.old.idx".
  if (SameFileName(current, oldExtension)) {
    r = n.substr(0, n.size() - current.size());
  } else {
    r = n;
  }
  r += newExtension;
  return r;
}

std::string ExtractFileBaseName(std::string_view path, std::string_view extension) {
  const std::size_t sep = path.rfind(kSep);
  // A path ending in a separator leaves nothing, so the base name is empty.
  if (sep != std::string_view::npos) path.remove_prefix(sep + 1);
  return RemoveFileExtension(path, extension);
}

bool IsPathName(std::string_view name) {
  return name.find_first_of(":/\\") != std::string_view::npos;
}

bool IsInMemoryDatabase(std::string_view name) {
  return SameFileName(TrimBackslashes(NormalizePathSlashes(name)), "Memory");
}

}  // namespace peldan
