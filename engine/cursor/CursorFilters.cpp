// Filters of a cursor: adding, activating, deactivating and dropping them, the bitmaps of the
// active ones combined into the visible records, the visibility of single records, locating
// through a temporary filter, and the column access that filters and computed fields share.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/cursor/Filter.h"
#include "engine/expr/ConstantFolding.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionValues.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

namespace {

constexpr int MaxScanRestarts = 8;

bool IsComparisonCode(uint8_t Code) {
  return Code >= opEqual && Code <= opLessEqual;
}

// The comparison under any NOTs at the root, when it compares a constant with a column.
TExpToken* RootComparison(TExpToken* Node) {
  while (Node && Node->Category == ecUnary) Node = Node->Left.get();
  if (!Node || (Node->Category != ecBinary && Node->Category != ecCompare) ||
      !IsComparisonCode(Node->Code))
    return nullptr;
  return Node;
}

bool TruthOf(const TExpToken& Node) {
  if (Node.IsNull) return false;
  uint16_t V = 0;
  std::memcpy(&V, Node.Value(), sizeof V);
  return V != 0;
}

bool IsWholeNumberType(uint8_t Type) {
  return Type == dtSmallInt || Type == dtWord || Type == dtInteger || Type == dtLargeInt ||
         Type == dtDate || Type == dtTime;
}

// The value of a whole-number column in the record's bytes; false when the evaluator must read
// it (a NULL, a computed or system field, a node typed other than its field).
bool ColumnNumber(TDataCursor& C, const TExpToken& Node, const uint8_t* Record, int64_t& Value) {
  if (Node.Category != ecColumn || Node.FieldNo == 0 || Node.FieldNo > C.FieldCount) return false;
  const TFieldDefinition& D = *C.GetFieldDefinition(Node.FieldNo);
  if (D.FieldNo == RecordIDFieldNo || D.FieldNo == RecordHashFieldNo || D.Computed ||
      D.DataType != Node.DataType || !IsWholeNumberType(D.DataType) || Record[D.Offset] == 0)
    return false;
  Value = exprvalues::ReadInt(D.DataType, Record + D.Offset + 1);
  return true;
}

bool ConstantNumber(const TExpToken& Node, uint8_t Type, int64_t& Value) {
  if (Node.Category != ecConstant || Node.IsNull || Node.DataType != Type) return false;
  Value = exprvalues::ReadInt(Type, Node.Value());
  return true;
}

// A filter's test of a record without the evaluator, for the shapes index conditions take:
// whole-number columns compared with constants of their type, BETWEEN two such constants,
// and AND or OR of those. 1 or 0 is the evaluator's answer; -1 leaves the record to it (any
// other shape, and every NULL, whose rules are the evaluator's).
int DirectTest(TDataCursor& C, const TExpToken& Node, const uint8_t* Record) {
  int64_t V = 0, K = 0, High = 0;
  switch (Node.Category) {
    case ecBinary:
    case ecCompare: {
      if (!Node.Left || !Node.Right) return -1;
      if (Node.Category == ecBinary && (Node.Code == opAnd || Node.Code == opOr)) {
        const int Left = DirectTest(C, *Node.Left, Record);
        // The evaluator reads no further either once the left side decides.
        if (Left < 0 || Left == (Node.Code == opOr ? 1 : 0)) return Left;
        return DirectTest(C, *Node.Right, Record);
      }
      if (!IsComparisonCode(Node.Code) || !ColumnNumber(C, *Node.Left, Record, V) ||
          !ConstantNumber(*Node.Right, Node.Left->DataType, K))
        return -1;
      return exprvalues::CompareWholeNumbers(Node.Code, V, K) ? 1 : 0;
    }
    case ecExtended: {
      if ((Node.Code != opBetween && Node.Code != opNotBetween) || Node.ArgumentCount() != 3)
        return -1;
      const TExpToken* Column = Node.Arguments[0].get();
      const TExpToken* Low = Node.Arguments[1].get();
      const TExpToken* Top = Node.Arguments[2].get();
      if (!Column || !Low || !Top || !ColumnNumber(C, *Column, Record, V) ||
          !ConstantNumber(*Low, Column->DataType, K) ||
          !ConstantNumber(*Top, Column->DataType, High))
        return -1;
      const bool Inside = V >= K && V <= High;
      return (Node.Code == opBetween) == Inside ? 1 : 0;
    }
    default:
      return -1;
  }
}

}  // namespace

