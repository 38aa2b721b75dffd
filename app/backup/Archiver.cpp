/*
 * Supplies the behaviour an archiver has when its kind overrides nothing. Searches find no
 * entries, while packing, changing, memory extraction and checking throw EArchiver with a message
 * for the user. LoadDLL must be overridden by a kind that packs, because TArchiveFile::PackFiles
 * reaches it through EnsureDLL before any packing.
 */
#include "app/backup/Archiver.h"

#include "app/backup/ArchiverErrors.h"

namespace tessary {

void TArchiver::LoadDLL() {
  throw EArchiver("Abstract method 'TArchiver.LoadDLL' was called");
}

void TArchiver::FreeDLL() {
  throw EArchiver("Abstract method 'TArchiver.FreeDLL' was called");
}

ArcHandle TArchiver::OpenArchive(TArchiverWindow, const std::string&, uint32_t) {
  return 0;
}

int TArchiver::FindFirst(ArcHandle, ArcEntryInfoEx*, const std::string&) {
  return -1;
}

int TArchiver::FindNext(ArcHandle, ArcEntryInfoEx*) {
  return -1;
}

int TArchiver::CloseArchive(ArcHandle) {
  return 0;
}

int TArchiver::Pack(TArchiverWindow, const std::string&, const TArchiverOptions&,
                    const std::string&, const TArchiverValues&, bool, std::string&) {
  throw EArchiver("この形式では書庫ファイルの作成をサポートしておりません。");
}

int TArchiver::RemoveItems(TArchiverWindow, const std::string&, const TArchiverOptions&,
                           const std::string&, const TArchiverValues&, bool, std::string&) {
  throw EArchiver("この形式の書庫ではファイルの削除をサポートしておりません。");
}

int TArchiver::UpdateItems(TArchiverWindow, const std::string&, const TArchiverOptions&,
                           const std::string&, const TArchiverValues&, bool, std::string&) {
  throw EArchiver("この形式の書庫では書庫の更新をサポートしておりません。");
}

int TArchiver::MakeSfx(TArchiverWindow, const std::string&, const TArchiverOptions&,
                       const std::string&, std::string&) {
  throw EArchiver("この形式では自己解凍書庫の作成をサポートしておりません。");
}

int TArchiver::ExtractMem(TArchiverWindow, const std::string&, const TArchiverOptions&,
                          const std::string&, uint8_t*, uint32_t, uint32_t*) {
  throw EArchiver("この形式ではメモリへの展開をサポートしておりません。");
}

int TArchiver::CheckArchive(const std::string&, int, int) {
  throw EArchiver("この形式では書庫チェック機能をサポートしておりません。");
}

// Only the window is remembered, which is what HasOwnerWindow reports. The callback is dropped, so
// a kind that shows progress must override this and hand it to its library.
int TArchiver::SetOwnerWindow(TArchiverWindow window, ArchiverProgressProc) {
  ownerWindow_ = window;
  return 0;
}

// Clears whatever window is set, without comparing it with the argument.
int TArchiver::KillOwnerWindow(TArchiverWindow) {
  ownerWindow_ = nullptr;
  return 0;
}

// False tells the caller that no limit is in force, so it must not rely on one.
bool TArchiver::SetExtractLimit(uint64_t) {
  return false;
}

}  // namespace tessary
