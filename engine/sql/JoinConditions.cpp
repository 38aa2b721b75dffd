// Where the conditions of a statement over several tables go: JOIN clauses and two-table WHERE
// comparisons become joins, right outer joins are turned around, unlinked tables get cartesian
// joins, and the queries over the graph of joins that placement and planning ask.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/cursor/DataCursor.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/Joins.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

// True guarantees that both operands exist, so callers dereference Left and Right without testing
// them. The range test relies on the comparison codes lying together from opEqual to opLessEqual.
bool IsComparison(const TExpToken& N) {
  return (N.Category == ecBinary || N.Category == ecCompare) && N.Code >= opEqual &&
         N.Code <= opLessEqual && N.Left && N.Right;
}

bool IsLogical(const TExpToken& N) {
  return N.Category == ecBinary && (N.Code == opAnd || N.Code == opOr) && N.Left && N.Right;
}

// Columns are bound to their table by its correlation name, which is what the evaluator of
// joined rows looks them up by.
bool ResolveConditionColumn(void* Query, TExpToken& Column) {
  auto& Q = *static_cast<TDataQuery*>(Query);
  // A column that ResolveSubQueryColumn handles is settled there, and its Bound flag is the
  // answer. The tables of this query are searched only when it returns false.
  if (bool Bound = false; Q.ResolveSubQueryColumn(Column, Bound)) return Bound;
  uint16_t FieldNo = 0;
  TSourceTable* T = Q.FindSourceTable(Column.TableName, Column.Name, FieldNo);
  if (!T) return false;
  if (!TDataCursor::ResolveColumn(T->Cursor, Column)) return false;
  // The name is replaced last, because the lookup above still needs the one the statement used.
  Column.TableName = T->CorrelationName;
  return true;
}

// Each recursive walk below calls this on entry, starting at depth 1, so a very deep condition
// raises an error instead of exhausting the stack. A tree exactly MaxExpressionHeight high still
// passes.
void CheckDepth(TDataQuery& Q, const TExpToken& N, int Depth) {
  if (Depth > MaxExpressionHeight) Q.Verifier().RaiseNodeError(N, "Expression is too complex");
}

}  // namespace

// ---- table sets

TDataQuery::TTableSet TDataQuery::MergeTableSets(const TTableSet& A, const TTableSet& B) {
  if (A.Tables.empty()) return {B.Tables, false};
  if (B.Tables.empty()) return {A.Tables, false};
  if (A.Tables.size() == 1 && B.Tables.size() == 1) {
    if (A.Tables[0] == B.Tables[0]) return {A.Tables, false};
    return {{A.Tables[0], B.Tables[0]}, true};
  }
  auto Contains = [](const TTableSet& Big, const TTableSet& Small) {
    return std::all_of(Small.Tables.begin(), Small.Tables.end(), [&](TSourceTable* T) {
      return std::find(Big.Tables.begin(), Big.Tables.end(), T) != Big.Tables.end();
    });
  };
  const TTableSet& Big = A.Tables.size() >= B.Tables.size() ? A : B;
  const TTableSet& Small = &Big == &A ? B : A;
  if (Contains(Big, Small)) return {Big.Tables, false};
  TTableSet R{Big.Tables, true};
  for (TSourceTable* T : Small.Tables)
    if (std::find(R.Tables.begin(), R.Tables.end(), T) == R.Tables.end()) R.Tables.push_back(T);
  return R;
}

