// Backup of a folder's tables into one file, the listing of such a file, and the restore of
// tables from it; all of it while the folder's transaction lock keeps writers out.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Files.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {

// Written after the signature of a new backup; ReadBackupHead reads past it without comparing.
constexpr int64_t BackupEngineVersion = 43000;
// Added to a restored file's name while it is written; only a complete, checked copy replaces
// the table's file.
constexpr std::string_view RestoreSuffix = ".rst~";
// Added to a table's current file while its replacement takes over the name, so the old file can
// be put back if a rename fails.
constexpr std::string_view ReplacedSuffix = ".old~";

// "yyyy-mm-dd hh:nn:ss" of a day serial (day 0 is 1899-12-30).
std::string DateTimeText(double Serial) {
  // Floor keeps the time part between 0 and 1 even for a negative serial.
  const double Whole = std::floor(Serial);
  // Counting years from 1 March puts the leap day last, so month lengths need no leap-year case.
  // Serial 0 gives 693899 days, which the steps below turn into era 4, year 299 of the era, day
  // 304, month index 9, and so 1899-12-30.
  const int64_t Days = int64_t(Whole) + 693899;  // days from 0000-03-01
  // An era is 400 years, or 146097 days. Integer division rounds towards zero, so negative day
  // counts are shifted first to round down.
  const int64_t Era = (Days >= 0 ? Days : Days - 146096) / 146097;
  const int64_t Doe = Days - Era * 146097;
  const int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  // Month index 0 is March and 9 is December; (153 * Mp + 2) / 5 is the number of days before that
  // month, for example 31 for April and 61 for May.
  const int64_t Mp = (5 * Doy + 2) / 153;
  const int64_t D = Doy - (153 * Mp + 2) / 5 + 1;
  const int64_t M = Mp < 10 ? Mp + 3 : Mp - 9;
  // January and February belong to the year that began the March before, so they need one more.
  const int64_t Y = Yoe + Era * 400 + (M <= 2 ? 1 : 0);
  int64_t Seconds = std::llround((Serial - Whole) * 86400.0);
  // Rounding can reach a full day: a fraction of 0.999999 rounds to 86400 seconds, which would
  // print as 24:00:00. It is held at 23:59:59 instead.
  if (Seconds >= 86400) Seconds = 86399;
  char Text[96];
  std::snprintf(Text, sizeof Text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", (long long)Y,
                (long long)M, (long long)D, (long long)(Seconds / 3600),
                (long long)(Seconds / 60 % 60), (long long)(Seconds % 60));
  return Text;
}

// Stores one length byte and then the text. The cut comes first because the length has to fit that
// byte.
void WriteShort(TEngineFile& F, const std::string& Text) {
  const std::string T = CutShortString(Text);
  const uint8_t N = uint8_t(T.size());
  F.WriteBuffer(&N, 1);
  if (N) F.WriteBuffer(T.data(), N);
}

// Mirrors WriteShort; a length of 0 gives an empty string and reads nothing further.
std::string ReadShort(TEngineFile& F) {
  uint8_t N = 0;
  F.ReadBuffer(&N, 1);
  std::string T(N, '\0');
  if (N) F.ReadBuffer(T.data(), N);
  return T;
}

// Copies the raw bytes of the value, so T must be a plain number type, and its width is part of
// the backup format. Callers name T explicitly to fix that width.
template <class T>
void WriteValue(TEngineFile& F, T Value) {
  uint8_t Bytes[sizeof(T)];
  std::memcpy(Bytes, &Value, sizeof(T));  // little-endian host
  F.WriteBuffer(Bytes, sizeof(T));
}

// T must be the same type that WriteValue used at this place, or every later read starts at the
// wrong byte.
template <class T>
T ReadValue(TEngineFile& F) {
  T Value;
  F.ReadBuffer(&Value, sizeof(T));
  return Value;
}

