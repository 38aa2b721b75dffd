/*
 * Copies, compares, serializes, searches, rewrites and prints expression trees. A node owns its
 * operands through Left, Right and Arguments, and the recursive walkers carry a depth that starts
 * at 1 and raises an error past MaxExpressionHeight. Serialization runs in pre-order: WriteTree
 * places a node before its children and records their offsets, and TTreeReader accepts only that
 * exact layout. A tree holding the stored category numbers has to go through DecodeExpressionKinds
 * before it is searched, rewritten or printed, because those functions test the in-memory ones.
 */
#include "engine/expr/ExpressionTree.h"

#include <algorithm>
#include <cstring>

#include "engine/expr/ExpressionParser.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Locales.h"
#include "engine/support/MemoryMeter.h"
#include "engine/support/Strings.h"

namespace peldan {

namespace {

// Walkers recurse; a tree higher than the parser and the reader build is refused.
void CheckDepth(int Depth) {
  // The root counts as 1, so a path of 512 nodes passes and the 513th node on it raises the error.
  if (Depth > MaxExpressionHeight)
    GetEngine().RaiseError(PELDAN_INVALIDFILTER, {.Message = "Expression nested too deeply"});
}

// Relies on the codes from fnSum to fnStdDev standing together: a code added between them would
// count as an aggregate here. fnList lies outside that run and is tested by itself.
bool IsAggregateCode(uint8_t Code) {
  return (Code >= fnSum && Code <= fnStdDev) || Code == fnList;
}

// The operands a search walks, by category.
template <class TVisit>
bool AnyChild(const TExpToken& N, TVisit&& Visit) {
  // The category decides which links are followed. A node of a category not listed is a leaf to
  // the searches even if it holds arguments, and null operands are skipped, so Visit gets a real
  // node.
  switch (N.Category) {
    case ecUnary:
      return N.Left && Visit(*N.Left);
    case ecBinary:
    case ecCompare:
      return (N.Left && Visit(*N.Left)) || (N.Right && Visit(*N.Right));
    case ecExtended:
    case ecFunction:
      for (const auto& A : N.Arguments)
        if (A && Visit(*A)) return true;
      return false;
    default:
      return false;
  }
}

// Tests a node before its operands and stops at the first match, so the depth error is raised only
// for branches the search actually enters.
template <class TTest>
bool Contains(const TExpToken* Node, TTest&& Test, int Depth = 1) {
  if (!Node) return false;
  CheckDepth(Depth);
  if (Test(*Node)) return true;
  return AnyChild(*Node, [&](const TExpToken& C) { return Contains(&C, Test, Depth + 1); });
}

}  // namespace

void FreeExpressionTree(std::unique_ptr<TExpToken>& Node) {
  Node.reset();
}

namespace {

std::unique_ptr<TExpToken> Clone(const TExpToken* Node, int Depth) {
  if (!Node) return nullptr;
  CheckDepth(Depth);
  auto Copy = std::make_unique<TExpToken>();
  Copy->Assign(*Node);
  // A copy keeps its source position for messages, and its children point up to it.
  Copy->Line = Node->Line;
  Copy->Column = Node->Column;
  // The parent link is copied only where the original child pointed to its own parent. A link that
  // was unset or led elsewhere is not turned into a valid one by cloning.
  auto CloneChild = [&](const TExpToken* Child) {
    auto C = Clone(Child, Depth + 1);
    if (C && Child->Parent == Node) C->Parent = Copy.get();
    return C;
  };
  Copy->Left = CloneChild(Node->Left.get());
  Copy->Right = CloneChild(Node->Right.get());
  Copy->Arguments.reserve(Node->Arguments.size());
  // Empty argument slots are copied as null, so the other arguments keep their positions.
  for (const auto& A : Node->Arguments) Copy->Arguments.push_back(CloneChild(A.get()));
  return Copy;
}

bool Equal(const TExpToken* A, const TExpToken* B, int Depth) {
  // Two missing nodes are equal; one missing node is not. Operands are compared in place, so A + B
  // and B + A differ even though they give the same value.
  if (!A || !B) return !A && !B;
  CheckDepth(Depth);
  if (!A->SameNode(*B) || A->Arguments.size() != B->Arguments.size()) return false;
  if (!Equal(A->Left.get(), B->Left.get(), Depth + 1)) return false;
  if (!Equal(A->Right.get(), B->Right.get(), Depth + 1)) return false;
  for (std::size_t I = 0; I < A->Arguments.size(); ++I)
    if (!Equal(A->Arguments[I].get(), B->Arguments[I].get(), Depth + 1)) return false;
  return true;
}

}  // namespace

std::unique_ptr<TExpToken> CloneExpression(const TExpToken* Node) {
  return Clone(Node, 1);
}

bool ExpressionsEqual(const TExpToken* A, const TExpToken* B) {
  return Equal(A, B, 1);
}

// ---- serialized form

namespace {

uint32_t WriteTree(const TExpToken& Node, std::vector<uint8_t>& Buffer, uint32_t Position,
                   int Depth) {
  CheckDepth(Depth);
  // The position and offsets are stored in the node although it is const, so two threads must not
  // serialize the same tree at once.
  Node.WritePosition = Position;
  uint32_t End = Position + Node.SerializedSize();
  // Zero stands for no child, which is unambiguous because the root occupies position 0. With a
  // root record of 150 bytes and a left subtree of 120, LeftOffset becomes 150 and RightOffset
  // 270.
  Node.LeftOffset = Node.RightOffset = Node.ArgumentsOffset = 0;
  if (Node.Left) {
    Node.LeftOffset = End;
    End = WriteTree(*Node.Left, Buffer, End, Depth + 1);
  }
  if (Node.Right) {
    Node.RightOffset = End;
    End = WriteTree(*Node.Right, Buffer, End, Depth + 1);
  }
  if (!Node.Arguments.empty()) {
    Node.ArgumentsOffset = End;
    for (const auto& A : Node.Arguments) {
      if (A) {
        End = WriteTree(*A, Buffer, End, Depth + 1);
      } else {
        // An empty slot still takes up a record: only the first argument has an offset, and the
        // rest are found by reading on from there. The reader turns a record of category 0 back
        // into a null argument.
        const TExpToken Empty;
        End = Empty.WriteNode(Buffer, End);
      }
    }
  }
  // The node's own record is written last, since its offsets are known only once the children are
  // laid out. It has to fill exactly the SerializedSize bytes set aside above, or the children's
  // offsets would be wrong.
  Node.WriteNode(Buffer, Position);
  return End;
}

}  // namespace

// A null root gives an empty buffer and 0, which ReadExpressionTree reads back as an empty tree.
uint32_t WriteExpressionTree(const TExpToken* Root, std::vector<uint8_t>& Buffer) {
  Buffer.clear();
  if (!Root) return 0;
  return WriteTree(*Root, Buffer, 0, 1);
}

namespace {

// Reads one serialized tree, checking everything against the buffer before it is used.
class TTreeReader {
 public:
  TTreeReader(const uint8_t* Data, std::size_t Size, uint16_t ErrorCode, TExpressionKinds Kinds)
      : FData(Data), FSize(Size), FErrorCode(ErrorCode), FKinds(Kinds) {}

