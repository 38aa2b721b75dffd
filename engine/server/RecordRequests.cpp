// The data port's record requests: the current, next and prior record (singly or several at a
// time), blocks of records with their bookmarks, and appending, changing, cancelling and
// deleting records, singly or in blocks.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/cursor/DataCursor.h"
#include "engine/server/PositionRequests.h"
#include "engine/server/ServerThread.h"

namespace peldan {

namespace {

constexpr uint8_t RightInsert = 1;
constexpr uint8_t RightUpdate = 2;
constexpr uint8_t RightDelete = 3;

// What a reply carries besides its records: result, status, state (with a bookmark) and counts.
constexpr uint64_t ReplyOverhead = 16384 + 2 * uint64_t(MaxRequestKeyLength);
// One group of a read-ahead reply besides its record and bookmark: status and state.
constexpr uint64_t GroupOverhead = 128;
// A BLOB group is at least its handle, flag and length parameters.
constexpr uint64_t MinBlobGroupSize = 3 * 4 + 4 + 1 + 4;

using TBytes = std::vector<uint8_t>;

// The most records of PerRecord bytes that a reply of this server can carry, at most Wanted:
// a larger count is lowered, and the client reads on for the rest.
uint32_t FittingCount(TDataRequest& R, uint64_t Wanted, uint64_t PerRecord) {
  const uint64_t Max = R.Out().MaxFrameSize;
  const uint64_t Room = Max > ReplyOverhead ? Max - ReplyOverhead : 0;
  return uint32_t(std::min<uint64_t>(Wanted, Room / std::max<uint64_t>(PerRecord, 1)));
}

// A parameter of exactly Count items of Size bytes; anything else is an invalid request.
TBytes ReadItems(TDataRequest& R, uint32_t Count, uint32_t Size) {
  TBytes Bytes = R.In().ReadBytes();
  if (Bytes.size() != uint64_t(Count) * Size) R.Invalid();
  return Bytes;
}

void AppendBytes(TDataRequest& R, const uint8_t* Data, uint64_t Size) {
  R.Out().AppendParam(Data, uint32_t(Size));
}

// ---- single reads ----

void HandleGetCurRecord(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  TBytes Record = ReadRecord(R, C);
  const bool Lock = R.ReadBool();
  SyncClientPosition(C, P);
  const uint16_t Status = C.GetCurrentRecord(Record.data(), Lock);
  R.BeginReply();
  R.Out().AppendU16(Status);
  AppendCursorState(R.Out(), C);
  AppendBytes(R, Record.data(), Record.size());
  R.Finish();
}

void HandleCloneCurRecord(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  RequireOpenCursor(R, C);
  SyncClientPosition(C, P);
  TBytes Record(C.GetRecordSize(), 0);
  const uint16_t Status = C.CloneCurrentRecord(Record.data());
  R.BeginReply();
  R.Out().AppendU16(Status);
  AppendCursorState(R.Out(), C);
  AppendBytes(R, Record.data(), Record.size());
  if (Status != PELDAN_NONE) return R.Finish();
  // The copies the clone opened, in field order, which is the order it opened them in.
  for (uint32_t F = 1; F <= C.GetFieldCount(); ++F) {
    const TFieldDefinition* D = C.GetFieldDefinition(F);
    if (!D || D->DataType != dtBlob || D->Computed) continue;
    int32_t Value;
    std::memcpy(&Value, Record.data() + D->Offset + 1, 4);
    if (Value >= 0 || !C.IsOpenBlobHandle(uint32_t(-int64_t(Value)))) continue;
    const uint32_t Size = C.GetBlobSize(F, Record.data());
    R.Out().AppendU32(Size);
    if (Size == 0) continue;
    TBytes Data(Size);
    C.GetBlob(F, Record.data(), false, 0, Size, Data.data());
    AppendBytes(R, Data.data(), Data.size());
  }
  R.Finish();
}

// The next request names the stage of GetNextRecord that failed; the error becomes a general
// one carrying that text and the original message.
[[noreturn]] void RaiseStage(const char* Stage) {
  std::string Message;
  try {
    throw;
  } catch (const std::exception& E) {
    Message = E.what();
  } catch (...) {
  }
  throw std::runtime_error(std::string("GetNextRecord exception when ") + Stage + "\r\n\r\n" +
                           Message);
}

void ReadAhead(TDataRequest& R, bool Forward) {
  // Only the forward read names its stages.
  auto Stage = [&](const char* Text, auto&& Step) {
    if (!Forward) return Step();
    try {
      return Step();
    } catch (...) {
      RaiseStage(Text);
    }
  };
  TDataCursor* C = nullptr;
  TClientPosition P;
  int32_t Count = 0;
  Stage("unpacking cursor object ", [&] {
    C = &R.ReadHandle<TDataCursor>();
    P = ReadClientPosition(R);
    Count = int32_t(R.ReadU32());
    RequireOpenCursor(R, *C);
  });
  TPositionGuard Guard(R, *C);
  Stage("verifying bookmark position ", [&] {
    SyncClientPosition(*C, P);
    // The server runs ahead of a client that may not use every record sent: its next
    // positioned request takes its position over again.
    if (Count > 1) C->RearmPositionSync();
  });
  R.BeginReply();
  if (Count <= 0) return R.Finish();
  const uint64_t RecordSize = C->GetRecordSize();
  const uint32_t Groups =
      FittingCount(R, uint32_t(Count), RecordSize + C->GetBookmarkSize() + GroupOverhead);
  TBytes Record(RecordSize, 0);
  for (uint32_t I = 0; I < Groups; ++I) {
    const uint16_t Status =
        Forward ? C->GetNextRecord(Record.data()) : C->GetPriorRecord(Record.data());
    Stage("packing cursor info ", [&] {
      R.Out().AppendU16(Status);
      AppendCursorState(R.Out(), *C);
      AppendBytes(R, Record.data(), Record.size());
    });
    if (Status != PELDAN_NONE) break;
  }
  R.Finish();
}

void HandleGetNextRecord(TDataRequest& R) {
  ReadAhead(R, true);
}
void HandleGetPriorRecord(TDataRequest& R) {
  ReadAhead(R, false);
}

// ---- block reads ----

enum class TBlockRead : uint8_t { First, Next, Prior, Last, Absolute, Bookmark };

void ReadRecordBlock(TDataRequest& R, TBlockRead Kind) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  RequireOpenCursor(R, C);
  uint32_t RecordNo = 0;
  int32_t Offset = 0;
  TBytes Mark;
  bool Return = false;
  if (Kind == TBlockRead::Absolute) RecordNo = R.ReadU32();
  if (Kind == TBlockRead::Bookmark) {
    Offset = int32_t(R.ReadU32());
    Mark = ReadKeyBuffer(R);
    Return = R.ReadBool();
  }
  const uint32_t Wanted = R.ReadU32();
  const uint32_t RecordSize = C.GetRecordSize();
  const uint32_t BookmarkSize = C.GetBookmarkSize();
  // No more room than the reply can carry, nor than the cursor has records to fill (and one
  // slot for the end), so a large count never costs memory it cannot use.
  uint32_t Count = FittingCount(R, std::min<uint64_t>(Wanted, uint64_t(C.GetRecordCount()) + 1),
                                uint64_t(RecordSize) + BookmarkSize);
  TBytes Records(uint64_t(Count) * RecordSize), Bookmarks(uint64_t(Count) * BookmarkSize);
  uint16_t Status = PELDAN_NONE;
  // Nothing asked, nothing read: the cursor stays where it is.
  if (Count > 0) {
    switch (Kind) {
      case TBlockRead::First:
        Status = C.ReadFirstRecordBlock(Count, Records.data(), Bookmarks.data());
        break;
      case TBlockRead::Next:
        Status = C.ReadNextRecordBlock(Count, Records.data(), Bookmarks.data());
        break;
      case TBlockRead::Prior:
        Status = C.ReadPriorRecordBlock(Count, Records.data(), Bookmarks.data());
        break;
      case TBlockRead::Last:
        Status = C.ReadLastRecordBlock(Count, Records.data(), Bookmarks.data());
        break;
      case TBlockRead::Absolute:
        Status = C.ReadAbsoluteRecordBlock(RecordNo, Count, Records.data(), Bookmarks.data());
        break;
      case TBlockRead::Bookmark:
        Status = C.ReadBookmarkRecordBlock(Offset, Mark.data(), Return, Count, Records.data(),
                                           Bookmarks.data());
        break;
    }
  }
  R.BeginReply();
  R.Out().AppendU16(Status);
  AppendCursorState(R.Out(), C);
  R.Out().AppendU32(Count);
  AppendBytes(R, Records.data(), uint64_t(Count) * RecordSize);
  AppendBytes(R, Bookmarks.data(), uint64_t(Count) * BookmarkSize);
  R.Finish();
}

void HandleReadFirstBlock(TDataRequest& R) {
  ReadRecordBlock(R, TBlockRead::First);
}
void HandleReadNextBlock(TDataRequest& R) {
  ReadRecordBlock(R, TBlockRead::Next);
}
void HandleReadPriorBlock(TDataRequest& R) {
  ReadRecordBlock(R, TBlockRead::Prior);
}
void HandleReadLastBlock(TDataRequest& R) {
  ReadRecordBlock(R, TBlockRead::Last);
}
void HandleReadAbsoluteBlock(TDataRequest& R) {
  ReadRecordBlock(R, TBlockRead::Absolute);
}
void HandleReadBookmarkBlock(TDataRequest& R) {
  ReadRecordBlock(R, TBlockRead::Bookmark);
}

void HandleRefreshBlock(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  RequireOpenCursor(R, C);
  const uint32_t Count = R.ReadU32();
  TBytes Records = ReadItems(R, Count, C.GetRecordSize());
  TBytes Bookmarks = ReadItems(R, Count, C.GetBookmarkSize());
  C.RefreshRecordBlock(Count, Records.data(), Bookmarks.data());
  R.BeginReply();
  AppendCursorState(R.Out(), C);
  AppendBytes(R, Records.data(), Records.size());
  AppendBytes(R, Bookmarks.data(), Bookmarks.size());
  R.Finish();
}

// ---- single writes ----

struct TBlobGroup {
  uint32_t Handle = 0;
  TBytes Data;
};

// Every group read, and every handle checked, before any BLOB changes.
std::vector<TBlobGroup> ReadBlobGroups(TDataRequest& R, TDataCursor& C) {
  const int32_t Count = int32_t(R.ReadU32());
  std::vector<TBlobGroup> Groups;
  if (Count <= 0) return Groups;
  if (uint64_t(Count) * MinBlobGroupSize > R.In().BytesLeft()) R.Invalid();
  Groups.resize(size_t(Count));
  for (TBlobGroup& G : Groups) {
    G.Handle = R.ReadU32();
    R.ReadU8();  // the client's flag; the cursor gives it no meaning
    const uint32_t Length = R.ReadU32();
    if (Length > 0) {
      G.Data = R.In().ReadBytes();
      if (G.Data.size() != Length) R.Invalid();
    }
    if (!C.IsOpenBlobHandle(G.Handle)) R.Invalid();
  }
  return Groups;
}

void ApplyBlobGroups(TDataCursor& C, const std::vector<TBlobGroup>& Groups, TBytes& Record) {
  for (const TBlobGroup& G : Groups)
    C.ReplaceBlobData(G.Handle, Record.data(), G.Data.data(), uint32_t(G.Data.size()));
}

void ReplyState(TDataRequest& R, TDataCursor& C) {
  R.BeginReply();
  AppendCursorState(R.Out(), C);
  R.Finish();
}

void HandleAppendRecord(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  R.CheckRight(C, RightInsert);
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  TBytes Record = ReadRecord(R, C);
  const bool Reposition = R.ReadBool();
  SyncClientPosition(C, P);
  const std::vector<TBlobGroup> Groups = ReadBlobGroups(R, C);
  ApplyBlobGroups(C, Groups, Record);
  C.AppendRecord(Record.data(), Reposition, true, false, false, false);
  ReplyState(R, C);
}

void HandleModifyRecord(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  R.CheckRight(C, RightUpdate);
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  TBytes Record = ReadRecord(R, C);
  const bool UnlockAfter = R.ReadBool();
  const bool Reposition = R.ReadBool();
  SyncClientPosition(C, P);
  const std::vector<TBlobGroup> Groups = ReadBlobGroups(R, C);
  ApplyBlobGroups(C, Groups, Record);
  C.ModifyRecord(Record.data(), UnlockAfter, Reposition, false);
  ReplyState(R, C);
}

void HandleDeleteRecord(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  R.CheckRight(C, RightDelete);
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  TBytes Record = ReadRecord(R, C);
  const bool Reposition = R.ReadBool();
  SyncClientPosition(C, P);
  C.DeleteRecord(Record.data(), Reposition);
  ReplyState(R, C);
}

void HandleCancelRecord(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  C.CancelRecord();
  R.BeginReply();
  R.Finish();
}

// ---- block writes ----

void WriteRecordBlock(TDataRequest& R, uint8_t Right, bool Add) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  R.CheckRight(C, Right);
  TBytes Record = ReadRecord(R, C);
  TBytes Mark = ReadKeyBuffer(R);
  // The values into one packed record; each BLOB's bytes into the request's own list, named in
  // the packed record by their place in it.
  TBytes Packed(C.GetPackedRecordSize(), 0);
  TDataCursor::TBlockBlobs Blobs;
  uint8_t* At = Packed.data();
  for (uint32_t F = 1; F <= C.GetFieldCount(); ++F) {
    const TFieldDefinition* D = C.GetFieldDefinition(F);
    if (!D) R.Invalid();
    if (D->DataType != dtBlob) {
      R.ReadExact(At, 1u + D->PhysicalSize);
      At += 1u + D->PhysicalSize;
      continue;
    }
    R.ReadExact(At, 9);
    uint32_t Length;
    std::memcpy(&Length, At + 1, 4);
    TBytes Data = R.In().ReadBytes();
    if (Data.size() != Length) R.Invalid();
    const uint32_t Index = uint32_t(Blobs.size());
    std::memcpy(At + 5, &Index, 4);
    Blobs.push_back(std::move(Data));
    At += 9;
  }
  uint32_t Done = 0;
  if (Add)
    C.AddRecordBlock(Done, Packed.data(), Blobs, Record.data(), Mark.data());
  else
    C.UpdateRecordBlock(Done, Packed.data(), Blobs, Record.data(), Mark.data());
  R.BeginReply();
  AppendCursorState(R.Out(), C);
  R.Out().AppendU32(Done);
  AppendBytes(R, Record.data(), Record.size());
  AppendBytes(R, Mark.data(), C.GetBookmarkSize());
  R.Finish();
}

