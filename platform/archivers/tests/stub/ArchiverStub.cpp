// Stand-in archiver library for tests: exports the archiver interface under the prefix
// ARCHIVER_STUB_PREFIX (without the Get...Ex entries when ARCHIVER_STUB_LEAN is defined),
// records every call, and lists two fixed entries from any file whose content begins with
// the prefix. Tests read the record through ArchiverStubLog.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/archivers/ArchiverApi.h"

#define STUB_CAT2(a, b) a##b
// The extra level makes the preprocessor expand ARCHIVER_STUB_PREFIX before pasting; ## alone
// would paste the macro's own name. With the prefix Unlha, STUB_ENTRY(FindNext) becomes
// UnlhaFindNext.
#define STUB_CAT(a, b) STUB_CAT2(a, b)
#define STUB_ENTRY(name) STUB_CAT(ARCHIVER_STUB_PREFIX, name)
#define STUB_TEXT2(a) #a
// Two levels again, so that the prefix's value is quoted and not the macro's name.
#define STUB_TEXT(a) STUB_TEXT2(a)

namespace {

std::string g_log;
// Returned by the command entry and by ExtractMem; the other entries ignore it.
int g_result = 0;
ArchiverProgressProc g_callback = nullptr;
void* g_window = nullptr;
// One cursor serves the whole library, which is enough because there is a single handle value.
int g_next = 0;  // index of the next entry FindNext gives

void Record(const std::string& line) {
  g_log += line + "\n";
}

// Whether the file exists and begins with this library's prefix.
bool IsOurArchive(const char* fileName) {
  if (!fileName) return false;
  FILE* f = std::fopen(fileName, "rb");
  if (!f) return false;
  const std::string prefix = STUB_TEXT(ARCHIVER_STUB_PREFIX);
  std::string head(prefix.size(), '\0');
  const size_t n = std::fread(head.data(), 1, head.size(), f);
  std::fclose(f);
  // The count check refuses a file shorter than the prefix.
  return n == prefix.size() && head == prefix;
}

// Dates and times are packed the DOS way: years from 1980 above month and day, hours above minutes
// and halved seconds. So 2024 is stored as 44, and 58 seconds as 29.
struct StubEntry {
  const char* name;
  uint32_t size, compressed;
  uint16_t date, time;
};
// 2024-01-31 23:59:58 and 2024-02-01 00:00:00.
constexpr StubEntry kEntries[] = {
    {"a.dat", 1000, 600, ((2024 - 1980) << 9) | (1 << 5) | 31, (23 << 11) | (59 << 5) | 29},
    {"b.idx", 2000, 900, ((2024 - 1980) << 9) | (2 << 5) | 1, 0},
};
// Must not be 0, which OpenArchive returns for a file it does not take.
constexpr ArcHandle kHandle = 7;

int FillEntry(ArcEntryInfo* info) {
  // The limit must match the number of entries in kEntries. The test comes before the increment,
  // so a null info does not use up an entry.
  if (g_next >= 2 || !info) return -1;
  const StubEntry& e = kEntries[g_next++];
  // Fields the stub does not fill read as zero instead of the caller's leftovers.
  std::memset(info, 0, sizeof(*info));
  info->OriginalSize = e.size;
  info->CompressedSize = e.compressed;
  info->DosDate = e.date;
  info->DosTime = e.time;
  std::strcpy(info->FileName, e.name);
  std::strcpy(info->Method, "-lh5-");
  return 0;
}

}  // namespace