// ---- parser and verifier ----

TExpressionParser& TDataCursor::GetParser() {
  if (!Parser) Parser = std::make_unique<TExpressionParser>();
  return *Parser;
}

TExpressionVerifier& TDataCursor::GetVerifier() {
  if (!Verifier) Verifier = std::make_unique<TExpressionVerifier>();
  return *Verifier;
}

bool TDataCursor::ResolveColumn(void* Cursor, TExpToken& Column) {
  auto* C = static_cast<TDataCursor*>(Cursor);
  const uint32_t No = C->GetFieldNumber(Column.Name);
  if (No == 0 || No > C->FieldCount) return false;
  const TFieldDefinition& D = *C->GetFieldDefinition(No);
  Column.DataType = D.DataType;
  Column.SubType = D.SubType;
  Column.Scale = D.PhysicalScale;
  Column.SetDataSize(D.DataType == dtBlob ? ExpressionBlobSize
                                          : std::max<int32_t>(D.PhysicalSize, 1));
  Column.FieldNo = uint16_t(No);
  Column.TableName = C->TableName;
  Column.ColumnSource = &C->GetColumnSource();
  return true;
}

namespace {

// Reads of field D write no further than its width, and no text form of a value is longer
// than 64 bytes: past that the node's value holds the zeros it was made with.
std::size_t ClearedWidth(const TExpToken& Token, const TFieldDefinition& D) {
  return std::min<std::size_t>(Token.BufferSize(), std::max<std::size_t>(D.PhysicalSize + 2u, 64));
}

}  // namespace

void TDataCursor::GetFieldValueForExpression(void* Cursor, const void* Record, TExpToken& Token) {
  auto* C = static_cast<TDataCursor*>(Cursor);
  if (C->ComputingFields) return;
  if (!Record || Token.FieldNo == 0 || Token.FieldNo > C->FieldCount) {
    SetNullValue(Token);
    return;
  }
  C->ComputingFields = true;
  struct TGuard {
    TDataCursor* C;
    ~TGuard() { C->ComputingFields = false; }
  } Guard{C};
  const TFieldDefinition& D = *C->GetFieldDefinition(Token.FieldNo);
  const auto* Bytes = static_cast<const uint8_t*>(Record);
  bool IsNull = false;
  if (D.DataType == dtBlob) {
    C->GetField(Token.FieldNo, Bytes, IsNull);
    std::vector<uint8_t> Data;
    if (!IsNull) {
      // The BLOB opens on a copy: the caller's record stays as it was.
      std::vector<uint8_t> Copy(Bytes, Bytes + C->RecordSize);
      const uint32_t Size = C->OpenBlob(Token.FieldNo, Copy.data(), BlobReadMode);
      Data.resize(Size);
      try {
        if (Size > 0) C->GetBlob(Token.FieldNo, Copy.data(), false, 0, Size, Data.data());
      } catch (...) {
        C->FreeBlob(Token.FieldNo, Copy.data());
        throw;
      }
      C->FreeBlob(Token.FieldNo, Copy.data());
    }
    if (D.SubType == stMemo) Data.push_back(0);
    Token.SetDataSize(std::max<int32_t>(int32_t(Data.size()), 1));
    std::memset(Token.Value(), 0, Token.BufferSize());
    if (!Data.empty()) std::memcpy(Token.Value(), Data.data(), Data.size());
  } else if (D.DataType == dtString) {
    // Read once, straight into the value, which holds the whole field, and cleared past the
    // text afterwards: this runs for every row a condition looks at.
    Token.SetDataSize(int32_t(D.PhysicalSize) + 2);
    uint8_t* Text = Token.Value();
    C->GetField(Token.FieldNo, Bytes, IsNull, Text);
    size_t Length =
        D.SubType == stWideChar ? 0 : strnlen(reinterpret_cast<char*>(Text), D.PhysicalSize);
    if (D.SubType == stWideChar) {
      while (2 * Length + 1 < D.PhysicalSize && (Text[2 * Length] | Text[2 * Length + 1]) != 0)
        ++Length;
      Length = 2 * Length + 1;
    }
    Token.SetDataSize(int32_t(Length + 1));
    std::memset(Text + Length, 0, ClearedWidth(Token, D) - Length);
  } else {
    Token.SetDataSize(std::max<int32_t>(D.PhysicalSize, 1));
    std::memset(Token.Value(), 0, ClearedWidth(Token, D));
    C->GetField(Token.FieldNo, Bytes, IsNull, Token.Value());
  }
  Token.IsNull = IsNull ? 1 : 0;
}