// Collects the tables a subtree reads and whether it blends them in a way no join comparison can
// express. A.x = B.y gives {A, B} unmixed, while A.x + B.y > 5 gives {A, B} mixed, because the
// addition has already set the flag by the time the comparison is reached.
TDataQuery::TTableSet TDataQuery::ReferencedTables(const TExpToken& N) {
  struct TWalker {
    TDataQuery& Q;
    TTableSet Run(const TExpToken& N, int Depth) {
      CheckDepth(Q, N, Depth);
      switch (N.Category) {
        case ecColumn: {
          TSourceTable* T = Q.SourceTableOf(N);
          return T ? TTableSet{{T}, false} : TTableSet{};
        }
        case ecUnary:
          return N.Left ? Run(*N.Left, Depth + 1) : TTableSet{};
        case ecBinary:
        case ecCompare: {
          if (!N.Left || !N.Right) return {};
          const TTableSet L = Run(*N.Left, Depth + 1);
          const TTableSet R = Run(*N.Right, Depth + 1);
          // A blend found lower down must survive the merge, which would otherwise clear it when
          // one set contains the other.
          if (L.Mixes || R.Mixes) {
            TTableSet M = MergeTableSets(L, R);
            M.Mixes = true;
            return M;
          }
          TTableSet M = MergeTableSets(L, R);
          // A comparison with columns on both sides is the one place where two different tables
          // may meet without counting as mixed.
          if (IsComparison(N) && ContainsColumnReference(N.Left.get()) &&
              ContainsColumnReference(N.Right.get()))
            M.Mixes = false;
          return M;
        }
        case ecExtended:
        case ecFunction: {
          // A sub-query test names no table here but reports Mixes, so callers must check the flag
          // even when the set is empty.
          if (N.Code == opInSelect || N.Code == opNotInSelect) return {{}, true};
          TTableSet First;
          bool Mixes = false;
          std::vector<TTableSet> Sets;
          for (const auto& A : N.Arguments)
            if (A) Sets.push_back(Run(*A, Depth + 1));
          TTableSet All;
          for (const auto& S : Sets) {
            if (S.Mixes) Mixes = true;
            // Each argument is compared with the first non-empty set: F(A.x, A.y) stays unmixed,
            // while F(A.x, B.y) is mixed.
            if (First.Tables.empty()) First = S;
            const TTableSet M = MergeTableSets(First, S);
            if (M.Mixes) Mixes = true;
            All = MergeTableSets(All, S);
          }
          All.Mixes = Mixes;
          return All;
        }
        default:
          return {};
      }
    }
  } W{*this};
  return W.Run(N, 1);
}

// Looks through NOT, AND and OR for a comparison of two bare columns from different tables.
// Operands that are calculations or function calls are not searched; ReferencedTables covers
// those.
bool TDataQuery::ContainsJoinComparison(const TExpToken& Root) {
  std::vector<const TExpToken*> Stack{&Root};
  while (!Stack.empty()) {
    const TExpToken* N = Stack.back();
    Stack.pop_back();
    if (N->Category == ecUnary || IsLogical(*N)) {
      if (N->Left) Stack.push_back(N->Left.get());
      if (N->Right) Stack.push_back(N->Right.get());
    } else if (IsComparison(*N) && N->Left->Category == ecColumn &&
               N->Right->Category == ecColumn) {
      if (SourceTableOf(*N->Left) != SourceTableOf(*N->Right)) return true;
    }
  }
  return false;
}

// ---- checks

void TDataQuery::VerifyJoinCondition(TExpToken& Condition, bool WithParameters) {
  TExpressionVerifier& V = Verifier();
  V.SetColumnResolver(this, ResolveConditionColumn);
  // The resolver is taken off again by the destructor, so it does not stay on the shared verifier
  // when Verify leaves by an exception.
  struct TReset {
    TExpressionVerifier& V;
    ~TReset() { V.SetColumnResolver(nullptr, nullptr); }
  } Reset{V};
  V.Verify(Condition, true, WithParameters);
  if (Condition.DataType != dtBoolean) V.RaiseCategoryExpected(Condition, 0);
}

void TDataQuery::VerifyJoinConditions(bool WithParameters) {
  for (auto& T : SourceTables) T->VerifyJoinConditions(WithParameters);
}

