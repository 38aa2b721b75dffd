// Creating, deleting and renaming a cursor's table, and reading a table's data-file header
// without opening the table.
#include <algorithm>
#include <cstring>
#include <exception>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineFile.h"

namespace peldan {

namespace {

uint32_t RoundUpTo8(uint32_t V) {
  // Sizes near the top of the range stay above every limit instead of wrapping to small ones.
  return V > 0xFFFFFFF0u ? 0xFFFFFFF8u : (V + 7u) & ~7u;
}

}  // namespace

void TDataCursor::CreateTable(TTableDefinition& T) {
  if (IsRemote()) return Remote().CreateTable(*this, T);
  CommitPendingWork();
  RequireExclusive();
  RequireWritable();
  // The cursor becomes the new table's.
  Close(true);
  T.IndexPageSize = RoundUpTo8(T.IndexPageSize);
  T.BlobBlockSize = RoundUpTo8(T.BlobBlockSize);
  ValidateTableDefinition(T, false);
  if (!T.Overwrite && Directory->TableExists(TableName, false, Temporary))
    RaiseError(PELDAN_TABLEEXISTS);

  TTableCreation Creation;
  Creation.Fields = T.Fields;
  Creation.Settings.LocaleID = T.Locale;
  Creation.Settings.UserMajorVersion = T.UserMajorVersion;
  Creation.Settings.UserMinorVersion = T.UserMinorVersion;
  Creation.Settings.Encrypted = T.Encrypted;
  Creation.Settings.Description = T.Description;
  Creation.Settings.IndexPageSize = T.IndexPageSize;
  Creation.Settings.BlobBlockSize = T.BlobBlockSize;
  Creation.LastAutoIncValue = T.LastAutoIncValue == 0xFFFFFFFFu ? -1 : int64_t(T.LastAutoIncValue);
  if (T.Encrypted) Creation.PasswordText = T.Password;
  Creation.PrimaryIndex = T.Indexes[kPrimaryIndexSlot];
  for (uint32_t Slot = 1; Slot <= T.SecondaryIndexCount; ++Slot)
    Creation.SecondaryIndexes.push_back(T.Indexes[Slot]);
  Creation.TextIndex = T.Indexes[kTextIndexSlot];

  Table = Directory->CreateTable(TableName, Temporary, Creation);
  Active = true;
  try {
    LocaleID = T.Locale;
    // The engine's parameters, with what the caller gave in their place.
    std::vector<std::string> Words;
    TTextIndexCharSet Space, Include;
    TDataEngine::GetDefaultTextIndexParams(Words, Space, Include);
    TLocaleStringList List;
    List.SetLocale(T.Locale);
    if (T.StopWords)
      List = *T.StopWords;
    else
      for (const std::string& W : Words) List.Add(W);
    if (T.SpaceChars.any()) Space = T.SpaceChars;
    if (T.IncludeChars.any()) Include = T.IncludeChars;
    SetTextIndexParams(&List, Space, Include);
    if (T.Reopen) {
      Active = false;
      Open(false, true);
    } else {
      Close(false);
    }
  } catch (...) {
    try {
      Close(false);
    } catch (...) {
    }
    throw;
  }
}

void TDataCursor::DeleteTable() {
  if (IsRemote()) return Remote().DeleteTable(*this);
  CommitPendingWork();
  RequireClosed();
  // Only a table of this engine whose password is known is deleted.
  uint8_t Header[TableHeaderSize];
  std::string Password;
  ReadTableHeader(Header, Password);
  Directory->DeleteTable(TableName);
}

void TDataCursor::RenameTable(std::string_view NewName) {
  if (IsRemote()) return Remote().RenameTable(*this, std::string(NewName));
  CommitPendingWork();
  RequireClosed();
  uint8_t Header[TableHeaderSize];
  std::string Password;
  ReadTableHeader(Header, Password);
  Directory->RenameTable(TableName, Directory, std::string(NewName), false);
}

std::string TDataCursor::FindTablePassword(const TDataFileHeader& Header, bool AskForIt) {
  TDataSession* S = GetSession();
  if (!Header.Encrypted || !S) return {};
  uint8_t Digest[16];
  std::memcpy(Digest, Header.PasswordDigest, 16);
  for (;;) {
    if (TDataPassword* P = S->FindPasswordByDigest(Digest)) return P->Text();
    if (!AskForIt) return {};
    if (!S->DoPassword()) {
      const std::string Database = GetDatabaseName();
      GetEngine().RaiseError(PELDAN_NOTSUFFTABLERIGHTS, TErrorArgs{.Database = Database});
    }
  }
}

void TDataCursor::ReadTableHeader(uint8_t* Target, std::string& Password, size_t MaxLength) {
  Password.clear();
  TDataFileHeader Header{};
  if (Active && Table) {
    Header = Table->GetDataHeader();
    Password = FindTablePassword(Header, false);
  } else if (IsRemote()) {
    Remote().ReadTableHeader(*this, reinterpret_cast<uint8_t*>(&Header), Password);
  } else {
    const TDataEngine& E = GetEngine();
    TEngineFile F(Directory->IsInMemory());
    F.FileName = Directory->Path() + TableName +
                 (Temporary ? E.TableDataTempExtension : E.TableDataExtension);
    F.ReadOnly = true;
    F.OpenFile();
    try {
      // Older headers are shorter: as much as the file holds is read and then judged.
      uint8_t Bytes[TableHeaderSize] = {};
      const auto Count = uint32_t(std::min<uint64_t>(F.GetSize(), TableHeaderSize));
      {
        TFileAccess Access(F);
        F.Seek(0, 0);
        F.ReadBuffer(Bytes, Count);
      }
      try {
        ReadStoredTableHeader(Bytes, Count, reinterpret_cast<uint8_t*>(&Header));
      } catch (const EPELDANEngineError& X) {
        RaiseError(X.ErrorCode);  // with this table's name
      }
      Password = FindTablePassword(Header, true);
    } catch (...) {
      F.CloseFile();
      throw;
    }
    F.CloseFile();
  }
  if (Password.size() > MaxLength) Password.resize(MaxLength);
  std::memcpy(Target, &Header, TableHeaderSize);
}

}  // namespace peldan
