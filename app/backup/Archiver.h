#pragma once
// An archiver turns one operation of the archive component into a command line for its
// library. The base fixes the operations and refuses those a kind does not support.
#include <cstdint>
#include <string>

#include "app/backup/ArchiverOptions.h"
#include "app/backup/ArchiverValues.h"
#include "platform/archivers/ArchiverApi.h"

namespace tessary {

// An opaque window that the library hands back to the progress callback.
using TArchiverWindow = void*;

class TArchiver {
 public:
  TArchiver() = default;
  TArchiver(const TArchiver&) = delete;
  TArchiver& operator=(const TArchiver&) = delete;
  // Leaves the library loaded: the libraries are shared by all archivers of a kind.
  virtual ~TArchiver() = default;

  virtual void LoadDLL();
  virtual void FreeDLL();
  virtual ArcHandle OpenArchive(TArchiverWindow window, const std::string& fileName, uint32_t mode);
  virtual int FindFirst(ArcHandle archive, ArcEntryInfoEx* info, const std::string& wildName);
  virtual int FindNext(ArcHandle archive, ArcEntryInfoEx* info);
  virtual int CloseArchive(ArcHandle archive);
  // `output` is the caller's buffer; the library writes its messages into it as a
  // zero-terminated text (nothing when it is empty).
  virtual int Extract(TArchiverWindow window, const std::string& archive,
                      const TArchiverOptions& options, const std::string& destination,
                      const TArchiverValues& files, bool useResFile, std::string& output) = 0;
  virtual int Pack(TArchiverWindow window, const std::string& archive,
                   const TArchiverOptions& options, const std::string& base,
                   const TArchiverValues& files, bool useResFile, std::string& output);
  virtual int RemoveItems(TArchiverWindow window, const std::string& archive,
                          const TArchiverOptions& options, const std::string& base,
                          const TArchiverValues& files, bool useResFile, std::string& output);
  virtual int UpdateItems(TArchiverWindow window, const std::string& archive,
                          const TArchiverOptions& options, const std::string& base,
                          const TArchiverValues& files, bool useResFile, std::string& output);
  virtual int MakeSfx(TArchiverWindow window, const std::string& archive,
                      const TArchiverOptions& options, const std::string& base,
                      std::string& output);
  virtual int ExtractMem(TArchiverWindow window, const std::string& archive,
                         const TArchiverOptions& options, const std::string& entryName,
                         uint8_t* buffer, uint32_t size, uint32_t* writtenSize);
  virtual int CheckArchive(const std::string& archive, int mode, int extraMode);
  virtual int SetOwnerWindow(TArchiverWindow window, ArchiverProgressProc callback);
  virtual int KillOwnerWindow(TArchiverWindow window);
  // The most bytes one extraction may write; false when the archiver cannot be limited.
  virtual bool SetExtractLimit(uint64_t bytes);
  void EnsureDLL() { LoadDLL(); }

  bool HasOwnerWindow() const { return ownerWindow_ != nullptr; }
  // The last command line built, also when running it failed.
  std::string LastCommandLine;

 protected:
  TArchiverWindow ownerWindow_ = nullptr;
};

}  // namespace tessary