// ---- computed fields ----

void TDataCursor::SetComputedExpression(uint32_t FieldNo, std::unique_ptr<TExpToken> Expression) {
  if (FieldNo == 0 || FieldNo > FieldCount) RaiseError(PELDAN_OUTOFRANGE);
  if (ComputedExpressions.size() < FieldCount) ComputedExpressions.resize(FieldCount);
  ComputedExpressions[FieldNo - 1] = std::move(Expression);
}

void TDataCursor::CalculateFields(uint8_t* Record) {
  if (!HasComputedFields || ComputingFields || !Record) return;
  const uint32_t Count = std::min<uint32_t>(FieldCount, uint32_t(ComputedExpressions.size()));
  for (uint32_t I = 1; I <= Count; ++I) {
    TExpToken* E = ComputedExpressions[I - 1].get();
    const TFieldDefinition* D = GetFieldDefinition(I);
    if (!E || !D || !D->Computed) continue;
    EvaluateExpression(*E, Record, this, GetFieldValueForExpression, LocaleID);
    SetField(I, Record, false, true, E->IsNull ? nullptr : E->Value());
  }
}

// ---- the filter list ----

std::vector<std::shared_ptr<TFilter>>::iterator TDataCursor::FilterPosition(TFilter* Filter) {
  auto It = std::find_if(Filters.begin(), Filters.end(),
                         [&](const std::shared_ptr<TFilter>& F) { return F.get() == Filter; });
  if (It == Filters.end()) RaiseError(PELDAN_NOSUCHFILTER);
  return It;
}

bool TDataCursor::HasActiveFilters() const {
  return std::any_of(Filters.begin(), Filters.end(),
                     [](const std::shared_ptr<TFilter>& F) { return F->Active; });
}

bool TDataCursor::HasActiveCallbackFilter() const {
  return std::any_of(Filters.begin(), Filters.end(),
                     [](const std::shared_ptr<TFilter>& F) { return F->Active && F->IsCallback; });
}

void TDataCursor::UpdateFiltersActive() {
  FiltersActive = IsNaturalOrder() || HasActiveFilters();
}

