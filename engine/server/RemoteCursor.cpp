/*
 * Turns operations on a TDataCursor into requests to the session's server and loads the replies
 * into the cursor's fields. A request runs in a fixed order: a TRequestScope, BeginRequest, the
 * parameters, ExecuteRequest, CheckResponseError, then the reply values in the order the server
 * wrote them. The scope has to last until the reply is read, because the session's request and
 * response frames are shared. Bookmark, Bof and Eof hold the client's position: replies with a
 * cursor state set them and AppendPosition sends them. Next and prior reads are served from a
 * copied reply in RecordBlock, which LastRequestHeader keeps valid or marks as stale.
 */
#include "engine/server/RemoteCursor.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/server/RequestCodes.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataTable.h"

namespace peldan {

namespace {

// Reads exactly Size bytes of one parameter; anything else is a damaged reply.
void ReadExact(TFrameBuffer& R, void* Dest, uint32_t Size) {
  if (R.ReadParam(Dest, Size) != Size) R.Engine().RaiseError(PELDAN_UNCOMPRESS);
}

// The characters of a 256-bit set, as the server sends them.
TTextIndexCharSet CharSetOf(const std::vector<uint8_t>& Bytes) {
  // A byte is at most 255, so it cannot fall outside a 256-bit set, and a character sent twice
  // just sets the same bit again.
  TTextIndexCharSet Set;
  for (uint8_t B : Bytes) Set.set(B);
  return Set;
}

}  // namespace

// ---- the request pattern ----

bool TRemoteCursor::KeepsPosition(uint16_t Code) {
  // Requests listed here leave LastRequestHeader alone, so a block read ahead stays usable after
  // them: next, get BLOB, next takes the second record from RecordBlock without asking the server.
  // A code that falls to the default replaces the header, and the following ReadAheadRecord throws
  // the block away. Listing a request that moves the cursor or changes what it sees would let
  // outdated records be handed out.
  switch (Code) {
    case REQUEST_FLUSHBUFFERS:
    case REQUEST_FLUSHOSBUFFERS:
    case REQUEST_UNLOCKTABLE:
    case REQUEST_UNLOCKRECORD:
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE:
    case REQUEST_GETDATAHEADER:
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_FREEALLBLOBS:
    case REQUEST_GETBLOB:
    case REQUEST_PUTBLOB:
    case REQUEST_TRUNCATEBLOB:
    case REQUEST_GETBLOBSIZE:
    case REQUEST_TEXTINDEXPARAMS:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER:
    case REQUEST_CALLBACKRESPONSE:
      return true;
    default:
      return false;
  }
}

// Starts the frame with the cursor's handle as its first parameter; the caller then appends the
// rest in the order the server reads them. CreateCursor passes false for WithHandle, because its
// handle arrives with the reply.
void TRemoteCursor::BeginRequest(TDataCursor& C, uint16_t Code, bool WithHandle) {
  FSession.CheckConnection(true);
  FSession.BeginRequest(Code);
  if (WithHandle) FSession.Request().AppendHandle(C.RemoteHandle);
}

// The header is copied after FinishRequest and before sending, so LastRequestHeader names this
// request even when the exchange fails. ReadAheadRecord allows for that by emptying its block
// before it sends.
void TRemoteCursor::ExecuteRequest(TDataCursor& C) {
  FSession.FinishRequest();
  const TFrameHeader& Header = FSession.Request().Header();
  // The plain header: what goes on the wire may be enciphered from byte 20 on.
  if (!KeepsPosition(Header.Code))
    std::memcpy(C.LastRequestHeader.data(), &Header, sizeof(TFrameHeader));
  // Filled by ServeCallback and thrown once the exchange has ended. It therefore reaches the
  // caller ahead of any error in the reply, and the caller's ReadCursorState does not run: the
  // cursor keeps its old position although the server may have done the work.
  std::exception_ptr Failure;
  FSession.ExecuteWithCallbacks([&](uint16_t Kind) { return ServeCallback(C, Kind, Failure); });
  if (Failure) std::rethrow_exception(Failure);
}

// Serves one callback frame that arrives before the final reply. Filter, data loss and update
// error send an answer; progress, stepped progress and log do not. The parameters are read in the
// order sent, whether or not the cursor has a callback set. True means the frame was dealt with
// here.
bool TRemoteCursor::ServeCallback(TDataCursor& C, uint16_t Kind, std::exception_ptr& Failure) {
  TFrameBuffer& R = FSession.Response();
  // What the cursor's own callbacks raise waits until the reply is in: the server goes on
  // working and its frames must still be read.
  auto Guarded = [&Failure](const auto& Call) {
    try {
      Call();
    } catch (...) {
      // The first failure is the one kept; later callbacks of the same request still run, but what
      // they raise is dropped.
      if (!Failure) Failure = std::current_exception();
    }
  };
  auto ReadRecord = [&](std::vector<uint8_t>& Record) {
    // At least one byte is allocated, so data() points to real storage even when RecordSize is 0.
    Record.assign(std::max<uint32_t>(C.RecordSize, 1), 0);
    R.ReadParam(Record.data(), C.RecordSize);
  };
  switch (Kind) {
    case CallbackFilter: {
      std::vector<uint8_t> Record;
      ReadRecord(Record);
      const uint32_t Value = R.ReadU32();
      // Rejecting is the starting answer. It stands when no active callback filter is found, when
      // its Callback is empty, or when the callback throws before giving a result.
      bool Passes = false;
      for (const auto& F : C.Filters) {
        if (!F || !F->IsCallback || !F->Active) continue;
        Guarded([&] {
          if (F->Callback)
            Passes = F->Callback(F->CallbackData, Record.data(), Record.data(), Value);
        });
        // The first active callback filter alone decides; later ones in the list are not asked for
        // this record.
        break;
      }
      // Sent even after a failed callback, because the server waits for this answer before it goes
      // on to the next record.
      FSession.AnswerCallback({uint8_t(Passes ? 1 : 0)});
      return true;
    }
    case CallbackProgress: {
      const uint16_t Percent = R.ReadU16();
      if (C.ProgressCallback) Guarded([&] { C.ProgressCallback(Percent); });
      return true;
    }
    case CallbackStatementProgress:
      // Nothing has been read from the response at this point, so the code that receives the false
      // still finds the frame's parameters untouched.
      return false;
    case CallbackSteppedProgress: {
      const std::string Text = R.ReadText();
      const uint16_t Percent = R.ReadU16();
      if (C.StepProgressCallback) Guarded([&] { C.StepProgressCallback(Text, Percent); });
      return true;
    }
    case CallbackLog: {
      const std::string Text = R.ReadText();
      if (C.LogCallback) Guarded([&] { C.LogCallback(Text); });
      return true;
    }
    case CallbackDataLost: {
      const uint8_t Cause = R.ReadU8();
      const std::string Text = R.ReadText();
      // The two values the server sends double as the default answer: without a DataLostCallback
      // they go back just as they came.
      bool Continue = R.ReadBool();
      bool StopAsking = R.ReadBool();
      if (C.DataLostCallback)
        Guarded([&] { C.DataLostCallback(Cause, Text, Continue, StopAsking); });
      FSession.AnswerCallback({uint8_t(Continue ? 1 : 0), uint8_t(StopAsking ? 1 : 0)});
      return true;
    }
    case CallbackUpdateError: {
      std::vector<uint8_t> Record, Second;
      ReadRecord(Record);
      ReadRecord(Second);
      const uint32_t Code = R.ReadU32();
      const uint8_t Operation = R.ReadU8();
      // Servers older than VersionUpdateErrorExtraByte do not send this byte, so it is read only
      // when the version says it is there; otherwise Retry is false.
      const bool Retry =
          FSession.ServerVersion() >= VersionUpdateErrorExtraByte ? R.ReadBool() : false;
      uint8_t Action = 0;
      try {
        // The server sends a bare error code, but DoUpdateError takes an exception. RaiseError is
        // called just to build one: it is thrown, caught on the spot and passed on as an
        // exception_ptr.
        std::exception_ptr Error;
        try {
          FSession.Engine().RaiseError(static_cast<uint16_t>(Code),
                                       TErrorArgs{.Server = FSession.ServerName()});
        } catch (...) {
          Error = std::current_exception();
        }
        Action = C.DoUpdateError(Record.data(), Operation, Retry, Error);
      } catch (...) {
        // The handler's failure is its own: the server hears the default action.
        Action = 0;
      }
      FSession.AnswerCallback({Action});
      return true;
    }
    default:
      // A kind the cursor cannot answer would leave the server waiting.
      FSession.Disconnect();
      FSession.Engine().RaiseError(PELDAN_REMOTECALLBACKERR,
                                   TErrorArgs{.Server = FSession.ServerName()});
  }
}

// Raises PELDAN_REMOTEUNKNOWN with the request's name in the message. No frame is begun or sent,
// so the connection and the cursor stay as they were.
void TRemoteCursor::Unsupported(uint16_t Code) {
  const std::string Message =
      "request " + std::string(GetRequestName(Code)) + " is not available to this client";
  FSession.Engine().RaiseError(PELDAN_REMOTEUNKNOWN,
                               TErrorArgs{.Server = FSession.ServerName(), .Message = Message});
}

// ---- replies ----

void TRemoteCursor::ReadCursorState(TDataCursor& C) {
  // The values go into locals first because any read can raise on a damaged reply, and a
  // half-loaded state would mix an old bookmark with a new record number. ReadCursorStateFromBlock
  // reads the same values in the same order from a stored block; a change to one has to be made in
  // the other.
  TFrameBuffer& R = FSession.Response();
  const uint32_t RecordNumber = R.ReadU32();
  const uint32_t Physical = R.ReadU32();
  const uint32_t Visible = R.ReadU32();
  const uint32_t PhysicalCount = R.ReadU32();
  const uint32_t LastAutoInc = R.ReadU32();
  const double LastUpdated = R.ReadDouble();
  const uint32_t Records = R.ReadU32();
  std::vector<uint8_t> Bookmark = R.ReadBytes();
  const bool Bof = R.ReadBool();
  const bool Eof = R.ReadBool();
  // Only a complete state is taken over.
  C.RecordNumber = RecordNumber;
  C.PhysicalRecordNumber = Physical;
  C.RemoteRecordCount = Visible;
  // The counters belong to the table, not to this cursor, so they go to C.Table and are dropped
  // when the cursor has none.
  if (C.Table) C.Table->LoadRemoteCounters(PhysicalCount, LastAutoInc, LastUpdated, Records);
  C.Bookmark = std::move(Bookmark);
  C.Bof = Bof;
  C.Eof = Eof;
}

// Collects the headers and definitions in a local TRemoteTableHeaders and passes them to the table
// at the end, so a reply that breaks off midway leaves the table unchanged. The order of the reads
// is the order on the wire, and ReadExact raises on any block of the wrong size.
void TRemoteCursor::ReadTableHeaders(TDataCursor& C) {
  TFrameBuffer& R = FSession.Response();
  TDataEngine& E = FSession.Engine();
  TRemoteTableHeaders H;
  H.ReadOnly = R.ReadBool();
  H.FilesReadOnly = R.ReadBool();
  ReadExact(R, H.DataHeader.data(), uint32_t(H.DataHeader.size()));
  // Sent from VersionOpenTableExtra on. Reading it from an older server would swallow the
  // parameter that follows and shift all later reads by one.
  if (FSession.ServerVersion() >= VersionOpenTableExtra) H.Password = R.ReadText();
  TDataFileHeader Data;
  std::memcpy(&Data, H.DataHeader.data(), sizeof Data);
  // The count comes from the server's bytes, so it is checked before it sizes the vector and
  // drives the loop.
  if (Data.FieldCount > MaxTableFieldCount) E.RaiseError(PELDAN_UNCOMPRESS);
  H.Fields.resize(Data.FieldCount);
  for (TFieldDefinition& D : H.Fields) ReadExact(R, &D, FrameDefinitionSize);
  ReadExact(R, H.IndexHeader.data(), uint32_t(H.IndexHeader.size()));
  // Byte 33 gives the number of indexes, and one definition more than that follows: a value of 3
  // means 4 definitions are read. A wrong count here would misplace the text index definition and
  // the BLOB header behind it.
  const uint8_t IndexCount = H.IndexHeader[33];
  if (IndexCount > kMaxSecondaryIndexes) E.RaiseError(PELDAN_UNCOMPRESS);
  H.Indexes.resize(size_t(IndexCount) + 1);
  for (TIndexDefinition& D : H.Indexes) ReadExact(R, D.Bytes.data(), FrameDefinitionSize);
  ReadExact(R, H.TextIndex.Bytes.data(), FrameDefinitionSize);
  ReadExact(R, H.BlobHeader.data(), uint32_t(H.BlobHeader.size()));
  C.Table->LoadRemoteHeaders(H);
}

// Works in two passes: all definitions and expression trees are read and checked first, then
// handed to the cursor. Until SetFieldDefinitions is called the cursor keeps its previous fields,
// whatever goes wrong in the reply.
void TRemoteCursor::ReadFieldDefinitions(TDataCursor& C) {
  TFrameBuffer& R = FSession.Response();
  const uint16_t Count = R.ReadU16();
  // Stops an impossible count before memory is allocated for it. The product is taken in 64 bits
  // so that it cannot wrap and slip under the number of bytes left.
  if (uint64_t{Count} * FrameDefinitionSize > R.BytesLeft())
    FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
  std::vector<TFieldDefinition> Fields(Count);
  std::vector<std::unique_ptr<TExpToken>> Trees(Count);
  // Trees of 4.05 servers and older use the old category numbers.
  const TExpressionKinds Kinds = FSession.ServerVersion() <= VersionOldExpressionNodesUpTo
                                     ? TExpressionKinds::Wire
                                     : TExpressionKinds::InMemory;
  for (uint16_t I = 0; I < Count; ++I) {
    ReadExact(R, &Fields[I], FrameDefinitionSize);
    // Whatever the server had in this slot has no use here, so it is cleared before the definition
    // reaches the cursor.
    std::memset(Fields[I].UnusedSlot, 0, sizeof Fields[I].UnusedSlot);
    if (!Fields[I].Computed) continue;
    // A computed field's tree follows its definition directly, with its size sent twice: as a
    // number and as the length of the bytes. The two have to agree. Fields that are not computed
    // send neither.
    const uint32_t Size = R.ReadU32();
    std::vector<uint8_t> Tree = R.ReadBytes();
    if (Tree.size() != Size) FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
    ReadExpressionTree(Tree.data(), Tree.size(), Trees[I], PELDAN_UNCOMPRESS, Kinds);
    if (Kinds == TExpressionKinds::Wire) DecodeExpressionKinds(Trees[I].get());
  }
  // Definitions go in before expressions, because SetComputedExpression refers to a field by
  // number. Those numbers start at 1 while the vectors start at 0, so Trees[0] belongs to field 1.
  C.SetFieldDefinitions(Count, Fields.data());
  for (uint16_t I = 0; I < Count; ++I)
    if (Trees[I]) C.SetComputedExpression(I + 1u, std::move(Trees[I]));
}

// Takes over what the server says about a cursor it has already opened. The handle set here is
// what later BeginRequest calls send. QueryResult and QueryResultShared decide in Open whether
// table headers are read, and QueryResult decides in Close whether a request goes out at all.
void TRemoteCursor::ReadOpenReply(TDataCursor& C) {
  TFrameBuffer& R = FSession.Response();
  const uint32_t Handle = R.ReadHandle();
  const std::string Name = R.ReadText();
  const bool Exclusive = R.ReadBool();
  const bool Temporary = R.ReadBool();
  const bool QueryResult = R.ReadBool();
  const bool QueryResultShared = R.ReadBool();
  C.RemoteHandle = Handle;
  C.TableName = Name;
  C.Exclusive = Exclusive;
  C.Temporary = Temporary;
  C.QueryResult = QueryResult;
  C.QueryResultShared = QueryResultShared;
}

// ---- record block ----

void TRemoteCursor::StoreRecordBlock(TDataCursor& C, const TFrameBuffer& Response) {
  // The whole frame is copied, header included, because the next request reuses the session's
  // response while the block may serve many later reads. The read position starts just behind the
  // header, at the first value.
  const uint32_t Size = FrameHeaderSize + Response.Header().PayloadLength;
  C.RecordBlock.assign(Response.Data(), Response.Data() + Size);
  std::memcpy(C.RecordBlockHeader.data(), &Response.Header(), FrameHeaderSize);
  C.RecordBlockPosition = FrameHeaderSize;
}

// Gives 0 when the position is at or past the end; a plain subtraction would wrap to a huge number
// there. An empty block has nothing remaining either.
uint32_t TRemoteCursor::GetBlockRemaining(const TDataCursor& C) {
  const size_t Size = C.RecordBlock.size();
  return C.RecordBlockPosition < Size ? uint32_t(Size - C.RecordBlockPosition) : 0;
}

// Reads one value stored as a 4-byte length and its bytes. The return value is the stored length,
// not the number of bytes copied: a length of 6 with a Capacity of 4 copies 4 bytes, moves on by 6
// and returns 6. Callers compare that with the size they expect to detect a damaged block.
uint32_t TRemoteCursor::ReadBlockValue(TDataCursor& C, void* Dest, uint32_t Capacity) {
  if (GetBlockRemaining(C) < 4) GetEngine().RaiseError(PELDAN_UNCOMPRESS);
  uint32_t Length;
  std::memcpy(&Length, C.RecordBlock.data() + C.RecordBlockPosition, 4);
  C.RecordBlockPosition += 4;
  // The position is already past the length field, so what remains is exactly the room for the
  // value.
  if (Length > GetBlockRemaining(C)) GetEngine().RaiseError(PELDAN_UNCOMPRESS);
  if (Dest)
    std::memcpy(Dest, C.RecordBlock.data() + C.RecordBlockPosition, std::min(Length, Capacity));
  C.RecordBlockPosition += Length;
  return Length;
}

void TRemoteCursor::SkipBlockValue(TDataCursor& C) {
  ReadBlockValue(C, nullptr, 0);
}

// A size of 0 swaps in an empty vector, which gives the memory back; clear() would keep the
// capacity. For other sizes the position is held inside the block: shrinking 100 bytes to 50 with
// the position at 80 moves it to 50, leaving nothing to read.
void TRemoteCursor::ResizeRecordBlock(TDataCursor& C, uint32_t Size) {
  if (Size == 0) {
    std::vector<uint8_t>().swap(C.RecordBlock);
    C.RecordBlockPosition = 0;
    return;
  }
  C.RecordBlock.resize(Size);
  C.RecordBlockPosition = std::min<uint32_t>(C.RecordBlockPosition, Size);
}

// Each group of a read-ahead block carries the cursor state belonging to its own record. Loading
// it per record keeps the client's bookmark at the record just handed out, although the server has
// already run on to the end of the block.
void TRemoteCursor::ReadCursorStateFromBlock(TDataCursor& C) {
  auto U32 = [&C] {
    uint32_t V = 0;
    if (ReadBlockValue(C, &V, 4) != 4) GetEngine().RaiseError(PELDAN_UNCOMPRESS);
    return V;
  };
  auto U8 = [&C] {
    uint8_t V = 0;
    if (ReadBlockValue(C, &V, 1) != 1) GetEngine().RaiseError(PELDAN_UNCOMPRESS);
    return V;
  };
  const uint32_t RecordNumber = U32();
  const uint32_t Physical = U32();
  const uint32_t Visible = U32();
  const uint32_t PhysicalCount = U32();
  const uint32_t LastAutoInc = U32();
  double LastUpdated = 0;
  if (ReadBlockValue(C, &LastUpdated, 8) != 8) GetEngine().RaiseError(PELDAN_UNCOMPRESS);
  const uint32_t Records = U32();
  // The bookmark's length is not known yet, so the buffer takes everything left in the block as an
  // upper limit and is then cut to the value's real length. With 300 bytes left and a bookmark of
  // 20, it starts at 300 and ends at 20.
  std::vector<uint8_t> Bookmark(GetBlockRemaining(C));
  Bookmark.resize(std::min<size_t>(Bookmark.size(),
                                   ReadBlockValue(C, Bookmark.data(), uint32_t(Bookmark.size()))));
  const bool Bof = U8() != 0;
  const bool Eof = U8() != 0;
  C.RecordNumber = RecordNumber;
  C.PhysicalRecordNumber = Physical;
  C.RemoteRecordCount = Visible;
  if (C.Table) C.Table->LoadRemoteCounters(PhysicalCount, LastAutoInc, LastUpdated, Records);
  C.Bookmark = std::move(Bookmark);
  C.Bof = Bof;
  C.Eof = Eof;
}

// ---- lifetime and opening ----

void TRemoteCursor::CreateCursor(TDataCursor& C) {
  // The server creates the cursor under a directory, so the directory's handle takes the place of
  // the cursor's. The handle in the reply is needed by all later requests that name this cursor.
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_CREATECURSOR, false);
  FSession.Request().AppendHandle(C.Directory->RemoteHandle);
  ExecuteRequest(C);
  CheckResponseError();
  C.RemoteHandle = FSession.Response().ReadHandle();
}

