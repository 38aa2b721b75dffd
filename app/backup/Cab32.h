/*
 * Declares the CAB implementation of the archiver interface, next to one library binding shared by
 * the whole process. A listing passes a single ArcHandle from OpenArchive through FindFirst and
 * FindNext to CloseArchive, whereas Extract, Pack and MakeSfx name the archive by path on each
 * call and take a string reference for the output text. The command line is put together by a
 * const method of its own, apart from the private method that takes the window and the output.
 */
#pragma once
// The CAB archiver: drives "libcab32.so" (told to the user as CAB32.DLL).
#include "app/backup/Archiver.h"
#include "app/backup/ArchiverDll.h"

namespace tessary {

// The process-wide CAB binding, created on first use; FreeCabDll frees it.
TArchiverDll& CabDll();
// A reference obtained from CabDll before this call must not be used after it, because the object
// it names is gone.
void FreeCabDll();
// Whether the CAB library opens the file; any error gives false.
bool IsCabArchive(const std::string& fileName);

class TCab32 : public TArchiver {
 public:
  // Loads the library: ENoArchiverDLL when it is missing.
  TCab32();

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
  int MakeSfx(TArchiverWindow window, const std::string& archive, const TArchiverOptions& options,
              const std::string& base, std::string& output) override;
  int ExtractMem(TArchiverWindow window, const std::string& archive,
                 const TArchiverOptions& options, const std::string& entryName, uint8_t* buffer,
                 uint32_t size, uint32_t* writtenSize) override;
  int CheckArchive(const std::string& archive, int mode, int extraMode) override;
  int SetOwnerWindow(TArchiverWindow window, ArchiverProgressProc callback) override;
  int KillOwnerWindow(TArchiverWindow window) override;

  std::string BuildCommandLine(const std::string& command, const std::string& archive,
                               const TArchiverOptions& options, const std::string& base,
                               const TArchiverValues& files, bool useResFile) const;

 private:
  // Takes the arguments of BuildCommandLine plus the window and the output string, so a new option
  // of the line has to reach both signatures.
  int Run(const std::string& command, TArchiverWindow window, const std::string& archive,
          const TArchiverOptions& options, const std::string& base, const TArchiverValues& files,
          bool useResFile, std::string& output);
};

}  // namespace tessary
