// The entries "libunlha32.so" exports under the prefix "Unlha" (ArchiverApi.h). Nothing
// may unwind through them: every entry catches and reports failure by its result.
// The window and owner windows are accepted and ignored; the library never calls back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/archivers/ArchiverApi.h"
#include "platform/archivers/ArchiverOutput.h"
#include "platform/archivers/ArchiverText.h"
#include "platform/archivers/SafeFile.h"
#include "platform/archivers/lzh/LhaCommand.h"
#include "platform/archivers/lzh/LzhArchive.h"

namespace tessary::lzh {
namespace {

constexpr int kNotFound = -1;

// One open archive with its search state. The listing owns the descriptor, which source merely
// borrows, and current points into entries, so that vector must not change once a search has
// begun.
struct TListing {
  ~TListing() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  std::unique_ptr<TFileSource> source;
  std::vector<TLzhEntry> entries;
  size_t next = 0;
  std::string pattern;
  const TLzhEntry* current = nullptr;
};

// Created on first use and shared by all the entries below, which find a listing by its handle.
archivers::THandleTable<TListing>& Listings() {
  static archivers::THandleTable<TListing> table;
  return table;
}

// The archive with its headers read (at most maxEntries); null when it is not one.
std::unique_ptr<TListing> Open(const char* fileName, size_t maxEntries = SIZE_MAX) {
  if (!fileName) return nullptr;
  auto l = std::make_unique<TListing>();
  struct stat st {};
  l->fd = archivers::OpenRegularFile(fileName, st);
  if (l->fd < 0) return nullptr;
  l->source = std::make_unique<TFileSource>(l->fd, static_cast<uint64_t>(st.st_size));
  // From here on an early return also closes the file, through the destructor of the listing.
  if (ReadEntries(*l->source, l->entries, maxEntries) != ARCHIVER_OK) return nullptr;
  // An empty archive is only its end mark; any other file without entries is not ours.
  if (l->entries.empty() && st.st_size != 1) return nullptr;
  return l;
}

void Fill(const TLzhEntry& e, ArcEntryInfo* info) {
  std::memset(info, 0, sizeof(*info));
  // Sizes that do not fit 32 bits are reported as 0xFFFFFFFF; the two 64-bit size entries below
  // give the full value.
  info->OriginalSize = static_cast<uint32_t>(std::min<uint64_t>(e.originalSize, 0xFFFFFFFFu));
  info->CompressedSize = static_cast<uint32_t>(std::min<uint64_t>(e.packedSize, 0xFFFFFFFFu));
  archivers::UnixToDosTime(e.unixTime, info->DosDate, info->DosTime);
  std::string name = archivers::PrintableName(e.name);
  // One byte is kept for the closing zero left by memset. The loop below then moves the cut back
  // to the start of a UTF-8 character: if just two bytes of a three-byte character fit, both are
  // dropped.
  size_t n = std::min(name.size(), sizeof(info->FileName) - 1);
  while (n < name.size() && n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::memcpy(info->FileName, name.data(), n);
  std::memcpy(info->Method, e.methodId.data(), std::min<size_t>(e.methodId.size(), 5));
}

int FindFrom(TListing& l, ArcEntryInfo* info) {
  while (l.next < l.entries.size()) {
    // next moves on before the name is tested, so the following call resumes after this entry
    // whether or not it matched.
    const TLzhEntry& e = l.entries[l.next++];
    std::string utf8 = archivers::PrintableName(e.name);
    if (!archivers::MatchWild(l.pattern, utf8)) continue;
    l.current = &e;
    if (info) Fill(e, info);
    return 0;
  }
  // With the search used up there is no current entry, and the getters return 0 until another
  // search finds one.
  l.current = nullptr;
  return kNotFound;
}

// Runs f and turns any exception into onError, because callers across the C interface cannot
// handle a C++ exception. The result type is that of f, so all returns within one lambda must
// agree on it.
template <class F>
auto Guarded(F f, decltype(f()) onError) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return onError;
  }
}

// The current entry's value through get, or 0 (not available).
template <class T, class Get>
int Current(ArcHandle archive, T* out, Get get) {
  return Guarded(
      [&] {
        TListing* l = Listings().Find(archive);
        // There is no current entry before the first successful find. On failure *out is left as
        // it was.
        if (!l || !l->current || !out) return 0;
        *out = get(*l->current);
        return 1;
      },
      0);
}

}  // namespace
}  // namespace tessary::lzh

using namespace tessary::lzh;
using tessary::archivers::TArchiverOutput;