void TRemoteCursor::FreeCursor(TDataCursor& C) {
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_FREECURSOR);
  ExecuteRequest(C);
  CheckResponseError();
}

// With ReplyPending set, nothing is sent: the session's response already holds the open values and
// they are read from where it stands. Otherwise the optional scope is created outside the inner
// block's lifetime, so it still covers the reads at the end.
void TRemoteCursor::Open(TDataCursor& C, bool ReplyPending, bool) {
  std::optional<TRequestScope> Scope;
  if (!ReplyPending) {
    Scope.emplace(FSession);
    BeginRequest(C, REQUEST_OPENCURSOR);
    FSession.Request().AppendText(C.TableName);
    FSession.Request().AppendBool(C.Exclusive);
    FSession.Request().AppendBool(C.ReadOnly);
    ExecuteRequest(C);
    CheckResponseError();
  }
  // The server sends the headers when its table is first used, which is when this one is.
  if (C.QueryResult != C.QueryResultShared || C.Table->UseCount == 1) ReadTableHeaders(C);
  // The state comes after the headers in the reply. If the test above disagreed with what the
  // server sent, these reads would start in the wrong place.
  ReadCursorState(C);
  const uint8_t IndexNo = FSession.Response().ReadU8();
  C.OpenRemote(IndexNo);
}

