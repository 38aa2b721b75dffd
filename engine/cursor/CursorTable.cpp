// The cursor's header values and the thin accessors through which the B-tree, record and BLOB
// code reach the open table's pages, records and blocks.
#include <algorithm>
#include <cstring>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineFile.h"
#include "engine/support/Keys.h"

namespace peldan {

namespace {

// The four bytes are copied because the record offsets used below, such as 1 and 5, are not
// multiples of four, and a direct 32-bit load from such an address is not portable. The value is
// in the machine's own byte order.
uint32_t Get32(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}

void Put32(uint8_t* P, uint32_t V) {
  std::memcpy(P, &V, 4);
}

}  // namespace

// An accessor used on a closed cursor has no table to reach; a caller's fault, never a crash.
void TDataCursor::RequireTable() const {
  if (!Table) RaiseError(PELDAN_OSEBADF);
}

// ---- header values ----

TDataFileHeader TDataCursor::ReadClosedHeader() {
  // ReadTableHeader fills TableHeaderSize bytes, so the header structure must be exactly that
  // large. It also looks up the table's password, which is dropped here, and an encrypted table
  // whose password cannot be obtained raises an error instead of giving a header.
  TDataFileHeader Header{};
  std::string Password;
  ReadTableHeader(reinterpret_cast<uint8_t*>(&Header), Password);
  return Header;
}

// The reference points either into the open table or at Closed, so the caller must keep Closed
// alive as long as it uses the result. A closed cursor reads the header afresh on each call.
const TDataFileHeader& TDataCursor::HeaderOf(TDataFileHeader& Closed) {
  if (Table) return Table->GetDataHeader();
  Closed = ReadClosedHeader();
  return Closed;
}

uint32_t TDataCursor::GetLastAutoIncValue() {
  return HeaderValue(&TDataFileHeader::LastAutoIncValue);
}

uint32_t TDataCursor::GetBlobBlockSize() {
  return HeaderValue(&TDataFileHeader::BlobBlockSize);
}

uint32_t TDataCursor::GetIndexPageSize() {
  return HeaderValue(&TDataFileHeader::IndexPageSize);
}

uint32_t TDataCursor::GetLocaleID() {
  // An active cursor answers with its own locale, which CreateTable sets from the definition
  // before any parameters are written.
  if (Active) return LocaleID;
  return HeaderValue(&TDataFileHeader::LocaleID);
}

uint16_t TDataCursor::GetUserMajorVersion() {
  return HeaderValue(&TDataFileHeader::UserMajorVersion);
}

uint16_t TDataCursor::GetUserMinorVersion() {
  return HeaderValue(&TDataFileHeader::UserMinorVersion);
}

uint32_t TDataCursor::GetBlobBlockDataSize() {
  const uint32_t Size = GetBlobBlockSize();
  // A size no larger than the block header gives 0: the unsigned subtraction would otherwise wrap
  // to a huge data size.
  return Size > BlobBlockHeaderSize ? Size - BlobBlockHeaderSize : 0;
}

uint32_t TDataCursor::GetIndexPageDataSize() {
  const uint32_t Size = GetIndexPageSize();
  return Size > kPageHeaderSize ? Size - kPageHeaderSize : 0;
}

double TDataCursor::GetLastUpdated() {
  // The header holds the value less the bias.
  return HeaderValue(&TDataFileHeader::LastUpdated) + LastUpdatedBias;
}

void TDataCursor::GetIndexHeader(uint8_t* Target) const {
  // Without a table the target is left as it was, so a caller that may hold a closed cursor must
  // fill it beforehand.
  if (!Table || !Target) return;
  const auto& Header = Table->GetIndexHeader();
  std::memcpy(Target, Header.data(), Header.size());
}

void TDataCursor::GetBlobHeader(uint8_t* Target) const {
  if (!Table || !Target) return;
  // A table without a BLOB file gives a header of zeros, unlike a closed cursor, which leaves the
  // target untouched.
  if (Table->HasBlobFile())
    Table->GetBlobHeader(Target);
  else
    std::memset(Target, 0, TableHeaderSize);
}

// All the values are handed over as one set, so a caller that wants to change a single property
// must pass the present values of the others.
void TDataCursor::SetTableProperties(uint32_t Locale, uint16_t UserMajorVersion,
                                     uint16_t UserMinorVersion, bool Encrypted,
                                     std::string_view Password, std::string_view Description,
                                     uint32_t IndexPageSize, uint32_t BlobBlockSize,
                                     uint32_t LastAutoIncValue) {
  RequireTable();
  TDataTableSettings S;
  S.LocaleID = Locale;
  S.UserMajorVersion = UserMajorVersion;
  S.UserMinorVersion = UserMinorVersion;
  S.Encrypted = Encrypted;
  // For a table that is not encrypted the password argument is ignored and the digest keeps its
  // default.
  if (Encrypted) {
    // Only the digest reaches the header, enciphered with the password's own cipher.
    TDataPassword P(GetSession());
    P.SetPassword(Password);
    S.PasswordDigest = P.HeaderDigest();
  }
  S.Description = std::string(Description);
  S.IndexPageSize = IndexPageSize;
  S.BlobBlockSize = BlobBlockSize;
  S.LastAutoIncValue = LastAutoIncValue;
  Table->DataFile().SetTableSettings(S);
}

// ---- key list ----

void TDataCursor::ClearKeyList() {
  while (!KeyList.empty()) KeyList.pop_back();
}

// Binary search over keys held in ascending CompareKeys order. On a miss Position is where the key
// has to be inserted to keep that order, which may be one past the last entry; an empty list gives
// 0. Among equal keys the one met first by the halving is returned, not necessarily the lowest.
bool TDataCursor::FindInKeyList(const uint8_t* Key, uint32_t& Position) const {
  Position = 0;
  if (KeyList.empty()) return false;
  // The bounds are signed because High becomes -1 when the key sorts before the first entry.
  int64_t Low = 0, High = int64_t(KeyList.size()) - 1, Middle = 0;
  int C = 0;
  while (Low <= High) {
    Middle = (Low + High) / 2;
    C = CompareKeys(KeyList[size_t(Middle)].data(), Key, ActiveKeyLength);
    if (C == 0) {
      Position = uint32_t(Middle);
      return true;
    }
    if (C > 0)
      High = Middle - 1;
    else
      Low = Middle + 1;
  }
  // C still holds the last comparison, made at Middle. With keys 10, 20, 30 and a search for 25,
  // Middle goes 1 then 2 and ends on 30, which is greater, so Position is 2. A search for 35 ends
  // on the same entry with C below zero, so Position is 3.
  Position = uint32_t(Middle) + (C < 0 ? 1 : 0);
  return false;
}

// ---- index pages ----

uint32_t TDataCursor::GetRootPage() const {
  RequireTable();
  return Table->GetIndexRootPage(ActiveIndex);
}

void TDataCursor::SetRootPage(uint32_t Page) {
  RequireTable();
  Table->SetIndexRootPage(ActiveIndex, Page);
}

// Zero means that the table has no text parameters of its own; EmptyTable and GetFirstTextPage
// both rely on that.
uint32_t TDataCursor::GetTextDataRootPage() const {
  RequireTable();
  return Table->GetIndexDataRootPage(kTextIndexSlot);
}

void TDataCursor::SetTextDataRootPage(uint32_t Page) {
  RequireTable();
  Table->SetIndexDataRootPage(kTextIndexSlot, Page);
}

uint32_t TDataCursor::GetFirstFreePage() const {
  RequireTable();
  return Table->GetNextFreePage();
}

void TDataCursor::SetFirstFreePage(uint32_t Page) {
  RequireTable();
  Table->SetNextFreePage(Page);
}

TPage* TDataCursor::AllocIndexPage() {
  RequireTable();
  return Table->NewIndexPage(this, ActiveIndex);
}

TPage* TDataCursor::AllocTextPage() {
  RequireTable();
  return Table->NewIndexPage(this, kTextIndexSlot);
}

void TDataCursor::FreeIndexPageSlot(TPage& Page) {
  RequireTable();
  // The count is cleared before the page is given back, so it carries no keys into the free pages.
  Page.SetKeyCount(0);
  Table->FreeIndexPage(Page);
}

TPage* TDataCursor::ReadIndexPage(uint32_t N) {
  RequireTable();
  return Table->GetIndexPage(this, ActiveIndex, N);
}

TPage* TDataCursor::ReadTextPage(uint32_t N) {
  RequireTable();
  return Table->GetIndexPage(this, kTextIndexSlot, N);
}

void TDataCursor::ReleaseIndexPage(TPage* Page) {
  // A null page or a closed cursor is accepted, so cleanup code can call this without testing
  // first.
  if (Page && Table) Table->ReleaseIndexPage(Page);
}

TPage* TDataCursor::GetRootIndexPage() {
  const uint32_t Root = GetRootPage();
  // An index without a root page is empty, not damaged: callers must take null as "no keys".
  if (Root == 0) return nullptr;
  // ReadIndexPage's read: GetRootPage found the table there. Every change descent starts here.
  TPage* Page = Table->GetIndexPage(this, ActiveIndex, Root);
  if (!Page) return nullptr;
  bool Sound = false;
  // The page is already held here, so a failure while reading its fields must release it before
  // the error travels on.
  try {
    const uint8_t Kind = Page->GetPageKind();
    // A root must be of a root kind and hold at least one key. An index that has lost its last key
    // is expected to have root page 0, not an empty root.
    Sound = (Kind == pkRootBranch || Kind == pkRootLeaf) && Page->GetKeyCount() > 0;
  } catch (...) {
    ReleaseIndexPage(Page);
    throw;
  }
  if (!Sound) {
    ReleaseIndexPage(Page);
    RaiseError(PELDAN_INDEXCORRUPT);
  }
  // The page is still held: the caller gives it back through ReleaseIndexPage.
  return Page;
}

TPage* TDataCursor::GetFirstTextPage() {
  const uint32_t First = GetTextDataRootPage();
  if (First == 0) return nullptr;
  TPage* Page = ReadTextPage(First);
  if (!Page) return nullptr;
  bool Sound = false;
  try {
    Sound = Page->GetPageKind() == pkTextParams;
  } catch (...) {
    ReleaseIndexPage(Page);
    throw;
  }
  if (!Sound) {
    ReleaseIndexPage(Page);
    RaiseError(PELDAN_INDEXCORRUPT);
  }
  return Page;
}

// The page belongs to the caller and has no place in the index file yet, unlike one from
// AllocIndexPage, which the table hands out.
std::unique_ptr<TPage> TDataCursor::NewIndexPage() {
  RequireTable();
  auto Page = std::make_unique<TPage>(&Table->IndexFile());
  Page->Clear(ActiveIndex);
  return Page;
}

std::unique_ptr<TRecord> TDataCursor::NewRecordBuffer() {
  RequireTable();
  std::unique_ptr<TRecord> Record = Table->NewRecordBuffer();
  // Computed fields live after the stored record.
  if (Record->Size() < RecordSize) Record->SetSize(RecordSize);
  return Record;
}

// ---- search path ----

uint32_t TDataCursor::CheckedPathLevel() const {
  // Depth counts from 1 and the arrays from 0, so depth 1 uses element 0 and depth MaxPathLevels
  // the last one. Depth 0 would wrap to a huge subscript, hence the check on both ends.
  if (PathDepth < 1 || PathDepth > MaxPathLevels) RaiseError(PELDAN_INDEXCORRUPT);
  return PathDepth - 1u;
}

uint32_t TDataCursor::GetPathPage() const {
  return PathPages[CheckedPathLevel()];
}

void TDataCursor::SetPathPage(uint32_t Page) {
  PathPages[CheckedPathLevel()] = Page;
}

uint32_t TDataCursor::GetPathEntry() const {
  return PathEntries[CheckedPathLevel()];
}

void TDataCursor::SetPathEntry(uint32_t Entry) {
  PathEntries[CheckedPathLevel()] = Entry;
}

// A tree deeper than the path can hold is a damaged index, not a reason to write past it.
void TDataCursor::PushPathLevel() {
  if (PathDepth >= MaxPathLevels) RaiseError(PELDAN_INDEXCORRUPT);
  // The new level keeps whatever page and entry an earlier descent left there until SetPathPage
  // and SetPathEntry are called.
  ++PathDepth;
}

void TDataCursor::PopPathLevel() {
  // The depth stops at 1, so popping at the root leaves the root's level usable.
  if (PathDepth > 1) --PathDepth;
}

// ---- table counters ----

uint32_t TDataCursor::GetLastRecordID() const {
  RequireTable();
  return Table->GetLastRecordID();
}

void TDataCursor::SetLastRecordID(uint32_t Value) {
  RequireTable();
  Table->SetLastRecordID(Value);
}

uint32_t TDataCursor::NextRecordID() {
  RequireTable();
  return Table->NextRecordID();
}

void TDataCursor::SetLastAutoIncValue(uint32_t Value) {
  RequireTable();
  Table->SetLastAutoIncValue(Value);
}

uint32_t TDataCursor::NextBlobUpdateNumber() {
  RequireTable();
  return Table->NextBlobUpdateNumber();
}

// ---- record buffer bytes ----

uint32_t TDataCursor::GetNextFree(const uint8_t* Record) {
  // The record starts with one byte, followed by the link in bytes 1 to 4, the record ID in 5 to 8
  // and the hash in 9 to 24. The accessors below depend on this layout.
  return Get32(Record + 1);
}

void TDataCursor::SetNextFree(uint8_t* Record, uint32_t Value) {
  Put32(Record + 1, Value);
}

uint32_t TDataCursor::GetRecordID(const uint8_t* Record) {
  return Get32(Record + 5);
}

void TDataCursor::SetRecordID(uint8_t* Record, uint32_t Value) {
  Put32(Record + 5, Value);
}

void TDataCursor::GetRecordHash(const uint8_t* Record, uint8_t* Hash) {
  std::memcpy(Hash, Record + 9, 16);
}

void TDataCursor::SetRecordHash(uint8_t* Record, const uint8_t* Hash) {
  std::memcpy(Record + 9, Hash, 16);
}

uint32_t TDataCursor::GetBlobUpdateNumber(uint32_t FieldNo, const uint8_t* Record,
                                          bool TableFields) {
  const TFieldDefinition* D =
      TableFields ? GetTableFieldDefinition(FieldNo) : GetFieldDefinition(FieldNo);
  // A BLOB field takes nine bytes in the record: the flag byte, four bytes, then this number. For
  // a field at offset 25 it lies in bytes 30 to 33.
  return Get32(Record + D->Offset + 5);
}

void TDataCursor::SetBlobUpdateNumber(uint32_t FieldNo, uint8_t* Record, bool TableFields,
                                      uint32_t Value) {
  const TFieldDefinition* D =
      TableFields ? GetTableFieldDefinition(FieldNo) : GetFieldDefinition(FieldNo);
  Put32(Record + D->Offset + 5, Value);
}

// ---- record slots ----

uint32_t TDataCursor::GetFirstFreeRecord() const {
  RequireTable();
  return Table->GetNextFreeRecord();
}

void TDataCursor::SetFirstFreeRecord(uint32_t Value) {
  RequireTable();
  Table->SetNextFreeRecord(Value);
}

TRecord* TDataCursor::AllocRecordSlot() {
  RequireTable();
  // This is the head of the free chain or, when the chain is empty, the number just past the last
  // record.
  const uint32_t N = Table->GetNextFreeRecord();
  // With no free slot to reuse, the slot is a new unit at the end, made as GetBuffer would make
  // it but without looking for it in the cache first.
  TDataFile& File = Table->DataFile();
  TRecord* Record = nullptr;
  // With an empty chain and 40 as the last unit, N is 41 and a fresh unit is appended. If the
  // numbers disagree, or no unit is returned, the ordinary read below is used.
  if (File.FirstFreeRecord() == 0 && int64_t(N) == int64_t(File.LastBufferNo()) + 1)
    Record = static_cast<TRecord*>(File.AppendFreshUnit());
  if (!Record) Record = Table->GetRecordBuffer(this, N);
  if (!Record) return nullptr;
  // A slot from the chain links to the next free one; an appended slot links to nothing.
  Table->SetNextFreeRecord(Record->NextFree());
  Record->SetRecordNo(N);
  if (Record->Size() < RecordSize) Record->SetSize(RecordSize);
  return Record;
}

void TDataCursor::FreeRecordSlot(TRecord& Record) {
  RequireTable();
  Record.SetStatus(TRecord::FreeSlot);
  // A cache cursor's slots are not the table's: they never join its free chain.
  if (IsCacheCursor) return;
  // The old head is linked in before the record becomes the head; the other way round the rest of
  // the chain would be lost. With head 7, freeing slot 12 gives 12 linking to 7 and head 12, and
  // the next AllocRecordSlot takes 12 and restores 7. An empty chain gives a link of 0.
  Record.SetNextFree(Table->DataFile().FirstFreeRecord());
  Table->SetNextFreeRecord(uint32_t(Record.BufferNo()));
}

TRecord* TDataCursor::GetRecordBuffer(uint32_t N, bool Stamp) {
  RequireTable();
  TRecord* Record = Table->GetRecordBuffer(this, N);
  if (!Record) return nullptr;
  // A free slot is not stamped, nor is a cache cursor's record, whose number need not be its slot
  // number.
  if (Stamp && !IsCacheCursor && Record->Status() != TRecord::FreeSlot) Record->SetRecordNo(N);
  if (Record->Size() < RecordSize) Record->SetSize(RecordSize);
  return Record;
}

void TDataCursor::RequireSoundRecord(TRecord& Record) {
  // A cursor opened for repair must be able to read damaged records, so it skips the check even
  // when the engine asks for it.
  if (!GetEngine().CheckRecordHashes || OpenForRepair) return;
  if (Table->DataFile().RecordHashHolds(Record)) return;
  const std::string Database = GetDatabaseName();
  const std::string Name = GetDisplayName();
  GetEngine().RaiseError(
      PELDAN_FILECORRUPT,
      TErrorArgs{.Database = Database, .Table = Name, .RecordID = Record.RecordID()});
}

TRecord* TDataCursor::ReadSlotForward(uint32_t N) {
  TRecord* R = Table->GetRecordBuffer(this, N, kDirectionForward, true);
  // The table changed while the record was fetched: once more, now under the read lock.
  if (!R) R = Table->GetRecordBuffer(this, N, kDirectionForward, true);
  // A record that neither attempt could fetch is reported as deleted, so callers never receive
  // null. They must have the table open and release the record afterwards.
  if (!R) RaiseError(PELDAN_KEYORRECDELETED);
  return R;
}

TRecord* TDataCursor::ReadSlotForward(uint32_t N, const TReadAheadGuide& Guide) {
  // The destructor clears the guide on every way out, including an error from the read, so that it
  // cannot steer a later, unrelated read.
  struct TGuided {
    TDataCursor& C;
    ~TGuided() { C.ReadGuide = {}; }
  } Guided{*this};
  ReadGuide = Guide;
  return ReadSlotForward(N);
}

void TDataCursor::ReleaseRecordBuffer(TRecord* Record) {
  if (Record && Table) Table->ReleaseRecordBuffer(Record);
}

// ---- BLOB blocks ----

uint32_t TDataCursor::GetFirstFreeBlock() const {
  RequireTable();
  return Table->GetNextFreeBlock();
}

void TDataCursor::SetFirstFreeBlock(uint32_t Value) {
  RequireTable();
  Table->SetNextFreeBlock(Value);
}

TBlock* TDataCursor::AllocBlobBlock() {
  RequireTable();
  return Table->BlobFile().AllocBlock(this);
}

TBlock* TDataCursor::GetBlobBlock(uint32_t N) {
  RequireTable();
  return Table->GetBlobBlock(this, N);
}

void TDataCursor::ReleaseBlobBlock(TBlock* Block) {
  // As with pages and records, a null block or a table closed meanwhile makes this a no-op.
  if (Block && Table) Table->ReleaseBlobBlock(Block);
}

}  // namespace peldan
