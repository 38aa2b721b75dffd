// Open BLOBs of a cursor: the buffers that hold a BLOB field's whole value in memory, how they
// are read from and written back to their block chains, and the BLOB steps of record writes.
//
// A record's BLOB field holds the first block number and the update number of its chain; while
// the BLOB is open its first 4 bytes hold the negated handle instead. Handles are small numbers
// of the cursor's own table, so a value from a record buffer is only ever looked up, never
// trusted as an address.
#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/DataTypes.h"

namespace peldan {

namespace {

uint32_t Read32(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}

void Write32(uint8_t* P, uint32_t V) {
  std::memcpy(P, &V, 4);
}

}  // namespace

// ---- handles ----

const TFieldDefinition& TDataCursor::BlobField(uint32_t FieldNo, bool TableFields) {
  const TFieldDefinition* D =
      TableFields ? GetTableFieldDefinition(FieldNo) : GetFieldDefinition(FieldNo);
  if (D->DataType != dtBlob || D->Computed || uint32_t(D->Offset) + 9u > RecordSize)
    RaiseError(PELDAN_NOTABLOB, D->Name.View());
  return *D;
}

TDataCursor::TOpenBlob* TDataCursor::FindOpenBlob(int32_t Handle) const {
  if (Handle >= 0 || Handle < -int32_t(MaxOpenBlobs)) return nullptr;
  const size_t Entry = size_t(-int64_t(Handle)) - 1;
  if (Entry >= OpenBlobs.size() || !OpenBlobs[Entry]) return nullptr;
  return static_cast<TOpenBlob*>(OpenBlobs[Entry].get());
}

TDataCursor::TOpenBlob* TDataCursor::BlobOfField(const TFieldDefinition& D,
                                                 const uint8_t* Record) const {
  TOpenBlob* B = FindOpenBlob(int32_t(Read32(Record + D.Offset + 1)));
  // A handle of another field's BLOB is no handle of this one.
  return B && B->Field.Offset == D.Offset ? B : nullptr;
}

TDataCursor::TOpenBlob& TDataCursor::ResolveBlobHandle(uint32_t FieldNo, const uint8_t* Record,
                                                       bool TableFields) {
  TOpenBlob* B = BlobOfField(BlobField(FieldNo, TableFields), Record);
  if (!B) RaiseError(PELDAN_INVALIDBLOBHANDLE);
  return *B;
}

void TDataCursor::StoreBlobHandle(TOpenBlob& Blob, uint8_t* Record, int32_t Handle) {
  uint8_t* Field = Record + Blob.Field.Offset;
  Write32(Field + 1, uint32_t(Handle));
  Field[0] = Blob.Size() != 0 ? 1 : 0;
}

// ---- opening and loading ----

uint32_t TDataCursor::OpenBlob(uint32_t FieldNo, uint8_t* Record, uint8_t Mode, bool TableFields,
                               bool AutoFree, bool LocalOnly) {
  if (IsRemote() && !LocalOnly) return OpenRemoteBlob(FieldNo, Record, Mode, TableFields, AutoFree);
  const TFieldDefinition& D = BlobField(FieldNo, TableFields);
  // A remote cursor's local buffer is filled from the server's reply, not from a file.
  if (IsRemote()) return OpenLocalBlob(D, Record, Mode, AutoFree, false);
  RequireTable();
  return ReadOperation([&] { return OpenLocalBlob(D, Record, Mode, AutoFree, true); });
}

uint32_t TDataCursor::OpenLocalBlob(const TFieldDefinition& D, uint8_t* Record, uint8_t Mode,
                                    bool AutoFree, bool Load) {
  const int32_t Value = int32_t(Read32(Record + D.Offset + 1));
  if (Value < 0) {
    TOpenBlob* B = BlobOfField(D, Record);
    if (!B) RaiseError(PELDAN_INVALIDBLOBOFFSET, D.Name.View());
    // A writer taking over a BLOB opened to go with a record write keeps it for itself.
    if (Mode == BlobWriteMode && !AutoFree && B->AutoFree)
      B->AutoFree = false;
    else
      B->AddRef();
    return B->Size();
  }
  // The next free handle after the last one given, so a stale handle is rarely met again.
  size_t Entry = MaxOpenBlobs;
  for (uint32_t I = 0; I < MaxOpenBlobs; ++I) {
    const size_t E = (NextBlobHandle + I) % MaxOpenBlobs;
    if (E >= OpenBlobs.size() || !OpenBlobs[E]) {
      Entry = E;
      break;
    }
  }
  if (Entry == MaxOpenBlobs) RaiseError(PELDAN_OPENBLOBLIMIT);

  auto B = std::make_unique<TOpenBlob>(this);
  B->Field = D;
  B->FirstBlock = uint32_t(Value);
  B->RecordNo = Read32(Record + 1);
  B->UpdateNo = Read32(Record + D.Offset + 5);
  B->Mode = Mode >= BlobReadMode && Mode <= BlobScratchMode ? Mode : BlobReadMode;
  B->AutoFree = AutoFree;
  if (Load && !LoadBlob(*B)) {
    // Another writer replaced the BLOB: the record as it now stands names the chain.
    const uint32_t Slot = B->RecordNo;
    TRecord* R = Slot ? GetRecordBuffer(Slot) : nullptr;
    if (!R) RaiseError(PELDAN_KEYORRECDELETED);
    {
      THeldBuffer<TRecord> Held(R);
      if (R->Status() == TRecord::FreeSlot || GetRecordID(R->Data()) != GetRecordID(Record) ||
          uint32_t(R->Size()) < uint32_t(D.Offset) + 9u)
        RaiseError(PELDAN_KEYORRECDELETED);
      std::memcpy(Record + D.Offset + 1, R->Data() + D.Offset + 1, 8);
    }
    B->FirstBlock = Read32(Record + D.Offset + 1);
    B->UpdateNo = Read32(Record + D.Offset + 5);
    if (int32_t(B->FirstBlock) < 0 || !LoadBlob(*B)) RaiseError(PELDAN_MEMOCORRUPT);
  }
  B->AddRef();
  if (IsTextIndexField(D)) B->SaveOriginal();
  if (Entry >= OpenBlobs.size()) OpenBlobs.resize(Entry + 1);
  B->Handle = -int32_t(Entry + 1);
  NextBlobHandle = uint32_t(Entry + 1) % MaxOpenBlobs;
  TOpenBlob& Opened = *B;
  OpenBlobs[Entry] = std::move(B);
  StoreBlobHandle(Opened, Record, Opened.Handle);
  return Opened.Size();
}

std::vector<uint8_t> TDataCursor::RemoteBlobRecord(const uint8_t* Record) const {
  std::vector<uint8_t> Copy(Record, Record + RecordSize);
  for (const auto& D : FieldDefs) {
    if (D->DataType != dtBlob || D->Computed || uint32_t(D->Offset) + 9u > RecordSize) continue;
    if (const TOpenBlob* B = BlobOfField(*D, Record))
      Write32(Copy.data() + D->Offset + 1, uint32_t(B->RemoteHandle));
  }
  return Copy;
}

std::vector<TDataCursor::TRemoteBlobChange> TDataCursor::ModifiedRemoteBlobs() const {
  std::vector<TRemoteBlobChange> Changes;
  for (const auto& Entry : OpenBlobs) {
    const auto* B = static_cast<const TOpenBlob*>(Entry.get());
    // A BLOB the server never opened has no slot there to name.
    if (!B || !B->Modified || B->Mode == BlobScratchMode || B->RemoteHandle >= 0) continue;
    Changes.push_back({uint32_t(-int64_t(B->RemoteHandle)), B->AutoFree, &B->Data});
  }
  return Changes;
}

uint32_t TDataCursor::OpenRemoteBlob(uint32_t FieldNo, uint8_t* Record, uint8_t Mode,
                                     bool TableFields, bool AutoFree) {
  const TFieldDefinition& D = BlobField(FieldNo, TableFields);
  // What the local open would refuse is refused before the server opens anything.
  const bool Open = int32_t(Read32(Record + D.Offset + 1)) < 0;
  if (Open && !BlobOfField(D, Record)) RaiseError(PELDAN_INVALIDBLOBOFFSET, D.Name.View());
  if (!Open) {
    size_t Used = 0;
    for (const auto& B : OpenBlobs) Used += B ? 1 : 0;
    if (Used >= MaxOpenBlobs) RaiseError(PELDAN_OPENBLOBLIMIT);
  }
  const std::vector<uint8_t> Wire = RemoteBlobRecord(Record);
  TRemoteBlob Reply;
  Remote().OpenBlob(*this, uint16_t(FieldNo), Wire.data(), Mode, TableFields, AutoFree, Reply);
  // Opened again: the server counted the opener as the cursor does; the value here may hold
  // changes not yet written, so it stays.
  if (Open) return OpenLocalBlob(D, Record, Mode, AutoFree, false);
  OpenLocalBlob(D, Record, Mode, AutoFree, false);
  TOpenBlob& B = *BlobOfField(D, Record);
  B.Data = std::move(Reply.Data);
  B.Modified = false;
  // The server's own slot: never an address, and looked up there among this cursor's BLOBs.
  B.RemoteHandle = Reply.Record.size() >= uint32_t(D.Offset) + 5u
                       ? int32_t(Read32(Reply.Record.data() + D.Offset + 1))
                       : 0;
  if (IsTextIndexField(D)) B.SaveOriginal();
  StoreBlobHandle(B, Record, B.Handle);
  return B.Size();
}

uint32_t TDataCursor::AdoptRemoteBlob(uint32_t FieldNo, uint8_t* Record,
                                      std::vector<uint8_t> Data) {
  const TFieldDefinition& D = BlobField(FieldNo, false);
  uint8_t* Value = Record + D.Offset + 1;
  const int32_t Reference = int32_t(Read32(Value));
  // Anything else would be taken for a handle of this cursor, or a block of the table.
  if (Reference >= 0 || Reference < -int32_t(MaxOpenBlobs)) RaiseError(PELDAN_INVALIDBLOBHANDLE);
  // A new BLOB: no chain of its own until the record that holds it is written.
  Write32(Value, 0);
  try {
    OpenLocalBlob(D, Record, BlobWriteMode, true, false);
  } catch (...) {
    Write32(Value, uint32_t(Reference));
    throw;
  }
  TOpenBlob& B = *BlobOfField(D, Record);
  B.Data = std::move(Data);
  // The server holds the same bytes: only later changes travel with the write.
  B.Modified = false;
  B.RemoteHandle = Reference;
  StoreBlobHandle(B, Record, B.Handle);
  return B.Size();
}

bool TDataCursor::LoadBlob(TOpenBlob& Blob) {
  Blob.Modified = false;
  if (Blob.FirstBlock == 0) {
    Blob.Data.clear();
    return true;
  }
  if (!Table->HasBlobFile()) RaiseError(PELDAN_MEMOCORRUPT);
  TBlobFile& File = Table->BlobFile();
  const uint32_t Last = uint32_t(std::max(0, File.LastBufferNo()));
  if (Blob.FirstBlock > Last) RaiseError(PELDAN_MEMOCORRUPT);
  {
    // A length more than the whole file can hold is refused before anything is allocated.
    TBlock* First = GetBlobBlock(Blob.FirstBlock);
    if (!First) return false;
    THeldBuffer<TBlock> Held(First);
    if (First->UpdateNo() == Blob.UpdateNo &&
        uint64_t(First->TotalLength()) > uint64_t(Last) * File.BlockDataSize())
      RaiseError(PELDAN_MEMOCORRUPT);
  }
  std::vector<uint8_t> Bytes;
  if (!File.ReadChain(this, Blob.FirstBlock, Blob.UpdateNo, Bytes)) {
    // A stale block may come from the cache: the read lock reloads what changed on disk.
    if (!ReadLockHeld) ReadLockForUnit(this, *Table);
    return false;
  }
  Blob.Data = std::move(Bytes);
  Blob.Decompress();
  Blob.Modified = false;
  return true;
}

// ---- reading and writing an open BLOB ----

uint32_t TDataCursor::GetBlob(uint32_t FieldNo, const uint8_t* Record, bool TableFields,
                              uint32_t Offset, uint32_t Count, void* Dest) {
  const TOpenBlob& B = ResolveBlobHandle(FieldNo, Record, TableFields);
  if (Offset >= B.Size()) return 0;
  const uint32_t N = std::min(Count, B.Size() - Offset);
  if (N) std::memcpy(Dest, B.Data.data() + Offset, N);
  return N;
}

void TDataCursor::PutBlob(uint32_t FieldNo, uint8_t* Record, bool TableFields, uint32_t Offset,
                          uint32_t Count, const void* Source) {
  TOpenBlob& B = ResolveBlobHandle(FieldNo, Record, TableFields);
  if (B.Mode != BlobWriteMode) return;
  const uint64_t End = uint64_t(Offset) + Count;
  if (End > std::numeric_limits<uint32_t>::max()) RaiseError(PELDAN_INVALIDBLOBLEN);
  B.Modified = true;
  if (End > B.Data.size()) B.Data.resize(size_t(End), 0);
  if (Count) std::memcpy(B.Data.data() + Offset, Source, Count);
  StoreBlobHandle(B, Record, B.Handle);
}

void TDataCursor::TruncateBlob(uint32_t FieldNo, uint8_t* Record, bool TableFields,
                               uint32_t Length) {
  TOpenBlob& B = ResolveBlobHandle(FieldNo, Record, TableFields);
  if (B.Mode != BlobWriteMode) return;
  B.Modified = true;
  B.Data.resize(Length, 0);
  StoreBlobHandle(B, Record, B.Handle);
}

uint32_t TDataCursor::GetBlobSize(uint32_t FieldNo, const uint8_t* Record, bool TableFields) {
  return ResolveBlobHandle(FieldNo, Record, TableFields).Size();
}

// ---- freeing ----

void TDataCursor::ReleaseBlob(TOpenBlob& Blob, uint8_t* Record) {
  if (Record) {
    Write32(Record + Blob.Field.Offset + 1, Blob.FirstBlock);
    if (Blob.FirstBlock == 0) Record[Blob.Field.Offset] = 0;
  }
  const size_t Entry = size_t(-int64_t(Blob.Handle)) - 1;
  OpenBlobs[Entry].reset();
  while (!OpenBlobs.empty() && !OpenBlobs.back()) OpenBlobs.pop_back();
}

void TDataCursor::FreeBlob(uint32_t FieldNo, uint8_t* Record, bool TableFields, bool Discard) {
  TOpenBlob& B = ResolveBlobHandle(FieldNo, Record, TableFields);
  // Every opener is counted on the server too, so every release goes there, before the local
  // bookkeeping changes.
  if (IsRemote())
    Remote().FreeBlob(*this, uint16_t(FieldNo), RemoteBlobRecord(Record).data(), TableFields,
                      Discard);
  B.Release();
  if (B.OpenCount > 0) return;
  ReleaseBlob(B, Record);
}

void TDataCursor::FreeAllBlobs(bool All, bool NoRequest) {
  if (IsRemote() && !NoRequest) Remote().FreeAllBlobs(*this, All);
  for (auto& Entry : OpenBlobs)
    if (Entry && (All || static_cast<TOpenBlob*>(Entry.get())->AutoFree)) Entry.reset();
  while (!OpenBlobs.empty() && !OpenBlobs.back()) OpenBlobs.pop_back();
}

void TDataCursor::FreeRecordBlobs(uint8_t* Record) {
  for (const auto& D : FieldDefs) {
    if (D->DataType != dtBlob || D->Computed) continue;
    TOpenBlob* B = BlobOfField(*D, Record);
    if (B && (!B->Modified || B->AutoFree)) ReleaseBlob(*B, Record);
  }
}

// ---- block chains ----

void TDataCursor::SaveBlob(TOpenBlob& Blob) {
  // The buffer keeps its plain bytes: a write the record-error hook retries saves them again.
  std::vector<uint8_t> Packed;
  const uint8_t* Bytes = Blob.Data.data();
  uint32_t Size = Blob.Size();
  if (Blob.Field.Compression >= 1 && Blob.Field.Compression <= 9 && Size) {
    Packed = GetEngine().CompressBuffer(Bytes, Size, Blob.Field.Compression);
    Bytes = Packed.data();
    Size = uint32_t(Packed.size());
  }
  if (!Table->HasBlobFile()) RaiseError(PELDAN_MEMOCORRUPT);
  Blob.FirstBlock = Table->BlobFile().WriteChain(this, Blob.FirstBlock, Blob.UpdateNo, Bytes, Size);
  Blob.Modified = false;
}

void TDataCursor::EmptyBlobChain(TOpenBlob& Blob) {
  Blob.Modified = false;
  if (Blob.FirstBlock == 0) return;
  if (!Table->HasBlobFile() ||
      Blob.FirstBlock > uint32_t(std::max(0, Table->BlobFile().LastBufferNo())))
    RaiseError(PELDAN_MEMOCORRUPT);
  TBlock* First = GetBlobBlock(Blob.FirstBlock);
  if (!First) RaiseError(PELDAN_MEMOCORRUPT);
  THeldBuffer<TBlock> Held(First);
  First->SetTotalLength(0);
  First->SetUpdateNo(Blob.UpdateNo);
}

// ---- the BLOB steps of a record write ----

std::vector<TDataCursor::TOpenBlob*> TDataCursor::RecordBlobs(const uint8_t* Given) const {
  // Only the BLOBs this record names: a BLOB open for another record must never lend it its
  // chain or take the record's.
  std::vector<TOpenBlob*> Blobs;
  if (!Given) return Blobs;
  for (const auto& D : FieldDefs) {
    if (D->DataType != dtBlob || D->Computed) continue;
    if (TOpenBlob* B = BlobOfField(*D, Given)) Blobs.push_back(B);
  }
  return Blobs;
}

void TDataCursor::UpdateBlobHandles(const std::vector<TOpenBlob*>& Blobs, uint8_t* Record,
                                    bool Adopt) {
  for (TOpenBlob* B : Blobs) {
    uint8_t* Value = Record + B->Field.Offset + 1;
    if (Adopt && B->Mode == BlobScratchMode) continue;
    if (Adopt && B->FirstBlock == 0) {
      const int32_t Held = int32_t(Read32(Value));
      B->FirstBlock = Held > 0 ? uint32_t(Held) : 0;
    } else {
      Write32(Value, B->FirstBlock);
    }
  }
}

void TDataCursor::AssignBlobUpdateNumbers(const std::vector<TOpenBlob*>& Blobs, uint8_t* Record) {
  for (TOpenBlob* B : Blobs) {
    if (!B->Modified || B->Mode == BlobScratchMode) continue;
    B->UpdateNo = NextBlobUpdateNumber();
    Write32(Record + B->Field.Offset + 5, B->UpdateNo);
  }
}

bool TDataCursor::WriteModifiedBlobs(const std::vector<TOpenBlob*>& Blobs) {
  bool Written = false;
  const TOpenBlob* Owner = nullptr;
  for (TOpenBlob* B : Blobs) {
    if (!B->Modified || B->Mode == BlobScratchMode) continue;
    if (Owner && Owner->RecordNo != B->RecordNo) RaiseError(PELDAN_MEMOCORRUPT);
    Owner = B;
  }
  for (TOpenBlob* B : Blobs) {
    if (!B->Modified || B->Mode == BlobScratchMode) continue;
    if (B->Size() == 0)
      EmptyBlobChain(*B);
    else
      SaveBlob(*B);
    Written = true;
  }
  return Written;
}

void TDataCursor::CopyBlobFieldsTo(const uint8_t* Record, uint8_t* Stored) const {
  for (const auto& D : FieldDefs)
    if (D->DataType == dtBlob && !D->Computed)
      std::memcpy(Stored + D->Offset + 1, Record + D->Offset + 1, 8);
}

bool TDataCursor::WriteRecordBlobs(const std::vector<TOpenBlob*>& Blobs, uint8_t* Record,
                                   uint8_t* Stored, uint32_t Slot) {
  if (Table->GetBlobFieldCount() == 0) return false;
  // A BLOB read from another slot's chain (a copied record) is written into this slot's own
  // chain: two records never share one.
  for (TOpenBlob* B : Blobs) {
    if (B->Mode == BlobScratchMode || B->RecordNo == Slot) continue;
    if (B->FirstBlock != 0) {
      B->FirstBlock = 0;
      B->Modified = true;
    }
  }
  UpdateBlobHandles(Blobs, Record, true);
  AssignBlobUpdateNumbers(Blobs, Record);
  const bool Written = WriteModifiedBlobs(Blobs);
  for (TOpenBlob* B : Blobs) B->RecordNo = Slot;
  UpdateBlobHandles(Blobs, Record, false);
  CopyBlobFieldsTo(Record, Stored);
  return Written;
}

void TDataCursor::EmptyRecordBlobs(uint8_t* Record) {
  for (const auto& D : FieldDefs) {
    if (D->DataType != dtBlob || D->Computed) continue;
    // Only the full-text index needs the old bytes; other chains are emptied unread.
    OpenLocalBlob(*D, Record, BlobWriteMode, true, IsTextIndexField(*D));
    TOpenBlob& B = *BlobOfField(*D, Record);
    B.Modified = true;
    B.Data.clear();
    StoreBlobHandle(B, Record, B.Handle);
  }
}

bool TDataCursor::WriteAppendedRecordExtras(const uint8_t* Given, uint8_t* Record, uint8_t* Stored,
                                            uint32_t Slot) {
  const std::vector<TOpenBlob*> Blobs = RecordBlobs(Given);
  AddTextIndexKeys(Given, Record, Slot);
  bool Written = false;
  try {
    Written = WriteRecordBlobs(Blobs, Record, Stored, Slot);
  } catch (...) {
    // The append is undone: so are its words, or a retry would add them twice.
    RemoveAddedTextKeys(Given, Record);
    throw;
  }
  FreeAllBlobs(true, true);
  return Written;
}

bool TDataCursor::WriteModifiedRecordExtras(const uint8_t* Given, const uint8_t* Old,
                                            uint8_t* Record, uint8_t* Stored, uint32_t Slot,
                                            bool& IndexChanged) {
  const std::vector<TOpenBlob*> Blobs = RecordBlobs(Given);
  if (UpdateTextIndexKeys(Given, Old, Record, Slot)) IndexChanged = true;
  const bool Written = WriteRecordBlobs(Blobs, Record, Stored, Slot);
  FreeAllBlobs(true, true);
  return Written;
}

bool TDataCursor::WriteDeletedRecordExtras(const uint8_t* Old, uint8_t* Stored, bool FreeAll) {
  if (Table->GetBlobFieldCount() == 0) {
    DeleteTextIndexKeys(nullptr, Old);
    return false;
  }
  // A working copy: the BLOBs opened here write their handles into it.
  std::vector<uint8_t> Work(std::max<size_t>(RecordSize, StoredRecordSize()), 0);
  std::memcpy(Work.data(), Old, StoredRecordSize());
  bool Written = false;
  try {
    EmptyRecordBlobs(Work.data());
    const std::vector<TOpenBlob*> Blobs = RecordBlobs(Work.data());
    DeleteTextIndexKeys(Work.data(), Work.data());
    AssignBlobUpdateNumbers(Blobs, Work.data());
    Written = WriteModifiedBlobs(Blobs);
    UpdateBlobHandles(Blobs, Work.data(), false);
    CopyBlobFieldsTo(Work.data(), Stored);
  } catch (...) {
    FreeAllBlobs(false, true);
    throw;
  }
  FreeAllBlobs(FreeAll, true);
  return Written;
}

void TDataCursor::CloneRecordBlobs(const uint8_t* Source, uint8_t* Target) {
  std::vector<uint8_t> Work(Source, Source + RecordSize);
  for (const auto& D : FieldDefs) {
    if (D->DataType != dtBlob || D->Computed || Work[D->Offset] == 0) continue;
    OpenLocalBlob(*D, Work.data(), BlobReadMode, false, true);
    TOpenBlob& From = *BlobOfField(*D, Work.data());
    std::memset(Target + D->Offset, 0, 9);
    try {
      OpenLocalBlob(*D, Target, BlobWriteMode, false, false);
      TOpenBlob& To = *BlobOfField(*D, Target);
      To.Data = From.Data;
      To.Modified = true;
      StoreBlobHandle(To, Target, To.Handle);
    } catch (...) {
      From.Release();
      if (From.OpenCount == 0) ReleaseBlob(From, nullptr);
      throw;
    }
    From.Release();
    if (From.OpenCount == 0) ReleaseBlob(From, nullptr);
  }
}

}  // namespace peldan