void TRemoteCursor::Close(TDataCursor& C, bool) {
  // A statement's result cursor closes with its statement.
  if (C.QueryResult) return;
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_CLOSECURSOR);
  ExecuteRequest(C);
  CheckResponseError();
}

// The word list, both character sets and the error are dealt with before the cursor's own settings
// are touched, so a failed request leaves the old stop words in place.
void TRemoteCursor::LoadTextIndexParams(TDataCursor& C) {
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_TEXTINDEXPARAMS);
  ExecuteRequest(C);
  CheckResponseError();
  TFrameBuffer& R = FSession.Response();
  const uint32_t Count = R.ReadU32();
  std::vector<std::string> Words;
  // A count of 0xFFFFFFFF means no word list follows; the cursor then ends up with an empty one,
  // as it does for a count of 0.
  if (Count != 0xFFFFFFFFu) {
    // A text takes at least its 4-byte length, so a count needing more than the bytes left is
    // refused before the loop.
    if (uint64_t{Count} * 4 > R.BytesLeft()) FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
    for (uint32_t I = 0; I < Count; ++I) Words.push_back(R.ReadText());
  }
  const TTextIndexCharSet Space = CharSetOf(R.ReadBytes());
  const TTextIndexCharSet Include = CharSetOf(R.ReadBytes());
  C.StopWords.Clear();
  C.StopWords.SetLocale(C.LocaleID);
  for (const std::string& W : Words) C.StopWords.Add(W);
  C.SpaceChars = Space;
  C.IncludeChars = Include;
}

