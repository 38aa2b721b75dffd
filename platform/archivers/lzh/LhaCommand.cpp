/*
 * Runs LHA-style command lines: u packs files into an archive, x extracts to a folder, and a third
 * form without a command letter extracts one entry to memory. A line is first parsed into a
 * TLhaCommandLine; the archive is then opened and its entry list read before anything is written.
 * Packing builds a new archive from kept entries and new files and swaps it in at the end.
 * Extraction checks names and total size first, then writes file by file. Failures are reported
 * through the TArchiverOutput and returned as a code.
 */
#include "platform/archivers/lzh/LhaCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/archivers/ArchiverApi.h"
#include "platform/archivers/ArchiverCommandLine.h"
#include "platform/archivers/ArchiverText.h"
#include "platform/archivers/SafeFile.h"
#include "platform/archivers/lzh/LzhArchive.h"

namespace tessary::lzh {

using archivers::TArchiverOutput;

namespace {

// Limit for a name to be packed, counted in bytes after conversion to CP932.
constexpr size_t kMaxNameBytes = 512;

// Closes the descriptor it holds.
class TFd {
 public:
  // A value of -1 means that nothing is held and nothing gets closed.
  explicit TFd(int fd = -1) : fd_(fd) {}
  TFd(TFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swapping hands the old descriptor to the temporary, which closes it when it goes away.
  TFd& operator=(TFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~TFd() {
    if (fd_ >= 0) close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Folds A to Z and nothing else, so the result does not depend on the locale.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// One switch, "-" already seen; false for anything unknown.
bool ParseSwitch(std::string_view s, TLhaCommandLine& cmd) {
  if (s == "+") return true;
  // No name here is the start of another, so the first match is the right one.
  static constexpr std::string_view kNames[] = {"jso", "jse", "a", "c", "m", "n", "p", "r", "x"};
  for (const std::string_view name : kNames) {
    if (s.substr(0, name.size()) != name) continue;
    const std::string_view value = s.substr(name.size());
    // A value has at most two digits, so "-jso1" passes and "-jso100" is an unknown switch.
    if (value.size() > 2) return false;
    // A switch without a value counts as 1.
    int n = value.empty() ? 1 : 0;
    for (const char c : value) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    // The sense is reversed: "-c" and "-c1" turn the time comparison off, "-c0" turns it on. The
    // other switches are accepted without effect.
    if (name == "c") cmd.compareTimes = n == 0 ? 1 : 0;
    return true;
  }
  return false;
}

// "a.lzh" gives ".", "/a.lzh" gives "/" and "/b/a.lzh" gives "/b".
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A path ending in "/" gives an empty name, which Pack refuses.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The archive opened for reading with its entries; Missing when it does not exist.
struct TOpenArchive {
  // Declared before source, which is built on this descriptor, so it is closed after source is
  // gone.
  TFd fd;
  std::unique_ptr<TFileSource> source;
  std::vector<TLzhEntry> entries;
};

// Missing is kept apart because packing then starts a new archive, while extraction fails.
enum class TOpen { Ok, Missing, Failed };

TOpen OpenArchive(const std::string& path, TOpenArchive& a, int& result) {
  struct stat st {};
  a.fd = TFd(archivers::OpenRegularFile(path, st));
  if (a.fd.Get() < 0) {
    result = ARCHIVER_ERROR_IO;
    // errno still comes from the failed open: a holds no descriptor yet, so the assignment above
    // closes nothing that could change it.
    return errno == ENOENT ? TOpen::Missing : TOpen::Failed;
  }
  a.source = std::make_unique<TFileSource>(a.fd.Get(), static_cast<uint64_t>(st.st_size));
  result = ReadEntries(*a.source, a.entries);
  return result == ARCHIVER_OK ? TOpen::Ok : TOpen::Failed;
}

// An input held open from the first check until it is packed. shown is the name as the caller gave
// it, for messages; used turns false when another file or the archive's own copy wins.
struct TInputFile {
  TFd fd;
  std::string name;  // CP932
  std::string shown;
  int64_t unixTime = 0;
  bool used = true;
};

int Pack(const TLhaCommandLine& cmd, TArchiverOutput& out) {
  if (cmd.names.empty()) return out.Fail(ARCHIVER_ERROR_COMMAND_LINE, "ファイル名がありません");
  std::vector<TInputFile> files;
  for (const std::string& name : cmd.names) {
    // The base ends in "/", as the parser takes no other argument for it, so the two can simply be
    // joined.
    const std::string path = name[0] == '/' || cmd.base.empty() ? name : cmd.base + name;
    TInputFile f;
    f.shown = name;
    const std::string base = BaseName(path);
    if (base.empty() || base == "." || base == ".." || !archivers::Utf8ToCp932(base, f.name) ||
        f.name.size() > kMaxNameBytes)
      return out.Fail(ARCHIVER_ERROR_COMMAND_LINE, name);
    struct stat st {};
    f.fd = TFd(archivers::OpenRegularFile(path, st));
    // One input that cannot be opened stops the command before the new archive is begun.
    if (f.fd.Get() < 0) return out.Fail(ARCHIVER_ERROR_IO, name);
    f.unixTime = st.st_mtim.tv_sec;
    // Base names only: a later file of the same name replaces an earlier one.
    for (TInputFile& earlier : files)
      if (earlier.used && SameName(earlier.name, f.name)) earlier.used = false;
    files.push_back(std::move(f));
  }

  TOpenArchive old;
  int result = ARCHIVER_OK;
  // For a missing archive the entry list is empty and the loop below keeps nothing.
  if (OpenArchive(cmd.archive, old, result) == TOpen::Failed) return out.Fail(result, cmd.archive);
  std::vector<const TLzhEntry*> kept;
  for (const TLzhEntry& e : old.entries) {
    bool replaced = false;
    for (TInputFile& f : files) {
      if (!f.used || !SameName(f.name, e.name)) continue;
      // With equal times the archive's copy stays. For an entry at time 100, a file at 100 is
      // dropped and one at 101 replaces it.
      if (cmd.compareTimes && f.unixTime <= e.unixTime)
        f.used = false;  // the archive's copy is as new: keep it
      else
        replaced = true;
    }
    if (!replaced) kept.push_back(&e);
  }

  // The new archive replaces the old one only once it is complete.
  archivers::TFolderHandle folder;
  archivers::TReplaceFile file;
  const std::string archiveName = BaseName(cmd.archive);
  // Created in the archive's own folder, under its final name.
  if (archiveName.empty() || !folder.Open(Folder(cmd.archive)) || !file.Create(folder, archiveName))
    return out.Fail(ARCHIVER_ERROR_IO, cmd.archive);
  TLzhWriter writer(file.Fd());
  // Kept entries go first in their old order, new files after them. The pointers lead into
  // old.entries, which must stay unchanged until here.
  for (const TLzhEntry* e : kept)
    if ((result = writer.CopyEntry(*old.source, *e)) != ARCHIVER_OK)
      return out.Fail(result, cmd.archive);
  for (const TInputFile& f : files) {
    if (!f.used) continue;
    if ((result = writer.AddFile(f.fd.Get(), f.name, f.unixTime)) != ARCHIVER_OK)
      return out.Fail(result, f.shown);
  }
  // Finish has to succeed before Commit, or an incomplete archive would take the place of the old
  // one.
  if ((result = writer.Finish()) != ARCHIVER_OK || !file.Commit(nullptr))
    return out.Fail(ARCHIVER_ERROR_IO, cmd.archive);
  // After Commit, so that the folder's new state is what gets synced.
  folder.Sync();
  return ARCHIVER_OK;
}

// The entries the patterns select (all without patterns); a pattern matching nothing is
// an error.
int Select(const TLhaCommandLine& cmd, const std::vector<TLzhEntry>& entries,
           std::vector<const TLzhEntry*>& selected, TArchiverOutput& out) {
  std::vector<bool> matched(cmd.names.size(), false);
  for (const TLzhEntry& e : entries) {
    std::string utf8;
    // A name that is not valid CP932 can still be matched in its printable form.
    if (!archivers::Cp932ToUtf8(e.name, utf8)) utf8 = archivers::PrintableName(e.name);
    const std::string base = BaseName(utf8);
    bool take = cmd.names.empty();
    // The loop does not stop at the first hit, because each pattern needs its own mark. For
    // "a.txt" both "a*" and "*.txt" count as used, yet the entry is selected once.
    for (size_t i = 0; i < cmd.names.size(); ++i)
      if (archivers::MatchWild(cmd.names[i], utf8) || archivers::MatchWild(cmd.names[i], base))
        take = matched[i] = true;
    if (take) selected.push_back(&e);
  }
  for (size_t i = 0; i < cmd.names.size(); ++i)
    if (!matched[i]) return out.Fail(ARCHIVER_ERROR_COMMAND_LINE, cmd.names[i]);
  return ARCHIVER_OK;
}

int Extract(const TLhaCommandLine& cmd, TArchiverOutput& out) {
  TOpenArchive a;
  int result = ARCHIVER_OK;
  // Unlike in Pack, a missing archive is an error here; result then already holds the I/O code.
  if (OpenArchive(cmd.archive, a, result) != TOpen::Ok) return out.Fail(result, cmd.archive);
  std::vector<const TLzhEntry*> selected;
  if ((result = Select(cmd, a.entries, selected, out)) != ARCHIVER_OK) return result;

  // Every entry is checked before the first file is written.
  std::vector<std::string> targets;
  for (const TLzhEntry* e : selected) {
    std::string utf8, base;
    const bool named = archivers::Cp932ToUtf8(e->name, utf8);
    const std::string shown =
        named ? archivers::ShownName(utf8) : archivers::PrintableName(e->name);
    if (!named || !e->regular || !archivers::SafeBaseName(utf8, base))
      return out.Fail(ARCHIVER_ERROR_UNSAFE_ENTRY, shown);
    if (e->method == TMethod::Unsupported || e->method == TMethod::Directory)
      return out.Fail(ARCHIVER_ERROR_DAMAGED, shown);
    // targets runs parallel to selected: the same index means the same entry.
    targets.push_back(base);
  }
  const std::string destination = cmd.base.empty() ? "." : cmd.base;
  archivers::TFolderHandle folder;
  if (!folder.Open(destination)) return out.Fail(ARCHIVER_ERROR_IO, destination);
  uint64_t declared = 0;
  // Sizes from the headers, summed to judge the whole job in advance.
  for (const TLzhEntry* e : selected) declared += e->originalSize;
  archivers::TExtractBudget budget;
  std::string why;
  if (!budget.Plan(declared, folder.Fd(), why))
    return out.Fail(ARCHIVER_ERROR_TOO_LARGE, cmd.archive + ": " + why);
  for (size_t i = 0; i < selected.size(); ++i) {
    const TLzhEntry& e = *selected[i];
    archivers::TReplaceFile file;
    // A file is committed before the next one is created, so a later failure leaves the finished
    // ones in place.
    if (!file.Create(folder, targets[i])) return out.Fail(ARCHIVER_ERROR_IO, targets[i]);
    bool overBudget = false;
    result = ExtractEntry(*a.source, e, [&](const uint8_t* data, size_t size) {
      // Counts the bytes that really come out, whatever the header announced. The expression sets
      // the flag and returns false to stop the decoder.
      if (!budget.Take(size)) return !(overBudget = true);
      return file.Write(data, size);
    });
    // Replaces whatever code the interrupted decoding gave, so the caller learns the true reason.
    if (overBudget) result = ARCHIVER_ERROR_TOO_LARGE;
    if (result != ARCHIVER_OK) return out.Fail(result, targets[i]);  // file removes itself
    const struct timespec modified { static_cast<time_t>(e.unixTime), 0 };
    if (!file.Commit(&modified)) return out.Fail(ARCHIVER_ERROR_IO, targets[i]);
  }
  folder.Sync();
  return ARCHIVER_OK;
}

}  // namespace

// Reads the arguments in a fixed order: command letter if asked for, switches, archive, then
// folder, names and response files. cmd is filled along the way, so it is complete only when
// ARCHIVER_OK comes back.
int ParseLhaCommandLine(std::string_view line, bool withCommand, TLhaCommandLine& cmd,
                        TArchiverOutput& out) {
  const std::vector<std::string> args = SplitArchiverCommandLine(line);
  size_t i = 0;
  if (withCommand) {
    if (args.empty()) return out.Fail(ARCHIVER_ERROR_COMMAND_LINE, "コマンドがありません");
    const std::string& c = args[0];
    if (c.size() != 1 || (c != "u" && c != "U" && c != "x" && c != "X"))
      return out.Fail(ARCHIVER_ERROR_COMMAND_LINE, c);
    // Setting bit 0x20 turns a capital ASCII letter into a small one, so "U" becomes 'u'.
    cmd.command = static_cast<char>(c[0] | 0x20);
    i = 1;
  }
  // Switches end at the first argument without "-". After the archive name, "-c" would be a file
  // name.
  for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i)
    if (!ParseSwitch(std::string_view(args[i]).substr(1), cmd))
      return out.Fail(ARCHIVER_ERROR_COMMAND_LINE, args[i]);
  if (i == args.size() || args[i].empty())
    return out.Fail(ARCHIVER_ERROR_COMMAND_LINE, "書庫名がありません");
  cmd.archive = args[i++];
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) continue;
    if (a[0] == '@') {
      if (!archivers::ReadResponseFile(a.substr(1), cmd.names))
        return out.Fail(ARCHIVER_ERROR_IO, a.substr(1));
    } else if (cmd.base.empty() && a.back() == '/') {
      // The first argument ending in "/" becomes the base; a second one is taken as a name.
      cmd.base = a;
    } else {
      cmd.names.push_back(a);
    }
  }
  return ARCHIVER_OK;
}

int RunLhaCommand(std::string_view line, TArchiverOutput& out) {
  TLhaCommandLine cmd;
  const int result = ParseLhaCommandLine(line, true, cmd, out);
  if (result != ARCHIVER_OK) return result;
  // The parser lets through u and x alone, so anything but 'u' is an extraction.
  return cmd.command == 'u' ? Pack(cmd, out) : Extract(cmd, out);
}

int ExtractLhaToMemory(std::string_view line, uint8_t* buffer, uint32_t size, uint64_t* fileTime,
                       uint16_t* attributes, uint32_t* writtenSize, TArchiverOutput& out) {
  // Cleared first, so each failure below reports 0 bytes.
  if (writtenSize) *writtenSize = 0;
  TLhaCommandLine cmd;
  int result = ParseLhaCommandLine(line, false, cmd, out);
  if (result != ARCHIVER_OK) return result;
  TOpenArchive a;
  if (OpenArchive(cmd.archive, a, result) != TOpen::Ok) return out.Fail(result, cmd.archive);
  std::vector<const TLzhEntry*> selected;
  if ((result = Select(cmd, a.entries, selected, out)) != ARCHIVER_OK) return result;
  // Reached when the line names no entry and the archive has none. An unmatched name has already
  // failed in Select.
  if (selected.empty()) return out.Fail(ARCHIVER_ERROR_COMMAND_LINE, "ファイル名がありません");
  // With several matches, the first in archive order is taken.
  const TLzhEntry& e = *selected.front();
  if (!e.regular) return out.Fail(ARCHIVER_ERROR_UNSAFE_ENTRY, archivers::PrintableName(e.name));
  uint32_t written = 0;
  result = ExtractEntry(*a.source, e, [&](const uint8_t* data, size_t n) {
    // Copies what still fits and drops the rest, but goes on decoding to the end of the entry.
    // With size 10 and pieces of 8 and 8 it copies 8, then 2. Without a buffer nothing is copied
    // and written stays 0.
    const size_t take = std::min<size_t>(n, buffer ? size - written : 0);
    if (take > 0) std::memcpy(buffer + written, data, take);
    written += static_cast<uint32_t>(take);
    return true;
  });
  if (result != ARCHIVER_OK) return out.Fail(result, archivers::PrintableName(e.name));
  if (writtenSize) *writtenSize = written;
  // Time and attributes are set on success alone, and each pointer may be null.
  if (fileTime) *fileTime = archivers::UnixToFileTime(e.unixTime);
  if (attributes) *attributes = e.attribute;
  return ARCHIVER_OK;
}

}  // namespace tessary::lzh
