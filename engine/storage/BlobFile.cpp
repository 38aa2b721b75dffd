/*
 * Keeps BLOBs as chains of fixed-size blocks behind a 512-byte header, with the blocks cached as
 * buffers. ReadChain and WriteChain walk a chain one pinned block at a time, and AllocBlock
 * supplies the blocks a chain lacks. Block numbers start at 1, so 0 means no block, and
 * NextBlockNo is one more than the last block. Header changes are made in memory and flagged, and
 * reach the disk through WriteHeaderChanged; blocks are enciphered and deciphered in SaveToDisk
 * and LoadFromDisk. The block size comes from the data file and the cipher from the owner, so both
 * must be ready before the file is opened.
 */
#include "engine/storage/BlobFile.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "engine/storage/DataEngine.h"

namespace peldan {

namespace {
using TPinnedBlock = THeldBuffer<TBlock>;
}  // namespace

// ---------------------------------------------------------------------------------------------
// TBlock

TBlock::TBlock(TBlobFile* Owner) : TBuffer(Owner), FBlobFile(Owner) {
  SetSize(0);
}

void TBlock::Assign(const TBuffer& Source) {
  if (const auto* B = dynamic_cast<const TBlock*>(&Source)) {
    FHeader = B->FHeader;
    SetSize(B->Size());
  }
  TBuffer::Assign(Source);
}

void TBlock::Clear(int32_t Tag) {
  // This wipes the chain links too, so a caller that still needs NextBlock must read it first, as
  // AllocBlock does.
  FHeader = {};
  SetSize(0);
  TBuffer::Clear(Tag);
}

void TBlock::LoadFromDisk(const uint8_t* Source) {
  const uint32_t Unit = FBlobFile->BlockSize();
  const uint32_t Room = FBlobFile->BlockDataSize();
  // Deciphering works in place, so it runs on a copy and the caller's bytes stay as read.
  std::vector<uint8_t> Image(Source, Source + Unit);
  if (FBlobFile->Encrypted())
    GetEngine().DecryptBuffer(FBlobFile->RequireCipher(), Image.data(), Unit);
  std::memcpy(&FHeader, Image.data(), BlobBlockHeaderSize);
  // A used-byte count beyond the block is damage; only the block's own bytes are kept.
  const uint32_t Used = std::min<uint32_t>(FHeader.DataLength, Room);
  // Only the size is limited; the header keeps the damaged count. With 512-byte blocks (494 bytes
  // of room) and a stored count of 600, Size() is 494 while DataLength() still answers 600.
  SetSize(int32_t(Used));
  if (Used) std::memcpy(Data(), Image.data() + BlobBlockHeaderSize, Used);
  MarkClean();
}

void TBlock::SaveToDisk(uint8_t* Target) {
  const uint32_t Unit = FBlobFile->BlockSize();
  // Zeros the whole unit first, so the space behind the used bytes never carries leftovers of the
  // target buffer to disk.
  std::memset(Target, 0, Unit);
  std::memcpy(Target, &FHeader, BlobBlockHeaderSize);
  const uint32_t Used = std::min<uint32_t>(uint32_t(Size()), FBlobFile->BlockDataSize());
  if (Used) std::memcpy(Target + BlobBlockHeaderSize, Data(), Used);
  if (FBlobFile->Encrypted()) GetEngine().EncryptBuffer(FBlobFile->RequireCipher(), Target, Unit);
  MarkClean();
}

void TBlock::SetDataLength(uint16_t Value) {
  // The largest block, 65536 bytes, leaves 65518 for data, so the limited length fits 16 bits.
  const uint16_t Limited = uint16_t(std::min<uint32_t>(Value, FBlobFile->BlockDataSize()));
  // Both values are compared because they can differ after a damaged block was loaded; equal ones
  // leave the block clean and spare a write.
  if (FHeader.DataLength == Limited && uint32_t(Size()) == Limited) return;
  FHeader.DataLength = Limited;
  SetSize(Limited);
  MarkDirty();
}

void TBlock::SetTotalLength(uint32_t Value) {
  if (FHeader.TotalLength == Value) return;
  FHeader.TotalLength = Value;
  MarkDirty();
}

void TBlock::SetUpdateNo(uint32_t Value) {
  if (FHeader.UpdateNo == Value) return;
  FHeader.UpdateNo = Value;
  MarkDirty();
}

void TBlock::SetPriorBlock(uint32_t Value) {
  if (FHeader.PriorBlock == Value) return;
  FHeader.PriorBlock = Value;
  MarkDirty();
}

void TBlock::SetNextBlock(uint32_t Value) {
  if (FHeader.NextBlock == Value) return;
  FHeader.NextBlock = Value;
  MarkDirty();
}

uint32_t TBlock::ReadData(uint32_t Offset, uint32_t Count, void* Dest) const {
  if (Count > FBlobFile->BlockDataSize()) FBlobFile->Raise(PELDAN_INVALIDBLOBLEN);
  const uint32_t Used = uint32_t(Size());
  // An offset at or past the used bytes gives 0 instead of an error; ReadChain takes a count below
  // what it asked for as damage.
  if (Offset >= Used) return 0;
  Count = std::min(Count, Used - Offset);
  if (Count) std::memcpy(Dest, Data() + Offset, Count);
  return Count;
}

uint32_t TBlock::WriteData(uint32_t Offset, uint32_t Count, const void* Source) {
  const uint32_t Room = FBlobFile->BlockDataSize();
  // Count is tested first, so Room - Count cannot wrap, and the comparison avoids an overflowing
  // Offset + Count.
  if (Count > Room || Offset > Room - Count) FBlobFile->Raise(PELDAN_INVALIDBLOBLEN);
  // Sets the length exactly, so a write ending before the old end shortens the block and drops the
  // bytes behind it.
  SetDataLength(uint16_t(Offset + Count));
  if (Count) std::memcpy(Data() + Offset, Source, Count);
  // Needed although SetDataLength marks too: that call returns early when the length stays the
  // same, and the new bytes would then not count as a change.
  MarkDirty();
  return Count;
}

// ---------------------------------------------------------------------------------------------
// TBlobFile

TBlobFile::TBlobFile(TTableFileOwner* Owner, TDataFile* DataFile, bool InMemory)
    : TBufferedFile(Owner, InMemory), FOwner(Owner), FDataFile(DataFile) {}

TBlobFile::~TBlobFile() = default;

std::string TBlobFile::GetFileName() const {
  return FOwner ? FOwner->TableName() : TEngineFile::GetFileName();
}

void TBlobFile::Raise(uint16_t Code) const {
  const std::string Name = GetFileName();
  GetEngine().RaiseError(Code, TErrorArgs{.Table = Name});
}

TCryptoContext& TBlobFile::RequireCipher() const {
  TCryptoContext* C = Cipher();
  if (!C) Raise(PELDAN_NOTSUFFTABLERIGHTS);
  return *C;
}

TCryptoContext* TBlobFile::Cipher() const {
  return FOwner ? FOwner->Cipher() : nullptr;
}

uint32_t TBlobFile::BlockSize() const {
  const uint32_t S = FDataFile ? FDataFile->BlobBlockSize() : 0;
  // Without a data file the size is 0 and is raised to 64, so callers can divide by the result.
  return std::clamp(S, MinBlobBlockSize, MaxBlobBlockSize);
}

void TBlobFile::OpenFile() {
  TBufferedFile::OpenFile();
  // From here the file is open, so a failed check must close it again before the error goes on to
  // the caller.
  try {
    std::memset(&FHeader, 0, sizeof FHeader);
    const uint32_t S = FDataFile ? FDataFile->BlobBlockSize() : 0;
    if (!AnyBlockSize && (S < MinBlobBlockSize || S > MaxBlobBlockSize))
      Raise(PELDAN_HEADERCORRUPT);
    if (Encrypted() && !Cipher()) Raise(PELDAN_NOTSUFFTABLERIGHTS);
    if (GetSize() < TableHeaderSize) Raise(PELDAN_HEADERCORRUPT);
    ReadHeader();
    if (uint16_t Code = TableFileHeaderError(reinterpret_cast<const uint8_t*>(&FHeader)))
      Raise(Code);
    ResetBuffers();
  } catch (...) {
    TBufferedFile::CloseFile();
    throw;
  }
}

void TBlobFile::CloseFile() {
  TBufferedFile::CloseFile();
}

void TBlobFile::CreateFile() {
  const uint32_t S = FDataFile ? FDataFile->BlobBlockSize() : 0;
  // Checked before the base class creates anything, so a refused block size leaves no new file
  // behind.
  if (S < MinBlobBlockSize || S > MaxBlobBlockSize) Raise(PELDAN_BLOBLIMIT);
  TBufferedFile::CreateFile();
  std::memset(&FHeader, 0, sizeof FHeader);
  FHeader.Version = CurrentTableVersion;
  std::memcpy(FHeader.Signature, GetEngine().SignatureDigest().data(), 16);
  // The next number to hand out is 1: the file has no blocks yet.
  FHeader.NextBlockNo = 1;
  Changed();
  ResetBuffers();
}

std::unique_ptr<TBuffer> TBlobFile::NewBuffer() {
  return std::make_unique<TBlock>(this);
}

void TBlobFile::RaiseCorrupt() {
  Raise(PELDAN_MEMOCORRUPT);
}

void TBlobFile::CheckMaxSize() {
  // This is the length after one more block, not the present one: with NextBlockNo 3 and 512-byte
  // blocks, two blocks exist (1536 bytes) and the result is 2048.
  const uint64_t Size = TableHeaderSize + uint64_t(FHeader.NextBlockNo) * BlockSize();
  if (Size > GetEngine().MaxFileSize()) Raise(PELDAN_TABLEFULL);
}

void TBlobFile::IncBlockCount() {
  ++FHeader.NextBlockNo;
  Changed();
}

void TBlobFile::SetLastBufferNo(int32_t N) {
  FHeader.NextBlockNo = uint32_t(N) + 1;
  // A free chain whose head lies past the new end is dropped whole, as following it would lead
  // outside the file.
  if (FHeader.FirstFreeBlock > uint32_t(N)) FHeader.FirstFreeBlock = 0;
  Changed();
}

int32_t TBlobFile::MaxBufferCount() {
  const TDataEngine& E = GetEngine();
  const int32_t Count = std::max<int32_t>(1, E.MaxTableBlobBufferCount);
  const uint32_t Room = BlockDataSize();
  if (Room == 0) return Count;
  // Divides the byte budget by the cost of one cached block, its data plus its object. The result
  // stays between 1 and the configured count, so a tiny budget still leaves one buffer.
  const int64_t N =
      int64_t(std::max(0, E.MaxTableBlobBufferSize)) / (Room + int64_t(sizeof(TBlock)));
  return int32_t(std::clamp<int64_t>(N, 1, Count));
}

void TBlobFile::ReadHeader() {
  uint8_t Bytes[TableHeaderSize];
  {
    TFileAccess Access(*this);
    Seek(0, 0);
    ReadBuffer(Bytes, TableHeaderSize);
  }
  if (Encrypted()) {
    TCryptoContext* C = Cipher();
    if (!C) Raise(PELDAN_NOTSUFFTABLERIGHTS);
    GetEngine().DecryptBuffer(*C, Bytes, TableHeaderSize);
  }
  std::memcpy(&FHeader, Bytes, TableHeaderSize);
  // The flag is part of the disk image, and WriteHeaderChanged copies the header while it is still
  // set. Without this reset, a header just read would look unsaved.
  FHeader.HeaderChanged = 0;
}

bool TBlobFile::WriteHeaderChanged(bool Force) {
  if (!Force && !HeaderChanged()) return false;
  // Raised before the copy is taken, so the new count reaches the disk and RefreshHeaderChanged
  // can notice it in another user's object.
  ++FHeader.ChangeCount;
  uint8_t Bytes[TableHeaderSize];
  // Enciphers a copy, since FHeader has to stay readable in memory.
  std::memcpy(Bytes, &FHeader, TableHeaderSize);
  if (Encrypted()) {
    TCryptoContext* C = Cipher();
    if (!C) Raise(PELDAN_NOTSUFFTABLERIGHTS);
    GetEngine().EncryptBuffer(*C, Bytes, TableHeaderSize);
  }
  BeforeOverwrite(0, TableHeaderSize);
  {
    TFileAccess Access(*this);
    Seek(0, 0);
    WriteBuffer(Bytes, TableHeaderSize);
  }
  if (FOwner) FOwner->MarkWritten();
  FHeader.HeaderChanged = 0;
  return true;
}

void TBlobFile::MarkChanged() {
  // The count rises here and again when the header is written; that does no harm, as
  // RefreshHeaderChanged only asks whether it differs.
  ++FHeader.ChangeCount;
  Changed();
  if (FOwner) FOwner->MarkWritten();
}

void TBlobFile::InitHeader() {
  TBufferedFile::InitHeader();
  FHeader.Version = CurrentTableVersion;
  FHeader.ChangeCount = 0;
  FHeader.NextBlockNo = 1;
  FHeader.FirstFreeBlock = 0;
  Changed();
}

bool TBlobFile::RefreshHeaderChanged() {
  const uint32_t Before = FHeader.ChangeCount;
  // Replaces the whole header in memory, so header changes not yet written are lost here.
  ReadHeader();
  return FHeader.ChangeCount != Before;
}

void TBlobFile::CopyHeader(uint8_t* Target) const {
  std::memcpy(Target, &FHeader, TableHeaderSize);
}

void TBlobFile::LoadHeaderImage(const uint8_t* Bytes) {
  std::memcpy(&FHeader, Bytes, TableHeaderSize);
  FHeader.HeaderChanged = 0;
}

void TBlobFile::SetFirstFreeBlock(uint32_t Value) {
  if (FHeader.FirstFreeBlock == Value) return;
  FHeader.FirstFreeBlock = Value;
  Changed();
}

bool TBlobFile::FreePointerValid() const {
  if (FHeader.NextBlockNo == 1) return FHeader.FirstFreeBlock == 0;
  // With NextBlockNo 5 the pointer may be 0 (no free block) up to 4, the last block.
  return FHeader.FirstFreeBlock <= uint64_t(FHeader.NextBlockNo) - 1;
}

void TBlobFile::CheckHeader() {
  if (!FreePointerValid()) Raise(PELDAN_HEADERCORRUPT);
}

bool TBlobFile::SizeMatchesHeader() {
  const uint64_t Blocks = FHeader.NextBlockNo ? uint64_t(FHeader.NextBlockNo) - 1 : 0;
  return GetSize() == TableHeaderSize + Blocks * BlockSize();
}

// Tests a guessed block size by its links: if block 3 names 4 as its next, block 4 should name 3
// as its prior. Each pair is one vote and the majority decides, so a few damaged links do not
// spoil the answer; a tie counts as false.
std::optional<bool> TBlobFile::BlocksLinkAt(uint32_t Size) {
  if (Size < MinBlobBlockSize || Size > MaxBlobBlockSize || Encrypted()) return false;
  const uint64_t Length = GetSize();
  if (Length <= TableHeaderSize || FHeader.NextBlockNo <= 1) return std::nullopt;
  // Enough blocks to tell a size by, without reading a large file whole.
  const uint64_t Blocks = std::min<uint64_t>(
      {uint64_t(FHeader.NextBlockNo) - 1, (Length - TableHeaderSize) / Size, 4096});
  std::vector<TBlobBlockHeader> Heads(Blocks);
  {
    TFileAccess Access(*this);
    for (uint64_t N = 0; N < Blocks; ++N) {
      Seek(0, int64_t(TableHeaderSize + N * Size));
      ReadBuffer(&Heads[N], BlobBlockHeaderSize);
    }
  }
  uint64_t Agree = 0, Disagree = 0;
  for (uint64_t N = 0; N < Blocks; ++N) {
    const TBlobBlockHeader& H = Heads[N];
    if (H.DataLength > Size - BlobBlockHeaderSize) return false;
    // Skips chain ends and links that leave the sample, as their partner was not read.
    if (H.NextBlock == 0 || H.NextBlock > Blocks) continue;
    // Heads counts from 0 and block numbers from 1, hence the shift on both sides.
    if (Heads[H.NextBlock - 1].PriorBlock == N + 1)
      ++Agree;
    else
      ++Disagree;
  }
  if (Agree == 0 && Disagree == 0) return std::nullopt;
  return Agree > Disagree;
}

uint32_t TBlobFile::BlockSizeByLength() {
  const uint64_t Length = GetSize();
  if (Encrypted() || Length <= TableHeaderSize || FHeader.NextBlockNo <= 1) return 0;
  const uint64_t Span = Length - TableHeaderSize;
  const uint64_t Blocks = uint64_t(FHeader.NextBlockNo) - 1;
  // With a length of 2048 and NextBlockNo 4, the 1536 bytes behind the header shared by 3 blocks
  // give 512. A remainder means that length and count do not belong together, so no size is given.
  if (Span % Blocks != 0) return 0;
  const uint64_t Size = Span / Blocks;
  if (Size < MinBlobBlockSize || Size > MaxBlobBlockSize) return 0;
  return uint32_t(Size);
}

bool TBlobFile::CutPastLastBlock() {
  const uint32_t Block = BlockSize();
  const uint64_t Size = GetSize();
  if (Size < TableHeaderSize) return false;
  const uint64_t Claimed =
      TableHeaderSize + (FHeader.NextBlockNo ? uint64_t(FHeader.NextBlockNo) - 1 : 0) * Block;
  const uint64_t Blocks = (Size - TableHeaderSize) / Block;
  // Keeps the smaller of what the header claims and the whole blocks present. For 512-byte blocks
  // and a length of 2148, three whole blocks are there: NextBlockNo 3 keeps 1536 bytes and leaves
  // the header alone, while NextBlockNo 6 keeps 2048 and lowers the count to 4.
  const uint64_t Keep = std::min(Claimed, TableHeaderSize + Blocks * Block);
  bool Counted = false;
  if (Keep < Claimed) {
    // No record can refer to what was never on disk; the header counts what is there.
    FHeader.NextBlockNo = uint32_t(Blocks + 1);
    if (FHeader.FirstFreeBlock > Blocks) FHeader.FirstFreeBlock = 0;
    Changed();
    Counted = true;
  }
  if (Size != Keep) {
    {
      TFileAccess Access(*this);
      Seek(0, int64_t(Keep));
      // A write of no bytes cuts the file at the position just sought.
      WriteBuffer(nullptr, 0);
    }
    if (FOwner) FOwner->MarkWritten();
  }
  return Counted;
}

bool TBlobFile::VerifyHeader(const TVerifyLog& Log, bool VerifyOnly) {
  bool Valid = true;
  auto Report = [&](const std::string& Text) {
    // A finding makes the result false even when it is repaired at once, so false does not mean
    // that the header is still bad.
    Valid = false;
    if (Log) Log(VerifyOnly ? Text : Text + ", error fixed");
  };
  const uint32_t Block = BlockSize();
  uint64_t Size = GetSize();
  if (Size > TableHeaderSize && (Size - TableHeaderSize) % Block != 0) {
    const uint64_t Remainder = (Size - TableHeaderSize) % Block;
    Report("BLOB blocks not aligned on even block size boundaries");
    if (!VerifyOnly) {
      {
        TFileAccess Access(*this);
        Seek(2, -int64_t(Remainder));
        WriteBuffer(nullptr, 0);
      }
      if (ForceFlush()) FlushOS();
      // Keeps the local size in step with the cut, as the block count below is worked out from it.
      Size -= Remainder;
    }
  }
  const uint64_t Blocks = Size > TableHeaderSize ? (Size - TableHeaderSize) / Block : 0;
  // The count is settled before the free pointer is tested, because FreePointerValid measures the
  // pointer against NextBlockNo.
  if (uint64_t(FHeader.NextBlockNo) != Blocks + 1) {
    Report("Physical BLOB block count not correct");
    if (!VerifyOnly) FHeader.NextBlockNo = uint32_t(Blocks + 1);
  }
  if (!FreePointerValid()) {
    Report("Invalid free BLOB block pointer in header");
    if (!VerifyOnly) FHeader.FirstFreeBlock = 0;
  }
  if (!VerifyOnly) {
    // A repair run stamps the version and flags the header even when nothing was found, so the
    // header gets written.
    FHeader.Version = CurrentTableVersion;
    Changed();
  }
  return Valid;
}

// ---------------------------------------------------------------------------------------------
// Chains

TBlock* TBlobFile::GetBlock(TDataCursor* Cursor, uint32_t N, bool& Current) {
  TBuffer* B = nullptr;
  Current = GetBuffer(Cursor, 0, B, kDirectionForward, true, int32_t(N));
  // The cast holds because NewBuffer makes nothing but TBlock objects for this file.
  return static_cast<TBlock*>(B);
}

TBlock* TBlobFile::AllocBlock(TDataCursor* Cursor) {
  const uint32_t Last = uint32_t(std::max(0, LastBufferNo()));
  uint32_t N = FHeader.FirstFreeBlock;
  if (N > Last) N = 0;  // a damaged head: grow the file instead of trusting it
  bool Current = true;
  // Asking for the number after the last one is how the file grows by a block.
  TBlock* B = GetBlock(Cursor, N ? N : Last + 1, Current);
  if (!B) RaiseCorrupt();
  if (N) {
    // Must be read before Clear below wipes the link. With head 7 linking to 4, block 7 is handed
    // out and 4 becomes the new head.
    uint32_t Next = B->NextBlock();
    // A link past the end or back to the block itself would hand the block out twice.
    if (Next > Last || Next == N) Next = 0;
    SetFirstFreeBlock(Next);
  }
  B->Clear();
  B->MarkDirty();
  return B;
}

bool TBlobFile::ReadChain(TDataCursor* Cursor, uint32_t First, uint32_t UpdateNo,
                          std::vector<uint8_t>& Data) {
  if (First == 0) {
    Data.clear();
    return true;
  }
  const uint32_t Last = uint32_t(std::max(0, LastBufferNo()));
  if (First > Last) RaiseCorrupt();
  const uint32_t Room = BlockDataSize();
  TPinnedBlock B;
  bool Current = true;
  // The first block, read alone, tells how many follow.
  B.Reset(GetBlock(Cursor, First, Current));
  // Tested before the block is touched: a changed table makes the caller's record out of date,
  // which is an answer and not an error.
  if (!Current) return false;
  if (B->UpdateNo() != UpdateNo) return false;
  const uint32_t Total = B->TotalLength();
  // More bytes than the whole file holds cannot be found: refused before anything is allocated.
  if (Total > uint64_t(Last) * Room) Raise(PELDAN_ENDOFBLOB);
  // Grown block by block, so a damaged length costs no more memory than the blocks found.
  std::vector<uint8_t> Result;
  // The reservation stops at 1 MiB, so a false total cannot claim much memory up front.
  Result.reserve(std::min<uint32_t>(Total, 1u << 20));
  // Remembers the blocks visited, so a chain that loops back is reported instead of followed
  // forever.
  std::set<uint32_t> Seen{First};
  uint32_t Done = 0;
  while (true) {
    // With 494 bytes of room, a total of 1200 is read as 494, 494 and 212. A total of 0 ends after
    // the first block with an empty result.
    const uint32_t Piece = std::min(Room, Total - Done);
    Result.resize(size_t(Done) + Piece);
    // A block holding fewer bytes than its place in the chain needs is damage, not zeros.
    if (B->ReadData(0, Piece, Result.data() + Done) < Piece) RaiseCorrupt();
    Done += Piece;
    if (Done >= Total) break;
    const uint32_t Next = B->NextBlock();
    if (Next == 0) break;
    if (Next > Last || !Seen.insert(Next).second) RaiseCorrupt();
    // The blocks still needed, read at once when they lie one after the other.
    FChainReadAhead = int32_t(std::min<uint64_t>((uint64_t(Total - Done) + Room - 1) / Room,
                                                 uint64_t(std::max(1, Capacity() / 2))));
    TBlock* N;
    try {
      N = GetBlock(Cursor, Next, Current);
    } catch (...) {
      // The count must fall back to 1 on failure too, or later reads of single blocks would go on
      // reading ahead.
      FChainReadAhead = 1;
      throw;
    }
    FChainReadAhead = 1;
    if (!Current) return false;
    B.Reset(N);
    // B accounts for one pin; a second means the block is also held elsewhere, which is treated as
    // a broken chain.
    if (B->PinCount() > 1) RaiseCorrupt();
  }
  if (Done < Total) Raise(PELDAN_ENDOFBLOB);
  // Data is replaced only here, after the whole chain was read, so a false result or an error
  // leaves the caller's bytes alone.
  Data = std::move(Result);
  return true;
}

uint32_t TBlobFile::WriteChain(TDataCursor* Cursor, uint32_t First, uint32_t UpdateNo,
                               const uint8_t* Data, uint32_t Size) {
  const uint32_t Room = BlockDataSize();
  TPinnedBlock B;
  bool Current = true;
  if (First) {
    if (First > uint32_t(std::max(0, LastBufferNo()))) RaiseCorrupt();
    B.Reset(GetBlock(Cursor, First, Current));
    if (!B.Get()) RaiseCorrupt();
  } else {
    B.Reset(AllocBlock(Cursor));
    First = uint32_t(B->BufferNo());
  }
  B->SetUpdateNo(UpdateNo);
  B->SetTotalLength(Size);
  std::set<uint32_t> Seen{First};
  uint32_t Done = 0;
  while (true) {
    const uint32_t Piece = std::min(Room, Size - Done);
    B->WriteData(0, Piece, Data + Done);
    Done += Piece;
    // Stops without cutting the chain: when the value got shorter, the later blocks stay linked
    // and are reused if it grows again. Readers go by the total length and do not reach them.
    if (Done >= Size) break;
    const uint32_t Prior = uint32_t(B->BufferNo());
    uint32_t Next = B->NextBlock();
    TBlock* N;
    if (Next) {
      if (Next > uint32_t(std::max(0, LastBufferNo())) || !Seen.insert(Next).second) RaiseCorrupt();
      N = GetBlock(Cursor, Next, Current);
      if (!N) RaiseCorrupt();
      if (N->PinCount() > 1) {
        // B does not hold N yet, so its pin has to be given back by hand before raising.
        N->Unpin();
        RaiseCorrupt();
      }
    } else {
      N = AllocBlock(Cursor);
      Next = uint32_t(N->BufferNo());
      // A damaged free chain can hand out a block this chain already uses; writing to it would
      // overwrite bytes just stored.
      if (!Seen.insert(Next).second) {
        N->Unpin();
        RaiseCorrupt();
      }
      // Must happen while B is still the earlier block, before Reset moves it on to N.
      B->SetNextBlock(Next);
    }
    B.Reset(N);
    B->SetPriorBlock(Prior);
    // A reused block may once have headed a chain; zeros clear its old update number and total,
    // which belong to first blocks only.
    B->SetUpdateNo(0);
    B->SetTotalLength(0);
  }
  return First;
}

}  // namespace peldan
