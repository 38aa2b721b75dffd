/*
 * Drives the CAB library: turns options into its switches and forwards archive calls to it. The
 * TCab32 objects share one TArchiverDll, made on demand by CabDll, so freeing it through one
 * object affects the others. Pack, Extract and MakeSfx go through Run, which builds the line,
 * keeps it in LastCommandLine and executes it. ExtractMem builds its line the same way but calls
 * its own library entry.
 */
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
  // Making the object does not load the library yet. After FreeCabDll a new one is made here, so a
  // reference obtained earlier must not be kept across that call.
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
    // The handle serves as the test alone, so it is closed at once; zero means the file did not
    // open as an archive.
    if (handle) dll.CloseArchive(handle);
    return handle != 0;
  } catch (...) {
    // A library that cannot be loaded also ends up here, so false does not prove the file is no
    // CAB archive.
    return false;
  }
}

TCab32::TCab32() {
  // Creating the object therefore throws ENoArchiverDLL when the library cannot be loaded.
  TCab32::LoadDLL();
}

void TCab32::LoadDLL() {
  CabDll().LoadDLL();
}

void TCab32::FreeDLL() {
  FreeCabDll();
}

ArcHandle TCab32::OpenArchive(TArchiverWindow window, const std::string& fileName, uint32_t mode) {
  return CabDll().OpenArchive(window, ExpandFileName(fileName).c_str(), mode);
}

int TCab32::FindFirst(ArcHandle archive, ArcEntryInfoEx* info, const std::string& wildName) {
  return CabDll().FindFirst(archive, wildName.c_str(), info);
}

int TCab32::FindNext(ArcHandle archive, ArcEntryInfoEx* info) {
  return CabDll().FindNext(archive, info);
}

int TCab32::CloseArchive(ArcHandle archive) {
  return CabDll().CloseArchive(archive);
}

std::string TCab32::BuildCommandLine(const std::string& command, const std::string& archive,
                                     const TArchiverOptions& o, const std::string& base,
                                     const TArchiverValues& files, bool useResFile) const {
  TCmdOpt b;
  // Absent switches hold -1 and pass none of these tests. The conditions differ: c must be exactly
  // 1, x must be 0, and the others need a positive value. With r = 1 and x = 0 the line gets "-r"
  // and "-j".
  if (o.c == 1) b.AddArg("-o");
  // An attached owner window adds "-i" even when n is absent.
  if (o.n > 0 || HasOwnerWindow()) b.AddArg("-i");
  if (o.r > 0) b.AddArg("-r");
  b.AddDirSwitch("h", o.w);
  if (o.x == 0) b.AddArg("-j");
  if (o.ji > 0) b.AddArg("-q");
  // The caller's own switches follow the generated ones and precede the archive name.
  b.AddArg(o.UserOptions);
  AddArchiveAndBase(b, archive, base);
  AddFileArguments(b, o, useResFile, files);
  return command + b.CmdLine;
}

int TCab32::Run(const std::string& command, TArchiverWindow window, const std::string& archive,
                const TArchiverOptions& options, const std::string& base,
                const TArchiverValues& files, bool useResFile, std::string& output) {
  // Stored before the run, so the line can still be read when the library call throws.
  LastCommandLine = BuildCommandLine(command, archive, options, base, files, useResFile);
  return RunCommand(CabDll(), window, LastCommandLine, output);
}

int TCab32::Extract(TArchiverWindow window, const std::string& archive,
                    const TArchiverOptions& options, const std::string& destination,
                    const TArchiverValues& files, bool useResFile, std::string& output) {
  // A response file needs both the caller's flag and the option bit: the default usage 1 + 2 + 4 =
  // 7 contains ruOnUnpack (2). The archive name is made absolute here, whereas Pack and MakeSfx
  // pass it on as given.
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
  // No file names are passed, yet UserFileList is still appended by AddFileArguments.
  return Run("-f", window, archive, options, base, {}, false, output);
}

int TCab32::ExtractMem(TArchiverWindow window, const std::string& archive,
                       const TArchiverOptions& options, const std::string& entryName,
                       uint8_t* buffer, uint32_t size, uint32_t* writtenSize) {
  // The command is empty because this library entry does one fixed job; the entry name is the
  // single file value.
  LastCommandLine = BuildCommandLine("", archive, options, "", {entryName}, false);
  return CabDll().ExtractMem(window, LastCommandLine.c_str(), buffer, size, nullptr, nullptr,
                             writtenSize);
}

int TCab32::CheckArchive(const std::string& archive, int mode, int extraMode) {
  // The modes are added, not combined bitwise, so they must not share a bit: 1 + 1 would give 2.
  return CabDll().CheckArchive(archive.c_str(), mode + extraMode);
}

int TCab32::SetOwnerWindow(TArchiverWindow window, ArchiverProgressProc callback) {
  TArchiver::SetOwnerWindow(window, callback);
  // Any nonzero library result is reported as 1.
  return CabDll().SetOwnerWindowEx(window, callback) != 0 ? 1 : 0;
}

int TCab32::KillOwnerWindow(TArchiverWindow window) {
  // Forgotten even when the library fails, so no later line is built as if attached.
  TArchiver::KillOwnerWindow(window);
  return CabDll().KillOwnerWindowEx(window) != 0 ? 1 : 0;
}

}  // namespace tessary
