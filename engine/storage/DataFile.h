#pragma once
// The data file of a table: the header the three table files share, the data file's own header,
// the 768-byte field definitions, and the records in fixed-length slots with a chain of free
// slots. Definitions and records are enciphered when the table is; the header never is.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/BufferedFile.h"
#include "engine/storage/EngineHooks.h"

namespace peldan {

inline constexpr uint32_t TableHeaderSize = 512;
inline constexpr uint32_t FieldDefinitionSize = 768;
// The data header's journal flag: a write of this table alone, or its part of a commit over
// several tables, which only the folder's commit record makes a rollback (see FolderCommit.h).
inline constexpr uint8_t kJournalMarkTable = 1;
inline constexpr uint8_t kJournalMarkFolder = 2;
// Where the data header holds it, within its first reserved bytes.
inline constexpr uint64_t kJournalMarkOffset = 4;
inline constexpr uint8_t CurrentTableVersion = 6;
inline constexpr uint16_t MaxTableFieldCount = 1024;
inline constexpr uint16_t MaxTableBlobFieldCount = 128;
inline constexpr uint32_t MaxTableRecordLength = 65534;
inline constexpr size_t MaxFieldNameLength = 60;
inline constexpr uint16_t RecordIDFieldNo = 65535;
inline constexpr uint16_t RecordHashFieldNo = 65534;
// Offset of the first field in a record: status, own number or next free, RecordID, RecordHash.
inline constexpr uint32_t RecordHeaderSize = 25;
// Stored LastUpdated = date-time value minus this.
inline constexpr double LastUpdatedBias = 693594.0;

// A length-prefixed text of at most N - 1 bytes as stored in headers and definitions. A length
// byte above the room is read as the room, so a damaged prefix never reads past the field.
template <size_t N>
struct TShortText {
  uint8_t Bytes[N];
  std::string_view View() const {
    size_t L = Bytes[0] < N - 1 ? Bytes[0] : N - 1;
    return {reinterpret_cast<const char*>(Bytes + 1), L};
  }
  std::string Get() const { return std::string(View()); }
  // Longer texts are cut to the room.
  void Set(std::string_view Text) {
    size_t L = Text.size() < N - 1 ? Text.size() : N - 1;
    for (size_t I = 0; I < N; ++I) Bytes[I] = 0;
    Bytes[0] = uint8_t(L);
    for (size_t I = 0; I < L; ++I) Bytes[1 + I] = uint8_t(Text[I]);
  }
  uint8_t StoredLength() const { return Bytes[0]; }
};

#pragma pack(push, 1)

// The 768-byte field definition: the same bytes in memory, in the data file and on the wire.
struct TFieldDefinition {
  uint16_t FieldNo;
  TShortText<61> Name;
  TShortText<101> Description;
  uint8_t DataType;
  uint8_t SubType;
  uint16_t Size;
  uint8_t Scale;
  uint16_t PhysicalSize;
  uint8_t PhysicalScale;
  uint16_t Offset;
  uint8_t Required;
  uint8_t CharCase;  // 0 as typed, 1 lower, 2 upper
  TShortText<101> MinValue;
  TShortText<101> MaxValue;
  TShortText<101> DefaultValue;
  uint8_t Compression;  // BLOB fields: 0 stored as is, 1 to 9 compressed at that level
  uint8_t Computed;
  // Once a run-time pointer; always written as 0 and never read.
  uint8_t UnusedSlot[4];
  uint8_t NoHash;
  TShortText<101> TableName;
  uint16_t SourceFieldNo;
  uint8_t Reserved589[2];
  TShortText<101> DatabaseName;
  uint8_t Reserved692[76];
};

// The first 25 bytes of every table file.
struct TTableFileHeader {
  uint32_t ChangeCount;
  uint8_t Reserved4[4];
  uint8_t Version;
  uint8_t Signature[16];
};

struct TDataFileHeader {
  uint32_t ChangeCount;
  uint8_t Reserved4[4];
  uint8_t Version;
  uint8_t Signature[16];
  uint32_t FirstFreeRecord;
  uint32_t NextRecordNo;
  uint32_t LastRecordID;
  uint32_t LastAutoIncValue;
  uint32_t RecordCount;
  uint16_t RecordLength;
  uint16_t FieldCount;
  uint16_t BlobFieldCount;
  uint32_t BlobBlockSize;
  uint32_t BlobUpdateNo;
  uint32_t IndexPageSize;
  double LastUpdated;
  TShortText<101> Description;
  uint8_t Encrypted;
  uint8_t PasswordDigest[16];
  uint32_t LocaleID;
  uint16_t UserMajorVersion;
  uint16_t UserMinorVersion;
  uint8_t HeaderChanged;
  uint8_t Reserved198[314];
};

#pragma pack(pop)

static_assert(sizeof(TFieldDefinition) == FieldDefinitionSize);
static_assert(offsetof(TFieldDefinition, DataType) == 164);
static_assert(offsetof(TFieldDefinition, PhysicalSize) == 169);
static_assert(offsetof(TFieldDefinition, Offset) == 172);
static_assert(offsetof(TFieldDefinition, MinValue) == 176);
static_assert(offsetof(TFieldDefinition, Compression) == 479);
static_assert(offsetof(TFieldDefinition, UnusedSlot) == 481);
static_assert(offsetof(TFieldDefinition, TableName) == 486);
static_assert(offsetof(TFieldDefinition, DatabaseName) == 591);
static_assert(sizeof(TTableFileHeader) == 25);
static_assert(sizeof(TDataFileHeader) == TableHeaderSize);
static_assert(offsetof(TDataFileHeader, RecordLength) == 45);
static_assert(offsetof(TDataFileHeader, LastUpdated) == 63);
static_assert(offsetof(TDataFileHeader, Encrypted) == 172);
static_assert(offsetof(TDataFileHeader, LocaleID) == 189);
static_assert(offsetof(TDataFileHeader, HeaderChanged) == 197);

// 0 when the common header (its first 25 bytes) is of the current version and carries the
// digest of the configured or the default signature; else 12035 (an older version) or 12036.
uint16_t TableFileHeaderError(const uint8_t* Header);

// Letters, "_" and the bytes 128 to 254, as field and index names may begin.
bool IsNameStartChar(char C);
// A zeroed definition.
TFieldDefinition EmptyFieldDefinition();
// Stored value size of a field from its type, sub-type and declared size.
uint32_t FieldPhysicalSize(const TFieldDefinition& Definition);
inline uint32_t CalcFieldPhysicalSize(const TFieldDefinition& Definition) {
  return FieldPhysicalSize(Definition);
}
// Stored scale of a field: its declared one.
inline uint8_t CalcFieldPhysicalScale(const TFieldDefinition& Definition) {
  return Definition.Scale;
}

// Local date-time value (days since 1899-12-30, time as fraction) of the engine clock's "now".
double TableFileNow();

// What the table files need of the open table that owns them, beyond the page cache's needs.
class TTableFileOwner : public TBufferedFileTable {
 public:
  // The name errors carry: the table's file name when one is set, else its table name.
  virtual std::string TableName() = 0;
  // The cipher of an encrypted table, null until its password is known.
  virtual TCryptoContext* Cipher() = 0;
  // Finds the password whose enciphered digest the data file header holds and makes its cipher
  // the table's; raises 10498 when the session knows none.
  virtual void ResolvePassword(const uint8_t (&PasswordDigest)[16]) = 0;
};

// One line of header verification; the caller shows or stores it.
using TVerifyLog = std::function<void(const std::string& Text)>;

class TDataFile;

// The cached image of one record slot; its number is the physical record number.
class TRecord : public TBuffer {
 public:
  explicit TRecord(TDataFile* Owner);
  // Over Size bytes of its owner's pool.
  TRecord(TDataFile* Owner, uint8_t* Data, uint32_t Size);

