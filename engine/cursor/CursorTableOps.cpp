// Creating, deleting and renaming a cursor's table, and reading a table's data-file header
// without opening the table; optimising, copying and emptying it, and moving its files.
//
// Optimise never lets go of the old table before the new one is in place: the old files are
// set aside under other names, the new table takes the name, and only then are the set-aside
// files deleted (with NoBackup) or left as the backup files. The folder records the replacement
// on disk, so that a process killed half-way leaves a table the next open completes.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "engine/cursor/CursorRebuild.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineFile.h"
#include "engine/support/Conversions.h"
#include "engine/support/OSError.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {

uint32_t RoundUpTo8(uint32_t V) {
  // Sizes near the top of the range stay above every limit instead of wrapping to small ones.
  return V > 0xFFFFFFF0u ? 0xFFFFFFF8u : (V + 7u) & ~7u;
}

// The engine's stop words as a list in a locale, sorted once for each locale and set of words:
// every query result is a new table, and sorting them word by word cost each of them.
const TLocaleStringList& DefaultStopWords(TLocaleId Locale, std::vector<std::string>&& Words) {
  struct TKept {
    TLocaleId Locale;
    std::vector<std::string> Words;
    TLocaleStringList List;
  };
  thread_local std::vector<TKept> Kept;
  for (const TKept& K : Kept)
    if (K.Locale == Locale && K.Words == Words) return K.List;
  if (Kept.size() >= 8) Kept.erase(Kept.begin());
  TKept K{Locale, std::move(Words), {}};
  K.List.SetLocale(Locale);
  for (const std::string& W : K.Words) K.List.Add(W);
  Kept.push_back(std::move(K));
  return Kept.back().List;
}

}  // namespace