// ---- record reads ----

uint16_t TRemoteCursor::GetCurrentRecord(TDataCursor& C, uint8_t* Record, bool Lock) {
  // The server expects a record whether or not the caller has one, so a null Record is sent as
  // zeros. The reply carries a record for any status, and it overwrites the caller's buffer even
  // when Status is not PELDAN_NONE.
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_GETCURRECORD);
  AppendPosition(C);
  const std::vector<uint8_t> Sent =
      Record ? C.RemoteBlobRecord(Record) : std::vector<uint8_t>(C.RecordSize, 0);
  FSession.Request().AppendParam(Sent.data(), C.RecordSize);
  FSession.Request().AppendBool(Lock);
  ExecuteRequest(C);
  CheckResponseError();
  const uint16_t Status = FSession.Response().ReadU16();
  ReadCursorState(C);
  ReadRecordInto(C, Record);
  return Status;
}

// Runs in three steps: read the reply into local buffers, let the cursor adopt the BLOB copies,
// then fill the caller's buffer. A failure in the first two steps leaves Record unchanged.
uint16_t TRemoteCursor::CloneCurrentRecord(TDataCursor& C, uint8_t* Record) {
  std::vector<uint8_t> Clone(C.RecordSize, 0);
  // The copies the server made of the record's BLOBs: field number and bytes.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> Copies;
  uint16_t Status = 0;
  {
    // The scope closes before the copies are adopted or freed, because freeing a BLOB can send a
    // request of its own.
    TRequestScope Scope(FSession);
    BeginRequest(C, REQUEST_CLONECURRECORD);
    AppendPosition(C);
    ExecuteRequest(C);
    CheckResponseError();
    TFrameBuffer& R = FSession.Response();
    Status = R.ReadU16();
    ReadCursorState(C);
    ReadExact(R, Clone.data(), C.RecordSize);
    // In field order, one for each BLOB field that holds a server reference; nothing more
    // follows a record that was not cloned.
    for (uint32_t F = 1; Status == PELDAN_NONE && F <= C.GetFieldCount(); ++F) {
      const TFieldDefinition* D = C.GetFieldDefinition(F);
      if (!D || D->DataType != dtBlob || D->Computed || uint32_t(D->Offset) + 9u > C.RecordSize)
        continue;
      // The 4 bytes behind the field's first byte name its BLOB, and a negative value means one
      // open on the server. With an Offset of 20, bytes 21 to 24 are read, and -3 stands for the
      // server's BLOB handle 3.
      int32_t Reference = 0;
      std::memcpy(&Reference, Clone.data() + D->Offset + 1, 4);
      if (Reference >= 0) continue;
      // A size of 0 is sent alone, with no bytes parameter after it. Reading one anyway would take
      // the next field's size as data.
      const uint32_t Size = R.ReadU32();
      if (Size > R.BytesLeft()) FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
      std::vector<uint8_t> Data;
      if (Size > 0) Data = R.ReadBytes();
      if (Data.size() != Size) FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
      Copies.emplace_back(uint16_t(F), std::move(Data));
    }
  }
  // A record that was not cloned leaves the caller's buffer as it was.
  if (Status != PELDAN_NONE) return Status;
  std::vector<uint16_t> Adopted;
  try {
    for (auto& [Field, Data] : Copies) {
      // A field joins Adopted only after its adoption succeeded, so the cleanup below frees just
      // the copies this end really took over.
      C.AdoptRemoteBlob(Field, Clone.data(), std::move(Data));
      Adopted.push_back(Field);
    }
  } catch (...) {
    // Both ends let go of the copies taken so far; the rest stay with the server's cursor.
    for (uint16_t Field : Adopted) {
      // A failure to free one copy is swallowed, so that the others are still tried and the
      // original error is the one that reaches the caller.
      try {
        C.FreeBlob(Field, Clone.data());
      } catch (...) {
      }
    }
    throw;
  }
  if (Record) {
    if (C.RecordSize) std::memcpy(Record, Clone.data(), C.RecordSize);
  } else {
    // Nobody will name the copies: both ends free them now.
    for (uint16_t Field : Adopted) C.FreeBlob(Field, Clone.data());
  }
  return Status;
}

// Hands out one record, asking the server only when the stored block cannot supply it. If a reply
// holds 10 groups of status, state and record, the first call sends the request and the next nine
// read from RecordBlock. The eleventh finds it empty and asks again, sending the position of the
// tenth record.
uint16_t TRemoteCursor::ReadAheadRecord(TDataCursor& C, uint16_t Code, uint8_t* Record) {
  uint16_t Last = 0;
  // The last header is kept as raw bytes, so its code is copied out by offset. Turning from next
  // to prior makes the codes differ: the block is dropped, and AppendPosition sends the place of
  // the last record handed out, not the one the server had run ahead to.
  std::memcpy(&Last, C.LastRequestHeader.data() + offsetof(TFrameHeader, Code), 2);
  if (Last != Code || GetBlockRemaining(C) == 0) {
    // A block of another request, or one whose request failed, must never be read on.
    ResizeRecordBlock(C, 0);
    TRequestScope Scope(FSession);
    BeginRequest(C, Code);
    AppendPosition(C);
    // A count of 0 would bring back no record at all.
    FSession.Request().AppendU32(uint32_t(std::max<int32_t>(C.ReadAheadCount, 1)));
    ExecuteRequest(C);
    CheckResponseError();
    // Stored after the error check, so an error reply is not mistaken for records.
    StoreRecordBlock(C, FSession.Response());
  }
  uint16_t Status = 0;
  if (ReadBlockValue(C, &Status, 2) != 2) GetEngine().RaiseError(PELDAN_UNCOMPRESS);
  ReadCursorStateFromBlock(C);
  // The server ends a block with such a group, so the next call finds nothing remaining and asks
  // again. The group still contains a record, which has to be skipped to keep the position right,
  // and the caller gets zeros instead of its contents.
  if (Status != PELDAN_NONE) {
    SkipBlockValue(C);
    if (Record && C.RecordSize) std::memset(Record, 0, C.RecordSize);
    return Status;
  }
  if (!Record) {
    SkipBlockValue(C);
    return Status;
  }
  // The value goes through a local buffer, so one of the wrong size raises without having changed
  // the caller's record.
  std::vector<uint8_t> Bytes(C.RecordSize, 0);
  if (ReadBlockValue(C, Bytes.data(), C.RecordSize) != C.RecordSize)
    GetEngine().RaiseError(PELDAN_UNCOMPRESS);
  if (C.RecordSize) std::memcpy(Record, Bytes.data(), C.RecordSize);
  return Status;
}

uint16_t TRemoteCursor::GetNextRecord(TDataCursor& C, uint8_t* Record) {
  return ReadAheadRecord(C, REQUEST_GETNEXTRECORD, Record);
}

uint16_t TRemoteCursor::GetPriorRecord(TDataCursor& C, uint8_t* Record) {
  return ReadAheadRecord(C, REQUEST_GETPRIORRECORD, Record);
}

// ---- record blocks ----

uint16_t TRemoteCursor::BlockRead(TDataCursor& C, uint16_t Code,
                                  const std::function<void(TFrameBuffer&)>& Params, uint32_t Wanted,
                                  uint8_t* Records, uint8_t* Bookmarks, uint32_t& Got) {
  // One round trip for a block. The request's own parameters go before the wanted count, and the
  // reply gives status, state, the number of records, then all records in one parameter and all
  // bookmarks in another. Null Records or Bookmarks are allowed: the data is read and checked but
  // not copied.
  TRequestScope Scope(FSession);
  BeginRequest(C, Code);
  if (Params) Params(FSession.Request());
  FSession.Request().AppendU32(Wanted);
  ExecuteRequest(C);
  CheckResponseError();
  TFrameBuffer& R = FSession.Response();
  const uint16_t Status = R.ReadU16();
  ReadCursorState(C);
  Got = R.ReadU32();
  const uint64_t RecordBytes = uint64_t(Got) * C.RecordSize;
  const uint64_t MarkBytes = uint64_t(Got) * C.GetBookmarkSize();
  // The caller's buffers have room for Wanted records, so a larger Got would write past them. The
  // byte counts are 64-bit, so a large count cannot wrap and pass the check.
  if (Got > Wanted || RecordBytes + MarkBytes > R.BytesLeft())
    FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
  std::vector<uint8_t> Bytes = R.ReadBytes();
  if (Bytes.size() != RecordBytes) FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
  if (Records && RecordBytes) std::memcpy(Records, Bytes.data(), RecordBytes);
  Bytes = R.ReadBytes();
  if (Bytes.size() != MarkBytes) FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
  if (Bookmarks && MarkBytes) std::memcpy(Bookmarks, Bytes.data(), MarkBytes);
  return Status;
}

