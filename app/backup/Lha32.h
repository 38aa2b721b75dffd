#pragma once
// The LHA archiver: drives "libunlha32.so" (told to the user as UNLHA32.DLL).
#include "app/backup/LibraryArchiver.h"

namespace tessary {

// The process-wide LHA binding, created on first use; FreeLhaDll frees it.
TArchiverDll& LhaDll();
void FreeLhaDll();
// Whether the LHA library accepts and opens the file; any error gives false.
bool IsLhaArchive(const std::string& fileName);

class TLha32 : public TLibraryArchiver {
 public:
  // Loads the library: ENoArchiverDLL when it is missing.
  TLha32();

  void FreeDLL() override;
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

  // Raises EArchiver without jso (or, for x, without jse): the library is not called.
  std::string BuildCommandLine(const std::string& command, const std::string& archive,
                               const TArchiverOptions& options, const std::string& base,
                               const TArchiverValues& files, bool useResFile) const override;

 protected:
  TArchiverDll& Dll() const override;
};

}  // namespace tessary
