// The data port's filter requests: expression filters from a client's compiled tree, callback
// filters that ask the client record by record, and dropping, activating and deactivating them.
#include <malloc.h>

#include <algorithm>
#include <memory>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/server/PositionRequests.h"
#include "engine/server/ServerCallbacks.h"
#include "engine/server/ServerThread.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/support/MemoryMeter.h"

namespace peldan {

namespace {

// A filter's handle is the number it was given among its cursor's filters; 0 names them all.
uint32_t NewFilterHandle(const TDataCursor& C) {
  uint32_t Highest = 0;
  for (const auto& F : C.Filters) Highest = std::max(Highest, F->RemoteHandle);
  return Highest + 1;
}

TFilter* FindFilter(TDataRequest& R, TDataCursor& C, uint32_t Handle) {
  if (Handle == 0) return nullptr;
  for (const auto& F : C.Filters)
    if (F->RemoteHandle == Handle) return F.get();
  R.Engine().RaiseError(PELDAN_NOSUCHFILTER,
                        TErrorArgs{.Database = C.GetDatabaseName(), .Table = C.GetDisplayName()});
}

// The client checked the expression against its own copy of the fields; the tree that arrives
// is checked again here, as its types and sizes size the evaluator's buffers.
void VerifyFilterTree(TDataCursor& C, TExpToken& Tree) {
  const std::string Database = C.GetDatabaseName();
  const std::string Table = C.GetDisplayName();
  TExpressionVerifier& V = C.GetVerifier();
  V.ErrorCode = PELDAN_INVALIDFILTER;
  V.DatabaseName = Database;
  V.TableName = Table;
  V.SourceName = "filter expression";
  V.SetColumnResolver(&C, TDataCursor::ResolveColumn);
  V.Verify(Tree, true, true);
  if (Tree.DataType != dtBoolean)
    GetEngine().RaiseError(PELDAN_INVALIDFILTER,
                           {.Database = Database,
                            .Table = Table,
                            .Message = "filter expression must be a boolean expression"});
}

void ReadFilterOptions(TDataRequest& R, bool& Dependent, bool& AllowOptimize) {
  Dependent = R.ReadU8() != 0;
  if (HasVersionGate(TVersionGate::FilterExtraByte, R.ClientVersion())) R.ReadU8();
  AllowOptimize = R.ReadU8() != 0;
}

void HandleAddExprFilter(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  const uint32_t Length = R.ReadU32();
  // Bounded by the frame, which the receiver already bounded.
  const std::vector<uint8_t> Bytes = R.In().ReadBytes();
  if (Bytes.size() != Length) R.Invalid();
  const bool OldKinds = HasVersionGate(TVersionGate::OldFilterNodes, R.ClientVersion());
  // A short record of the request becomes a node of hundreds of bytes: the tree is counted as it
  // is read and checked, as a statement is while it is prepared, against the same bounds.
  TMemoryMeter Meter(MaxStatementMemory);
  std::unique_ptr<TExpToken> Tree;
  TFilter* F = nullptr;
  try {
    ReadExpressionTree(Bytes.data(), Bytes.size(), Tree, PELDAN_REMOTEINVREQUEST,
                       OldKinds ? TExpressionKinds::Wire : TExpressionKinds::InMemory);
    if (OldKinds) DecodeExpressionKinds(Tree.get());
    // The owns-tree option is the client's own affair: this tree was made for the filter.
    R.ReadU8();
    bool Dependent = false, AllowOptimize = true;
    ReadFilterOptions(R, Dependent, AllowOptimize);
    RequireOpenCursor(R, C);
    if (Tree) VerifyFilterTree(C, *Tree);
    if (const TMemoryMeter* Exceeded = TMemoryMeter::Exceeded())
      R.Engine().RaiseError(PELDAN_SQLPARSE,
                            TErrorArgs{.Database = C.GetDatabaseName(),
                                       .Table = C.GetDisplayName(),
                                       .Message = Exceeded->Refusal("Expression")});
    // The cursor takes the tree over at once, also when it refuses the filter.
    F = C.AddFilter({}, Tree.release(), nullptr, nullptr, false, false, AllowOptimize, Dependent,
                    true);
  } catch (...) {
    Tree.reset();
    if (Meter.Peak() >= static_cast<int64_t>(LargeStatementMemory)) ::malloc_trim(0);
    throw;
  }
  F->MemoryHold = Meter.Keep();
  F->RemoteHandle = NewFilterHandle(C);
  R.BeginReply();
  R.Out().AppendU32(F->RemoteHandle);
  R.Out().AppendU8(F->OptimizeLevel);
  R.Finish();
}

void HandleAddCallbackFilter(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  bool Dependent = false, AllowOptimize = true;
  ReadFilterOptions(R, Dependent, AllowOptimize);
  RequireOpenCursor(R, C);
  const TSafeHandle Session = R.SessionHandle();
  const uint32_t Length = C.GetRecordSize();
  // The routine holds the session's handle only: once no worker carries the session it
  // answers its default (the record is left out) without sending.
  TFilter* F = C.AddFilter(
      {}, nullptr,
      [Session, Length](void*, const uint8_t*, const uint8_t* Record, uint32_t RecordNo) {
        return Record && FilterCallback(Session, Record, Length, RecordNo);
      },
      nullptr, false, false, AllowOptimize, Dependent, false);
  F->RemoteHandle = NewFilterHandle(C);
  R.BeginReply();
  R.Out().AppendU32(F->RemoteHandle);
  R.Finish();
}

// Drop, activate and deactivate read the same parameters and answer with the cursor state; an
// activation also says how long building the filter took.
template <class TStep>
void ServeFilterStep(TDataRequest& R, TStep Step, bool WithTime = false) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  const uint32_t Handle = R.ReadU32();
  TFilter* F = FindFilter(R, C, Handle);
  SyncClientPosition(C, P);
  Step(C, F);
  R.BeginReply();
  if (WithTime && HasVersionGate(TVersionGate::FilterTime, R.ClientVersion()))
    R.Out().AppendDouble(C.FilterTime);
  AppendCursorState(R.Out(), C);
  R.Finish();
}

void HandleDropFilter(TDataRequest& R) {
  ServeFilterStep(R, [](TDataCursor& C, TFilter* F) { C.DropFilter(F); });
}

void HandleActivateFilter(TDataRequest& R) {
  ServeFilterStep(R, [](TDataCursor& C, TFilter* F) { C.ActivateFilter(F); }, true);
}

void HandleDeactivateFilter(TDataRequest& R) {
  ServeFilterStep(R, [](TDataCursor& C, TFilter* F) { C.DeactivateFilter(F); });
}

}  // namespace

void AddFilterHandlers(TDataHandlerTable& Table) {
  Table[REQUEST_ADDEXPRFILTER] = HandleAddExprFilter;
  Table[REQUEST_ADDCALLBACKFILTER] = HandleAddCallbackFilter;
  Table[REQUEST_DROPFILTER] = HandleDropFilter;
  Table[REQUEST_ACTIVATEFILTER] = HandleActivateFilter;
  Table[REQUEST_DEACTIVATEFILTER] = HandleDeactivateFilter;
}

}  // namespace peldan