  void LoadFromDisk(const uint8_t* Source) override;
  void SaveToDisk(uint8_t* Target) override;
  void Clear(int32_t Tag = 0) override;
  void MarkKeptSound() override { SetHashState(THashState::Sound); }

  uint8_t Status() const { return Data()[0]; }
  void SetStatus(uint8_t Value);
  // The next free slot; 0 unless the slot is free.
  uint32_t NextFree() const;
  void SetNextFree(uint32_t Value);
  uint32_t RecordID() const;
  void SetRecordID(uint32_t Value);
  std::array<uint8_t, 16> RecordHash() const;
  void SetRecordHash(const std::array<uint8_t, 16>& Value);
  // Its own number into bytes 1-4; not a change of the record, so the buffer stays clean.
  void SetRecordNo(uint32_t Value);

  static constexpr uint8_t FreeSlot = 1;

 private:
  friend class TDataFile;
  // What is known of the bytes against their stored hash since they came from disk: a sound
  // record is hashed once, a mismatch again on every ask (a write may have mended it).
  enum class THashState : uint8_t { Unchecked, Sound, Mismatch };
  // Kept in the buffer's own spare byte, and the owner taken as the data file: a record's object
  // then costs no more than the buffer's.
  THashState HashState() const { return THashState(FKindState); }
  void SetHashState(THashState State) { FKindState = uint8_t(State); }
  TDataFile* DataFile() const;
};

// Settings of a new table, stored in its data file header.
struct TDataTableSettings {
  uint32_t LocaleID = 0;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  bool Encrypted = false;
  std::array<uint8_t, 16> PasswordDigest{};  // already enciphered with the password's cipher
  std::string Description{};
  uint32_t IndexPageSize = 0;
  uint32_t BlobBlockSize = 0;
  uint32_t LastAutoIncValue = 0;
};

// A data file that a crash left shorter than its header's count (or with zeroed slots), as
// the open that cut it found it.
struct TTableCut {
  bool Pending = false;
  uint32_t CountedRecords = 0;  // records in use the header counted
  uint32_t KeptRecords = 0;     // records in use the slots kept hold
  uint32_t KeptSlots = 0;       // the slots kept: a record in a slot past them was lost
};

class TDataFile : public TBufferedFile {
 public:
  explicit TDataFile(TTableFileOwner* Owner, bool InMemory = false);
  ~TDataFile() override;