// True when no column belongs to a table numbered above OrderNumber; the table with that very
// number is allowed. Columns that match no source table are passed over. The explicit stack keeps
// deep trees from recursing.
bool TDataQuery::ColumnsPrecede(const TExpToken& Root, uint16_t OrderNumber) {
  std::vector<const TExpToken*> Stack{&Root};
  while (!Stack.empty()) {
    const TExpToken* N = Stack.back();
    Stack.pop_back();
    if (N->Category == ecColumn) {
      const TSourceTable* T = SourceTableOf(*N);
      if (T && T->TableNumber > OrderNumber) return false;
      continue;
    }
    if (N->Left) Stack.push_back(N->Left.get());
    if (N->Right) Stack.push_back(N->Right.get());
    for (const auto& A : N->Arguments)
      if (A) Stack.push_back(A.get());
  }
  return true;
}

// A join condition is evaluated once its target row is there, so it may read the target and the
// tables before it, but none that come later.
bool TDataQuery::IsJoinOrderValid() {
  for (auto& T : SourceTables)
    for (auto& J : T->Joins)
      if (J->Condition && !ColumnsPrecede(*J->Condition, J->Target->TableNumber)) return false;
  return true;
}

// ---- links

void TDataQuery::AddCartesianJoins() {
  // Links neighbours in a chain: A, B, C become A to B and B to C. Writing the test as I + 1 <
  // size keeps an empty list from wrapping around below zero.
  for (std::size_t I = 0; I + 1 < SourceTables.size(); ++I)
    SourceTables[I]->AddJoin(0, nullptr, SourceTables[I + 1].get());
}

// Returns the table that Joined should hang from, or null when the condition reads no other table.
// It also changes the condition: a comparison that starts with Joined is reversed so that the
// partner's side comes first. For B joined ON B.x = A.x, the node becomes A.x = B.x and A is
// returned.
TSourceTable* TDataQuery::FindJoinPartner(TExpToken& N, TSourceTable& Joined) {
  struct TFinder {
    TDataQuery& Q;
    TSourceTable& Joined;
    TSourceTable* Later(TSourceTable* A, TSourceTable* B) {
      if (!A) return B;
      if (!B) return A;
      return A->TableNumber > B->TableNumber ? A : B;
    }
    TSourceTable* Run(TExpToken& N, int Depth) {
      CheckDepth(Q, N, Depth);
      // Of several partners the latest wins, since by then the rows of the earlier ones are
      // available too. C joined ON C.x = A.x AND C.y = B.y, with A numbered 1 and B 2, hangs from
      // B. Both sides are always visited, so the comparisons in each get turned.
      if (IsLogical(N)) return Later(Run(*N.Left, Depth + 1), Run(*N.Right, Depth + 1));
      if (N.Category == ecUnary) return N.Left ? Run(*N.Left, Depth + 1) : nullptr;
      if (IsComparison(N)) {
        const bool L = ContainsColumnReference(N.Left.get());
        const bool R = ContainsColumnReference(N.Right.get());
        if (L && R) {
          TSourceTable* LT = Q.SourceTableOf(*FirstColumnNode(N.Left.get()));
          TSourceTable* RT = Q.SourceTableOf(*FirstColumnNode(N.Right.get()));
          if (LT && LT != &Joined) {
            if (RT == &Joined) return LT;
            return LT;
          }
          if (RT && RT != &Joined) {
            ReverseComparison(&N);
            return RT;
          }
          return nullptr;
        }
        if (L) return Run(*N.Left, Depth + 1);
        if (R) return Run(*N.Right, Depth + 1);
        return nullptr;
      }
      if (N.Category == ecColumn) {
        TSourceTable* T = Q.SourceTableOf(N);
        return T != &Joined ? T : nullptr;
      }
      if (N.Category == ecBinary || N.Category == ecCompare) {
        TSourceTable* L = N.Left ? Run(*N.Left, Depth + 1) : nullptr;
        return Later(L, N.Right ? Run(*N.Right, Depth + 1) : nullptr);
      }
      if (N.Category == ecExtended || N.Category == ecFunction) {
        TSourceTable* First = nullptr;
        // Among arguments the first one whose leading column belongs to another table decides, not
        // the latest table.
        for (auto& A : N.Arguments) {
          if (!A || !ContainsColumnReference(A.get())) continue;
          TSourceTable* T = Q.SourceTableOf(*FirstColumnNode(A.get()));
          if (!First) {
            First = T;
            if (T && T != &Joined) return T;
            continue;
          }
          if (T && T != &Joined) return T;
        }
      }
      return nullptr;
    }
  } F{*this, Joined};
  return F.Run(N, 1);
}

