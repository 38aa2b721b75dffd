// A table taking another's place (optimise, alter table): the old files are set aside, the built
// ones renamed in one by one. No single rename does it all, so before the first one a small
// record beside the table names both tables, synced, and the replacing process holds it open
// exclusively. A process killed in between leaves the record, and the next open completes the
// replacement: the built table is whole and synced once the record stands, so it always goes
// forward. Every step looks at which files exist, so a replacement completed again (or stopped
// again half-way) ends the same.
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineFile.h"
#include "engine/support/Files.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {

constexpr std::string_view RecordExtension = ".rpl";
constexpr std::string_view RecordHead = "PELDAN table replacement 1";
constexpr uint32_t RecordSizeLimit = 4096;

constexpr uint8_t DataBit = 1, IndexBit = 2, BlobBit = 4;

struct TKind {
  uint8_t Bit;
  const std::string& Normal;
  const std::string& Backup;
};

std::array<TKind, 3> Kinds() {
  const TDataEngine& E = GetEngine();
  return {TKind{DataBit, E.TableDataExtension, E.TableDataBackupExtension},
          TKind{IndexBit, E.TableIndexExtension, E.TableIndexBackupExtension},
          TKind{BlobBit, E.TableBlobExtension, E.TableBlobBackupExtension}};
}

uint32_t TextHash(std::string_view Text) {
  uint32_t H = 2166136261u;
  for (const char C : Text) H = (H ^ uint8_t(C)) * 16777619u;
  return H;
}

// A name read from the record leads to a file of this folder only.
bool PlainName(std::string_view Name) {
  if (Name.empty() || Name.size() > TDataDirectory::MaxTableNameLength || Name == "." ||
      Name == "..")
    return false;
  for (const char C : Name)
    if (C == '/' || C == '\\' || uint8_t(C) < 0x20) return false;
  return true;
}

void Step() {
  if (TDataDirectory::ReplacementStep) TDataDirectory::ReplacementStep();
}

}  // namespace

struct TDataDirectory::TReplacement {
  std::string Table;  // table keys, without extension
  std::string Built;
  std::string Aside;  // empty: the old files become the backup files
  uint8_t OldFiles = 0;
  uint8_t NewFiles = 0;

  std::string Text() const {
    std::string Body = std::string(RecordHead) + "\n" + Table + "\n" + Built + "\n" + Aside + "\n" +
                       std::to_string(OldFiles) + " " + std::to_string(NewFiles) + "\n";
    return Body + std::to_string(TextHash(Body)) + "\n";
  }

  // Nothing when the text is not a whole record: then it was never synced, and no file of the
  // table has moved.
  static std::optional<TReplacement> Parse(const std::string& Text) {
    const size_t Last = Text.size() >= 2 ? Text.rfind('\n', Text.size() - 2) : std::string::npos;
    if (Last == std::string::npos || Text.back() != '\n') return std::nullopt;
    const std::string Body = Text.substr(0, Last + 1);
    if (std::to_string(TextHash(Body)) + "\n" != Text.substr(Last + 1)) return std::nullopt;
    std::vector<std::string> Lines;
    for (size_t From = 0; From < Body.size();) {
      const size_t End = Body.find('\n', From);
      Lines.push_back(Body.substr(From, End - From));
      From = End + 1;
    }
    if (Lines.size() != 5 || Lines[0] != RecordHead) return std::nullopt;
    TReplacement R;
    R.Table = Lines[1];
    R.Built = Lines[2];
    R.Aside = Lines[3];
    unsigned Old = 8, New = 8;
    const char* const End = Lines[4].data() + Lines[4].size();
    const auto First = std::from_chars(Lines[4].data(), End, Old);
    if (First.ec != std::errc() || First.ptr == End || *First.ptr != ' ') return std::nullopt;
    const auto Second = std::from_chars(First.ptr + 1, End, New);
    if (Second.ec != std::errc() || Second.ptr != End || Old > 7 || New > 7 || !(New & DataBit))
      return std::nullopt;
    R.OldFiles = uint8_t(Old);
    R.NewFiles = uint8_t(New);
    if (!PlainName(R.Table) || !PlainName(R.Built) || (!R.Aside.empty() && !PlainName(R.Aside)) ||
        SameFileName(R.Table, R.Built) || SameFileName(R.Table, R.Aside) ||
        SameFileName(R.Built, R.Aside))
      return std::nullopt;
    return R;
  }
};

namespace {

// The three names one kind of file has in a replacement.
struct TFiles {
  TFiles(const TDataDirectory& Folder, const std::string& TableName, const std::string& BuiltName,
         const std::string& AsideName, const TKind& K)
      : InMemory(Folder.IsInMemory()),
        Table(Folder.Path() + TableName + K.Normal),
        Built(Folder.Path() + BuiltName + K.Normal),
        Aside(AsideName.empty() ? Folder.Path() + TableName + K.Backup
                                : Folder.Path() + AsideName + K.Normal),
        Journal(Folder.Path() + TableName + GetEngine().TableJournalExtension),
        BuiltJournal(Folder.Path() + BuiltName + GetEngine().TableJournalExtension) {}
  bool InMemory;
  std::string Table, Built, Aside, Journal, BuiltJournal;

