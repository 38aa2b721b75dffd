#include "engine/storage/DataFile.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "engine/storage/DataEngine.h"
#include "engine/support/Clock.h"
#include "engine/support/CodePage.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Locales.h"
#include "engine/support/MD5.h"
#include "engine/support/OSError.h"

namespace peldan {

namespace {

constexpr uint32_t MaxCounter = 2147483647u;

bool IsSizedType(uint8_t Type) {
  return Type == dtString || Type == dtBytes || Type == dtVarBytes;
}

uint32_t RoundUp8(uint32_t N) {
  return (N + 7u) & ~7u;
}

uint32_t WrappedIncrement(uint32_t V) {
  return V >= MaxCounter ? 1u : V + 1u;
}

// A name cut to MaxFieldNameLength bytes without splitting a double-byte character.
std::string CutName(std::string_view Name) {
  return std::string(Name.substr(0, CutToByteWidth(Name, MaxFieldNameLength)));
}

TFieldDefinition SystemDefinition(uint16_t FieldNo, std::string_view Name, uint8_t Type,
                                  uint8_t SubType, uint16_t Size, uint16_t PhysicalSize,
                                  uint16_t Offset) {
  TFieldDefinition D = EmptyFieldDefinition();
  D.FieldNo = FieldNo;
  D.Name.Set(Name);
  D.DataType = Type;
  D.SubType = SubType;
  D.Size = Size;
  D.PhysicalSize = PhysicalSize;
  D.Offset = Offset;
  return D;
}

}  // namespace

// The support library's test cannot be included beside the engine hooks: both name a TCharSet.
bool IsNameStartChar(char C) {
  const uint8_t B = uint8_t(C);
  return (B >= 'A' && B <= 'Z') || (B >= 'a' && B <= 'z') || B == '_' || (B >= 128 && B <= 254);
}

TFieldDefinition EmptyFieldDefinition() {
  TFieldDefinition D;
  std::memset(&D, 0, sizeof D);
  return D;
}

uint32_t FieldPhysicalSize(const TFieldDefinition& D) {
  switch (D.DataType) {
    case dtString:
      return (D.SubType == stWideChar ? 2u * D.Size : uint32_t(D.Size)) + 1u;
    case dtBlob:
      return 8;
    default:
      if (const int Fixed = FixedDataTypeSize(D.DataType)) return uint32_t(Fixed);
      return D.Size;
  }
}

double TableFileNow() {
  const double Utc = CurrentUtcDateTime();
  // The zone's offset at this moment; the engine clock stays the one source of "now".
  std::time_t T = std::time(nullptr);
  std::tm L{};
  localtime_r(&T, &L);
  return Utc + double(L.tm_gmtoff) / 86400.0;
}

// ---------------------------------------------------------------------------------------------
// TRecord

static_assert(sizeof(TRecord) == sizeof(TBuffer), "a cached record costs what a buffer does");

TRecord::TRecord(TDataFile* Owner) : TBuffer(Owner) {}

TRecord::TRecord(TDataFile* Owner, uint8_t* Data, uint32_t Size) : TBuffer(Owner, Data, Size) {}

TDataFile* TRecord::DataFile() const {
  return static_cast<TDataFile*>(Owner());
}

void TRecord::LoadFromDisk(const uint8_t* Source) {
  TBuffer::LoadFromDisk(Source);
  if (Size() == 0) return;
  if (DataFile()->Encrypted())
    GetEngine().DecryptBuffer(DataFile()->RequireCipher(), Data(), uint32_t(Size()));
  SetHashState(THashState::Unchecked);
}

void TRecord::Clear(int32_t Tag) {
  TBuffer::Clear(Tag);
  SetHashState(THashState::Unchecked);
}

void TRecord::SaveToDisk(uint8_t* Target) {
  TBuffer::SaveToDisk(Target);
  // A commit saves every changed record: the unit's size is asked only where a cipher needs it.
  TDataFile* File = DataFile();
  if (File->Encrypted())
    GetEngine().EncryptBuffer(File->RequireCipher(), Target, File->BufferSize());
}

void TDataFile::ClearDefinitions() {
  FDefinitions.clear();
  FNoHashFields = -1;
  ForgetSoundUnits();
}

bool TDataFile::RecordHashHolds(TRecord& Record) {
  using State = TRecord::THashState;
  if (Record.HashState() == State::Sound) return true;
  const uint32_t Length = FHeader.RecordLength;
  if (InMemory() || Length <= RecordHeaderSize || uint32_t(Record.Size()) < Length ||
      Record.Status() == TRecord::FreeSlot)
    return true;
  const bool Holds = StoredHashHolds(Record.Data());
  Record.SetHashState(Holds ? State::Sound : State::Mismatch);
  // The kept bytes the record came from are checked once: a scan that loads the unit again
  // from them takes the verdict (bytes 5 on: the ID, the hash and the fields it covers).
  // Enciphered bytes are kept as stored, never as checked.
  if (Holds && !Record.IsDirty() && !Encrypted())
    NoteKeptUnitSound(Record.BufferNo(), Record.Data(), 5, Length);
  return Holds;
}

bool TDataFile::StoredHashHolds(const uint8_t* Bytes) {
  const uint32_t Length = FHeader.RecordLength;
  if (Length <= RecordHeaderSize) return true;
  static constexpr uint8_t NoHash[16] = {};
  bool Holds;
  if (std::memcmp(Bytes + 9, NoHash, 16) == 0) {
    uint32_t ID;
    std::memcpy(&ID, Bytes + 5, 4);
    Holds = ID != 0;
  } else {
    TMD5Digest Digest;
    // Fields marked internal (a query's hidden accumulators) stay out of the hash, as the
    // cursor leaves them out when it stores it.
    if (FNoHashFields < 0)
      FNoHashFields = std::any_of(FDefinitions.begin(), FDefinitions.end(),
                                  [](const auto& D) { return D && D->NoHash; })
                          ? 1
                          : 0;
    const bool Internal = FNoHashFields != 0;
    if (FHeader.BlobFieldCount == 0 && !Internal) {
      MD5OfBuffer(Bytes + RecordHeaderSize, Length - RecordHeaderSize, Digest);
    } else {
      // BLOB references change without the record changing: they and the padding stay out.
      std::vector<uint8_t> Copy(Length, 0);
      for (const auto& D : FDefinitions) {
        if (!D || D->DataType == dtBlob || D->Computed || D->NoHash) continue;
        if (uint32_t(D->Offset) + D->PhysicalSize + 1u > Length) continue;
        std::memcpy(Copy.data() + D->Offset, Bytes + D->Offset, D->PhysicalSize + 1u);
      }
      MD5OfBuffer(Copy.data() + RecordHeaderSize, Length - RecordHeaderSize, Digest);
    }
    Holds = std::memcmp(Bytes + 9, Digest.data(), 16) == 0;
  }
  return Holds;
}

void TRecord::SetStatus(uint8_t Value) {
  if (Size() < 1) return;
  Data()[0] = Value;
  MarkDirty();
}

uint32_t TRecord::NextFree() const {
  if (Size() < 5 || Status() != FreeSlot) return 0;
  uint32_t V;
  std::memcpy(&V, Data() + 1, 4);
  return V;
}

void TRecord::SetNextFree(uint32_t Value) {
  if (Size() < 5) return;
  std::memcpy(Data() + 1, &Value, 4);
  MarkDirty();
}

uint32_t TRecord::RecordID() const {
  uint32_t V = 0;
  if (Size() >= 9) std::memcpy(&V, Data() + 5, 4);
  return V;
}

void TRecord::SetRecordID(uint32_t Value) {
  if (Size() < 9) return;
  std::memcpy(Data() + 5, &Value, 4);
  MarkDirty();
}

std::array<uint8_t, 16> TRecord::RecordHash() const {
  std::array<uint8_t, 16> H{};
  if (Size() >= 25) std::memcpy(H.data(), Data() + 9, 16);
  return H;
}

void TRecord::SetRecordHash(const std::array<uint8_t, 16>& Value) {
  if (Size() < 25) return;
  std::memcpy(Data() + 9, Value.data(), 16);
  MarkDirty();
}

void TRecord::SetRecordNo(uint32_t Value) {
  if (Size() >= 5) std::memcpy(Data() + 1, &Value, 4);
}

// ---------------------------------------------------------------------------------------------
// TDataFile

TDataFile::TDataFile(TTableFileOwner* Owner, bool InMemory)
    : TBufferedFile(Owner, InMemory), FOwner(Owner) {
  FRecordIDDefinition = SystemDefinition(RecordIDFieldNo, "RecordID", dtInteger, 0, 0, 4, 5);
  FRecordHashDefinition =
      SystemDefinition(RecordHashFieldNo, "RecordHash", dtBytes, 100, 16, 16, 9);
}

TDataFile::~TDataFile() = default;

std::string TDataFile::GetFileName() const {
  return FOwner ? FOwner->TableName() : TEngineFile::GetFileName();
}

void TDataFile::Raise(uint16_t Code) const {
  const std::string Name = GetFileName();
  GetEngine().RaiseError(Code, TErrorArgs{.Table = Name});
}

TCryptoContext& TDataFile::RequireCipher() const {
  TCryptoContext* C = Cipher();
  if (!C) Raise(PELDAN_NOTSUFFTABLERIGHTS);
  return *C;
}

TCryptoContext* TDataFile::Cipher() const {
  return FOwner ? FOwner->Cipher() : nullptr;
}

void TDataFile::ClearHeader() {
  std::memset(&FHeader, 0, sizeof FHeader);
}

uint16_t TableFileHeaderError(const uint8_t* Header) {
  TTableFileHeader H;
  std::memcpy(&H, Header, sizeof H);
  if (H.Version != CurrentTableVersion)
    return TDataEngine::IsValidTableVersion(H.Version) ? PELDAN_OLDVERSION : PELDAN_BADSIGNATURE;
  const TDataEngine& E = GetEngine();
  if (std::memcmp(H.Signature, E.SignatureDigest().data(), 16) != 0 &&
      std::memcmp(H.Signature, E.DefaultSignatureDigest().data(), 16) != 0)
    return PELDAN_BADSIGNATURE;
  return 0;
}

void TDataFile::OpenFile() {
  TBufferedFile::OpenFile();
  try {
    ClearHeader();
    ClearDefinitions();
    FDefinitionsChanged = false;
    // The header and, for a table of up to nine fields, the definitions after it come with one
    // read instead of a size check and a read for each. The buffer is small and on the stack: a
    // larger one on the heap costs a new process more in page faults than a second read does.
    constexpr uint32_t OpeningRead = 8 * 1024;
    uint8_t Start[OpeningRead];
    uint32_t Got;
    {
      TFileAccess Access(*this);
      Seek(0, 0);
      Got = ReadBuffer(Start, OpeningRead, true);
    }
    if (Got >= TableHeaderSize) {
      TakeHeader(Start);
    } else {
      if (GetSize() < TableHeaderSize) Raise(PELDAN_HEADERCORRUPT);
      ReadHeader();
    }
    if (uint16_t Code = TableFileHeaderError(reinterpret_cast<const uint8_t*>(&FHeader)))
      Raise(Code);
    if (FHeader.FieldCount > MaxTableFieldCount) Raise(PELDAN_HEADERCORRUPT);
    if (Encrypted()) {
      if (!FOwner) Raise(PELDAN_NOTSUFFTABLERIGHTS);
      FOwner->ResolvePassword(FHeader.PasswordDigest);
      if (!Cipher()) Raise(PELDAN_NOTSUFFTABLERIGHTS);
    }
    const size_t Defined = size_t(FHeader.FieldCount) * FieldDefinitionSize;
    const size_t Have = Got > TableHeaderSize ? Got - TableHeaderSize : 0;
    ClearDefinitions();
    if (Got < TableHeaderSize) {
      ReadDefinitions();
    } else if (Have >= Defined) {
      TakeDefinitions(Start + TableHeaderSize, Defined);
    } else if (Got < OpeningRead) {
      // The file ends within its definitions.
      Raise(PELDAN_HEADERCORRUPT);
    } else {
      // Only the rest of the definitions is read.
      const auto Area = std::make_unique_for_overwrite<uint8_t[]>(Defined);
      std::memcpy(Area.get(), Start + TableHeaderSize, Have);
      uint32_t Rest;
      {
        TFileAccess Access(*this);
        Seek(0, Got);
        Rest = ReadBuffer(Area.get() + Have, uint32_t(Defined - Have), true);
      }
      if (Rest < Defined - Have) Raise(PELDAN_HEADERCORRUPT);
      TakeDefinitions(Area.get(), Defined);
    }
    ResetBuffers();
  } catch (...) {
    ClearDefinitions();
    TBufferedFile::CloseFile();
    throw;
  }
}

void TDataFile::CloseFile() {
  ClearDefinitions();
  TBufferedFile::CloseFile();
}

void TDataFile::CreateFile() {
  TBufferedFile::CreateFile();
  ClearHeader();
  ClearDefinitions();
  FDefinitionsChanged = false;
  FHeader.Version = CurrentTableVersion;
  std::memcpy(FHeader.Signature, GetEngine().SignatureDigest().data(), 16);
  FHeader.NextRecordNo = 1;
  Changed();
  ResetBuffers();
}

std::unique_ptr<TBuffer> TDataFile::NewBuffer() {
  return std::make_unique<TRecord>(this);
}

TBuffer* TDataFile::PlaceBuffer(void* Object, uint8_t* Data, uint32_t DataSize) {
  return new (Object) TRecord(this, Data, DataSize);
}

void TDataFile::RaiseCorrupt() {
  Raise(PELDAN_FILECORRUPT);
}

void TDataFile::CheckMaxSize() {
  if (FHeader.RecordLength == 0) Raise(PELDAN_HEADERCORRUPT);
  const TDataEngine& E = GetEngine();
  const uint64_t Last = uint64_t(FHeader.NextRecordNo) - (FHeader.NextRecordNo ? 1 : 0);
  // The size the file has once the next record is appended.
  const uint64_t Size = DataOffset() + (Last + 1) * FHeader.RecordLength;
  if (!(Last < E.MaxRecordCount() && Size <= E.MaxFileSize())) Raise(PELDAN_TABLEFULL);
}

void TDataFile::IncBlockCount() {
  ++FHeader.NextRecordNo;
  Changed();
}

int32_t TDataFile::ReadAheadCount(TDataCursor* Cursor, int Direction) {
  // No more than one system read takes (the buffered file's 1 MB): the cursor counts its
  // run record by record, and a longer count is cut there anyway. Half the cache the settings
  // give, not the cache a transaction grew to keep its changed records: those leave read-ahead
  // no more room, and a count up to half of them on every miss grows with the transaction.
  const int32_t PerRead =
      int32_t(std::max<uint32_t>(1, (1u << 20) / std::max<uint32_t>(1, BufferSize())));
  const int32_t Max =
      std::max<int32_t>(1, std::min({Capacity() / 2, MaxBufferCount() / 2, PerRead}));
  return FOwner ? std::clamp(FOwner->ReadAheadFor(Cursor, Direction, Max), 1, Max) : 1;
}

void TDataFile::SetLastBufferNo(int32_t N) {
  FHeader.NextRecordNo = uint32_t(N) + 1;
  if (FHeader.FirstFreeRecord > uint32_t(N)) FHeader.FirstFreeRecord = 0;
  Changed();
}

bool TDataFile::CountsFitSomeFile() const {
  // One header page is written whole: whatever a crash lost of the slots, the counts it holds
  // agree with each other. Counts that do not are damage.
  const uint32_t Next = FHeader.NextRecordNo;
  if (Next == 0 || Next - 1 > GetEngine().MaxRecordCount()) return false;
  return FHeader.RecordCount <= Next - 1 && FHeader.FirstFreeRecord < Next;
}

TDataFile::TSlotsCut TDataFile::CutPastLastRecord() {
  TSlotsCut Result;
  uint32_t Length = RecordHeaderSize;
  for (const auto& D : FDefinitions)
    if (D->Computed == 0) Length += uint32_t(D->PhysicalSize) + 1;
  Length = RoundUp8(Length);
  if (Length != FHeader.RecordLength || Length == 0) return Result;
  if (FHeader.NextRecordNo == 0) return Result;
  const uint64_t Claimed = DataOffset() + uint64_t(FHeader.NextRecordNo - 1) * Length;
  const uint64_t Size = GetSize();
  if (Size < Claimed) {
    // Appends written without a sync reach the disk in any order: a power cut can leave the
    // header that counts them without their slots. The header is lowered to the whole records
    // there; the index keeps the keys of the lost ones, for the repair to name.
    if (Size < DataOffset() || !CountsFitSomeFile()) return Result;
    const uint32_t Slots = uint32_t((Size - DataOffset()) / Length);
    Result.CountedRecords = FHeader.RecordCount;
    Result.ZeroedSlots = CountSlotsAfterCut(Slots, Length);
    Result.KeptRecords = FHeader.RecordCount;
    Result.Lowered = true;
    Changed();
  }
  if (Size == DataOffset() + uint64_t(FHeader.NextRecordNo - 1) * Length) return Result;
  {
    TFileAccess Access(*this);
    Seek(0, int64_t(DataOffset() + uint64_t(FHeader.NextRecordNo - 1) * Length));
    WriteBuffer(nullptr, 0);
  }
  if (FOwner) FOwner->MarkWritten();
  return Result;
}

uint32_t TDataFile::CountSlotsAfterCut(uint32_t Slots, uint32_t Length) {
  const uint32_t Counted = FHeader.RecordCount;
  FHeader.NextRecordNo = Slots + 1;
  // Without the records' cipher nothing better is known than the slots left.
  TCryptoContext* C = Encrypted() ? Cipher() : nullptr;
  if (Encrypted() && !C) {
    FHeader.RecordCount = std::min(Counted, Slots);
    if (FHeader.FirstFreeRecord > Slots) FHeader.FirstFreeRecord = 0;
    return 0;
  }
  // The records in use and the free chain are read from the slots themselves: a deleted slot
  // kept before the cut would otherwise still be counted, and a chain may lead into lost slots.
  std::vector<uint8_t> Status(size_t(Slots) + 1, 0);
  std::vector<uint32_t> Link(size_t(Slots) + 1, 0);
  const uint32_t PerRead = std::max<uint32_t>(1, (1u << 20) / Length);
  std::vector<uint8_t> Bytes(size_t(PerRead) * Length);
  uint32_t InUse = 0, Zeroed = 0;
  static constexpr uint8_t NoHash[16] = {};
  for (uint32_t First = 1; First <= Slots; First += PerRead) {
    const uint32_t N = std::min(PerRead, Slots - First + 1);
    ReadAt(DataOffset() + uint64_t(First - 1) * Length, Bytes.data(), N * Length);
    for (uint32_t I = 0; I < N; ++I) {
      uint8_t* Slot = Bytes.data() + size_t(I) * Length;
      if (C) GetEngine().DecryptBuffer(*C, Slot, Length);
      Status[First + I] = Slot[0];
      uint32_t ID = 0;
      if (Length >= RecordHeaderSize) std::memcpy(&ID, Slot + 5, 4);
      if (Slot[0] == TRecord::FreeSlot) {
        std::memcpy(&Link[First + I], Slot + 1, 4);
        continue;
      }
      ++InUse;
      // An unsynced page that never came while a later one did: in use by its status, but no
      // record, which the repair frees.
      if (Length >= RecordHeaderSize && ID == 0 && std::memcmp(Slot + 9, NoHash, 16) == 0) ++Zeroed;
    }
  }
  FHeader.RecordCount = InUse;
  // A chain that stays among the slots kept is kept; else it is dropped, and its slots wait,
  // unused, for the repair.
  uint32_t Free = FHeader.FirstFreeRecord;
  for (uint32_t Steps = 0; Free != 0; ++Steps) {
    if (Free > Slots || Steps > Slots || Status[Free] != TRecord::FreeSlot) {
      FHeader.FirstFreeRecord = 0;
      break;
    }
    Free = Link[Free];
  }
  return Zeroed;
}

TTableCut TDataFile::CutMark() const {
  TTableCut Cut;
  Cut.Pending = FHeader.Reserved198[kCutMarkAt] == 1;
  std::memcpy(&Cut.CountedRecords, FHeader.Reserved198 + kCutCountedAt, 4);
  std::memcpy(&Cut.KeptRecords, FHeader.Reserved198 + kCutKeptAt, 4);
  std::memcpy(&Cut.KeptSlots, FHeader.Reserved198 + kCutSlotsAt, 4);
  return Cut;
}

bool TDataFile::CutMarkHeld() const {
  return std::any_of(FHeader.Reserved198, FHeader.Reserved198 + kCutSlotsAt + 4,
                     [](uint8_t B) { return B != 0; });
}

bool TDataFile::CutFits(const TTableCut& Cut, uint64_t Slots) const {
  if (!Cut.Pending || FHeader.RecordLength == 0) return false;
  for (size_t B = kCutMarkAt + 1; B < kCutCountedAt; ++B)
    if (FHeader.Reserved198[B] != 0) return false;
  // The cut left the file at the slots it kept, and nothing is added to a table that awaits
  // its repair: the slots are the file's.
  if (uint64_t(Cut.KeptSlots) != Slots || Cut.KeptRecords > Cut.KeptSlots) return false;
  if (Cut.KeptRecords > Cut.CountedRecords) return false;
  // Before the cut the file held at most what a table can.
  const TDataEngine& E = GetEngine();
  const uint64_t Offset = TableHeaderSize + uint64_t(FieldDefinitionSize) * FHeader.FieldCount;
  const uint64_t Room =
      E.MaxFileSize() > Offset ? (E.MaxFileSize() - Offset) / FHeader.RecordLength : 0;
  return Cut.CountedRecords <= std::min<uint64_t>(E.MaxRecordCount(), Room);
}

TTableCut TDataFile::PendingCut() const {
  if (FHeader.Reserved198[kCutMarkAt] != 1) return {};
  const TTableCut Cut = CutMark();
  const uint64_t Slots = FHeader.NextRecordNo ? FHeader.NextRecordNo - 1 : 0;
  return CutFits(Cut, Slots) ? Cut : TTableCut{};
}

void TDataFile::SetPendingCut(const TTableCut& Cut) {
  std::fill_n(FHeader.Reserved198, kCutSlotsAt + 4, uint8_t(0));
  FHeader.Reserved198[kCutMarkAt] = Cut.Pending ? 1 : 0;
  std::memcpy(FHeader.Reserved198 + kCutCountedAt, &Cut.CountedRecords, 4);
  std::memcpy(FHeader.Reserved198 + kCutKeptAt, &Cut.KeptRecords, 4);
  std::memcpy(FHeader.Reserved198 + kCutSlotsAt, &Cut.KeptSlots, 4);
  Changed();
}

int32_t TDataFile::MaxBufferCount() {
  const TDataEngine& E = GetEngine();
  const int32_t Count = std::max<int32_t>(1, E.MaxTableDataBufferCount);
  if (FHeader.RecordLength == 0) return Count;
  const int64_t N = int64_t(std::max(0, E.MaxTableDataBufferSize)) /
                    (FHeader.RecordLength + int64_t(sizeof(TRecord)));
  return int32_t(std::clamp<int64_t>(N, 1, Count));
}

void TDataFile::ReadHeader() {
  uint8_t Bytes[TableHeaderSize];
  {
    TFileAccess Access(*this);
    Seek(0, 0);
    ReadBuffer(Bytes, TableHeaderSize);
  }
  TakeHeader(Bytes);
}

void TDataFile::TakeHeader(const uint8_t* Bytes) {
  std::memcpy(&FHeader, Bytes, TableHeaderSize);
  FJournalMark = FHeader.Reserved4[kJournalFlagByte];
  FHeader.Reserved4[kJournalFlagByte] = 0;
  FHeader.HeaderChanged = 0;
}

bool TDataFile::WriteHeaderChanged(bool Force) {
  if (!Force && !HeaderChanged()) return false;
  ++FHeader.ChangeCount;
  FHeader.LastUpdated = TableFileNow() - LastUpdatedBias;
  TDataFileHeader Written = FHeader;
  Written.Reserved4[kJournalFlagByte] = FKeptMark;
  {
    TFileAccess Access(*this);
    Seek(0, 0);
    WriteBuffer(&Written, TableHeaderSize);
  }
  // Unless a commit over several tables keeps it, the header carries no journal flag: writing it
  // ends the journal's write.
  FJournalMark = FKeptMark;
  if (FOwner) FOwner->MarkWritten();
  FHeader.HeaderChanged = 0;
  return true;
}

void TDataFile::WriteJournalFlag(uint8_t Mark) {
  const uint8_t Byte = Mark;
  {
    TFileAccess Access(*this);
    Seek(0, 4 + kJournalFlagByte);
    WriteBuffer(&Byte, 1);
  }
  FJournalMark = Mark;
  if (FOwner) FOwner->MarkWritten();
}

void TDataFile::MarkChanged() {
  ++FHeader.ChangeCount;
  // Nothing reaches the disk here: every write of a unit or of the header moves the table's
  // stamp itself. The first change since the header was in step with the disk moves it as well;
  // the ones after it (one per record a statement writes in a transaction) add nothing.
  const bool First = !FHeader.HeaderChanged;
  Changed();
  if (FOwner && First) FOwner->MarkWritten();
}

void TDataFile::InitHeader() {
  TBufferedFile::InitHeader();
  FHeader.ChangeCount = 0;
  FHeader.FirstFreeRecord = 0;
  FHeader.NextRecordNo = 1;
  FHeader.LastRecordID = 0;
  FHeader.LastAutoIncValue = 0;
  FHeader.RecordCount = 0;
  Changed();
}

bool TDataFile::RefreshHeaderChanged() {
  const uint32_t Before = FHeader.ChangeCount;
  // Every header write moves the counter: while it stands, the cached header is the one on disk.
  // The journal flag beside it comes with the same read.
  uint8_t Counter[8];
  ReadAt(0, Counter, sizeof Counter);
  FJournalMark = Counter[4 + kJournalFlagByte];
  if (std::memcmp(Counter, &Before, 4) == 0) return false;
  ReadHeader();
  // Another writer may have written anything; the counts must stay usable.
  if (FHeader.FieldCount > MaxTableFieldCount) Raise(PELDAN_HEADERCORRUPT);
  return FHeader.ChangeCount != Before;
}

void TDataFile::ReadDefinitions() {
  ClearDefinitions();
  const uint32_t Count = FHeader.FieldCount;
  if (Count > MaxTableFieldCount) Raise(PELDAN_HEADERCORRUPT);
  const size_t Bytes = size_t(Count) * FieldDefinitionSize;
  if (GetSize() < TableHeaderSize + Bytes) Raise(PELDAN_HEADERCORRUPT);
  std::vector<uint8_t> Area(Bytes);
  if (Bytes) {
    TFileAccess Access(*this);
    Seek(0, TableHeaderSize);
    ReadBuffer(Area.data(), uint32_t(Bytes));
  }
  TakeDefinitions(Area.data(), Bytes);
}

void TDataFile::TakeDefinitions(uint8_t* Area, size_t Bytes) {
  const size_t Count = Bytes / FieldDefinitionSize;
  if (Encrypted()) {
    TCryptoContext* C = Cipher();
    if (!C) Raise(PELDAN_NOTSUFFTABLERIGHTS);
    GetEngine().DecryptBuffer(*C, Area, uint32_t(Bytes));
  }
  FDefinitions.reserve(Count);
  for (size_t I = 0; I < Count; ++I) {
    auto D = std::make_unique<TFieldDefinition>();
    std::memcpy(D.get(), Area + I * FieldDefinitionSize, FieldDefinitionSize);
    std::memset(D->UnusedSlot, 0, sizeof D->UnusedSlot);
    FDefinitions.push_back(std::move(D));
  }
  FDefinitionsChanged = false;
}

void TDataFile::WriteDefinitions() {
  if (!FDefinitionsChanged) return;
  const size_t Bytes = FDefinitions.size() * FieldDefinitionSize;
  std::vector<uint8_t> Area(Bytes);
  for (size_t I = 0; I < FDefinitions.size(); ++I) {
    TFieldDefinition D = *FDefinitions[I];
    std::memset(D.UnusedSlot, 0, sizeof D.UnusedSlot);
    std::memcpy(Area.data() + I * FieldDefinitionSize, &D, FieldDefinitionSize);
  }
  if (Encrypted()) {
    TCryptoContext* C = Cipher();
    if (!C) Raise(PELDAN_NOTSUFFTABLERIGHTS);
    GetEngine().EncryptBuffer(*C, Area.data(), uint32_t(Bytes));
  }
  if (Bytes) {
    TFileAccess Access(*this);
    Seek(0, TableHeaderSize);
    WriteBuffer(Area.data(), uint32_t(Bytes));
  }
  if (ForceFlush()) FlushOS();
  if (FOwner) FOwner->MarkWritten();
  FDefinitionsChanged = false;
}

void TDataFile::SetDefinitions(const TFieldDefinition* Definitions, size_t Count) {
  if (Count > MaxTableFieldCount) Raise(PELDAN_FLDLIMIT);
  // Checked in full before anything changes, so a refused list leaves the table as it was.
  uint32_t Running = RecordHeaderSize;
  uint16_t Blobs = 0;
  for (size_t I = 0; I < Count; ++I) {
    const TFieldDefinition& D = Definitions[I];
    if (D.DataType == dtBlob) {
      if (Blobs == MaxTableBlobFieldCount) Raise(PELDAN_BLOBLIMIT);
      ++Blobs;
    }
    if (D.Computed == 0) Running += uint32_t(D.PhysicalSize) + 1;
  }
  const uint32_t Length = RoundUp8(Running);
  if (Length > MaxTableRecordLength) Raise(PELDAN_RECTOOBIG);
  ClearDefinitions();
  for (size_t I = 0; I < Count; ++I) {
    auto D = std::make_unique<TFieldDefinition>(Definitions[I]);
    std::memset(D->UnusedSlot, 0, sizeof D->UnusedSlot);
    FDefinitions.push_back(std::move(D));
  }
  FHeader.FieldCount = uint16_t(Count);
  FHeader.BlobFieldCount = Blobs;
  FHeader.RecordLength = uint16_t(Length);
  Changed();
  FDefinitionsChanged = true;
  ResetBuffers();
}

void TDataFile::SetTableSettings(const TDataTableSettings& S) {
  FHeader.LocaleID = S.LocaleID;
  FHeader.UserMajorVersion = S.UserMajorVersion;
  FHeader.UserMinorVersion = S.UserMinorVersion;
  FHeader.Encrypted = S.Encrypted ? 1 : 0;
  if (S.Encrypted)
    std::memcpy(FHeader.PasswordDigest, S.PasswordDigest.data(), 16);
  else
    std::memset(FHeader.PasswordDigest, 0, 16);
  FHeader.Description.Set(S.Description);
  FHeader.IndexPageSize = S.IndexPageSize;
  FHeader.BlobBlockSize = S.BlobBlockSize;
  FHeader.LastAutoIncValue = S.LastAutoIncValue;
  Changed();
}

void TDataFile::CopyHeader(uint8_t* Target) const {
  std::memcpy(Target, &FHeader, TableHeaderSize);
}

void TDataFile::LoadRemoteHeader(const uint8_t* Header,
                                 const std::vector<TFieldDefinition>& Definitions) {
  TDataFileHeader Loaded;
  std::memcpy(&Loaded, Header, TableHeaderSize);
  if (Loaded.FieldCount != Definitions.size() || Loaded.FieldCount > MaxTableFieldCount)
    Raise(PELDAN_HEADERCORRUPT);
  FHeader = Loaded;
  FHeader.Reserved4[kJournalFlagByte] = 0;
  FHeader.HeaderChanged = 0;
  FJournalMark = 0;
  ClearDefinitions();
  FDefinitions.reserve(Definitions.size());
  for (const TFieldDefinition& D : Definitions) {
    auto Copy = std::make_unique<TFieldDefinition>(D);
    std::memset(Copy->UnusedSlot, 0, sizeof Copy->UnusedSlot);
    FDefinitions.push_back(std::move(Copy));
  }
  FDefinitionsChanged = false;
}

void TDataFile::SetRemoteCounters(uint32_t PhysicalCount, uint32_t LastAutoInc, double LastUpdated,
                                  uint32_t Records) {
  FHeader.NextRecordNo = PhysicalCount + 1;
  FHeader.LastAutoIncValue = LastAutoInc;
  FHeader.LastUpdated = LastUpdated - LastUpdatedBias;
  FHeader.RecordCount = Records;
}

void TDataFile::SetFirstFreeRecord(uint32_t Value) {
  if (FHeader.FirstFreeRecord == Value) return;
  FHeader.FirstFreeRecord = Value;
  Changed();
}

void TDataFile::SetRecordCount(uint32_t Value) {
  if (FHeader.RecordCount == Value) return;
  FHeader.RecordCount = Value;
  Changed();
}

void TDataFile::IncRecordCount() {
  SetRecordCount(FHeader.RecordCount + 1);
}

void TDataFile::DecRecordCount() {
  if (FHeader.RecordCount > 0) SetRecordCount(FHeader.RecordCount - 1);
}

void TDataFile::SetLastRecordID(uint32_t Value) {
  if (FHeader.LastRecordID == Value) return;
  FHeader.LastRecordID = Value;
  Changed();
}

void TDataFile::SetLastAutoIncValue(uint32_t Value) {
  if (FHeader.LastAutoIncValue == Value) return;
  FHeader.LastAutoIncValue = Value;
  Changed();
}

uint32_t TDataFile::NextRecordID() {
  FHeader.LastRecordID = WrappedIncrement(FHeader.LastRecordID);
  Changed();
  return FHeader.LastRecordID;
}

uint32_t TDataFile::NextBlobUpdateNo() {
  FHeader.BlobUpdateNo = WrappedIncrement(FHeader.BlobUpdateNo);
  Changed();
  return FHeader.BlobUpdateNo;
}

// ---------------------------------------------------------------------------------------------
// Definitions

TFieldDefinition* TDataFile::DefinitionByPosition(uint32_t Position) {
  if (Position >= RecordIDFieldNo) return &FRecordIDDefinition;
  if (Position == RecordHashFieldNo) return &FRecordHashDefinition;
  if (Position < 1 || Position > FDefinitions.size()) return nullptr;
  return FDefinitions[Position - 1].get();
}

TFieldDefinition* TDataFile::DefinitionByNumber(uint32_t FieldNo) {
  if (FieldNo == RecordIDFieldNo || FieldNo == RecordHashFieldNo) {
    FLastFoundPosition = FieldNo;
    return DefinitionByPosition(FieldNo);
  }
  for (size_t I = 0; I < FDefinitions.size(); ++I)
    if (FDefinitions[I]->FieldNo == FieldNo) {
      FLastFoundPosition = uint32_t(I + 1);
      return FDefinitions[I].get();
    }
  FLastFoundPosition = 0;
  return nullptr;
}

uint32_t TDataFile::PositionByName(std::string_view Name) {
  if (SameText(Name, "RecordID")) return RecordIDFieldNo;
  if (SameText(Name, "RecordHash")) return RecordHashFieldNo;
  for (size_t I = 0; I < FDefinitions.size(); ++I)
    if (SameText(FDefinitions[I]->Name.View(), Name)) return uint32_t(I + 1);
  return 0;
}

TFieldDefinition* TDataFile::DefinitionByName(std::string_view Name) {
  const uint32_t P = PositionByName(Name);
  return P ? DefinitionByPosition(P) : nullptr;
}

void TDataFile::UpdateDefinition(uint32_t Position, const TFieldDefinition& S) {
  if (Position < 1 || Position > FDefinitions.size()) return;
  TFieldDefinition& D = *FDefinitions[Position - 1];
  D.FieldNo = S.FieldNo;
  D.Name = S.Name;
  D.SubType = S.SubType;
  D.Description = S.Description;
  D.CharCase = S.CharCase;
  D.MinValue = S.MinValue;
  D.MaxValue = S.MaxValue;
  D.DefaultValue = S.DefaultValue;
  FDefinitionsChanged = true;
}

// ---------------------------------------------------------------------------------------------
// Checks

void TDataFile::CheckHeader() {
  if (FHeader.LocaleID != 0 && !GetEngine().IsValidLocale(FHeader.LocaleID))
    Raise(PELDAN_CANNOTLOADLDDRV);
  if (!Examine(nullptr, false)) Raise(PELDAN_HEADERCORRUPT);
}

bool TDataFile::VerifyHeader(const TVerifyLog& Log, bool VerifyOnly) {
  return Examine(Log ? &Log : nullptr, !VerifyOnly);
}

bool TDataFile::SoundApartFromCrash() {
  return Examine(nullptr, false, false);
}

bool TDataFile::Examine(const TVerifyLog* Log, bool Repair, bool CrashFindings) {
  bool Valid = true;
  // Fixable False: the finding stays as it is even when repairing. Crash: a finding a killed
  // writer or a power cut leaves (slot counts, free pointer, a torn tail).
  auto Report = [&](const std::string& Text, bool Fixable = true, bool Crash = false) {
    if (Crash && !CrashFindings) return;
    Valid = false;
    if (!Log) return;
    if (!Repair)
      (*Log)(Text);
    else
      (*Log)(Text + (Fixable ? ", error fixed" : ", error cannot be fixed"));
  };
  auto NameUsedElsewhere = [&](std::string_view Name, size_t Self) {
    for (size_t J = 0; J < FDefinitions.size(); ++J)
      if (J != Self && SameText(FDefinitions[J]->Name.View(), Name)) return true;
    return false;
  };
  auto NameUsedBefore = [&](std::string_view Name, size_t Self) {
    for (size_t J = 0; J < Self; ++J)
      if (SameText(FDefinitions[J]->Name.View(), Name)) return true;
    return false;
  };

  uint32_t Running = RecordHeaderSize;
  uint16_t Blobs = 0;
  for (size_t I = 0; I < FDefinitions.size(); ++I) {
    TFieldDefinition& D = *FDefinitions[I];
    const uint32_t Position = uint32_t(I + 1);
    const std::string No = std::to_string(D.FieldNo);
    auto Recompute = [&] {
      D.PhysicalSize = uint16_t(std::min<uint32_t>(FieldPhysicalSize(D), 0xFFFF));
      D.PhysicalScale = D.Scale;
    };
    Recompute();
    if (D.DataType == dtBlob) ++Blobs;

    // Names. Every repaired name starts with a letter or "_" and is unique, so a repaired
    // table opens.
    if (D.Name.StoredLength() == 0) {
      Report("Invalid field name (blank) for field # " + No + " in table header");
      if (Repair) D.Name.Set("Repaired_Fld" + No);
    } else if (!IsNameStartChar(D.Name.View()[0])) {
      Report("Invalid field name (first character) for field " + D.Name.Get() + " in table header");
      if (Repair) D.Name.Set(CutName("_" + D.Name.Get()));
    }
    if (D.Name.StoredLength() > MaxFieldNameLength) {
      Report("Invalid field name (too long) for field " + D.Name.Get() + " in table header");
      if (Repair) D.Name.Set(CutName(D.Name.View()));
    }
    // A name is a duplicate when an earlier field has it: the first keeps its name.
    if (D.Name.StoredLength() != 0 && NameUsedBefore(D.Name.View(), I)) {
      Report("Invalid field name (duplicate) for field " + D.Name.Get() + " in table header");
      if (Repair) {
        const std::string Base = D.Name.Get();
        std::string Candidate = CutName("_" + No + Base);
        for (uint32_t K = 1; NameUsedElsewhere(Candidate, I); ++K)
          Candidate = CutName("_" + No + "_" + std::to_string(K) + Base);
        D.Name.Set(Candidate);
      }
    }
    const std::string Name = D.Name.Get();

    if (D.DataType == 0)
      Report("Invalid field data type (Unknown) for field " + Name + " in table header", false);

    if (!IsSizedType(D.DataType)) {
      if (D.Size != 0) {
        Report("Invalid field length for field " + Name + " in table header");
        if (Repair) {
          D.Size = 0;
          Recompute();
        }
      }
    } else {
      const uint16_t Limit = D.SubType == stWideChar ? 256 : 512;
      const std::string Text = "Invalid field length for field " + Name + " in table header (" +
                               std::to_string(D.Size) + ")";
      if (D.Size > Limit) {
        Report(Text);
        if (Repair) {
          D.Size = Limit;
          Recompute();
        }
      } else if (D.Size < 1) {
        Report(Text, false);
      }
    }

    if (!IsValidDefaultValue(D.DefaultValue.View(), D.DataType)) {
      Report("Invalid default value for field " + Name + " in table header");
      if (Repair) D.DefaultValue.Set("");
    }
    if (!IsValidDefaultValue(D.MinValue.View(), D.DataType)) {
      Report("Invalid minimum value for field " + Name + " in table header");
      if (Repair) D.MinValue.Set("");
    }
    if (!IsValidDefaultValue(D.MaxValue.View(), D.DataType)) {
      Report("Invalid maximum value for field " + Name + " in table header");
      if (Repair) D.MaxValue.Set("");
    }
    // Computed fields exist only in cursors: in a file the flag is damage.
    if (D.Computed != 0) {
      Report("Invalid computed flag for field " + Name + " in table header");
      if (Repair) D.Computed = 0;
    }
    if (D.Scale != 0 && D.DataType != dtBcd) {
      Report("Invalid field decimals for field " + Name + " in table header");
      if (Repair) {
        D.Scale = 0;
        Recompute();
      }
    }
    if (D.Offset != Running) {
      const bool Fits = Running <= 0xFFFF;
      Report("Invalid field offset for field " + Name + " in table header", Fits);
      if (Repair && Fits) D.Offset = uint16_t(Running);
    }
    if (D.FieldNo != Position) {
      Report("Invalid field number for field " + Name + " in table header");
      if (Repair) D.FieldNo = uint16_t(Position);
    }
    Running += uint32_t(D.PhysicalSize) + 1;
  }

  const uint32_t Length = RoundUp8(Running);
  const bool LengthFits = Length <= MaxTableRecordLength;
  if (FHeader.RecordLength != Length) {
    Report("Invalid physical record length in table header", LengthFits);
    if (Repair && LengthFits) FHeader.RecordLength = uint16_t(Length);
  }
  // Without a possible record length the slots cannot be counted, and cutting the file by a
  // made-up length would destroy records.
  if (LengthFits) {
    const uint64_t Offset = DataOffset();
    uint64_t Size = GetSize();
    if (Size > Offset && (Size - Offset) % Length != 0) {
      const uint64_t Remainder = (Size - Offset) % Length;
      Report("Physical records not aligned on even record size boundaries", true, true);
      if (Repair) {
        {
          TFileAccess Access(*this);
          Seek(2, -int64_t(Remainder));
          WriteBuffer(nullptr, 0);
        }
        if (ForceFlush()) FlushOS();
        Size -= Remainder;
      }
    }
    const uint64_t Slots = Size > Offset ? (Size - Offset) / Length : 0;
    if (uint64_t(FHeader.NextRecordNo) != Slots + 1) {
      // Slots past the count belong to an append whose header never came.
      // Slots lost the same way, appends a power cut kept the header of but not the slots, as
      // long as the header's counts agree with each other.
      const bool Crash =
          uint64_t(FHeader.NextRecordNo) < Slots + 1 || (Size >= Offset && CountsFitSomeFile());
      Report("Physical record count not correct", true, Crash);
      if (Repair) FHeader.NextRecordNo = uint32_t(Slots + 1);
    }
    if (FHeader.FirstFreeRecord > Slots) {
      Report("Invalid next free record pointer", true, true);
      if (Repair) FHeader.FirstFreeRecord = 0;
    }
  }
  // A mark whose counts no cut of this file gives names no loss: it is damage, and goes.
  if (CutMarkHeld()) {
    const uint64_t Offset = DataOffset(), Size = GetSize();
    const uint64_t Slots = LengthFits && Size > Offset ? (Size - Offset) / Length : 0;
    if (!LengthFits || !CutFits(CutMark(), Slots)) {
      Report("Invalid crash cut mark in table header");
      if (Repair) SetPendingCut({});
    }
  }
  if (FHeader.BlobFieldCount != Blobs) {
    Report("Invalid BLOB field count in table header");
    if (Repair) FHeader.BlobFieldCount = Blobs;
  }

  if (Repair) {
    FHeader.Version = CurrentTableVersion;
    FHeader.FirstFreeRecord = 0;
    Changed();
    FDefinitionsChanged = true;
  }
  return Valid;
}

// ---------------------------------------------------------------------------------------------
// Locks

bool TDataFile::LockRecord(bool Lock, uint32_t RecordNo) {
  const TDataEngine& E = GetEngine();
  if (RecordNo < 1 || RecordNo > E.MaxRecordCount()) {
    SetLastOSError(kOSErrorNone);  // no lock call failed
    return false;
  }
  return LockRegion(Lock, E.RecordLockOffset(RecordNo), 1);
}

bool TDataFile::LockTable(bool Lock) {
  const TDataEngine& E = GetEngine();
  return LockRegion(Lock, E.TableLockRangeStart(), E.MaxRecordCount());
}

bool TDataFile::LockSemaphore(bool Lock, uint32_t Semaphore) {
  const TDataEngine& E = GetEngine();
  if (Semaphore < 1 || Semaphore > MaxUserSemaphores) {
    SetLastOSError(kOSErrorNone);  // no lock call failed
    return false;
  }
  return LockRegion(Lock, E.SemaphoreLockOffset(Semaphore), 1);
}

}  // namespace peldan