void TDataQuery::AssignJoinClauses(bool WithParameters) {
  for (auto& E : JoinExpressions) {
    if (!E->Condition || !E->Table) continue;
    TExpToken& C = *E->Condition;
    VerifyJoinCondition(C, WithParameters);
    TSourceTable& Joined = *E->Table;
    TSourceTable* Partner = FindJoinPartner(C, Joined);
    // A left outer join may test its own table alone: it hangs from the table it follows.
    if (!Partner && E->JoinType == 2) {
      // The first table has nothing before it, so Partner stays null there and the error below is
      // raised. An inner join ON B.x = 5 ends there as well, because it has no such fallback.
      auto It = std::find_if(SourceTables.begin(), SourceTables.end(),
                             [&](const auto& T) { return T.get() == &Joined; });
      if (It != SourceTables.begin() && It != SourceTables.end()) Partner = std::prev(It)->get();
    }
    if (!Partner)
      Verifier().RaiseNodeError(
          C, "JOIN clause expression for table " + Joined.CorrelationName + " is invalid");
    // The partner must come earlier in the table order, and the whole condition is checked as
    // well, because FindJoinPartner looks only at the leading column of each operand.
    if (Joined.TableNumber <= Partner->TableNumber || !ColumnsPrecede(C, Joined.TableNumber))
      Verifier().RaiseNodeError(C, "Table correlation name " + Partner->CorrelationName +
                                       " in JOIN clause expression is invalid");
    Partner->AddJoin(E->JoinType, std::move(E->Condition), &Joined);
  }
}

TSourceTable* TDataQuery::FindJoinSource(uint8_t JoinType, const TSourceTable& Table) const {
  for (const auto& T : SourceTables)
    for (const auto& J : T->Joins)
      if (J->JoinType == JoinType && J->Target == &Table) return T.get();
  return nullptr;
}

bool TDataQuery::IsInnerJoinTarget(const TSourceTable& Table) const {
  return FindJoinSource(1, Table) != nullptr;
}

// Climbs from Table through inner joins and asks at each step whether that table is the target of
// a join of JoinType. With A left joined to B and B inner joined to C, the answer for C and type 2
// is true, by way of B. The step limit ends the climb if the joins form a ring.
bool TDataQuery::IsOnOuterJoinPath(uint8_t JoinType, const TSourceTable& Table) const {
  const TSourceTable* Current = &Table;
  for (std::size_t Steps = 0; Current && Steps <= SourceTables.size(); ++Steps) {
    if (FindJoinSource(JoinType, *Current)) return true;
    Current = FindJoinSource(1, *Current);
  }
  return false;
}

// Follows inner, left and right outer joins upwards, in that preference, but not cartesian links,
// so the result is the top of the table's own tree.
TSourceTable* TDataQuery::FindJoinRoot(TSourceTable& Table) const {
  TSourceTable* Current = &Table;
  for (std::size_t Steps = 0; Steps <= SourceTables.size(); ++Steps) {
    TSourceTable* Up = FindJoinSource(1, *Current);
    if (!Up) Up = FindJoinSource(2, *Current);
    if (!Up) Up = FindJoinSource(3, *Current);
    if (!Up) return Current;
    Current = Up;
  }
  return Current;
}

bool TDataQuery::HasOtherJoinTo(const TJoin* Except, const TSourceTable& Table) const {
  for (const auto& T : SourceTables)
    for (const auto& J : T->Joins)
      if (J.get() != Except && J->JoinType != 0 && J->Target == &Table) return true;
  return false;
}

