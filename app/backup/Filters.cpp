/*
 * Turns patterns into a sorted list of existing files. BuildFileList scans the exclusion patterns
 * silently, then scans the wanted patterns against that list, and finally resets the options that
 * have done their work. Each scan uses a TFileScan, which walks folders, applies the mask, the
 * hidden rule and the date range, and collects names in a set. The caller's abort flag is shared
 * by reference all the way down, so a progress callback can stop the walk; the names found so far
 * are still returned. Dates from option texts and from files are brought to the same local-time
 * seconds before they are compared.
 */
#include "app/backup/Filters.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "app/backup/ArchiverErrors.h"
#include "workbench/core/Utilities.h"

namespace tessary {

namespace fs = std::filesystem;

namespace {

constexpr int kFileFoundState = 2053;

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

int CompareIgnoringAsciiCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(LowerAscii(a[i]));
    const auto y = static_cast<unsigned char>(LowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Case decides only between names that are otherwise equal, so "A.txt" and "a.txt" stay separate
// set entries and stand next to each other.
struct FileOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    const int c = CompareIgnoringAsciiCase(a, b);
    return c != 0 ? c < 0 : a < b;
  }
};

size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Matches greedily with one point of return. With "a*b" and "aXbYb" the star first takes nothing,
// then grows byte by byte; the "b" at index 2 uses up the mask too early, so the star grows on
// until the last "b" ends both. Only the latest star is remembered, as an earlier one never needs
// to take more.
bool Match(std::string_view name, std::string_view mask) {
  size_t n = 0, m = 0;
  size_t starMask = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      starMask = m++;
      starName = n;
    } else if (m < mask.size() && mask[m] == '?') {
      // "?" consumes a whole UTF-8 character; the limit stops a cut-off sequence from stepping
      // past the end of the name.
      n += std::min(Utf8Length(static_cast<unsigned char>(name[n])), name.size() - n);
      ++m;
    } else if (m < mask.size() && LowerAscii(mask[m]) == LowerAscii(name[n])) {
      ++n;
      ++m;
    } else if (starMask != std::string_view::npos) {
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// Up to 512 bytes of the name, never ending inside a character.
void CopyNoticeName(char (&target)[513], const std::string& name) {
  size_t n = std::min<size_t>(name.size(), 512);
  // name[n] is the first byte left out. While it is a continuation byte, the cut lies inside a
  // character and moves back: a three-byte character starting at index 511 leaves 511 bytes.
  if (n < name.size())
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::memcpy(target, name.data(), n);
  target[n] = '\0';
}

// The class-library rule: the base counts as a file, so its folder is the part up to its
// last "/"; the name relative to that folder, or the name itself when they share no root.
std::string RelativeToBase(const std::string& base, const std::string& name) {
  auto split = [](const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
      const size_t slash = path.find('/', start);
      const size_t end = slash == std::string::npos ? path.size() : slash;
      if (end > start) parts.push_back(path.substr(start, end - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return parts;
  };
  const size_t slash = base.rfind('/');
  const std::string baseFolder = slash == std::string::npos ? "" : base.substr(0, slash + 1);
  // An absolute and a relative path have no common start to count from, so the name is returned
  // unchanged.
  if (baseFolder.empty() || (baseFolder[0] == '/') != (!name.empty() && name[0] == '/'))
    return name;
  const std::vector<std::string> from = split(baseFolder), to = split(name);
  size_t common = 0;
  while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
  std::string result;
  for (size_t i = common; i < from.size(); ++i) result += "../";
  for (size_t i = common; i < to.size(); ++i) result += (i > common ? "/" : "") + to[i];
  return result;
}

// State shared by one ScanFiles call and the folders it scans.
class TFileScan {
 public:
  TFileScan(const TArchiverOptions& options, const std::string& base, bool& abort,
            const TArchiverProgressEvent& onProgress, TArchiveFile* sender,
            const TFileList* exclusions)
      : options_(options),
        base_(base),
        abort_(abort),
        onProgress_(onProgress),
        sender_(sender),
        exclusions_(exclusions) {
    // The default times make a date without a time cover its whole day: "20240305" as both bounds
    // runs from 00:00:00 to 23:59:59. A malformed date throws here, before any folder is read.
    lower_ = ParseFilterDateTime(options.jo, "000000");
    upper_ = ParseFilterDateTime(options.job, "235959");
  }

  void ScanFolder(const std::string& folder, const std::string& mask) {
    std::vector<std::string> names, folders;
    std::error_code ec;
    // The names are read completely before anything else, so the notices follow the sorted order
    // and no directory stays open during the recursion. A folder that cannot be opened counts as
    // empty.
    for (fs::directory_iterator it(DiskPath(folder), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end(), FileOrder());
    for (const std::string& entry : names) {
      if (abort_) return;
      const std::string found = JoinPath(folder, entry);
      struct stat st {};
      if (lstat(DiskPath(found).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        folders.push_back(entry);  // a link to a folder is never entered: no loops
        continue;
      }
      // Unlike lstat above, stat follows links: a link to a regular file is listed, while a broken
      // link or one to a folder is skipped.
      if (stat(DiskPath(found).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (entry[0] == '.' && options_.a < 1) continue;
      if (!MatchesMask(entry, mask)) continue;
      if (InDateRange(FileTimeToLocalDateTime(st.st_mtim.tv_sec), lower_, upper_))
        AddFoundFile(MakeFoundName(folder, entry));
    }
    // With p above 0 a plain name such as "notes.txt" is looked for in its own folder only, while
    // "*.txt" still descends when r is at least 1.
    if (options_.r < 1 || (options_.p > 0 && !HasWildcard(mask))) return;
    for (const std::string& sub : folders) {
      if (abort_) return;
      ScanFolder(MakeFoundName(folder, sub), mask);
    }
  }

  std::string MakeFoundName(const std::string& folder, const std::string& entry) const {
    const std::string name = JoinPath(folder, entry);
    return options_.jf == -2 && !base_.empty() ? RelativeToBase(base_, name) : name;
  }

  void AddFoundFile(const std::string& name) {
    // The exclusions are sorted with case ignored first, so a search ignoring case works.
    if (exclusions_ && std::binary_search(exclusions_->begin(), exclusions_->end(), name,
                                          [](const std::string& a, const std::string& b) {
                                            return CompareIgnoringAsciiCase(a, b) < 0;
                                          }))
      return;
    // A file reached through two patterns is inserted once and so reported once.
    if (found_.insert(name).second) NotifyFileFound(name);
  }

  void NotifyFileFound(const std::string& name) {
    if (!onProgress_) return;
    CopyNoticeName(notice_.SourceFileName, name);
    // The callback may set abort_, which ScanFolder tests before its next entry. The notice record
    // is reused, so its name lasts only until the next file.
    onProgress_(sender_, kFileFoundState, &notice_, abort_);
  }

  bool& Abort() { return abort_; }
  TFileList Result() const { return TFileList(found_.begin(), found_.end()); }

 private:
  // Where a listed name is on disk: relative names are taken from the base folder.
  std::string DiskPath(const std::string& name) const {
    // An empty name stands for the starting folder: the base, or the current folder without one.
    if (name.empty()) return base_.empty() ? "." : base_;
    if (base_.empty() || name[0] == '/') return name;
    return JoinPath(base_, name);
  }

  const TArchiverOptions& options_;
  const std::string& base_;
  bool& abort_;
  const TArchiverProgressEvent& onProgress_;
  TArchiveFile* sender_;
  const TFileList* exclusions_;
  TFilterDateTime lower_ = 0, upper_ = 0;
  ArcExtractingInfoEx notice_{};
  std::set<std::string, FileOrder> found_;
};

[[noreturn]] void InvalidDate(const std::string& text) {
  throw EArchiver("'" + text + "' は正しい日付ではありません。");
}

// The caller must make sure that pos + count lies within the text. The whole text is passed along
// only for the error message.
int Digits(const std::string& text, size_t pos, size_t count, const std::string& whole) {
  int value = 0;
  const char* first = text.data() + pos;
  for (size_t i = 0; i < count; ++i)
    if (first[i] < '0' || first[i] > '9') InvalidDate(whole);
  std::from_chars(first, first + count, value);
  return value;
}

}  // namespace

TFileList BuildFileList(TArchiverOptions& options, const std::string& base,
                        const TArchiverValues& files, bool& abort,
                        const TArchiverProgressEvent& onProgress, TArchiveFile* sender) {
  const std::vector<std::string> patterns = ArchiverValueTexts(files, true);
  // This scan applies the same date range and hidden rule as the next one, so a file it leaves out
  // on those grounds is dropped there as well. It gets no callback, as excluded files are not
  // announced.
  const TFileList exclusions =
      ScanFiles(options, base, &options.jx, false, abort, nullptr, nullptr, nullptr);
  TFileList result =
      ScanFiles(options, base, &patterns, true, abort, onProgress, sender, &exclusions);
  // Both scans read these options, so they may be reset only now. If a scan throws, the caller's
  // options are still unchanged.
  options.r = -1;
  options.jo = kAbsentText;
  options.job = kAbsentText;
  options.p = 1;
  return result;
}

TFileList ScanFiles(const TArchiverOptions& options, const std::string& base,
                    const std::vector<std::string>* patterns, bool allFiles, bool& abort,
                    const TArchiverProgressEvent& onProgress, TArchiveFile* sender,
                    const TFileList* exclusions) {
  TFileScan scan(options, base, abort, onProgress, sender, exclusions);
  if (!patterns || patterns->empty()) {
    if (allFiles) scan.ScanFolder("", "*.*");
    return scan.Result();
  }
  for (const std::string& pattern : *patterns) {
    if (abort) break;
    // The folder test below needs the path on disk, but ScanFolder gets the pattern itself,
    // because DiskPath adds the base there.
    const std::string disk =
        base.empty() || (!pattern.empty() && pattern[0] == '/') ? pattern : JoinPath(base, pattern);
    // From r 2 on, a pattern that names a folder stands for its contents. Otherwise its last part
    // is just a mask, which is compared with files only.
    if (options.r >= 2 && !pattern.empty() && IsDirectoryPath(disk))
      scan.ScanFolder(pattern, "*.*");
    else
      scan.ScanFolder(ExtractFolderPart(pattern), ExtractNamePart(pattern));
  }
  return scan.Result();
}

TFilterDateTime ParseFilterDateTime(const std::string& text, const std::string& defaultTime) {
  std::string t = text;
  // Dropping the "l" first lets the length alone choose the format: "l20240305" is handled as 8
  // digits.
  if (t.size() > 1 && t[0] == 'l') t = t.substr(1, 99);
  int year = 0, month = 0, day = 0;
  std::string time = defaultTime;
  switch (t.size()) {
    case 6:
    case 12:
      year = ExpandTwoDigitYear(Digits(t, 0, 2, text));
      month = Digits(t, 2, 2, text);
      day = Digits(t, 4, 2, text);
      if (t.size() == 12) time = t.substr(6);
      break;
    case 8:
    case 14:
      year = Digits(t, 0, 4, text);
      month = Digits(t, 4, 2, text);
      day = Digits(t, 6, 2, text);
      if (t.size() == 14) time = t.substr(8);
      break;
    default:
      return 0;
  }
  const int hours = Digits(time, 0, 2, text), minutes = Digits(time, 2, 2, text),
            seconds = Digits(time, 4, 2, text);
  if (!IsValidDate(year, month, day) || hours > 23 || minutes > 59 || seconds > 59)
    InvalidDate(text);
  // The 64-bit day count matters: 2024-01-01 is day 45292, or 3913228800 seconds, more than a
  // signed 32-bit value holds.
  const auto days = static_cast<int64_t>(EncodeDate(year, month, day));
  return days * 86400 + hours * 3600 + minutes * 60 + seconds;
}

// Picks the century that puts the year in the 100 years starting at currentYear - window. For 2024
// and 50 the start is 1974: 80 gives 1980, while 30 first gives 1930 and becomes 2030. A window of
// 0 keeps the century of currentYear.
int ExpandTwoDigitYear(int yy, int currentYear, int window) {
  const int base = currentYear - window;
  int year = yy + (base / 100) * 100;
  if (window > 0 && year < base) year += 100;
  return year;
}

int ExpandTwoDigitYear(int yy) {
  return ExpandTwoDigitYear(yy, CurrentYear());
}

int CurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

TFilterDateTime FileTimeToLocalDateTime(int64_t unixSeconds) {
  if (unixSeconds == 0) return 0;
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  const int year = local.tm_year + 1900;
  if (!IsValidDate(year, local.tm_mon + 1, local.tm_mday)) return 0;
  const auto days = static_cast<int64_t>(EncodeDate(year, local.tm_mon + 1, local.tm_mday));
  return days * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// A file whose time came out as 0 fails a lower bound after 1899 but passes when only an upper
// bound is set.
bool InDateRange(TFilterDateTime t, TFilterDateTime lower, TFilterDateTime upper) {
  if (lower != 0 && t < lower) return false;
  if (upper != 0 && t > upper) return false;
  return true;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string ExtractNamePart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtractFolderPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // For "/a.dat" this keeps "/"; an empty folder would be read as the base folder instead of the
  // root.
  if (slash == 0 || path[slash - 1] == '/') return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

bool IsDirectoryPath(const std::string& path) {
  // stat follows links, so a pattern naming a link to a folder counts as a folder, although links
  // met during a scan are not entered.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HasWildcard(const std::string& mask) {
  return mask.find_first_of("?*") != std::string::npos;
}

// "data.*" fails on "data" at first, as the dot is missing; the second attempt compares it with
// "data" and succeeds.
bool MatchesMask(const std::string& name, const std::string& mask) {
  if (Match(name, mask)) return true;
  // A trailing ".*" also stands for "no extension at all".
  return mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0 &&
         name.find('.') == std::string::npos && Match(name, mask.substr(0, mask.size() - 2));
}

}  // namespace tessary