uint16_t TRemoteCursor::BlockReadOn(TDataCursor& C, uint16_t Code, uint16_t NextCode,
                                    const std::function<void(TFrameBuffer&)>& Params,
                                    uint32_t& Count, uint8_t* Records, uint8_t* Bookmarks) {
  // Joins several replies into the block the caller asked for. If 1000 are wanted and 400 fit in a
  // frame, the requests ask for 1000, 600 and 200, and the parts land at records 0, 400 and 800.
  // Reading stops at a status other than PELDAN_NONE, at an empty part, which would otherwise
  // repeat forever, or when NextCode is 0. Count is set at the end, so an error leaves it as it
  // was.
  const uint32_t Wanted = Count;
  uint32_t Got = 0;
  uint16_t Status = BlockRead(C, Code, Params, Wanted, Records, Bookmarks, Got);
  uint32_t Done = Got;
  // The server lowers a count whose reply would not fit its frame; the rest is read on from
  // where the cursor now stands.
  while (NextCode && Status == PELDAN_NONE && Got > 0 && Done < Wanted) {
    Status = BlockRead(C, NextCode, nullptr, Wanted - Done,
                       Records ? Records + size_t(Done) * C.RecordSize : nullptr,
                       Bookmarks ? Bookmarks + size_t(Done) * C.GetBookmarkSize() : nullptr, Got);
    Done += Got;
  }
  Count = Done;
  return Status;
}

uint16_t TRemoteCursor::ReadFirstRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                                             uint8_t* Bookmarks) {
  return BlockReadOn(C, REQUEST_READFIRSTRECORDBLOCK, REQUEST_READNEXTRECORDBLOCK, nullptr, Count,
                     Records, Bookmarks);
}

uint16_t TRemoteCursor::ReadNextRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                                            uint8_t* Bookmarks) {
  return BlockReadOn(C, REQUEST_READNEXTRECORDBLOCK, REQUEST_READNEXTRECORDBLOCK, nullptr, Count,
                     Records, Bookmarks);
}

uint16_t TRemoteCursor::ReadPriorRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                                             uint8_t* Bookmarks) {
  return BlockReadOn(C, REQUEST_READPRIORRECORDBLOCK, REQUEST_READPRIORRECORDBLOCK, nullptr, Count,
                     Records, Bookmarks);
}

uint16_t TRemoteCursor::ReadLastRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                                            uint8_t* Bookmarks) {
  // What is missing from a block at the end of the cursor lies further back, so reading on uses
  // the prior request. The added records follow the first part in the buffers.
  return BlockReadOn(C, REQUEST_READLASTRECORDBLOCK, REQUEST_READPRIORRECORDBLOCK, nullptr, Count,
                     Records, Bookmarks);
}

uint16_t TRemoteCursor::ReadAbsoluteRecordBlock(TDataCursor& C, uint32_t RecordNumber,
                                                uint32_t& Count, uint8_t* Records,
                                                uint8_t* Bookmarks) {
  // The record number goes out with the first request alone; reading on continues from the
  // cursor's position and sends no parameters besides the count.
  return BlockReadOn(
      C, REQUEST_READABSOLUTERECORDBLOCK, REQUEST_READNEXTRECORDBLOCK,
      [&](TFrameBuffer& Q) { Q.AppendU32(RecordNumber); }, Count, Records, Bookmarks);
}

uint16_t TRemoteCursor::ReadBookmarkRecordBlock(TDataCursor& C, int32_t Offset,
                                                const uint8_t* Bookmark, bool ReturnToBookmark,
                                                uint32_t& Count, uint8_t* Records,
                                                uint8_t* Bookmarks) {
  // The server expects a bookmark of the full size, so a missing one is sent as zeros of that
  // length.
  const std::vector<uint8_t> Mark =
      Bookmark ? std::vector<uint8_t>(Bookmark, Bookmark + C.GetBookmarkSize())
               : std::vector<uint8_t>(C.GetBookmarkSize(), 0);
  // A cursor sent back to the bookmark has nowhere to read on from.
  return BlockReadOn(
      C, REQUEST_READBOOKMARKRECORDBLOCK, ReturnToBookmark ? 0 : REQUEST_READNEXTRECORDBLOCK,
      [&](TFrameBuffer& Q) {
        // A negative offset survives the trip through an unsigned value: -5 is sent as 0xFFFFFFFB
        // and the server casts it back to -5.
        Q.AppendU32(uint32_t(Offset));
        Q.AppendParam(Mark.data(), uint32_t(Mark.size()));
        Q.AppendBool(ReturnToBookmark);
      },
      Count, Records, Bookmarks);
}

// The request half the refresh and delete blocks share: the count, the records and their
// bookmarks out, the error or the cursor state back. The rest of the reply is the caller's.
void TRemoteCursor::SendRecordBlock(TDataCursor& C, uint16_t Code, uint32_t Count,
                                    const uint8_t* Records, uint64_t RecordBytes,
                                    const uint8_t* Bookmarks, uint64_t MarkBytes) {
  // The caller has to hold a TRequestScope around this call, because it goes on reading the same
  // response after the cursor state.
  BeginRequest(C, Code);
  TFrameBuffer& Q = FSession.Request();
  Q.AppendU32(Count);
  Q.AppendParam(Records, uint32_t(RecordBytes));
  Q.AppendParam(Bookmarks, uint32_t(MarkBytes));
  ExecuteRequest(C);
  CheckResponseError();
  ReadCursorState(C);
}

void TRemoteCursor::RefreshRecordBlock(TDataCursor& C, uint32_t Count, uint8_t* Records,
                                       uint8_t* Bookmarks) {
  const uint64_t RecordBytes = uint64_t(Count) * C.RecordSize;
  const uint64_t MarkBytes = uint64_t(Count) * C.GetBookmarkSize();
  TRequestScope Scope(FSession);
  SendRecordBlock(C, REQUEST_REFRESHRECORDBLOCK, Count, Records, RecordBytes, Bookmarks, MarkBytes);
  TFrameBuffer& R = FSession.Response();
  std::vector<uint8_t> NewRecords = R.ReadBytes();
  std::vector<uint8_t> NewMarks = R.ReadBytes();
  // Both parts are checked before either is copied, so a damaged reply leaves the caller's records
  // and bookmarks as they were.
  if (NewRecords.size() != RecordBytes || NewMarks.size() != MarkBytes)
    FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
  if (RecordBytes) std::memcpy(Records, NewRecords.data(), RecordBytes);
  if (MarkBytes) std::memcpy(Bookmarks, NewMarks.data(), MarkBytes);
}

void TRemoteCursor::DeleteRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                                      uint8_t* Bookmarks) {
  const uint64_t RecordBytes = uint64_t(Count) * C.RecordSize;
  const uint64_t MarkBytes = uint64_t(Count) * C.GetBookmarkSize();
  TRequestScope Scope(FSession);
  SendRecordBlock(C, REQUEST_DELETERECORDBLOCK, Count, Records, RecordBytes, Bookmarks, MarkBytes);
  TFrameBuffer& R = FSession.Response();
  // Fewer records may be deleted than were asked for. With 10 sent and 7 deleted, all 10 records
  // still come back and Count becomes 7, so Count no longer tells how many entries in Records were
  // updated.
  const uint32_t Deleted = R.ReadU32();
  std::vector<uint8_t> NewRecords = R.ReadBytes();
  // The records come back with their status marks, sized by the count asked.
  if (Deleted > Count || NewRecords.size() != RecordBytes)
    FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
  if (RecordBytes) std::memcpy(Records, NewRecords.data(), RecordBytes);
  Count = Deleted;
}