// Searches downwards through typed joins, over any number of steps; cartesian links do not count.
// Seen stops the search from circling.
bool TDataQuery::IsJoinedFrom(const TSourceTable& From, const TSourceTable& To) const {
  std::vector<const TSourceTable*> Stack{&From};
  std::unordered_set<const TSourceTable*> Seen;
  while (!Stack.empty()) {
    const TSourceTable* T = Stack.back();
    Stack.pop_back();
    if (!Seen.insert(T).second) continue;
    for (const auto& J : T->Joins) {
      if (J->JoinType == 0) continue;
      if (J->Target == &To) return true;
      Stack.push_back(J->Target);
    }
  }
  return false;
}

void TDataQuery::SortSourceTables() {
  std::stable_sort(SourceTables.begin(), SourceTables.end(),
                   [](const auto& A, const auto& B) { return A->TableNumber < B->TableNumber; });
}

// Numbers start at 1 and follow the present positions, so this must run after tables have been
// moved and before the numbers are compared again.
void TDataQuery::RenumberSourceTables() {
  uint16_t Number = 0;
  for (auto& T : SourceTables) T->TableNumber = ++Number;
}

// ---- turning joins around

void TDataQuery::MoveSourceTable(TSourceTable& A, TSourceTable& B, bool Move) {
  auto Find = [&](const TSourceTable& T) {
    auto It = std::find_if(SourceTables.begin(), SourceTables.end(),
                           [&](const auto& P) { return P.get() == &T; });
    if (It == SourceTables.end()) RaiseExecutionError("Internal error: join optimization error");
    return It;
  };
  auto IA = Find(A);
  auto IB = Find(B);
  if (!Move) {
    std::iter_swap(IA, IB);
    return;
  }
  std::unique_ptr<TSourceTable> Taken = std::move(*IA);
  SourceTables.erase(IA);
  // B is looked up again because the erase may have invalidated the earlier iterator.
  SourceTables.insert(Find(B), std::move(Taken));
}

// Makes Table the top of its join path by reversing each join above it. With A to B to C and Table
// = C, the path is C, B, A and the result is C to B to A. InnerOnly stops the climb at cartesian
// links, so other trees are left alone. Table numbers are not updated here; callers renumber
// afterwards.
void TDataQuery::RerootJoin(uint8_t JoinType, TSourceTable& Table, bool InnerOnly) {
  auto ParentOf = [&](TSourceTable& T) {
    TSourceTable* P = FindJoinSource(JoinType, T);
    if (!P && JoinType == 3) P = FindJoinSource(1, T);
    if (!P && !InnerOnly) P = FindJoinSource(0, T);
    return P;
  };
  // The path up to the root, turned around from the top down.
  std::vector<TSourceTable*> Path{&Table};
  while (Path.size() <= SourceTables.size()) {
    TSourceTable* P = ParentOf(*Path.back());
    if (!P || std::find(Path.begin(), Path.end(), P) != Path.end()) break;
    Path.push_back(P);
  }
  if (InnerOnly) {
    // The cartesian link that reached the old top now reaches the new one.
    TSourceTable* Top = Path.back();
    if (TSourceTable* Above = Top != &Table ? FindJoinSource(0, *Top) : nullptr)
      for (auto& J : Above->Joins)
        if (J->JoinType == 0 && J->Target == Top) J->Target = &Table;
  }
  // Going from the top down, each reversed parent has already received its own reversed join when
  // the next step reaches it. In the A, B, C case, B holds two joins by then, so the second step
  // moves C in front of B and the order becomes C, B, A.
  for (std::size_t K = Path.size() - 1; K > 0; --K) {
    TSourceTable& P = *Path[K];
    TSourceTable& T = *Path[K - 1];
    auto It = std::find_if(P.Joins.begin(), P.Joins.end(), [&](const auto& J) {
      return J->Target == &T && (!InnerOnly || J->JoinType == JoinType || J->JoinType == 1);
    });
    if (It == P.Joins.end()) RaiseExecutionError("Internal error: join optimization error");
    // Counted before the erase: a parent with further joins must stay ahead of their targets. For
    // A joined to B and C in the order A, B, C, a swap with C would put A behind B, while a move
    // gives C, A, B.
    const std::size_t JoinsBefore = P.Joins.size();
    TJoinPointer J = std::move(*It);
    P.Joins.erase(It);
    J->Owner = &T;
    J->Target = &P;
    J->NormalizeComparisons();
    // A right outer join to T keeps every row of T, which is what a left outer join from T to P
    // does once the ends are exchanged.
    if (J->JoinType == 3) J->JoinType = 2;
    const std::size_t At = T.FindJoinInsertPosition(*J);
    T.Joins.insert(T.Joins.begin() + static_cast<std::ptrdiff_t>(std::min(At, T.Joins.size())),
                   std::move(J));
    if (JoinsBefore < 2) {
      MoveSourceTable(T, P, false);
    } else {
      MoveSourceTable(T, P, true);
      // T's own targets follow it in front of P, so that P and what hangs from it come after them.
      for (auto& Other : T.Joins)
        if (Other->Target != &P) MoveSourceTable(*Other->Target, P, true);
    }
  }
}