  std::string GetFileName() const override;
  // Opens and checks signature, version and field count, resolves the password of an encrypted
  // table and reads the definitions.
  void OpenFile() override;
  void CloseFile() override;
  // An empty file with a fresh header in memory (version, signature, NextRecordNo 1).
  void CreateFile() override;

  std::unique_ptr<TBuffer> NewBuffer() override;
  bool PoolsBuffers() override { return true; }
  TBuffer* PlaceBuffer(void* Object, uint8_t* Data, uint32_t DataSize) override;
  uint32_t BufferObjectSize() override { return sizeof(TRecord); }
  [[noreturn]] void RaiseCorrupt() override;
  void CheckMaxSize() override;
  void IncBlockCount() override;
  void SetLastBufferNo(int32_t N) override;
  int32_t MaxBufferCount() override;
  uint32_t BufferSize() override { return FHeader.RecordLength; }
  uint32_t BufferDataSize() override { return FHeader.RecordLength; }
  uint64_t DataOffset() override {
    return TableHeaderSize + uint64_t(FieldDefinitionSize) * FHeader.FieldCount;
  }
  // No slots while the record length is 0 (a damaged header not yet repaired): the page cache
  // then never reads or writes units of no size.
  int32_t LastBufferNo() override {
    return FHeader.RecordLength ? int32_t(FHeader.NextRecordNo - 1) : 0;
  }
  uint32_t GetChangeCount() override { return FHeader.ChangeCount; }
  int32_t CacheSearchDepth() override { return 4; }
  int32_t CacheGrowthStep() override { return 64; }
  // A table scanned in key order is read span by span, as far as the process's budget allows.
  uint64_t SpanCacheLimit() override { return UINT64_MAX; }
  // Records taken from kept spans are used as cached ones are, without the read lock; every so
  // many the table's stamp is looked at, and the lock taken where a writer has moved it, so
  // that another writer's change is noticed soon.
  uint32_t SpanHitsPerLock() override { return 64; }
  // Asked of the reading cursor, up to half the cache.
  int32_t ReadAheadCount(TDataCursor* Cursor, int Direction) override;
  void ReadHeader() override;
  void WriteHeader(bool Force) override { WriteHeaderChanged(Force); }
  // WriteHeader with its result: whether the header was written.
  bool WriteHeaderChanged(bool Force);
  void MarkChanged() override;
  void InitHeader() override;
  // Raises 8961 (or 15878 for a missing locale) on an inconsistent header.
  void CheckHeader() override;
  // Logs every finding; repairs unless VerifyOnly. True when the header was valid.
  bool VerifyHeader(const TVerifyLog& Log, bool VerifyOnly);
  // The header and definitions hold nothing wrong but what a crash leaves (slot counts, the
  // free pointer, a torn last slot); nothing is changed.
  bool SoundApartFromCrash();
  // Fits the slots to the header after a crash, when the definitions agree with the record
  // length (else the slots cannot be counted): slots past NextRecordNo - 1 (an append whose
  // header never came) and a partial slot are cut; a file ending before its count (appends a
  // power cut lost) has the count lowered to the whole records there, unless the header's
  // counts disagree among themselves, which is damage left to the header check.
  struct TSlotsCut {
    bool Lowered = false;
    uint32_t CountedRecords = 0;  // the header's record count before, when lowered
    uint32_t KeptRecords = 0;     // slots in use among those kept
    // Of those, the ones a crash left zeroed (no ID, no hash): no record, yet maybe indexed.
    uint32_t ZeroedSlots = 0;
    // The indexes may lead to records the disk no longer holds: only a repair mends them.
    bool NeedsRepair() const {
      return Lowered && (CountedRecords > KeptRecords || ZeroedSlots > 0);
    }
  };
  TSlotsCut CutPastLastRecord();
  // A cut that awaits its repair, kept in the header's reserved bytes so that every process
  // sees it (older readers ignore them and write them back as read). Only a mark that fits the
  // file is a cut: any other is header damage, which the header check reports.
  TTableCut PendingCut() const;
  // Any byte of the mark set, fitting or not.
  bool CutMarkHeld() const;
  void SetPendingCut(const TTableCut& Cut);
  // The header's slot and record counts and free pointer could describe some file.
  bool CountsFitSomeFile() const;
  void RefreshHeader() override { RefreshHeaderChanged(); }
  // RefreshHeader with its result: whether another writer changed the file meanwhile.
  bool RefreshHeaderChanged();