// Sends the template record and bookmark, then walks the packed values field by field. A plain
// field takes 1 + PhysicalSize bytes and a BLOB field takes 9, followed on the wire by its data.
// With a 4-byte field and then a BLOB, the next field starts at offset 5 + 9 = 14. Done stays 0
// unless the whole reply is accepted.
void TRemoteCursor::BlockWrite(TDataCursor& C, uint16_t Code, uint32_t& Done, const uint8_t* Packed,
                               const std::vector<std::vector<uint8_t>>& Blobs, uint8_t* Record,
                               uint8_t* Bookmark) {
  Done = 0;
  const uint32_t MarkSize = C.GetBookmarkSize();
  TRequestScope Scope(FSession);
  BeginRequest(C, Code);
  TFrameBuffer& Q = FSession.Request();
  Q.AppendParam(Record, C.RecordSize);
  Q.AppendParam(Bookmark, MarkSize);
  const uint8_t* At = Packed;
  for (uint32_t F = 1; F <= C.GetFieldCount(); ++F) {
    const TFieldDefinition* D = C.GetFieldDefinition(F);
    if (!D)
      FSession.Engine().RaiseError(PELDAN_REMOTEINVREQUEST,
                                   TErrorArgs{.Server = FSession.ServerName()});
    if (D->DataType != dtBlob) {
      Q.AppendParam(At, 1u + D->PhysicalSize);
      At += 1u + D->PhysicalSize;
      continue;
    }
    uint32_t Length = 0, Index = 0;
    // A BLOB's 9 bytes are one leading byte, a 4-byte length and a 4-byte place in Blobs. The
    // place matters only when the length is not 0.
    std::memcpy(&Length, At + 1, 4);
    std::memcpy(&Index, At + 5, 4);
    // Checked before anything is sent: a wrong place or length would leave the server reading
    // the next field's value as the bytes.
    if (Length > 0 && Index >= Blobs.size()) FSession.Engine().RaiseError(PELDAN_INVALIDBLOBHANDLE);
    if (Length > 0 && Blobs[Index].size() != Length)
      FSession.Engine().RaiseError(PELDAN_INVALIDBLOBLEN);
    Q.AppendParam(At, 9);
    // The server reads a data parameter for each BLOB field, so an empty one still sends a
    // parameter of length 0. This byte gives it a valid address, since Index need not name an
    // entry then.
    static const uint8_t NoBytes = 0;
    Q.AppendParam(Length ? Blobs[Index].data() : &NoBytes, Length);
    At += 9;
  }
  ExecuteRequest(C);
  CheckResponseError();
  ReadCursorState(C);
  TFrameBuffer& R = FSession.Response();
  const uint32_t Written = R.ReadU32();
  std::vector<uint8_t> NewRecord = R.ReadBytes();
  std::vector<uint8_t> NewMark = R.ReadBytes();
  if (NewRecord.size() != C.RecordSize || NewMark.size() != MarkSize)
    FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
  if (C.RecordSize) std::memcpy(Record, NewRecord.data(), C.RecordSize);
  if (MarkSize) std::memcpy(Bookmark, NewMark.data(), MarkSize);
  Done = Written;
}

void TRemoteCursor::AddRecordBlock(TDataCursor& C, uint32_t& Done, const uint8_t* Packed,
                                   const std::vector<std::vector<uint8_t>>& Blobs, uint8_t* Record,
                                   uint8_t* Bookmark) {
  BlockWrite(C, REQUEST_ADDRECORDBLOCK, Done, Packed, Blobs, Record, Bookmark);
}

void TRemoteCursor::UpdateRecordBlock(TDataCursor& C, uint32_t& Done, const uint8_t* Packed,
                                      const std::vector<std::vector<uint8_t>>& Blobs,
                                      uint8_t* Record, uint8_t* Bookmark) {
  BlockWrite(C, REQUEST_UPDATERECORDBLOCK, Done, Packed, Blobs, Record, Bookmark);
}

// ---- record writes ----

void TRemoteCursor::AppendBlobGroups(TDataCursor& C) {
  TFrameBuffer& Q = FSession.Request();
  // The server reads the number of groups even when there are none, so a write without changed
  // BLOBs still sends a 0. The length goes ahead of the data, which lets the server know whether a
  // bytes parameter follows.
  const std::vector<TDataCursor::TRemoteBlobChange> Changes = C.ModifiedRemoteBlobs();
  Q.AppendU32(uint32_t(Changes.size()));
  for (const auto& B : Changes) {
    Q.AppendU32(B.Slot);
    Q.AppendBool(B.AutoFree);
    Q.AppendU32(uint32_t(B.Data->size()));
    // An empty BLOB sends no bytes: the server leaves the field NULL.
    if (!B.Data->empty()) Q.AppendParam(B.Data->data(), uint32_t(B.Data->size()));
  }
}

// Shared path for append, modify and delete. The server receives a converted copy of the record,
// so the caller's buffer keeps its own BLOB references. Flags are sent in list order, which has to
// be the order the server's handler reads them.
void TRemoteCursor::WriteRequest(TDataCursor& C, uint16_t Code, uint8_t* Record,
                                 std::initializer_list<bool> Flags, bool WithBlobs) {
  try {
    // The scope lives inside the try, so it has ended by the time the handler below frees BLOBs,
    // which may need a request of its own.
    TRequestScope Scope(FSession);
    BeginRequest(C, Code);
    AppendPosition(C);
    const std::vector<uint8_t> Sent =
        Record ? C.RemoteBlobRecord(Record) : std::vector<uint8_t>(C.RecordSize, 0);
    FSession.Request().AppendParam(Sent.data(), C.RecordSize);
    for (bool Flag : Flags) FSession.Request().AppendBool(Flag);
    if (WithBlobs) AppendBlobGroups(C);
    ExecuteRequest(C);
    CheckResponseError();
    ReadCursorState(C);
  } catch (const EPELDANEngineError& E) {
    // With the connection lost nobody knows whether the server wrote the record and let go of
    // its BLOBs: slots kept here would go out again with the next write and name BLOBs the
    // server has freed or given to others. The edit's BLOBs are opened anew.
    const bool Lost = E.ErrorCode == PELDAN_REMOTECOMMLOST || E.ErrorCode == PELDAN_REMOTECONNECT;
    // Other errors, such as a write the server refused, keep the BLOBs open so the edit can be
    // corrected and sent again.
    if (Lost && WithBlobs && C.Table && C.Table->GetBlobFieldCount() > 0) {
      try {
        C.FreeAllBlobs(true, !FSession.Connected());
      } catch (...) {
        // If that first attempt fails as well, the slots are let go without involving the server,
        // the same way as after a successful write.
        C.FreeAllBlobs(true, true);
      }
    }
    throw;
  }
  // The server let go of every BLOB of its cursor with the write; slots kept here would name
  // BLOBs the server has freed, or has since given to others.
  if (WithBlobs && C.Table && C.Table->GetBlobFieldCount() > 0) C.FreeAllBlobs(true, true);
}

void TRemoteCursor::AppendRecord(TDataCursor& C, uint8_t* Record, bool Reposition) {
  WriteRequest(C, REQUEST_APPENDRECORD, Record, {Reposition}, true);
}

void TRemoteCursor::ModifyRecord(TDataCursor& C, uint8_t* Record, bool UnlockAfter,
                                 bool Reposition) {
  // UnlockAfter goes before Reposition; both are plain booleans, so a swap would not be noticed by
  // either end.
  WriteRequest(C, REQUEST_MODIFYRECORD, Record, {UnlockAfter, Reposition}, true);
}