TFilter* TDataCursor::AddFilter(std::string_view Text, TExpToken* Tree, TFilterCallback Callback,
                                void* CallbackData, bool CaseInsensitive, bool NoPartialCompare,
                                bool AllowOptimize, bool Dependent, bool OwnsTree) {
  std::unique_ptr<TExpToken> Given(OwnsTree ? Tree : nullptr);
  RequireTable();
  if (Filters.size() >= MaxFilters) RaiseError(PELDAN_INTERNALLIMIT);
  auto F = std::make_shared<TFilter>();
  F->Owner = this;
  F->Dependent = Dependent;
  F->AllowOptimize = AllowOptimize;
  if (!Text.empty()) {
    const std::string Database = GetDatabaseName();
    const std::string Table = GetDisplayName();
    TExpressionParser& P = GetParser();
    P.ErrorCode = PELDAN_INVALIDFILTER;
    P.DatabaseName = Database;
    P.TableName = Table;
    P.SourceName = "filter expression";
    P.SetExpression(Text, 1, 1);
    P.NextToken();
    std::unique_ptr<TExpToken> Parsed = P.ParseOrExpression(FilterParseFlags);
    // Text after a complete expression would otherwise be dropped unseen ("Qty != 1").
    if (!P.TokenIs(tkEnd)) P.RaiseExpected("end of expression");
    TExpressionVerifier& V = GetVerifier();
    V.ErrorCode = PELDAN_INVALIDFILTER;
    V.DatabaseName = Database;
    V.TableName = Table;
    V.SourceName = "filter expression";
    V.SetColumnResolver(this, ResolveColumn);
    V.Verify(*Parsed, true, true);
    if (Parsed->DataType != dtBoolean)
      GetEngine().RaiseError(PELDAN_INVALIDFILTER,
                             {.Database = Database,
                              .Table = Table,
                              .Message = "filter expression must be a boolean expression"});
    if (TExpToken* C = RootComparison(Parsed.get());
        C && !ContainsColumnReference(C->Left.get()) && ContainsColumnReference(C->Right.get()) &&
        ReverseKeepsMeaning(*C))
      ReverseComparison(C);
    F->OwnedExpression = FoldConstants(*Parsed, this, GetFieldValueForExpression, LocaleID,
                                       CaseInsensitive, NoPartialCompare);
    if (!F->OwnedExpression)
      GetEngine().RaiseError(
          PELDAN_INVALIDFILTER,
          {.Database = Database, .Table = Table, .Message = "invalid filter specified"});
    F->Expression = F->OwnedExpression.get();
    F->ExpressionText = std::string(Text);
    F->OwnsExpression = true;
  } else if (Tree) {
    F->Expression = Tree;
    F->OwnsExpression = OwnsTree;
    F->OwnedExpression = std::move(Given);
  } else if (Callback) {
    F->IsCallback = true;
    F->Callback = std::move(Callback);
    F->CallbackData = CallbackData;
  } else {
    GetEngine().RaiseError(PELDAN_INVALIDFILTER, {.Database = GetDatabaseName(),
                                                  .Table = GetDisplayName(),
                                                  .Message = "invalid filter specified"});
  }
  if (IsRemote()) {
    TFilterRequest Request;
    Request.Expression = F->Expression;
    Request.OwnsTree = OwnsTree;
    Request.Dependent = Dependent;
    Request.AllowOptimize = AllowOptimize;
    Request.IsCallback = F->IsCallback;
    const TRemoteFilter Added = Remote().AddFilter(*this, Request);
    F->RemoteHandle = Added.Handle;
    F->OptimizeLevel = F->IsCallback ? 0 : Added.OptimizeLevel;
  } else if (F->Expression) {
    if (AllowOptimize) {
      F->OptimizeLevel = OptimizeExpression(*F->Expression, true);
      if (OrderConditions(*F->Expression, true)) {
        F->Rewritten = true;
        F->OptimizeLevel = OptimizeExpression(*F->Expression, true);
      }
      const TExpToken& Root = *F->Expression;
      F->EstimatedRows = uint32_t(Root.WorkInt1);
      F->EstimatedCost = uint64_t(uint32_t(Root.WorkInt3)) | uint64_t(uint32_t(Root.WorkInt4))
                                                                 << 32;
    } else {
      // Refused: the whole expression is scanned.
      F->Expression->WorkByte = 0;
    }
  }
  TFilter* Result = F.get();
  if (Dependent) {
    Filters.push_back(std::move(F));
  } else {
    auto It = std::find_if(Filters.begin(), Filters.end(),
                           [](const std::shared_ptr<TFilter>& G) { return G->Dependent; });
    Filters.insert(It, std::move(F));
  }
  return Result;
}