  bool Exists(const std::string& Name) const {
    TEngineFile F(InMemory);
    F.FileName = Name;
    return F.FileExists();
  }
  void Rename(const std::string& From, const std::string& To) const {
    Step();
    TEngineFile F(InMemory);
    F.FileName = From;
    F.RenameFile(To);
  }
  void Delete(const std::string& Name) const {
    Step();
    TEngineFile F(InMemory);
    F.FileName = Name;
    F.DeleteFile();
  }
  // A journal goes with its table's data file, as a rename of the table takes it.
  void DropJournal(const std::string& Name) const {
    if (!InMemory && Exists(Name)) Delete(Name);
  }
};

bool ExistsExactly(const std::string& Name) {
  struct stat St {};
  return ::lstat(Name.c_str(), &St) == 0;
}

}  // namespace

std::string TDataDirectory::ReplacementRecordName(const std::string& Key) const {
  // One spelling for every process, so that a plain look-up finds it on every open.
  std::string Name = Key;
  for (char& C : Name)
    if (C >= 'A' && C <= 'Z') C = char(C - 'A' + 'a');
  return FPath + Name + std::string(RecordExtension);
}

bool TDataDirectory::ReplacementPending(const std::string& Name) const {
  return !IsInMemory() && ExistsExactly(ReplacementRecordName(TableKey(Name)));
}

void TDataDirectory::SetOldFilesAside(const TReplacement& R) {
  for (const TKind& K : Kinds()) {
    const TFiles F(*this, R.Table, R.Built, R.Aside, K);
    // The built file has taken the name already; or the old one is aside, or never was.
    if (((R.NewFiles & K.Bit) && !F.Exists(F.Built)) || !F.Exists(F.Table)) continue;
    if (K.Bit == DataBit) F.DropJournal(F.Journal);
    // The backup of an earlier run gives way, as a backup of the table's files does.
    if (R.Aside.empty() && F.Exists(F.Aside)) F.Delete(F.Aside);
    F.Rename(F.Table, F.Aside);
  }
}

void TDataDirectory::MoveBuiltFilesIn(const TReplacement& R) {
  for (const TKind& K : Kinds()) {
    if (!(R.NewFiles & K.Bit)) continue;
    const TFiles F(*this, R.Table, R.Built, R.Aside, K);
    if (!F.Exists(F.Built)) {
      if (F.Exists(F.Table)) continue;
      Raise(PELDAN_OSENOENT, R.Table);
    }
    if (K.Bit == DataBit) F.DropJournal(F.BuiltJournal);
    F.Rename(F.Built, F.Table);
  }
}

void TDataDirectory::DropAsideFiles(const TReplacement& R) {
  if (!R.Aside.empty()) {
    for (const TKind& K : Kinds()) {
      const TFiles F(*this, R.Table, R.Built, R.Aside, K);
      if (F.Exists(F.Aside)) F.Delete(F.Aside);
    }
  }
  // The record goes only after the renames and deletions it finishes are on disk.
  if (!IsInMemory() && !FlushDiskFolderOf(ReplacementRecordName(R.Table)))
    Raise(PELDAN_WRITEERR, R.Table);
}

void TDataDirectory::PutOldFilesBack(const TReplacement& R) {
  const auto All = Kinds();
  for (const TKind& K : All) {
    const TFiles F(*this, R.Table, R.Built, R.Aside, K);
    if ((R.NewFiles & K.Bit) && !F.Exists(F.Built) && F.Exists(F.Table)) F.Rename(F.Table, F.Built);
  }
  // Only what the table had comes back: a BLOB backup file may be left from an older table.
  for (const TKind& K : All) {
    const TFiles F(*this, R.Table, R.Built, R.Aside, K);
    if ((R.OldFiles & K.Bit) && !F.Exists(F.Table) && F.Exists(F.Aside)) F.Rename(F.Aside, F.Table);
  }
}