void TDataQuery::ReverseRightOuterJoins() {
  // One path is turned per round and the search then starts over, since turning it reorders the
  // table list and changes the joins. Found is the table where the climb began, which may lie
  // below the right outer target, so the whole path from it is reversed.
  for (std::size_t Round = 0; Round <= SourceTables.size(); ++Round) {
    TSourceTable* Found = nullptr;
    for (auto& T : SourceTables) {
      const TSourceTable* Current = T.get();
      for (std::size_t Steps = 0; Current && Steps <= SourceTables.size(); ++Steps) {
        if (FindJoinSource(3, *Current)) {
          Found = T.get();
          break;
        }
        Current = FindJoinSource(1, *Current);
      }
      if (Found) break;
    }
    if (!Found) return;
    // The changed table drives UPDATE and DELETE: its own tree cannot be turned around, and
    // another tree turns without moving it.
    if (StatementKind == 3 || StatementKind == 4) {
      if (FindJoinRoot(*Found) == GetDriverTable())
        Verifier().RaiseErrorAt(
            Found->Line, Found->Column,
            Found->TableName + " table cannot be the target of a RIGHT OUTER JOIN");
      RerootJoin(3, *Found, true);
    } else {
      RerootJoin(3, *Found);
    }
    RenumberSourceTables();
  }
}

// Leaves each target with at most one typed join. A cartesian link to a table that a typed join
// also reaches is dropped; two typed joins to one table are an error. With one inner and one
// cartesian link to B, the count is 1: the cartesian one sees another and goes, the inner one sees
// only itself and stays.
void TDataQuery::RemoveRedundantJoins() {
  // Typed joins per target, so that thousands of tables cost no more than a pass each.
  std::unordered_map<const TSourceTable*, std::size_t> Typed;
  for (auto& T : SourceTables)
    for (auto& J : T->Joins)
      if (J->JoinType != 0) ++Typed[J->Target];
  for (auto& T : SourceTables) {
    // Runs backwards so that an erase does not shift the entries still to be visited.
    for (std::size_t K = T->Joins.size(); K-- > 0;) {
      TJoin* J = T->Joins[K].get();
      const std::size_t Count = Typed[J->Target];
      const bool Other = Count > (J->JoinType != 0 ? 1u : 0u);
      if (!Other) {
        // The first table starts the row loop, so a cartesian link back to it is not needed.
        if (J->JoinType == 0 && J->Target->TableNumber == 1)
          T->Joins.erase(T->Joins.begin() + static_cast<std::ptrdiff_t>(K));
        continue;
      }
      if (J->JoinType != 0) {
        const TExpToken* At = J->Condition.get();
        const std::string Text = "Table correlation name " + J->Target->CorrelationName +
                                 " is the target of multiple join conditions in the WHERE or "
                                 "JOIN clause";
        if (At) Verifier().RaiseNodeError(*At, Text);
        Verifier().RaiseErrorAt(J->Target->Line, J->Target->Column, Text);
      }
      T->Joins.erase(T->Joins.begin() + static_cast<std::ptrdiff_t>(K));
    }
  }
}