// A remote cursor marks its filters before the request, as the server asks for the verdicts of
// an active callback filter while it works; a refused request leaves the marks as they were.
void TDataCursor::SetRemoteFiltersActive(TFilter* Filter, bool Active) {
  std::vector<bool> Before;
  for (auto& F : Filters) {
    Before.push_back(F->Active);
    if (!Filter || F.get() == Filter) F->Active = Active;
  }
  try {
    const uint32_t Handle = Filter ? Filter->RemoteHandle : 0;
    if (Active)
      FilterTime = Remote().ActivateFilter(*this, Handle);
    else
      Remote().DeactivateFilter(*this, Handle);
  } catch (...) {
    for (size_t I = 0; I < Filters.size() && I < Before.size(); ++I) Filters[I]->Active = Before[I];
    throw;
  }
}

void TDataCursor::ActivateFilter(TFilter* Filter) {
  if (Filter) FilterPosition(Filter);
  if (IsRemote()) return SetRemoteFiltersActive(Filter, true);
  for (auto& F : Filters)
    if (!Filter || F.get() == Filter) F->Active = true;
  FinishFilterChange(true, Filter);
}

void TDataCursor::DeactivateFilter(TFilter* Filter) {
  if (Filter) FilterPosition(Filter);
  if (IsRemote()) return SetRemoteFiltersActive(Filter, false);
  for (auto& F : Filters)
    if (!Filter || F.get() == Filter) F->Active = false;
  FinishFilterChange(false, nullptr);
}

void TDataCursor::DropFilter(TFilter* Filter) {
  const uint32_t Handle = Filter ? Filter->RemoteHandle : 0;
  if (Filter) FilterPosition(Filter);
  // The server drops first: a refused drop keeps the filter here too.
  if (IsRemote()) Remote().DropFilter(*this, Handle);
  // The exact view's filter is never asked about once it is gone.
  if (!Filter || Filter == ExactFilter) ExactFilter = nullptr;
  if (Filter)
    Filters.erase(FilterPosition(Filter));
  else
    Filters.clear();
  if (IsRemote()) return;
  if (!Table) return;
  FinishFilterChange(false, nullptr);
}

void TDataCursor::ChangeFilter(TFilter* Filter) {
  FilterPosition(Filter);
  if (IsRemote()) return;
  ExactFilter = nullptr;
  if (ChangeFilterByKeys(*Filter)) return;
  FinishFilterChange(Filter->Active, Filter);
}

void TDataCursor::FinishFilterChange(bool Rebuild, TFilter* Only) {
  RequireTable();
  UpdateFiltersActive();
  ReadOperation([&] {
    ComputeRangePositions();
    if (Rebuild) {
      const auto Start = std::chrono::steady_clock::now();
      RebuildFilterView(Only);
      const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - Start)
                          .count();
      FilterTime = double(Ms) / 1000.0;
    } else if (std::any_of(Filters.begin(), Filters.end(), [](const auto& F) {
                 return F->Active && F->Dependent && F->OptimizeLevel != 2;
               })) {
      // A dependent filter skipped what the filters before it refused; with one of those gone
      // its bitmap would hide records that pass it.
      RebuildFilterView(nullptr, true);
    } else {
      if (FiltersActive && RangeActive && !IsNaturalOrder()) {
        SizeBitmaps();
        SetRangeBits();
      }
      CountVisibleRecords();
      BuildVisibleKeyList();
    }
    RepositionCursor();
  });
}

// ---- bitmaps ----