void TRemoteCursor::DeleteRecord(TDataCursor& C, uint8_t* Record, bool Reposition) {
  // A delete sends no BLOB groups, and the cursor's open BLOBs are left as they are.
  WriteRequest(C, REQUEST_DELETERECORD, Record, {Reposition}, false);
}

void TRemoteCursor::CancelRecord(TDataCursor& C) {
  // Neither a position nor a state is exchanged, so the bookmark and Bof/Eof stay as they are. The
  // request still replaces LastRequestHeader, which makes the next read fetch a fresh block.
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_CANCELRECORD);
  ExecuteRequest(C);
  CheckResponseError();
}

// ---- positioning ----

void TRemoteCursor::AppendPosition(const TDataCursor& C) {
  // The server may stand elsewhere than the client after reading ahead, so requests that depend on
  // the current place carry the client's own position for the server to take over.
  TFrameBuffer& Q = FSession.Request();
  Q.AppendParam(C.Bookmark.data(), uint32_t(C.Bookmark.size()));
  Q.AppendBool(C.Bof);
  Q.AppendBool(C.Eof);
}

// The common form of a request whose whole answer is the new cursor state. Positioned is false for
// moves to a fixed target, such as the beginning or a record number, where the current place does
// not matter. Params runs after the position has been appended.
void TRemoteCursor::StateRequest(TDataCursor& C, uint16_t Code, bool Positioned,
                                 const std::function<void(TFrameBuffer&)>& Params) {
  TRequestScope Scope(FSession);
  BeginRequest(C, Code);
  if (Positioned) AppendPosition(C);
  if (Params) Params(FSession.Request());
  ExecuteRequest(C);
  CheckResponseError();
  ReadCursorState(C);
}

void TRemoteCursor::ReadRecordInto(TDataCursor& C, uint8_t* Record) {
  // The parameter is read even for a null Record, because it is part of the reply and may not be
  // left standing before later values.
  std::vector<uint8_t> Bytes(C.RecordSize);
  ReadExact(FSession.Response(), Bytes.data(), C.RecordSize);
  if (Record && C.RecordSize) std::memcpy(Record, Bytes.data(), C.RecordSize);
}

void TRemoteCursor::Refresh(TDataCursor& C) {
  StateRequest(C, REQUEST_REFRESH, true);
}

void TRemoteCursor::SetIndexName(TDataCursor& C, const std::string& Name) {
  StateRequest(C, REQUEST_SETINDEXNAME, true,
               [&](TFrameBuffer& Q) { Q.AppendParam(Name.data(), uint32_t(Name.size())); });
}

void TRemoteCursor::SetToBegin(TDataCursor& C) {
  StateRequest(C, REQUEST_SETTOBEGIN, false);
}

void TRemoteCursor::SetToEnd(TDataCursor& C) {
  StateRequest(C, REQUEST_SETTOEND, false);
}

void TRemoteCursor::SetToRecordNumber(TDataCursor& C, uint32_t RecordNumber) {
  StateRequest(C, REQUEST_SETTORECNO, false, [&](TFrameBuffer& Q) { Q.AppendU32(RecordNumber); });
}

void TRemoteCursor::SetToCursor(TDataCursor& C, TDataCursor& Other) {
  // The server knows only the cursors of this session by their handles.
  auto* Peer = Other.IsRemote() ? dynamic_cast<TRemoteCursor*>(&Other.Remote()) : nullptr;
  if (!Peer || &Peer->Session() != &FSession || !Other.Active)
    FSession.Engine().RaiseError(PELDAN_REMOTEINVREQUEST,
                                 TErrorArgs{.Server = FSession.ServerName()});
  // Both cursors' positions are sent. The other one may have read ahead too, so the server's view
  // of it can be further on than the record its user sees.
  StateRequest(C, REQUEST_SETTOCURSOR, true, [&](TFrameBuffer& Q) {
    Q.AppendHandle(Other.RemoteHandle);
    Q.AppendParam(Other.Bookmark.data(), uint32_t(Other.Bookmark.size()));
    Q.AppendBool(Other.Bof);
    Q.AppendBool(Other.Eof);
  });
}

bool TRemoteCursor::SetToBookmark(TDataCursor& C, const uint8_t* Bookmark, bool Nearest,
                                  bool SkipChangeDetection) {
  // Without a bookmark there is nothing to look for, so no request is sent and the cursor does not
  // move.
  if (!Bookmark) return false;
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_SETTOBOOKMARK);
  FSession.Request().AppendParam(Bookmark, C.GetBookmarkSize());
  FSession.Request().AppendBool(Nearest);
  FSession.Request().AppendBool(SkipChangeDetection);
  ExecuteRequest(C);
  CheckResponseError();
  // The state is taken over for a failed search as well, since the server reports where the cursor
  // stands now.
  const bool Found = FSession.Response().ReadBool();
  ReadCursorState(C);
  return Found;
}

// ---- finding and ranges ----

bool TRemoteCursor::Find(TDataCursor& C, const uint8_t* Key, uint32_t FieldCount, bool Nearest,
                         uint16_t PartialLength, uint8_t* Record) {
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_FIND);
  AppendPosition(C);
  TFrameBuffer& Q = FSession.Request();
  // The whole key buffer of ActiveKeyLength bytes goes out even when FieldCount covers just part
  // of it, so Key has to point to that many bytes.
  Q.AppendParam(Key, C.ActiveKeyLength);
  Q.AppendU32(FieldCount);
  Q.AppendBool(Nearest);
  Q.AppendU16(PartialLength);
  // Tells the server whether to add a record to the reply. The read further down tests the same
  // pointer, which keeps the two ends in step.
  Q.AppendBool(Record != nullptr);
  ExecuteRequest(C);
  CheckResponseError();
  const bool Found = FSession.Response().ReadBool();
  ReadCursorState(C);
  // The record of a failed search is whatever the server's buffer held: not the caller's.
  if (Record) ReadRecordInto(C, Found ? Record : nullptr);
  return Found;
}

bool TRemoteCursor::Locate(TDataCursor& C, uint16_t FieldCount, const uint16_t* FieldNumbers,
                           const uint8_t* SearchRecord, bool CaseInsensitive,
                           uint16_t PartialLength, uint8_t* Record) {
  // Always 128 slots; only the first FieldCount are the caller's.
  std::array<uint16_t, MaxLocateFields> Slots{};
  if (FieldNumbers)
    std::copy_n(FieldNumbers, std::min<size_t>(FieldCount, Slots.size()), Slots.begin());
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_LOCATE);
  AppendPosition(C);
  TFrameBuffer& Q = FSession.Request();
  Q.AppendU16(FieldCount);
  Q.AppendParam(Slots.data(), uint32_t(sizeof Slots));
  Q.AppendParam(SearchRecord, C.RecordSize);
  Q.AppendBool(CaseInsensitive);
  Q.AppendU16(PartialLength);
  Q.AppendBool(Record != nullptr);
  ExecuteRequest(C);
  CheckResponseError();
  const bool Found = FSession.Response().ReadBool();
  ReadCursorState(C);
  if (Record) ReadRecordInto(C, Found ? Record : nullptr);
  return Found;
}

void TRemoteCursor::SetRange(TDataCursor& C, const uint8_t* StartKey, uint32_t StartFieldCount,
                             const uint8_t* EndKey, uint32_t EndFieldCount) {
  // Both keys are sent at the full ActiveKeyLength, whatever their field counts, so both buffers
  // need that size.
  StateRequest(C, REQUEST_SETRANGE, true, [&](TFrameBuffer& Q) {
    Q.AppendParam(StartKey, C.ActiveKeyLength);
    Q.AppendU32(StartFieldCount);
    Q.AppendParam(EndKey, C.ActiveKeyLength);
    Q.AppendU32(EndFieldCount);
  });
}

void TRemoteCursor::ResetRange(TDataCursor& C) {
  StateRequest(C, REQUEST_RESETRANGE, true);
}

// ---- locks, flushing and size ----