  // Whether a record in use matches its stored hash, computed as the writing cursor does over
  // the table's definitions (BLOB references left out). Free slots, records stored without a
  // hash and in-memory tables always hold; a slot in use with neither hash nor ID was zeroed.
  bool RecordHashHolds(TRecord& Record);
  // The same for the RecordLength bytes of a record in use.
  bool StoredHashHolds(const uint8_t* Bytes);

  // Definitions: read at open; written only when changed.
  void ReadDefinitions();
  void WriteDefinitions();
  // A new table's definitions, their physical sizes and offsets already set. Raises 9498 for a
  // 129th BLOB field, 9477 for a record above 65534 bytes, 9492 for more than 1024 fields.
  void SetDefinitions(const TFieldDefinition* Definitions, size_t Count);
  void SetTableSettings(const TDataTableSettings& Settings);
  // The BLOB field count alone; Mark writes it with the next header write.
  void SetBlobFieldCount(uint16_t Value, bool Mark) {
    FHeader.BlobFieldCount = Value;
    if (Mark) Changed();
  }
  // The BLOB block size alone; Mark writes it with the next header write.
  void SetBlobBlockSize(uint32_t Value, bool Mark) {
    FHeader.BlobBlockSize = Value;
    if (Mark) Changed();
  }
  // The index page size alone; Mark writes it with the next header write.
  void SetIndexPageSize(uint32_t Value, bool Mark) {
    FHeader.IndexPageSize = Value;
    if (Mark) Changed();
  }

  const TDataFileHeader& Header() const { return FHeader; }
  void CopyHeader(uint8_t* Target) const;
  // A remote table's header and definitions as the server sent them (definitions in clear).
  // Raises 8961 when the counts in the header do not fit what came.
  void LoadRemoteHeader(const uint8_t* Header, const std::vector<TFieldDefinition>& Definitions);
  // The counters every cursor state carries, so that header values answered locally stay current.
  void SetRemoteCounters(uint32_t PhysicalCount, uint32_t LastAutoInc, double LastUpdated,
                         uint32_t Records);
  bool HeaderChanged() const { return FHeader.HeaderChanged != 0; }
  // Set while a write that overwrites units of the table's files is under way: the table's
  // journal holds what it overwrote. As last read or written: kJournalMarkTable for a write of
  // this table alone, kJournalMarkFolder for its part of a commit over several tables.
  bool JournalFlag() const { return FJournalMark != 0; }
  uint8_t JournalMark() const { return FJournalMark; }
  void WriteJournalFlag(uint8_t Mark);
  // The mark header writes carry (normally none): a commit over several tables keeps its mark
  // through its header writes, until the folder's commit record is gone.
  void KeepJournalMark(uint8_t Mark) { FKeptMark = Mark; }
  // A header put back by a rollback moves its counter on from the one it replaces.
  void SetChangeCount(uint32_t Value) { FHeader.ChangeCount = Value; }
  bool DefinitionsChanged() const { return FDefinitionsChanged; }
  bool Encrypted() const { return FHeader.Encrypted != 0; }

