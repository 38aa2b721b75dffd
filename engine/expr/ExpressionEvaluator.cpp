/*
 * Computes the value of an expression tree for one record, from the leaves up. EvaluateExpression
 * picks the work by node category: it has the operands evaluated through the context, then passes
 * them to an operator routine that writes into the parent node. LIKE, IN, BETWEEN and subselect
 * membership are handled apart and end in a plain boolean, while column values come from the
 * caller's callback. The node buffers are the shared state, so operands must be evaluated before
 * an operator reads them.
 */
#include "engine/expr/ExpressionEvaluator.h"

#include <cstring>

#include "engine/expr/EvaluationContext.h"
#include "engine/expr/ExpressionQuery.h"
#include "engine/expr/ExpressionValues.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Strings.h"

namespace peldan {

using namespace exprvalues;

namespace {

// A zero-terminated view of a text node for the routines that want one; a column that filled
// its whole buffer is cut at the last byte rather than read past it.
const char* TerminatedText(TExpToken& Node) {
  if (Node.IsNull || Node.BufferSize() == 0 || Node.DataSize() <= 0) return "";
  const std::size_t N = std::min<std::size_t>(Node.DataSize(), Node.BufferSize());
  char* P = reinterpret_cast<char*>(Node.Value());
  // With 5 bytes of data in a 10-byte buffer the zero goes to index 5; with all 10 bytes filled it
  // replaces the last one, at index 9. The write changes the node's own buffer.
  if (!std::memchr(P, 0, N)) P[N < Node.BufferSize() ? N : N - 1] = 0;
  return P;
}

void EvaluateExtended(TExpToken& Node, const TEvaluationContext& C) {
  bool Result = false;
  switch (Node.Code) {
    case opLike:
    case opNotLike: {
      TExpToken* Text = Node.GetArgument(0);
      TExpToken* Pattern = Node.GetArgument(1);
      if (!Text || !Pattern) break;
      C.Evaluate(*Text);
      C.Evaluate(*Pattern);
      char Escape = 0;
      // The escape argument is read without being evaluated here, so its buffer must already hold
      // the value. Just its first byte counts.
      if (const TExpToken* E = Node.GetArgument(2); E && !E->IsNull && E->BufferSize())
        Escape = static_cast<char>(E->Value()[0]);
      // A NULL on either side counts as no match, so LIKE gives false and NOT LIKE gives true.
      const bool Match =
          !Text->IsNull && !Pattern->IsNull &&
          MatchLike(C.Locale, TerminatedText(*Text), TerminatedText(*Pattern), Escape);
      Result = Node.Code == opLike ? Match : !Match;
      break;
    }
    case opIn:
    case opNotIn: {
      TExpToken* First = Node.GetArgument(0);
      if (!First) break;
      C.Evaluate(*First);
      if (SearchInList(Node, *First, C.Locale, Result)) {
        if (Node.Code == opNotIn) Result = !Result;
        break;
      }
      // Node's own buffer serves as scratch space for each comparison, and the loop ends at the
      // first hit: for 5 IN (3, 5, 9) the 9 is never evaluated.
      for (std::size_t I = 1; I < Node.ArgumentCount() && !Result; ++I) {
        TExpToken* Item = Node.GetArgument(I);
        if (!Item) continue;
        C.Evaluate(*Item);
        EvaluateBinaryOperator(opEqual, *First, *Item, Node, C.Locale);
        Result = ReadWord(Node.Value()) != 0;
      }
      if (Node.Code == opNotIn) Result = !Result;
      break;
    }
    case opInSelect:
    case opNotInSelect: {
      const TExpToken* Select = Node.GetArgument(1);
      auto* Query = Select ? dynamic_cast<TExpressionQuery*>(Select->Owner) : nullptr;
      if (Query) Result = Query->ContainsOuterValue(Node, C.Record, C.Owner, C.ColumnCallback);
      if (Node.Code == opNotInSelect) Result = !Result;
      break;
    }
    case opBetween:
    case opNotBetween: {
      TExpToken* V = Node.GetArgument(0);
      TExpToken* Low = Node.GetArgument(1);
      TExpToken* High = Node.GetArgument(2);
      if (!V || !Low || !High) break;
      C.Evaluate(*V);
      C.Evaluate(*Low);
      C.Evaluate(*High);
      EvaluateBinaryOperator(opGreaterEqual, *V, *Low, Node, C.Locale);
      Result = ReadWord(Node.Value()) != 0;
      // The upper bound is compared only once the lower one holds. For 7 BETWEEN 1 AND 5, 7 >= 1
      // is true and 7 <= 5 is false, so BETWEEN is false and NOT BETWEEN true.
      if (Result) {
        EvaluateBinaryOperator(opLessEqual, *V, *High, Node, C.Locale);
        Result = ReadWord(Node.Value()) != 0;
      }
      if (Node.Code == opNotBetween) Result = !Result;
      break;
    }
    default:
      break;
  }
  // The comparisons above used Node as their result, so its NULL flag and value are both settled
  // again here.
  Node.IsNull = 0;
  WriteBoolean(Node, Result);
}

}  // namespace

void EvaluateExpression(TExpToken& Node, const void* Record, void* Owner,
                        TColumnCallback ColumnCallback, TLocaleId Locale) {
  const TEvaluationContext C{Record, Owner, ColumnCallback, Locale};
  Node.LossFlag = 0;
  switch (Node.Category) {
    case ecUnary:
      Node.IsNull = 0;
      if (!Node.Left) return SetNullValue(Node);
      C.Evaluate(*Node.Left);
      EvaluateUnaryOperator(Node.Code, *Node.Left, Node);
      return;
    case ecBinary: {
      Node.IsNull = 0;
      if (!Node.Left || !Node.Right) return SetNullValue(Node);
      TExpToken& L = *Node.Left;
      TExpToken& R = *Node.Right;
      C.Evaluate(L);
      if (Node.Code == opAnd || Node.Code == opOr) {
        const bool Left = TruthOf(L);
        // A false left side decides AND and a true one decides OR. The right side is then not
        // evaluated and its buffer keeps whatever it held before.
        if (Left == (Node.Code == opOr)) return WriteBoolean(Node, Left);
      }
      C.Evaluate(R);
      EvaluateBinaryOperator(Node.Code, L, R, Node, Locale);
      return;
    }
    case ecCompare: {
      Node.IsNull = 0;
      if (!Node.Left || !Node.Right) return SetNullValue(Node);
      C.Evaluate(*Node.Left);
      C.Evaluate(*Node.Right);
      // The left operand's type alone chooses the comparison; the length and option stored on the
      // node apply just to strings and BLOBs.
      if (Node.Left->DataType == dtString || Node.Left->DataType == dtBlob)
        EvaluateStringComparison(Node.Code, static_cast<uint16_t>(Node.CompareLength),
                                 Node.CompareOption, *Node.Left, *Node.Right, Node, Locale);
      else
        EvaluateBinaryOperator(Node.Code, *Node.Left, *Node.Right, Node, Locale);
      return;
    }
    case ecExtended:
      Node.IsNull = 0;
      EvaluateExtended(Node, C);
      return;
    case ecColumn:
      Node.IsNull = 0;
      if (!ColumnCallback) {
        const std::string Message =
            "Internal error: Column \"" + Node.Name + "\" specified illegally";
        GetEngine().RaiseError(PELDAN_SQLPARSE, {.Message = Message});
      }
      ColumnCallback(Owner, Record, Node);
      return;
    case ecFunction:
      Node.IsNull = 0;
      EvaluateFunction(Node, C);
      return;
    // Nodes of other categories, constants among them, keep the value they already hold.
    default:
      return;
  }
}

}  // namespace peldan
