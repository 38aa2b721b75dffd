#pragma once
// The BLOB file of a table: a header, then blocks of the data file's BLOB block size, each with
// an 18-byte block header. A BLOB is a chain of blocks; its first block carries the total length
// and the update number that the record's field expects. Blocks are taken from a free chain
// before the file grows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/DataFile.h"

namespace peldan {

inline constexpr uint32_t BlobBlockHeaderSize = 18;
inline constexpr uint32_t MinBlobBlockSize = 64;
inline constexpr uint32_t MaxBlobBlockSize = 65536;

#pragma pack(push, 1)

struct TBlobFileHeader {
  uint32_t ChangeCount;
  uint8_t Reserved4[4];
  uint8_t Version;
  uint8_t Signature[16];
  uint32_t FirstFreeBlock;
  uint32_t NextBlockNo;
  uint8_t HeaderChanged;
  uint8_t Reserved34[478];
};

struct TBlobBlockHeader {
  uint32_t PriorBlock;
  uint32_t NextBlock;  // or the next free block
  uint16_t DataLength;
  uint32_t UpdateNo;     // first block only
  uint32_t TotalLength;  // first block only
};

#pragma pack(pop)

static_assert(sizeof(TBlobFileHeader) == TableHeaderSize);
static_assert(offsetof(TBlobFileHeader, HeaderChanged) == 33);
static_assert(sizeof(TBlobBlockHeader) == BlobBlockHeaderSize);

class TBlobFile;

// The cached image of one block; its number is the block number, its data the bytes used.
class TBlock : public TBuffer {
 public:
  explicit TBlock(TBlobFile* Owner);

  void Assign(const TBuffer& Source) override;
  void Clear(int32_t Tag = 0) override;
  void LoadFromDisk(const uint8_t* Source) override;
  void SaveToDisk(uint8_t* Target) override;

  uint16_t DataLength() const { return FHeader.DataLength; }
  // Also sizes the data to that length (new bytes zero).
  void SetDataLength(uint16_t Value);
  uint32_t TotalLength() const { return FHeader.TotalLength; }
  void SetTotalLength(uint32_t Value);
  uint32_t UpdateNo() const { return FHeader.UpdateNo; }
  void SetUpdateNo(uint32_t Value);
  uint32_t PriorBlock() const { return FHeader.PriorBlock; }
  void SetPriorBlock(uint32_t Value);
  uint32_t NextBlock() const { return FHeader.NextBlock; }
  void SetNextBlock(uint32_t Value);

  // Count bytes from Offset, no more than the block holds; 10029 when Count exceeds a block's
  // room. Returns the count copied.
  uint32_t ReadData(uint32_t Offset, uint32_t Count, void* Dest) const;
  // The block then holds Offset + Count bytes; 10029 when they do not fit a block.
  uint32_t WriteData(uint32_t Offset, uint32_t Count, const void* Source);

 private:
  TBlobFile* FBlobFile;
  TBlobBlockHeader FHeader{};
};

class TBlobFile : public TBufferedFile {
 public:
  // The block size and the cipher come from the table's data file, which is opened first.
  TBlobFile(TTableFileOwner* Owner, TDataFile* DataFile, bool InMemory = false);
  ~TBlobFile() override;

  std::string GetFileName() const override;
  void OpenFile() override;
  void CloseFile() override;
  void CreateFile() override;

