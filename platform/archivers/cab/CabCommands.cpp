/*
 * Packs files into a cabinet or extracts one, as a parsed CabCommand asks, and returns the list of
 * files done. Packing first gathers and checks all names and sizes in PackList, then streams the
 * files through CabWriter into a temporary file that is renamed over the archive. Extraction first
 * selects and checks the entries, then plans the byte budget, and only then writes each file
 * through its own TReplaceFile. Errors travel as CabError, and unwinding discards a temporary file
 * not yet committed.
 */
#include "platform/archivers/cab/CabCommands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <set>

#include "platform/archivers/ArchiverText.h"
#include "platform/archivers/SafeFile.h"
#include "platform/archivers/cab/CabFormat.h"
#include "platform/archivers/cab/CabReader.h"
#include "platform/archivers/cab/CabWriter.h"

namespace tessary::cab {

namespace {

using archivers::TFolderHandle;
using archivers::TReplaceFile;

[[noreturn]] void Fail(int code, const std::string& subject) {
  throw CabError(code, subject);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the final slash so that a file name can be appended directly: "a/b.cab" gives "a/", and
// "b.cab" gives an empty string, meaning the current folder.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

void OpenFolder(TFolderHandle& folder, const std::string& path) {
  if (!folder.Open(path)) Fail(ARCHIVER_ERROR_IO, path.empty() ? "." : path);
}

// ----- packing

struct PackFile {
  // path is what gets opened and listed; entry holds the CP932 base name and the size promised in
  // the cabinet's header.
  std::string path;
  CabWriteEntry entry;
};

// The files a pack takes, in the order named: a folder gives its files (with -r those of
// its subfolders too), a wildcard in the last part the matching files of its folder.
class PackList {
 public:
  explicit PackList(bool recurse) : recurse_(recurse) {}

  void AddName(const std::string& path) {
    const std::string base = BaseName(path);
    if (base.find_first_of("*?") != std::string::npos) {
      AddMatches(FolderOf(path), base);
      return;
    }
    // stat follows links, so a link to a folder named on the command line is entered, unlike one
    // met inside AddMatches.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) Fail(ARCHIVER_ERROR_IO, path);
    if (S_ISDIR(st.st_mode))
      AddMatches(path.back() == '/' ? path : path + "/", "*");
    else
      AddFile(path, st);
  }

  const std::vector<PackFile>& Files() const { return files_; }

 private:
  void AddMatches(const std::string& folder, const std::string& pattern) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d) Fail(ARCHIVER_ERROR_IO, folder);
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string path = folder + n;
      struct stat st {};
      // A link is never followed into a folder, so a loop of links cannot recurse for ever.
      if (lstat(path.c_str(), &st) != 0) continue;
      // The pattern is tested on files only, so with -r "*.txt" also reaches "sub/a.txt" whatever
      // the subfolder is called. A link to a regular file is packed through the stat below, while
      // a link to a folder fails both tests.
      if (S_ISDIR(st.st_mode)) {
        if (recurse_) AddMatches(path + "/", pattern);
      } else if (archivers::MatchWild(pattern, n) && stat(path.c_str(), &st) == 0 &&
                 S_ISREG(st.st_mode)) {
        AddFile(path, st);
      }
    }
  }

  void AddFile(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) Fail(ARCHIVER_ERROR_IO, path);
    if (st.st_size > 0xFFFFFFFFll) Fail(ARCHIVER_ERROR_IO, path + ": 4 GB 以上");
    PackFile f;
    f.path = path;
    if (!archivers::Utf8ToCp932(BaseName(path), f.entry.name) || f.entry.name.size() > kMaxNameSize)
      Fail(ARCHIVER_ERROR_COMMAND_LINE, path);
    // Entries are flattened to base names: a second file of one name would be lost at
    // extraction, so it is refused here.
    std::string key = f.entry.name;
    // Case is folded for the comparison alone: "x/Read.txt" and "y/READ.TXT" share the key
    // "read.txt", but the entry keeps its own spelling.
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!keys_.insert(key).second) Fail(ARCHIVER_ERROR_COMMAND_LINE, path + ": 同名のファイル");
    f.entry.size = static_cast<uint32_t>(st.st_size);
    archivers::UnixToDosTime(st.st_mtim.tv_sec, f.entry.date, f.entry.time);
    f.entry.attribs = kAttribArchive;
    files_.push_back(std::move(f));
  }

  bool recurse_;
  std::vector<PackFile> files_;
  std::set<std::string> keys_;
};

