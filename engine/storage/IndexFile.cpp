/*
 * Holds the index file's header and its 32 definition slots in memory and hands out the file's
 * pages. Slot 0 is the primary index, slots 1 to 30 hold the secondary ones without gaps, and slot
 * 31 is the full-text index. Opening loads both images; changes are made in memory and reach the
 * file through WriteHeaderChanged and WriteDefinitions. Freed pages form a chain that starts in
 * the header, and AllocPage uses it before it extends the file. CheckHeader raises at the first
 * inconsistency, while VerifyHeader reports what it finds and can repair the images.
 */
#include "engine/storage/IndexFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "engine/storage/DataEngine.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

// Judges only the first character after trimming; a name of blanks fails.
bool BeginsIdentifier(std::string_view Name) {
  const std::string_view T = TrimIndexName(Name);
  return !T.empty() && IsNameStartChar(T[0]);
}

// A BLOB cannot be keyed, but for memos of the full-text index, which keys only strings and memos.
bool Keyable(uint8_t Type, uint8_t SubType, bool TextIndex) {
  if (TextIndex) return Type == dtString || (Type == dtBlob && SubType == stMemo);
  return Type != dtBlob;
}

// The stored name as messages show it.
std::string ShownName(const TIndexDefinition& D) {
  // A damaged length byte can make Name() run up to 255 bytes, into the fields behind the name, so
  // the text is cut to the room a name has.
  std::string N = D.Name();
  if (N.size() > size_t(kMaxIndexNameLength)) N.resize(size_t(kMaxIndexNameLength));
  return N;
}

}  // namespace

// Either pointer may be null. Without an owner, GetFileName falls back on the file's own name and
// the cipher routines raise; without a data file, FindKeyField finds nothing.
TIndexFile::TIndexFile(TTableFileOwner* Owner, TDataFile* DataFile, bool InMemory)
    : TBufferedFile(Owner, InMemory), FOwner(Owner), FDataFile(DataFile) {}

TIndexFile::~TIndexFile() = default;