void HandleAddRecordBlock(TDataRequest& R) {
  WriteRecordBlock(R, RightInsert, true);
}
void HandleUpdateRecordBlock(TDataRequest& R) {
  WriteRecordBlock(R, RightUpdate, false);
}

void HandleDeleteRecordBlock(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  R.CheckRight(C, RightDelete);
  RequireOpenCursor(R, C);
  const uint32_t Count = R.ReadU32();
  TBytes Records = ReadItems(R, Count, C.GetRecordSize());
  const TBytes Bookmarks = ReadItems(R, Count, C.GetBookmarkSize());
  uint32_t Deleted = 0;
  C.DeleteRecordBlock(Count, Deleted, Records.data(), Bookmarks.data());
  R.BeginReply();
  AppendCursorState(R.Out(), C);
  R.Out().AppendU32(Deleted);
  AppendBytes(R, Records.data(), Records.size());
  R.Finish();
}

}  // namespace

void AddRecordHandlers(TDataHandlerTable& Table) {
  Table[REQUEST_GETCURRECORD] = HandleGetCurRecord;
  Table[REQUEST_CLONECURRECORD] = HandleCloneCurRecord;
  Table[REQUEST_GETNEXTRECORD] = HandleGetNextRecord;
  Table[REQUEST_GETPRIORRECORD] = HandleGetPriorRecord;
  Table[REQUEST_APPENDRECORD] = HandleAppendRecord;
  Table[REQUEST_MODIFYRECORD] = HandleModifyRecord;
  Table[REQUEST_DELETERECORD] = HandleDeleteRecord;
  Table[REQUEST_CANCELRECORD] = HandleCancelRecord;
  Table[REQUEST_READNEXTRECORDBLOCK] = HandleReadNextBlock;
  Table[REQUEST_READPRIORRECORDBLOCK] = HandleReadPriorBlock;
  Table[REQUEST_READFIRSTRECORDBLOCK] = HandleReadFirstBlock;
  Table[REQUEST_READLASTRECORDBLOCK] = HandleReadLastBlock;
  Table[REQUEST_READABSOLUTERECORDBLOCK] = HandleReadAbsoluteBlock;
  Table[REQUEST_READBOOKMARKRECORDBLOCK] = HandleReadBookmarkBlock;
  Table[REQUEST_REFRESHRECORDBLOCK] = HandleRefreshBlock;
  Table[REQUEST_ADDRECORDBLOCK] = HandleAddRecordBlock;
  Table[REQUEST_UPDATERECORDBLOCK] = HandleUpdateRecordBlock;
  Table[REQUEST_DELETERECORDBLOCK] = HandleDeleteRecordBlock;
}

}  // namespace peldan