// ---- WHERE placement

void TDataQuery::SwapComparison(TExpToken& Node, TSourceTable*& Left, TSourceTable*& Right) {
  ReverseComparison(&Node);
  std::swap(Left, Right);
}

// Afterwards OptimisableCondition holds just the parts that can filter a single table; the rest
// has gone into joins or ScanRemainder.
void TDataQuery::SplitWhereCondition() {
  if (!OptimisableCondition) return;
  if (ClassifyCondition(OptimisableCondition)) {
    OptimisableCondition.reset();
    OptimisableConditionPresent = false;
  }
}

// Returns true when the condition was placed elsewhere and the caller must drop the slot, false
// when it stays as a filter. Even with false, the slot may hold a different, smaller tree than
// before.
bool TDataQuery::ClassifyCondition(std::unique_ptr<TExpToken>& Slot) {
  struct TClassifier {
    TDataQuery& Q;
    bool ToScan(std::unique_ptr<TExpToken>& Slot) {
      AppendAndCondition(Q.ScanRemainder, std::move(Slot));
      Q.ScanRemainderPresent = true;
      return true;
    }
    bool Run(std::unique_ptr<TExpToken>& Slot, TExpToken* Parent, int Depth) {
      TExpToken& N = *Slot;
      CheckDepth(Q, N, Depth);
      N.Parent = Parent;
      if (N.Category == ecUnary) {
        if (N.Code != opNot || !N.Left) return false;
        const TTableSet S = Q.ReferencedTables(*N.Left);
        if (S.Tables.size() <= 1 && !S.Mixes && !Q.ContainsJoinComparison(*N.Left)) {
          // A NOT keeps its operand whole: what lies under it cannot be a join.
          return false;
        }
        return ToScan(Slot);
      }
      if (IsLogical(N)) {
        // An OR is kept whole: making a join of one side would lose the rows that only the other
        // side accepts.
        if (N.Code == opOr) {
          const TTableSet S = Q.ReferencedTables(N);
          // Among joined tables a sub-query test under OR is read per joined row, as one on its
          // own is; a single table's filter reads it itself.
          const bool Joined = Q.SourceTables.size() > 1;
          if (S.Tables.size() > 1 || (S.Mixes && Joined) || Q.ContainsJoinComparison(*N.Left) ||
              Q.ContainsJoinComparison(*N.Right))
            return ToScan(Slot);
          return false;
        }
        const bool L = Run(N.Left, &N, Depth + 1);
        const bool R = Run(N.Right, &N, Depth + 1);
        if (L && R) {
          Slot.reset();
          return true;
        }
        if (L || R) {
          // The part that stays takes the place of the AND. A.x = B.x AND A.y > 5 turns into a
          // join plus the filter A.y > 5. Rest must be moved out first, because assigning to Slot
          // destroys N, which owned it.
          std::unique_ptr<TExpToken> Rest = std::move(L ? N.Right : N.Left);
          Rest->Parent = Parent;
          Slot = std::move(Rest);
        }
        return false;
      }
      if (IsComparison(N)) {
        const bool LC = ContainsColumnReference(N.Left.get());
        const bool RC = ContainsColumnReference(N.Right.get());
        if (LC && RC) return Comparison(Slot);
        if (!LC && !RC) return false;
        // Brings the column to the left, so 5 < A.x is handled as A.x > 5, provided the reversal
        // keeps the meaning.
        if (!LC && ReverseKeepsMeaning(N)) ReverseComparison(&N);
        const TTableSet S = Q.ReferencedTables(N);
        return S.Tables.size() > 1 || S.Mixes ? ToScan(Slot) : false;
      }
      if (N.Category == ecFunction || N.Category == ecExtended) {
        if (N.Code == opInSelect || N.Code == opNotInSelect) return ToScan(Slot);
        const TTableSet S = Q.ReferencedTables(N);
        return S.Tables.size() > 1 || S.Mixes ? ToScan(Slot) : false;
      }
      return false;
    }
    bool Comparison(std::unique_ptr<TExpToken>& Slot) {
      TExpToken& N = *Slot;
      const TTableSet LS = Q.ReferencedTables(*N.Left);
      const TTableSet RS = Q.ReferencedTables(*N.Right);
      // Each side must read exactly one table to be a join key; A.x + B.y = C.z is left to be
      // tested on joined rows.
      if (LS.Tables.size() != 1 || RS.Tables.size() != 1 || LS.Mixes || RS.Mixes)
        return ToScan(Slot);
      TSourceTable* L = LS.Tables[0];
      TSourceTable* R = RS.Tables[0];
      if (L == R) return false;
      if (!L || !R)
        Q.RaiseExecutionError(
            "Internal error: cannot validate table correlation names involved in join");
      // The table with the lower number goes left, as the source of the join. The steps below may
      // still choose the other direction.
      if (L->TableNumber > R->TableNumber) Q.SwapComparison(N, L, R);
      // Only a plain column can take a key from the outer row.
      auto Add = [&](TSourceTable& From, TSourceTable& To) {
        if (N.Right->Category != ecColumn) return ToScan(Slot);
        From.AddJoin(1, std::move(Slot), &To);
        Q.JoinsPresent = true;
        return true;
      };
      if (L->HasJoin(1, R)) return Add(*L, *R);
      // WHERE applies to the result of an outer join. Used as a join condition, the comparison
      // could change which rows are null-extended instead of filtering them, so it waits for the
      // joined row.
      if (L->HasJoin(2, R) || R->HasJoin(2, L) || Q.IsOnOuterJoinPath(2, *L) ||
          Q.IsOnOuterJoinPath(2, *R))
        return ToScan(Slot);
      // R already leads to L, so the comparison follows that direction; a join from L to R would
      // close a ring.
      if (R->HasJoin(1, L)) {
        Q.SwapComparison(N, L, R);
        return Add(*L, *R);
      }
      // R already has an inner join from another table and may not be the target of a second one,
      // which RemoveRedundantJoins rejects.
      TSourceTable* Other = Q.FindJoinSource(1, *R);
      if (Other && Other != L) {
        if (Q.IsJoinedFrom(*L, *R) || Q.IsInnerJoinTarget(*L)) return ToScan(Slot);
        // Example: A is changed, B already joins C, and A.x = C.x arrives. B to C is turned into C
        // to B, and A then joins C, giving A to C to B with A still first.
        if ((Q.StatementKind == 3 || Q.StatementKind == 4) && L->TableNumber == 1) {
          // The changed table stays first: R's join path is turned to start at R instead.
          Q.RerootJoin(1, *R, true);
          Q.RenumberSourceTables();
          return Add(*L, *R);
        }
        Q.SwapComparison(N, L, R);
        // Tested before the numbers change, so a comparison that cannot become a join leaves the
        // table order as it was.
        if (N.Right->Category != ecColumn) return ToScan(Slot);
        // L now hangs below the former R and must be numbered after it. With A, B, C numbered 1 to
        // 3 and A already joined to C, B.y = C.y becomes C to B and B gets 4. The list itself is
        // not reordered here; SortSourceTables orders it by number.
        R->TableNumber = static_cast<uint16_t>(L->TableNumber + 1);
        R->SetJoinLevels();
        return Add(*L, *R);
      }
      return Add(*L, *R);
    }
  } C{*this};
  return C.Run(Slot, nullptr, 1);
}

void TDataQuery::PrepareJoinConditions() {
  // The filters are made on first use in each execution; nothing is kept from the last one.
  for (auto& T : SourceTables)
    for (auto& J : T->Joins) J->ForgetFilter();
}

}  // namespace peldan
