/*
 * Shared steps for running an archiver: builds the file arguments, makes names absolute and passes
 * the finished line to the library.
 */
#include "app/backup/ArchiverCommands.h"

#include <filesystem>

namespace tessary {

int RunCommand(TArchiverDll& dll, void* window, const std::string& commandLine,
               std::string& output) {
  // The library writes into the characters output already has, so the caller sizes it beforehand.
  return dll.Command(window, commandLine.c_str(), output.data(),
                     static_cast<uint32_t>(output.size()));
}

void AddFileArguments(TCmdOpt& builder, const TArchiverOptions& options, bool useResFile,
                      const TArchiverValues& files) {
  if (useResFile && !options.ResFileName.empty() && options.ResFileName != kAbsentText)
    builder.WriteResponseFile(files, options.ResFileName);
  else
    builder.AddFileArgs("", files);
  builder.AddArg(options.UserFileList);
}

std::string ExpandFileName(const std::string& fileName) {
  // On failure the name comes back unchanged instead of an exception.
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(fileName, ec);
  return ec ? fileName : full.lexically_normal().string();
}

}  // namespace tessary
