#include "app/backup/Cab32.h"

#include <memory>

#include "app/backup/ArchiverCommands.h"
#include "app/backup/CmdOpt.h"

namespace tessary {

namespace {

std::unique_ptr<TArchiverDll> g_cabDll;

constexpr uint32_t kOpenQuietly = 8388610;

}  // namespace

TArchiverDll& CabDll() {
  if (!g_cabDll)
    g_cabDll = std::make_unique<TArchiverDll>("CAB 形式書庫", "CAB32.DLL", "Cab", "libcab32.so");
  return *g_cabDll;
}

void FreeCabDll() {
  g_cabDll.reset();
}

bool IsCabArchive(const std::string& fileName) {
  try {
    TArchiverDll& dll = CabDll();
    dll.LoadDLL();
    const ArcHandle handle =
        dll.OpenArchive(nullptr, ExpandFileName(fileName).c_str(), kOpenQuietly);
    if (handle) dll.CloseArchive(handle);
    return handle != 0;
  } catch (...) {
    return false;
  }
}

TCab32::TCab32() {
  TLibraryArchiver::LoadDLL();
}

TArchiverDll& TCab32::Dll() const {
  return CabDll();
}

void TCab32::FreeDLL() {
  FreeCabDll();
}

std::string TCab32::BuildCommandLine(const std::string& command, const std::string& archive,
                                     const TArchiverOptions& o, const std::string& base,
                                     const TArchiverValues& files, bool useResFile) const {
  TCmdOpt b;
  if (o.c == 1) b.AddArg("-o");
  if (o.n > 0 || HasOwnerWindow()) b.AddArg("-i");
  if (o.r > 0) b.AddArg("-r");
  b.AddDirSwitch("h", o.w);
  if (o.x == 0) b.AddArg("-j");
  if (o.ji > 0) b.AddArg("-q");
  b.AddArg(o.UserOptions);
  AddArchiveAndBase(b, archive, base);
  AddFileArguments(b, o, useResFile, files);
  return command + b.CmdLine;
}

int TCab32::Extract(TArchiverWindow window, const std::string& archive,
                    const TArchiverOptions& options, const std::string& destination,
                    const TArchiverValues& files, bool useResFile, std::string& output) {
  return Run("-x", window, ExpandFileName(archive), options, destination, files,
             useResFile && HasResFileUse(options.ResFileUsage, ruOnUnpack), output);
}

int TCab32::Pack(TArchiverWindow window, const std::string& archive,
                 const TArchiverOptions& options, const std::string& base,
                 const TArchiverValues& files, bool useResFile, std::string& output) {
  return Run("-a", window, archive, options, base, files,
             useResFile && HasResFileUse(options.ResFileUsage, ruOnPack), output);
}

int TCab32::MakeSfx(TArchiverWindow window, const std::string& archive,
                    const TArchiverOptions& options, const std::string& base, std::string& output) {
  return Run("-f", window, archive, options, base, {}, false, output);
}

}  // namespace tessary
