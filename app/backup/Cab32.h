#pragma once
// The CAB archiver: drives "libcab32.so" (told to the user as CAB32.DLL).
#include "app/backup/LibraryArchiver.h"

namespace tessary {

// The process-wide CAB binding, created on first use; FreeCabDll frees it.
TArchiverDll& CabDll();
void FreeCabDll();
// Whether the CAB library opens the file; any error gives false.
bool IsCabArchive(const std::string& fileName);

class TCab32 : public TLibraryArchiver {
 public:
  // Loads the library: ENoArchiverDLL when it is missing.
  TCab32();

  void FreeDLL() override;
  int Extract(TArchiverWindow window, const std::string& archive, const TArchiverOptions& options,
              const std::string& destination, const TArchiverValues& files, bool useResFile,
              std::string& output) override;
  int Pack(TArchiverWindow window, const std::string& archive, const TArchiverOptions& options,
           const std::string& base, const TArchiverValues& files, bool useResFile,
           std::string& output) override;
  int MakeSfx(TArchiverWindow window, const std::string& archive, const TArchiverOptions& options,
              const std::string& base, std::string& output) override;

  std::string BuildCommandLine(const std::string& command, const std::string& archive,
                               const TArchiverOptions& options, const std::string& base,
                               const TArchiverValues& files, bool useResFile) const override;

 protected:
  TArchiverDll& Dll() const override;
};

}  // namespace tessary
