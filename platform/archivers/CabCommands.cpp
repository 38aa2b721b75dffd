/*
 * Carries out parsed cabinet commands on the file system and supplies the name, time and wildcard
 * helpers they use. Packing first collects and checks the complete file list, then streams the
 * files through a CabWriter; extraction goes through the reader's entries one by one and checks a
 * name before creating anything for it. Both write to a temporary file in the target folder and
 * rename it only when it is complete. Failures travel as CabError exceptions, so the destructors
 * close and remove what was begun.
 */
#include "platform/archivers/CabCommands.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>

#include "platform/archivers/CabFormat.h"
#include "platform/archivers/CabReader.h"
#include "platform/archivers/CabWriter.h"

namespace tessary::cab {

namespace {

[[noreturn]] void Fail(int code, const std::string& what, const std::string& name) {
  throw CabError(code, what + "(" + name + ")");
}

// Converts between UTF-8 and CP932; nothing when a character has no counterpart.
bool Convert(const char* to, const char* from, const std::string& in, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Room for three bytes for each input byte plus 4, cut to the real length at the end. After a
  // failure out still holds this scratch text, so callers must not use it then.
  out.assign(in.size() * 3 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || srcLeft != 0) return false;
  out.resize(out.size() - dstLeft);
  return true;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ----- packing

struct PackFile {
  std::string path;
  CabWriteEntry entry;
};

std::string ReadResponseFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail(kResultIoError, "レスポンスファイルを開けません。", path);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal has taken nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      Fail(kResultIoError, "レスポンスファイルを読み込めません。", path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Collects the files to pack in the order they will be stored. AddName sorts a name into wildcard,
// folder or single file; the first two go through AddMatches, and every accepted file ends in
// AddFile, which makes the checks and fills in its entry.
class PackList {
 public:
  explicit PackList(bool recurse) : recurse_(recurse) {}

  void AddName(const std::string& path) {
    const std::string base = BaseName(path);
    if (base.find_first_of("*?") != std::string::npos) {
      const size_t slash = path.find_last_of('/');
      AddMatches(slash == std::string::npos ? "." : path.substr(0, slash + 1), base);
      return;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) Fail(kResultIoError, "ファイルが見つかりません。", path);
    // A folder named outright stands for all the regular files directly in it, and for those of
    // its subfolders with -r. Because stat follows links, a link to a folder works here as well.
    if (S_ISDIR(st.st_mode))
      AddMatches(path.back() == '/' ? path : path + "/", "*");
    else
      AddFile(path, st);
  }

  std::vector<PackFile>& Files() { return files_; }

 private:
  // The folder's regular files that match, in name order; with -r also its subfolders'.
  void AddMatches(const std::string& folder, const std::string& pattern) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    } else {
      Fail(kResultIoError, "フォルダーを開けません。", folder);
    }
    // readdir gives names in no defined order; sorting makes the order of the entries repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      // The "." standing for the current folder is left out, so paths appear as "a.txt" in
      // messages and in the returned list.
      const std::string path = (folder == "." ? "" : folder) + n;
      struct stat st {};
      // A link is never followed into a folder, so a loop of links cannot recurse for ever.
      if (lstat(path.c_str(), &st) != 0) continue;
      // The pattern is not applied to subfolder names: with -r, "*.txt" also finds "sub/a.txt"
      // although "sub" does not match.
      if (S_ISDIR(st.st_mode)) {
        if (recurse_) AddMatches(path + "/", pattern);
      } else if (MatchesWild(n, pattern) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        AddFile(path, st);
      }
    }
  }

  void AddFile(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) Fail(kResultIoError, "通常のファイルではありません。", path);
    // The entry's size is stored in 32 bits, so 4294967295 bytes is the most one file may have.
    if (st.st_size > 0xFFFFFFFFll) Fail(kResultIoError, "ファイルが大きすぎます。", path);
    const std::string base = BaseName(path);
    PackFile f;
    f.path = path;
    if (!Convert("CP932", "UTF-8", base, f.entry.name))
      Fail(kResultBadCommand, "書庫に格納できないファイル名です。", path);
    if (f.entry.name.size() > kMaxNameSize)
      Fail(kResultBadCommand, "ファイル名が長すぎます。", path);
    // Entries are flattened to base names: a second file of the same name would be lost at
    // extraction.
    std::string key = f.entry.name;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The comparison ignores ASCII case, so "x/A.TXT" and "y/a.txt" both give the key "a.txt" and
    // the second is refused.
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end())
      Fail(kResultBadCommand, "同じ名前のファイルが複数あります。", path);
    keys_.push_back(key);
    // This size is what the writer will be told; Pack compares it with the bytes it really reads.
    f.entry.size = static_cast<uint32_t>(st.st_size);
    UnixToDos(st.st_mtim.tv_sec, f.entry.date, f.entry.time);
    f.entry.attribs = kAttribArchive;
    files_.push_back(std::move(f));
  }

  bool recurse_;
  std::vector<PackFile> files_;
  std::vector<std::string> keys_;
};