  std::unique_ptr<TExpToken> ReadRoot() {
    bool Empty = false;
    auto Root = ReadTree(1, Empty);
    // The root may not be a placeholder, and the records must use up the buffer to its last byte.
    if (Empty || FPosition != FSize) Fail();
    return Root;
  }

 private:
  // Smallest record: 19 length words and the fixed items.
  static constexpr std::size_t MinRecordSize = 19 * 4 + 3 + 2 + 4 + 1 + 4 + 4 + 1 + 4 * 4;

  [[noreturn]] void Fail() const { GetEngine().RaiseError(FErrorCode); }

  // One item: its length word, which must be Exact when given, and its bytes.
  const uint8_t* Item(uint32_t& Length, int64_t Exact = -1) {
    // FPosition never passes FSize, so these subtractions cannot wrap. Comparing the length with
    // what is left, instead of adding it to the position, also keeps a huge length word from
    // overflowing.
    if (FSize - FPosition < 4) Fail();
    std::memcpy(&Length, FData + FPosition, 4);
    FPosition += 4;
    if ((Exact >= 0 && Length != Exact) || Length > FSize - FPosition) Fail();
    const uint8_t* Bytes = FData + FPosition;
    FPosition += Length;
    return Bytes;
  }

  template <class T>
  T Fixed() {
    uint32_t Length;
    const uint8_t* Bytes = Item(Length, sizeof(T));
    T Value;
    // Copied bytewise because items follow each other without padding, so a value may stand at an
    // unaligned address.
    std::memcpy(&Value, Bytes, sizeof(T));
    return Value;
  }

