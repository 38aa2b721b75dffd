#pragma once
// Packs files into an archive and extracts an archive into a folder through the archiver
// library of its kind. One component serves one operation: set FileName, OutputSize and
// the options, call PackFiles or ExtractFiles.
#include <cstdint>
#include <memory>
#include <string>

#include "app/backup/Archiver.h"
#include "app/backup/ArchiverOptions.h"
#include "app/backup/ArchiverValues.h"
#include "app/backup/Filters.h"

namespace tessary {

// Only atLha and atCab have an archiver; the others are refused.
enum TArchiverType : uint8_t {
  atLha,
  atZip,
  atCab,
  atArj,
  atTar,
  atTgz,
  atBZ2,
  atRar,
  atBga,
  atYz1,
  atGCA,
  atBel,
  at7z,
  atNone,
  atAutoDetect
};

class TArchiveFile {
 public:
  TArchiveFile();
  TArchiveFile(const TArchiveFile&) = delete;
  TArchiveFile& operator=(const TArchiveFile&) = delete;
  ~TArchiveFile();

  // The archive. Setting it selects the kind by extension first: ".zip" and the like raise
  // EArchiver and keep the old name; a missing library raises ENoArchiverDLL and keeps it;
  // an unknown extension stores the name and leaves the kind as it was.
  const std::string& FileName() const { return fileName_; }
  void SetFileName(const std::string& fileName);

  TArchiverType ArchiverType() const { return archiverType_; }
  void SetArchiverType(TArchiverType type);

  // The output buffer the library writes its messages into (as a zero-terminated text).
  int OutputSize() const { return static_cast<int>(output_.size()); }
  void SetOutputSize(int size);
  std::string OutputText() const { return output_.c_str(); }

  TArchiverOptions& Options() { return options_; }
  // Called for each file listed before packing (state 2053) and for the library's progress
  // while an operation runs; setting Abort stops it.
  TArchiverProgressEvent OnProgress;

  // The archiver's result, or 32800 when the user aborted while the files were listed.
  int PackFiles(TArchiverWindow window, const TArchiverOptions* options, const std::string& base,
                const TArchiverValues& files);
  int ExtractFiles(TArchiverWindow window, const TArchiverOptions* options,
                   const std::string& destination, const TArchiverValues& files);

  TArchiverType DetectArchiverType(const std::string& fileName, bool byExtension) const;

  // The last command line an archiver built for this component.
  const std::string& CommandLine() const { return commandLine_; }
  TArchiver* Archiver() const { return archiver_.get(); }

 private:
  int Pack(TArchiverWindow window, const TArchiverOptions& options, const std::string& base,
           const TArchiverValues& files);
  // Refuses unsafe names before anything reaches the library, attaching included.
  void CheckNames(const TArchiverOptions& options, const std::string& folder,
                  const TArchiverValues& files, bool useResFile) const;
  void AttachProgress();
  void DetachProgress();
  static int ProgressProc(void* window, unsigned state, ArcExtractingInfoEx* info);

  TArchiverType archiverType_ = atAutoDetect;
  std::unique_ptr<TArchiver> archiver_;
  TArchiverOptions options_;
  std::string fileName_ = kAbsentText;
  std::string commandLine_;
  std::string output_;
  bool progressAttached_ = false;
};

}  // namespace tessary
