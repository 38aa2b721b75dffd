/*
 * Forwards archiver calls to whatever binding the derived class returns from Dll(), and runs the
 * command lines that class builds. A derived class supplies Dll() and BuildCommandLine; Run and
 * ExtractMem join the two and leave the text in LastCommandLine. Dll() is asked anew on each call,
 * so no reference to the binding is kept here.
 */
#include "app/backup/LibraryArchiver.h"

#include "app/backup/ArchiverCommands.h"

namespace tessary {

void TLibraryArchiver::LoadDLL() {
  Dll().LoadDLL();
}

// The name is expanded to a full path before the library sees it; CheckArchive below passes its
// name on as given.
ArcHandle TLibraryArchiver::OpenArchive(TArchiverWindow window, const std::string& fileName,
                                        uint32_t mode) {
  return Dll().OpenArchive(window, ExpandFileName(fileName).c_str(), mode);
}

int TLibraryArchiver::FindFirst(ArcHandle archive, ArcEntryInfoEx* info,
                                const std::string& wildName) {
  return Dll().FindFirst(archive, wildName.c_str(), info);
}

int TLibraryArchiver::FindNext(ArcHandle archive, ArcEntryInfoEx* info) {
  return Dll().FindNext(archive, info);
}

int TLibraryArchiver::CloseArchive(ArcHandle archive) {
  return Dll().CloseArchive(archive);
}

// Building comes first: an exception there leaves LastCommandLine as it was and starts nothing.
int TLibraryArchiver::Run(const std::string& command, TArchiverWindow window,
                          const std::string& archive, const TArchiverOptions& options,
                          const std::string& base, const TArchiverValues& files, bool useResFile,
                          std::string& output) {
  LastCommandLine = BuildCommandLine(command, archive, options, base, files, useResFile);
  return RunCommand(Dll(), window, LastCommandLine, output);
}

// An empty command and a one-entry list make the line; the bytes go to the caller's buffer, so Run
// with its output text is not used.
int TLibraryArchiver::ExtractMem(TArchiverWindow window, const std::string& archive,
                                 const TArchiverOptions& options, const std::string& entryName,
                                 uint8_t* buffer, uint32_t size, uint32_t* writtenSize) {
  LastCommandLine = BuildCommandLine("", archive, options, "", {entryName}, false);
  return Dll().ExtractMem(window, LastCommandLine.c_str(), buffer, size, nullptr, nullptr,
                          writtenSize);
}

// The modes are summed, so the same flag must not be in both.
int TLibraryArchiver::CheckArchive(const std::string& archive, int mode, int extraMode) {
  return Dll().CheckArchive(archive.c_str(), mode + extraMode);
}

int TLibraryArchiver::SetOwnerWindow(TArchiverWindow window, ArchiverProgressProc callback) {
  TArchiver::SetOwnerWindow(window, callback);
  return Dll().SetOwnerWindowEx(window, callback) != 0 ? 1 : 0;
}

int TLibraryArchiver::KillOwnerWindow(TArchiverWindow window) {
  // Forgotten even when the library fails, so no later line is built as if attached.
  TArchiver::KillOwnerWindow(window);
  return Dll().KillOwnerWindowEx(window) != 0 ? 1 : 0;
}

bool TLibraryArchiver::SetExtractLimit(uint64_t bytes) {
  return Dll().SetExtractLimit(bytes);
}

}  // namespace tessary