  uint8_t MemoryCategory(uint8_t Category) const {
    // Gives the in-memory category used for checking only; the node itself keeps the number it was
    // read with. The numbers 0 to 3 pass unchanged, and an unknown one becomes 0xFF, which
    // KnownCode then refuses.
    if (FKinds == TExpressionKinds::InMemory) return Category;
    switch (Category) {
      case 12:
        return ecExtended;
      case 4:
        return ecColumn;
      case 5:
        return ecConstant;
      case 6:
        return ecReserved;
      case 10:
        return ecFunction;
      case 1:
      case 2:
      case 3:
      case 0:
        return Category;
      default:
        return 0xFF;
    }
  }

  // Lets through only codes that belong to the category, so later code may rely on the pair.
  // ExpressionToText, for one, uses an extract code as an index into its table of part names.
  static bool KnownCode(uint8_t Category, uint8_t Code) {
    switch (Category) {
      case ecUnary:
        return Code == opNot || Code == opNegate || Code == opPositive;
      case ecBinary:
        // opNot lies inside the range from opEqual to opOr but takes one operand, so it is
        // excluded here and accepted under ecUnary.
        return (Code >= opEqual && Code <= opOr && Code != opNot) ||
               (Code >= opAdd && Code <= opDivide) || Code == opMod;
      case ecCompare:
        return Code >= opEqual && Code <= opLessEqual;
      case ecExtended:
        return Code == opLike || Code == opIn || Code == opInSelect ||
               (Code >= opBetween && Code <= opNotInSelect);
      case ecColumn:
      case ecConstant:
      case ecReserved:
        return Code == 0;
      case ecFunction:
        return (Code >= fnSum && Code <= fnStdDev) || Code == fnUpper || Code == fnLower ||
               (Code >= fnSubstring && Code <= fnCurrentGuid) ||
               (Code >= fnNullIf && Code <= fnList);
      default:
        return false;
    }
  }