// A table name that names a file in the folder itself and nothing else.
bool PlainTableName(const std::string& Name) {
  // Rejects separators, drive colons, parent steps and embedded zero bytes. "orders" passes, while
  // "../orders", "C:orders" and even "a..b" do not.
  return !Name.empty() && Name.find('/') == std::string::npos &&
         Name.find('\\') == std::string::npos && Name.find(':') == std::string::npos &&
         Name.find("..") == std::string::npos && Name.find('\0') == std::string::npos;
}

// The table file a copy reports progress for (a restore writes under another name first).
struct TProgressContext {
  TDataDirectory* Folder;
  std::string FileName;
};

// A plain function with an untyped pointer, as the copy routines take it. It ignores the name the
// copy passes and reports the one in the context, which must outlive the copy.
void CopyProgress(void* Data, const std::string&, int Percent) {
  auto* C = static_cast<TProgressContext*>(Data);
  C->Folder->DoProgress(C->FileName, Percent);
}

std::string MessageOf(const std::exception& E) {
  return E.what();
}

}  // namespace

// Turns a file name into a table name with a kind, such as "orders (data)" when the name ends in
// the data extension. Files with none of the three table extensions are not reported.
void TDataDirectory::DoProgress(const std::string& FileName, int Percent) {
  if (!FOnProgress.Code) return;
  // The server has named the table and the kind of file already.
  if (FRemote) return FOnProgress.Code(FOnProgress.Data, FileName, Percent);
  const TDataEngine& E = GetEngine();
  // Progress of a copy names the table and the kind of file.
  std::string Text = FileName;
  const std::string Name = ExtractFileBaseName(FileName);
  auto EndsWith = [&](const std::string& Ext) {
    // The length test comes first, since a name shorter than the extension would make the substr
    // position wrap round.
    return FileName.size() >= Ext.size() &&
           SameFileName(std::string_view(FileName).substr(FileName.size() - Ext.size()), Ext);
  };
  if (EndsWith(E.TableDataExtension)) {
    Text = Name + " (data)";
  } else if (EndsWith(E.TableIndexExtension)) {
    Text = Name + " (indexes)";
  } else if (EndsWith(E.TableBlobExtension)) {
    Text = Name + " (BLOBs)";
  } else {
    return;
  }
  FOnProgress.Code(FOnProgress.Data, Text, Percent);
}

void TDataDirectory::DoLog(const std::string& Text) {
  if (FOnLog.Code) FOnLog.Code(FOnLog.Data, Text);
}