uint64_t TIndexFile::TDefinitionSlots::NextGeneration() {
  // Process-wide, so that a file made where another one was freed never repeats its value.
  static std::atomic<uint64_t> Last{0};
  // Relaxed order is enough, since the values need only differ and guard no other data. The first
  // value handed out is 1.
  return Last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string TIndexFile::GetFileName() const {
  return FOwner ? FOwner->TableName() : FileName;
}

void TIndexFile::Put32(size_t O, uint32_t V) {
  // Low byte first on every platform: 0x12345678 is stored as 78 56 34 12. The header is not
  // flagged as changed here; that is left to the caller.
  for (int I = 0; I < 4; ++I) FHeader[O + size_t(I)] = uint8_t(V >> (8 * I));
}

void TIndexFile::RaiseError(uint16_t Code, std::string_view Field, std::string_view Index) {
  std::string Table = GetFileName();
  GetEngine().RaiseError(Code, {.Table = Table, .Field = Field, .Index = Index});
}

void TIndexFile::RaiseCorrupt() {
  RaiseError(PELDAN_INDEXCORRUPT);
}

// Works in place, so a caller that goes on using the plain bytes must pass a copy, as
// WriteHeaderChanged does.
void TIndexFile::EncryptBuffer(uint8_t* Buffer, uint32_t Length) {
  TCryptoContext* C = FOwner ? FOwner->Cipher() : nullptr;
  if (!C) RaiseError(PELDAN_NOTSUFFTABLERIGHTS);
  GetEngine().EncryptBuffer(*C, Buffer, Length);
}

void TIndexFile::DecryptBuffer(uint8_t* Buffer, uint32_t Length) {
  TCryptoContext* C = FOwner ? FOwner->Cipher() : nullptr;
  if (!C) RaiseError(PELDAN_NOTSUFFTABLERIGHTS);
  GetEngine().DecryptBuffer(*C, Buffer, Length);
}

bool TIndexFile::FindKeyField(uint16_t FieldNumber, TKeyField& Field) const {
  // Field number 0 marks the end of a key's field list and is no field. Field is filled only when
  // true is returned.
  if (!FDataFile || FieldNumber == 0) return false;
  const TFieldDefinition* D = FDataFile->DefinitionByNumber(FieldNumber);
  if (!D) return false;
  Field.Type = D->DataType;
  Field.SubType = D->SubType;
  // A BCD field takes 8 bytes in a key whatever its stored size. The extra byte per field is added
  // by the callers.
  Field.KeySize = D->DataType == dtBcd ? 8 : D->PhysicalSize;
  Field.Name = D->Name.Get();
  return true;
}

// Buffered file slots ---------------------------------------------------------------------------

std::unique_ptr<TBuffer> TIndexFile::NewBuffer() {
  return std::make_unique<TPage>(this);
}

uint32_t TIndexFile::BufferSize() {
  return PageSize();
}

uint32_t TIndexFile::BufferDataSize() {
  uint32_t P = PageSize();
  // A 4096-byte page leaves 4083 bytes for data. A damaged page size of 13 or less gives 0 instead
  // of wrapping round.
  return P > kPageHeaderSize ? P - kPageHeaderSize : 0;
}

int32_t TIndexFile::LastBufferNo() {
  // Page numbers are u32 on disk; the cache counts in int32, and 0 in the header is damage.
  uint32_t Next = GetNextPage();
  // Pages are numbered from 1, so a next page of 1 gives 0, a file without pages, and -1 is left
  // to mean damage.
  if (Next == 0) return -1;
  return int32_t(std::min<uint32_t>(Next - 1, uint32_t(std::numeric_limits<int32_t>::max() - 1)));
}

void TIndexFile::CheckMaxSize() {
  // Page N ends at the data offset plus N page sizes, so this tests the end of the page about to
  // be added. With 4096-byte pages and next page 10 that is 25,088 + 40,960 = 66,048. The 64-bit
  // Next keeps the product from overflowing.
  uint64_t Next = GetNextPage();
  if (Next >= uint64_t(std::numeric_limits<int32_t>::max() - 1) ||
      kIndexDataOffset + Next * PageSize() > GetEngine().MaxFileSize())
    RaiseError(PELDAN_TABLEFULL);
}

void TIndexFile::IncBlockCount() {
  Put32(oNextPage, GetNextPage() + 1);
  FHeaderChanged = true;
}

void TIndexFile::SetLastBufferNo(int32_t N) {
  Put32(oNextPage, uint32_t(N) + 1);
  // A chain head beyond the new last page would make AllocPage take a page that is no longer in
  // the file, so the chain is dropped. With N = 7 the next page is 8: a head of 9 is cleared, one
  // of 5 stays.
  if (Get32(oFirstFreePage) > uint32_t(N)) Put32(oFirstFreePage, 0);
  FHeaderChanged = true;
}

int32_t TIndexFile::MaxBufferCount() {
  TDataEngine& E = GetEngine();
  uint32_t P = PageSize();
  // With a page size this small the subtraction below would wrap, so only the count limit applies.
  if (P <= kPageHeaderSize) return std::max<int32_t>(1, E.MaxTableIndexBufferCount);
  // Each cached page is charged its data bytes plus the page object. The smaller of the size limit
  // and the count limit wins, but one buffer is granted at the least.
  int64_t Count = int64_t(E.MaxTableIndexBufferSize) / int64_t(P - kPageHeaderSize + sizeof(TPage));
  Count = std::min<int64_t>(Count, E.MaxTableIndexBufferCount);
  return int32_t(std::max<int64_t>(Count, 1));
}

// Opening, creating, closing --------------------------------------------------------------------

void TIndexFile::OpenFile() {
  TBufferedFile::OpenFile();
  // State from an earlier opening of the same object must not show through if a check below
  // raises.
  FHeader.fill(0);
  FDefinitions.Clear();
  FHeaderChanged = FDefinitionsChanged = false;
  FAreaUnwritten = false;
  // The header and the first two definition slots (all a table of one secondary index uses
  // but the full-text slot) come with one read.
  std::array<uint8_t, kIndexFileHeaderSize + 2 * kIndexDefinitionSize> Start;
  uint32_t Got;
  {
    TFileAccess Access(*this);
    Seek(0, 0);
    Got = ReadBuffer(Start.data(), uint32_t(Start.size()), true);
  }
  if (Got < kIndexFileHeaderSize) {
    // Raises as a short header read does.
    ReadHeader();
    // Leaves no lead bytes to pass on, so ReadDefinitions takes the slots from the file itself.
    Got = kIndexFileHeaderSize;
  } else {
    std::memcpy(FHeader.data(), Start.data(), kIndexFileHeaderSize);
    // The header is enciphered as a unit of its own, apart from the definitions, so it can be
    // deciphered without them. It has to be plain before the version is looked at.
    if (Encrypted()) DecryptBuffer(FHeader.data(), kIndexFileHeaderSize);
    FHeaderChanged = false;
  }
  TDataEngine& E = GetEngine();
  const uint8_t Version = FHeader[oVersion];
  if (Version == kTableVersion) {
    const uint8_t* Digest = &FHeader[oSignature];
    // Either the engine's present signature or the default one is accepted. A known but different
    // version raises the old-version error, and an unknown one is treated as a bad signature.
    if (std::memcmp(Digest, E.SignatureDigest().data(), 16) != 0 &&
        std::memcmp(Digest, E.DefaultSignatureDigest().data(), 16) != 0)
      RaiseError(PELDAN_BADSIGNATURE);
  } else {
    RaiseError(TDataEngine::IsValidTableVersion(Version) ? PELDAN_OLDVERSION : PELDAN_BADSIGNATURE);
  }
  if (GetIndexCount() > kMaxSecondaryIndexes) RaiseHeaderCorrupt();
  // The lead bytes are passed on as they were read. For an encrypted file they are still
  // enciphered, and ReadDefinitions ignores them.
  ReadDefinitions(Start.data() + kIndexFileHeaderSize, Got - kIndexFileHeaderSize);
  ResetBuffers();
}

void TIndexFile::CloseFile() {
  // The definitions are dropped without being written, so WriteDefinitions has to be called before
  // closing if they were changed.
  FDefinitions.Clear();
  TBufferedFile::CloseFile();
}

void TIndexFile::CreateFile() {
  TBufferedFile::CreateFile();
  ClearBuffers();
  FHeader.fill(0);
  FDefinitions.Clear();
  FHeader[oVersion] = kTableVersion;
  std::memcpy(&FHeader[oSignature], GetEngine().SignatureDigest().data(), 16);
  // Next page 1 means that no page exists yet.
  Put32(oNextPage, 1);
  // Both flags are set so that the first unforced write puts out the header and the definitions.
  FHeaderChanged = FDefinitionsChanged = true;
  FAreaUnwritten = InMemory();
  ResetBuffers();
}

// Header ----------------------------------------------------------------------------------------

void TIndexFile::ReadHeader() {
  {
    TFileAccess Access(*this);
    Seek(0, 0);
    ReadBuffer(FHeader.data(), kIndexFileHeaderSize);
  }
  if (Encrypted()) DecryptBuffer(FHeader.data(), kIndexFileHeaderSize);
  FHeaderChanged = false;
}

// Replaces the header in memory, unwritten changes included. The counts are compared for being
// different, not greater, so a counter that wrapped round still shows a change.
bool TIndexFile::RefreshHeaderChanged() {
  const uint32_t Before = GetChangeCount();
  ReadHeader();
  return GetChangeCount() != Before;
}

bool TIndexFile::WriteHeaderChanged(bool Force) {
  if (!Force && !FHeaderChanged) return false;
  // Raised with each write, forced ones too, since the count is how RefreshHeaderChanged notices
  // that the file was written.
  Put32(oChangeCount, GetChangeCount() + 1);
  // The copy is what gets enciphered; FHeader stays plain for the getters.
  std::array<uint8_t, kIndexFileHeaderSize> Image = FHeader;
  if (Encrypted()) EncryptBuffer(Image.data(), kIndexFileHeaderSize);
  // Called while the old bytes still stand in the file, so it has to precede the write.
  BeforeOverwrite(0, kIndexFileHeaderSize);
  {
    TFileAccess Access(*this);
    Seek(0, 0);
    WriteBuffer(Image.data(), kIndexFileHeaderSize);
  }
  if (Table()) Table()->MarkWritten();
  FHeaderChanged = false;
  return true;
}

// Raises the count in memory at once, and the later write raises it again: 5 becomes 6 here and is
// written as 7. This does no harm, because readers test only for a difference.
void TIndexFile::MarkChanged() {
  Put32(oChangeCount, GetChangeCount() + 1);
  FHeaderChanged = true;
}

// Makes the file one without pages: no root, no free chain, next page 1. The index count and the
// definitions are not touched here, so the indexes stay defined but empty.
void TIndexFile::InitHeader() {
  TBufferedFile::InitHeader();
  FHeader[oVersion] = kTableVersion;
  Put32(oChangeCount, 0);
  Put32(oNextPage, 1);
  Put32(oFirstFreePage, 0);
  for (int S = 0; S < int(kIndexSlotCount); ++S) {
    Put32(oRootPages + 4 * size_t(S), 0);
    Put32(oDataRootPages + 4 * size_t(S), 0);
  }
  FHeaderChanged = true;
}

// Bytes must be a plain image of 512 bytes, as nothing is deciphered here. It is taken to match
// the file, so no write becomes due.
void TIndexFile::LoadHeaderImage(const uint8_t* Bytes) {
  std::memcpy(FHeader.data(), Bytes, kIndexFileHeaderSize);
  if (GetIndexCount() > kMaxSecondaryIndexes) RaiseHeaderCorrupt();
  FHeaderChanged = false;
}

void TIndexFile::LoadDefinitionImage(int Slot, const uint8_t* Bytes) {
  if (Slot < 0 || Slot >= int(kIndexSlotCount)) RaiseHeaderCorrupt();
  std::memcpy(FDefinitions[size_t(Slot)].Bytes.data(), Bytes, kIndexDefinitionSize);
}

// Definitions area ------------------------------------------------------------------------------

void TIndexFile::ReadDefinitions(const uint8_t* Lead, uint32_t LeadBytes) {
  // Lead, when not null, points to definition bytes already read from just behind the header.
  // Slots 0 to Count are in use, and the full-text slot is loaded besides, since the count does
  // not include it.
  const int Count = std::min<int>(GetIndexCount(), kMaxSecondaryIndexes);
  FDefinitions.Clear();
  if (Encrypted()) {
    // The cipher may run on from slot to slot: the area is read and deciphered whole.
    std::vector<uint8_t> Area(kIndexDefinitionAreaSize);
    {
      TFileAccess Access(*this);
      Seek(0, kIndexFileHeaderSize);
      ReadBuffer(Area.data(), kIndexDefinitionAreaSize);
    }
    DecryptBuffer(Area.data(), kIndexDefinitionAreaSize);
    // Slots not in use are left cleared here as well, so both kinds of file give the same
    // definitions in memory.
    for (int S = 0; S < int(kIndexSlotCount); ++S)
      if (S <= Count || S == kTextIndexSlot)
        std::memcpy(FDefinitions[size_t(S)].Bytes.data(), &Area[size_t(S) * kIndexDefinitionSize],
                    kIndexDefinitionSize);
    FDefinitionsChanged = false;
    return;
  }
  // Only the slots in use are read; the others stay cleared.
  const uint32_t InUse = uint32_t(Count + 1) * kIndexDefinitionSize;
  // Rounded down to whole slots. With two secondary indexes 2304 bytes are in use; 1536 lead bytes
  // cover slots 0 and 1, and the last 768 are read into Rest.
  const uint32_t Have =
      Lead ? std::min(LeadBytes, InUse) / kIndexDefinitionSize * kIndexDefinitionSize : 0;
  std::vector<uint8_t> Rest(InUse - Have);
  {
    TFileAccess Access(*this);
    if (!Rest.empty()) {
      Seek(0, kIndexFileHeaderSize + Have);
      ReadBuffer(Rest.data(), uint32_t(Rest.size()));
    }
    if (Count + 1 <= kTextIndexSlot) {
      Seek(0, kIndexFileHeaderSize + uint32_t(kTextIndexSlot) * kIndexDefinitionSize);
      ReadBuffer(FDefinitions[kTextIndexSlot].Bytes.data(), kIndexDefinitionSize);
    }
  }
  for (int S = 0; S <= Count; ++S) {
    const uint32_t At = uint32_t(S) * kIndexDefinitionSize;
    // Have is a multiple of the slot size, so each slot lies wholly in one of the two sources.
    const uint8_t* From = At < Have ? Lead + At : Rest.data() + (At - Have);
    std::memcpy(FDefinitions[size_t(S)].Bytes.data(), From, kIndexDefinitionSize);
  }
  FDefinitionsChanged = false;
}

bool TIndexFile::WriteDefinitions(bool Force) {
  // The changed flag is cleared only at the end, after the write and any flush, so a write that
  // raises leaves the definitions due for the next call.
  if (!Force && !FDefinitionsChanged) return false;
  const int Count = std::min<int>(GetIndexCount(), kMaxSecondaryIndexes);
  if (FAreaUnwritten && !Encrypted()) {
    // The first write of a new file in memory: the slots in use and the last one, which gives
    // the area its length; the empty slots between them read as the zeros they hold.
    BeforeOverwrite(kIndexFileHeaderSize, kIndexDefinitionAreaSize);
    {
      TFileAccess Access(*this);
      for (int S = 0; S < int(kIndexSlotCount); ++S) {
        if (S > Count && S != kTextIndexSlot) continue;
        Seek(0, kIndexFileHeaderSize + uint32_t(S) * kIndexDefinitionSize);
        WriteBuffer(FDefinitions[size_t(S)].Bytes.data(), kIndexDefinitionSize);
      }
    }
    FAreaUnwritten = false;
    if (Table() && Table()->ForceBufferFlush()) FlushOS();
    if (Table()) Table()->MarkWritten();
    FDefinitionsChanged = false;
    return true;
  }
  // Starting from zeros overwrites whatever unused slots held in the file, such as the definition
  // of a deleted index. An encrypted area is always written whole, because it is enciphered in one
  // run.
  std::vector<uint8_t> Area(kIndexDefinitionAreaSize, 0);
  for (int S = 0; S < int(kIndexSlotCount); ++S)
    if (S <= Count || S == kTextIndexSlot)
      std::memcpy(&Area[size_t(S) * kIndexDefinitionSize], FDefinitions[size_t(S)].Bytes.data(),
                  kIndexDefinitionSize);
  if (Encrypted()) EncryptBuffer(Area.data(), kIndexDefinitionAreaSize);
  BeforeOverwrite(kIndexFileHeaderSize, kIndexDefinitionAreaSize);
  {
    TFileAccess Access(*this);
    Seek(0, kIndexFileHeaderSize);
    WriteBuffer(Area.data(), kIndexDefinitionAreaSize);
  }
  FAreaUnwritten = false;
  if (Table() && Table()->ForceBufferFlush()) FlushOS();
  if (Table()) Table()->MarkWritten();
  FDefinitionsChanged = false;
  return true;
}

// Counts, roots and free pages ------------------------------------------------------------------

void TIndexFile::SetIndexCount(uint8_t Count) {
  if (Count > kMaxSecondaryIndexes) RaiseError(PELDAN_INDEXLIMIT);
  if (FHeader[oIndexCount] == Count) return;
  FHeader[oIndexCount] = Count;
  FHeaderChanged = true;
}

const TIndexDefinition& TIndexFile::GetIndexDefinition(int Slot) const {
  return FDefinitions.at(size_t(Slot));
}

// Table is the byte offset of one of the header's two page tables, with 4 bytes per slot. A slot
// out of range reads as 0, which means no page.
uint32_t TIndexFile::GetSlotPage(size_t Table, int Slot) const {
  if (Slot < 0 || Slot >= int(kIndexSlotCount)) return 0;
  return Get32(Table + 4 * size_t(Slot));
}

void TIndexFile::SetSlotPage(size_t Table, int Slot, uint32_t Page) {
  // A bad slot is ignored without an error, and storing the same value again does not make the
  // header due for writing.
  if (Slot < 0 || Slot >= int(kIndexSlotCount) || GetSlotPage(Table, Slot) == Page) return;
  Put32(Table + 4 * size_t(Slot), Page);
  FHeaderChanged = true;
}

uint32_t TIndexFile::GetRootPage(int Slot) const {
  // GetSlotPage's read without the call: a key change asks for the root several times.
  if (Slot < 0 || Slot >= int(kIndexSlotCount)) return 0;
  return Get32(oRootPages + 4 * size_t(Slot));
}

void TIndexFile::SetRootPage(int Slot, uint32_t Page) {
  SetSlotPage(oRootPages, Slot, Page);
}

uint32_t TIndexFile::GetDataRootPage(int Slot) const {
  return GetSlotPage(oDataRootPages, Slot);
}

void TIndexFile::SetDataRootPage(int Slot, uint32_t Page) {
  SetSlotPage(oDataRootPages, Slot, Page);
}

// Only tells which page AllocPage would take next; nothing is reserved.
uint32_t TIndexFile::GetFreePage() const {
  uint32_t First = Get32(oFirstFreePage);
  return First ? First : GetNextPage();
}

void TIndexFile::SetFreePage(uint32_t Page) {
  if (Get32(oFirstFreePage) == Page) return;
  Put32(oFirstFreePage, Page);
  FHeaderChanged = true;
}

TPage* TIndexFile::AllocPage(TDataCursor* Cursor, int Slot) {
  const uint32_t First = Get32(oFirstFreePage);
  const uint32_t N = First ? First : GetNextPage();
  // Buffer numbers are int32, so a page number above that range cannot be asked for and is taken
  // as damage.
  if (N == 0 || N > uint32_t(std::numeric_limits<int32_t>::max())) RaiseCorrupt();
  TBuffer* B = nullptr;
  // A failed fetch returns null with the free chain as it was, since its head moves only after the
  // page has been checked.
  if (!GetBuffer(Cursor, Slot, B, kDirectionNone, false, int32_t(N))) return nullptr;
  auto* Page = static_cast<TPage*>(B);
  if (First) {
    // A page on the free chain holds no entries and links to a page of the file; anything
    // else means the chain is damaged, and taking the page would destroy another index's keys.
    const uint32_t Link = Page->GetNextPage();
    if (Page->GetKeyCount() != 0 || Link == N || !ValidPage(Link)) {
      // The page must be let go before raising, or the buffer would stay held.
      ReleaseBuffer(Page);
      RaiseCorrupt();
    }
    // With a chain of 7, 4, 0 page 7 is taken and 4 becomes the head. A link of 0 ends the chain,
    // and the next call extends the file.
    SetFreePage(Link);
  }
  Page->Clear(Slot);
  Page->MarkDirty();
  // Handed over without a ReleaseBuffer, which is left to the caller.
  return Page;
}

void TIndexFile::FreePage(TPage& Page) {
  // The page goes in front of the chain: with head 4, freeing page 7 links it to 4 and makes 7 the
  // head. The old head must be read before SetFreePage replaces it.
  Page.SetNextPage(Get32(oFirstFreePage));
  // AllocPage takes a chained page with a key count other than 0 for damage.
  Page.SetKeyCount(0);
  SetFreePage(uint32_t(Page.BufferNo()));
}

bool TIndexFile::ValidPage(uint32_t Page) const {
  // Page 0 stands for no page and is valid as a link or root. With next page 8, pages 1 to 7 are
  // valid; with 0 or 1 there are no pages to point to.
  if (Page == 0) return true;
  const uint32_t Next = GetNextPage();
  return Next > 1 && Page <= Next - 1;
}

uint32_t TIndexFile::MaxKeySize() {
  uint32_t P = PageSize();
  // A key may fill a third of the page's data area: (4096 - 13) / 3 = 1361 bytes. For 16,384-byte
  // pages the third is 5457, so the fixed limit of 4106 applies.
  uint32_t ByPage = P > kPageHeaderSize ? (P - kPageHeaderSize) / 3 : 0;
  return std::min(kMaxKeyLength, ByPage);
}

// Definition operations -------------------------------------------------------------------------

bool TIndexFile::IndexNameExists(std::string_view Name) const {
  const int Count = std::min<int>(GetIndexCount(), kMaxSecondaryIndexes);
  // Starts at slot 0, so the primary's name is compared too; the full-text slot is left out.
  for (int S = 0; S <= Count; ++S)
    if (SameIndexName(FDefinitions[size_t(S)].Name(), Name)) return true;
  return false;
}

void TIndexFile::CopyDefinition(int Slot, const TIndexDefinition& Source) {
  TIndexDefinition& D = FDefinitions.at(size_t(Slot));
  // The 63 bytes are the name's length byte, its 60 characters and the two bytes of the key
  // length.
  std::memcpy(&D.Bytes[0], &Source.Bytes[0], TIndexDefinition::oName + 63);
  for (size_t O = TIndexDefinition::oDescending; O <= TIndexDefinition::oCompression; ++O)
    D.Bytes[O] = Source.Bytes[O];
  // The repair mark is not copied: the target keeps its own.
  D.SetNoKeyStatistics(Source.NoKeyStatistics());
  D.SetFieldCount(Source.FieldCount());
  for (int J = 1; J <= kMaxIndexFields; ++J) {
    D.SetFieldNumber(J, Source.FieldNumber(J));
    D.SetFieldFlag(J, Source.FieldFlag(J));
  }
}

void TIndexFile::SetIndexDefinition(int Slot, const TIndexDefinition& Definition) {
  CopyDefinition(Slot, Definition);
  TIndexDefinition& D = FDefinitions[size_t(Slot)];
  // Bytes that CopyDefinition leaves alone are cleared, except the repair mark at 517, so nothing
  // of the slot's earlier definition remains there.
  D.Bytes[516] = 0;
  std::fill(D.Bytes.begin() + 518, D.Bytes.end(), 0);
  // The old key pages do not fit the new definition, so the slot starts without a root. The data
  // root page is kept.
  Put32(oRootPages + 4 * size_t(Slot), 0);
  MarkDefinitionsChanged();
}

// Takes over the name and the field lists only. Key length, options, field count and root pages
// stay, so the new numbers must describe the same key the pages were built with.
void TIndexFile::SetIndexFields(int Slot, const TIndexDefinition& Definition) {
  TIndexDefinition& D = FDefinitions.at(size_t(Slot));
  std::memcpy(&D.Bytes[0], &Definition.Bytes[0], TIndexDefinition::oKeyLength);
  for (int J = 1; J <= kMaxIndexFields; ++J) {
    D.SetFieldNumber(J, Definition.FieldNumber(J));
    D.SetFieldFlag(J, Definition.FieldFlag(J));
  }
  MarkDefinitionsChanged();
}

void TIndexFile::CheckDefinitionFields(const TIndexDefinition& Definition) {
  if (Definition.FieldCount() > kMaxIndexFields) RaiseError(PELDAN_INDEXLIMIT);
  for (int J = 1; J <= kMaxIndexFields; ++J) {
    const uint16_t F = Definition.FieldNumber(J);
    // Goes through all 128 places whatever the field count says. Zeros and system fields are
    // passed over, and so is a number the data file does not know, which CheckHeader would refuse.
    if (F == 0 || F == kRecordIDField || F == kRecordHashField) continue;
    TKeyField Field;
    if (FindKeyField(F, Field) && Field.Type == dtBlob)
      RaiseError(PELDAN_SEARCHCOLREQD, Field.Name, ShownName(Definition));
  }
}

void TIndexFile::SetPrimaryIndexDefinition(const TIndexDefinition& Definition) {
  const TIndexDefinition& Current = FDefinitions[0];
  // A primary key can be set only while the slot has no key length or holds the built-in record ID
  // index; a real key has to be deleted first.
  if (Current.KeyLength() != 0 && !Current.IsDefaultPrimary())
    RaiseError(PELDAN_PRIMARYKEYREDEFINE);
  CheckDefinitionFields(Definition);
  // Built from an empty definition, so the name stays empty and no stray bytes come along. The
  // primary is made unique whatever the caller passed, as CheckHeader demands.
  TIndexDefinition D;
  D.SetKeyLength(Definition.KeyLength());
  D.SetDescending(Definition.Descending());
  D.SetCaseInsensitive(Definition.CaseInsensitive());
  D.SetUnique(true);
  D.SetCompression(Definition.Compression());
  D.SetNoKeyStatistics(Definition.NoKeyStatistics());
  D.SetFieldCount(Definition.FieldCount());
  for (int J = 1; J <= kMaxIndexFields; ++J) {
    D.SetFieldNumber(J, Definition.FieldNumber(J));
    D.SetFieldFlag(J, Definition.FieldFlag(J));
  }
  FDefinitions[0] = D;
  Put32(oRootPages, 0);
  Put32(oDataRootPages, 0);
  MarkDefinitionsChanged();
}

void TIndexFile::AddIndexDefinition(const TIndexDefinition& Definition) {
  const int Count = GetIndexCount();
  // The checks down to the field test all come before the first change, so an error leaves the
  // definitions and the count as they were.
  if (Count >= kMaxSecondaryIndexes || Definition.FieldCount() > kMaxIndexFields)
    RaiseError(PELDAN_INDEXLIMIT);
  const std::string Name = Definition.Name();
  const std::string Shown = ShownName(Definition);
  // Names are judged as they are compared: without leading and trailing blanks.
  if (TrimIndexName(Name).empty()) RaiseError(PELDAN_INDEXNAMEREQUIRED);
  if (!BeginsIdentifier(Name)) RaiseError(PELDAN_INVALIDINDEXNAME, {}, Shown);
  for (int S = 1; S <= Count; ++S)
    if (SameIndexName(FDefinitions[size_t(S)].Name(), Name))
      RaiseError(PELDAN_INDEXEXISTS, {}, Shown);
  CheckDefinitionFields(Definition);
  const int Slot = Count + 1;
  TIndexDefinition D;
  // SetName cuts a longer name to 60 bytes, whereas the comparison above used the name as given.
  D.SetName(Name);
  D.SetKeyLength(Definition.KeyLength());
  for (size_t O = TIndexDefinition::oDescending; O <= TIndexDefinition::oCompression; ++O)
    D.Bytes[O] = Definition.Bytes[O];
  D.SetNoKeyStatistics(Definition.NoKeyStatistics());
  D.SetFieldCount(Definition.FieldCount());
  for (int J = 1; J <= kMaxIndexFields; ++J) {
    D.SetFieldNumber(J, Definition.FieldNumber(J));
    D.SetFieldFlag(J, Definition.FieldFlag(J));
  }
  FDefinitions[size_t(Slot)] = D;
  // The new index takes the slot after the last one: with 3 secondary indexes it goes to slot 4.
  // Its roots are zeroed because the header may still hold values there.
  FHeader[oIndexCount] = uint8_t(Slot);
  Put32(oRootPages + 4 * size_t(Slot), 0);
  Put32(oDataRootPages + 4 * size_t(Slot), 0);
  MarkDefinitionsChanged();
}

// Removing a secondary index closes the gap, the primary falls back to the record ID, and in the
// remaining cases only the root is dropped and the definition stays. The pages are not freed here,
// so a caller that wants them back needs the roots beforehand.
void TIndexFile::DeleteIndexDefinition(int Slot, bool Remove) {
  const int Count = GetIndexCount();
  if (Slot < 0 || Slot >= int(kIndexSlotCount)) return;
  if (Remove && Slot >= 1 && Slot <= kMaxSecondaryIndexes) {
    if (Slot > Count) return;
    // Definitions and both page tables move together, or an index would find another one's pages.
    // Deleting slot 2 of 4 moves 3 to 2 and 4 to 3, so slot numbers held elsewhere go stale.
    for (int S = Slot; S < kMaxSecondaryIndexes; ++S) {
      FDefinitions[size_t(S)] = FDefinitions[size_t(S) + 1];
      Put32(oRootPages + 4 * size_t(S), Get32(oRootPages + 4 * size_t(S + 1)));
      Put32(oDataRootPages + 4 * size_t(S), Get32(oDataRootPages + 4 * size_t(S + 1)));
    }
    FDefinitions[kMaxSecondaryIndexes].Clear();
    Put32(oRootPages + 4 * kMaxSecondaryIndexes, 0);
    Put32(oDataRootPages + 4 * kMaxSecondaryIndexes, 0);
    FHeader[oIndexCount] = uint8_t(Count - 1);
  } else if (Slot == kPrimaryIndexSlot) {
    // The built-in primary is left with its root, since there is nothing to fall back to.
    if (!FDefinitions[0].IsDefaultPrimary()) {
      Put32(oRootPages, 0);
      FDefinitions[0].MakeDefaultPrimary();
    }
  } else {
    Put32(oRootPages + 4 * size_t(Slot), 0);
  }
  MarkDefinitionsChanged();
}

// Checks ----------------------------------------------------------------------------------------

void TIndexFile::CheckHeader() {
  const uint32_t P = PageSize();
  // The page size and the next page are settled first, because MaxKeySize and ValidPage below
  // calculate with them.
  if (P < kMinIndexPageSize || P > kMaxIndexPageSize || P % 8 != 0) RaiseHeaderCorrupt();
  if (GetNextPage() == 0) RaiseHeaderCorrupt();
  if (!ValidPage(Get32(oFirstFreePage))) RaiseHeaderCorrupt();
  const int Count = GetIndexCount();
  if (Count > kMaxSecondaryIndexes) RaiseHeaderCorrupt();
  for (int S = 0; S <= kTextIndexSlot; ++S) {
    if (S > Count && S != kTextIndexSlot) continue;
    const TIndexDefinition& D = FDefinitions[size_t(S)];
    const std::string Name = D.Name();
    if (S == kPrimaryIndexSlot) {
      if (!Name.empty() || !D.Unique() || D.FieldNumber(1) == 0) RaiseHeaderCorrupt();
    } else if (S != kTextIndexSlot) {
      if (!BeginsIdentifier(Name) || Name.size() > size_t(kMaxIndexNameLength))
        RaiseHeaderCorrupt();
      for (int O = 1; O <= Count; ++O)
        if (O != S && SameIndexName(FDefinitions[size_t(O)].Name(), Name)) RaiseHeaderCorrupt();
    } else {
      if (!SameText(Name, kTextIndexName) || D.KeyLength() != kTextIndexKeyLength ||
          D.Compression() != icFull || !D.NoKeyStatistics())
        RaiseHeaderCorrupt();
    }
    // The full-text index may have no fields at all; the others need at least one.
    if (S == kTextIndexSlot ? D.FieldCount() > kMaxIndexFields
                            : D.FieldCount() < 1 || D.FieldCount() > kMaxIndexFields)
      RaiseHeaderCorrupt();
    TKeyWalk Walk;
    for (int J = 1; J <= kMaxIndexFields; ++J) {
      const uint16_t F = D.FieldNumber(J);
      if (F == 0) {
        // The first 0 ends the list, and a number right behind it is a gap.
        if (J < kMaxIndexFields && D.FieldNumber(J + 1) != 0) RaiseHeaderCorrupt();
        break;
      }
      ++Walk.Fields;
      if (F == kRecordIDField) {
        Walk.KeySize += 5;
        continue;
      }
      if (F == kRecordHashField) {
        Walk.KeySize += 17;
        continue;
      }
      TKeyField Field;
      if (!FindKeyField(F, Field)) RaiseHeaderCorrupt();
      if (!Keyable(Field.Type, Field.SubType, S == kTextIndexSlot)) RaiseHeaderCorrupt();
      // One byte is added to each field's own size, which the 5 and 17 of the system fields
      // already include. Fields of 4 and 20 bytes make 5 + 21 = 26.
      Walk.KeySize += Field.KeySize + 1u;
    }
    if (S != kTextIndexSlot) {
      // The limit applies to the key without its suffix. The full-text index is left out, as its
      // key length is fixed and was compared above.
      if (Walk.KeySize < 1 || Walk.KeySize > MaxKeySize()) RaiseHeaderCorrupt();
      // Keys are built field by field into buffers of the stored length: the two must agree.
      const uint32_t L = Walk.KeySize + (D.Unique() ? 0 : kKeySuffixLength);
      if (D.KeyLength() != L || D.FieldCount() != Walk.Fields) RaiseHeaderCorrupt();
    }
    if (!ValidPage(GetRootPage(S)) || !ValidPage(GetDataRootPage(S))) RaiseHeaderCorrupt();
  }
}

// Returns false if anything was found, even if it was repaired. Repairs are made to the images in
// memory and still have to be written; with VerifyOnly nothing is changed.
bool TIndexFile::VerifyHeader(const TVerifyLog& Log, bool VerifyOnly) {
  bool Valid = true;
  auto Report = [&](std::string Text, std::string_view Fixed = ", error fixed") {
    Valid = false;
    if (!VerifyOnly) Text += Fixed;
    if (Log) Log(Text);
  };
  // A next page beyond the file's pages would send the next append far past its end.
  const uint32_t P = PageSize();
  if (P >= kMinIndexPageSize && P <= kMaxIndexPageSize) {
    const uint64_t Size = GetSize();
    // Counts whole pages behind the definitions. A file of 37,376 bytes with 4096-byte pages has
    // 3, so next page 4 is the highest accepted, and 5 is reported and set back to 4.
    const uint64_t OnDisk = Size > kIndexDataOffset ? (Size - kIndexDataOffset) / P : 0;
    if (GetNextPage() == 0 || GetNextPage() - 1 > OnDisk) {
      Report("Invalid next index page pointer of " + std::to_string(GetNextPage()));
      if (!VerifyOnly) {
        Put32(oNextPage, uint32_t(std::min<uint64_t>(
                             OnDisk + 1, uint64_t(std::numeric_limits<int32_t>::max() - 1))));
        FHeaderChanged = true;
      }
    }
  }
  // Tested after the next page has been put right, since ValidPage measures against it.
  if (!ValidPage(Get32(oFirstFreePage))) Report("Invalid free index page pointer");
  const int Count = std::min<int>(GetIndexCount(), kMaxSecondaryIndexes);
  // A compression byte no page can have: the one the table's other indexes use takes its
  // place (their pages are built again anyway).
  uint8_t UsualCompression = icNone;
  // The first slot with a valid byte decides, beginning with the primary; if none has one, no
  // compression is used.
  for (int S = 0; S <= Count; ++S) {
    if (FDefinitions[size_t(S)].Compression() <= icFull) {
      UsualCompression = FDefinitions[size_t(S)].Compression();
      break;
    }
  }
  for (int S = 0; S <= kTextIndexSlot; ++S) {
    if (S > Count && S != kTextIndexSlot) continue;
    TIndexDefinition& D = FDefinitions[size_t(S)];
    if (S == kPrimaryIndexSlot) {
      if (!D.Name().empty() || !D.Unique() || D.FieldNumber(1) == 0) {
        Report("Invalid primary index definition");
        if (!VerifyOnly) {
          // Without a first field there is no key to save, so the whole definition is replaced.
          // Otherwise only the name and the unique flag are set, and the key length is corrected
          // further down.
          if (D.FieldNumber(1) == 0) {
            D.MakeDefaultPrimary();
          } else {
            D.SetName("");
            D.SetUnique(true);
          }
        }
      }
    } else if (S != kTextIndexSlot) {
      if (!BeginsIdentifier(D.Name())) {
        Report("Invalid index name for index " + ShownName(D));
        // The prefix gives the name a new first character and keeps the rest recognizable: 1st
        // becomes _1st. SetName also cuts an overlong name here.
        if (!VerifyOnly) D.SetName("_" + D.Name());
      }
      // The length byte counts, not the trimmed text: a length running past the name's room
      // into the bytes after it fails every open even when those bytes trim away.
      if (D.Bytes[TIndexDefinition::oName] > kMaxIndexNameLength ||
          TrimIndexName(D.Name()).size() > size_t(kMaxIndexNameLength)) {
        // The characters are still in their room: the name is what stands there.
        const std::string Room = ShownName(D);
        // The text is taken up to the first control character. If the length byte says 200 but
        // ByDate is followed by zeros, ByDate is kept; if only blanks would remain, the whole room
        // is used.
        size_t L = 0;
        while (L < Room.size() && uint8_t(Room[L]) >= 32) ++L;
        const std::string Kept =
            TrimIndexName(Room.substr(0, L)).empty() ? Room : Room.substr(0, L);
        Report("Invalid index name (too long) for index " + Kept);
        if (!VerifyOnly) D.SetName(Kept);
      }
      // The slot reached first gets the prefix. If slots 1 and 3 share a name, slot 1 is renamed,
      // and slot 3 then no longer clashes and keeps its name.
      for (int O = 1; O <= Count; ++O) {
        if (O == S || !SameIndexName(FDefinitions[size_t(O)].Name(), D.Name())) continue;
        Report("Duplicate index name for index " + ShownName(D));
        if (!VerifyOnly) D.SetName("_" + D.Name());
        break;
      }
    }
    // Taken after the name repairs, so the messages below show the name the index now has.
    const std::string Name = ShownName(D);
    if (S != kTextIndexSlot && D.Compression() > icFull) {
      Report("Invalid key compression of " + std::to_string(D.Compression()) + " for index " +
             Name);
      if (!VerifyOnly) D.SetCompression(UsualCompression);
    }
    TKeyWalk Walk;
    for (int J = 1; J <= kMaxIndexFields;) {
      const uint16_t F = D.FieldNumber(J);
      bool Bad = false;
      if (F == 0) {
        // A 0 with a number right behind it is a gap, and is removed like a bad field so that the
        // later ones close up.
        if (J == kMaxIndexFields || D.FieldNumber(J + 1) == 0) break;
        Bad = true;
      } else if (F == kRecordIDField) {
        Walk.KeySize += 5;
      } else if (F == kRecordHashField) {
        Walk.KeySize += 17;
      } else {
        TKeyField Field;
        Bad = !FindKeyField(F, Field) || !Keyable(Field.Type, Field.SubType, S == kTextIndexSlot);
        if (!Bad) Walk.KeySize += Field.KeySize + 1u;
      }
      if (Bad) {
        Report("Invalid field number " + std::to_string(F) + " in index " + Name,
               ", error fixed and field removed from index");
        if (!VerifyOnly) {
          D.RemoveField(J);
          // J stays where it is, because RemoveField has moved the next field into this place.
          // When only verifying, the walk steps past the bad field without counting it.
          continue;
        }
      } else {
        ++Walk.Fields;
      }
      ++J;
    }
    if (S != kTextIndexSlot) {
      if (Walk.KeySize == 0 || Walk.KeySize > MaxKeySize()) {
        Report("Invalid key size of " + std::to_string(Walk.KeySize) + " for index " + Name,
               ", error fixed and index removed");
        // Only marked here: deleting at once would move the later slots down while the loop still
        // walks them.
        if (!VerifyOnly) D.SetRepairMark(true);
      } else {
        const uint32_t L = Walk.KeySize + (D.Unique() ? 0 : kKeySuffixLength);
        if (D.KeyLength() != L) {
          Report("Invalid key size of " + std::to_string(D.KeyLength()) + " for index " + Name);
          if (!VerifyOnly) D.SetKeyLength(uint16_t(L));
        }
      }
    }
    // Compared with the fields that survived the walk, so a removal above is followed by a new
    // count.
    if (D.FieldCount() != Walk.Fields) {
      Report("Invalid key field count of " + std::to_string(D.FieldCount()) + " for index " + Name);
      if (!VerifyOnly) D.SetFieldCount(uint8_t(Walk.Fields));
    }
    if (!ValidPage(GetRootPage(S))) Report("Invalid root page pointer for index " + Name);
    if (!ValidPage(GetDataRootPage(S))) Report("Invalid data root page pointer for index " + Name);
    // The full-text slot must hold this fixed definition even when it has no fields, or
    // CheckHeader would raise.
    if (S == kTextIndexSlot &&
        (!SameText(D.Name(), kTextIndexName) || D.KeyLength() != kTextIndexKeyLength ||
         D.Compression() != icFull || !D.NoKeyStatistics())) {
      Report("Invalid index definition for index " + Name);
      if (!VerifyOnly) {
        D.SetName(kTextIndexName);
        D.SetKeyLength(uint16_t(kTextIndexKeyLength));
        D.SetCompression(icFull);
        D.SetNoKeyStatistics(true);
      }
    }
  }
  if (!VerifyOnly) {
    // Goes downward, so that closing a gap moves only slots already dealt with. With marks on 2
    // and 4, slot 4 goes first and 2 keeps its number. A marked primary becomes the built-in one
    // instead of being removed.
    for (int S = Count; S >= 0; --S) {
      if (!FDefinitions[size_t(S)].RepairMark()) continue;
      // Cleared before the call, since a primary that already is the built-in one is left
      // untouched there and would keep its mark.
      FDefinitions[size_t(S)].SetRepairMark(false);
      DeleteIndexDefinition(S, true);
    }
    FHeader[oVersion] = kTableVersion;
    MarkDefinitionsChanged();
  }
  return Valid;
}

}  // namespace peldan