  // A node record; Empty when it is the placeholder of an empty argument slot.
  std::unique_ptr<TExpToken> ReadNode(uint32_t& ArgumentCount, bool& Empty) {
    // A tree that would hold more than its reader may is refused while it is read: a short
    // record on the wire becomes a node of hundreds of bytes.
    if (const TMemoryMeter* Meter = TMemoryMeter::Exceeded())
      GetEngine().RaiseError(PELDAN_SQLPARSE, TErrorArgs{.Message = Meter->Refusal("Expression")});
    auto N = std::make_unique<TExpToken>();
    // The cast loses nothing, because ReadExpressionTree refuses buffers larger than 32 bits can
    // address.
    N->ReadPosition = static_cast<uint32_t>(FPosition);
    uint32_t Length;
    // The items must be read in exactly this order, as nothing in the record names them. Text may
    // have any length that fits in the buffer, while Name is held to MaxNodeNameLength.
    const uint8_t* Bytes = Item(Length);
    N->Text.assign(reinterpret_cast<const char*>(Bytes), Length);
    N->Category = Fixed<uint8_t>();
    N->Code = Fixed<uint8_t>();
    N->WorkByte = Fixed<uint8_t>();
    Bytes = Item(Length);
    if (Length > MaxNodeNameLength) Fail();
    N->Name.assign(reinterpret_cast<const char*>(Bytes), Length);
    N->FieldNo = Fixed<uint16_t>();
    const int32_t DataSize = Fixed<int32_t>();
    if (DataSize < 0) Fail();
    // The value's length word must repeat DataSize. Bytes stays on the value while the later items
    // are read, because the check for a closing zero needs DataType, which comes after it.
    Bytes = Item(Length, DataSize);
    N->IsNull = Fixed<uint8_t>();
    N->CompareLength = Fixed<int32_t>();
    N->CompareOption = Fixed<uint8_t>();
    N->ExtraByte = Fixed<uint8_t>();
    N->DataType = Fixed<uint8_t>();
    N->SubType = Fixed<uint8_t>();
    N->Scale = Fixed<uint8_t>();
    N->LeftOffset = Fixed<uint32_t>();
    N->RightOffset = Fixed<uint32_t>();
    ArgumentCount = Fixed<uint32_t>();
    N->ArgumentsOffset = Fixed<uint32_t>();
    // A string is read up to its zero, so one must stand inside the value.
    if (N->DataType == dtString && DataSize > 0 && !std::memchr(Bytes, 0, DataSize)) Fail();
    N->SetDataSize(DataSize);
    if (DataSize > 0) std::memcpy(N->Value(), Bytes, DataSize);

    const uint8_t Category = MemoryCategory(N->Category);
    Empty = Category == 0;
    if (Empty) {
      // A placeholder may not carry a code, children or arguments. The node built for it is
      // dropped and the caller receives null with Empty set.
      if (N->Code || N->LeftOffset || N->RightOffset || ArgumentCount || N->ArgumentsOffset) Fail();
      return nullptr;
    }
    if (!KnownCode(Category, N->Code)) Fail();
    const bool L = N->LeftOffset != 0, R = N->RightOffset != 0;
    // The operand shape is fixed per category, so walkers can count on it: one operand for unary,
    // two for binary and compare, at least two arguments for extended, none for leaves. A function
    // may have no arguments at all.
    switch (Category) {
      case ecUnary:
        if (!L || R || ArgumentCount) Fail();
        break;
      case ecBinary:
      case ecCompare:
        if (!L || !R || ArgumentCount) Fail();
        break;
      case ecExtended:
        if (L || R || ArgumentCount < 2) Fail();
        break;
      case ecFunction:
        if (L || R) Fail();
        break;
      default:
        if (L || R || ArgumentCount) Fail();
    }
    // Count and offset must agree on whether there are arguments; otherwise ReadTree would skip an
    // offset that was given or look for arguments at 0.
    if ((ArgumentCount == 0) != (N->ArgumentsOffset == 0)) Fail();
    // Each argument needs at least one record in what is left.
    if (ArgumentCount > (FSize - FPosition) / MinRecordSize) Fail();
    return N;
  }

  std::unique_ptr<TExpToken> ReadTree(int Depth, bool& Empty) {
    if (Depth > MaxExpressionHeight) Fail();
    uint32_t Count = 0;
    auto N = ReadNode(Count, Empty);
    if (Empty) return nullptr;
    bool ChildEmpty = false;
    if (N->LeftOffset) {
      // A child must start exactly where reading stands. That rules out loops, shared subtrees and
      // gaps, since an offset can never lead back to bytes already read.
      if (N->LeftOffset != FPosition) Fail();
      N->Left = ReadTree(Depth + 1, ChildEmpty);
      if (ChildEmpty) Fail();
    }
    if (N->RightOffset) {
      if (N->RightOffset != FPosition) Fail();
      N->Right = ReadTree(Depth + 1, ChildEmpty);
      if (ChildEmpty) Fail();
    }
    if (Count) {
      if (N->ArgumentsOffset != FPosition) Fail();
      // Only a function may have empty argument slots; an extended predicate needs each of its
      // operands.
      const bool EmptyAllowed = MemoryCategory(N->Category) == ecFunction;
      // The reservation is bounded by the buffer, since ReadNode has checked the count. A record
      // takes at least 111 bytes, so with 300 bytes left a count above 2 has already been refused.
      N->Arguments.reserve(Count);
      for (uint32_t I = 0; I < Count; ++I) {
        N->Arguments.push_back(ReadTree(Depth + 1, ChildEmpty));
        if (ChildEmpty && !EmptyAllowed) Fail();
      }
    }
    return N;
  }

