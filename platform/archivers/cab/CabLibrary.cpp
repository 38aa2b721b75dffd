// The entries of "libcab32.so" (ArchiverApi.h under the prefix "Cab"). No exception leaves
// them: a failure is a result code with its line in the output buffer. The window and the
// progress callback are accepted and never used: the library shows nothing and never calls
// back.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/archivers/ArchiverApi.h"
#include "platform/archivers/CabCommand.h"
#include "platform/archivers/CabCommands.h"
#include "platform/archivers/CabFormat.h"
#include "platform/archivers/CabReader.h"

namespace tessary::cab {

namespace {

// Copies text into the caller's buffer, cut at a character boundary, always terminated.
void PutOutput(char* output, uint32_t size, const std::string& text) {
  if (!output || size == 0) return;
  size_t n = std::min<size_t>(text.size(), size - 1);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(output, text.data(), n);
  output[n] = '\0';
}

struct Listing {
  std::unique_ptr<CabReader> reader;
  std::string wild;
  size_t next = 0;
  const CabEntry* current = nullptr;
};

// Listing handles: ids from a counter, never reused while the library is loaded, so a stale
// or forged id finds nothing.
std::mutex g_mutex;
std::map<ArcHandle, std::unique_ptr<Listing>> g_listings;
ArcHandle g_lastId = 0;

Listing* Find(ArcHandle id) {
  const auto it = g_listings.find(id);
  return it == g_listings.end() ? nullptr : it->second.get();
}

void FillInfo(const Listing& l, const CabEntry& e, ArcEntryInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->OriginalSize = e.size;
  info->CompressedSize = l.reader->CompressedSize(e);
  info->DosDate = e.date;
  info->DosTime = e.time;
  PutOutput(info->FileName, sizeof info->FileName, EntryNameUtf8(e.name, e.attribs));
  PutOutput(info->Method, sizeof info->Method, l.reader->Method(e));
}

int NextMatch(Listing& l, ArcEntryInfo* info) {
  const auto& entries = l.reader->Entries();
  while (l.next < entries.size()) {
    const CabEntry& e = entries[l.next++];
    if (!MatchesWild(EntryNameUtf8(e.name, e.attribs), l.wild)) continue;
    l.current = &e;
    if (info) FillInfo(l, e, info);
    return 0;
  }
  l.current = nullptr;
  return -1;
}

const CabEntry* Current(ArcHandle id, Listing** listing = nullptr) {
  Listing* l = Find(id);
  if (listing) *listing = l;
  return l ? l->current : nullptr;
}

}  // namespace

}  // namespace tessary::cab

using namespace tessary::cab;

