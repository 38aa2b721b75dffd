/*
 * Loads one archiver library with dlopen and resolves its entry points on first use. A call goes
 * through Bind, which loads the library where the entry calls for that, finds the symbol and
 * stores its address; the base class then makes the actual call. Time and size queries skip Bind
 * and tolerate a missing symbol. Freeing drops the stored addresses together with the library, so
 * a later call has to load and bind again. The library folder is process-wide state shared by all
 * instances.
 */
#include "app/backup/ArchiverDll.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "app/backup/ArchiverErrors.h"
#include "workbench/Utilities.h"

namespace tessary {

namespace fs = std::filesystem;

namespace {

// Guards g_folder alone; handle_ and the bound entries are outside it.
std::mutex g_folderMutex;
std::string g_folder;

std::string ProgramFile() {
  return ProgramFileName().toStdString();
}

// Whether the entry needs the library loaded first: the others may only be called once
// something loaded it.
bool LoadsFirst(TArchiverEntry entry) {
  switch (entry) {
    case aeCommand:
    case aeOpenArchive:
    case aeCloseArchive:
    case aeFindFirst:
    case aeCheckArchive:
    case aeGetArchiveType:
      return true;
    default:
      return false;
  }
}

}  // namespace

void SetArchiverLibraryFolder(const std::string& folder) {
  std::lock_guard lock(g_folderMutex);
  g_folder = folder;
}

std::string ArchiverLibraryFolder() {
  {
    std::lock_guard lock(g_folderMutex);
    if (!g_folder.empty()) return g_folder;
  }
  // Reached with the lock already released, since the program's own path needs no guarding.
  return fs::path(ProgramFile()).parent_path().string();
}

TArchiverDll::TArchiverDll(std::string typeName, std::string dllName, std::string prefix,
                           std::string fileName)
    : typeName_(std::move(typeName)),
      dllName_(std::move(dllName)),
      prefix_(std::move(prefix)),
      fileName_(std::move(fileName)) {}

TArchiverDll::~TArchiverDll() {
  // Named with its class because virtual dispatch no longer reaches derived overrides in a
  // destructor.
  TArchiverDll::FreeDLL();
}

void TArchiverDll::LoadDLL() {
  if (handle_) return;
  std::error_code ec;
  const fs::path folder = ArchiverLibraryFolder();
  // An absolute path: dlopen then opens exactly this file and searches nowhere else.
  const fs::path path = fs::absolute(folder / fileName_, ec);
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call, and
  // RTLD_LOCAL keeps the library's symbols from satisfying lookups of other libraries. An empty
  // folder counts as a failure, because the path would otherwise depend on the current folder.
  void* handle = ec || folder.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw ENoArchiverDLL(typeName_ + " を扱うには " + dllName_ + " が 必要です。");
  handle_ = handle;
  loadedPath_ = path.string();
}

void TArchiverDll::FreeDLL() {
  // The entry points go first: after dlclose their addresses would point into unmapped code.
  TCustomArchiverDll::FreeDLL();
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
  loadedPath_.clear();
}

bool TArchiverDll::GetProcEntry(TArchiverEntry entry, bool missingIsError) {
  if (IsBound(entry)) return true;
  const std::string name = prefix_ + ArchiverEntryName(entry);
  // Without a library there is nothing to look in: dlsym on a null handle would search
  // the whole process.
  void* address = handle_ ? dlsym(handle_, name.c_str()) : nullptr;
  if (address) {
    SetEntry(entry, address);
    return true;
  }
  if (!missingIsError) return false;
  // With nothing loaded, loadedPath_ is empty, so the message names the program's file instead.
  const std::string file = handle_ ? loadedPath_ : ProgramFile();
  throw EEntryNotFound(file + " に " + name + " のエントリが見つかりません。");
}

bool TArchiverDll::SetExtractLimit(uint64_t bytes) {
  LoadDLL();
  // With the prefix "Cab" this looks for "CabSetExtractLimit". The symbol has no TArchiverEntry
  // here, so it is looked up again on each call.
  const std::string name = prefix_ + "SetExtractLimit";
  // handle_ cannot be null at this point, as LoadDLL throws when loading fails.
  auto* set = reinterpret_cast<ArcSetExtractLimitProc>(dlsym(handle_, name.c_str()));
  if (!set) return false;
  set(bytes);
  return true;
}

void TArchiverDll::Bind(TArchiverEntry entry) {
  // An entry outside LoadsFirst, such as aeFindNext, does not trigger loading. If it is unbound
  // and no library is loaded, the next step throws EEntryNotFound.
  if (LoadsFirst(entry)) LoadDLL();
  GetProcEntry(entry, true);
}

int TArchiverDll::Command(void* window, const char* commandLine, char* output,
                          uint32_t outputSize) {
  Bind(aeCommand);
  return TCustomArchiverDll::Command(window, commandLine, output, outputSize);
}

int TArchiverDll::CheckArchive(const char* fileName, int mode) {
  Bind(aeCheckArchive);
  return TCustomArchiverDll::CheckArchive(fileName, mode);
}

int TArchiverDll::CloseArchive(ArcHandle archive) {
  Bind(aeCloseArchive);
  return TCustomArchiverDll::CloseArchive(archive);
}

int TArchiverDll::ExtractMem(void* window, const char* commandLine, uint8_t* buffer, uint32_t size,
                             uint64_t* fileTime, uint16_t* attributes, uint32_t* writtenSize) {
  // aeExtractMem is not in LoadsFirst, so the library must have been loaded by an earlier call.
  Bind(aeExtractMem);
  return TCustomArchiverDll::ExtractMem(window, commandLine, buffer, size, fileTime, attributes,
                                        writtenSize);
}

int TArchiverDll::FindFirst(ArcHandle archive, const char* wildName, ArcEntryInfoEx* info) {
  Bind(aeFindFirst);
  return TCustomArchiverDll::FindFirst(archive, wildName, info);
}

int TArchiverDll::FindNext(ArcHandle archive, ArcEntryInfoEx* info) {
  Bind(aeFindNext);
  return TCustomArchiverDll::FindNext(archive, info);
}

int TArchiverDll::KillOwnerWindowEx(void* window) {
  Bind(aeKillOwnerWindowEx);
  return TCustomArchiverDll::KillOwnerWindowEx(window);
}

ArcHandle TArchiverDll::OpenArchive(void* window, const char* fileName, uint32_t mode) {
  Bind(aeOpenArchive);
  return TCustomArchiverDll::OpenArchive(window, fileName, mode);
}

int TArchiverDll::SetOwnerWindowEx(void* window, ArchiverProgressProc callback) {
  Bind(aeSetOwnerWindowEx);
  return TCustomArchiverDll::SetOwnerWindowEx(window, callback);
}

int TArchiverDll::GetWriteTimeEx(ArcHandle archive, uint64_t* fileTime) {
  // The result is ignored on purpose: a library without this entry raises no EEntryNotFound here,
  // and the base class is called either way. The four queries after this one work the same way.
  GetProcEntry(aeGetWriteTimeEx, false);
  return TCustomArchiverDll::GetWriteTimeEx(archive, fileTime);
}

int TArchiverDll::GetCreateTimeEx(ArcHandle archive, uint64_t* fileTime) {
  GetProcEntry(aeGetCreateTimeEx, false);
  return TCustomArchiverDll::GetCreateTimeEx(archive, fileTime);
}

int TArchiverDll::GetAccessTimeEx(ArcHandle archive, uint64_t* fileTime) {
  GetProcEntry(aeGetAccessTimeEx, false);
  return TCustomArchiverDll::GetAccessTimeEx(archive, fileTime);
}

int TArchiverDll::GetOriginalSizeEx(ArcHandle archive, int64_t* size) {
  GetProcEntry(aeGetOriginalSizeEx, false);
  return TCustomArchiverDll::GetOriginalSizeEx(archive, size);
}

int TArchiverDll::GetCompressedSizeEx(ArcHandle archive, int64_t* size) {
  GetProcEntry(aeGetCompressedSizeEx, false);
  return TCustomArchiverDll::GetCompressedSizeEx(archive, size);
}

int TArchiverDll::GetArchiveType(const char* fileName) {
  Bind(aeGetArchiveType);
  return TCustomArchiverDll::GetArchiveType(fileName);
}

}  // namespace tessary