// Writes a head with all table names, then for each table its data, index and, if it has BLOB
// fields, BLOB file. Exceptions derived from std::exception end up in the log and as a false
// result, not at the caller.
bool TDataDirectory::Backup(const std::string& FileName, const std::string& Description,
                            int Compression, const std::vector<std::string>& Tables) {
  if (FRemote)
    return FRemote->Backup(*this, FileName, Description, Compression, Tables,
                           FOnProgress.Code != nullptr, FOnLog.Code != nullptr);
  const std::string Database = GetDatabaseName();
  bool Locked = false;
  try {
    // The folder's own pending changes are committed before the lock, so the copied files include
    // them.
    CommitPendingTransaction();
    DoLog("Backup of database " + Database + " started at " + DateTimeText(TableFileNow()));
    FLocks->LockTransaction();
    // Set only once the lock is held, so the handler below never releases a lock that was not
    // obtained.
    Locked = true;
    const TDataEngine& E = GetEngine();
    TEngineFile Out(false);
    Out.FileName = FileName;
    // Creation stands outside the inner try: if it fails, the handler that deletes the unfinished
    // backup does not run.
    Out.CreateFile();
    DoLog("Backup file " + FileName + " created");
    try {
      Out.Seek(0, 0);
      // ReadBackupHead reads these fields back in the same order: 16 signature bytes, version,
      // date, description, table count and names. A change here needs the same change there.
      Out.WriteBuffer(E.SignatureDigest().data(), 16);
      WriteValue<int64_t>(Out, BackupEngineVersion);
      WriteValue<double>(Out, TableFileNow());
      WriteShort(Out, Description);
      WriteValue<uint32_t>(Out, uint32_t(Tables.size()));
      // The names stand in the head so that GetBackupInfo can list them without passing over any
      // table contents.
      for (const std::string& T : Tables) WriteShort(Out, TableKey(T));
      const int Step = FSession ? FSession->GetProgressStep() : 100;
      for (const std::string& Requested : Tables) {
        const std::string Name = TableKey(Requested);
        DoLog("Starting backup of table " + Name);
        TDataTable* T = OpenTable(Name, "", false, false, false, false, false, true);
        try {
          const uint16_t BlobFields = T->GetBlobFieldCount();
          // One file of the table to be copied; it only refers to the open table's file and the
          // engine's extension, so both must outlive it.
          struct TPart {
            TEngineFile* File;
            const std::string& Extension;
            const char* Kind;
          };
          // Restore picks the extension by position, so this order of data, index and BLOB is part
          // of the format.
          std::vector<TPart> Parts = {{&T->DataFile(), E.TableDataExtension, " (data) "},
                                      {&T->IndexFile(), E.TableIndexExtension, " (index) "}};
          if (BlobFields > 0) Parts.push_back({&T->BlobFile(), E.TableBlobExtension, " (BLOBs) "});
          bool First = true;
          for (const TPart& P : Parts) {
            WriteShort(Out, Name + P.Extension);
            // The BLOB field count follows the data file's name only. Restore reads it to learn
            // whether the section has two parts or three.
            if (First) WriteValue<uint32_t>(Out, BlobFields);
            First = false;
            // This is the size before compression; Restore compares it with the size of the
            // expanded file.
            const uint64_t Size = P.File->GetSize();
            WriteValue<uint64_t>(Out, Size);
            DoLog("Backing up table " + Name + P.Kind + std::to_string(Size) + " bytes");
            TProgressContext Context{this, P.File->FileName};
            // Opening the table may have moved the file position, and the copy has to begin at the
            // first byte.
            P.File->Seek(0, 0);
            P.File->WriteCopyTo(Out, Compression, Step, FOnProgress.Code ? CopyProgress : nullptr,
                                &Context);
          }
        } catch (...) {
          // The table is closed here as well, so that a failed copy does not leave it open in the
          // folder.
          CloseTable(T, true, false, false, false);
          throw;
        }
        DoLog("Backup of table " + Name + " completed");
        CloseTable(T, true, false, false, false);
      }
      // Flushed before the completion is logged, so a write error that shows up only here still
      // counts as a failed backup.
      Out.FlushOS();
      Out.CloseFile();
    } catch (...) {
      // Closed before deletion, and only if the failure left it open.
      if (Out.IsOpen()) Out.CloseFile();
      try {
        Out.DeleteFile();
      } catch (...) {
        // A failed deletion is only noted, so that the error that stopped the backup is the one
        // rethrown.
        GetEngine().NoteUnraisedError("deleting the unfinished backup " + Out.FileName);
      }
      throw;
    }
    DoLog("Backup of database " + Database + " completed at " + DateTimeText(TableFileNow()));
    FLocks->UnlockTransaction();
    return true;
  } catch (const std::exception& Error) {
    DoLog("Error during backup of database " + Database + " - " + MessageOf(Error));
    if (Locked) {
      try {
        FLocks->UnlockTransaction();
      } catch (...) {
        GetEngine().NoteUnraisedError("unlocking the folder " + Database +
                                      " after a failed backup");
      }
    }
    return false;
  }
}

