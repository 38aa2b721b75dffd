#pragma once
// The LHA archiver: drives "libunlha32.so" (told to the user as UNLHA32.DLL).
#include "app/backup/Archiver.h"
#include "app/backup/ArchiverDll.h"

namespace tessary {

// The process-wide LHA binding, created on first use; FreeLhaDll frees it.
TArchiverDll& LhaDll();
void FreeLhaDll();
// Whether the LHA library accepts and opens the file; any error gives false.
bool IsLhaArchive(const std::string& fileName);

class TLha32 : public TArchiver {
 public:
  // Loads the library: ENoArchiverDLL when it is missing.
  TLha32();

  void LoadDLL() override;
  void FreeDLL() override;
  ArcHandle OpenArchive(TArchiverWindow window, const std::string& fileName,
                        uint32_t mode) override;
  int FindFirst(ArcHandle archive, ArcEntryInfoEx* info, const std::string& wildName) override;
  int FindNext(ArcHandle archive, ArcEntryInfoEx* info) override;
  int CloseArchive(ArcHandle archive) override;
  int Extract(TArchiverWindow window, const std::string& archive, const TArchiverOptions& options,
              const std::string& destination, const TArchiverValues& files, bool useResFile,
              std::string& output) override;
  int Pack(TArchiverWindow window, const std::string& archive, const TArchiverOptions& options,
           const std::string& base, const TArchiverValues& files, bool useResFile,
           std::string& output) override;
  int RemoveItems(TArchiverWindow window, const std::string& archive,
                  const TArchiverOptions& options, const std::string& base,
                  const TArchiverValues& files, bool useResFile, std::string& output) override;
  int UpdateItems(TArchiverWindow window, const std::string& archive,
                  const TArchiverOptions& options, const std::string& base,
                  const TArchiverValues& files, bool useResFile, std::string& output) override;
  int MakeSfx(TArchiverWindow window, const std::string& archive, const TArchiverOptions& options,
              const std::string& base, std::string& output) override;
  int ExtractMem(TArchiverWindow window, const std::string& archive,
                 const TArchiverOptions& options, const std::string& entryName, uint8_t* buffer,
                 uint32_t size, uint32_t* writtenSize) override;
  int CheckArchive(const std::string& archive, int mode, int extraMode) override;
  int SetOwnerWindow(TArchiverWindow window, ArchiverProgressProc callback) override;
  int KillOwnerWindow(TArchiverWindow window) override;

  // Raises EArchiver without jso (or, for x, without jse): the library is not called.
  std::string BuildCommandLine(const std::string& command, const std::string& archive,
                               const TArchiverOptions& options, const std::string& base,
                               const TArchiverValues& files, bool useResFile) const;

 private:
  int Run(const std::string& command, TArchiverWindow window, const std::string& archive,
          const TArchiverOptions& options, const std::string& base, const TArchiverValues& files,
          bool useResFile, std::string& output);
};

}  // namespace tessary