void TDataDirectory::ReplaceTable(const std::string& Table, const std::string& Built, bool NoBackup,
                                  const std::function<void()>& BeforeMoveIn) {
  TReplacement R;
  R.Table = TableKey(Table);
  R.Built = TableKey(Built);
  CheckWritable(R.Table);
  // Under a temporary name any backup files of an earlier run stay as they are.
  if (NoBackup) R.Aside = TableKey(GetTempTableName());
  for (const TKind& K : Kinds()) {
    const TFiles F(*this, R.Table, R.Built, R.Aside, K);
    if (F.Exists(F.Table)) R.OldFiles |= K.Bit;
    if (F.Exists(F.Built)) R.NewFiles |= K.Bit;
  }
  if (!(R.NewFiles & DataBit)) Raise(PELDAN_OSENOENT, R.Built);

  // Memory does not outlive the process: there the record is left out.
  std::unique_ptr<TEngineFile> Record;
  if (!IsInMemory()) {
    // What the record promises is on disk before the record.
    for (const TKind& K : Kinds())
      if (R.NewFiles & K.Bit) SyncDiskFile(TFiles(*this, R.Table, R.Built, R.Aside, K).Built);
    Record = std::make_unique<TEngineFile>();
    Record->FileName = ReplacementRecordName(R.Table);
    if (Record->FileExists()) Raise(PELDAN_OSEACCES, R.Table);
    Step();
    // Made and held exclusively: nobody completes a replacement that is still under way.
    Record->CreateFile();
    try {
      const std::string Text = R.Text();
      // A name the record cannot carry (a control character) would make it unreadable.
      if (!TReplacement::Parse(Text)) Raise(PELDAN_OSEACCES, R.Table);
      {
        TFileAccess Access(*Record);
        Record->Seek(0, 0);
        Record->WriteBuffer(Text.data(), uint32_t(Text.size()));
      }
      Record->FlushOS();
      // The record's name too, before any rename it covers can reach the disk.
      if (!FlushDiskFolderOf(Record->FileName)) Raise(PELDAN_WRITEERR, R.Table);
    } catch (...) {
      Record->CloseFile();
      try {
        Record->DeleteFile();
      } catch (...) {
        GetEngine().NoteUnraisedError("removing the replacement record of " + R.Table);
      }
      throw;
    }
  }
  const auto LetGoOfRecord = [&] {
    if (!Record) return;
    Record->CloseFile();
    try {
      Step();
      Record->DeleteFile();
    } catch (...) {
      // A record of a finished replacement is harmless: completing it again changes nothing.
      GetEngine().NoteUnraisedError("removing the replacement record of " + R.Table);
    }
  };

  try {
    SetOldFilesAside(R);
    if (BeforeMoveIn) BeforeMoveIn();
    MoveBuiltFilesIn(R);
  } catch (...) {
    try {
      PutOldFilesBack(R);
      LetGoOfRecord();
    } catch (...) {
      // The record stays and the next open completes the replacement.
      GetEngine().NoteUnraisedError("putting back the table " + R.Table);
      if (Record) Record->CloseFile();
    }
    throw;
  }
  // The new table is in place: what is left only tidies up, and the next open finishes it when
  // it fails here.
  try {
    DropAsideFiles(R);
  } catch (...) {
    GetEngine().NoteUnraisedError("deleting the old files of " + R.Table);
    if (Record) Record->CloseFile();
    return;
  }
  LetGoOfRecord();
}

void TDataDirectory::FinishInterruptedReplacement(const std::string& Name) {
  if (IsInMemory() || ReadOnlyFolder) return;
  const std::string Key = TableKey(Name);
  TEngineFile Record;
  Record.FileName = ReplacementRecordName(Key);
  if (!ExistsExactly(Record.FileName)) return;
  Record.Exclusive = true;
  try {
    Record.OpenFile();
  } catch (const EPELDANEngineError& E) {
    // Finished meanwhile; otherwise its process is still at it.
    if (E.ErrorCode == PELDAN_OSENOENT) return;
    Raise(PELDAN_OSEACCES, Key);
  }
  std::optional<TReplacement> R;
  try {
    const uint64_t Size = Record.GetSize();
    if (Size <= RecordSizeLimit) {
      std::string Text(size_t(Size), '\0');
      TFileAccess Access(Record);
      Record.Seek(0, 0);
      Record.ReadBuffer(Text.data(), uint32_t(Size));
      R = TReplacement::Parse(Text);
    }
    if (R && !SameFileName(R->Table, Key)) R.reset();
    if (R) {
      SetOldFilesAside(*R);
      MoveBuiltFilesIn(*R);
      DropAsideFiles(*R);
    }
  } catch (...) {
    Record.CloseFile();
    throw;
  }
  Record.CloseFile();
  try {
    Record.DeleteFile();
  } catch (const EPELDANEngineError& E) {
    // Another process finishing the same record took it first.
    if (E.ErrorCode != PELDAN_OSENOENT) throw;
  }
}

void TDataDirectory::FinishInterruptedReplacements() {
  if (IsInMemory() || ReadOnlyFolder) return;
  std::vector<std::string> Names;
  ListFileNames(Names, FPath + "*" + std::string(RecordExtension), false);
  for (const std::string& Name : Names) {
    try {
      FinishInterruptedReplacement(Name);
    } catch (const EPELDANEngineError& E) {
      // One under way is its process's; any other failure comes back at the table's open.
      if (E.ErrorCode != PELDAN_OSEACCES)
        GetEngine().NoteUnraisedError("completing the replacement of " + Name);
    } catch (...) {
      GetEngine().NoteUnraisedError("completing the replacement of " + Name);
    }
  }
}

}  // namespace peldan
