// Joins and joined navigation: the condition a join keeps, its per-row filter on the target's
// cursor, and the nested loop that moves a table together with the tables its joins reach.
// The loop is a walk over a flat list of levels, never a recursion per table, so a chain of
// thousands of joined tables needs no more stack than two.
#include "engine/sql/Joins.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/expr/ConstantFolding.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/support/Locales.h"

namespace peldan {

void TJoinDeleter::operator()(TJoin* Join) const {
  delete Join;
}

void TJoinDeleter::operator()(TJoinWalk* Walk) const {
  delete Walk;
}

namespace {

bool IsComparison(const TExpToken& N) {
  return (N.Category == ecBinary || N.Category == ecCompare) && N.Code >= opEqual &&
         N.Code <= opLessEqual && N.Left && N.Right;
}

bool IsTrueValue(const TExpToken& Node) {
  if (Node.IsNull || Node.DataType != dtBoolean) return false;
  uint16_t B = 0;
  std::memcpy(&B, Node.Value(), sizeof B);
  return B != 0;
}

std::unique_ptr<TExpToken> ShallowCopy(const TExpToken& N) {
  auto C = std::make_unique<TExpToken>();
  C->Assign(N);
  C->Line = N.Line;
  C->Column = N.Column;
  C->Arguments.clear();
  return C;
}

// Whether the tree reads a column of Table (Want true) or of any other table (Want false).
bool ReadsTable(const TDataQuery& Q, const TExpToken* N, const TSourceTable* Table, bool Want,
                int Depth) {
  if (!N) return false;
  if (Depth > MaxExpressionHeight) return true;
  if (N->Category == ecColumn) {
    const TSourceTable* T = Q.SourceTableOf(*N);
    return Want ? T == Table : T != Table;
  }
  if (ReadsTable(Q, N->Left.get(), Table, Want, Depth + 1) ||
      ReadsTable(Q, N->Right.get(), Table, Want, Depth + 1))
    return true;
  for (const auto& A : N->Arguments)
    if (ReadsTable(Q, A.get(), Table, Want, Depth + 1)) return true;
  return false;
}

}  // namespace

bool SameCaseComparison(const TExpToken& N) {
  if (!N.Left || !N.Right || !IsUpperOrLowerOfColumn(N.Left.get()) ||
      !IsUpperOrLowerOfColumn(N.Right.get()) || N.Left->Code != N.Right->Code)
    return false;
  return CaseFoldKeepsComparison(N.Left->Code, N.Code);
}

// ---- the query's column access

TSourceTable* TDataQuery::SourceTableOf(const TExpToken& Column) const {
  for (const auto& T : SourceTables)
    if (SameText(T->CorrelationName, Column.TableName)) return T.get();
  return nullptr;
}

void TDataQuery::ReadSourceColumn(void* Query, const void*, TExpToken& Column) {
  auto& Q = *static_cast<TDataQuery*>(Query);
  TSourceTable* T = Q.SourceTableOf(Column);
  if (!T || !T->Cursor || T->RecordBuffer.empty()) {
    SetNullValue(Column);
    return;
  }
  TDataCursor::GetFieldValueForExpression(T->Cursor, T->RecordBuffer.data(), Column);
}

// ---- TJoin

TJoin::TJoin(TSourceTable* Owner, uint8_t JoinType, std::unique_ptr<TExpToken> Condition,
             TSourceTable* Target)
    : Owner(Owner), JoinType(JoinType), Target(Target), Condition(std::move(Condition)) {}

void TJoin::AddCondition(uint8_t Type, std::unique_ptr<TExpToken> More) {
  if (!More) return;
  JoinType = Type;
  AppendAndCondition(Condition, std::move(More));
}

void TJoin::NormalizeComparisons() {
  // Iterative: conditions gathered with AND can be long chains.
  std::vector<TExpToken*> Stack;
  if (Condition) Stack.push_back(Condition.get());
  while (!Stack.empty()) {
    TExpToken* N = Stack.back();
    Stack.pop_back();
    if (N->Category == ecUnary ||
        (N->Category == ecBinary && (N->Code == opAnd || N->Code == opOr))) {
      if (N->Left) Stack.push_back(N->Left.get());
      if (N->Right) Stack.push_back(N->Right.get());
    } else if (IsComparison(*N) && ReverseKeepsMeaning(*N)) {
      // A NULL literal left of a text keeps its side: the left operand decides the NULL rule.
      ReverseComparison(N);
    }
  }
}

uint8_t TJoin::GetOptimizeLevel(const TExpToken& Node) {
  auto Copy = RewriteCondition(Node);
  if (!Copy || !Target->Cursor) return 0;
  return Target->Cursor->OptimizeExpression(*Copy, false);
}

namespace {

// How deep AnalyzeCondition is: conditions gathered with AND can be far higher than a parsed
// expression.
thread_local int AnalyzeDepth = 0;

struct TDepthGuard {
  TDepthGuard() { ++AnalyzeDepth; }
  ~TDepthGuard() { --AnalyzeDepth; }
};

}  // namespace

bool TJoin::AnalyzeCondition(std::unique_ptr<TExpToken>& Slot, bool HasParent, bool Keep) {
  TDataQuery& Q = *Owner->Owner;
  TExpToken& N = *Slot;
  TDepthGuard Guard;
  if (AnalyzeDepth > MaxExpressionHeight)
    Q.Verifier().RaiseNodeError(N, "Expression is too complex");
  auto ToWhere = [&] {
    if (Keep) return false;
    AppendAndCondition(Q.OptimisableCondition, std::move(Slot));
    Q.OptimisableConditionPresent = true;
    return true;
  };
  auto ToResidual = [&] {
    Target->AddResidualCondition(std::move(Slot));
    return true;
  };
  auto OuterRule = [&](bool ParentTest) {
    if (Keep || (ParentTest && HasParent) || GetOptimizeLevel(N) > 0) return false;
    return ToResidual();
  };
  auto ByType = [&] {
    if (JoinType == 1) return ToWhere();
    if (JoinType == 2) return OuterRule(true);
    return false;
  };
  const bool Mixes = Q.ReferencedTables(N).Mixes;
  if (N.Category == ecUnary) {
    if (N.Code != opNot) return false;
    if (Mixes) return ToResidual();
    return ByType();
  }
  const bool Logical =
      N.Category == ecBinary && (N.Code == opAnd || N.Code == opOr) && N.Left && N.Right;
  if (Logical) {
    if (N.Code == opOr && Mixes) return ToResidual();
    if (!Q.ContainsJoinComparison(*N.Left) && !Q.ContainsJoinComparison(*N.Right)) {
      if (JoinType == 1) return ToWhere();
      if (JoinType == 2) return OuterRule(false);
    }
    const bool SideKeep = N.Code == opOr ? true : Keep;
    const bool LeftGone = AnalyzeCondition(N.Left, true, SideKeep);
    const bool RightGone = AnalyzeCondition(N.Right, true, SideKeep);
    if (LeftGone && RightGone) {
      Slot.reset();
      return true;
    }
    if (LeftGone || RightGone) {
      std::unique_ptr<TExpToken> Rest = std::move(LeftGone ? N.Right : N.Left);
      Rest->Parent = N.Parent;
      Slot = std::move(Rest);
    }
    return false;
  }
  if (IsComparison(N)) {
    const bool LeftColumns = ContainsColumnReference(N.Left.get());
    const bool RightColumns = ContainsColumnReference(N.Right.get());
    if (LeftColumns && RightColumns) return Mixes ? ToResidual() : false;
    if (!LeftColumns && !RightColumns) return false;
    if (!LeftColumns && ReverseKeepsMeaning(N)) ReverseComparison(&N);
    if (Mixes) return ToResidual();
    return ByType();
  }
  if (N.Category == ecExtended || N.Category == ecFunction) {
    if (Mixes) return ToResidual();
    return ByType();
  }
  return false;
}

void TJoin::ExtractSingleTableConditions() {
  if (Condition && AnalyzeCondition(Condition, false, false)) Condition.reset();
}

bool TJoin::ReferencesTable(const TSourceTable& Table) const {
  // Over the joins below this one too, without recursion.
  std::vector<const TJoin*> Joins{this};
  while (!Joins.empty()) {
    const TJoin* J = Joins.back();
    Joins.pop_back();
    if (J->Condition && ReadsTable(*Owner->Owner, J->Condition.get(), &Table, true, 1)) return true;
    for (const auto& Next : J->Target->Joins) Joins.push_back(Next.get());
  }
  return false;
}

std::unique_ptr<TExpToken> TJoin::RewriteCondition(const TExpToken& Root) {
  TDataQuery& Q = *Owner->Owner;
  auto ReadsOther = [&](const TExpToken* N) { return ReadsTable(Q, N, Target, false, 1); };
  auto ReadsTarget = [&](const TExpToken* N) { return ReadsTable(Q, N, Target, true, 1); };
  // A constant of Source's current value, in Like's type when that type is Source's own
  // (converting would let an inexact value pick keys), remembering Source.
  auto Linked = [&](const TExpToken& Source, const TExpToken* Like) {
    auto& S = const_cast<TExpToken&>(Source);
    const TExpToken& Type = Like && Like->DataType == Source.DataType ? *Like : Source;
    auto C = EvaluateToConstant(Type, S, nullptr, &Q, TDataQuery::ReadSourceColumn, Q.Locale);
    C->LinkNode = &S;
    return C;
  };
  struct TRewriter {
    TDataQuery& Q;
    TJoin& J;
    decltype(ReadsOther)& Other;
    decltype(ReadsTarget)& Own;
    decltype(Linked)& Link;
    std::unique_ptr<TExpToken> Run(const TExpToken& N, int Depth) {
      if (Depth > MaxExpressionHeight) Q.Verifier().RaiseNodeError(N, "Expression is too complex");
      if (!Other(&N)) {
        auto Folded = FoldConstants(N, J.Target->Cursor, TDataCursor::GetFieldValueForExpression,
                                    Q.Locale, false, false);
        return Folded ? std::move(Folded) : CloneExpression(&N);
      }
      if (!Own(&N)) return Link(N, nullptr);
      if (IsComparison(N)) {
        const bool LeftOwn = Own(N.Left.get()) && !Other(N.Left.get());
        const bool RightOwn = Own(N.Right.get()) && !Other(N.Right.get());
        const bool LeftOther = !Own(N.Left.get());
        const bool RightOther = !Own(N.Right.get());
        if ((LeftOwn && RightOther) || (RightOwn && LeftOther)) {
          const TExpToken& Mine = LeftOwn ? *N.Left : *N.Right;
          const TExpToken& Theirs = LeftOwn ? *N.Right : *N.Left;
          auto C = ShallowCopy(N);
          C->Left = Run(Mine, Depth + 1);
          C->Right = Link(Theirs, &Mine);
          C->Left->Parent = C.get();
          C->Right->Parent = C.get();
          if (!LeftOwn) MirrorCompareOperator(C.get());
          if (SameCaseComparison(N)) {
            if (C->Category != ecCompare) C->CompareLength = 0;
            C->Category = ecCompare;
            C->CompareOption = 1;
          }
          return C;
        }
      }
      auto C = ShallowCopy(N);
      if (N.Left) {
        C->Left = Run(*N.Left, Depth + 1);
        C->Left->Parent = C.get();
      }
      if (N.Right) {
        C->Right = Run(*N.Right, Depth + 1);
        C->Right->Parent = C.get();
      }
      for (const auto& A : N.Arguments) {
        C->Arguments.push_back(A ? Run(*A, Depth + 1) : nullptr);
        if (C->Arguments.back()) C->Arguments.back()->Parent = C.get();
      }
      return C;
    }
  } R{Q, *this, ReadsOther, ReadsTarget, Linked};
  return R.Run(Root, 1);
}

namespace {

// The constants of Root that remember their source; their values change, the tree does not.
void FindLinkedConstants(TExpToken& Root, std::vector<TExpToken*>& Found) {
  Found.clear();
  std::vector<TExpToken*> Stack{&Root};
  while (!Stack.empty()) {
    TExpToken* N = Stack.back();
    Stack.pop_back();
    if (N->Category == ecConstant && N->LinkNode) {
      Found.push_back(N);
      continue;
    }
    if (N->Left) Stack.push_back(N->Left.get());
    if (N->Right) Stack.push_back(N->Right.get());
    for (auto& A : N->Arguments)
      if (A) Stack.push_back(A.get());
  }
}

// New values for the remembered constants, from the outer tables' current rows. Sources holds,
// for each constant, the table its plain column reads (else null).
void RefreshLinkedConstants(TDataQuery& Q, const std::vector<TExpToken*>& Constants,
                            const std::vector<TSourceTable*>& Sources) {
  for (std::size_t I = 0; I < Constants.size(); ++I) {
    TExpToken* N = Constants[I];
    // A value already of the constant's type (or a text) is taken as it is: no constant
    // built and dropped for every outer row.
    TExpToken& Link = *N->LinkNode;
    if (TSourceTable* S = I < Sources.size() ? Sources[I] : nullptr) {
      // The column's table is known: no search by name for every outer row.
      Link.LossFlag = 0;
      Link.IsNull = 0;
      if (!S->Cursor || S->RecordBuffer.empty())
        SetNullValue(Link);
      else
        TDataCursor::GetFieldValueForExpression(S->Cursor, S->RecordBuffer.data(), Link);
    } else {
      EvaluateExpression(Link, nullptr, &Q, TDataQuery::ReadSourceColumn, Q.Locale);
    }
    if (!Link.IsNull && (Link.DataType == N->DataType || Link.DataType == dtString)) {
      N->AssignValue(Link);
      N->LossFlag = 0;
      continue;
    }
    auto Fresh = EvaluateToConstant(*N, Link, nullptr, &Q, TDataQuery::ReadSourceColumn, Q.Locale);
    N->AssignValue(*Fresh);
  }
}

// The constants' values as bytes, to tell an outer row that needs no filter change; False for
// a BLOB, whose value is a handle.
bool EncodeValues(const std::vector<TExpToken*>& Constants, std::string& Out) {
  Out.clear();
  for (const TExpToken* N : Constants) {
    if (N->DataType == dtBlob || N->DataSize() < 0) return false;
    const uint8_t Head[] = {N->DataType, N->SubType, N->Scale, N->IsNull, N->LossFlag};
    Out.append(reinterpret_cast<const char*>(Head), sizeof Head);
    const int32_t Size = N->IsNull ? 0 : N->DataSize();
    Out.append(reinterpret_cast<const char*>(&Size), sizeof Size);
    Out.append(reinterpret_cast<const char*>(N->Value()), std::size_t(Size));
  }
  return true;
}

// The view of a local cursor whose filters were just changed knows its records.
bool ViewEmpty(TDataCursor& C) {
  return !C.IsRemote() && C.FiltersActive && C.VisibleCount == 0;
}

// The table's change counters as this process knows them: what the cursor's own change
// detection compares.
[[gnu::always_inline]] inline std::array<uint32_t, 3> ChangeStamp(const TDataCursor& C) {
  const TDataTable& T = *C.Table;
  return {T.GetDataChangeCount(), T.GetIndexChangeCount(), T.GetBlobChangeCount()};
}

// Strict change detection asks the table itself on every read: a remembered miss would not.
[[gnu::always_inline]] inline bool MissesTrusted(const TDataCursor& C) {
  // C.IsRemote() and the setting, from one look at the session.
  const TDataSession* S = C.GetSession();
  if ((S && S->IsRemote()) || !C.Table) return false;
  return !S || !S->StrictChangeDetection();
}

const uint8_t* KeyBytes(const std::string& Key) {
  return reinterpret_cast<const uint8_t*>(Key.data());
}

constexpr std::size_t MaxMisses = 4096;
// Records a remembered hit may hold, and the bytes all hits of a join may hold.
constexpr uint32_t MaxHitRecords = 64;
constexpr std::size_t MaxHitBytes = 4u << 20;
// The longest first run of a target whose view size is known.
constexpr uint32_t MaxFirstRun = 256;
// The most records of one outer row read from the keys at once; more go through the view.
constexpr uint32_t MaxDirectRecords = 4096;

}  // namespace

// Inlined where the walk starts a level: most outer rows of a join keyed by one short column
// meet a value already known, and end here.
[[gnu::always_inline]] inline bool TJoin::ApplyFilter(bool MayReplay) {
  if (!Condition) return false;
  Replay = nullptr;
  if (Filter && SmallKeys && !SmallKnown.Empty()) {
    const TDataCursor& C = *Target->Cursor;
    if (MissesTrusted(C) && ChangeStamp(C) == MissesStamp) {
      const TRawPart& P = RawParts.front();
      const uint8_t* Bytes = P.Table->RecordBuffer.data() + P.Offset;
      // A whole word read where the record has room for it, the bytes past the key masked
      // off: no copy of a length known only at run time.
      uint64_t Key;
      if (P.Offset + sizeof Key <= P.Table->RecordBuffer.size()) {
        std::memcpy(&Key, Bytes, sizeof Key);
        Key &= SmallMask;
      } else {
        Key = SmallKeyOf(Bytes);
      }
      if (const TFound* Known = SmallKnown.Find(Key)) {
        if (Known == TSmallKnown::MissMark()) return true;
        if (MayReplay) {
          Replay = Known;
          return false;
        }
      }
    } else {
      ForgetKnownValues();
    }
  }
  return ApplyFilterAnew(MayReplay);
}

bool TJoin::ApplyFilterAnew(bool MayReplay) {
  TDataQuery& Q = *Owner->Owner;
  TDataCursor& C = *Target->Cursor;
  if (Filter) {
    // Raw bytes tell a known value before any constant is made.
    const bool Raw = !RawParts.empty();
    if (!Raw) RefreshLinkedConstants(Q, LinkedConstants, LinkedSources);
    const bool Known = ValuesKey(FreshValues);
    if (Known && (!Misses.empty() || !Hits.empty())) {
      // A value found before finds the same again: the filter keeps AppliedValues.
      if (MissesTrusted(C) && ChangeStamp(C) == MissesStamp) {
        if (Misses.count(FreshValues)) return true;
        const auto It = MayReplay ? Hits.find(FreshValues) : Hits.end();
        if (It != Hits.end()) {
          Replay = &It->second;
          return false;
        }
      } else {
        ForgetKnownValues();
      }
    }
    if (Known && !AppliedValues.empty() && FreshValues == AppliedValues) return false;
    if (Raw) RefreshLinkedConstants(Q, LinkedConstants, LinkedSources);
    AppliedValues.clear();
    // A caller reading runs takes the keys' records as read, with no change of the view: the
    // filter then keeps values no longer known, and the next change rebuilds from its members.
    uint32_t Count = 0;
    if (MayReplay && Target->Run.On &&
        C.ReadFilterKeyRecords(*Filter, MaxDirectRecords, Direct.Records, Direct.Numbers, Count)) {
      if (Count == 0) {
        if (Known) RememberMiss(FreshValues);
        return true;
      }
      Direct.Numbers.resize(Count);
      Direct.Records.resize(std::size_t(Count) * C.RecordSize);
      const TFound* Kept = Known && MissesTrusted(C) ? RememberFound(FreshValues, Direct) : nullptr;
      Replay = Kept ? Kept : &Direct;
      return false;
    }
    C.ChangeFilter(Filter);
    const bool Empty = ViewEmpty(C);
    if (Known) {
      AppliedValues.swap(FreshValues);
      if (Empty) RememberMiss(AppliedValues);
    }
    return Empty;
  }
  AppliedValues.clear();
  ForgetKnownValues();
  FilterTree = RewriteCondition(*Condition);
  // No index serves the condition, so it is asked of each record it covers: only of those the
  // table's own filters let through, not of the whole table for every outer row.
  const bool Scanned = !C.IsRemote() && C.OptimizeExpression(*FilterTree, false) == 0;
  Filter = C.AddFilter({}, FilterTree.get(), nullptr, nullptr, false, false, true, Scanned, false);
  // After AddFilter, which may reorder the tree's conditions.
  FindLinkedConstants(*FilterTree, LinkedConstants);
  LinkedSources.clear();
  for (TExpToken* N : LinkedConstants)
    LinkedSources.push_back(N->LinkNode->Category == ecColumn ? Q.SourceTableOf(*N->LinkNode)
                                                              : nullptr);
  RawParts.clear();
  for (std::size_t I = 0; I < LinkedConstants.size(); ++I) {
    TSourceTable* S = LinkedSources[I];
    const uint16_t No = LinkedConstants[I]->LinkNode->FieldNo;
    const TFieldDefinition* D =
        S && S->Cursor && !S->RecordBuffer.empty() && No > 0 && No <= S->Cursor->FieldCount
            ? S->Cursor->GetFieldDefinition(No)
            : nullptr;
    // Its null byte and its value; a BLOB's bytes are a handle, not its value.
    const uint32_t Length = D ? 1u + D->PhysicalSize : 0;
    if (!D || D->DataType == dtBlob || D->Offset + Length > S->RecordBuffer.size()) {
      RawParts.clear();
      break;
    }
    RawParts.push_back({S, D->Offset, Length});
  }
  SmallKeys = RawParts.size() == 1 && RawParts.front().Length <= sizeof(uint64_t);
  SmallMask = 0;
  if (SmallKeys) {
    // The key's bytes in a word as SmallKeyOf copies them: the low ones on this machine.
    const uint8_t Ones[sizeof(uint64_t)] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    SmallMask = SmallKeyOf(Ones);
  }
  if (Q.IsPlanWanted()) {
    if (ContainsTextSearch(Condition.get())) {
      Q.AddPlanLine(
          "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) "
          "for any I/O costs");
      Q.AddPlanLine(nullptr);
    }
    if (ContainsNotOperator(Condition.get())) {
      Q.AddPlanLine(
          "NOTE: Using a NOT operator will force an optimized condition to be "
          "partially-optimized due to the need for an additional record scan to remove deleted "
          "records");
      Q.AddPlanLine(nullptr);
    }
    Q.AddPlanLine("The expression:");
    Q.AddPlanLine(nullptr);
    Q.AddPlanLine(ExpressionToText(Condition.get()));
    Q.AddPlanLine(nullptr);
    std::string Line = std::string(Filter->Rewritten ? "has been rewritten and is " : "is ") +
                       std::string(OptimizeLevelName(Filter->OptimizeLevel));
    if (Q.JoinOptimizeCosts)
      Line += " and is estimated to cost " + std::to_string(Filter->EstimatedCost) +
              " bytes per candidate row";
    Q.AddPlanLine(Line);
    Q.AddPlanLine(nullptr);
  }
  C.ActivateFilter(Filter);
  const bool Empty = ViewEmpty(C);
  if (ValuesKey(FreshValues)) {
    AppliedValues.swap(FreshValues);
    if (Empty) RememberMiss(AppliedValues);
  }
  return Empty;
}

void TJoin::RememberMiss(const std::string& Key) {
  const TDataCursor& C = *Target->Cursor;
  if (!MissesTrusted(C)) return;
  const auto Stamp = ChangeStamp(C);
  if (Stamp != MissesStamp) {
    ForgetKnownValues();
    MissesStamp = Stamp;
  }
  if (SmallKeys) {
    if (SmallMisses >= MaxMisses) {
      SmallKnown.DropMisses();
      SmallMisses = 0;
    }
    if (Key.size() == RawParts.front().Length &&
        SmallKnown.Set(SmallKeyOf(KeyBytes(Key)), TSmallKnown::MissMark(), false))
      ++SmallMisses;
    return;
  }
  if (Misses.size() >= MaxMisses) Misses.clear();
  Misses.insert(Key);
}

bool TJoin::TSmallKnown::Set(uint64_t Key, const TFound* Found, bool Replace) {
  // At most half full: a lookup meets few occupied slots before its own or an empty one.
  if ((Count + 1) * 2 > Slots.size()) Grow();
  const std::size_t Mask = Slots.size() - 1;
  for (std::size_t I = SlotOf(Key);; I = (I + 1) & Mask) {
    TSlot& S = Slots[I];
    if (!S.Found) {
      S = {Key, Found};
      ++Count;
      return true;
    }
    if (S.Key != Key) continue;
    if (!Replace) return false;
    S.Found = Found;
    return true;
  }
}

void TJoin::TSmallKnown::Grow() {
  std::vector<TSlot> Old;
  Old.swap(Slots);
  const std::size_t Size = Old.empty() ? 16 : Old.size() * 2;
  Slots.resize(Size);
  Shift = 64 - static_cast<unsigned>(std::countr_zero(Size));
  Count = 0;
  for (const TSlot& S : Old)
    if (S.Found) Set(S.Key, S.Found, true);
}

void TJoin::TSmallKnown::DropMisses() {
  std::vector<TSlot> Old;
  Old.swap(Slots);
  Slots.resize(Old.size());
  Count = 0;
  for (const TSlot& S : Old)
    if (S.Found && S.Found != MissMark()) Set(S.Key, S.Found, true);
}

void TJoin::TSmallKnown::Clear() {
  if (Count == 0) return;
  // A table that grew large is given back rather than wiped slot by slot on every change.
  if (Slots.size() > 1024) {
    Slots = {};
    Shift = 64;
  } else {
    std::fill(Slots.begin(), Slots.end(), TSlot{});
  }
  Count = 0;
}

uint64_t TJoin::SmallKeyOf(const uint8_t* Bytes) const {
  uint64_t Key = 0;
  std::memcpy(&Key, Bytes, RawParts.front().Length);
  return Key;
}

bool TJoin::MayRememberHit() const {
  return Filter && !AppliedValues.empty() && Target->Run.On && MissesTrusted(*Target->Cursor);
}

void TJoin::RememberHit(const TSourceTable::TRun& Run) {
  if (!Run.Whole || Run.Count > MaxHitRecords) return;
  TFound Found;
  Found.Records.assign(Run.Records.begin(),
                       Run.Records.begin() + std::size_t(Run.Count) * Target->Cursor->RecordSize);
  Found.Numbers.assign(Run.Numbers.begin(), Run.Numbers.begin() + Run.Count);
  RememberFound(AppliedValues, Found);
}

const TJoin::TFound* TJoin::RememberFound(const std::string& Key, const TFound& Found) {
  const TDataCursor& C = *Target->Cursor;
  if (Found.Numbers.size() > MaxHitRecords) return nullptr;
  // Taken after the read: the counters the records were read under.
  const auto Stamp = ChangeStamp(C);
  if (Stamp != MissesStamp) {
    ForgetKnownValues();
    MissesStamp = Stamp;
  }
  const std::size_t Bytes =
      Found.Records.size() + Found.Numbers.size() * sizeof(uint32_t) + Key.size();
  if (HitBytes + Bytes > MaxHitBytes || Hits.count(Key)) return nullptr;
  TFound& F = Hits[Key];
  F.Records = Found.Records;
  F.Numbers = Found.Numbers;
  HitBytes += Bytes;
  if (SmallKeys && Key.size() == RawParts.front().Length)
    SmallKnown.Set(SmallKeyOf(KeyBytes(Key)), &F, true);
  return &F;
}

std::size_t TJoin::TKeyHash::operator()(const std::string& Key) const noexcept {
  const char* P = Key.data();
  std::size_t Left = Key.size();
  uint64_t H = 0x9E3779B97F4A7C15ull ^ Left;
  while (Left >= 8) {
    uint64_t W;
    std::memcpy(&W, P, 8);
    H = (H ^ W) * 0xBF58476D1CE4E5B9ull;
    H ^= H >> 31;
    P += 8;
    Left -= 8;
  }
  if (Left > 0) {
    uint64_t W = 0;
    std::memcpy(&W, P, Left);
    H = (H ^ W) * 0xBF58476D1CE4E5B9ull;
    H ^= H >> 31;
  }
  H *= 0x94D049BB133111EBull;
  return static_cast<std::size_t>(H ^ (H >> 29));
}

bool TJoin::ValuesKey(std::string& Out) const {
  if (RawParts.empty()) return EncodeValues(LinkedConstants, Out);
  // One column, the common join: its bytes copied in place, the key's size kept from row to row.
  if (RawParts.size() == 1) {
    const TRawPart& P = RawParts.front();
    Out.resize(P.Length);
    std::memcpy(Out.data(), P.Table->RecordBuffer.data() + P.Offset, P.Length);
    return true;
  }
  Out.clear();
  for (const TRawPart& P : RawParts)
    Out.append(reinterpret_cast<const char*>(P.Table->RecordBuffer.data()) + P.Offset, P.Length);
  return true;
}

void TJoin::ForgetKnownValues() {
  Misses.clear();
  SmallKnown.Clear();
  SmallMisses = 0;
  Hits.clear();
  HitBytes = 0;
  Replay = nullptr;
}

void TJoin::DropFilter() {
  if (!Filter) return;
  TFilter* F = Filter;
  Filter = nullptr;
  AppliedValues.clear();
  ForgetKnownValues();
  if (Target->Cursor) Target->Cursor->DropFilter(F);
}

void TJoin::ForgetFilter() {
  Filter = nullptr;
  AppliedValues.clear();
  ForgetKnownValues();
  ResidualPlanWritten = false;
}

[[gnu::always_inline]] inline void TJoin::WriteResidualPlan() {
  if (!Target->ResidualFilter || ResidualPlanWritten) return;
  TDataQuery& Q = *Owner->Owner;
  Q.AddExpressionPlan(ExpressionToText(Target->ResidualFilter.get()), "is UN-OPTIMIZED");
  ResidualPlanWritten = true;
}

bool TJoin::PositionFirst() {
  const bool Empty = ApplyFilter();
  WriteResidualPlan();
  if (!Empty && Target->FirstJoined()) return true;
  if (JoinType != 2) return false;
  Target->Cursor->ClearRecordBuffer(Target->RecordBuffer.data());
  return true;
}

// ---- TSourceTable: joins

void TSourceTable::DropJoins() {
  for (auto& J : Joins) {
    try {
      J->DropFilter();
    } catch (...) {
    }
  }
  JoinWalk.reset();
  Joins.clear();
  ResidualFilter.reset();
}

void TSourceTable::ResetJoins() {
  for (auto& J : Joins) J->ForgetFilter();
  JoinWalk.reset();
  AtBeginning = AtEnd = false;
}

void TSourceTable::AddJoin(uint8_t JoinType, std::unique_ptr<TExpToken> Condition,
                           TSourceTable* Target) {
  for (auto& J : Joins) {
    if (J->Target != Target || (J->JoinType != JoinType && J->JoinType != 0)) continue;
    J->JoinType = JoinType;
    if (Condition) AppendAndCondition(J->Condition, std::move(Condition));
    return;
  }
  Joins.push_back(TJoinPointer(new TJoin(this, JoinType, std::move(Condition), Target)));
}

bool TSourceTable::HasJoin(uint8_t JoinType, const TSourceTable* Target) const {
  for (const auto& J : Joins)
    if (J->JoinType == JoinType && J->Target == Target) return true;
  return false;
}

void TSourceTable::SetJoinLevels() {
  std::vector<TSourceTable*> Stack{this};
  // A cycle can only come from a broken tree; the bound keeps it from looping.
  std::size_t Budget = Owner->SourceTables.size() * Owner->SourceTables.size() + 1;
  while (!Stack.empty() && Budget-- > 0) {
    TSourceTable* T = Stack.back();
    Stack.pop_back();
    for (auto& J : T->Joins) {
      if (J->JoinType == 0) continue;
      J->Target->TableNumber = static_cast<uint16_t>(T->TableNumber + 1);
      Stack.push_back(J->Target);
    }
  }
}

std::size_t TSourceTable::FindJoinInsertPosition(const TJoin& Join) const {
  std::size_t Position = 0;
  for (std::size_t I = 0; I < Joins.size(); ++I)
    if (Join.Condition && ReadsTable(*Owner, Join.Condition.get(), Joins[I]->Target, true, 1))
      Position = I + 1;
  return Position;
}

void TSourceTable::AddResidualCondition(std::unique_ptr<TExpToken> Condition) {
  if (Condition) AppendAndCondition(ResidualFilter, std::move(Condition));
}

void TSourceTable::AnalyzeJoinConditions() {
  for (auto& J : Joins) J->ExtractSingleTableConditions();
}

void TSourceTable::VerifyJoinConditions(bool WithParameters) {
  for (auto& J : Joins)
    if (J->Condition) Owner->VerifyJoinCondition(*J->Condition, WithParameters);
  if (ResidualFilter) Owner->VerifyJoinCondition(*ResidualFilter, WithParameters);
}

// ---- TSourceTable: moves over the table alone

namespace {

bool ResidualPasses(TSourceTable& T) {
  return !T.ResidualFilter || AndChainHolds(*T.Owner, *T.ResidualFilter);
}

}  // namespace

bool AndChainHolds(TDataQuery& Q, TExpToken& Root) {
  std::vector<TExpToken*> Stack{&Root};
  while (!Stack.empty()) {
    TExpToken* N = Stack.back();
    Stack.pop_back();
    if (N->Category == ecBinary && N->Code == opAnd && N->Left && N->Right) {
      Stack.push_back(N->Right.get());
      Stack.push_back(N->Left.get());
      continue;
    }
    EvaluateExpression(*N, nullptr, &Q, TDataQuery::ReadSourceColumn, Q.Locale);
    if (!IsTrueValue(*N)) return false;
  }
  return true;
}

void TSourceTable::ReadInRuns(bool On) {
  ForgetRun();
  bool Blobs = false;
  for (uint32_t F = 1; Cursor && F <= Cursor->FieldCount && !Blobs; ++F)
    Blobs = Cursor->GetFieldDefinition(F)->DataType == dtBlob;
  Run.On = On && Cursor && !Blobs && !RecordBuffer.empty();
  if (!Run.On) {
    Run.Records = {};
    Run.Numbers = {};
  }
}

[[gnu::always_inline]] inline void TSourceTable::ForgetRun() {
  Run.Count = Run.At = 0;
  Run.Ended = false;
  Run.Whole = false;
  Run.Wanted = 0;
}

bool TSourceTable::FirstInRun(uint32_t Wanted) {
  Cursor->SetToBegin();
  ForgetRun();
  Run.Wanted = Wanted;
  return Next();
}

bool TSourceTable::FirstFrom(const std::vector<uint8_t>& Records,
                             const std::vector<uint32_t>& Numbers) {
  ForgetRun();
  const std::size_t Count = Numbers.size();
  if (Run.Numbers.size() < Count) {
    Run.Records.resize(Count * Cursor->RecordSize);
    Run.Numbers.resize(Count);
  }
  if (Count > 0) {
    std::memcpy(Run.Records.data(), Records.data(), Count * Cursor->RecordSize);
    std::memcpy(Run.Numbers.data(), Numbers.data(), Count * sizeof(uint32_t));
  }
  Run.Count = static_cast<uint32_t>(Count);
  Run.Ended = true;
  return Next();
}

bool TSourceTable::FirstTaking(std::vector<uint8_t>& Records, std::vector<uint32_t>& Numbers) {
  ForgetRun();
  const std::size_t Count = std::min(Numbers.size(), Records.size() / Cursor->RecordSize);
  // The lists change hands: the caller gets the run's old ones to fill next time.
  Run.Records.swap(Records);
  Run.Numbers.swap(Numbers);
  Run.Count = static_cast<uint32_t>(Count);
  Run.Ended = true;
  return Next();
}

[[gnu::always_inline]] inline void TSourceTable::TakeFromRun() {
  std::memcpy(RecordBuffer.data(), Run.Records.data() + std::size_t(Run.At) * Cursor->RecordSize,
              Cursor->RecordSize);
  RowPhysical = Run.Numbers[Run.At++];
}

[[gnu::always_inline]] inline bool TSourceTable::ReadNextRecord() {
  if (!Run.On) {
    if (Cursor->GetNextRecord(RecordBuffer.data()) != 0) return false;
    RowPhysical = Cursor->GetPhysicalRecordNumber();
    return true;
  }
  if (Run.At == Run.Count) {
    if (Run.Ended) return false;
    // Short runs first: an inner table often has one match or none for its outer row.
    uint32_t Wanted = Run.Numbers.empty() ? 4 : 64;
    const bool Sized = Run.Wanted != 0;
    if (Sized) Wanted = Run.Wanted;
    Run.Wanted = 0;
    const std::size_t Size = Cursor->RecordSize;
    if (Run.Numbers.size() < Wanted) {
      Run.Records.resize(Wanted * Size);
      Run.Numbers.resize(Wanted);
    }
    Run.Count = Cursor->GetNextRecords(Run.Records.data(), Wanted, Run.Numbers.data());
    Run.At = 0;
    // Fewer than asked for only at the end of the view.
    Run.Ended = Run.Count < Wanted;
    Run.Whole = Sized && Run.Ended;
    if (Run.Count == 0) return false;
  }
  TakeFromRun();
  return true;
}

bool TSourceTable::Next() {
  for (;;) {
    AtEnd = !ReadNextRecord();
    if (AtEnd) return false;
    ++Owner->SourceRowsRead;
    if (ResidualPasses(*this)) return true;
  }
}

bool TSourceTable::Prior() {
  // Runs are read forward only.
  ForgetRun();
  for (;;) {
    const uint16_t Code = Cursor->GetPriorRecord(RecordBuffer.data());
    AtBeginning = Code != 0;
    if (AtBeginning) return false;
    ++Owner->SourceRowsRead;
    if (ResidualPasses(*this)) return true;
  }
}

bool TSourceTable::First() {
  Cursor->SetToBegin();
  ForgetRun();
  return Next();
}

bool TSourceTable::Last() {
  Cursor->SetToEnd();
  ForgetRun();
  return Prior();
}

// ---- joined moves

TJoinWalk::TJoinWalk(TSourceTable& Root) {
  // Preorder: a table, then each of its joins' subtrees in join order.
  struct TFrame {
    TSourceTable* Table;
    TJoin* Join;
  };
  std::vector<TFrame> Stack{{&Root, nullptr}};
  std::vector<std::size_t> Open;
  const std::size_t Limit = Root.Owner->SourceTables.size() + 1;
  while (!Stack.empty()) {
    const TFrame F = Stack.back();
    Stack.pop_back();
    if (Levels.size() >= Limit) break;
    TJoinLevel L;
    L.Table = F.Table;
    L.Join = F.Join;
    Levels.push_back(L);
    for (auto It = F.Table->Joins.rbegin(); It != F.Table->Joins.rend(); ++It)
      Stack.push_back({(*It)->Target, It->get()});
  }
  // Subtree ends: a level's subtree runs until the next level whose join leads from a table
  // outside it.
  std::vector<std::size_t> Path;
  for (std::size_t I = 0; I < Levels.size(); ++I) {
    while (!Path.empty() && Levels[I].Join && Levels[Path.back()].Table != Levels[I].Join->Owner) {
      Levels[Path.back()].End = I;
      Path.pop_back();
    }
    Path.push_back(I);
  }
  for (std::size_t P : Path) Levels[P].End = Levels.size();
  EndsFrom.assign(Levels.size() + 2, 0);
  for (const TJoinLevel& L : Levels) ++EndsFrom[L.End + 1];
  for (std::size_t K = 1; K < EndsFrom.size(); ++K) EndsFrom[K] += EndsFrom[K - 1];
  Ends.resize(Levels.size());
  std::vector<uint32_t> Filled(EndsFrom.begin(), EndsFrom.end() - 1);
  for (std::size_t I = 0; I < Levels.size(); ++I)
    Ends[Filled[Levels[I].End]++] = static_cast<uint32_t>(I);
  Pair = Levels.size() == 2 && Levels[0].End == 2 && Levels[1].End == 2 && Levels[1].Join;
}

[[gnu::always_inline]] inline void TJoinWalk::MakeEmpty(std::size_t I) {
  TJoinLevel& L = Levels[I];
  L.Empty = true;
  for (std::size_t J = I; J < L.End; ++J) {
    TSourceTable& S = *Levels[J].Table;
    S.Cursor->ClearRecordBuffer(S.RecordBuffer.data());
    if (J > I) Levels[J].Skipped = true;
  }
}

[[gnu::always_inline]] inline bool TJoinWalk::StartLevel(std::size_t I, bool Forward) {
  TJoinLevel& L = Levels[I];
  L.Empty = false;
  L.Skipped = false;
  L.Matched = false;
  TSourceTable& T = *L.Table;
  bool Empty = false;
  if (L.Join) {
    Empty = L.Join->ApplyFilter(Forward && T.Run.On);
    L.Join->WriteResidualPlan();
  }
  // A miss costs the probe alone: no move over a view known to be empty.
  if (Empty) {
    T.ForgetRun();
    (Forward ? T.AtEnd : T.AtBeginning) = true;
  } else if (Forward && L.Join && L.Join->Replay == &L.Join->Direct) {
    // Read for this row alone: taken over rather than copied.
    if (T.FirstTaking(L.Join->Direct.Records, L.Join->Direct.Numbers)) return true;
  } else if (Forward && L.Join && L.Join->Replay) {
    const TJoin::TFound& F = *L.Join->Replay;
    if (T.FirstFrom(F.Records, F.Numbers)) return true;
  } else if (Forward && L.Join && L.Join->MayRememberHit()) {
    // The view's size is known: a small one is read in one run, and remembered.
    const uint32_t Visible = T.Cursor->VisibleCount;
    const bool Found = T.FirstInRun(std::min(Visible, MaxFirstRun - 1) + 1);
    L.Join->RememberHit(T.Run);
    if (Found) return true;
  } else if (Forward ? T.First() : T.Last()) {
    return true;
  }
  if (!L.Join || L.Join->JoinType != 2) return false;
  // An empty match: the target and everything joined from it read NULL, once.
  MakeEmpty(I);
  return true;
}

[[gnu::always_inline]] inline bool TJoinWalk::MoveLevel(std::size_t I, bool Forward) {
  TJoinLevel& L = Levels[I];
  if (L.Empty) return false;
  TSourceTable& T = *L.Table;
  if (Forward && T.Run.On && T.Run.At < T.Run.Count && !T.ResidualFilter) {
    // Next's steps for a record its run holds: no call for every row.
    T.TakeFromRun();
    T.AtEnd = false;
    ++T.Owner->SourceRowsRead;
    return true;
  }
  if (Forward ? T.Next() : T.Prior()) return true;
  // Rows of a left outer target whose own joins never all matched make no joined row: the
  // outer row still gets its one empty match.
  if (!L.Join || L.Join->JoinType != 2 || L.Matched) return false;
  MakeEmpty(I);
  return true;
}

bool TJoinWalk::Walk(std::size_t From, bool Start, std::size_t Low, std::size_t High,
                     bool Forward) {
  std::size_t I = From;
  for (;;) {
    if (I >= High) return true;
    const bool Moved = Start ? StartLevel(I, Forward) : MoveLevel(I, Forward);
    if (Moved) {
      const std::size_t Next = Levels[I].Empty ? Levels[I].End : I + 1;
      for (uint32_t E = EndsFrom[I + 1]; E < EndsFrom[Next + 1]; ++E)
        Levels[Ends[E]].Matched = true;
      I = Next;
      Start = true;
      continue;
    }
    // Back to the nearest level that can move on.
    do {
      if (I <= Low) return false;
      --I;
    } while (Levels[I].Skipped);
    Start = false;
  }
}

bool TJoinWalk::NextOfPair() {
  // Walk's steps from the target on, for these two levels: both subtrees end at level 2, so
  // reaching it marks both matched; the driver is never empty nor skipped.
  if (MoveLevel(1, true)) {
    Levels[0].Matched = Levels[1].Matched = true;
    return true;
  }
  for (;;) {
    if (!MoveLevel(0, true)) return false;
    if (StartLevel(1, true)) {
      Levels[0].Matched = Levels[1].Matched = true;
      return true;
    }
  }
}

namespace {

TJoinWalk& FreshWalk(TSourceTable& T) {
  T.JoinWalk.reset(new TJoinWalk(T));
  return *T.JoinWalk;
}

TJoinWalk& CurrentWalk(TSourceTable& T) {
  return T.JoinWalk ? *T.JoinWalk : FreshWalk(T);
}

}  // namespace

bool TSourceTable::FirstJoined() {
  TJoinWalk& W = FreshWalk(*this);
  return W.Walk(0, true, 0, W.Levels.size(), true);
}

bool TSourceTable::LastJoined() {
  TJoinWalk& W = FreshWalk(*this);
  return W.Walk(0, true, 0, W.Levels.size(), false);
}

bool TSourceTable::NextJoined() {
  TJoinWalk& W = CurrentWalk(*this);
  if (W.Pair && !W.Levels[1].Skipped) return W.NextOfPair();
  std::size_t From = W.Levels.size() - 1;
  while (From > 0 && W.Levels[From].Skipped) --From;
  return W.Walk(From, false, 0, W.Levels.size(), true);
}

bool TSourceTable::PriorJoined() {
  TJoinWalk& W = CurrentWalk(*this);
  std::size_t From = W.Levels.size() - 1;
  while (From > 0 && W.Levels[From].Skipped) --From;
  return W.Walk(From, false, 0, W.Levels.size(), false);
}

namespace {

// The levels of joins 0 to Index of the walk's root: [1, End of join Index's subtree).
std::size_t JoinSubtreeEnd(const TJoinWalk& W, int Index) {
  std::size_t I = 1;
  for (int J = 0; J < Index && I < W.Levels.size(); ++J) I = W.Levels[I].End;
  return I < W.Levels.size() ? W.Levels[I].End : W.Levels.size();
}

}  // namespace

bool TSourceTable::AdvanceJoins(int Index) {
  if (Index < 0 || static_cast<std::size_t>(Index) >= Joins.size()) return false;
  TJoinWalk& W = CurrentWalk(*this);
  std::size_t End = JoinSubtreeEnd(W, Index);
  std::size_t From = End - 1;
  while (From > 1 && W.Levels[From].Skipped) --From;
  return End > 1 && W.Walk(From, false, 1, End, true);
}

bool TSourceTable::RetreatJoins(int Index) {
  if (Index < 0 || static_cast<std::size_t>(Index) >= Joins.size()) return false;
  TJoinWalk& W = CurrentWalk(*this);
  std::size_t End = JoinSubtreeEnd(W, Index);
  std::size_t From = End - 1;
  while (From > 1 && W.Levels[From].Skipped) --From;
  return End > 1 && W.Walk(From, false, 1, End, false);
}

bool TSourceTable::NextMatched() {
  TJoinWalk& W = CurrentWalk(*this);
  return W.Walk(0, false, 0, W.Levels.size(), true);
}

}  // namespace peldan
