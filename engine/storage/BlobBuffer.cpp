/*
 * Holds a BLOB's bytes for a cursor and swaps them between stored and expanded form; neither swap
 * touches Modified, which only a real change of size sets here.
 */
#include "engine/storage/BlobBuffer.h"

#include "engine/storage/DataEngine.h"

namespace peldan {

TBlobBuffer::TBlobBuffer(TDataCursor* Owner) : Cursor(Owner), Field(EmptyFieldDefinition()) {}

TBlobBuffer::~TBlobBuffer() {
  Retire();
}

void TBlobBuffer::SetSize(uint32_t N) {
  // An equal size returns early, leaving Modified as it was.
  if (N == Data.size()) return;
  Data.resize(N, 0);
  Modified = true;
}

void TBlobBuffer::Compress() {
  if (Field.Compression < 1 || Field.Compression > 9 || Data.empty()) return;
  Data = GetEngine().CompressBuffer(Data.data(), uint32_t(Data.size()), Field.Compression);
}

void TBlobBuffer::Decompress() {
  // Same levels as Compress: data stored under any other level was written plain.
  if (Field.Compression < 1 || Field.Compression > 9 || Data.empty()) return;
  Data = GetEngine().DecompressBuffer(Data.data(), uint32_t(Data.size()));
}

}  // namespace peldan
