#pragma once
// Loads one archiver library by full path from the library folder (never through the
// loader's search path, so a library planted elsewhere is never picked up) and binds its
// entry points by prefix + name on first use.
#include <string>

#include "app/backup/CustomArchiverDll.h"

namespace tessary {

// The folder the archiver libraries are loaded from: the program's own folder, unless a
// folder was set (tests). An empty text goes back to the program's folder.
void SetArchiverLibraryFolder(const std::string& folder);
std::string ArchiverLibraryFolder();

class TArchiverDll : public TCustomArchiverDll {
 public:
  // typeName and dllName are what the user is told ("LHA 形式書庫", "UNLHA32.DLL");
  // fileName is the library file in the library folder ("libunlha32.so").
  TArchiverDll(std::string typeName, std::string dllName, std::string prefix, std::string fileName);
  ~TArchiverDll() override;

  // Loads the library unless loaded; ENoArchiverDLL when it cannot be.
  void LoadDLL() override;
  // Forgets the entry points and unloads the library.
  void FreeDLL() override;

  int Command(void* window, const char* commandLine, char* output, uint32_t outputSize) override;
  int CheckArchive(const char* fileName, int mode) override;
  int CloseArchive(ArcHandle archive) override;
  int ExtractMem(void* window, const char* commandLine, uint8_t* buffer, uint32_t size,
                 uint64_t* fileTime, uint16_t* attributes, uint32_t* writtenSize) override;
  int FindFirst(ArcHandle archive, const char* wildName, ArcEntryInfoEx* info) override;
  int FindNext(ArcHandle archive, ArcEntryInfoEx* info) override;
  int KillOwnerWindowEx(void* window) override;
  ArcHandle OpenArchive(void* window, const char* fileName, uint32_t mode) override;
  int SetOwnerWindowEx(void* window, ArchiverProgressProc callback) override;
  int GetWriteTimeEx(ArcHandle archive, uint64_t* fileTime) override;
  int GetCreateTimeEx(ArcHandle archive, uint64_t* fileTime) override;
  int GetAccessTimeEx(ArcHandle archive, uint64_t* fileTime) override;
  int GetOriginalSizeEx(ArcHandle archive, int64_t* size) override;
  int GetCompressedSizeEx(ArcHandle archive, int64_t* size) override;
  int GetArchiveType(const char* fileName) override;

  // Binds the entry unless bound. Missing: EEntryNotFound naming the library's file (the
  // program's own file while no library is loaded) when missingIsError, else false.
  bool GetProcEntry(TArchiverEntry entry, bool missingIsError);
  // Sets the most bytes one extraction of the library may write, loading it first; false
  // when the library has no such entry (it then keeps its own ceiling).
  bool SetExtractLimit(uint64_t bytes);

  const std::string& TypeName() const { return typeName_; }
  const std::string& DllName() const { return dllName_; }
  const std::string& Prefix() const { return prefix_; }
  bool IsLoaded() const { return handle_ != nullptr; }
  // Full path of the loaded library; empty while none is loaded.
  const std::string& LoadedPath() const { return loadedPath_; }

 private:
  // Loads the library first when the entry requires it, then binds it.
  void Bind(TArchiverEntry entry);

  std::string typeName_, dllName_, prefix_, fileName_;
  void* handle_ = nullptr;
  std::string loadedPath_;
};

}  // namespace tessary