// The free slots, known from their chain, are never visible. The walk is bounded: a damaged
// chain only leaves slots that the visibility test removes when the cursor meets them.
void TDataCursor::ClearFreeSlots(TRecordsBitmap& B) {
  const uint32_t Physical = Table->GetPhysicalRecordCount();
  uint32_t Free = Table->DataFile().FirstFreeRecord();
  for (uint32_t I = 0; Free >= 1 && Free <= Physical && I < Physical; ++I) {
    TRecord* R = Table->GetRecordBuffer(this, Free);
    if (!R) break;
    THeldBuffer<TRecord> Held(R);
    if (R->Status() != TRecord::FreeSlot) break;
    B.ClearBit(Free);
    Free = R->NextFree();
  }
}

void TDataCursor::RebuildFilterView(TFilter* Only, bool DependentsOnly) {
  if (!HasActiveFilters()) {
    if (FiltersActive) RebuildVisibleBitmap();
    ClearKeyList();
    return;
  }
  for (int Attempt = 0;; ++Attempt) {
    ScanYields = Attempt < MaxScanRestarts;
    try {
      SizeBitmaps();
      if (RangeActive && !IsNaturalOrder()) SetRangeBits();
      // A dependent filter after the rebuilt one asked only the records that filter let
      // through before: it asks again.
      bool AfterOnly = false;
      for (auto& F : Filters) {
        const bool Follows = F->Dependent && F->OptimizeLevel != 2;
        if (F->Active && (!Only || F.get() == Only || (AfterOnly && Follows)) &&
            (!DependentsOnly || Follows))
          RebuildFilterBitmap(*F);
        if (F.get() == Only) AfterOnly = true;
      }
      break;
    } catch (const TScanRestart&) {
      // Another writer changed the table while the scan let go of the read lock.
      ComputeRangePositions();
      Only = nullptr;
    }
  }
  ScanYields = true;
  CountVisibleRecords();
  BuildVisibleKeyList();
}

void TDataCursor::RebuildFilterBitmap(TFilter& F) {
  F.MembersKnown = false;
  const uint32_t Physical = Table->GetPhysicalRecordCount();
  F.Bitmap.SetSize(Physical);
  uint8_t Parent = 0;
  const bool AfterOthers = F.Dependent && F.OptimizeLevel != 2;
  if (RangeActive && !IsNaturalOrder()) {
    F.Bitmap.Assign(RangeBitmap);
    Parent = opAnd;
  } else if (!AfterOthers && !F.IsCallback && F.Expression &&
             !ReadsStartBitmap(*F.Expression)) {
    // The expression sets every bit itself: a start of every record would cost the table's
    // size for a keyed lookup of one record.
    F.Bitmap.ClearAll();
  } else {
    F.Bitmap.SetAll();
  }
  if (AfterOthers) {
    for (auto& G : Filters) {
      if (G.get() == &F) break;
      if (!G->Active) continue;
      F.Bitmap.AndBitmap(G->Bitmap);
      Parent = opAnd;
    }
  }
  if (F.IsCallback)
    ScanEvaluate(&F, nullptr, F.Bitmap, Parent);
  else if (F.Expression)
    ApplyExpression(&F, *F.Expression, F.Bitmap, Parent);
}

void TDataCursor::CountVisibleRecords() {
  if (!HasActiveFilters()) {
    if (FiltersActive) RebuildVisibleBitmap();
    return;
  }
  SizeBitmaps();
  const uint32_t Physical = Table->GetPhysicalRecordCount();
  if (Physical == 0) {
    VisibleCount = 0;
    return;
  }
  const bool Range = RangeActive && !IsNaturalOrder();
  // Without a range the first active filter's bitmap is the start: there is one.
  bool First = true;
  if (Range) {
    VisibleBitmap.Assign(RangeBitmap);
    First = false;
  }
  for (auto& F : Filters) {
    if (!F->Active) continue;
    if (F->Bitmap.Size() != Physical) F->Bitmap.SetSize(Physical);
    if (First)
      VisibleBitmap.Assign(F->Bitmap);
    else
      VisibleBitmap.AndBitmap(F->Bitmap);
    First = false;
  }
  VisibleCount = VisibleBitmap.CountBits();
  if (Range) VisibleCount = std::min(VisibleCount, Table->GetRecordCount());
}

