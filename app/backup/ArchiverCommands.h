#pragma once
// Steps shared by the LHA and CAB archivers.
#include <string>

#include "app/backup/ArchiverDll.h"
#include "app/backup/ArchiverOptions.h"
#include "app/backup/ArchiverValues.h"
#include "app/backup/CmdOpt.h"

namespace tessary {

// Runs the line through the library's main entry; the result is the library's.
int RunCommand(TArchiverDll& dll, void* window, const std::string& commandLine,
               std::string& output);

// The file names, from a response file when asked for and ResFileName is set, then
// UserFileList as it stands.
void AddFileArguments(TCmdOpt& builder, const TArchiverOptions& options, bool useResFile,
                      const TArchiverValues& files);

// The name as an absolute path (relative to the current folder).
std::string ExpandFileName(const std::string& fileName);

}  // namespace tessary