extern "C" {

ARCHIVER_EXPORT int Unlha(void*, const char* commandLine, char* output, uint32_t outputSize) {
  TArchiverOutput out(output, outputSize);
  return Guarded(
      [&] {
        if (!commandLine) return out.Fail(ARCHIVER_ERROR_COMMAND_LINE, "コマンドがありません");
        return RunLhaCommand(commandLine, out);
      },
      int{ARCHIVER_ERROR_IO});
}

ARCHIVER_EXPORT ArcHandle UnlhaOpenArchive(void*, const char* fileName, uint32_t) {
  return Guarded(
      [&]() -> ArcHandle {
        std::unique_ptr<TListing> l = Open(fileName);
        // The table takes over the listing, and the file stays open until UnlhaCloseArchive
        // removes it. Handle 0 means failure.
        return l ? Listings().Add(std::move(l)) : 0;
      },
      ArcHandle{0});
}

ARCHIVER_EXPORT int UnlhaCloseArchive(ArcHandle archive) {
  return Guarded([&] { return Listings().Remove(archive) ? 0 : -1; }, -1);
}

ARCHIVER_EXPORT int UnlhaFindFirst(ArcHandle archive, const char* wildName, ArcEntryInfo* info) {
  return Guarded(
      [&] {
        TListing* l = Listings().Find(archive);
        if (!l) return kNotFound;
        // The pattern is copied, so the caller's string need not outlive this call. Setting next
        // to 0 lets a search be restarted on the same handle.
        l->pattern = wildName ? wildName : "";
        l->next = 0;
        return FindFrom(*l, info);
      },
      kNotFound);
}

ARCHIVER_EXPORT int UnlhaFindNext(ArcHandle archive, ArcEntryInfo* info) {
  return Guarded(
      [&] {
        TListing* l = Listings().Find(archive);
        return l ? FindFrom(*l, info) : kNotFound;
      },
      kNotFound);
}

ARCHIVER_EXPORT int UnlhaExtractMem(void*, const char* commandLine, uint8_t* buffer, uint32_t size,
                                    uint64_t* fileTime, uint16_t* attributes,
                                    uint32_t* writtenSize) {
  TArchiverOutput out(nullptr, 0);
  return Guarded(
      [&] {
        // The braces make this return an int like the other one, as the lambda's deduced type
        // requires.
        if (!commandLine) return int{ARCHIVER_ERROR_COMMAND_LINE};
        return ExtractLhaToMemory(commandLine, buffer, size, fileTime, attributes, writtenSize,
                                  out);
      },
      int{ARCHIVER_ERROR_IO});
}

// Mode (low two bits): 0 the first headers, 1 every header, 2 and 3 every entry unpacked and
// its CRC checked. 1 when the archive passes, else 0.
ARCHIVER_EXPORT int UnlhaCheckArchive(const char* fileName, int mode) {
  return Guarded(
      [&] {
        const int depth = mode & 3;
        // Only the low two bits count, so mode 6 acts as 2. Depth 0 stops after at most three
        // headers, which keeps the quick check short on large archives.
        std::unique_ptr<TListing> l = Open(fileName, depth == 0 ? 3 : SIZE_MAX);
        // An archive holding nothing but its end mark can be opened, yet it does not pass this
        // check.
        if (!l || l->entries.empty()) return 0;
        // The unpacked bytes go to a sink that drops them, since just the result matters here.
        // Entries that are not regular are passed over, and the first failure ends the check.
        if (depth >= 2)
          for (const TLzhEntry& e : l->entries)
            if (e.regular && ExtractEntry(*l->source, e, [](const uint8_t*, size_t) {
                               return true;
                             }) != ARCHIVER_OK)
              return 0;
        return 1;
      },
      0);
}

ARCHIVER_EXPORT int UnlhaSetOwnerWindowEx(void*, ArchiverProgressProc) {
  return 1;
}

ARCHIVER_EXPORT int UnlhaKillOwnerWindowEx(void*) {
  return 1;
}

// LZH keeps one time per entry: it stands for all three.
ARCHIVER_EXPORT int UnlhaGetWriteTimeEx(ArcHandle archive, uint64_t* fileTime) {
  return Current(archive, fileTime,
                 [](const TLzhEntry& e) { return tessary::archivers::UnixToFileTime(e.unixTime); });
}

ARCHIVER_EXPORT int UnlhaGetAccessTimeEx(ArcHandle archive, uint64_t* fileTime) {
  return UnlhaGetWriteTimeEx(archive, fileTime);
}

ARCHIVER_EXPORT int UnlhaGetCreateTimeEx(ArcHandle archive, uint64_t* fileTime) {
  return UnlhaGetWriteTimeEx(archive, fileTime);
}

// Gives the full 64-bit size, where the find calls clamp theirs to 32 bits.
ARCHIVER_EXPORT int UnlhaGetOriginalSizeEx(ArcHandle archive, int64_t* size) {
  return Current(archive, size,
                 [](const TLzhEntry& e) { return static_cast<int64_t>(e.originalSize); });
}

// For a level-1 entry this leaves out the extended headers, which ReadHeader has already
// subtracted.
ARCHIVER_EXPORT int UnlhaGetCompressedSizeEx(ArcHandle archive, int64_t* size) {
  return Current(archive, size,
                 [](const TLzhEntry& e) { return static_cast<int64_t>(e.packedSize); });
}

ARCHIVER_EXPORT uint64_t UnlhaSetExtractLimit(uint64_t bytes) {
  return tessary::archivers::SetExtractLimit(bytes);
}

// 1: an LZH archive; 0: not one (or unreadable).
ARCHIVER_EXPORT int UnlhaGetArchiveType(const char* fileName) {
  // The headers are read without a limit on their number, but no data is unpacked. The temporary
  // listing closes the file again before the call returns. An archive with only its end mark
  // counts as LZH here, unlike in UnlhaCheckArchive.
  return Guarded([&] { return Open(fileName) ? 1 : 0; }, 0);
}

}  // extern "C"