// Removes a temporary file unless it was renamed into place.
class TempFile {
 public:
  TempFile(int dirfd, std::string name) : dirfd_(dirfd), name_(std::move(name)) {}
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!name_.empty()) unlinkat(dirfd_, name_.c_str(), 0);
  }
  // Creates it; never follows a link, never opens an existing file.
  bool Create() {
    fd_ = openat(dirfd_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  void Commit(const std::string& finalName, const std::string& shown) {
    // The data is forced to disk before the rename, so the final name does not come to stand for
    // contents that are still unwritten. Closing is checked as well because a write error may be
    // reported only there.
    if (fsync(fd_) != 0 || close(fd_) != 0) {
      fd_ = -1;
      Fail(kResultIoError, "ファイルの書き込みに失敗しました。", shown);
    }
    fd_ = -1;
    // Both names are in the same folder, so the rename stays on one file system and replaces an
    // existing file in a single step.
    if (renameat(dirfd_, name_.c_str(), dirfd_, finalName.c_str()) != 0)
      Fail(kResultIoError, "ファイルを置き換えられません。", shown);
    // The empty name tells the destructor that nothing is left to remove.
    name_.clear();
  }

 private:
  int dirfd_;
  std::string name_;
  int fd_ = -1;
};

// Gives a hidden name such as ".a.cab." followed by 12 hex digits and "~". Cutting the name at 200
// bytes keeps the result at 215 or less, below the usual limit of 255 bytes for a file name.
std::string TempName(const std::string& name) {
  static std::mt19937_64 rng{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%012llx~",
                static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
  return "." + name.substr(0, 200) + suffix;
}

// Opens a folder for the *at calls; the folder itself may be reached through a link.
class Folder {
 public:
  explicit Folder(const std::string& path)
      : fd_(open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // Throwing from the constructor means the destructor does not run, so it only ever closes a
    // valid descriptor.
    if (fd_ < 0) Fail(kResultIoError, "フォルダーを開けません。", path);
  }
  ~Folder() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::unique_ptr<TempFile> CreateTemp(const Folder& folder, const std::string& name,
                                     const std::string& shown) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto t = std::make_unique<TempFile>(folder.fd(), TempName(name));
    if (t->Create()) return t;
    // Only a name that is already taken is worth another attempt with new random digits; other
    // errors would come back the same.
    if (errno != EEXIST) break;
  }
  Fail(kResultIoError, "ファイルを作成できません。", shown);
}

std::string Pack(const CabCommand& cmd) {
  std::vector<std::string> names;
  for (const std::string& n : cmd.names) {
    // The first character can be read unchecked: ParseArgs refuses empty names and
    // ParseResponseText drops empty lines. Names from a response file are not expanded again, so
    // one beginning with "@" there is an ordinary file name.
    if (n[0] == '@') {
      for (std::string& r : ParseResponseText(ReadResponseFile(n.substr(1))))
        names.push_back(std::move(r));
    } else {
      names.push_back(n);
    }
  }
  PackList list(cmd.recurse);
  // The base folder is put before relative names only: with "src/", "a.txt" becomes "src/a.txt"
  // and "/tmp/a.txt" stays as it is.
  for (const std::string& n : names)
    list.AddName(n[0] != '/' && !cmd.folder.empty() ? cmd.folder + n : n);
  // Reached when wildcards or folders yielded no file; it comes before the temporary file is
  // created.
  if (list.Files().empty()) throw CabError(kResultBadCommand, "格納するファイルがありません。");

  // "out/a.cab" splits into the folder "out/" and the name "a.cab"; without a slash the empty
  // folder means the current one. A path ending in "/" leaves no name and is refused.
  const size_t slash = cmd.archive.find_last_of('/');
  const Folder folder(slash == std::string::npos ? "" : cmd.archive.substr(0, slash + 1));
  const std::string archiveName = BaseName(cmd.archive);
  if (archiveName.empty())
    Fail(kResultBadCommand, "書庫ファイル名が正しくありません。", cmd.archive);
  // Built under a temporary name beside the archive, so a failure leaves no half archive
  // and an existing one is replaced only by a complete one.
  const auto temp = CreateTemp(folder, archiveName, cmd.archive);
  // The writer receives all names and sizes first and then bare bytes with no mark of where a file
  // begins. The loop below must therefore follow the same order and deliver exactly the declared
  // size for each file.
  std::vector<CabWriteEntry> entries;
  for (const PackFile& f : list.Files()) entries.push_back(f.entry);
  CabWriter writer(temp->fd(), std::move(entries));
  std::string done;
  std::vector<uint8_t> buf(1 << 16);
  for (const PackFile& f : list.Files()) {
    const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail(kResultIoError, "ファイルを開けません。", f.path);
    uint64_t got = 0;
    try {
      for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail(kResultIoError, "ファイルの読み込みに失敗しました。", f.path);
        if (n == 0) break;
        // The file may have changed since it was listed. Growth is caught here before the surplus
        // reaches the writer, and a shortfall is caught after the loop.
        if (got + n > f.entry.size)
          Fail(kResultIoError, "ファイルの読み込み中に大きさが変わりました。", f.path);
        writer.AddData(buf.data(), static_cast<size_t>(n));
        got += static_cast<uint64_t>(n);
      }
      if (got != f.entry.size)
        Fail(kResultIoError, "ファイルの読み込み中に大きさが変わりました。", f.path);
    } catch (...) {
      // The descriptor is a plain int without an owner, so it has to be closed by hand before the
      // error goes on.
      close(fd);
      throw;
    }
    close(fd);
    if (!cmd.quiet) done += f.path + "\r\n";
  }
  // The archive must be finished before Commit, which closes the descriptor the writer uses.
  writer.Finish();
  temp->Commit(archiveName, cmd.archive);
  return done;
}

