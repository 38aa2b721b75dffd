// The data port's BLOB requests. A BLOB open on the server is named in the client's record by
// the cursor's own slot (-1 to -128); a request naming anything else is refused before the
// cursor acts on it.
#include <algorithm>
#include <cstring>

#include "engine/cursor/DataCursor.h"
#include "engine/server/PositionRequests.h"
#include "engine/server/ServerThread.h"

namespace peldan {

namespace {

// What every BLOB request names: the field and the record buffer holding its value.
struct TBlobParams {
  uint16_t FieldNo = 0;
  std::vector<uint8_t> Record;
};

TBlobParams ReadBlobParams(TDataRequest& R, TDataCursor& C) {
  TBlobParams P;
  P.FieldNo = R.ReadU16();
  P.Record = ReadRecord(R, C);
  return P;
}

int32_t FieldValue(const TFieldDefinition& D, const std::vector<uint8_t>& Record) {
  int32_t V = 0;
  std::memcpy(&V, Record.data() + D.Offset + 1, 4);
  return V;
}

// The field's definition when it is a BLOB field inside the record; otherwise null, and the
// cursor's own operation gives its error.
const TFieldDefinition* BlobDefinition(TDataCursor& C, const TBlobParams& P, bool TableFields) {
  const TFieldDefinition* D =
      TableFields ? C.GetTableFieldDefinition(P.FieldNo) : C.GetFieldDefinition(P.FieldNo);
  if (!D || D->DataType != dtBlob || D->Computed || uint32_t(D->Offset) + 9u > P.Record.size())
    return nullptr;
  return D;
}

bool IsOpenSlot(const TDataCursor& C, const TFieldDefinition& D, int32_t Value) {
  if (Value >= 0 || Value < -int32_t(TDataCursor::MaxOpenBlobs)) return false;
  const size_t Entry = size_t(-int64_t(Value)) - 1;
  return Entry < C.OpenBlobs.size() && C.OpenBlobs[Entry] &&
         C.OpenBlobs[Entry]->Field.Offset == D.Offset;
}

// The record must name one of this cursor's open BLOBs of the field.
void RequireOpenBlob(TDataRequest& R, TDataCursor& C, const TBlobParams& P, bool TableFields) {
  const TFieldDefinition* D = BlobDefinition(C, P, TableFields);
  if (D && !IsOpenSlot(C, *D, FieldValue(*D, P.Record))) R.Invalid();
}

void ReplyRecord(TDataRequest& R, const std::vector<uint8_t>& Record) {
  R.BeginReply();
  R.Out().AppendParam(Record.data(), static_cast<uint32_t>(Record.size()));
  R.Finish();
}

void HandleOpenBlob(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TBlobParams P = ReadBlobParams(R, C);
  const uint8_t Mode = R.ReadU8();
  const bool TableFields = R.ReadBool();
  // Older clients send no auto-free mark.
  const bool AutoFree = R.In().BytesLeft() > 0 && R.ReadBool();
  // A negative value names an open BLOB to share: it must be one of this cursor's.
  if (const TFieldDefinition* D = BlobDefinition(C, P, TableFields)) {
    const int32_t Value = FieldValue(*D, P.Record);
    if (Value < 0 && !IsOpenSlot(C, *D, Value)) R.Invalid();
  }
  const uint32_t Length = C.OpenBlob(P.FieldNo, P.Record.data(), Mode, TableFields, AutoFree);
  try {
    std::vector<uint8_t> Data(Length);
    const uint32_t Read =
        C.GetBlob(P.FieldNo, P.Record.data(), TableFields, 0, Length, Data.data());
    R.BeginReply();
    R.Out().AppendParam(P.Record.data(), static_cast<uint32_t>(P.Record.size()));
    R.Out().AppendU32(Read);
    R.Out().AppendParam(Data.data(), Read);
    R.Finish();
  } catch (...) {
    // The client never learns of this opening: it is taken back.
    C.FreeBlob(P.FieldNo, P.Record.data(), TableFields, false);
    throw;
  }
}

void HandleFreeBlob(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TBlobParams P = ReadBlobParams(R, C);
  bool TableFields = false, Discard = false;
  // The table-field flag and the discard flag; a single flag keeps the changes.
  const bool First = R.ReadBool();
  if (R.In().BytesLeft() > 0) {
    TableFields = First;
    Discard = R.ReadBool();
  }
  RequireOpenBlob(R, C, P, TableFields);
  C.FreeBlob(P.FieldNo, P.Record.data(), TableFields, Discard);
  R.BeginReply();
  R.Finish();
}

void HandleFreeAllBlobs(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  const bool All = R.ReadBool();
  C.FreeAllBlobs(All, false);
  R.BeginReply();
  R.Finish();
}

// Reply overhead of GETBLOB besides the bytes: header, the count parameter, the bytes'
// length, and padding to a multiple of 8.
constexpr uint32_t GetBlobReplyOverhead = FrameHeaderSize + 8 + 4 + 8;

void HandleGetBlob(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TBlobParams P = ReadBlobParams(R, C);
  const uint32_t Offset = R.ReadU32();
  const uint32_t Length = R.ReadU32();
  const bool TableFields = R.ReadBool();
  RequireOpenBlob(R, C, P, TableFields);
  const uint32_t Size = C.GetBlobSize(P.FieldNo, P.Record.data(), TableFields);
  // No more than the BLOB holds past the offset, nor more than one reply frame carries: the
  // count tells the client how much came and it reads on from there.
  const uint32_t Room =
      R.Out().MaxFrameSize > GetBlobReplyOverhead ? R.Out().MaxFrameSize - GetBlobReplyOverhead : 0;
  const uint32_t Wanted = Offset >= Size ? 0 : std::min({Length, Size - Offset, Room});
  std::vector<uint8_t> Data(Wanted);
  const uint32_t Count =
      Wanted ? C.GetBlob(P.FieldNo, P.Record.data(), TableFields, Offset, Wanted, Data.data()) : 0;
  R.BeginReply();
  R.Out().AppendU32(Count);
  R.Out().AppendParam(Data.data(), Count);
  R.Finish();
}

void HandlePutBlob(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TBlobParams P = ReadBlobParams(R, C);
  const uint32_t Offset = R.ReadU32();
  const uint32_t Length = R.ReadU32();
  const std::vector<uint8_t> Bytes = R.In().ReadBytes();
  if (Bytes.size() != Length) R.Invalid();
  const bool TableFields = R.ReadBool();
  RequireOpenBlob(R, C, P, TableFields);
  C.PutBlob(P.FieldNo, P.Record.data(), TableFields, Offset, Length, Bytes.data());
  ReplyRecord(R, P.Record);
}

void HandleTruncateBlob(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TBlobParams P = ReadBlobParams(R, C);
  const uint32_t Length = R.ReadU32();
  const bool TableFields = R.ReadBool();
  RequireOpenBlob(R, C, P, TableFields);
  C.TruncateBlob(P.FieldNo, P.Record.data(), TableFields, Length);
  ReplyRecord(R, P.Record);
}

void HandleGetBlobSize(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TBlobParams P = ReadBlobParams(R, C);
  const bool TableFields = R.ReadBool();
  RequireOpenBlob(R, C, P, TableFields);
  const uint32_t Size = C.GetBlobSize(P.FieldNo, P.Record.data(), TableFields);
  R.BeginReply();
  R.Out().AppendU32(Size);
  R.Finish();
}

}  // namespace

void AddBlobHandlers(TDataHandlerTable& Table) {
  Table[REQUEST_OPENBLOB] = HandleOpenBlob;
  Table[REQUEST_FREEBLOB] = HandleFreeBlob;
  Table[REQUEST_FREEALLBLOBS] = HandleFreeAllBlobs;
  Table[REQUEST_GETBLOB] = HandleGetBlob;
  Table[REQUEST_PUTBLOB] = HandlePutBlob;
  Table[REQUEST_TRUNCATEBLOB] = HandleTruncateBlob;
  Table[REQUEST_GETBLOBSIZE] = HandleGetBlobSize;
}

}  // namespace peldan