// ---- the visible-key list ----

void TDataCursor::BuildVisibleKeyList() {
  ClearKeyList();
  KeyListPosition = 0;
  const uint32_t Physical = Table->GetPhysicalRecordCount();
  const uint32_t Threshold = GetEngine().TableFilterIndexThreshhold;
  if (!HasActiveFilters() || IsNaturalOrder() || RangeActive || VisibleCount == 0 ||
      Physical == 0 || uint64_t(VisibleCount) * 100 >= uint64_t(Threshold) * Physical)
    return;
  KeyListIndex = ActiveIndex;
  std::array<uint8_t, RangeKeySize> Key{};
  uint32_t N = 0;
  while (VisibleBitmap.FindNextBit(N, 1)) {
    TRecord* R = Table->GetRecordBuffer(this, N);
    if (!R) R = Table->GetRecordBuffer(this, N);
    if (!R) RaiseError(PELDAN_KEYORRECDELETED);
    THeldBuffer<TRecord> Held(R);
    std::vector<uint8_t> Record(RecordSize, 0);
    std::memcpy(Record.data(), R->Data(), std::min<size_t>(R->Size(), RecordSize));
    BuildKey(Record.data(), Key.data());
    KeyList.emplace_back(Key.begin(), Key.begin() + ActiveKeyLength);
  }
  std::sort(KeyList.begin(), KeyList.end(), [&](const auto& A, const auto& B) {
    return CompareKeys(A.data(), B.data(), ActiveKeyLength) < 0;
  });
}

void TDataCursor::RemoveFromVisibleKeyList(const uint8_t* Record) {
  if (KeyList.empty() || !Record || KeyListIndex != ActiveIndex) return;
  std::array<uint8_t, RangeKeySize> Key{};
  BuildKey(Record, Key.data());
  uint32_t Position = 0;
  if (FindInKeyList(Key.data(), Position)) KeyList.erase(KeyList.begin() + Position);
}

void TDataCursor::UpdateVisibleKeyList(uint32_t RecordNo, const uint8_t* Old, const uint8_t* New) {
  if (KeyList.empty() || KeyListIndex != ActiveIndex || IsNaturalOrder()) return;
  if (Old) RemoveFromVisibleKeyList(Old);
  if (!New || !VisibleBitmap.GetBit(RecordNo)) return;
  std::array<uint8_t, RangeKeySize> Key{};
  BuildKey(New, Key.data());
  uint32_t Position = 0;
  if (!FindInKeyList(Key.data(), Position))
    KeyList.emplace(KeyList.begin() + Position, Key.begin(), Key.begin() + ActiveKeyLength);
}

// ---- single records ----

bool TDataCursor::FilterPasses(TFilter& F, uint32_t RecordNo, const uint8_t* Record) {
  const uint32_t Physical = Table->GetPhysicalRecordCount();
  if (F.Bitmap.Size() != Physical) F.Bitmap.SetSize(Physical);
  bool Pass = true;
  if (F.IsCallback) {
    Pass = F.Callback(F.CallbackData, CurrentRecord ? CurrentRecord->Data() : nullptr, Record,
                      RecordNo);
  } else if (F.Expression) {
    // Every record a filtered read reaches comes through here: the common shapes skip the
    // evaluator's column reads.
    const int Direct = ComputingFields || !Record ? -1 : DirectTest(*this, *F.Expression, Record);
    if (Direct >= 0) {
      Pass = Direct == 1;
    } else {
      EvaluateExpression(*F.Expression, Record, this, GetFieldValueForExpression, LocaleID);
      Pass = TruthOf(*F.Expression);
    }
  }
  if (F.Bitmap.GetBit(RecordNo) != Pass) {
    Pass ? F.Bitmap.SetBit(RecordNo) : F.Bitmap.ClearBit(RecordNo);
    F.MembersKnown = false;
  }
  return Pass;
}