namespace {

// Reads the head of a backup file up to and including the table names.
void ReadBackupHead(TEngineFile& In, const std::string& Database, std::string& Description,
                    double& Date, std::vector<std::string>& Names) {
  const TDataEngine& E = GetEngine();
  uint8_t Digest[16];
  In.Seek(0, 0);
  In.ReadBuffer(Digest, 16);
  // Either the engine's current signature or its default one is accepted, so files written under
  // the default stay readable after the signature is changed.
  if (std::memcmp(Digest, E.SignatureDigest().data(), 16) != 0 &&
      std::memcmp(Digest, E.DefaultSignatureDigest().data(), 16) != 0)
    GetEngine().RaiseError(PELDAN_BADSIGNATURE,
                           TErrorArgs{.Database = Database, .Table = In.FileName});
  // Read only to move past the version field.
  ReadValue<int64_t>(In);
  Date = ReadValue<double>(In);
  Description = ReadShort(In);
  // The count is compared with the file size before the loop: a damaged count of 4000000000 in a
  // file of 10000 bytes is refused at once.
  const uint32_t Count = ReadValue<uint32_t>(In);
  // Every name takes at least its length byte.
  if (Count > In.GetSize())
    GetEngine().RaiseError(PELDAN_READERR, TErrorArgs{.Table = In.FileName});
  Names.clear();
  for (uint32_t I = 0; I < Count; ++I) Names.push_back(ReadShort(In));
}

}  // namespace

// Reads only the head. On false the table list is empty, but Description and BackupDate may
// already have been overwritten.
bool TDataDirectory::GetBackupInfo(const std::string& FileName, std::string& Description,
                                   double& BackupDate, std::vector<std::string>& Tables) {
  Tables.clear();
  if (FRemote) return FRemote->GetBackupInfo(*this, FileName, Description, BackupDate, Tables);
  try {
    TEngineFile In(false);
    In.FileName = FileName;
    In.Exclusive = true;
    In.ReadOnly = true;
    In.OpenFile();
    // Collected in a local list and moved out only after the whole head has been read.
    std::vector<std::string> Names;
    ReadBackupHead(In, GetDatabaseName(), Description, BackupDate, Names);
    In.CloseFile();
    Tables = std::move(Names);
    return true;
  } catch (const std::exception&) {
    Tables.clear();
    return false;
  }
}

