// Table verification and repair: one pass over the records in physical order, a walk of the
// index trees, a rebuild of the indexes when they do not match the records, and the counters.
// Verification reports and changes nothing; repair fixes what it reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/cursor/AdvisedError.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/DataTypes.h"
#include "engine/support/DateTime.h"

namespace peldan {

namespace {

constexpr uint32_t MaxRecordID = 2147483647;
constexpr size_t MaxCallbackText = 255;

std::string Cut(const std::string& Text) {
  return Text.size() > MaxCallbackText ? Text.substr(0, MaxCallbackText) : Text;
}

}  // namespace

// Log lines carry one fixed format whatever the system's locale says.
std::string TDataCursor::LogTimeText() {
  // The engine's clock, so that a fixed "now" fixes the log lines as well.
  TTimeStamp Stamp;
  if (!TryDateTimeToTimeStamp(EngineNow(), Stamp)) return {};
  int Year, Month, Day, Hour, Minute, Second, MSec;
  DecodeDate(Stamp.Date, Year, Month, Day);
  DecodeTime(Stamp.Time, Hour, Minute, Second, MSec);
  char Text[64];
  std::snprintf(Text, sizeof Text, "%04d-%02d-%02d %02d:%02d:%02d", Year, Month, Day, Hour, Minute,
                Second);
  return Text;
}

namespace {

std::string RecordText(uint32_t N, uint32_t ID, bool VerifyOnly) {
  return "physical record # " + std::to_string(N) + " (logical record ID of " + std::to_string(ID) +
         (VerifyOnly ? ")" : "), error fixed");
}

std::string ErrorText(const std::exception_ptr& E) {
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& X) {
    return X.what();
  } catch (...) {
    return "unknown error";
  }
}

uint32_t Read32(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}

void Write32(uint8_t* P, uint32_t V) {
  std::memcpy(P, &V, 4);
}

// Copies From into the new file To and syncs it; a missing From is nothing to copy.
bool CopyFileSynced(const std::string& From, const std::string& To) {
  const int In = ::open(From.c_str(), O_RDONLY | O_CLOEXEC);
  if (In < 0) return errno == ENOENT;
  const int Out = ::open(To.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (Out < 0) {
    ::close(In);
    return false;
  }
  std::vector<uint8_t> Buffer(1 << 16);
  bool Ok = true;
  for (;;) {
    const ssize_t Got = ::read(In, Buffer.data(), Buffer.size());
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) {
      Ok = Got == 0;
      break;
    }
    for (ssize_t Done = 0; Ok && Done < Got;) {
      const ssize_t Put = ::write(Out, Buffer.data() + Done, size_t(Got - Done));
      if (Put < 0 && errno == EINTR) continue;
      if (Put <= 0)
        Ok = false;
      else
        Done += Put;
    }
    if (!Ok) break;
  }
  if (Ok && ::fsync(Out) != 0) Ok = false;
  ::close(In);
  if (::close(Out) != 0) Ok = false;
  return Ok;
}

bool SyncFolder(const std::string& Path) {
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return false;
  const bool Ok = ::fsync(Fd) == 0;
  ::close(Fd);
  return Ok;
}

std::string BaseName(const std::string& Path) {
  const size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// Percentages in the session's steps, each at most once, 100 at the end.
class TStepReport {
 public:
  TStepReport(TDataCursor& Cursor, std::string Message, uint16_t Step)
      : FCursor(Cursor), FMessage(std::move(Message)), FStep(Step ? Step : 100) {}
  void At(uint32_t Done, uint32_t Total) {
    if (Total == 0) return;
    const auto Percent = uint16_t(std::lround(double(Done) * 100.0 / double(Total)));
    if (Percent >= FLast + FStep && Percent < 100) Report(Percent);
  }
  void Finish() { Report(100); }

 private:
  void Report(uint16_t Percent) {
    FLast = Percent;
    FCursor.DoStepProgress(FMessage, Percent);
  }
  TDataCursor& FCursor;
  std::string FMessage;
  uint16_t FStep;
  uint16_t FLast = 0;
};

}  // namespace

struct TDataCursor::TRepairRun {
  bool VerifyOnly = false;
  bool Adopt = false;
  bool Force = false;
  bool Recover = false;
  std::unordered_set<uint32_t> IDs;
  // Verification's stand-in IDs for bad ones, so that later records are not blamed for them.
  uint32_t IDCounter = 0;
  uint32_t HighestID = 0;
  uint32_t StoredLastID = 0;
  int64_t HighestAutoInc = 0;
  uint32_t Undeleted = 0;
  uint32_t Physical = 0;
  // Slots whose bad ID a repair replaces once every ID in use is known.
  std::vector<uint32_t> Renumber;
  // Slots whose record the pass found damaged (a bad ID or checksum, or unreadable): the key
  // the old index has for them may name a record that is no more.
  std::unordered_set<uint32_t> Damaged;
  // Whether the index file's header and page size are its own: its entries then tell the key
  // each slot was stored under.
  bool OldIndexUsable = false;
  bool OldKeysRead = false;
  std::unordered_map<uint32_t, std::vector<uint8_t>> OldKeys;
  bool HeadersValid = true;
  bool RecordsValid = true;
  bool IndexValid = true;
  bool BlobValid = true;
  std::vector<uint8_t> Record;
  std::vector<uint8_t> Work;
  std::vector<uint8_t> Key;
  // What the repair did to each record it changed or dropped, by slot.
  std::map<uint32_t, TRepairedRecord> Repaired;
  void Changed(uint32_t Slot, uint32_t ID) {
    if (!VerifyOnly) Repaired[Slot] = TRepairedRecord{int32_t(ID), false, Slot};
  }
  void Dropped(uint32_t Slot, uint32_t ID) {
    if (!VerifyOnly) Repaired[Slot] = TRepairedRecord{int32_t(ID), true, Slot};
  }
  const char* Doing() const { return VerifyOnly ? "verification" : "repair"; }
  std::string Fixed() const { return VerifyOnly ? "" : ", error fixed"; }
};

// ---- callbacks ----

void TDataCursor::DoStepProgress(const std::string& Message, uint16_t Percent) {
  if (StepProgressCallback) StepProgressCallback(Cut(Message), Percent);
}

void TDataCursor::DoLog(const std::string& Message) {
  if (LogCallback) LogCallback(Cut(Message));
}

void TDataCursor::DoProgress(uint16_t Percent) {
  if (ProgressCallback) ProgressCallback(Percent);
}

void TDataCursor::DoDataLost(uint8_t Cause, const std::string& Message, bool& Continue,
                             bool& StopAsking) {
  if (DataLostCallback) DataLostCallback(Cause, Cut(Message), Continue, StopAsking);
}

// ---- the run ----

bool TDataCursor::RepairTable(bool VerifyOnly, bool AdoptBlobUpdateNumbers, bool ServerOption1,
                              bool ServerOption2, bool ForceIndexRebuild, bool RecoverDeleted) {
  // The two server options ask a server to send its step progress and log lines back.
  if (IsRemote())
    return Remote().RepairTable(*this, VerifyOnly, AdoptBlobUpdateNumbers, ServerOption1,
                                ServerOption2, ForceIndexRebuild);
  CommitPendingWork();
  RequireClosed();
  RequireExclusive();
  if (!VerifyOnly) RequireWritable();
  if (DataFileHoldsNoHeader()) {
    // Nothing of a table is there to mend: only the name is left, which DROP TABLE removes.
    const std::string Table = GetDisplayName();
    RaiseAdvisedError(PELDAN_HEADERCORRUPT, GetDatabaseName(), Table,
                      "its data file is too short to hold a table header, so the table holds "
                      "nothing to repair; drop it (DROP TABLE " +
                          Table + ")");
  }
  FRepairedRecords.clear();
  FLostPrimaryKeys.clear();
  FRepairCopyFolder.clear();
  FTableCut = {};

  TRepairRun Run;
  Run.VerifyOnly = VerifyOnly;
  Run.Adopt = AdoptBlobUpdateNumbers;
  // Recovering deleted records changes them: verification never does.
  Run.Recover = RecoverDeleted && !VerifyOnly;
  Run.Force = ForceIndexRebuild || Run.Recover;

  OpenForRepair = true;
  IndexPageSizeDamaged = false;
  try {
    Open();
  } catch (...) {
    OpenForRepair = false;
    throw;
  }
  std::exception_ptr Failure;
  try {
    // Nothing of the table changes before its files are safe beside it.
    if (!VerifyOnly) CopyTableFilesAside();
    RunRepair(Run);
  } catch (...) {
    Failure = std::current_exception();
  }
  // The log callback goes with Close: the last line is written before.
  try {
    if (!Failure && !VerifyOnly) FlushBuffers(true, false, true, true, true);
  } catch (...) {
    Failure = std::current_exception();
  }
  // Closing an exclusive table tidies its headers (a page count past the file's end): a
  // verification leaves even that to the repair.
  if (VerifyOnly && Table) Table->ReadOnly = true;
  try {
    Close(true);
  } catch (...) {
    if (!Failure) Failure = std::current_exception();
  }
  OpenForRepair = false;
  for (const auto& [Slot, Record] : Run.Repaired) FRepairedRecords.push_back(Record);
  const bool Valid = Run.RecordsValid && Run.IndexValid && Run.BlobValid;
  FVerifyFinding = Valid                                 ? 0
                   : !Run.HeadersValid                   ? PELDAN_HEADERCORRUPT
                   : !Run.RecordsValid || !Run.BlobValid ? PELDAN_FILECORRUPT
                                                         : PELDAN_INDEXCORRUPT;
  // A repair that found nothing and rebuilt nothing changed nothing: no copy to keep.
  if (!Failure && Valid && !Run.Force && FRepairedRecords.empty() && !FRepairCopyFolder.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(FRepairCopyFolder, Ignored);
    FRepairCopyFolder.clear();
  }
  if (Failure) std::rethrow_exception(Failure);
  if (!VerifyOnly && !Valid) RequireSoundAfterRepair();
  return Valid;
}

void TDataCursor::RequireSoundAfterRepair() {
  // A finding the repair could not mend (a field of no size, say) leaves a table that fails on
  // its next read: that is the repair's error, never a success. Checked quietly, keeping what
  // the repair reports.
  auto Records = std::move(FRepairedRecords);
  auto Lost = std::move(FLostPrimaryKeys);
  const TTableCut Cut = FTableCut;
  const std::string Copy = FRepairCopyFolder;
  auto Log = std::exchange(LogCallback, {});
  auto Step = std::exchange(StepProgressCallback, {});
  auto Progress = std::exchange(ProgressCallback, {});
  bool Sound = false;
  std::exception_ptr Failure;
  try {
    Sound = RepairTable(true);
  } catch (...) {
    Failure = std::current_exception();
  }
  const uint16_t Finding = FVerifyFinding;
  FRepairedRecords = std::move(Records);
  FLostPrimaryKeys = std::move(Lost);
  FTableCut = Cut;
  FRepairCopyFolder = Copy;
  LogCallback = std::move(Log);
  StepProgressCallback = std::move(Step);
  ProgressCallback = std::move(Progress);
  if (Failure) std::rethrow_exception(Failure);
  if (!Sound) RaiseError(Finding ? Finding : PELDAN_FILECORRUPT);
}

void TDataCursor::CopyTableFilesAside() {
  if (Directory->IsInMemory()) return;
  const std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  char Stamp[32];
  std::snprintf(Stamp, sizeof Stamp, "%04d%02d%02d_%02d%02d%02d", Local.tm_year + 1900,
                Local.tm_mon + 1, Local.tm_mday, Local.tm_hour, Local.tm_min, Local.tm_sec);
  const std::string Base = Directory->Path();
  const std::string Stem = Base + "DAMAGED_" + Stamp;
  std::string Folder = Stem;
  for (int N = 2; ::mkdir(Folder.c_str(), 0755) != 0; ++N) {
    if (errno != EEXIST || N > 1000) RaiseError(PELDAN_WRITEERR);
    Folder = Stem + "_" + std::to_string(N);
  }
  Folder += "/";
  const std::string& Data = Table->DataFile().FileName;
  const size_t Dot = Data.find_last_of('.');
  const std::string Journal =
      (Dot != std::string::npos && Dot > Data.find_last_of('/') ? Data.substr(0, Dot) : Data) +
      GetEngine().TableJournalExtension;
  const std::string* Files[] = {&Data, &Table->IndexFile().FileName, &Table->BlobFile().FileName,
                                &Journal};
  bool Ok = true;
  for (const std::string* File : Files) Ok = Ok && CopyFileSynced(*File, Folder + BaseName(*File));
  Ok = Ok && SyncFolder(Folder) && SyncFolder(Base);
  if (!Ok) {
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
    RaiseError(PELDAN_WRITEERR);
  }
  FRepairCopyFolder = Folder;
}

void TDataCursor::RunRepair(TRepairRun& Run) {
  const bool V = Run.VerifyOnly;
  const std::string Name = GetDisplayName();
  DoLog(std::string(V ? "Verification of table " : "Repair of table ") + Name + " started at " +
        LogTimeText());

  DoStepProgress(V ? "Verifying headers" : "Repairing headers", 0);
  if (IndexPageSizeDamaged) {
    // Pages of the old size cannot be trusted: the indexes are built again at the new one.
    Run.RecordsValid = false;
    Run.IndexValid = false;
    DoLog("Invalid index page size of " + std::to_string(DamagedIndexPageSize) +
          " in table header" + Run.Fixed());
    if (!V) Table->DataFile().SetIndexPageSize(Table->GetIndexPageSize(), true);
  }
  bool BlobHeader = true, IndexHeader = true, DataHeader = true;
  Table->VerifyHeaders([this](const std::string& Line) { DoLog(Line); }, V, BlobHeader, IndexHeader,
                       DataHeader);
  if (!DataHeader || !BlobHeader || !IndexHeader) Run.HeadersValid = false;
  if (!DataHeader || !BlobHeader) Run.RecordsValid = false;
  if (!DataHeader && !V) {
    // The repaired header may give other definitions and another record length than the ones
    // the cursor loaded at open.
    RecordSize = Table->GetRecordSize();
    LoadFieldDefinitions();
    CurrentRecord = NewRecordBuffer();
    EditRecord = NewRecordBuffer();
    ScratchRecord = NewRecordBuffer();
    HashRecord = NewRecordBuffer();
  }
  if (!IndexHeader) Run.IndexValid = false;
  // The open that cut the data file to the records a crash left kept the indexes as they were:
  // they still lead to the records lost, whose keys name them before the rebuild.
  FTableCut = Table->DataFile().PendingCut();
  if (FTableCut.Pending) {
    Run.IndexValid = false;
    DoLog("Data file cut by a crash from " + std::to_string(FTableCut.CountedRecords) + " to " +
          std::to_string(FTableCut.KeptRecords) + " records" + Run.Fixed());
  }
  DoStepProgress(V ? "Verifying headers" : "Repairing headers", 100);

  try {
    LoadTextIndexParams();
  } catch (...) {
    Run.IndexValid = false;
    DoLog(std::string("Invalid or corrupt text indexing parameters in index") + Run.Fixed());
    if (!V) {
      std::vector<std::string> Words;
      TLocaleStringList Defaults;
      Defaults.SetLocale(LocaleID);
      TTextIndexCharSet Space, Include;
      TDataEngine::GetDefaultTextIndexParams(Words, Space, Include);
      for (const std::string& W : Words) Defaults.Add(W);
      SetTextIndexParams(&Defaults, Space, Include);
    } else {
      TextParamsLoaded = true;
    }
  }

  // Indexes the opener knows the table has, missing from the index file or laid out otherwise,
  // go back in before the rebuild builds their keys.
  {
    const std::function<void(const std::string&)> Log = [this](const std::string& L) { DoLog(L); };
    if (WriteExpectedIndexDefinitions(&Log, V)) Run.IndexValid = false;
  }

  Run.OldIndexUsable = IndexHeader && !IndexPageSizeDamaged && Run.IndexValid;

  // Record pass.
  ActiveIndex = NoIndexSelected;
  SelectIndex(NaturalOrderIndex);
  Run.StoredLastID = Table->GetLastRecordID();
  Run.IDCounter = Run.StoredLastID;
  Run.Record.assign(std::max<size_t>(RecordSize, StoredRecordSize()), 0);
  Run.Work.assign(Run.Record.size(), 0);
  Run.Key.assign(RangeKeySize, 0);
  // The free chain is laid again from the deleted slots the pass meets.
  if (!V) SetFirstFreeRecord(0);
  Run.Physical = SlotsOnDiskForRepair();
  const uint32_t Physical = Run.Physical;
  {
    TStepReport Step(
        *this,
        V ? "Verifying record, index, and BLOB data" : "Repairing record, index, and BLOB data",
        GetProgressStep());
    for (uint32_t Slot = 1; Slot <= Physical; ++Slot) {
      RepairRecord(Run, Slot);
      Step.At(Slot, Physical);
    }
    Step.Finish();
  }

  // New IDs go above every ID in use, so no later record repeats one.
  if (!Run.Renumber.empty()) {
    uint32_t Next =
        std::max(Run.HighestID, Run.StoredLastID == MaxRecordID ? 0u : Run.StoredLastID);
    for (uint32_t Slot : Run.Renumber) {
      ReadSlotForRepair(Slot, Run.Record.data());
      Next = Next >= MaxRecordID ? 1 : Next + 1;
      SetRecordID(Run.Record.data(), Next);
      WriteSlotForRepair(Slot, Run.Record.data());
      // A slot freed for holding nothing is no record changed.
      if (GetRecordStatus(Run.Record.data()) != TRecord::FreeSlot) Run.Changed(Slot, Next);
    }
    Table->SetLastRecordID(Next);
  }

  if (!Run.Force && Run.IndexValid) {
    if (!IndexTreesSound(Run)) Run.IndexValid = false;
  }
  // Records past the data's end or damaged are named by the old index alone: its entries are
  // read before the rebuild empties it. An index whose header or page size was damaged leads
  // nowhere trustworthy.
  const bool Rebuild = Run.Force || !Run.IndexValid;
  std::vector<TLostPrimaryKey> Suspect;
  if (!V && Rebuild && IndexHeader && !IndexPageSizeDamaged) Suspect = EntriesOfSuspectRecords(Run);
  if (Rebuild) RebuildIndexes(Run);
  if (!Suspect.empty()) KeepKeysTheRebuildLost(Suspect);
  if (!V && FTableCut.Pending) Table->DataFile().SetPendingCut({});
  RepairCounters(Run);

  DoLog(std::string(V ? "Verification of table " : "Repair of table ") + Name + " completed at " +
        LogTimeText());
}

void TDataCursor::UsableIndexPageSizeForRepair() {
  const uint32_t Stored = Table->GetIndexPageSize();
  if (Stored >= kMinIndexPageSize && Stored <= kMaxIndexPageSize && Stored % 8 == 0) return;
  std::vector<TFieldDefinition> Fields;
  Fields.reserve(Table->GetFieldCount());
  for (uint32_t P = 1; P <= Table->GetFieldCount(); ++P)
    if (const TFieldDefinition* F = Table->GetFieldDefinition(P)) Fields.push_back(*F);
  const uint32_t Count = std::min<uint32_t>(Table->GetIndexCount(), kMaxSecondaryIndexes);
  std::vector<TIndexDefinition> Indexes;
  for (uint32_t S = 0; S <= Count; ++S) Indexes.push_back(Table->GetIndexDefinition(int(S)));
  uint32_t Size = 4096;
  try {
    Size = CalcIndexPageSize(uint32_t(Fields.size()), Fields.data(), Count, Indexes.data());
  } catch (...) {
    // Definitions too damaged to size a key: the common size serves until they are repaired.
  }
  IndexPageSizeDamaged = true;
  DamagedIndexPageSize = Stored;
  // Not marked: a verification writes nothing; the repair marks it once it reports it.
  Table->DataFile().SetIndexPageSize(Size, false);
}

uint32_t TDataCursor::SlotsOnDiskForRepair() {
  // A count above what the file holds is the header check's finding; reading every slot it
  // claims would take millions of failed reads.
  TDataFile& File = Table->DataFile();
  const uint32_t Claimed = Table->GetPhysicalRecordCount();
  const uint32_t Length = Table->GetRecordSize();
  if (Length == 0) return Claimed;
  const uint64_t Size = File.GetSize();
  const uint64_t Offset = File.DataOffset();
  const uint64_t OnDisk = Size > Offset ? (Size - Offset) / Length : 0;
  return uint32_t(std::min<uint64_t>(Claimed, OnDisk));
}

void TDataCursor::ReadSlotForRepair(uint32_t N, uint8_t* Target) {
  TRecord* R = GetRecordBuffer(N);
  if (!R) R = GetRecordBuffer(N);
  if (!R) RaiseError(PELDAN_FILECORRUPT);
  THeldBuffer<TRecord> Held(R);
  std::memcpy(Target, R->Data(), StoredRecordSize());
}

void TDataCursor::WriteSlotForRepair(uint32_t N, const uint8_t* Source) {
  TRecord* R = RequireRecordSlot(GetRecordBuffer(N));
  THeldBuffer<TRecord> Held(R);
  std::memcpy(R->Data(), Source, StoredRecordSize());
  R->MarkDirty();
}

void TDataCursor::RepairRecord(TRepairRun& Run, uint32_t Slot) {
  const bool V = Run.VerifyOnly;
  uint32_t ID = 0;
  auto ChecksumInvalid = [&](const std::string& Outcome) {
    DoLog("Checksum for physical record # " + std::to_string(Slot) + " (logical record ID of " +
          std::to_string(ID) + ") is invalid and the data is most likely corrupted" + Outcome);
  };
  try {
    uint8_t* Rec = Run.Record.data();
    ReadSlotForRepair(Slot, Rec);
    ID = GetRecordID(Rec);
    bool Changed = false;

    if (EmptySlot(Rec)) {
      // A page a crash never wrote, or zeros over a record: no row is kept from it. Whether it
      // held one only the old index can tell, by a key that leads here, or its ID.
      if (ID == 0)
        DoLog("Record ID 0 for physical record # " + std::to_string(Slot) + " is invalid" +
              Run.Fixed());
      else
        ChecksumInvalid(Run.Fixed());
      FreeUnusableSlot(Run, Slot, Rec, ID);
      return;
    }

    // Zeros over the fields of a record whose header they missed leave a NULL where the table
    // allows none: such a row never was, and the rebuild would index it under no real key.
    if (GetRecordStatus(Rec) != TRecord::FreeSlot && NullWhereRefused(Rec)) {
      uint8_t Stored[16];
      GetRecordHash(Rec, Stored);
      if (std::memcmp(Stored, ComputeRecordHash(Rec).data(), 16) != 0) {
        ChecksumInvalid(V ? "" : ", error fixed but physical record deleted");
        FreeUnusableSlot(Run, Slot, Rec, ID);
        return;
      }
    }

    if (ID == 0 || Run.IDs.count(ID)) {
      Run.RecordsValid = false;
      DoLog("Record ID " + std::to_string(ID) + " for physical record # " + std::to_string(Slot) +
            " is invalid" + Run.Fixed());
      if (V) {
        do {
          Run.IDCounter = Run.IDCounter >= MaxRecordID ? 1 : Run.IDCounter + 1;
        } while (Run.IDs.count(Run.IDCounter));
        Run.IDs.insert(Run.IDCounter);
        Run.HighestID = std::max(Run.HighestID, Run.IDCounter);
      } else {
        // Keys carry the ID: the indexes are built again with the new one.
        Run.Renumber.push_back(Slot);
        Run.Damaged.insert(Slot);
        Run.IndexValid = false;
      }
    } else {
      Run.IDs.insert(ID);
      Run.HighestID = std::max(Run.HighestID, ID);
    }

    if (GetRecordStatus(Rec) == TRecord::FreeSlot) {
      if (Run.Recover) {
        SetRecordStatus(Rec, 0);
        SetNextFree(Rec, Slot);
        ++Run.Undeleted;
        WriteSlotForRepair(Slot, Rec);
        Run.Changed(Slot, ID);
        return;
      }
      if (!V) {
        SetNextFree(Rec, Table->DataFile().FirstFreeRecord());
        SetFirstFreeRecord(Slot);
        Changed = true;
      }
      if (!RepairRecordBlobs(Run, Rec, Slot, ID)) Changed = !V;
      if (Changed) WriteSlotForRepair(Slot, Rec);
      return;
    }

    ++Run.Undeleted;
    const std::array<uint8_t, 16> Hash = ComputeRecordHash(Rec);
    uint8_t Stored[16];
    GetRecordHash(Rec, Stored);
    if (std::memcmp(Stored, Hash.data(), 16) != 0) {
      Run.RecordsValid = false;
      Run.Damaged.insert(Slot);
      if (KeyChangedSinceIndexed(Run, Rec, Slot)) {
        // Kept, it would stand under a key nobody stored: it goes, and the rebuild names it by
        // the key the old index held for it.
        ChecksumInvalid(V ? "" : ", error fixed but physical record deleted");
        --Run.Undeleted;
        // Its entries lead to a slot that holds no record now.
        Run.IndexValid = false;
        if (!V) {
          SetRecordStatus(Rec, TRecord::FreeSlot);
          SetNextFree(Rec, Table->DataFile().FirstFreeRecord());
          SetFirstFreeRecord(Slot);
          WriteSlotForRepair(Slot, Rec);
          Run.Dropped(Slot, ID);
        }
        return;
      }
      ChecksumInvalid(Run.Fixed());
      if (!V) {
        SetRecordHash(Rec, Hash.data());
        Changed = true;
        Run.Changed(Slot, ID);
      }
    }

    if (!Run.Force && Run.IndexValid && !RecordKeysPresent(Rec, Slot)) Run.IndexValid = false;

    const bool BlobsSound = RepairRecordBlobs(Run, Rec, Slot, ID);
    if (!BlobsSound && !V) {
      Changed = true;
      Run.Changed(Slot, ID);
    }

    if (!Run.Force && Run.IndexValid && BlobsSound && !TextIndexFields().empty()) {
      std::memcpy(Run.Work.data(), Rec, Run.Record.size());
      const uint8_t Saved = ActiveIndex;
      try {
        if (!VerifyTextIndexKeys(Run.Work.data())) Run.IndexValid = false;
      } catch (...) {
        Run.IndexValid = false;
      }
      ActiveIndex = NoIndexSelected;
      SelectIndex(Saved);
    }

    for (const auto& D : FieldDefs) {
      if (D->DataType != dtInteger || D->SubType != stAutoInc || D->Computed) continue;
      if (Rec[D->Offset] == 0) continue;
      Run.HighestAutoInc =
          std::max<int64_t>(Run.HighestAutoInc, int32_t(Read32(Rec + D->Offset + 1)));
    }

    if (Changed) WriteSlotForRepair(Slot, Rec);
  } catch (...) {
    Run.RecordsValid = false;
    Run.Damaged.insert(Slot);
    DoLog("Unexpected error '" + ErrorText(std::current_exception()) + "' during " + Run.Doing() +
          " for physical record # " + std::to_string(Slot) + " (logical record ID of " +
          std::to_string(ID) + "), continuing with " + Run.Doing());
  }
}

void TDataCursor::FreeUnusableSlot(TRepairRun& Run, uint32_t Slot, uint8_t* Rec, uint32_t ID) {
  Run.RecordsValid = false;
  Run.Damaged.insert(Slot);
  // A free slot keeps an ID as a deleted record does.
  if (ID == 0 || Run.IDs.count(ID)) {
    if (!Run.VerifyOnly) Run.Renumber.push_back(Slot);
  } else {
    Run.IDs.insert(ID);
    Run.HighestID = std::max(Run.HighestID, ID);
  }
  if (Run.VerifyOnly) return;
  SetRecordStatus(Rec, TRecord::FreeSlot);
  SetNextFree(Rec, Table->DataFile().FirstFreeRecord());
  SetFirstFreeRecord(Slot);
  WriteSlotForRepair(Slot, Rec);
  if (ID != 0) Run.Dropped(Slot, ID);
}

bool TDataCursor::EmptySlot(const uint8_t* Record) {
  auto Zero = [](uint8_t B) { return B == 0; };
  if (GetRecordStatus(Record) == TRecord::FreeSlot) return false;
  uint8_t Stored[16];
  GetRecordHash(Record, Stored);
  const bool NoHash = std::all_of(Stored, Stored + 16, Zero);
  // Every record written carries an ID: none and no hash is a zeroed header.
  if (NoHash && GetRecordID(Record) == 0) return true;
  if (!std::all_of(Record + RecordHeaderSize, Record + StoredRecordSize(), Zero)) return false;
  // A row of NULLs stored so holds its hash (or, stored without one, has an ID).
  if (NoHash) return false;
  return std::memcmp(Stored, ComputeRecordHash(Record).data(), 16) != 0;
}

bool TDataCursor::NullWhereRefused(const uint8_t* Record) {
  for (const auto& D : FieldDefs)
    if (!D->Computed && D->Required && Record[D->Offset] == 0) return true;
  // A key field that allows NULL may hold one in a row the engine took; only beside a zeroed
  // ID is it zeros over the record.
  if (GetRecordID(Record) != 0) return false;
  const TIndexDefinition Primary = Table->GetIndexDefinition(0);
  for (int J = 1; J <= int(Primary.FieldCount()); ++J) {
    const uint16_t No = Primary.FieldNumber(J);
    if (No == 0 || No > FieldDefs.size()) continue;
    const TFieldDefinition& D = *FieldDefs[No - 1];
    if (!D.Computed && Record[D.Offset] == 0) return true;
  }
  return false;
}

bool TDataCursor::RecordKeysPresent(uint8_t* Record, uint32_t Slot) {
  const uint8_t Saved = ActiveIndex;
  bool Present = true;
  try {
    for (uint32_t I = 0; Present && I <= Table->GetIndexCount(); ++I) {
      SelectIndex(uint8_t(I));
      std::vector<uint8_t> Key(RangeKeySize);
      BuildKey(Record, Key.data());
      Present = FindRecordKeyInIndex(Key.data(), Slot);
    }
  } catch (...) {
    Present = false;
  }
  SelectIndex(Saved);
  return Present;
}

bool TDataCursor::RepairRecordBlobs(TRepairRun& Run, uint8_t* Record, uint32_t Slot, uint32_t ID) {
  bool Sound = true;
  for (const auto& D : FieldDefs) {
    if (D->DataType != dtBlob || D->Computed) continue;
    const uint32_t First = Read32(Record + D->Offset + 1);
    if (First == 0) continue;
    const int32_t Last = Table->HasBlobFile() ? Table->BlobFile().LastBufferNo() : 0;
    TBlobCheck Check = TBlobCheck::Sound;
    if (int32_t(First) < 0 || int32_t(First) > Last) {
      DoLog("Invalid BLOB offset into BLOB file for physical record # " + std::to_string(Slot) +
            (Run.VerifyOnly ? " (logical record ID of " + std::to_string(ID) + ")"
                            : "(logical record ID of " + std::to_string(ID) + "), error fixed"));
      Check = TBlobCheck::Stale;
    } else {
      Check = CheckBlobChain(First, ID, Slot, Read32(Record + D->Offset + 5), Run.VerifyOnly,
                             Run.Adopt);
    }
    if (Check == TBlobCheck::Sound) continue;
    Sound = false;
    Run.BlobValid = false;
    if (Check == TBlobCheck::Stale && !Run.VerifyOnly) {
      Record[D->Offset] = 0;
      Write32(Record + D->Offset + 1, 0);
      Write32(Record + D->Offset + 5, 0);
    }
  }
  return Sound;
}

// ---- BLOB chains ----

bool TDataCursor::VerifyBlob(uint32_t FirstBlock, uint32_t RecordID, uint32_t RecordNo,
                             uint32_t UpdateNo, bool VerifyOnly, bool AdoptUpdateNumbers) {
  return CheckBlobChain(FirstBlock, RecordID, RecordNo, UpdateNo, VerifyOnly, AdoptUpdateNumbers) ==
         TBlobCheck::Sound;
}

TDataCursor::TBlobCheck TDataCursor::CheckBlobChain(uint32_t FirstBlock, uint32_t RecordID,
                                                    uint32_t RecordNo, uint32_t UpdateNo,
                                                    bool VerifyOnly, bool AdoptUpdateNumbers) {
  RequireTable();
  const std::string Where = RecordText(RecordNo, RecordID, VerifyOnly);
  if (!Table->HasBlobFile()) RaiseError(PELDAN_MEMOCORRUPT);
  TBlobFile& File = Table->BlobFile();
  const uint32_t Last = uint32_t(std::max(0, File.LastBufferNo()));
  const uint32_t Capacity = File.BlockDataSize();
  auto Read = [&](uint32_t N) {
    TBlock* B = GetBlobBlock(N);
    if (!B) B = GetBlobBlock(N);
    if (!B) RaiseError(PELDAN_MEMOCORRUPT);
    return THeldBuffer<TBlock>(B);
  };

  THeldBuffer<TBlock> First = Read(FirstBlock);
  if (First->UpdateNo() != UpdateNo) {
    if (!AdoptUpdateNumbers) {
      DoLog("Invalid BLOB offset in BLOB file for " + Where);
      return TBlobCheck::Stale;
    }
    if (!VerifyOnly) {
      First->SetUpdateNo(UpdateNo);
      First->MarkDirty();
    }
  }
  if (!VerifyOnly && First->PriorBlock() != 0) {
    First->SetPriorBlock(0);
    First->MarkDirty();
  }

  bool Found = false;
  std::unordered_set<uint32_t> Met;
  const uint32_t Length = First->TotalLength();
  uint64_t Walked = 0;
  uint32_t Remaining = Length;
  uint32_t Current = FirstBlock;
  // Holds the block being walked unless it is the first one (held above).
  THeldBuffer<TBlock> Held;
  TBlock* Block = First.Get();
  auto Cut = [&](const char* What) {
    Found = true;
    DoLog(std::string(What) + " in BLOB file for " + Where);
    if (!VerifyOnly) {
      Block->SetNextBlock(0);
      Block->MarkDirty();
    }
  };
  for (;;) {
    Met.insert(Current);
    // A block may hold bytes past its piece (a BLOB written shorter over it): they are no
    // longer the BLOB's. Fewer bytes than the piece are damage.
    const uint32_t Piece = std::min(Capacity, Remaining);
    const uint32_t Data = std::min<uint32_t>(Block->DataLength(), Piece);
    Walked += Data;
    if (Data < Piece) {
      Cut("Invalid block size");
      break;
    }
    Remaining -= Piece;
    // A chain that shrank keeps its tail for the next write: the BLOB ends here all the same.
    if (Remaining == 0) break;
    const uint32_t Next = Block->NextBlock();
    if (Next == 0) break;
    if (Next > Last) {
      Cut("Invalid intra-block pointer");
      break;
    }
    if (Met.count(Next)) {
      Cut("Recursive intra-block pointer");
      break;
    }
    THeldBuffer<TBlock> NextHeld = Read(Next);
    // Only a chain's first block carries the update number; its followers carry 0, so a block
    // with a number heads another chain.
    if (NextHeld->UpdateNo() != 0) {
      Cut("Recursive intra-block pointer");
      break;
    }
    if (!VerifyOnly && NextHeld->PriorBlock() != Current) {
      NextHeld->SetPriorBlock(Current);
      NextHeld->MarkDirty();
    }
    Current = Next;
    Held = std::move(NextHeld);
    Block = Held.Get();
  }
  if (Walked != Length) {
    Found = true;
    DoLog("BLOB size mismatch in BLOB file for " + Where);
    if (!VerifyOnly) {
      First->SetTotalLength(uint32_t(std::min<uint64_t>(Walked, UINT32_MAX)));
      First->MarkDirty();
    }
  }
  return Found ? TBlobCheck::Fixed : TBlobCheck::Sound;
}

// ---- indexes ----

namespace {

// The leaf entries of a tree, depth first from Root, each page once. Load(N, Read) calls Read
// with page N while it holds it (not at all when it cannot read it) and raises on damage, which
// ends that branch only. A page is done with before its children are loaded.
using TPageReader = std::function<void(const TPage&)>;
void WalkLeafEntries(uint32_t Root, uint32_t Pages,
                     const std::function<void(uint32_t, const TPageReader&)>& Load,
                     const std::function<void(const uint8_t* Key, uint32_t Reference)>& Leaf) {
  std::vector<bool> Seen(size_t(Pages) + 1);
  std::function<void(uint32_t, uint32_t)> Walk = [&](uint32_t PageNo, uint32_t Depth) {
    if (PageNo == 0 || Depth > MaxPathLevels || PageNo >= Seen.size() || Seen[PageNo]) return;
    Seen[PageNo] = true;
    std::vector<uint32_t> Children;
    try {
      Load(PageNo, [&](const TPage& Page) {
        for (uint32_t N = 1; N <= Page.GetKeyCount(); ++N) {
          if (Page.IsBranch())
            Children.push_back(Page.GetEntryReference(N));
          else if (Page.IsLeaf())
            Leaf(Page.GetEntryKey(N), Page.GetEntryReference(N));
        }
      });
    } catch (const EPELDANEngineError&) {
    }
    for (const uint32_t Child : Children) Walk(Child, Depth + 1);
  };
  Walk(Root, 1);
}

// The leaf entries of the cursor's active index, each key ActiveKeyLength bytes. Ordered turns
// false when the keys do not ascend: such a tree was damaged itself and tells nothing for sure.
void WalkActiveIndexEntries(
    TDataCursor& Cursor, bool& Ordered,
    const std::function<void(const std::vector<uint8_t>& Key, uint32_t Reference)>& Leaf) {
  std::vector<uint8_t> Previous;
  WalkLeafEntries(
      Cursor.GetRootPage(), Cursor.Table->GetIndexPageCount(),
      [&](uint32_t N, const TPageReader& Read) {
        THeldBuffer<TPage> Page(Cursor.ReadIndexPage(N));
        if (Page) Read(*Page.Get());
      },
      [&](const uint8_t* Key, uint32_t Reference) {
        if (!Previous.empty() &&
            Cursor.CompareKeys(Previous.data(), Key, Cursor.ActiveKeyLength) >= 0)
          Ordered = false;
        Previous.assign(Key, Key + Cursor.ActiveKeyLength);
        Leaf(Previous, Reference);
      });
}

}  // namespace

bool TDataCursor::KeyChangedSinceIndexed(TRepairRun& Run, uint8_t* Record, uint32_t Slot) {
  if (!Run.OldIndexUsable) return false;
  const uint8_t Saved = ActiveIndex;
  bool Changed = false;
  try {
    ActiveIndex = NoIndexSelected;
    SelectIndex(0);
    std::vector<uint8_t> Key(RangeKeySize, 0);
    BuildKey(Record, Key.data());
    if (!FindRecordKeyInIndex(Key.data(), Slot)) {
      // The old index's own key for the slot, read once for every damaged record of the run.
      if (!Run.OldKeysRead) {
        Run.OldKeysRead = true;
        bool Ordered = true;
        WalkActiveIndexEntries(*this, Ordered, [&](const std::vector<uint8_t>& Entry, uint32_t At) {
          Run.OldKeys[At] = Entry;
        });
        if (!Ordered) Run.OldKeys.clear();
      }
      const auto Old = Run.OldKeys.find(Slot);
      Changed = Old != Run.OldKeys.end() &&
                std::memcmp(Old->second.data(), Key.data(),
                            std::min<size_t>(Old->second.size(), Key.size())) != 0;
    }
  } catch (const EPELDANEngineError&) {
    Changed = false;
  }
  ActiveIndex = NoIndexSelected;
  SelectIndex(Saved);
  return Changed;
}

std::vector<TLostPrimaryKey> TDataCursor::EntriesOfSuspectRecords(const TRepairRun& Run) {
  std::vector<TLostPrimaryKey> Found;
  bool Ordered = true;
  try {
    ActiveIndex = NoIndexSelected;
    SelectIndex(0);
    WalkActiveIndexEntries(*this, Ordered, [&](const std::vector<uint8_t>& Key, uint32_t Slot) {
      if (Slot > Run.Physical || Run.Damaged.count(Slot)) Found.push_back({Key, Slot});
    });
  } catch (const EPELDANEngineError&) {
  }
  ActiveIndex = NoIndexSelected;
  SelectIndex(NaturalOrderIndex);
  if (!Ordered) Found.clear();
  return Found;
}

void TDataCursor::KeepKeysTheRebuildLost(std::vector<TLostPrimaryKey>& Entries) {
  ActiveIndex = NoIndexSelected;
  SelectIndex(0);
  std::vector<uint8_t> Key(RangeKeySize, 0);
  for (TLostPrimaryKey& E : Entries) {
    std::fill(Key.begin(), Key.end(), 0);
    std::memcpy(Key.data(), E.Key.data(), std::min(E.Key.size(), Key.size()));
    bool Kept = false;
    try {
      Kept = KeyExists(Key.data());
    } catch (const EPELDANEngineError&) {
    }
    if (!Kept) FLostPrimaryKeys.push_back(std::move(E));
  }
  ActiveIndex = NoIndexSelected;
  SelectIndex(NaturalOrderIndex);
}

std::vector<std::vector<uint8_t>> TDataCursor::PrimaryKeysInIndexFile(const std::string& Path,
                                                                      uint32_t PageSize) {
  std::vector<std::vector<uint8_t>> Keys;
  if (PageSize < kMinIndexPageSize || PageSize > kMaxIndexPageSize) return Keys;
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return Keys;
  struct stat St {};
  std::vector<uint8_t> Head(kIndexDataOffset);
  const bool Whole = ::fstat(Fd, &St) == 0 && uint64_t(St.st_size) >= kIndexDataOffset &&
                     ::pread(Fd, Head.data(), Head.size(), 0) == ssize_t(Head.size());
  if (Whole) {
    TIndexDefinition Primary;
    std::memcpy(Primary.Bytes.data(), Head.data() + kIndexFileHeaderSize, kIndexDefinitionSize);
    const uint32_t Root = Read32(Head.data() + TIndexFile::oRootPages);
    const uint64_t Pages = (uint64_t(St.st_size) - kIndexDataOffset) / PageSize;
    const uint16_t KeyLength = Primary.KeyLength();
    TPage Page(PageSize);
    std::vector<uint8_t> Bytes(PageSize);
    if (KeyLength > 0 && KeyLength <= kMaxKeyLength + kKeySuffixLength)
      WalkLeafEntries(
          Root, uint32_t(std::min<uint64_t>(Pages, UINT32_MAX - 1)),
          [&](uint32_t N, const TPageReader& Read) {
            if (::pread(Fd, Bytes.data(), PageSize,
                        off_t(kIndexDataOffset + uint64_t(N - 1) * PageSize)) != ssize_t(PageSize))
              return;
            // The walk is done with a page before it loads the next: one page object serves.
            Page.SetKeyParameters(KeyLength, Primary.Unique(), Primary.Compression(),
                                  Primary.NoKeyStatistics());
            Page.LoadFromDisk(Bytes.data());
            Read(Page);
          },
          [&](const uint8_t* Key, uint32_t) { Keys.emplace_back(Key, Key + KeyLength); });
  }
  ::close(Fd);
  return Keys;
}

bool TDataCursor::IndexTreesSound(TRepairRun& Run) {
  const bool V = Run.VerifyOnly;
  TStepReport Step(*this, V ? "Verifying index data" : "Repairing index data", GetProgressStep());
  bool Sound = true;
  const uint32_t Count = Table->GetIndexCount();
  for (uint32_t I = 0; Sound && I <= Count; ++I) {
    try {
      SelectIndex(uint8_t(I));
      const uint32_t Root = GetRootPage();
      // Keys are counted whether or not the index keeps statistics: an index that lost keys
      // (or kept those of records gone) lists the wrong records without a word.
      uint64_t Keys = 0;
      if (Root == 0)
        Keys = 0;
      else if (!VerifyIndexPage(Root, nullptr, Run.Undeleted, &Keys))
        Sound = false;
      if (Sound && Keys != Run.Undeleted) {
        Sound = false;
        const std::string Name = ActiveIndexInfo().Name();
        DoLog("Key count of " + std::to_string(Keys) + " for " +
              (I == 0 ? std::string("the primary index") : "index " + Name) +
              " does not match the record count of " + std::to_string(Run.Undeleted));
      }
    } catch (...) {
      Sound = false;
    }
    Step.At(I + 1, Count + 1);
  }
  Step.Finish();
  ActiveIndex = NoIndexSelected;
  SelectIndex(NaturalOrderIndex);
  return Sound;
}

void TDataCursor::RebuildIndexes(TRepairRun& Run) {
  const bool V = Run.VerifyOnly;
  if (V) {
    DoLog("Indexes do not match record data and are invalid");
    return;
  }
  if (!Run.Force)
    DoLog("Indexes do not match record data and are invalid, starting to fix indexes");
  Table->ClearIndexFile();
  // Emptying the file took the full-text parameter pages too.
  TextParamsChanged = true;
  WriteTextIndexParams();
  const bool HasText = !TextIndexFields().empty();
  const uint32_t Count = Table->GetIndexCount();
  const uint32_t Physical = Run.Physical;
  TStepReport Step(*this, Run.Force ? "Rebuilding indexes" : "Repairing indexes",
                   GetProgressStep());
  uint8_t* Rec = Run.Record.data();
  uint8_t* Key = Run.Key.data();
  for (uint32_t Slot = 1; Slot <= Physical; ++Slot) {
    uint32_t ID = 0;
    try {
      ReadSlotForRepair(Slot, Rec);
      ID = GetRecordID(Rec);
      if (GetRecordStatus(Rec) == TRecord::FreeSlot) {
        Step.At(Slot, Physical);
        continue;
      }
      bool Duplicate = false;
      for (uint32_t I = 0; !Duplicate && I <= Count; ++I) {
        if (I != 0 && !IsIndexUnique(I)) continue;
        SelectIndex(uint8_t(I));
        BuildKey(Rec, Key);
        Duplicate = KeyExists(Key);
      }
      if (Duplicate) {
        DoLog("Error rebuilding index keys for " + RecordText(Slot, ID, false) +
              " but physical record deleted");
        TRecord* R = RequireRecordSlot(GetRecordBuffer(Slot));
        THeldBuffer<TRecord> Held(R);
        // Its words never went in: only the BLOBs are emptied.
        if (Table->GetBlobFieldCount() > 0) {
          std::memcpy(Run.Work.data(), Rec, StoredRecordSize());
          try {
            EmptyRecordBlobs(Run.Work.data());
            const std::vector<TOpenBlob*> Blobs = RecordBlobs(Run.Work.data());
            AssignBlobUpdateNumbers(Blobs, Run.Work.data());
            WriteModifiedBlobs(Blobs);
            UpdateBlobHandles(Blobs, Run.Work.data(), false);
            CopyBlobFieldsTo(Run.Work.data(), R->Data());
          } catch (...) {
            FreeAllBlobs(false, true);
            throw;
          }
          FreeAllBlobs(false, true);
        }
        FreeRecordSlot(*R);
        R->MarkDirty();
        Run.Dropped(Slot, ID);
        if (Run.Undeleted > 0) --Run.Undeleted;
        Step.At(Slot, Physical);
        continue;
      }
      for (uint32_t I = 0; I <= Count; ++I) {
        SelectIndex(uint8_t(I));
        BuildKey(Rec, Key);
        AddKey(Key, Slot);
      }
      if (HasText) {
        std::memcpy(Run.Work.data(), Rec, StoredRecordSize());
        BuildTextIndexKeys(Run.Work.data(), Slot);
      }
    } catch (...) {
      DoLog("Unexpected error '" + ErrorText(std::current_exception()) +
            "' during rebuild of index keys for physical record # " + std::to_string(Slot) +
            " (logical record ID of " + std::to_string(ID) + "), continuing with repair");
    }
    Step.At(Slot, Physical);
  }
  Step.Finish();
  ActiveIndex = NoIndexSelected;
  SelectIndex(NaturalOrderIndex);
  Table->MarkFilesChanged(true, true, true);
  if (!Run.Force) DoLog("Invalid indexes fixed");
}

// ---- counters ----

void TDataCursor::RepairCounters(TRepairRun& Run) {
  const bool V = Run.VerifyOnly;
  const uint32_t LastID = Run.StoredLastID;
  if (LastID < Run.HighestID || LastID == MaxRecordID) {
    Run.RecordsValid = false;
    DoLog("Invalid next available record ID of " + std::to_string(LastID) + Run.Fixed());
    if (!V)
      Table->SetLastRecordID(std::max(
          Run.HighestID, Table->GetLastRecordID() == MaxRecordID ? 0u : Table->GetLastRecordID()));
  }
  const uint32_t LastAutoInc = Table->GetLastAutoIncValue();
  if (int64_t(int32_t(LastAutoInc)) < Run.HighestAutoInc || LastAutoInc == MaxRecordID) {
    Run.RecordsValid = false;
    DoLog("Invalid next available auto-increment value of " + std::to_string(LastAutoInc) +
          Run.Fixed());
    if (!V) Table->SetLastAutoIncValue(uint32_t(Run.HighestAutoInc));
  }
  const uint32_t Count = Table->GetRecordCount();
  if (Run.Recover) {
    if (Count != Run.Undeleted) {
      DoLog("Record count adjusted to reflect undeleted records");
      Table->SetRecordCount(Run.Undeleted);
    }
  } else if (Count != Run.Undeleted) {
    Run.RecordsValid = false;
    DoLog("Invalid total record count of " + std::to_string(Count) + Run.Fixed());
    if (!V) Table->SetRecordCount(Run.Undeleted);
  }
}

}  // namespace peldan