  uint16_t FieldCount() const { return FHeader.FieldCount; }
  uint16_t RecordLength() const { return FHeader.RecordLength; }
  uint16_t BlobFieldCount() const { return FHeader.BlobFieldCount; }
  uint32_t BlobBlockSize() const { return FHeader.BlobBlockSize; }
  uint32_t NextRecordNo() const { return FHeader.NextRecordNo; }
  uint32_t FirstFreeRecord() const { return FHeader.FirstFreeRecord; }
  void SetFirstFreeRecord(uint32_t Value);
  uint32_t RecordCount() const { return FHeader.RecordCount; }
  void SetRecordCount(uint32_t Value);
  void IncRecordCount();
  void DecRecordCount();
  uint32_t LastRecordID() const { return FHeader.LastRecordID; }
  void SetLastRecordID(uint32_t Value);
  uint32_t LastAutoIncValue() const { return FHeader.LastAutoIncValue; }
  void SetLastAutoIncValue(uint32_t Value);
  // Last number + 1, 2147483647 followed by 1; stored back.
  uint32_t NextRecordID();
  uint32_t NextBlobUpdateNo();

  // Position 1 to FieldCount; 65534 and above give the system fields; null when out of range.
  TFieldDefinition* DefinitionByPosition(uint32_t Position);
  // By field number; the position found is kept in LastFoundPosition.
  TFieldDefinition* DefinitionByNumber(uint32_t FieldNo);
  TFieldDefinition* DefinitionByName(std::string_view Name);
  // 65535 for "RecordID", 65534 for "RecordHash", 0 when unknown.
  uint32_t PositionByName(std::string_view Name);
  uint32_t LastFoundPosition() const { return FLastFoundPosition; }
  // The descriptive parts: number, name, sub-type, description, case, minimum, maximum, default.
  void UpdateDefinition(uint32_t Position, const TFieldDefinition& Source);

  // Byte-range locks the data file carries; no waiting. True on success.
  bool LockRecord(bool Lock, uint32_t RecordNo);
  bool LockTable(bool Lock);
  bool LockSemaphore(bool Lock, uint32_t Semaphore);

  TTableFileOwner* Owner() const { return FOwner; }
  TCryptoContext* Cipher() const;
  // The table's cipher; 10498 when it is missing, so nothing is written or read in clear.
  TCryptoContext& RequireCipher() const;

 private:
  void Changed() { FHeader.HeaderChanged = 1; }
  void ClearHeader();
  // The header from its TableHeaderSize bytes as read.
  void TakeHeader(const uint8_t* Bytes);
  // The definitions from their bytes as read (deciphered here, in place).
  void TakeDefinitions(uint8_t* Area, size_t Bytes);
  [[noreturn]] void Raise(uint16_t Code) const;
  bool ForceFlush() const { return FOwner && FOwner->ForceBufferFlush(); }
  // The checks of CheckHeader and VerifyHeader; Log may be null.
  bool Examine(const TVerifyLog* Log, bool Repair, bool CrashFindings = true);
  // The zeroed slots among those kept in use.
  uint32_t CountSlotsAfterCut(uint32_t Slots, uint32_t Length);
  // Whether the mark's counts could have come from the cut of a file of Slots slots now.
  bool CutFits(const TTableCut& Cut, uint64_t Slots) const;
  TTableCut CutMark() const;

  TTableFileOwner* FOwner;
  TDataFileHeader FHeader{};
  // In the header's first reserved bytes, which the change check reads with the counter.
  static constexpr int kJournalFlagByte = int(kJournalMarkOffset) - 4;
  uint8_t FJournalMark = 0;
  uint8_t FKeptMark = 0;
  // Where the pending cut lies among the header's reserved bytes (offsets from byte 198).
  static constexpr size_t kCutMarkAt = 0, kCutCountedAt = 4, kCutKeptAt = 8, kCutSlotsAt = 12;
  std::vector<std::unique_ptr<TFieldDefinition>> FDefinitions;  // position i at index i - 1
  bool FDefinitionsChanged = false;
  // Whether a field is left out of the record hash (-1: not known yet for these definitions).
  int8_t FNoHashFields = -1;
  // Every change of the definitions passes here: what the hash covers may change with them.
  void ClearDefinitions();
  TFieldDefinition FRecordIDDefinition{};
  TFieldDefinition FRecordHashDefinition{};
  uint32_t FLastFoundPosition = 0;
};

}  // namespace peldan
