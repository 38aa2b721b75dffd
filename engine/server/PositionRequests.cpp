// The data port's positioning, search, range, lock and flush requests of a cursor.
#include "engine/server/PositionRequests.h"

#include <algorithm>
#include <cstring>

#include "engine/cursor/DataCursor.h"
#include "engine/server/ServerThread.h"

namespace peldan {

// Shared parameter readers --------------------------------------------------------------------

std::vector<uint8_t> ReadKeyBuffer(TDataRequest& R) {
  std::vector<uint8_t> Key = R.ReadBuffer(MaxRequestKeyLength);
  Key.resize(MaxRequestKeyLength, 0);
  return Key;
}

// The members are read in the order they travel: bookmark, Bof, Eof. Each read advances the
// request, so this order is part of the protocol.
TClientPosition ReadClientPosition(TDataRequest& R) {
  TClientPosition P;
  P.Bookmark = ReadKeyBuffer(R);
  P.Bof = R.ReadBool();
  P.Eof = R.ReadBool();
  return P;
}

// The bookmark goes over as a bare pointer without a length, which is why Position must come from
// ReadClientPosition, with its bookmark padded to full size.
void SyncClientPosition(TDataCursor& Cursor, const TClientPosition& Position) {
  Cursor.SyncClientPosition(Position.Bookmark.data(), Position.Bof, Position.Eof);
}

void RequireOpenCursor(TDataRequest& R, TDataCursor& Cursor) {
  if (!Cursor.Table) R.Engine().RaiseError(PELDAN_OSEBADF, TErrorArgs{.Table = Cursor.TableName});
}

// The open check comes before the record size is asked for. ReadExact then takes that many bytes,
// so the client's record must match the cursor's own layout size.
std::vector<uint8_t> ReadRecord(TDataRequest& R, TDataCursor& Cursor) {
  RequireOpenCursor(R, Cursor);
  std::vector<uint8_t> Record(Cursor.GetRecordSize(), 0);
  R.ReadExact(Record.data(), static_cast<uint32_t>(Record.size()));
  return Record;
}

// Handles are kept instead of a reference, so the destructor can look the cursor up again even if
// the request has closed it. The count of exceptions in flight is the baseline for telling failure
// from success.
TPositionGuard::TPositionGuard(TDataRequest& R, TDataCursor& Cursor)
    : FCursor(Cursor.Handle()),
      FOwner(R.SessionHandle()),
      FExceptions(std::uncaught_exceptions()) {}

TPositionGuard::~TPositionGuard() {
  // A normal return finds the same count as at construction, for example 0 and 0. Leaving through
  // an exception finds one more, 1 against 0, and only then is the cursor rearmed.
  if (std::uncaught_exceptions() <= FExceptions) return;
  // The lookup gives null when the session no longer has this cursor, and then there is nothing to
  // rearm.
  if (TDataCursor* C = TSafeObject::FromHandle<TDataCursor>(FCursor, FOwner))
    C->RearmPositionSync();
}

namespace {

// An empty success reply, for requests after which the client is sent no cursor state.
void Done(TDataRequest& R) {
  R.BeginReply();
  R.Finish();
}

// The state is appended after the operation has run, so the client receives the position the
// cursor ended on.
void ReplyState(TDataRequest& R, TDataCursor& C) {
  R.BeginReply();
  AppendCursorState(R.Out(), C);
  R.Finish();
}

// Positioning ---------------------------------------------------------------------------------

void HandleSetIndexName(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  // The guard is set up before the remaining parameters are read, so a request that fails while
  // being read rearms the cursor too.
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  const std::string Name = R.ReadText();
  // All parameters are read before the cursor is touched, so a malformed request fails without
  // moving it. The other handlers that sync keep the same order.
  SyncClientPosition(C, P);
  C.SetIndexName(Name);
  ReplyState(R, C);
}

// The target does not depend on where the client stands, so no client position is read or synced.
// The guard is still needed, since the move itself may fail partway.
void HandleSetToBegin(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  C.SetToBegin();
  ReplyState(R, C);
}

void HandleSetToEnd(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  C.SetToEnd();
  ReplyState(R, C);
}

void HandleSetToRecordNumber(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  const uint32_t Number = R.ReadU32();
  C.SetToRecordNumber(Number);
  ReplyState(R, C);
}

void HandleSetToCursor(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  // The other cursor must be one of this session's too, checked before anything moves.
  TDataCursor& Other = R.ReadHandle<TDataCursor>();
  // Both cursors are synced below, so each needs its own guard: a failure at any later step rearms
  // the two of them.
  TPositionGuard OtherGuard(R, Other);
  const TClientPosition OtherPosition = ReadClientPosition(R);
  SyncClientPosition(C, P);
  // The other cursor is brought to its client's position first, because SetToCursor takes its
  // target from it.
  SyncClientPosition(Other, OtherPosition);
  C.SetToCursor(Other);
  ReplyState(R, C);
}

void HandleRefresh(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  SyncClientPosition(C, P);
  C.Refresh();
  ReplyState(R, C);
}

void HandleSetToBookmark(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  // This bookmark is the destination and not the client's current position, so it goes to
  // SetToBookmark and nothing is synced beforehand.
  const std::vector<uint8_t> Bookmark = ReadKeyBuffer(R);
  const bool Nearest = R.ReadBool();
  const bool SkipChangeDetection = R.ReadBool();
  const bool Found = C.SetToBookmark(Bookmark.data(), Nearest, SkipChangeDetection);
  R.BeginReply();
  R.Out().AppendBool(Found);
  AppendCursorState(R.Out(), C);
  R.Finish();
}

// Searches and ranges -------------------------------------------------------------------------

void ReplyFound(TDataRequest& R, TDataCursor& C, bool Found, const std::vector<uint8_t>& Record,
                bool RecordWanted) {
  // Layout of a search reply: the found flag, the cursor state, then the record if one was asked
  // for.
  R.BeginReply();
  R.Out().AppendBool(Found);
  AppendCursorState(R.Out(), C);
  // The record depends on the request and not on Found: a search that fails still sends a
  // record-sized block, so the client can read the reply by what it asked for.
  if (RecordWanted) R.Out().AppendParam(Record.data(), static_cast<uint32_t>(Record.size()));
  R.Finish();
}

void HandleFind(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  const std::vector<uint8_t> Key = ReadKeyBuffer(R);
  const uint32_t FieldCount = R.ReadU32();
  const bool Nearest = R.ReadBool();
  const uint16_t PartialLength = R.ReadU16();
  const bool RecordWanted = R.ReadBool();
  std::vector<uint8_t> Record;
  // The record size needs an open table, so that is checked before the buffer is sized. Without a
  // wanted record the buffer stays empty and Find is given null.
  if (RecordWanted) {
    RequireOpenCursor(R, C);
    Record.assign(C.GetRecordSize(), 0);
  }
  SyncClientPosition(C, P);
  const bool Found = C.Find(true, Key.data(), FieldCount, Nearest, PartialLength,
                            RecordWanted ? Record.data() : nullptr);
  ReplyFound(R, C, Found, Record, RecordWanted);
}

// Field numbers travel in a fixed block of this many u16 slots.
constexpr uint32_t LocateFieldSlots = 128;

void HandleLocate(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  const uint16_t FieldCount = R.ReadU16();
  // FieldCount later tells Locate how many entries of FieldNos to use, so it must not pass the
  // array: 128 is accepted, 129 refused.
  if (FieldCount > LocateFieldSlots) R.Invalid();
  uint16_t FieldNos[LocateFieldSlots] = {};
  // The whole block of 256 bytes is read whatever FieldCount says; a search on 2 fields still
  // carries 128 slots, the unused ones being ignored.
  R.ReadExact(FieldNos, sizeof FieldNos);
  const std::vector<uint8_t> Values = ReadRecord(R, C);
  const bool CaseInsensitive = R.ReadU8() != 0;
  const uint16_t PartialLength = R.ReadU16();
  const bool RecordWanted = R.ReadBool();
  std::vector<uint8_t> Record;
  // ReadRecord has already checked that the cursor is open and sized Values to its record, so the
  // result buffer takes the same size.
  if (RecordWanted) Record.assign(Values.size(), 0);
  SyncClientPosition(C, P);
  const bool Found = C.Locate(FieldCount, FieldNos, Values.data(), CaseInsensitive, PartialLength,
                              RecordWanted ? Record.data() : nullptr);
  ReplyFound(R, C, Found, Record, RecordWanted);
}

void HandleSetRange(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  const std::vector<uint8_t> Start = ReadKeyBuffer(R);
  const uint32_t StartCount = R.ReadU32();
  const std::vector<uint8_t> End = ReadKeyBuffer(R);
  const uint32_t EndCount = R.ReadU32();
  // Both bounds and their field counts are in hand before the cursor moves, so a request with a
  // bad end key leaves it where it was.
  SyncClientPosition(C, P);
  C.SetRange(true, Start.data(), StartCount, End.data(), EndCount);
  ReplyState(R, C);
}

void HandleResetRange(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  SyncClientPosition(C, P);
  C.ResetRange();
  ReplyState(R, C);
}

// Locks, semaphores, buffers ----------------------------------------------------------------

void HandleLockTable(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  C.LockTable();
  ReplyState(R, C);
}

void HandleUnlockTable(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  C.UnlockTable();
  Done(R);
}

void HandleUnlockRecord(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  const uint32_t Number = R.ReadU32();
  // The client's position is taken over before unlocking, though the reply carries no state back.
  SyncClientPosition(C, P);
  C.UnlockRecord(Number, false);
  Done(R);
}

void HandleLockSemaphore(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  const uint32_t Number = R.ReadU32();
  // False is an ordinary answer here and goes back in the reply; only an exception makes the
  // request fail.
  const bool Locked = C.LockSemaphore(Number);
  R.BeginReply();
  R.Out().AppendBool(Locked);
  R.Finish();
}

void HandleUnlockSemaphore(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  const uint32_t Number = R.ReadU32();
  const bool Unlocked = C.UnlockSemaphore(Number);
  R.BeginReply();
  R.Out().AppendBool(Unlocked);
  R.Finish();
}

void HandleFlushBuffers(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  bool Flags[5];
  // The flags are read in the order they travel and passed on by position, so reordering either
  // line would silently swap their meanings.
  for (bool& F : Flags) F = R.ReadBool();
  C.FlushBuffers(Flags[0], Flags[1], Flags[2], Flags[3], Flags[4]);
  Done(R);
}

void HandleFlushOSBuffers(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  C.FlushOSBuffers();
  Done(R);
}

void HandleTableSize(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  const uint64_t Size = C.GetTableSize();
  R.BeginReply();
  // The size travels as 8 raw bytes, so tables past 4 GB are reported in full.
  R.Out().AppendParam(&Size, sizeof Size);
  R.Finish();
}

}  // namespace

// The handlers are local to this file and reached only through these entries, so a new one needs
// its line here. Each assignment replaces whatever the table held for that request code.
void AddPositionHandlers(TDataHandlerTable& Table) {
  Table[REQUEST_SETINDEXNAME] = HandleSetIndexName;
  Table[REQUEST_SETTOBEGIN] = HandleSetToBegin;
  Table[REQUEST_SETTOEND] = HandleSetToEnd;
  Table[REQUEST_SETTORECNO] = HandleSetToRecordNumber;
  Table[REQUEST_SETTOCURSOR] = HandleSetToCursor;
  Table[REQUEST_REFRESH] = HandleRefresh;
  Table[REQUEST_SETTOBOOKMARK] = HandleSetToBookmark;
  Table[REQUEST_FIND] = HandleFind;
  Table[REQUEST_LOCATE] = HandleLocate;
  Table[REQUEST_SETRANGE] = HandleSetRange;
  Table[REQUEST_RESETRANGE] = HandleResetRange;
  Table[REQUEST_LOCKTABLE] = HandleLockTable;
  Table[REQUEST_UNLOCKTABLE] = HandleUnlockTable;
  Table[REQUEST_UNLOCKRECORD] = HandleUnlockRecord;
  Table[REQUEST_LOCKSEMAPHORE] = HandleLockSemaphore;
  Table[REQUEST_UNLOCKSEMAPHORE] = HandleUnlockSemaphore;
  Table[REQUEST_FLUSHBUFFERS] = HandleFlushBuffers;
  Table[REQUEST_FLUSHOSBUFFERS] = HandleFlushOSBuffers;
  Table[REQUEST_TABLESIZE] = HandleTableSize;
}

}  // namespace peldan
