// Plants damaged blocks among the BLOB chains of an in-memory table and opens every record's
// BLOB: each open must end with the BLOB's bytes or with the damaged-chain (8963), short-chain
// (8711) or decompression (15002) error, never crash, hang or allocate what the file cannot hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/support/DataTypes.h"

namespace {

using namespace peldan;

// One input drives a whole run: its first byte picks the compression, the next three size the
// memos, and the rest is cut into plants of six bytes. The table is made again and filled through
// the cursor, then block headers and data are overwritten in the table's own block buffers before
// each row is opened for reading. The session and folder live on across inputs, the cursor only
// for one.
constexpr uint32_t Records = 3;

void Check(bool Condition) {
  if (!Condition) std::abort();
}

TFieldDefinition Field(const char* Name, uint8_t Type, uint8_t SubType, uint8_t Compression) {
  TFieldDefinition D = EmptyFieldDefinition();
  D.Name.Set(Name);
  D.DataType = Type;
  D.SubType = SubType;
  D.Compression = Compression;
  return D;
}

struct TWorld {
  TDataSession Session{GetEngine()};
  std::unique_ptr<TDataDirectory> Folder;
  TWorld() { Folder = std::make_unique<TDataDirectory>(&Session, "Memory", "Memory"); }
};

// Input bytes from a position, zero past the end.
struct TReader {
  const uint8_t* Data;
  size_t Size;
  size_t At = 0;
  uint8_t Byte() { return At < Size ? Data[At++] : 0; }
  // Four bytes, lowest first: 01 02 00 00 gives 513.
  uint32_t Word() {
    uint32_t V = 0;
    for (int I = 0; I < 4; ++I) V |= uint32_t(Byte()) << (8 * I);
    return V;
  }
  bool More() const { return At < Size; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TWorld World;
  TReader In{Data, Size};
  const uint8_t Compression = (In.Byte() & 1) ? 6 : 0;

  TDataCursor* C = TDataCursor::Create(World.Folder.get());
  C->SetTableName("Chains");
  C->Exclusive = true;
  TTableDefinition T;
  // The folder outlives the input, so a table of this name may remain from the one before.
  T.Overwrite = true;
  // Small blocks make even modest memos span a chain: 2805 bytes, the longest one, need over 40
  // blocks uncompressed.
  T.BlobBlockSize = 64;
  T.Fields = {Field("ID", dtInteger, 0, 0), Field("MEMO", dtBlob, stMemo, Compression)};
  T.Fields[0].FieldNo = 1;
  T.Fields[1].FieldNo = 2;
  T.Indexes[0].SetFieldNumber(1, 1);
  C->CreateTable(T);
  C->Open();
  const uint32_t Memo = 2;

  for (int32_t N = 1; N <= int32_t(Records); ++N) {
    std::vector<uint8_t> Row(C->RecordSize, 0);
    C->SetField(1, Row.data(), false, false, &N);
    std::string Text(size_t(In.Byte()) * 11, char('a' + N));
    C->OpenBlob(Memo, Row.data(), TDataCursor::BlobWriteMode);
    C->PutBlob(Memo, Row.data(), false, 0, uint32_t(Text.size()), Text.data());
    C->AppendRecord(Row.data(), false);
  }

  // Each plant: a block, one of its header fields or its bytes, and a value.
  const uint32_t Blocks = C->Table->GetBlobBlockCount();
  while (In.More() && Blocks > 0) {
    const uint32_t N = 1 + In.Byte() % Blocks;
    const uint8_t What = In.Byte() % 6;
    const uint32_t Value = In.Word();
    TBlock* B = C->GetBlobBlock(N);
    if (!B) continue;
    switch (What) {
      case 0:
        B->SetPriorBlock(Value);
        break;
      case 1:
        // Multiples of four go in raw; others are cut to 0 through Blocks + 2, so most links hit a
        // real block and can form loops. With 5 blocks, 13 becomes 5.
        B->SetNextBlock(Value % 4 == 0 ? Value : Value % (Blocks + 3));
        break;
      case 2:
        B->SetDataLength(uint16_t(Value));
        break;
      case 3:
        B->SetUpdateNo(Value);
        break;
      case 4:
        B->SetTotalLength(Value % 2 ? Value : Value % 20000);
        break;
      default: {
        const uint8_t Byte = uint8_t(Value >> 8);
        // The low bits choose the place and the second byte is what gets written; an empty block
        // is skipped because the remainder would divide by zero.
        if (B->DataLength() > 0) B->WriteData(Value % B->DataLength(), 1, &Byte);
      }
    }
    C->ReleaseBlobBlock(B);
  }

  for (uint32_t Slot = 1; Slot <= Records; ++Slot) {
    TRecord* R = C->Table->GetRecordBuffer(C, Slot);
    Check(R != nullptr);
    std::vector<uint8_t> Row(R->Data(), R->Data() + C->Table->GetRecordSize());
    C->Table->ReleaseRecordBuffer(R);
    // The stored record is brought to the length of a cursor row, with zeros in what is added.
    Row.resize(C->RecordSize, 0);
    try {
      const uint32_t Length = C->OpenBlob(Memo, Row.data(), TDataCursor::BlobReadMode);
      std::vector<uint8_t> Bytes(Length);
      // The length the open announced must be delivered in full.
      Check(C->GetBlob(Memo, Row.data(), false, 0, Length, Bytes.data()) == Length);
      C->FreeBlob(Memo, Row.data());
    } catch (const EPELDANEngineError& E) {
      Check(E.ErrorCode == PELDAN_MEMOCORRUPT || E.ErrorCode == PELDAN_ENDOFBLOB ||
            E.ErrorCode == PELDAN_UNCOMPRESS);
    }
  }
  // An open or read that raised has skipped its FreeBlob.
  C->FreeAllBlobs();
  TDataCursor::Destroy(C);
  return 0;
}