bool TDataCursor::FiltersPass(uint32_t RecordNo, const uint8_t* Record) {
  bool Pass = true;
  for (auto& F : Filters)
    if (F->Active && !FilterPasses(*F, RecordNo, Record)) Pass = false;
  return Pass;
}

// ---- locating through a temporary filter ----

bool TDataCursor::LocateWithFilter(uint16_t FieldCount, const uint16_t* FieldNos,
                                   const uint8_t* SearchRecord, bool CaseInsensitive,
                                   uint16_t PartialLength, uint8_t* Result) {
  std::vector<uint8_t> Mark(GetBookmarkSize(), 0);
  GetBookmark(Mark.data());
  std::unique_ptr<TExpToken> Root;
  for (uint16_t I = 0; I < FieldCount; ++I) {
    const TFieldDefinition& D = *GetFieldDefinition(FieldNos[I]);
    auto Column = std::make_unique<TExpToken>();
    Column->Category = ecColumn;
    Column->Name = D.Name.Get();
    Column->Text = Column->Name;
    if (!ResolveColumn(this, *Column)) RaiseError(PELDAN_OUTOFRANGE);
    auto Constant = std::make_unique<TExpToken>();
    Constant->Category = ecConstant;
    Constant->DataType = Column->DataType;
    Constant->SubType = Column->SubType;
    Constant->Scale = Column->Scale;
    // The constant takes the search record's value of the field.
    Constant->FieldNo = Column->FieldNo;
    GetFieldValueForExpression(this, SearchRecord, *Constant);
    Constant->FieldNo = 0;
    Constant->Text = "constant";
    auto Compare = std::make_unique<TExpToken>();
    const bool IsString = D.DataType == dtString;
    Compare->Category = IsString && CaseInsensitive ? ecCompare : ecBinary;
    Compare->Code = opEqual;
    Compare->Text = "=";
    Compare->DataType = dtBoolean;
    Compare->SetDataSize(2);
    Compare->CompareOption = IsString && CaseInsensitive ? 1 : 0;
    if (IsString && PartialLength > 0 && I + 1 == FieldCount) {
      Compare->Category = ecCompare;
      Compare->CompareLength = PartialLength;
    }
    Column->Parent = Compare.get();
    Constant->Parent = Compare.get();
    Compare->Left = std::move(Column);
    Compare->Right = std::move(Constant);
    if (!Root) {
      Root = std::move(Compare);
      continue;
    }
    auto And = std::make_unique<TExpToken>();
    And->Category = ecBinary;
    And->Code = opAnd;
    And->Text = "AND";
    And->DataType = dtBoolean;
    And->SetDataSize(2);
    Root->Parent = And.get();
    Compare->Parent = And.get();
    And->Left = std::move(Root);
    And->Right = std::move(Compare);
    Root = std::move(And);
  }
  TFilter* F =
      AddFilter({}, Root.release(), nullptr, nullptr, CaseInsensitive, true, true, false, true);
  bool Found = false;
  try {
    ActivateFilter(F);
    if (GetRecordCount() > 0) {
      SetToBegin();
      Found = GetNextRecord(nullptr) == PELDAN_NONE && GetRecordCount() > 0;
    }
  } catch (...) {
    DropFilter(F);
    throw;
  }
  DropFilter(F);
  if (!Found) {
    SetToBookmark(Mark.data(), true);
    return false;
  }
  if (Result) std::memcpy(Result, CurrentRecord->Data(), RecordSize);
  return true;
}

}  // namespace peldan