// ----- extraction

// The name an entry is written under, or a CabError with kResultUnsafe: never a path out
// of the destination, never a folder. Checked on the converted name: a CP932 trail byte
// may look like a backslash.
std::string SafeBaseName(const std::string& name, uint16_t attribs) {
  if (attribs & 0x10) Fail(kResultUnsafe, "通常のファイルではない項目は展開できません。", name);
  if (name.empty()) Fail(kResultUnsafe, "名前のない項目は展開できません。", name);
  if (name[0] == '/' || name[0] == '\\' || (name.size() >= 2 && name[1] == ':'))
    Fail(kResultUnsafe, "絶対パスの項目は展開できません。", name);
  size_t start = 0;
  std::string last;
  for (;;) {
    // Both kinds of slash separate parts, and ".." is refused in any of them even though only the
    // last part is used. "a\b/c.txt" gives "c.txt", while "sub/" leaves an empty last part and is
    // refused below.
    const size_t sep = name.find_first_of("/\\", start);
    last = name.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (last == "..") Fail(kResultUnsafe, "親フォルダーを指す項目は展開できません。", name);
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  if (last.empty() || last == ".") Fail(kResultUnsafe, "名前のない項目は展開できません。", name);
  for (const char c : last)
    if (static_cast<unsigned char>(c) < 0x20)
      Fail(kResultUnsafe, "名前に制御文字を含む項目は展開できません。", name);
  return last;
}

bool Selected(const CabCommand& cmd, const std::string& name) {
  if (cmd.names.empty()) return true;
  for (const std::string& n : cmd.names)
    if (MatchesWild(name, BaseName(n)) || MatchesWild(name, n)) return true;
  return false;
}

// Files are committed one at a time: if a later entry fails, those already extracted stay in place
// and only the unfinished temporary file is removed.
std::string Extract(const CabCommand& cmd) {
  CabReader reader(OpenCabFile(cmd.archive));
  const Folder folder(cmd.folder);
  std::string done;
  for (const CabEntry& e : reader.Entries()) {
    const std::string shown = EntryNameUtf8(e.name, e.attribs);
    if (!Selected(cmd, shown)) continue;
    // Checked before conversion too: bytes that do not convert cannot be trusted as a name.
    if (!(e.attribs & kAttribNameIsUtf)) {
      std::string utf8;
      if (!Convert("UTF-8", "CP932", e.name, utf8))
        Fail(kResultUnsafe, "ファイル名を変換できない項目は展開できません。", shown);
    }
    const std::string name = SafeBaseName(shown, e.attribs);
    const auto temp = CreateTemp(folder, name, shown);
    try {
      reader.Extract(e, [&](const uint8_t* p, size_t n) {
        // write may take fewer bytes than offered, so the rest is offered again until nothing is
        // left.
        while (n > 0) {
          const ssize_t w = write(temp->fd(), p, n);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) throw CabError(kResultIoError, "ファイルの書き込みに失敗しました。");
          p += w;
          n -= static_cast<size_t>(w);
        }
      });
    } catch (const CabError& error) {
      // The code is kept and the entry's name is added, since errors from the reader or the write
      // callback do not carry it.
      Fail(error.Code(), error.what(), shown);
    }
    temp->Commit(name, shown);
    if (!cmd.quiet) done += shown + "\r\n";
  }
  return done;
}

}  // namespace