// Each wanted table is first written completely under temporary names and then swapped in. A
// failure puts back the table being swapped; tables finished earlier in the same run stay
// restored.
bool TDataDirectory::Restore(const std::string& FileName, const std::vector<std::string>& Tables) {
  if (FRemote)
    return FRemote->Restore(*this, FileName, Tables, FOnProgress.Code != nullptr,
                            FOnLog.Code != nullptr);
  const std::string Database = GetDatabaseName();
  bool TransLocked = false, TablesLocked = false;
  // Also tells the swap below which new files have not yet received their final name.
  std::vector<std::string> Written;  // temporary files not yet moved into place
  try {
    CommitPendingTransaction();
    DoLog("Restore of database " + Database + " started at " + DateTimeText(TableFileNow()));
    // Names come from the caller and become file names in this folder: nothing but plain names.
    std::vector<std::string> Wanted;
    // All names are checked before a lock is taken or a file is touched, so one bad name refuses
    // the whole request.
    for (const std::string& T : Tables) {
      if (!PlainTableName(T))
        GetEngine().RaiseError(PELDAN_OSEACCES, TErrorArgs{.Database = Database, .Table = T});
      std::string Key = TableKey(T);
      // A table already in the folder keeps the spelling of its files.
      if (!IsInMemory())
        Key = ExtractFileBaseName(ResolveFileNameCase(FPath + Key + GetEngine().TableDataExtension),
                                  GetEngine().TableDataExtension);
      Wanted.push_back(Key);
    }
    // The transaction lock comes before the table locks, and both exits release them in the
    // reverse order.
    FLocks->LockTransaction();
    TransLocked = true;
    TEngineFile In(false);
    In.FileName = FileName;
    In.Exclusive = true;
    In.ReadOnly = true;
    In.OpenFile();
    DoLog("Backup file " + FileName + " read");
    FLocks->LockAllTables();
    TablesLocked = true;
    const TDataEngine& E = GetEngine();
    std::string Description;
    double Date = 0;
    std::vector<std::string> Names;
    ReadBackupHead(In, Database, Description, Date, Names);
    const int Step = FSession ? FSession->GetProgressStep() : 100;
    const std::string* Extensions[] = {&E.TableDataExtension, &E.TableIndexExtension,
                                       &E.TableBlobExtension};
    const char* Kinds[] = {" (data) ", " (indexes) ", " (BLOBs) "};
    // Sections are taken in file order, not in the order requested. A requested table without a
    // section is passed over without an error.
    for (size_t Section = 0; Section < Names.size(); ++Section) {
      // These three fields must be read even for an unwanted table, because the file can only be
      // followed from one part to the next.
      const std::string StoredName = ReadShort(In);
      const uint32_t BlobFields = ReadValue<uint32_t>(In);
      uint64_t Size = ReadValue<uint64_t>(In);
      // The stored name only says which table the section holds; a name that is not plain
      // matches no request.
      const std::string SectionTable = ExtractFileBaseName(StoredName, E.TableDataExtension);
      const std::string* Match = nullptr;
      // The match points into Wanted, so the files get the requested spelling and the stored one
      // is used only for comparing.
      if (PlainTableName(StoredName))
        for (const std::string& W : Wanted)
          if (SameFileName(W, SectionTable)) Match = &W;
      const int Parts = BlobFields > 0 ? 3 : 2;
      if (!Match) {
        // Every part has to be skipped, or the next section's name would be read from the middle
        // of this one. The first part's name and size are already consumed, so the loop starts at
        // 1.
        In.SkipCopy(Size);
        for (int P = 1; P < Parts; ++P) {
          ReadShort(In);
          In.SkipCopy(ReadValue<uint64_t>(In));
        }
        continue;
      }
      const std::string& Name = *Match;
      DoLog("Starting restore of table " + Name);
      std::vector<std::string> Targets;
      for (int P = 0; P < Parts; ++P) {
        // Part 0 had its name and size read above; the later parts carry their own, without a BLOB
        // field count.
        if (P > 0) {
          ReadShort(In);
          Size = ReadValue<uint64_t>(In);
        }
        // The path is built from the checked name and the extension for this position; the name
        // stored in the file never becomes a path.
        const std::string Target = FPath + Name + *Extensions[P];
        const std::string Temp = Target + std::string(RestoreSuffix);
        TEngineFile Out(IsInMemory());
        Out.FileName = Temp;
        // A leftover of an earlier interrupted restore would stand in the way of the new file.
        if (Out.FileExists()) Out.DeleteFile();
        Out.CreateFile();
        // Listed as soon as it exists, so a failure during the copy still gets it deleted.
        Written.push_back(Temp);
        DoLog("Restoring table " + Name + Kinds[P] + std::to_string(Size) + " bytes");
        // Progress is reported for the final name, since DoProgress would not recognise one with
        // the temporary suffix.
        TProgressContext Context{this, Target};
        Out.ReadCopyFrom(In, Size, Step, FOnProgress.Code ? CopyProgress : nullptr, &Context);
        // A copy that expanded to another size than the stored one is damaged.
        if (Out.GetSize() != Size)
          GetEngine().RaiseError(PELDAN_READERR, TErrorArgs{.Table = FileName});
        // The contents are flushed before the old files are moved, so a write error is met while
        // the old table is still in place.
        Out.FlushOS();
        Out.CloseFile();
        Targets.push_back(Target);
      }
      // Every file of the table is complete: the old ones step aside, the new ones take their
      // names, and only then are the old ones deleted. A BLOB file left from an older form of the
      // table goes too.
      std::vector<std::pair<std::string, std::string>> Aside;
      // Undoes the renames in reverse order, clearing the original name first. A failure is noted
      // for that file and the others are still tried.
      auto PutBack = [&] {
        for (auto It = Aside.rbegin(); It != Aside.rend(); ++It) {
          try {
            TEngineFile F(IsInMemory());
            F.FileName = It->first;
            if (F.FileExists()) F.DeleteFile();
            F.FileName = It->second;
            F.RenameFile(It->first);
          } catch (...) {
            GetEngine().NoteUnraisedError("putting back " + It->first);
          }
        }
      };
      try {
        // Goes over all three extensions even when the backup has two parts, which is how an
        // outdated BLOB file is moved aside.
        for (int P = 0; P < 3; ++P) {
          const std::string Target = FPath + Name + *Extensions[P];
          TEngineFile F(IsInMemory());
          F.FileName = Target;
          if (!F.FileExists()) continue;
          const std::string Old = Target + std::string(ReplacedSuffix);
          TEngineFile Stale(IsInMemory());
          Stale.FileName = Old;
          // The rename below needs this name free, and an earlier restore may have left a file
          // there.
          if (Stale.FileExists()) Stale.DeleteFile();
          F.RenameFile(Old);
          // Recorded only after the rename succeeded, so PutBack touches no file that was never
          // moved.
          Aside.emplace_back(Target, Old);
        }
        for (const std::string& Target : Targets) {
          TEngineFile F(IsInMemory());
          F.FileName = Target + std::string(RestoreSuffix);
          F.RenameFile(Target);
          // Leaving the list marks the file as in place; the handlers below rely on it.
          Written.erase(
              std::find(Written.begin(), Written.end(), Target + std::string(RestoreSuffix)));
        }
      } catch (...) {
        // Restored files already in place are removed before the old ones return.
        for (const std::string& Target : Targets) {
          // Still listed means the rename did not happen, so the target name holds no restored
          // file to remove.
          if (std::find(Written.begin(), Written.end(), Target + std::string(RestoreSuffix)) !=
              Written.end())
            continue;
          try {
            TEngineFile F(IsInMemory());
            F.FileName = Target;
            F.DeleteFile();
          } catch (...) {
            GetEngine().NoteUnraisedError("removing the restored " + Target);
          }
        }
        PutBack();
        throw;
      }
      // The new table is already in place, so failing to delete an old file is noted and does not
      // fail the restore.
      for (const auto& A : Aside) {
        try {
          TEngineFile F(IsInMemory());
          F.FileName = A.second;
          F.DeleteFile();
        } catch (...) {
          GetEngine().NoteUnraisedError("deleting the replaced " + A.second);
        }
      }
      DoLog("Restore of table " + Name + " completed");
    }
    FLocks->UnlockAllTables();
    // Cleared at once, so that an error while closing the backup file does not unlock the tables a
    // second time.
    TablesLocked = false;
    In.CloseFile();
    DoLog("Restore of database " + Database + " completed at " + DateTimeText(TableFileNow()));
    FLocks->UnlockTransaction();
    return true;
  } catch (const std::exception& Error) {
    // Only copies that never reached their final names are still listed here.
    for (const std::string& Temp : Written) {
      try {
        TEngineFile F(IsInMemory());
        F.FileName = Temp;
        if (F.FileExists()) F.DeleteFile();
      } catch (...) {
        GetEngine().NoteUnraisedError("deleting the restore file " + Temp);
      }
    }
    DoLog("Error during restore of database " + Database + " - " + MessageOf(Error));
    try {
      if (TablesLocked) FLocks->UnlockAllTables();
      if (TransLocked) FLocks->UnlockTransaction();
    } catch (...) {
      GetEngine().NoteUnraisedError("unlocking the folder " + Database + " after a failed restore");
    }
    return false;
  }
}

}  // namespace peldan