extern "C" {

int Cab(void*, const char* commandLine, char* output, uint32_t outputSize) {
  std::lock_guard lock(g_mutex);
  try {
    PutOutput(output, outputSize, RunCabCommand(ParseCabCommand(commandLine ? commandLine : "")));
    return 0;
  } catch (const CabError& e) {
    PutOutput(output, outputSize, std::string(e.what()) + "\r\n");
    return e.Code();
  } catch (const std::exception& e) {
    PutOutput(output, outputSize, std::string(e.what()) + "\r\n");
    return kResultIoError;
  }
}

ArcHandle CabOpenArchive(void*, const char* fileName, uint32_t) {
  if (!fileName) return 0;
  std::lock_guard lock(g_mutex);
  try {
    auto l = std::make_unique<Listing>();
    l->reader = std::make_unique<CabReader>(OpenCabFile(fileName));
    if (++g_lastId == 0) ++g_lastId;
    g_listings[g_lastId] = std::move(l);
    return g_lastId;
  } catch (const std::exception&) {
    return 0;
  }
}

int CabCloseArchive(ArcHandle archive) {
  std::lock_guard lock(g_mutex);
  return g_listings.erase(archive) ? 0 : -1;
}

int CabFindFirst(ArcHandle archive, const char* wildName, ArcEntryInfo* info) {
  std::lock_guard lock(g_mutex);
  Listing* l = Find(archive);
  if (!l) return -1;
  l->wild = wildName ? wildName : "";
  l->next = 0;
  return NextMatch(*l, info);
}

int CabFindNext(ArcHandle archive, ArcEntryInfo* info) {
  std::lock_guard lock(g_mutex);
  Listing* l = Find(archive);
  return l ? NextMatch(*l, info) : -1;
}

int CabExtractMem(void*, const char* commandLine, uint8_t* buffer, uint32_t size,
                  uint64_t* fileTime, uint16_t* attributes, uint32_t* writtenSize) {
  std::lock_guard lock(g_mutex);
  if (writtenSize) *writtenSize = 0;
  try {
    const CabCommand cmd = ParseCabCommand(commandLine ? commandLine : "", CabCommandKind::kMemory);
    CabReader reader(OpenCabFile(cmd.archive));
    for (const CabEntry& e : reader.Entries()) {
      if (!MatchesWild(EntryNameUtf8(e.name, e.attribs), cmd.names[0])) continue;
      if (e.size > size || (!buffer && e.size > 0))
        throw CabError(kResultIoError, "バッファーが足りません。(" + cmd.names[0] + ")");
      uint32_t done = 0;
      reader.Extract(e, [&](const uint8_t* p, size_t n) {
        std::memcpy(buffer + done, p, n);
        done += static_cast<uint32_t>(n);
      });
      if (writtenSize) *writtenSize = done;
      if (fileTime) *fileTime = DosToFileTime(e.date, e.time);
      if (attributes) *attributes = e.attribs;
      return 0;
    }
    throw CabError(kResultBadCommand, "書庫に見つかりません。(" + cmd.names[0] + ")");
  } catch (const CabError& e) {
    return e.Code();
  } catch (const std::exception&) {
    return kResultIoError;
  }
}

int CabCheckArchive(const char* fileName, int) {
  if (!fileName) return 0;
  std::lock_guard lock(g_mutex);
  try {
    // Every block is read and its checksum and size checked.
    CabReader reader(OpenCabFile(fileName));
    for (const CabEntry& e : reader.Entries()) reader.Extract(e, [](const uint8_t*, size_t) {});
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

int CabGetArchiveType(const char* fileName) {
  if (!fileName) return 0;
  std::lock_guard lock(g_mutex);
  try {
    CabReader reader(OpenCabFile(fileName));
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

int CabSetOwnerWindowEx(void*, ArchiverProgressProc) {
  return 1;
}

int CabKillOwnerWindowEx(void*) {
  return 1;
}

// A cabinet keeps one local time per entry: it serves as all three times.
int CabGetWriteTimeEx(ArcHandle archive, uint64_t* fileTime) {
  std::lock_guard lock(g_mutex);
  const CabEntry* e = Current(archive);
  if (!e || !fileTime) return 0;
  *fileTime = DosToFileTime(e->date, e->time);
  return 1;
}

int CabGetAccessTimeEx(ArcHandle archive, uint64_t* fileTime) {
  return CabGetWriteTimeEx(archive, fileTime);
}

int CabGetCreateTimeEx(ArcHandle archive, uint64_t* fileTime) {
  return CabGetWriteTimeEx(archive, fileTime);
}

int CabGetOriginalSizeEx(ArcHandle archive, int64_t* size) {
  std::lock_guard lock(g_mutex);
  const CabEntry* e = Current(archive);
  if (!e || !size) return 0;
  *size = e->size;
  return 1;
}

int CabGetCompressedSizeEx(ArcHandle archive, int64_t* size) {
  std::lock_guard lock(g_mutex);
  Listing* l = nullptr;
  const CabEntry* e = Current(archive, &l);
  if (!e || !size) return 0;
  *size = l->reader->CompressedSize(*e);
  return 1;
}

}  // extern "C"