extern "C" {

// The pointer is good until the next recorded call or reset, which may move or change the text;
// copy it to keep it.
const char* ArchiverStubLog() {
  return g_log.c_str();
}
// Leaves g_next alone, since OpenArchive and FindFirst rewind it themselves.
void ArchiverStubReset() {
  g_log.clear();
  g_result = 0;
  g_callback = nullptr;
  g_window = nullptr;
}
void ArchiverStubSetResult(int result) {
  g_result = result;
}

// The command entry's name is the bare prefix. The call is logged first, so a cancelled command
// shows in the record too.
int ARCHIVER_STUB_PREFIX(void*, const char* commandLine, char* output, uint32_t outputSize) {
  Record(std::string("Command|") + (commandLine ? commandLine : "(null)") + "|" +
         (output ? "buffer " + std::to_string(outputSize) : "no buffer"));
  if (g_callback) {
    ArcExtractingInfoEx info{};
    std::strcpy(info.SourceFileName, "progress");
    // A true answer from the callback cancels: the output buffer stays untouched and g_result is
    // not used.
    if (g_callback(g_window, ARCHIVER_STATE_BEGIN, &info)) return ARCHIVER_ERROR_USER_CANCEL;
  }
  if (output && outputSize > 0) std::snprintf(output, outputSize, "stub result %d", g_result);
  return g_result;
}

ArcHandle STUB_ENTRY(OpenArchive)(void*, const char* fileName, uint32_t mode) {
  Record(std::string("OpenArchive|") + fileName + "|" + std::to_string(mode));
  g_next = 0;
  return IsOurArchive(fileName) ? kHandle : 0;
}

int STUB_ENTRY(CloseArchive)(ArcHandle archive) {
  Record("CloseArchive|" + std::to_string(archive));
  return archive == kHandle ? 0 : -1;
}

// The wildcard is logged but does not filter; a valid handle starts again at the first entry.
int STUB_ENTRY(FindFirst)(ArcHandle archive, const char* wildName, ArcEntryInfo* info) {
  Record(std::string("FindFirst|") + (wildName ? wildName : "(null)"));
  if (archive != kHandle) return -1;
  g_next = 0;
  return FillEntry(info);
}

int STUB_ENTRY(FindNext)(ArcHandle archive, ArcEntryInfo* info) {
  Record("FindNext");
  if (archive != kHandle) return -1;
  return FillEntry(info);
}

int STUB_ENTRY(ExtractMem)(void*, const char* commandLine, uint8_t* buffer, uint32_t size,
                           uint64_t* fileTime, uint16_t* attributes, uint32_t* writtenSize) {
  Record(std::string("ExtractMem|") + commandLine + "|" + std::to_string(size) +
         (fileTime || attributes ? "|outputs" : ""));
  // Gives at most 4 bytes: a size of 10 yields "data", a size of 2 yields "da". The file time and
  // attributes are not written; the log just notes that one was asked for.
  const uint32_t n = size < 4 ? size : 4;
  if (buffer) std::memcpy(buffer, "data", n);
  if (writtenSize) *writtenSize = n;
  return g_result;
}

int STUB_ENTRY(CheckArchive)(const char* fileName, int mode) {
  Record(std::string("CheckArchive|") + fileName + "|" + std::to_string(mode));
  return IsOurArchive(fileName) ? 1 : 0;
}

int STUB_ENTRY(SetOwnerWindowEx)(void* window, ArchiverProgressProc callback) {
  Record(std::string("SetOwnerWindowEx|") + (callback ? "callback" : "no callback"));
  g_window = window;
  g_callback = callback;
  return 1;
}

int STUB_ENTRY(KillOwnerWindowEx)(void* window) {
  Record("KillOwnerWindowEx");
  // A window other than the registered one gets 0, and the callback stays in place.
  if (window != g_window) return 0;
  g_window = nullptr;
  g_callback = nullptr;
  return 1;
}

int STUB_ENTRY(GetArchiveType)(const char* fileName) {
  Record(std::string("GetArchiveType|") + fileName);
  return IsOurArchive(fileName) ? 1 : 0;
}

#ifndef ARCHIVER_STUB_LEAN
// Times and sizes that differ from the record's, so a test sees which one was used.
int STUB_ENTRY(GetWriteTimeEx)(ArcHandle, uint64_t* t) {
  // The comma operator stores the value first and then returns 1 for success.
  return *t = 111, 1;
}
int STUB_ENTRY(GetAccessTimeEx)(ArcHandle, uint64_t* t) {
  return *t = 222, 1;
}
int STUB_ENTRY(GetCreateTimeEx)(ArcHandle, uint64_t* t) {
  return *t = 333, 1;
}
int STUB_ENTRY(GetOriginalSizeEx)(ArcHandle, int64_t* s) {
  // Above the 32-bit limit of 4294967295, so a caller that narrows the size gives itself away.
  return *s = 5000000000, 1;
}
int STUB_ENTRY(GetCompressedSizeEx)(ArcHandle, int64_t* s) {
  return *s = 4000000000, 1;
}
#endif

}  // extern "C"
