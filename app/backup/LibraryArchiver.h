#pragma once
// What an archiver does the same way whatever library it drives: the calls that pass straight
// through to the library and the running of a built command line.
#include "app/backup/Archiver.h"
#include "app/backup/ArchiverDll.h"

namespace tessary {

class TLibraryArchiver : public TArchiver {
 public:
  void LoadDLL() override;
  ArcHandle OpenArchive(TArchiverWindow window, const std::string& fileName,
                        uint32_t mode) override;
  int FindFirst(ArcHandle archive, ArcEntryInfoEx* info, const std::string& wildName) override;
  int FindNext(ArcHandle archive, ArcEntryInfoEx* info) override;
  int CloseArchive(ArcHandle archive) override;
  int ExtractMem(TArchiverWindow window, const std::string& archive,
                 const TArchiverOptions& options, const std::string& entryName, uint8_t* buffer,
                 uint32_t size, uint32_t* writtenSize) override;
  int CheckArchive(const std::string& archive, int mode, int extraMode) override;
  int SetOwnerWindow(TArchiverWindow window, ArchiverProgressProc callback) override;
  int KillOwnerWindow(TArchiverWindow window) override;
  bool SetExtractLimit(uint64_t bytes) override;

  virtual std::string BuildCommandLine(const std::string& command, const std::string& archive,
                                       const TArchiverOptions& options, const std::string& base,
                                       const TArchiverValues& files, bool useResFile) const = 0;

 protected:
  // The process-wide binding of this archiver's library.
  virtual TArchiverDll& Dll() const = 0;
  int Run(const std::string& command, TArchiverWindow window, const std::string& archive,
          const TArchiverOptions& options, const std::string& base, const TArchiverValues& files,
          bool useResFile, std::string& output);
};

}  // namespace tessary