// Runs the two commands that work on files; any other kind is refused. The result holds one name
// per finished file, lines ending in CR LF, and is empty with -q.
std::string RunCabCommand(const CabCommand& command) {
  switch (command.kind) {
    case CabCommandKind::kAdd:
      return Pack(command);
    case CabCommandKind::kExtract:
      return Extract(command);
    default:
      throw CabError(kResultBadCommand, "コマンドが指定されていません。");
  }
}

std::string EntryNameUtf8(const std::string& stored, uint16_t attribs) {
  if (attribs & kAttribNameIsUtf) return stored;
  std::string out;
  if (Convert("UTF-8", "CP932", stored, out)) return out;
  // Shown with the bytes that do not convert replaced, so a listing still names the entry.
  out.clear();
  for (const char c : stored) out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
  return out;
}

uint64_t DosToFileTime(uint16_t date, uint16_t time) {
  struct tm t {};
  // The fields are unpacked as local time: the date word 22694 gives 44, 5 and 6, which is 6 May
  // 2024.
  t.tm_year = 80 + (date >> 9);
  t.tm_mon = ((date >> 5) & 15) - 1;
  t.tm_mday = date & 31;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 63;
  t.tm_sec = (time & 31) * 2;
  t.tm_isdst = -1;
  const time_t s = mktime(&t);
  // A DOS date is never near the end of 1969, so -1 can only mean that mktime failed; 0 then
  // stands for no time.
  if (s == static_cast<time_t>(-1)) return 0;
  return (static_cast<uint64_t>(s) + 11644473600ull) * 10000000ull;
}

void UnixToDos(int64_t seconds, uint16_t& date, uint16_t& time) {
  const time_t s = static_cast<time_t>(seconds);
  struct tm t {};
  localtime_r(&s, &t);
  // The DOS range is 1980 to 2107; a time outside it is kept at the nearest end.
  if (t.tm_year < 80) {
    date = (1 << 5) | 1;
    time = 0;
    return;
  }
  // tm_year counts from 1900, so 207 is 2107, the last year that fits in seven bits.
  if (t.tm_year > 207) {
    date = (127 << 9) | (12 << 5) | 31;
    time = (23 << 11) | (59 << 5) | 29;
    return;
  }
  date = static_cast<uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  // Seconds are stored halved, so odd ones are rounded down: 31 is stored as 15 and reads back as
  // 30.
  time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

// With "a*c" and "abcc", "a" matches, the star first takes "b" and the next "c" fits but leaves
// one over. The match then goes back, lets the star take "bc" and succeeds on the last "c". Only
// the latest "*" is remembered, because giving more text to an earlier one could not help.
bool MatchesWild(const std::string& name, const std::string& pattern) {
  if (pattern.empty() || pattern == "*" || pattern == "*.*") return true;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  // Greedy match with one point to come back to: the last "*" seen.
  size_t n = 0, p = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '?') {
      // One character, however many UTF-8 bytes it takes.
      ++n;
      while (n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) ++n;
      ++p;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end may stand for nothing; any other rest of the pattern means the name was
  // too short.
  return p == pattern.size();
}

}  // namespace tessary::cab
