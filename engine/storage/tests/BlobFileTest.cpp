/*
 * Exercises a BLOB file through its chains of fixed-size blocks: writing, rereading, reuse,
 * damage, header repair and encryption. The fixture sets up a data file first, because the BLOB
 * file takes its block size from that file's settings, then a BLOB file with 512-byte blocks
 * behind a 512-byte header. Tests write chains through the file object, push them out with Reopen,
 * and then inspect the raw bytes or replace them while the file is closed, so that the next open
 * meets the altered content. The last test covers the BLOB buffer object on its own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "engine/storage/BlobBuffer.h"
#include "engine/storage/BlobFile.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/tests/TableFilesTestUtil.h"

namespace peldan {
namespace {

using namespace tabletest;

constexpr uint8_t Blob = 3;

// The bytes repeat every 256 positions while a block holds 494, so neighbouring blocks start 130
// apart (494 * 7 mod 256) and a swapped or repeated block shows in a comparison.
std::vector<uint8_t> Pattern(size_t N) {
  std::vector<uint8_t> V(N);
  for (size_t I = 0; I < N; ++I) V[I] = uint8_t(I * 7 + 3);
  return V;
}

// Copies instead of casting because fields such as BlockAt(3) + 10 = 1546 are not aligned to four
// bytes. The caller must make sure that At + 4 lies within B.
uint32_t U32(const std::vector<uint8_t>& B, size_t At) {
  uint32_t V;
  std::memcpy(&V, B.data() + At, 4);
  return V;
}

class BlobFileTest : public ::testing::Test {
 protected:
  BlobFileTest() {
    Data.FileName = DataName;
    Blobs.FileName = BlobName;
    Data.CreateFile();
    Data.SetTableSettings({.BlobBlockSize = 512});
    auto Fields = Layout({Field("Memo", Blob)});
    Data.SetDefinitions(Fields.data(), Fields.size());
    Data.WriteHeader(false);
    Data.WriteDefinitions();
    Blobs.CreateFile();
    Blobs.WriteHeader(false);
  }
  ~BlobFileTest() override {
    Blobs.CloseFile();
    Data.CloseFile();
    DeleteIfExists(DataName);
    DeleteIfExists(BlobName);
  }
  // Puts cached blocks and the header on disk before closing, so that ReadAll sees the chains just
  // written and the block count is taken from the file again.
  void Reopen() {
    Blobs.FlushBuffers(false);
    Blobs.WriteHeader(false);
    Blobs.CloseFile();
    Blobs.OpenFile();
    Blobs.CheckHeader();
  }
  // A false result means that the chain carries another update number; it fails the test but does
  // not stop it, and Out is returned as it stands.
  std::vector<uint8_t> Read(uint32_t First, uint32_t UpdateNo) {
    std::vector<uint8_t> Out;
    EXPECT_TRUE(Blobs.ReadChain(nullptr, First, UpdateNo, Out));
    return Out;
  }
  // Block numbers start at 1, so block 3 begins at 512 + 2 * 512 = 1536. N = 0 would wrap.
  size_t BlockAt(uint32_t N) const { return 512 + size_t(N - 1) * 512; }

  std::string DataName = FreshName(".dat");
  std::string BlobName = FreshName(".blb");
  // Declared in order of dependence: Blobs points to Data and both point to Owner, so destruction
  // in reverse order keeps each target alive long enough.
  TStubOwner Owner;
  TDataFile Data{&Owner, TestFilesInMemory};
  TBlobFile Blobs{&Owner, &Data, TestFilesInMemory};
};

TEST_F(BlobFileTest, ChainsTakeAsManyBlocksAsTheirBytesNeed) {
  EXPECT_EQ(Blobs.BlockDataSize(), 494u);
  // 988 is exactly two blocks of 494 bytes and 989 needs a third for its last byte, so the chains
  // take blocks 1-2 and 3-5.
  const auto Two = Pattern(988);
  const auto Three = Pattern(989);
  const uint32_t A = Blobs.WriteChain(nullptr, 0, 11, Two.data(), 988);
  const uint32_t B = Blobs.WriteChain(nullptr, 0, 12, Three.data(), 989);
  EXPECT_EQ(A, 1u);
  EXPECT_EQ(B, 3u);
  Reopen();
  EXPECT_EQ(Blobs.NextBlockNo(), 6u);
  EXPECT_EQ(Read(A, 11), Two);
  EXPECT_EQ(Read(B, 12), Three);

  const auto F = ReadAll(BlobName);
  ASSERT_EQ(F.size(), 512u + 5 * 512u);
  // First block: no prior, next 4, 494 bytes, update number, total length.
  EXPECT_EQ(U32(F, BlockAt(3)), 0u);
  EXPECT_EQ(U32(F, BlockAt(3) + 4), 4u);
  // The length is two bytes, low byte first: 494 is 238 + 1 * 256.
  EXPECT_EQ(F[BlockAt(3) + 8] | F[BlockAt(3) + 9] << 8, 494);
  EXPECT_EQ(U32(F, BlockAt(3) + 10), 12u);
  EXPECT_EQ(U32(F, BlockAt(3) + 14), 989u);
  // Last block: prior 4, no next, one byte, no update number or total.
  EXPECT_EQ(U32(F, BlockAt(5)), 4u);
  EXPECT_EQ(U32(F, BlockAt(5) + 4), 0u);
  EXPECT_EQ(F[BlockAt(5) + 8], 1);
  EXPECT_EQ(U32(F, BlockAt(5) + 10), 0u);
  EXPECT_EQ(U32(F, BlockAt(5) + 14), 0u);
  // The content follows 18 bytes of block fields, which is why 512 - 18 = 494 bytes fit.
  EXPECT_EQ(F[BlockAt(5) + 18], Three.back());
}

// The first block of a chain is read alone; the rest, lying one after the other, with one read.
TEST_F(BlobFileTest, TheRestOfAChainIsReadAhead) {
  // 1986 bytes fill four blocks and put 10 bytes in a fifth. The other chain lies right behind in
  // block 6, so reading too far would show as a sixth cached block.
  const auto Five = Pattern(494 * 4 + 10);
  const auto Other = Pattern(100);
  const uint32_t A = Blobs.WriteChain(nullptr, 0, 7, Five.data(), uint32_t(Five.size()));
  Blobs.WriteChain(nullptr, 0, 8, Other.data(), uint32_t(Other.size()));
  Reopen();
  Blobs.ResetBuffers();
  EXPECT_EQ(Read(A, 7), Five);
  EXPECT_EQ(Blobs.SystemReads, 2u);
  EXPECT_EQ(Blobs.CachedCount(), 5) << "never past the chain's own blocks";
  EXPECT_EQ(Blobs.ReadAheadCount(nullptr, kDirectionForward), 1) << "only while a chain is read";
}

TEST_F(BlobFileTest, RewritingReusesTheChainAndFreeBlocksComeFirst) {
  // 1400 bytes need three blocks, as two hold only 988, so the next new block is number 4.
  const auto Big = Pattern(1400);
  const uint32_t A = Blobs.WriteChain(nullptr, 0, 1, Big.data(), 1400);
  const auto Small = Pattern(10);
  EXPECT_EQ(Blobs.WriteChain(nullptr, A, 2, Small.data(), 10), A);
  EXPECT_EQ(Blobs.NextBlockNo(), 4u) << "a shrunk BLOB keeps its blocks";
  EXPECT_EQ(Blobs.WriteChain(nullptr, A, 3, Big.data(), 1400), A);
  EXPECT_EQ(Blobs.NextBlockNo(), 4u) << "and grows into them again";
  EXPECT_EQ(Read(A, 3), Big);
  std::vector<uint8_t> Out;
  EXPECT_FALSE(Blobs.ReadChain(nullptr, A, 2, Out)) << "another writer's update number";

  // Blocks 2 and 3 made a free chain: a new BLOB takes them before the file grows.
  Blobs.SetFirstFreeBlock(2);
  TBlock* Free = Blobs.AllocBlock(nullptr);
  EXPECT_EQ(Free->BufferNo(), 2);
  EXPECT_EQ(Free->DataLength(), 0u) << "a taken block is cleared";
  EXPECT_EQ(uint32_t(Blobs.Header().FirstFreeBlock), 3u);
  Blobs.ReleaseBuffer(Free);
}

TEST_F(BlobFileTest, BrokenChainsRaiseInsteadOfLoopingOrOverreading) {
  const auto Bytes = Pattern(1200);
  const uint32_t A = Blobs.WriteChain(nullptr, 0, 5, Bytes.data(), 1200);
  Reopen();
  // Each patch starts from the current file, so changes add up until another patch undoes them. It
  // writes four bytes at a time, with the file closed so that no cached block hides the change.
  auto Patch = [&](size_t At, uint32_t V) {
    auto F = ReadAll(BlobName);
    std::memcpy(F.data() + At, &V, 4);
    Blobs.CloseFile();
    WriteAll(BlobName, F);
    Blobs.OpenFile();
  };
  // 0 means that nothing was raised; the result of ReadChain itself is not looked at.
  auto Code = [&] {
    std::vector<uint8_t> Out;
    return ErrorCodeOf([&] { Blobs.ReadChain(nullptr, A, 5, Out); });
  };
  const auto Original = ReadAll(BlobName);
  Patch(BlockAt(2) + 4, 2);  // block 2 links to itself
  EXPECT_EQ(Code(), PELDAN_MEMOCORRUPT);
  Patch(BlockAt(2) + 4, 1);  // back to the first block
  EXPECT_EQ(Code(), PELDAN_MEMOCORRUPT);
  Patch(BlockAt(2) + 4, 99);  // past the last block
  EXPECT_EQ(Code(), PELDAN_MEMOCORRUPT);
  Patch(BlockAt(2) + 4, 3);
  // The four bytes cover the two-byte length and the low half of the update number, which blocks
  // after the first leave at zero, so writing 494 later restores both.
  Patch(BlockAt(2) + 8, 100);  // a middle block short of the bytes the chain needs from it
  EXPECT_EQ(Code(), PELDAN_MEMOCORRUPT);
  Patch(BlockAt(2) + 8, 494);
  EXPECT_EQ(Code(), 0);
  Patch(BlockAt(2) + 4, 0);  // the chain ends early
  EXPECT_EQ(Code(), PELDAN_ENDOFBLOB);
  Patch(BlockAt(1) + 14, 0xFFFFFFF0u);  // a length no file of this size holds
  EXPECT_EQ(Code(), PELDAN_ENDOFBLOB);
  std::vector<uint8_t> Out;
  EXPECT_EQ(ErrorCodeOf([&] { Blobs.ReadChain(nullptr, 77, 5, Out); }), PELDAN_MEMOCORRUPT);

  Blobs.CloseFile();
  WriteAll(BlobName, Original);
  Blobs.OpenFile();
  EXPECT_EQ(Read(A, 5), Bytes);
}

// A header counting up to the highest block number there is: the chains on disk still read,
// and the block after the last is refused, without the count wrapping.
TEST_F(BlobFileTest, AHeaderAtTheTopOfTheBlockNumbersIsRefusedNotWrapped) {
  const auto Bytes = Pattern(600);
  const uint32_t A = Blobs.WriteChain(nullptr, 0, 5, Bytes.data(), 600);
  Reopen();
  // Block numbers are signed 32-bit in the cache: a next block of 0x80000000 makes 0x7FFFFFFF the
  // last one, the highest that fits. Counting on from 0xFFFFFFFF would wrap to 0.
  for (const uint32_t Next : {0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(Next);
    auto F = ReadAll(BlobName);
    // Offset 29 holds the next block number, directly after the four-byte first free block at 25.
    std::memcpy(F.data() + 29, &Next, 4);
    Blobs.CloseFile();
    WriteAll(BlobName, F);
    Blobs.OpenFile();
    std::vector<uint8_t> Out;
    const uint16_t Read = ErrorCodeOf([&] { Blobs.ReadChain(nullptr, A, 5, Out); });
    // Either outcome is accepted for reading, but a read that succeeds must return the whole
    // chain.
    EXPECT_TRUE(Read == 0 || Read == PELDAN_MEMOCORRUPT) << Read;
    if (Read == 0) EXPECT_EQ(Out, Bytes);
    EXPECT_NE(ErrorCodeOf([&] { Blobs.WriteChain(nullptr, 0, 6, Bytes.data(), 600); }), 0);
    Blobs.ResetBuffers();
  }
}

TEST_F(BlobFileTest, BlockTransfersLargerThanABlockAreRefused) {
  TBlock* B = Blobs.AllocBlock(nullptr);
  std::vector<uint8_t> Buf(600, 1);
  std::string Table;
  EXPECT_EQ(ErrorCodeOf([&] { B->WriteData(0, 495, Buf.data()); }, &Table), PELDAN_INVALIDBLOBLEN);
  EXPECT_EQ(Table, "Cases");
  // Offset and count each fit, but their sum of 500 passes the 494 bytes of a block.
  EXPECT_EQ(ErrorCodeOf([&] { B->WriteData(400, 100, Buf.data()); }), PELDAN_INVALIDBLOBLEN);
  EXPECT_EQ(B->WriteData(4, 10, Buf.data()), 10u);
  EXPECT_EQ(B->DataLength(), 14u);
  EXPECT_EQ(ErrorCodeOf([&] { B->ReadData(0, 495, Buf.data()); }), PELDAN_INVALIDBLOBLEN);
  // The range ends at 110, within the block, so it is not refused; 14 bytes are held, which leaves
  // 4 from offset 10.
  EXPECT_EQ(B->ReadData(10, 100, Buf.data()), 4u) << "clipped to the bytes the block holds";
  EXPECT_EQ(B->ReadData(20, 5, Buf.data()), 0u);
  Blobs.ReleaseBuffer(B);
}

TEST_F(BlobFileTest, FreePointerOfAnEmptyFileIsCheckedAndRepaired) {
  Reopen();
  auto F = ReadAll(BlobName);
  ASSERT_EQ(F.size(), 512u);
  // Makes 5 the first free block in a file that has a header and no blocks. Opening accepts this;
  // CheckHeader is what raises.
  F[25] = 5;
  Blobs.CloseFile();
  WriteAll(BlobName, F);
  Blobs.OpenFile();
  EXPECT_EQ(ErrorCodeOf([&] { Blobs.CheckHeader(); }), PELDAN_HEADERCORRUPT);
  std::vector<std::string> Log;
  // The last argument false lets the header be repaired. The result is still false, because it
  // tells whether a fault was found, not whether one remains.
  EXPECT_FALSE(Blobs.VerifyHeader([&](const std::string& T) { Log.push_back(T); }, false));
  EXPECT_EQ(Log,
            std::vector<std::string>{"Invalid free BLOB block pointer in header, error fixed"});
  EXPECT_EQ(uint32_t(Blobs.Header().FirstFreeBlock), 0u);
  EXPECT_NO_THROW(Blobs.CheckHeader());
}

TEST_F(BlobFileTest, VerifyCutsAPartialBlockAndCountsTheBlocks) {
  const auto Bytes = Pattern(600);
  Blobs.WriteChain(nullptr, 0, 1, Bytes.data(), 600);
  Reopen();
  auto F = ReadAll(BlobName);
  F.resize(F.size() + 100, 0);
  Blobs.CloseFile();
  WriteAll(BlobName, F);
  Blobs.OpenFile();
  std::vector<std::string> Log;
  auto Collect = [&](const std::string& T) { Log.push_back(T); };
  // With true the fault is only reported, so the following call finds the 100 extra bytes again
  // and cuts them off.
  EXPECT_FALSE(Blobs.VerifyHeader(Collect, true));
  EXPECT_EQ(Log, std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries"});
  Log.clear();
  EXPECT_FALSE(Blobs.VerifyHeader(Collect, false));
  EXPECT_EQ(Blobs.GetSize(), 512u + 2 * 512u);
  EXPECT_EQ(Blobs.NextBlockNo(), 3u);

  // A header claiming more blocks than the file has.
  Log.clear();
  auto Short = ReadAll(BlobName);
  // Leaves room for one block while the header still gives 3 as the next number; the repair counts
  // from the file size and sets it to 2.
  Short.resize(512 + 512);
  Blobs.CloseFile();
  WriteAll(BlobName, Short);
  Blobs.OpenFile();
  EXPECT_FALSE(Blobs.VerifyHeader(Collect, false));
  EXPECT_EQ(Log, std::vector<std::string>{"Physical BLOB block count not correct, error fixed"});
  EXPECT_EQ(Blobs.NextBlockNo(), 2u);
}

TEST_F(BlobFileTest, ForeignFilesAndBadBlockSizesAreRefused) {
  Reopen();
  auto F = ReadAll(BlobName);
  Blobs.CloseFile();
  auto Foreign = F;
  Foreign[20] ^= 1;
  WriteAll(BlobName, Foreign);
  std::string Table;
  EXPECT_EQ(ErrorCodeOf([&] { Blobs.OpenFile(); }, &Table), PELDAN_BADSIGNATURE);
  EXPECT_EQ(Table, "Cases");
  EXPECT_FALSE(Blobs.IsOpen());
  auto Old = F;
  Old[8] = 4;
  WriteAll(BlobName, Old);
  EXPECT_EQ(ErrorCodeOf([&] { Blobs.OpenFile(); }), PELDAN_OLDVERSION);
  WriteAll(BlobName, F);
  // The BLOB file's bytes are intact here; the size in the data file's settings alone causes the
  // refusal, as the last open with 512 shows.
  Data.SetTableSettings({.BlobBlockSize = 20});
  EXPECT_EQ(ErrorCodeOf([&] { Blobs.OpenFile(); }), PELDAN_HEADERCORRUPT);
  Data.SetTableSettings({.BlobBlockSize = 512});
  EXPECT_EQ(ErrorCodeOf([&] { Blobs.OpenFile(); }), 0);
}

TEST_F(BlobFileTest, EncryptedTablesEncipherTheHeaderAndTheBlocks) {
  Blobs.CloseFile();
  Owner.Session.AddPassword("pw");
  Owner.Password = Owner.Session.FindPassword("pw");
  // The settings must be in place before CreateFile, since the fixture's file was made without
  // encryption. They are replaced as a whole, so the block size is given again.
  Data.SetTableSettings(
      {.Encrypted = true, .PasswordDigest = Owner.Password->HeaderDigest(), .BlobBlockSize = 512});
  Blobs.CreateFile();
  const std::string Text = "Repayment memo of 2019";
  const uint32_t A = Blobs.WriteChain(nullptr, 0, 9, reinterpret_cast<const uint8_t*>(Text.data()),
                                      uint32_t(Text.size()));
  Reopen();
  const auto F = ReadAll(BlobName);
  EXPECT_NE(F[8], 6) << "the version byte is enciphered too";
  EXPECT_EQ(std::string(F.begin(), F.end()).find("Repayment"), std::string::npos);
  const auto Back = Read(A, 9);
  EXPECT_EQ(std::string(Back.begin(), Back.end()), Text);
}

TEST(BlobBufferTest, SizeCompressionAndOpenCount) {
  TBlobBuffer B(nullptr);
  EXPECT_TRUE(TSafeObject::IsValidHandle(B.Handle()));
  B.SetSize(3);
  EXPECT_TRUE(B.Modified);
  EXPECT_EQ(B.Data, (std::vector<uint8_t>{0, 0, 0}));
  B.Modified = false;
  // Setting the size it already has must not mark the buffer as changed.
  B.SetSize(3);
  EXPECT_FALSE(B.Modified);

  const std::vector<uint8_t> Text(2000, 'a');
  B.Data = Text;
  B.Compress();
  EXPECT_EQ(B.Data, Text) << "level 0 stores the bytes as they are";
  B.Field.Compression = 6;
  B.Compress();
  EXPECT_LT(B.Data.size(), Text.size());
  B.Decompress();
  EXPECT_EQ(B.Data, Text);
  B.Data.clear();
  B.Compress();
  EXPECT_TRUE(B.Data.empty());

  // A release without a matching reference leaves the unsigned count at 0 instead of wrapping it.
  B.Release();
  EXPECT_EQ(B.OpenCount, 0u);
  B.AddRef();
  B.AddRef();
  B.Release();
  EXPECT_EQ(B.OpenCount, 1u);
}

}  // namespace
}  // namespace peldan
