#pragma once
// The entry points of one archiver library and the calls forwarded to them. The base holds
// whatever addresses are bound; TArchiverDll binds them by name on first use.
#include <array>
#include <cstdint>

#include "platform/archivers/ArchiverApi.h"

namespace tessary {

enum TArchiverEntry : int {
  aeCommand,
  aeOpenArchive,
  aeCloseArchive,
  aeFindFirst,
  aeFindNext,
  aeExtractMem,
  aeCheckArchive,
  aeSetOwnerWindowEx,
  aeKillOwnerWindowEx,
  aeGetWriteTimeEx,
  aeGetCreateTimeEx,
  aeGetAccessTimeEx,
  aeGetOriginalSizeEx,
  aeGetCompressedSizeEx,
  aeGetArchiveType,
  aeEntryCount
};

// Exported name of an entry after the prefix ("" for the main command entry).
const char* ArchiverEntryName(TArchiverEntry entry);

// 100 ns units since 1601 of a DOS date and time word, taken as they stand (no time zone);
// 0 for an impossible date.
uint64_t DosDateTimeToFileTime(uint16_t dosDate, uint16_t dosTime);

class TCustomArchiverDll {
 public:
  TCustomArchiverDll() = default;
  TCustomArchiverDll(const TCustomArchiverDll&) = delete;
  TCustomArchiverDll& operator=(const TCustomArchiverDll&) = delete;
  virtual ~TCustomArchiverDll();

  virtual void LoadDLL() = 0;
  // Forgets every bound address.
  virtual void FreeDLL();
  // No output buffer is passed when the size is 0.
  virtual int Command(void* window, const char* commandLine, char* output, uint32_t outputSize);
  virtual int CheckArchive(const char* fileName, int mode);
  virtual int CloseArchive(ArcHandle archive);
  virtual int ExtractMem(void* window, const char* commandLine, uint8_t* buffer, uint32_t size,
                         uint64_t* fileTime, uint16_t* attributes, uint32_t* writtenSize);
  // 0 when found; the extension is then filled.
  virtual int FindFirst(ArcHandle archive, const char* wildName, ArcEntryInfoEx* info);
  virtual int FindNext(ArcHandle archive, ArcEntryInfoEx* info);
  virtual int KillOwnerWindowEx(void* window);
  virtual ArcHandle OpenArchive(void* window, const char* fileName, uint32_t mode);
  virtual int SetOwnerWindowEx(void* window, ArchiverProgressProc callback);
  // The library's result; 0 when the entry is not bound.
  virtual int GetWriteTimeEx(ArcHandle archive, uint64_t* fileTime);
  virtual int GetCreateTimeEx(ArcHandle archive, uint64_t* fileTime);
  virtual int GetAccessTimeEx(ArcHandle archive, uint64_t* fileTime);
  virtual int GetOriginalSizeEx(ArcHandle archive, int64_t* size);
  virtual int GetCompressedSizeEx(ArcHandle archive, int64_t* size);
  virtual int GetArchiveType(const char* fileName);

 protected:
  template <typename Proc>
  Proc Entry(TArchiverEntry entry) const {
    return reinterpret_cast<Proc>(entries_[entry]);
  }
  void SetEntry(TArchiverEntry entry, void* address) { entries_[entry] = address; }
  bool IsBound(TArchiverEntry entry) const { return entries_[entry] != nullptr; }
  // Fills the extension from the Get...Ex entries, falling back on the record's values.
  void FillExtension(ArcHandle archive, ArcEntryInfoEx* info);

 private:
  std::array<void*, aeEntryCount> entries_{};
};

}  // namespace tessary