  std::unique_ptr<TBuffer> NewBuffer() override;
  uint32_t BufferObjectSize() override { return sizeof(TBlock); }
  [[noreturn]] void RaiseCorrupt() override;
  void CheckMaxSize() override;
  void IncBlockCount() override;
  void SetLastBufferNo(int32_t N) override;
  int32_t MaxBufferCount() override;
  int32_t FlushThreshold() override { return 1; }
  uint32_t BufferSize() override { return BlockSize(); }
  uint32_t BufferDataSize() override { return BlockDataSize(); }
  uint64_t DataOffset() override { return TableHeaderSize; }
  int32_t LastBufferNo() override { return int32_t(FHeader.NextBlockNo - 1); }
  uint32_t GetChangeCount() override { return FHeader.ChangeCount; }
  int32_t CacheSearchDepth() override { return 4; }
  int32_t CacheGrowthStep() override { return 32; }
  // While a chain is read: the blocks it still needs; else 1.
  int32_t ReadAheadCount(TDataCursor*, int) override { return FChainReadAhead; }
  void ReadHeader() override;
  void WriteHeader(bool Force) override { WriteHeaderChanged(Force); }
  bool WriteHeaderChanged(bool Force);
  void MarkChanged() override;
  void InitHeader() override;
  // 8961 when the free block pointer is invalid.
  void CheckHeader() override;
  // Whether the file holds exactly the blocks the header counts.
  bool SizeMatchesHeader();
  // Fits the blocks to the header after a crash: blocks past NextBlockNo - 1 (written before a
  // header that never came) and a partial block are cut; a file ending early lowers the count.
  // Returns whether the header changed.
  bool CutPastLastBlock();
  bool VerifyHeader(const TVerifyLog& Log, bool VerifyOnly);
  void RefreshHeader() override { RefreshHeaderChanged(); }
  bool RefreshHeaderChanged();

  const TBlobFileHeader& Header() const { return FHeader; }
  void CopyHeader(uint8_t* Target) const;
  // A remote table's header as the server sent it.
  void LoadHeaderImage(const uint8_t* Bytes);
  bool HeaderChanged() const { return FHeader.HeaderChanged != 0; }
  uint32_t NextBlockNo() const { return FHeader.NextBlockNo; }
  // The block a new chain gets: the first free one, else the next to append.
  uint32_t FirstFreeBlock() const {
    return FHeader.FirstFreeBlock ? FHeader.FirstFreeBlock : FHeader.NextBlockNo;
  }
  void SetFirstFreeBlock(uint32_t Value);
  // The data file's block size; one outside 64 to 65536 is refused on open and create and read
  // here as the nearest bound, so no arithmetic ever runs on it.
  uint32_t BlockSize() const;
  // Set while the table is opened to be verified or repaired: a block size outside the bounds
  // is then the header check's finding, not a refusal of the open.
  bool AnyBlockSize = false;
  // The block size the file's own header and length give; 0 when they tell none (no blocks, a
  // length no count divides, an enciphered file).
  uint32_t BlockSizeByLength();
  // Whether the blocks read at Size link up as chains do: True when links agree, False when a
  // block's lengths or links do not fit or disagree, empty when no block links to another.
  std::optional<bool> BlocksLinkAt(uint32_t Size);
  uint32_t BlockDataSize() const {
    const uint32_t S = BlockSize();
    return S > BlobBlockHeaderSize ? S - BlobBlockHeaderSize : 0;
  }

  // A block for a chain, pinned and cleared: the head of the free chain, else a new one.
  TBlock* AllocBlock(TDataCursor* Cursor);
  // The stored bytes of the BLOB whose first block is First, when that block carries UpdateNo.
  // False (Data untouched) when the table changed or the block carries another update number:
  // the record is out of date. A broken chain, or a block short of its bytes, raises 8963; a
  // chain that ends early 8711.
  bool ReadChain(TDataCursor* Cursor, uint32_t First, uint32_t UpdateNo,
                 std::vector<uint8_t>& Data);
  // Writes the bytes into the chain that starts at First (0: a new chain), reusing its blocks
  // and appending blocks when it is too short; the first block gets UpdateNo and the total
  // length. Returns the first block.
  uint32_t WriteChain(TDataCursor* Cursor, uint32_t First, uint32_t UpdateNo, const uint8_t* Data,
                      uint32_t Size);

  TTableFileOwner* Owner() const { return FOwner; }
  TCryptoContext* Cipher() const;
  // The table's cipher; 10498 when it is missing, so nothing is written or read in clear.
  TCryptoContext& RequireCipher() const;
  bool Encrypted() const { return FDataFile && FDataFile->Encrypted(); }
  [[noreturn]] void Raise(uint16_t Code) const;

 private:
  void Changed() { FHeader.HeaderChanged = 1; }
  bool FreePointerValid() const;
  bool ForceFlush() const { return FOwner && FOwner->ForceBufferFlush(); }
  TBlock* GetBlock(TDataCursor* Cursor, uint32_t N, bool& Current);

  TTableFileOwner* FOwner;
  TDataFile* FDataFile;
  TBlobFileHeader FHeader{};
  int32_t FChainReadAhead = 1;
};

}  // namespace peldan