// Delivers exactly the size recorded in PackList or throws, because the cabinet's header is
// already written with it. For 100000 bytes the reads give 65536, 34464 and 0; one byte more makes
// the second 34465, and the loop stops with n still positive.
void CopyInto(CabWriter& writer, const PackFile& f, std::vector<uint8_t>& buf) {
  struct stat st {};
  const int fd = archivers::OpenRegularFile(f.path, st);
  if (fd < 0) Fail(ARCHIVER_ERROR_IO, f.path);
  uint64_t got = 0;
  ptrdiff_t n = 0;
  while ((n = archivers::ReadAll(fd, buf.data(), buf.size())) > 0) {
    // A file that grows while it is read must not spill into the next entry's bytes.
    if (got + static_cast<uint64_t>(n) > f.entry.size) break;
    writer.AddData(buf.data(), static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
  }
  close(fd);
  if (n < 0) Fail(ARCHIVER_ERROR_IO, f.path);
  if (got != f.entry.size || n > 0) Fail(ARCHIVER_ERROR_IO, f.path + ": 読み込み中に変更");
}

std::string Pack(const CabCommand& cmd) {
  PackList list(cmd.recurse);
  for (const std::string& n : cmd.names) {
    std::vector<std::string> names;
    // "@list" is replaced by the names read from that file. The base folder is put before relative
    // names from either source, but not before the list file's own path.
    if (n[0] == '@') {
      if (!archivers::ReadResponseFile(n.substr(1), names)) Fail(ARCHIVER_ERROR_IO, n);
    } else {
      names.push_back(n);
    }
    for (const std::string& name : names)
      list.AddName(name[0] != '/' && !cmd.folder.empty() ? cmd.folder + name : name);
  }
  if (list.Files().empty()) Fail(ARCHIVER_ERROR_COMMAND_LINE, "格納するファイルがありません");

  const std::string archiveName = BaseName(cmd.archive);
  if (archiveName.empty()) Fail(ARCHIVER_ERROR_COMMAND_LINE, cmd.archive);
  TFolderHandle folder;
  OpenFolder(folder, FolderOf(cmd.archive));
  // Built under a temporary name beside the archive, so a failure leaves no half archive
  // and an existing one is replaced only by a complete one.
  TReplaceFile out;
  // Created after the names are gathered, so a wildcard over the archive's folder does not pick up
  // this temporary file.
  if (!out.Create(folder, archiveName)) Fail(ARCHIVER_ERROR_IO, cmd.archive);
  std::vector<CabWriteEntry> entries;
  for (const PackFile& f : list.Files()) entries.push_back(f.entry);
  CabWriter writer(out.Fd(), std::move(entries));
  std::string done;
  std::vector<uint8_t> buf(1 << 16);
  for (const PackFile& f : list.Files()) {
    CopyInto(writer, f, buf);
    if (!cmd.quiet) done += f.path + "\n";
  }
  writer.Finish();
  if (!out.Commit(nullptr) || !folder.Sync()) Fail(ARCHIVER_ERROR_IO, cmd.archive);
  return done;
}

// ----- extraction

bool Selected(const CabCommand& cmd, const std::string& name) {
  if (cmd.names.empty()) return true;
  for (const std::string& n : cmd.names)
    if (MatchesEntryName(n, name)) return true;
  return false;
}

std::string Extract(const CabCommand& cmd) {
  std::unique_ptr<CabReader> reader;
  try {
    reader = std::make_unique<CabReader>(OpenCabFile(cmd.archive));
  } catch (const CabError& e) {
    Fail(e.Code(), e.Code() == ARCHIVER_ERROR_DAMAGED ? cmd.archive + ": " + e.what() : e.what());
  }
  // Every selected entry is checked before the first file is written.
  struct Target {
    // Points into the reader's entries, so reader must outlive targets.
    const CabEntry* entry;
    std::string shown, base;
  };
  std::vector<Target> targets;
  uint64_t declared = 0;
  for (const CabEntry& e : reader->Entries()) {
    Target t{&e, {}, {}};
    const bool converts = EntryNameUtf8(e.name, e.attribs, t.shown);
    // Selection comes first: an entry nobody asked for is skipped, even if its name would be
    // refused.
    if (!Selected(cmd, t.shown)) continue;
    // A cabinet holds files only; the folder bit marks an entry that is something else.
    if (!converts || (e.attribs & 0x10) || !archivers::SafeBaseName(t.shown, t.base))
      Fail(ARCHIVER_ERROR_UNSAFE_ENTRY, archivers::ShownName(t.shown));
    // The budget is one total: entries of 100 and 50 bytes allow 150 together.
    declared += e.size;
    targets.push_back(std::move(t));
  }
  TFolderHandle folder;
  OpenFolder(folder, cmd.folder);
  archivers::TExtractBudget budget;
  std::string why;
  if (!budget.Plan(declared, folder.Fd(), why))
    Fail(ARCHIVER_ERROR_TOO_LARGE, cmd.archive + ": " + why);
  std::string done;
  for (const Target& t : targets) {
    const CabEntry& e = *t.entry;
    // A throw in this round removes only the current temporary file; files committed earlier stay.
    // If two entries share a base name, the later replaces the earlier.
    TReplaceFile out;
    if (!out.Create(folder, t.base)) Fail(ARCHIVER_ERROR_IO, t.shown);
    try {
      reader->Extract(e, [&](const uint8_t* p, size_t n) {
        if (!budget.Take(n)) throw CabError(ARCHIVER_ERROR_TOO_LARGE, "宣言サイズ超過");
        if (!out.Write(p, n)) throw CabError(ARCHIVER_ERROR_IO, "書き込み");
      });
    } catch (const CabError& error) {
      Fail(error.Code(), t.shown + ": " + error.what());
    }
    const struct timespec modified = {static_cast<time_t>(archivers::DosToUnixTime(e.date, e.time)),
                                      0};
    if (!out.Commit(&modified)) Fail(ARCHIVER_ERROR_IO, t.shown);
    if (!cmd.quiet) done += t.shown + "\n";
  }
  // One sync after the last rename covers them all.
  if (!folder.Sync()) Fail(ARCHIVER_ERROR_IO, cmd.folder);
  return done;
}

}  // namespace

std::string RunCabCommand(const CabCommand& command) {
  if (command.kind == CabCommandKind::kAdd) return Pack(command);
  if (command.kind == CabCommandKind::kExtract) return Extract(command);
  Fail(ARCHIVER_ERROR_COMMAND_LINE, "コマンドがありません");
}

bool MatchesEntryName(const std::string& pattern, const std::string& entryName) {
  return archivers::MatchWild(BaseName(pattern), entryName);
}

// name is filled even on failure, with a printable form for the error message, so callers must
// test the result before using it as a file name. Names flagged as UTF are copied as they are;
// Extract relies on SafeBaseName to reject invalid text.
bool EntryNameUtf8(const std::string& stored, uint16_t attribs, std::string& name) {
  if (attribs & kAttribNameIsUtf) {
    name = stored;
    return true;
  }
  if (archivers::Cp932ToUtf8(stored, name)) return true;
  name = archivers::PrintableName(stored);
  return false;
}

}  // namespace tessary::cab