void TDataCursor::CreateTable(TTableDefinition& T) {
  CommitPendingWork();
  RequireExclusive();
  RequireWritable();
  // The cursor becomes the new table's.
  Close(true);
  T.IndexPageSize = RoundUpTo8(T.IndexPageSize);
  T.BlobBlockSize = RoundUpTo8(T.BlobBlockSize);
  ValidateTableDefinition(T, false);
  if (IsRemote()) {
    Remote().CreateTable(*this, T);
    if (T.Reopen) Open();
    return;
  }
  // Files in memory exist in this process only: an open table is all there is to find.
  const bool InMemory = T.FilesInMemory && Temporary;
  if (!T.Overwrite && Directory->TableExists(TableName, InMemory, Temporary))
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
  Creation.FilesInMemory = InMemory;

  Table = Directory->CreateTable(TableName, Temporary, Creation);
  Active = true;
  try {
    LocaleID = T.Locale;
    // A private table in memory without a text index or parameters of its own (a query's
    // result) leaves them unwritten: a table without them reads the engine's, and writing
    // them cost every result a sorted word list and an index page.
    const bool DefaultParams = InMemory && !T.StopWords && T.SpaceChars.none() &&
                               T.IncludeChars.none() && T.Indexes[kTextIndexSlot].FieldCount() == 0;
    if (!DefaultParams) {
      // The engine's parameters, with what the caller gave in their place.
      std::vector<std::string> Words;
      TTextIndexCharSet Space, Include;
      TDataEngine::GetDefaultTextIndexParams(Words, Space, Include);
      const TLocaleStringList& List =
          T.StopWords ? *T.StopWords : DefaultStopWords(T.Locale, std::move(Words));
      if (T.SpaceChars.any()) Space = T.SpaceChars;
      if (T.IncludeChars.any()) Include = T.IncludeChars;
      SetTextIndexParams(&List, Space, Include);
    }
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
  // Only a table of this engine whose password is known is deleted; a data file too short for
  // any header holds no table to ask about, and would otherwise never go.
  if (!DataFileHoldsNoHeader()) {
    uint8_t Header[TableHeaderSize];
    std::string Password;
    ReadTableHeader(Header, Password);
  }
  Directory->DeleteTable(TableName);
}

bool TDataCursor::DataFileHoldsNoHeader() {
  if (IsRemote() || Active || !Directory) return false;
  Directory->FinishInterruptedReplacement(TableName);
  TEngineFile F(Directory->IsInMemory());
  F.FileName = Directory->Path() + TableName +
               (Temporary ? GetEngine().TableDataTempExtension : GetEngine().TableDataExtension);
  if (!F.FileExists()) return false;
  F.ReadOnly = true;
  F.OpenFile();
  uint8_t Bytes[TableHeaderSize] = {};
  uint32_t Count = 0;
  try {
    Count = uint32_t(std::min<uint64_t>(F.GetSize(), TableHeaderSize));
    TFileAccess Access(F);
    F.Seek(0, 0);
    F.ReadBuffer(Bytes, Count);
  } catch (...) {
    F.CloseFile();
    throw;
  }
  F.CloseFile();
  return StoredHeaderTooShort(Bytes, Count);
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
    // A replacement a killed process left is completed before its data file is read.
    Directory->FinishInterruptedReplacement(TableName);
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

// ---- helpers of the whole-table operations ----

uint32_t TDataCursor::RoundUpToEight(uint32_t Size) {
  return RoundUpTo8(Size);
}

TTableDefinition TDataCursor::CurrentTableDefinition() {
  RequireTable();
  TTableDefinition T;
  const TDataFileHeader& H = Table->GetDataHeader();
  T.Locale = H.LocaleID;
  T.UserMajorVersion = H.UserMajorVersion;
  T.UserMinorVersion = H.UserMinorVersion;
  T.Encrypted = Table->IsEncrypted();
  if (T.Encrypted) T.Password = Table->GetPassword();
  T.Description = Table->GetDescription();
  T.IndexPageSize = H.IndexPageSize;
  T.BlobBlockSize = H.BlobBlockSize;
  T.LastAutoIncValue = H.LastAutoIncValue;
  for (uint32_t Position = 1; Position <= Table->GetFieldCount(); ++Position)
    T.Fields.push_back(*Table->GetFieldDefinition(Position));
  T.SecondaryIndexCount = Table->GetIndexCount();
  for (uint32_t Slot = 0; Slot <= T.SecondaryIndexCount; ++Slot)
    T.Indexes[Slot] = Table->GetIndexDefinition(int(Slot));
  T.Indexes[kTextIndexSlot] = Table->GetIndexDefinition(kTextIndexSlot);
  LoadTextIndexParams();
  T.StopWords = StopWords;
  T.SpaceChars = SpaceChars;
  T.IncludeChars = IncludeChars;
  return T;
}

void TDataCursor::OpenWorkFolder(TRebuild& Work, std::string_view Name, std::string_view Path) {
  if (!Work.Session) RaiseError(PELDAN_OSEBADF);
  Work.Handle = Work.Session->OpenDataDirectory(Name, Path);
  Work.Folder = dynamic_cast<TDataDirectory*>(Work.Handle);
  if (!Work.Folder) RaiseError(PELDAN_REMOTENODB);
}

void TDataCursor::OpenClientDestination(TRebuild& Work, std::string Name,
                                        std::string_view TableName) {
  TDataSession* S = GetSession();
  while (!Name.empty() && (Name.front() == '\\' || Name.front() == '/')) Name.erase(0, 1);
  if (Name.empty()) Name = Directory->DatabaseName;
  if (IsInMemoryDatabase(Name)) Name = std::string(InMemoryFolderText);
  // A server's client names a database the server knows, never a folder.
  std::string Path;
  S->DoGetDatabaseDirectory(Name, Path);
  if (Path.empty()) GetEngine().RaiseError(PELDAN_REMOTENODB, TErrorArgs{.Database = Name});
  Work.Handle = S->OpenDataDirectory(Name, Path, true);
  Work.Folder = dynamic_cast<TDataDirectory*>(Work.Handle);
  if (!Work.Folder) RaiseError(PELDAN_REMOTENODB);
  S->DoCheckDatabaseRight(*Work.Folder, 4);
  // The copy replaces a table of that name: only a user who may drop it may do that.
  if (Work.Folder->TableExists(std::string(TableName), false, false))
    S->DoCheckDatabaseRight(*Work.Folder, 6);
}

TDataCursor* TDataCursor::CreateTargetCursor(TRebuild& Work, const std::string& Name,
                                             TTableDefinition& Definition, bool ForAlter) {
  TDataCursor* C = Create(Work.Folder);
  Work.Target = C;
  C->SetTableName(Name);
  Work.TargetName = C->TableName;
  // Messages name the table being worked on.
  C->SetFileName(TableName);
  C->Temporary = false;
  C->Exclusive = true;
  C->OpenForAlter = ForAlter;
  Definition.Overwrite = true;
  Definition.Reopen = false;
  C->CreateTable(Definition);
  C->Open();
  C->KeepRecordIDs = true;
  C->NoTriggers = true;
  C->SetIndexNumber(NaturalOrderIndex);
  return C;
}

bool TDataCursor::CopyFieldValue(const TFieldDefinition& From, uint8_t* Record, uint32_t FromNo,
                                 TDataCursor& Into, const TFieldDefinition& To, uint32_t ToNo,
                                 uint8_t* Target) {
  if (Record[From.Offset] == 0) {
    if (To.DataType != dtBlob) std::memset(Target + To.Offset + 1, 0, To.PhysicalSize);
    Target[To.Offset] = 0;
    return true;
  }
  if (From.DataType == dtBlob || To.DataType == dtBlob) {
    if (From.DataType != To.DataType) return false;
    const uint32_t Size = OpenBlob(FromNo, Record, BlobReadMode);
    std::vector<uint8_t> Bytes(Size);
    try {
      if (Size) GetBlob(FromNo, Record, false, 0, Size, Bytes.data());
    } catch (...) {
      FreeBlob(FromNo, Record);
      throw;
    }
    FreeBlob(FromNo, Record);
    // Written and freed with the record.
    std::memset(Target + To.Offset, 0, 9);
    Into.OpenBlob(ToNo, Target, BlobWriteMode, false, true);
    if (Size) Into.PutBlob(ToNo, Target, false, 0, Size, Bytes.data());
    return true;
  }
  if (From.DataType == To.DataType && From.PhysicalSize == To.PhysicalSize &&
      From.PhysicalScale == To.PhysicalScale && From.CharCase == To.CharCase) {
    // As stored: a copy keeps the bytes its record hash was made of.
    std::memcpy(Target + To.Offset, Record + From.Offset, size_t(To.PhysicalSize) + 1u);
    return true;
  }
  // Room for either form and the terminating zero of a text.
  std::vector<uint8_t> Value(std::max<size_t>(From.PhysicalSize, To.PhysicalSize) + 64, 0);
  std::memcpy(Value.data(), Record + From.Offset + 1, From.PhysicalSize);
  if (From.DataType != To.DataType || From.PhysicalSize != To.PhysicalSize ||
      From.PhysicalScale != To.PhysicalScale) {
    if (!ConvertFieldValue(From.DataType, From.PhysicalSize, From.PhysicalScale, To.DataType,
                           To.PhysicalSize, To.PhysicalScale, Value.data(), Value.size()))
      return false;
  }
  Into.SetFieldValue(To, Target, false, Value.data());
  return true;
}

void TDataCursor::ReplaceTableWith(TRebuild& Work, bool NoBackup) {
  RequireClosed();
  TDataCursor& Built = *Work.Target;
  std::string Name = Built.TableName;
  // Built in another folder (the session's private one), it first moves beside the table,
  // whose folder alone records and completes a replacement.
  const bool Elsewhere = Built.Directory->IsInMemory() != Directory->IsInMemory() ||
                         Built.Directory->Path() != Directory->Path();
  if (Elsewhere) {
    Name = Directory->TableKey(Directory->GetTempTableName());
    Built.MoveTable(Directory, Name);
  }
  try {
    Directory->ReplaceTable(TableName, Name, NoBackup, BeforeTableReplace);
  } catch (...) {
    if (Directory->ReplacementPending(TableName)) {
      // The table could not be put back: the built one stays for the next open to move in.
      Work.DropTarget = false;
    } else if (Elsewhere) {
      try {
        Directory->DeleteTable(Name);
      } catch (...) {
        GetEngine().NoteUnraisedError("deleting the table " + Name);
      }
    }
    throw;
  }
  Work.DropTarget = false;
}

// ---- optimise ----

uint32_t TDataCursor::OptimizeTable(std::string_view IndexName, bool NoBackup,
                                    bool ForwardProgress) {
  CommitPendingWork();
  RequireClosed();
  RequireExclusive();
  RequireWritable();
  if (IsRemote()) {
    Remote().OptimizeTable(*this, std::string(IndexName), NoBackup, ForwardProgress);
    return 0;
  }
  Open();
  TRebuild Work(GetSession());
  uint32_t Copied = 0;
  uint16_t Last = 0;
  try {
    SetIndexName(IndexName);
    // The work table lives in the same in-memory database as the table (a server keeps one per
    // client under its folder path), so that it can take the table's place.
    if (Directory->IsInMemory())
      OpenWorkFolder(Work, InMemoryFolderText, Directory->Path());
    else
      OpenWorkFolder(Work, Directory->DatabaseName, Directory->Path());
    TTableDefinition T = CurrentTableDefinition();
    Work.DropTarget = true;
    TDataCursor& Into = *CreateTargetCursor(Work, Work.Folder->GetTempTableName(), T, false);
    std::vector<uint8_t> Record(size_t(RecordSize) + 8, 0);
    std::vector<uint8_t> Target(size_t(Into.RecordSize) + 8, 0);
    const uint32_t Total = GetRecordCount();
    SetToBegin();
    while (GetNextRecord(Record.data()) == PELDAN_NONE) {
      Into.SetDefaultValues(Target.data());
      for (uint32_t I = 1; I <= FieldCount; ++I)
        CopyFieldValue(*FieldDefs[I - 1], Record.data(), I, Into, *Into.FieldDefs[I - 1], I,
                       Target.data());
      SetRecordID(Target.data(), GetRecordID(Record.data()));
      SetRecordHash(Target.data(), Record.data() + 9);
      // The hash comes along unchecked: a damaged one stays for verification to find.
      Into.AppendRecord(Target.data(), false, false, false, true);
      FreeAllBlobs();
      ReportProgress(++Copied, Total, Last);
    }
    Into.SetLastAutoIncValue(Table->GetLastAutoIncValue());
    Into.SetLastRecordID(Table->GetLastRecordID());
    TProgressCallback Progress = ProgressCallback;
    Into.Close(true);
    Close(true);
    // Closing let go of the callback; the last report is still to come.
    ProgressCallback = std::move(Progress);
    ReplaceTableWith(Work, NoBackup);
    ReportProgress(1, 1, Last, true);
  } catch (...) {
    Work.Finish();
    ProgressCallback = nullptr;
    try {
      Close(true);
    } catch (...) {
    }
    throw;
  }
  Work.Finish();
  ProgressCallback = nullptr;
  return Copied;
}

// ---- copy ----

void TDataCursor::CopyTable(std::string_view DestDatabase, std::string_view DestTableName,
                            bool CopyIndexes, bool ForwardProgress) {
  CommitPendingWork();
  if (IsRemote())
    return Remote().CopyTable(*this, std::string(DestDatabase), std::string(DestTableName),
                              CopyIndexes, ForwardProgress);
  RequireTable();
  std::string Dest(DestDatabase);
  while (!Dest.empty() && (Dest.back() == '\\' || Dest.back() == '/')) Dest.pop_back();

  BeginStrictRead();
  TRebuild Work(GetSession());
  try {
    const TDataSession* S = GetSession();
    if (S && S->IsServerSession())
      OpenClientDestination(Work, Dest, DestTableName);
    else if (Dest.empty() ? Directory->IsInMemory() : IsInMemoryDatabase(Dest))
      OpenWorkFolder(Work, InMemoryFolderText, Dest.empty() ? Directory->Path() : std::string());
    else if (Dest.empty())
      OpenWorkFolder(Work, Directory->DatabaseName, Directory->Path());
    else
      OpenWorkFolder(Work, Dest, Dest);

    TTableDefinition T = CurrentTableDefinition();
    T.Fields.clear();
    std::vector<uint32_t> Sources;
    for (uint32_t I = 1; I <= FieldCount; ++I) {
      TFieldDefinition D = *FieldDefs[I - 1];
      if (D.NoHash) continue;
      D.Computed = 0;
      std::memset(D.UnusedSlot, 0, sizeof D.UnusedSlot);
      D.TableName.Set("");
      D.SourceFieldNo = 0;
      D.DatabaseName.Set("");
      D.FieldNo = uint16_t(T.Fields.size() + 1);
      T.Fields.push_back(D);
      Sources.push_back(I);
    }
    // Key fields follow their fields to their new numbers; an index on a field left behind
    // stays behind too.
    const auto Copied = [&](TIndexDefinition& D) {
      for (int J = 1; J <= kMaxIndexFields && D.FieldNumber(J) != 0; ++J) {
        const uint16_t No = D.FieldNumber(J);
        if (No == kRecordIDField || No == kRecordHashField) continue;
        const auto It = std::find_if(Sources.begin(), Sources.end(),
                                     [&](uint32_t I) { return FieldDefs[I - 1]->FieldNo == No; });
        if (It == Sources.end()) return false;
        D.SetFieldNumber(J, uint16_t(It - Sources.begin() + 1));
      }
      return true;
    };
    std::array<TIndexDefinition, kIndexSlotCount> Indexes{};
    uint8_t Kept = 0;
    if (CopyIndexes) {
      for (uint32_t Slot = 0; Slot <= T.SecondaryIndexCount; ++Slot)
        if (Copied(T.Indexes[Slot])) Indexes[Kept++] = T.Indexes[Slot];
      if (Copied(T.Indexes[kTextIndexSlot])) Indexes[kTextIndexSlot] = T.Indexes[kTextIndexSlot];
    } else {
      Kept = 1;
    }
    T.Indexes = Indexes;
    T.SecondaryIndexCount = uint8_t(Kept > 0 ? Kept - 1 : 0);

    TDataCursor& Into = *CreateTargetCursor(Work, std::string(DestTableName), T, false);
    std::vector<uint8_t> Record(size_t(RecordSize) + 8, 0);
    std::vector<uint8_t> Target(size_t(Into.RecordSize) + 8, 0);
    const uint32_t Total = GetRecordCount();
    uint32_t Done = 0;
    uint16_t Last = 0;
    SetToBegin();
    while (GetNextRecord(Record.data()) == PELDAN_NONE) {
      Into.SetDefaultValues(Target.data());
      for (uint32_t J = 1; J <= Sources.size(); ++J)
        CopyFieldValue(*FieldDefs[Sources[J - 1] - 1], Record.data(), Sources[J - 1], Into,
                       *Into.FieldDefs[J - 1], J, Target.data());
      SetRecordID(Target.data(), GetRecordID(Record.data()));
      SetRecordHash(Target.data(), Record.data() + 9);
      // The copy may lay its fields out otherwise (computed fields become stored ones): a sound
      // record gets the hash of its new bytes, a damaged one keeps its old hash for
      // verification to find.
      const bool Sound = Table->DataFile().StoredHashHolds(Record.data());
      Into.AppendRecord(Target.data(), false, Sound, false, true);
      FreeAllBlobs();
      ReportProgress(++Done, Total, Last);
    }
    ReportProgress(1, 1, Last, true);
    Into.SetLastAutoIncValue(Table->GetLastAutoIncValue());
    Into.SetLastRecordID(Table->GetLastRecordID());
    Into.Close(true);
  } catch (...) {
    Work.Finish();
    EndRead();
    throw;
  }
  Work.Finish();
  EndRead();
}

// ---- empty ----

void TDataCursor::EmptyTable() {
  CommitPendingWork();
  RequireExclusive();
  RequireWritable();
  if (IsRemote()) return Remote().EmptyTable(*this);
  RequireTable();
  // Parameters the table never stored (it reads the engine's) and none set since need no
  // keeping: the new header has none either.
  const bool KeepParams = TextParamsChanged || GetTextDataRootPage() != 0;
  // Loaded first, so that the parameters survive the new index file header.
  if (KeepParams) LoadTextIndexParams();
  Table->EmptyTable();
  if (KeepParams) TextParamsChanged = true;
  RecomputeBitmaps();
  SetToBegin();
}

// ---- table files ----

void TDataCursor::BackupTableFiles() {
  RequireClosed();
  Directory->RenameTable(TableName, Directory, TableName, true);
}

void TDataCursor::MoveTable(TDataDirectory* Folder, std::string_view Name) {
  RequireClosed();
  if (!Folder) Folder = Directory;
  const std::string Target = Folder->TableKey(std::string(Name));
  const TDataEngine& E = GetEngine();
  const std::string* Extensions[] = {&E.TableDataExtension, &E.TableIndexExtension,
                                     &E.TableBlobExtension};
  const std::string From = Directory->Path() + TableName;
  const std::string To = Folder->Path() + Target;
  std::vector<const std::string*> Had;
  for (const std::string* Ext : Extensions) {
    TEngineFile Source(Directory->IsInMemory());
    Source.FileName = From + *Ext;
    if (Source.FileExists()) Had.push_back(Ext);
  }
  try {
    Directory->RenameTable(TableName, Folder, Target, false);
    return;
  } catch (const EPELDANEngineError& Error) {
    // A move that stopped half-way goes back, so that no table is left in two parts.
    for (const std::string* Ext : Had) {
      TEngineFile Moved(Folder->IsInMemory());
      Moved.FileName = To + *Ext;
      TEngineFile Source(Directory->IsInMemory());
      Source.FileName = From + *Ext;
      try {
        if (!Source.FileExists() && Moved.FileExists()) Moved.RenameFile(Source.FileName);
      } catch (...) {
      }
    }
    if (Error.ErrorCode != kEngineOSNotSameDevice &&
        Directory->IsInMemory() == Folder->IsInMemory())
      throw;
  }
  // Another file system (or memory against disk): each file is copied and made durable, and
  // the originals go only once every copy stands.
  std::vector<std::string> Made;
  try {
    for (const std::string* Ext : Had) {
      TEngineFile Source(Directory->IsInMemory());
      Source.FileName = From + *Ext;
      TEngineFile Copy(Folder->IsInMemory());
      Copy.FileName = To + *Ext;
      if (!Copy.CreateNewFile()) RaiseError(PELDAN_TABLEEXISTS);
      Made.push_back(Copy.FileName);
      Copy.Exclusive = true;
      Copy.OpenFile();
      Source.Exclusive = true;
      Source.ReadOnly = true;
      Source.OpenFile();
      Source.WriteCopyTo(Copy, 0);
      Copy.FlushOS();
      Copy.CloseFile();
      Source.CloseFile();
    }
  } catch (...) {
    for (const std::string& Name : Made) {
      TEngineFile Copy(Folder->IsInMemory());
      Copy.FileName = Name;
      try {
        Copy.DeleteFile();
      } catch (...) {
      }
    }
    throw;
  }
  Directory->DeleteTable(TableName);
}

void TDataCursor::BackupIndexFile() {
  RequireTable();
  Table->BackupIndexFile(Directory);
}

void TDataCursor::EndIndexBackup(bool Keep) {
  RequireTable();
  if (Keep) return Table->EndIndexBackup(Directory, true, true);
  RestoreIndexFile();
  // The definitions may differ from those the view was built on.
  ResetViewAfterIndexChange(ActiveIndex);
}

void TDataCursor::ClearIndexFile() {
  RequireTable();
  Table->ClearIndexFile();
}

}  // namespace peldan
