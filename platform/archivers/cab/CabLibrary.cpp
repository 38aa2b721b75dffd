// The entries of "libcab32.so" (ArchiverApi.h under the prefix "Cab"). No exception leaves
// them: a failure is a result code with its line in the output buffer. The window and the
// progress callback are accepted and never used: the library shows nothing and never calls
// back.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/archivers/ArchiverApi.h"
#include "platform/archivers/ArchiverOutput.h"
#include "platform/archivers/ArchiverText.h"
#include "platform/archivers/SafeFile.h"
#include "platform/archivers/cab/CabCommand.h"
#include "platform/archivers/cab/CabCommands.h"
#include "platform/archivers/cab/CabFormat.h"
#include "platform/archivers/cab/CabReader.h"

namespace tessary::cab {

namespace {

struct Listing {
  std::unique_ptr<CabReader> reader;
  std::string wild;
  size_t next = 0;
  const CabEntry* current = nullptr;
};

archivers::THandleTable<Listing> g_listings;
// One command at a time: the program runs them on one thread, and a second caller waits.
std::mutex g_commandMutex;

std::string ShownName(const CabEntry& e) {
  std::string name;
  EntryNameUtf8(e.name, e.attribs, name);
  return name;
}

// A zero-terminated copy into a record field, never cut inside a UTF-8 character.
void CopyText(char* to, size_t size, const std::string& text) {
  size_t n = std::min(text.size(), size - 1);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

int NextMatch(Listing& l, ArcEntryInfo* info) {
  const auto& entries = l.reader->Entries();
  while (l.next < entries.size()) {
    const CabEntry& e = entries[l.next++];
    const std::string name = ShownName(e);
    if (!archivers::MatchWild(l.wild, name)) continue;
    l.current = &e;
    if (info) {
      std::memset(info, 0, sizeof *info);
      info->OriginalSize = e.size;
      info->CompressedSize = l.reader->CompressedSize(e);
      info->DosDate = e.date;
      info->DosTime = e.time;
      CopyText(info->FileName, sizeof info->FileName, name);
      CopyText(info->Method, sizeof info->Method, l.reader->Method(e));
    }
    return 0;
  }
  l.current = nullptr;
  return -1;
}

const CabEntry* Current(ArcHandle id) {
  const Listing* l = g_listings.Find(id);
  return l ? l->current : nullptr;
}

uint64_t EntryFileTime(const CabEntry& e) {
  return archivers::UnixToFileTime(archivers::DosToUnixTime(e.date, e.time));
}

}  // namespace

}  // namespace tessary::cab

using namespace tessary::cab;
using tessary::archivers::TArchiverOutput;

extern "C" {

ARCHIVER_EXPORT int Cab(void*, const char* commandLine, char* output, uint32_t outputSize) {
  std::lock_guard lock(g_commandMutex);
  TArchiverOutput out(output, outputSize);
  try {
    const std::string done = RunCabCommand(ParseCabCommand(commandLine ? commandLine : ""));
    if (!done.empty()) out.AddLine(done.substr(0, done.size() - 1));
    return ARCHIVER_OK;
  } catch (const CabError& e) {
    return out.Fail(e.Code(), e.what());
  } catch (const std::exception& e) {
    return out.Fail(ARCHIVER_ERROR_IO, e.what());
  }
}

ARCHIVER_EXPORT ArcHandle CabOpenArchive(void*, const char* fileName, uint32_t) {
  if (!fileName) return 0;
  try {
    auto l = std::make_unique<Listing>();
    l->reader = std::make_unique<CabReader>(OpenCabFile(fileName));
    return g_listings.Add(std::move(l));
  } catch (const std::exception&) {
    return 0;
  }
}

ARCHIVER_EXPORT int CabCloseArchive(ArcHandle archive) {
  return g_listings.Remove(archive) ? 0 : -1;
}

ARCHIVER_EXPORT int CabFindFirst(ArcHandle archive, const char* wildName, ArcEntryInfo* info) {
  Listing* l = g_listings.Find(archive);
  if (!l) return -1;
  l->wild = wildName ? wildName : "";
  l->next = 0;
  return NextMatch(*l, info);
}

ARCHIVER_EXPORT int CabFindNext(ArcHandle archive, ArcEntryInfo* info) {
  Listing* l = g_listings.Find(archive);
  return l ? NextMatch(*l, info) : -1;
}

// The whole entry or nothing: a buffer too small for it is refused rather than filled with
// a part that would look complete.
ARCHIVER_EXPORT int CabExtractMem(void*, const char* commandLine, uint8_t* buffer, uint32_t size,
                                  uint64_t* fileTime, uint16_t* attributes, uint32_t* writtenSize) {
  std::lock_guard lock(g_commandMutex);
  if (writtenSize) *writtenSize = 0;
  try {
    const CabCommand cmd = ParseCabCommand(commandLine ? commandLine : "", CabCommandKind::kMemory);
    CabReader reader(OpenCabFile(cmd.archive));
    for (const CabEntry& e : reader.Entries()) {
      if (!MatchesEntryName(cmd.names[0], ShownName(e))) continue;
      if (e.size > size || (!buffer && e.size > 0)) return ARCHIVER_ERROR_IO;
      uint32_t done = 0;
      reader.Extract(e, [&](const uint8_t* p, size_t n) {
        std::memcpy(buffer + done, p, n);
        done += static_cast<uint32_t>(n);
      });
      if (writtenSize) *writtenSize = done;
      if (fileTime) *fileTime = EntryFileTime(e);
      if (attributes) *attributes = e.attribs;
      return ARCHIVER_OK;
    }
    return ARCHIVER_ERROR_COMMAND_LINE;
  } catch (const CabError& e) {
    return e.Code();
  } catch (const std::exception&) {
    return ARCHIVER_ERROR_IO;
  }
}

// Non-zero when the file is a cabinet whose every block reads back with the right checksum
// and size.
ARCHIVER_EXPORT int CabCheckArchive(const char* fileName, int) {
  if (!fileName) return 0;
  try {
    CabReader reader(OpenCabFile(fileName));
    for (const CabEntry& e : reader.Entries()) reader.Extract(e, [](const uint8_t*, size_t) {});
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

// 1 for a cabinet, 0 for anything else.
ARCHIVER_EXPORT int CabGetArchiveType(const char* fileName) {
  if (!fileName) return 0;
  try {
    CabReader reader(OpenCabFile(fileName));
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

ARCHIVER_EXPORT int CabSetOwnerWindowEx(void*, ArchiverProgressProc) {
  return 1;
}

ARCHIVER_EXPORT int CabKillOwnerWindowEx(void*) {
  return 1;
}

// A cabinet keeps one local time per entry: it serves as all three times.
ARCHIVER_EXPORT int CabGetWriteTimeEx(ArcHandle archive, uint64_t* fileTime) {
  const CabEntry* e = Current(archive);
  if (!e || !fileTime) return 0;
  *fileTime = EntryFileTime(*e);
  return 1;
}

ARCHIVER_EXPORT int CabGetAccessTimeEx(ArcHandle archive, uint64_t* fileTime) {
  return CabGetWriteTimeEx(archive, fileTime);
}

ARCHIVER_EXPORT int CabGetCreateTimeEx(ArcHandle archive, uint64_t* fileTime) {
  return CabGetWriteTimeEx(archive, fileTime);
}

ARCHIVER_EXPORT uint64_t CabSetExtractLimit(uint64_t bytes) {
  return tessary::archivers::SetExtractLimit(bytes);
}

ARCHIVER_EXPORT int CabGetOriginalSizeEx(ArcHandle archive, int64_t* size) {
  const CabEntry* e = Current(archive);
  if (!e || !size) return 0;
  *size = e->size;
  return 1;
}

ARCHIVER_EXPORT int CabGetCompressedSizeEx(ArcHandle archive, int64_t* size) {
  const Listing* l = g_listings.Find(archive);
  if (!l || !l->current || !size) return 0;
  *size = l->reader->CompressedSize(*l->current);
  return 1;
}

}  // extern "C"