void TRemoteCursor::FlushBuffers(TDataCursor& C, bool Force, bool Trim, bool Data, bool Index,
                                 bool Blob) {
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_FLUSHBUFFERS);
  for (bool Flag : {Force, Trim, Data, Index, Blob}) FSession.Request().AppendBool(Flag);
  ExecuteRequest(C);
  CheckResponseError();
}

void TRemoteCursor::FlushOSBuffers(TDataCursor& C) {
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_FLUSHOSBUFFERS);
  ExecuteRequest(C);
  CheckResponseError();
}

void TRemoteCursor::LockTable(TDataCursor& C) {
  // Unlike UnlockTable, this brings back a cursor state and ends any block read ahead, so records
  // fetched before the lock are read again under it.
  StateRequest(C, REQUEST_LOCKTABLE, false);
}

void TRemoteCursor::UnlockTable(TDataCursor& C) {
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_UNLOCKTABLE);
  ExecuteRequest(C);
  CheckResponseError();
}

void TRemoteCursor::UnlockRecord(TDataCursor& C, uint32_t RecordNumber) {
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_UNLOCKRECORD);
  // The position goes out, but no state comes back: unlocking leaves the client's place and its
  // read-ahead block alone.
  AppendPosition(C);
  FSession.Request().AppendU32(RecordNumber);
  ExecuteRequest(C);
  CheckResponseError();
}

bool TRemoteCursor::SemaphoreRequest(TDataCursor& C, uint16_t Code, uint32_t Number) {
  TRequestScope Scope(FSession);
  BeginRequest(C, Code);
  FSession.Request().AppendU32(Number);
  ExecuteRequest(C);
  CheckResponseError();
  return FSession.Response().ReadBool();
}

bool TRemoteCursor::LockSemaphore(TDataCursor& C, uint32_t Number) {
  return SemaphoreRequest(C, REQUEST_LOCKSEMAPHORE, Number);
}

bool TRemoteCursor::UnlockSemaphore(TDataCursor& C, uint32_t Number) {
  return SemaphoreRequest(C, REQUEST_UNLOCKSEMAPHORE, Number);
}

uint64_t TRemoteCursor::GetTableSize(TDataCursor& C) {
  // REQUEST_TABLESIZE is not among the requests in KeepsPosition, so asking for the size between
  // two reads costs a new block.
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_TABLESIZE);
  ExecuteRequest(C);
  CheckResponseError();
  return uint64_t(FSession.Response().ReadI64());
}

// ---- BLOBs ----

void TRemoteCursor::OpenBlob(TDataCursor& C, uint16_t FieldNo, const uint8_t* Record, uint8_t Mode,
                             bool TableFields, bool AutoFree, TRemoteBlob& Blob) {
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_OPENBLOB);
  TFrameBuffer& Q = FSession.Request();
  Q.AppendU16(FieldNo);
  Q.AppendParam(Record, C.RecordSize);
  Q.AppendU8(Mode);
  Q.AppendBool(TableFields);
  Q.AppendBool(AutoFree);
  ExecuteRequest(C);
  CheckResponseError();
  TFrameBuffer& R = FSession.Response();
  // The server returns the record changed by the opening, and it goes into Blob.Record while the
  // caller's own record stays as it was. Unlike in a clone's reply, a bytes parameter follows even
  // when the size is 0.
  Blob.Record.assign(C.RecordSize, 0);
  ReadExact(R, Blob.Record.data(), C.RecordSize);
  const uint32_t Size = R.ReadU32();
  if (Size > R.BytesLeft()) FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
  Blob.Data = R.ReadBytes();
  if (Blob.Data.size() != Size) FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
}

void TRemoteCursor::FreeBlob(TDataCursor& C, uint16_t FieldNo, const uint8_t* Record,
                             bool TableFields, bool Discard) {
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_FREEBLOB);
  TFrameBuffer& Q = FSession.Request();
  Q.AppendU16(FieldNo);
  // The record is sent because its field value tells the server which BLOB is meant.
  Q.AppendParam(Record, C.RecordSize);
  Q.AppendBool(TableFields);
  Q.AppendBool(Discard);
  ExecuteRequest(C);
  CheckResponseError();
}

void TRemoteCursor::FreeAllBlobs(TDataCursor& C, bool All) {
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_FREEALLBLOBS);
  FSession.Request().AppendBool(All);
  ExecuteRequest(C);
  CheckResponseError();
}

// ---- filters ----

TRemoteFilter TRemoteCursor::AddFilter(TDataCursor& C, const TFilterRequest& Filter) {
  const int64_t Version = FSession.ServerVersion();
  TRemoteFilter Result;
  TRequestScope Scope(FSession);
  if (Filter.IsCallback) {
    BeginRequest(C, REQUEST_ADDCALLBACKFILTER);
  } else {
    // Raised before BeginRequest, so no half-built frame is left behind.
    if (!Filter.Expression) FSession.Engine().RaiseError(PELDAN_INVALIDFILTER);
    std::vector<uint8_t> Tree;
    if (Version <= VersionOldExpressionNodesUpTo) {
      // Older servers read the old node numbering.
      std::unique_ptr<TExpToken> Old = CloneExpression(Filter.Expression);
      // Encoding rewrites the node kinds in place. It works on a clone, because the caller's tree
      // has to keep the in-memory numbering it is evaluated with here.
      EncodeExpressionKinds(Old.get());
      WriteExpressionTree(Old.get(), Tree);
    } else {
      WriteExpressionTree(Filter.Expression, Tree);
    }
    BeginRequest(C, REQUEST_ADDEXPRFILTER);
    FSession.Request().AppendU32(uint32_t(Tree.size()));
    FSession.Request().AppendParam(Tree.data(), uint32_t(Tree.size()));
    FSession.Request().AppendBool(Filter.OwnsTree);
  }
  TFrameBuffer& Q = FSession.Request();
  Q.AppendBool(Filter.Dependent);
  // Older servers read one more byte between the two flags. Leaving it out would make them take
  // AllowOptimize for that byte.
  if (Version < VersionNoFilterExtraByte) Q.AppendU8(0);
  Q.AppendBool(Filter.AllowOptimize);
  ExecuteRequest(C);
  CheckResponseError();
  Result.Handle = FSession.Response().ReadHandle();
  // A callback filter is evaluated on the client, so its reply holds just the handle and
  // OptimizeLevel keeps its default.
  if (!Filter.IsCallback) Result.OptimizeLevel = FSession.Response().ReadU8();
  return Result;
}

void TRemoteCursor::DropFilter(TDataCursor& C, uint32_t Filter) {
  StateRequest(C, REQUEST_DROPFILTER, true, [&](TFrameBuffer& Q) { Q.AppendHandle(Filter); });
}

double TRemoteCursor::ActivateFilter(TDataCursor& C, uint32_t Filter) {
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_ACTIVATEFILTER);
  AppendPosition(C);
  FSession.Request().AppendHandle(Filter);
  ExecuteRequest(C);
  CheckResponseError();
  // The time sits in front of the cursor state in newer replies, so it has to be read, or skipped
  // by version, before ReadCursorState. Older servers give 0.0.
  const double Time =
      FSession.ServerVersion() >= VersionFilterTime ? FSession.Response().ReadDouble() : 0.0;
  ReadCursorState(C);
  return Time;
}

void TRemoteCursor::DeactivateFilter(TDataCursor& C, uint32_t Filter) {
  StateRequest(C, REQUEST_DEACTIVATEFILTER, true, [&](TFrameBuffer& Q) { Q.AppendHandle(Filter); });
}

// Registers the function that decides whether a cursor works remotely. A cursor without a session,
// or whose session has no remote counterpart, gets a null pointer. The others get their own
// TRemoteCursor, and cursors of one session share its connection.
void InstallRemoteCursors() {
  SetCursorRemoteFactory([](TDataCursor& C) -> std::unique_ptr<TCursorRemote> {
    TDataSession* S = C.GetSession();
    TRemoteSession* R = S ? GetRemoteSession(*S) : nullptr;
    if (!R) return nullptr;
    return std::make_unique<TRemoteCursor>(*R);
  });
}

}  // namespace peldan