  const uint8_t* FData;
  std::size_t FSize;
  std::size_t FPosition = 0;
  uint16_t FErrorCode;
  TExpressionKinds FKinds;
};

}  // namespace

void ReadExpressionTree(const uint8_t* Data, std::size_t Size, std::unique_ptr<TExpToken>& Root,
                        uint16_t ErrorCode, TExpressionKinds Kinds) {
  // No bytes mean no tree, whatever Data is, so a null pointer is accepted here but not with a
  // size above zero.
  if (Size == 0) {
    Root.reset();
    return;
  }
  if (!Data || Size > UINT32_MAX) GetEngine().RaiseError(ErrorCode);
  TTreeReader Reader(Data, Size, ErrorCode, Kinds);
  // Root is replaced only after the whole tree has been read and checked; on an error the caller
  // keeps the old one.
  Root = Reader.ReadRoot();
}

namespace {

template <class TMap>
void MapKinds(TExpToken* Node, TMap&& Map, int Depth) {
  if (!Node) return;
  CheckDepth(Depth);
  // Follows every link whatever the category, so the walk works the same on in-memory and stored
  // numbers.
  MapKinds(Node->Left.get(), Map, Depth + 1);
  MapKinds(Node->Right.get(), Map, Depth + 1);
  for (auto& A : Node->Arguments) MapKinds(A.get(), Map, Depth + 1);
  Node->Category = Map(Node->Category);
}

}  // namespace

// Changes the tree in place. Until DecodeExpressionKinds has run on it, the searches, rewrites and
// text output here would misjudge its nodes.
void EncodeExpressionKinds(TExpToken* Root) {
  MapKinds(
      Root,
      [](uint8_t C) -> uint8_t {
        switch (C) {
          case ecExtended:
            return 12;
          case ecColumn:
            return 4;
          case ecConstant:
            return 5;
          case ecReserved:
            return 6;
          case ecFunction:
            return 10;
          default:
            return C;
        }
      },
      1);
}

// ReadExpressionTree checks stored numbers but leaves them in the nodes, so a tree read that way
// needs this call before use. Numbers outside the table stay as they are.
void DecodeExpressionKinds(TExpToken* Root) {
  MapKinds(
      Root,
      [](uint8_t C) -> uint8_t {
        switch (C) {
          case 12:
            return ecExtended;
          case 4:
            return ecColumn;
          case 5:
            return ecConstant;
          case 6:
            return ecReserved;
          case 10:
            return ecFunction;
          default:
            return C;
        }
      },
      1);
}

// ---- searches and rewrites

bool ContainsColumnReference(const TExpToken* Node) {
  return Contains(Node, [](const TExpToken& N) { return N.Category == ecColumn; });
}

bool ContainsConstant(const TExpToken* Node) {
  return Contains(Node, [](const TExpToken& N) { return N.Category == ecConstant; });
}

bool ContainsNotOperator(const TExpToken* Node) {
  if (!Node) return false;
  // A unary root settles the answer alone: NOT gives true and a sign gives false, without a look
  // at the operand.
  if (Node->Category == ecUnary) return Node->Code == opNot;
  return Contains(Node,
                  [](const TExpToken& N) { return N.Category == ecUnary && N.Code == opNot; });
}

bool ContainsTextSearch(const TExpToken* Node) {
  return Contains(
      Node, [](const TExpToken& N) { return N.Category == ecFunction && N.Code == fnTextSearch; });
}

namespace {

bool FindAggregate(const TExpToken* Node, int Depth) {
  // The search does not enter a node of category ecCompare, so an aggregate below one is not
  // reported.
  if (!Node || Node->Category == ecCompare) return false;
  CheckDepth(Depth);
  if (Node->Category == ecFunction && IsAggregateCode(Node->Code)) return true;
  return AnyChild(*Node, [&](const TExpToken& C) { return FindAggregate(&C, Depth + 1); });
}

bool FindLooseColumn(const TExpToken* Node, int Depth) {
  if (!Node) return false;
  CheckDepth(Depth);
  if (Node->Category == ecColumn) return true;
  // Columns inside an aggregate do not count. SUM(A) gives false, while SUM(A) + B gives true
  // because of B.
  if (Node->Category == ecFunction && IsAggregateCode(Node->Code)) return false;
  return AnyChild(*Node, [&](const TExpToken& C) { return FindLooseColumn(&C, Depth + 1); });
}

TExpToken* FindFirstColumn(TExpToken* Node, int Depth) {
  if (!Node) return nullptr;
  CheckDepth(Depth);
  if (Node->Category == ecColumn) return Node;
  TExpToken* Found = nullptr;
  // Operands are visited from left to right and the walk stops at the first column. Removing const
  // is legitimate here, since the tree came in as non-const.
  AnyChild(*Node, [&](const TExpToken& C) {
    Found = FindFirstColumn(const_cast<TExpToken*>(&C), Depth + 1);
    return Found != nullptr;
  });
  return Found;
}

}  // namespace

bool ContainsAggregate(const TExpToken* Node) {
  return FindAggregate(Node, 1);
}

bool ContainsNonAggregatedColumn(const TExpToken* Node) {
  return FindLooseColumn(Node, 1);
}

TExpToken* FirstColumnNode(TExpToken* Node) {
  return FindFirstColumn(Node, 1);
}

bool IsUpperOrLowerFunction(const TExpToken* Node) {
  return Node && Node->Category == ecFunction && (Node->Code == fnUpper || Node->Code == fnLower);
}

bool IsUpperOrLowerOfColumn(const TExpToken* Node) {
  return IsUpperOrLowerFunction(Node) && Node->Arguments.size() == 1 && Node->Arguments[0] &&
         Node->Arguments[0]->Category == ecColumn;
}

namespace {

// 1 for "column > constant" or ">=", -1 for "<" or "<=", 0 for anything else; a comparison of
// part of a text is neither.
int BoundSide(const TExpToken* N) {
  if (!N || (N->Category != ecBinary && N->Category != ecCompare) || !N->Left || !N->Right ||
      N->CompareLength != 0 || N->Left->Category != ecColumn || !N->Left->Arguments.empty() ||
      N->Right->Category != ecConstant)
    return 0;
  switch (N->Code) {
    case opGreater:
    case opGreaterEqual:
      return 1;
    case opLess:
    case opLessEqual:
      return -1;
    default:
      return 0;
  }
}

}  // namespace

// Recognizes a lower and an upper bound on one column, in either order. A > 5 AND A < 10 gives
// sides 1 and -1 and passes; A > 5 AND A > 10 gives 1 twice and fails. 5 < A is not seen as a
// bound, because the column must be on the left. Both comparisons must also use the same
// CompareOption.
bool IsColumnRangePair(const TExpToken& Node) {
  if (Node.Category != ecBinary || Node.Code != opAnd) return false;
  const int Left = BoundSide(Node.Left.get());
  if (Left == 0 || BoundSide(Node.Right.get()) != -Left) return false;
  const TExpToken& A = *Node.Left->Left;
  const TExpToken& B = *Node.Right->Left;
  return A.FieldNo == B.FieldNo && A.Name == B.Name && A.TableName == B.TableName &&
         Node.Left->CompareOption == Node.Right->CompareOption;
}

// UPPER passes with every operator, LOWER only with tests for equality, because lower case can
// change the order: "_" is 95 in ASCII, after "A" (65) but before "a" (97).
bool CaseFoldKeepsComparison(uint8_t FunctionCode, uint8_t Operator) {
  return FunctionCode == fnUpper || Operator == opEqual || Operator == opNotEqual ||
         Operator == opIn || Operator == opNotIn;
}

void MirrorCompareOperator(TExpToken* Node) {
  if (!Node) return;
  switch (Node->Code) {
    case opGreater:
      Node->Code = opLess;
      break;
    case opLess:
      Node->Code = opGreater;
      break;
    case opGreaterEqual:
      Node->Code = opLessEqual;
      break;
    case opLessEqual:
      Node->Code = opGreaterEqual;
      break;
    default:
      break;
  }
}

void SwapOperands(TExpToken* Node) {
  if (Node) std::swap(Node->Left, Node->Right);
}

bool ReverseKeepsMeaning(const TExpToken& Node) {
  // Turning round an equality test, or a node lacking an operand, is always accepted. An ordering
  // test is accepted only if both sides are text (string or blob) or neither is.
  if (Node.Code == opEqual || Node.Code == opNotEqual || !Node.Left || !Node.Right) return true;
  auto Text = [](const TExpToken& N) { return N.DataType == dtString || N.DataType == dtBlob; };
  return Text(*Node.Left) == Text(*Node.Right);
}

// Mirrors the operator and swaps the sides together, so 5 < A becomes A > 5. Either step alone
// would change the result. ReverseKeepsMeaning tells beforehand whether the operand types allow
// it.
TExpToken* ReverseComparison(TExpToken* Node) {
  MirrorCompareOperator(Node);
  SwapOperands(Node);
  return Node;
}

namespace {

std::unique_ptr<TExpToken>* ParentSlot(TExpToken* Node) {
  TExpToken* P = Node->Parent;
  if (!P) return nullptr;
  // Finds the owning pointer through Parent. A root, or a node held in Arguments, has no slot
  // here, so ExchangeNodes leaves the tree as it was.
  if (P->Left.get() == Node) return &P->Left;
  if (P->Right.get() == Node) return &P->Right;
  return nullptr;
}

bool IsAncestor(const TExpToken* A, const TExpToken* Node) {
  for (; Node; Node = Node->Parent)
    if (Node == A) return true;
  return false;
}

}  // namespace

void ExchangeNodes(TExpToken* A, TExpToken* B) {
  if (!A || !B || A == B) return;
  // Exchanging a node with one inside it would make the tree own itself.
  if (IsAncestor(A, B) || IsAncestor(B, A)) return;
  std::unique_ptr<TExpToken>* SlotA = ParentSlot(A);
  std::unique_ptr<TExpToken>* SlotB = ParentSlot(B);
  if (!SlotA || !SlotB) return;
  // Ownership and parent links must change together, or a later ParentSlot would look for the node
  // under its former parent.
  SlotA->swap(*SlotB);
  std::swap(A->Parent, B->Parent);
}

void AppendAndCondition(std::unique_ptr<TExpToken>& Condition, std::unique_ptr<TExpToken> Node) {
  if (!Condition) {
    Condition = std::move(Node);
    return;
  }
  // The existing condition goes to the left, so adding A, B and C in turn gives (A AND B) AND C.
  // Each call makes the tree one level higher, which counts towards MaxExpressionHeight.
  auto And = std::make_unique<TExpToken>();
  And->Text = "AND";
  And->Category = ecBinary;
  And->Code = opAnd;
  And->DataType = dtBoolean;
  And->SetDataSize(2);
  And->Left = std::move(Condition);
  And->Right = std::move(Node);
  Condition = std::move(And);
}

uint8_t AggregateFunctionCode(std::string_view Name) {
  static constexpr struct {
    std::string_view Name;
    uint8_t Code;
  } Names[] = {{"SUM", fnSum}, {"RUNSUM", fnRunSum}, {"AVG", fnAvg},     {"STDDEV", fnStdDev},
               {"MIN", fnMin}, {"MAX", fnMax},       {"COUNT", fnCount}, {"LIST", fnList}};
  for (const auto& E : Names)
    if (SameText(Name, E.Name)) return E.Code;
  // Zero tells the caller that the name is not an aggregate.
  return 0;
}

// ---- expression text

namespace {

void AppendText(const TExpToken* Node, std::string& Out, int Depth);

// How tightly an operator binds, as the grammar reads it; leaves and calls bind tightest.
int Binding(const TExpToken& N) {
  switch (N.Category) {
    case ecUnary:
      return N.Code == opNot ? 3 : 7;
    case ecBinary:
    case ecCompare:
      if (N.Code == opOr) return 1;
      if (N.Code == opAnd) return 2;
      if (N.Code >= opEqual && N.Code <= opLessEqual) return 4;
      if (N.Code == opAdd || N.Code == opSubtract) return 5;
      return 6;
    case ecExtended:
      return 4;
    default:
      return 8;
  }
}

// An operand in parentheses where the text would otherwise group differently from the tree:
// it binds looser than what the grammar reads there (Least).
void AppendOperand(const TExpToken* Node, int Least, std::string& Out, int Depth) {
  // For (A OR B) AND C, OR binds at 1 where AND asks for 2, so the parentheses are written. A * B
  // + C needs none, as 6 is not below 5.
  const bool Wrap = Node && Binding(*Node) < Least;
  if (Wrap) Out += '(';
  AppendText(Node, Out, Depth + 1);
  if (Wrap) Out += ')';
}

void AppendArgument(const TExpToken& Node, std::size_t Index, std::string& Out, int Depth) {
  if (Node.Category == ecExtended)
    AppendOperand(Node.GetArgument(Index), 5, Out, Depth);  // additive operands
  else
    AppendText(Node.GetArgument(Index), Out, Depth + 1);
}

void AppendText(const TExpToken* Node, std::string& Out, int Depth) {
  if (!Node) return;
  CheckDepth(Depth);
  const TExpToken& N = *Node;
  switch (N.Category) {
    case ecUnary:
      Out += N.Text;
      if (N.Code == opNot) {
        Out += ' ';
        // NOT takes a comparison as it stands, but AND, OR or another NOT below it gets
        // parentheses.
        AppendOperand(N.Left.get(), 4, Out, Depth);
      }
      return;
    case ecBinary:
    case ecCompare: {
      // Chains group to the left; comparisons take additive operands on both sides.
      const int Own = Binding(N);
      // The right side asks for one level more, so equal operators regroup correctly: A - (B - C)
      // keeps its parentheses, while (A - B) - C is written without them. A comparison asks for 5
      // on both sides, so one nested inside another is always wrapped.
      AppendOperand(N.Left.get(), Own == 4 ? 5 : Own, Out, Depth);
      Out += ' ';
      Out += N.Text;
      Out += ' ';
      AppendOperand(N.Right.get(), Own == 4 ? 5 : Own + 1, Out, Depth);
      return;
    }
    case ecExtended:
      // Argument 0 is the tested value and the operands start at 1, which is why the loops below
      // skip it.
      AppendArgument(N, 0, Out, Depth);
      Out += ' ';
      Out += N.Text;
      if (N.Code == opIn || N.Code == opNotIn) {
        Out += " (";
        for (std::size_t I = 1; I < N.Arguments.size(); ++I) {
          if (I > 1) Out += " , ";
          AppendArgument(N, I, Out, Depth);
        }
        Out += ')';
      } else if (N.Code == opBetween || N.Code == opNotBetween) {
        Out += ' ';
        AppendArgument(N, 1, Out, Depth);
        Out += " AND ";
        AppendArgument(N, 2, Out, Depth);
      } else {
        for (std::size_t I = 1; I < N.Arguments.size(); ++I) {
          Out += ' ';
          AppendArgument(N, I, Out, Depth);
        }
      }
      return;
    case ecFunction:
      Out += N.Text;
      Out += '(';
      if (N.Code == fnLTrim || N.Code == fnRTrim || N.Code == fnAllTrim) {
        Out += N.Code == fnLTrim ? "LEADING " : N.Code == fnRTrim ? "TRAILING " : "BOTH ";
      }
      if (N.Code == fnCast) {
        // The target type is not an argument; it is rebuilt from the node's own type, size and
        // scale.
        AppendArgument(N, 0, Out, Depth);
        Out += ',';
        Out += SqlTypeName(N.DataType, N.SubType, N.DataSize(), N.Scale);
      } else if (N.Code >= fnExtractYear && N.Code <= fnExtractMSecond) {
        static constexpr std::string_view Parts[] = {"YEAR",      "MONTH",     "WEEK", "DAY",
                                                     "DAYOFWEEK", "DAYOFYEAR", "HOUR", "MINUTE",
                                                     "SECOND",    "MSECOND"};
        // The part is known only from the function code, so the names must stay in the order of
        // the codes, beginning at fnExtractYear.
        Out += Parts[N.Code - fnExtractYear];
        Out += ',';
        AppendArgument(N, 0, Out, Depth);
      } else {
        for (std::size_t I = 0; I < N.Arguments.size(); ++I) {
          if (I > 0) Out += ',';
          AppendArgument(N, I, Out, Depth);
        }
      }
      Out += ')';
      return;
    default:
      Out += N.Text;
  }
}

}  // namespace

// A null node gives an empty string.
std::string ExpressionToText(const TExpToken* Node) {
  std::string Out;
  AppendText(Node, Out, 1);
  return Out;
}

}  // namespace peldan
