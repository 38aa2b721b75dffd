/*
 * Packs and extracts archives through an archiver object chosen by the file's extension or by the
 * archive tests. SetFileName or SetArchiverType has to provide the archiver before ExtractFiles,
 * while PackFiles can still detect it itself. Each run checks the names, attaches the progress
 * callback, calls the archiver, keeps its command line and detaches, also when the call throws.
 * The library's messages go into output_, so SetOutputSize comes before the operation.
 */
#include "app/backup/ArchiveFile.h"

#include "app/backup/ArchiverErrors.h"
#include "app/backup/Cab32.h"
#include "app/backup/CmdOpt.h"
#include "app/backup/Lha32.h"

namespace tessary {

namespace {

constexpr int kUserAbort = ARCHIVER_ERROR_USER_CANCEL;

std::string LowerExtension(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  const size_t dot = fileName.rfind('.');
  // A dot in a folder name is no extension: "/data.old/backup" gives "", while "/data/B.LZH" gives
  // ".lzh".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = fileName.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

}  // namespace

TArchiveFile::TArchiveFile() = default;

TArchiveFile::~TArchiveFile() = default;

void TArchiveFile::SetFileName(const std::string& fileName) {
  SetArchiverType(DetectArchiverType(fileName, true));
  fileName_ = fileName;
}

void TArchiveFile::SetArchiverType(TArchiverType type) {
  // The type changes only after the new archiver exists, so a constructor that throws leaves the
  // old archiver and type together.
  switch (type) {
    case atLha:
      archiver_ = std::make_unique<TLha32>();  // loads the library first; may raise
      archiverType_ = type;
      return;
    case atCab:
      archiver_ = std::make_unique<TCab32>();
      archiverType_ = type;
      return;
    // Keeps the current archiver and type, which lets an unknown extension follow an explicit
    // choice of type.
    case atNone:
      return;
    // Only marks the type as open: PackFiles detects it later, and an existing archiver stays.
    case atAutoDetect:
      archiverType_ = type;
      return;
    default:
      throw EArchiver("書庫の形式を特定できませんでした。");
  }
}

void TArchiveFile::SetOutputSize(int size) {
  // A size of zero or less gives an empty buffer. The zero fill makes OutputText empty until
  // something is written.
  output_.assign(size > 0 ? static_cast<size_t>(size) : 0, '\0');
}

TArchiverType TArchiveFile::DetectArchiverType(const std::string& fileName,
                                               bool byExtension) const {
  if (byExtension) {
    const std::string ext = LowerExtension(fileName);
    if (ext == ".jar" || ext == ".ear" || ext == ".war" || ext == ".zip") return atZip;
    if (ext == ".cab") return atCab;
    if (ext == ".lzh") return atLha;
    // An ".exe" may be a self-extracting archive, so only the tests below can tell its kind.
    if (ext != ".exe") return atNone;
  }
  TArchiverType type = atNone;
  if (IsCabArchive(fileName)) type = atCab;
  // Tested last, so LHA wins if both tests succeed.
  if (IsLhaArchive(fileName)) type = atLha;
  return type;
}

int TArchiveFile::PackFiles(TArchiverWindow window, const TArchiverOptions* options,
                            const std::string& base, const TArchiverValues& files) {
  // When detection finds nothing, SetArchiverType changes nothing, and the next line refuses the
  // call unless an archiver was already there.
  if (archiverType_ == atAutoDetect) SetArchiverType(DetectArchiverType(fileName_, false));
  if (!archiver_) throw EArchiver("書庫の形式を判別できません。");
  const TArchiverOptions& opts = options ? *options : options_;
  archiver_->EnsureDLL();
  // Other filters leave the choice of files to the archiver; pfComponent builds the list here
  // first.
  if (opts.PackFilter != pfComponent) return Pack(window, opts, base, files);

  // The changes are made to a copy, so the caller's options stay as they were.
  TArchiverOptions copy;
  opts.AssignTo(copy);
  bool abort = false;
  const TFileList list = BuildFileList(copy, base, files, abort, OnProgress, this);
  if (abort) return kUserAbort;
  if (list.empty()) {
    // The archiver is not run for an empty list, so text from an earlier run is cleared here.
    if (!output_.empty()) output_[0] = '\0';
    return 0;
  }
  copy.jx.clear();
  return Pack(window, copy, base, {TArchiverValue(list)});
}

int TArchiveFile::Pack(TArchiverWindow window, const TArchiverOptions& options,
                       const std::string& base, const TArchiverValues& files) {
  const bool useResFile = HasResFileUse(options.ResFileUsage, ruOnPack);
  CheckNames(options, base, files, useResFile);
  AttachProgress();
  try {
    const int result =
        archiver_->Pack(window, fileName_, options, base, files, useResFile, output_);
    commandLine_ = archiver_->LastCommandLine;
    DetachProgress();
    return result;
  } catch (...) {
    // The command line is kept for a failed run too, and detaching stops the library from holding
    // a pointer to this component.
    commandLine_ = archiver_->LastCommandLine;
    DetachProgress();
    throw;
  }
}

int TArchiveFile::ExtractFiles(TArchiverWindow window, const TArchiverOptions* options,
                               const std::string& destination, const TArchiverValues& files) {
  // Unlike PackFiles, this does no detection, so the archiver must already be chosen.
  if (!archiver_) throw EArchiver("書庫の形式を判別できません。");
  const TArchiverOptions& opts = options ? *options : options_;
  const bool useResFile = HasResFileUse(opts.ResFileUsage, ruOnUnpack);
  CheckNames(opts, destination, files, useResFile);
  AttachProgress();
  try {
    const int result =
        archiver_->Extract(window, fileName_, opts, destination, files, useResFile, output_);
    commandLine_ = archiver_->LastCommandLine;
    DetachProgress();
    return result;
  } catch (...) {
    commandLine_ = archiver_->LastCommandLine;
    DetachProgress();
    throw;
  }
}

void TArchiveFile::CheckNames(const TArchiverOptions& options, const std::string& folder,
                              const TArchiverValues& files, bool useResFile) const {
  TCmdOpt::CheckedName(fileName_);
  // An empty folder or kAbsentText means that none was given, so there is nothing to check.
  if (!folder.empty() && folder != kAbsentText) TCmdOpt::CheckedName(folder);
  for (const std::string& name : TCmdOpt::ValuesToStrings(files)) TCmdOpt::CheckedName(name);
  if (useResFile && !options.ResFileName.empty() && options.ResFileName != kAbsentText)
    TCmdOpt::CheckArgText(options.ResFileName);
}

// The library calls back with the window it was given, which is this component.
void TArchiveFile::AttachProgress() {
  if (!OnProgress) return;
  try {
    archiver_->SetOwnerWindow(this, &TArchiveFile::ProgressProc);
    progressAttached_ = true;
  } catch (...) {
    // Progress is a courtesy: the operation runs without it.
  }
}

void TArchiveFile::DetachProgress() {
  // Attaching can throw after the archiver has recorded the window, so the flag alone does not
  // show whether there is something to detach.
  if (!progressAttached_ && !archiver_->HasOwnerWindow()) return;
  progressAttached_ = false;
  // This also runs while an error is being handled; a second exception leaving here would replace
  // the first.
  try {
    archiver_->KillOwnerWindow(this);
  } catch (...) {
  }
}

int TArchiveFile::ProgressProc(void* window, unsigned state, ArcExtractingInfoEx* info) {
  auto* self = static_cast<TArchiveFile*>(window);
  // Returning 0 lets the command go on, and 1 stops it.
  if (!self || !self->OnProgress) return 0;
  bool abort = false;
  try {
    self->OnProgress(self, static_cast<int>(state), info, abort);
  } catch (...) {
    return 1;  // nothing may unwind through the library: stop the command instead
  }
  return abort ? 1 : 0;
}

}  // namespace tessary
