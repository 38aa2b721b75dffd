/*
 * Implements an expression tree node: its value buffer, the copying, comparing and flattening of a
 * node, and the freeing of a whole tree. A value occupies the first FDataSize bytes of FValue,
 * which may be larger, so a size change often needs no allocation. Code that changes the buffer's
 * capacity also reports the difference to the memory meter, so that the destructor's subtraction
 * balances what was added. Changes to sorted list items and to argument lists advance a
 * process-wide generation number, from which a holder of an earlier number can tell that something
 * derived from those constants may be stale.
 */
#include "engine/expr/ExpToken.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/support/Locales.h"
#include "engine/support/MemoryMeter.h"

namespace peldan {

namespace {

// Relaxed ordering makes the count itself atomic but publishes no other data: seeing a new number
// does not guarantee that another thread's node changes are visible.
std::atomic<uint64_t> Generation{0};

}  // namespace

uint64_t TExpToken::ConstantGeneration() {
  return Generation.load(std::memory_order_relaxed);
}

void TExpToken::ConstantsChanged() {
  Generation.fetch_add(1, std::memory_order_relaxed);
}

TExpToken::TExpToken() : FValue(MinValueBufferSize, 0) {
  TMemoryMeter::Count(static_cast<int64_t>(sizeof(TExpToken) + FValue.capacity()));
}

namespace {

// Puts Node's subtree before Chain, a list linked through Left: the subtree's leftmost path
// joins the list, and its last node leads on to what Chain held.
void Prepend(std::unique_ptr<TExpToken>& Chain, std::unique_ptr<TExpToken> Node) {
  // The end of the left path is found while Node still owns the subtree. The old chain is attached
  // there before Chain takes the new head; the other order would lose it.
  TExpToken* Last = Node.get();
  while (Last->Left) Last = Last->Left.get();
  Last->Left = std::move(Chain);
  Chain = std::move(Node);
}

}  // namespace

TExpToken::~TExpToken() {
  TMemoryMeter::Count(-static_cast<int64_t>(sizeof(TExpToken) + FValue.capacity()));
  // The subtree is freed node by node from a list threaded through the nodes themselves: no
  // recursion, and no room of its own, which a tree freed because memory ran out would not get.
  std::unique_ptr<TExpToken> Chain = std::move(Left);
  // Empties Right and the argument slots of a node into the chain. Left is not touched here,
  // because it is the chain's own link and the caller moves it out first.
  const auto TakeOthers = [&Chain](TExpToken& Node) {
    if (Node.Right) Prepend(Chain, std::move(Node.Right));
    for (auto& A : Node.Arguments)
      if (A) Prepend(Chain, std::move(A));
  };
  TakeOthers(*this);
  // Each turn detaches one node and strips it of children before it dies, so its own destructor
  // finds nothing to walk. With A on the left and B on the right of the root, the chain starts as
  // A, becomes B then A, and B is freed first.
  while (Chain) {
    std::unique_ptr<TExpToken> Node = std::move(Chain);
    Chain = std::move(Node->Left);
    TakeOthers(*Node);
  }
}

// Sets the length of the value, keeping the bytes already there and zeroing newly added room. A
// smaller positive size leaves the buffer as it is, with old bytes beyond FDataSize; a size of
// zero or less releases it.
void TExpToken::SetDataSize(int32_t Size) {
  // Evaluated nodes resize their values for every record, and a join rewrites its per-row
  // constants for every outer row; only items of sorted lists count.
  if (SortedListItem) ConstantsChanged();
  if (Size == FDataSize) return;
  const std::size_t Held = FValue.capacity();
  if (Size <= 0) {
    FValue.clear();
    FValue.shrink_to_fit();
    FDataSize = Size < 0 ? 0 : Size;
  } else {
    const std::size_t Want =
        std::max<std::size_t>(static_cast<std::size_t>(Size), MinValueBufferSize);
    if (FValue.size() < Want) FValue.resize(Want, 0);
    FDataSize = Size;
  }
  CountValueChange(Held);
}

// Held is the capacity before the change, so this must be called after it. Capacity is counted
// rather than size because that is the memory really occupied.
void TExpToken::CountValueChange(std::size_t Held) const {
  TMemoryMeter::Count(static_cast<int64_t>(FValue.capacity()) - static_cast<int64_t>(Held));
}

void TExpToken::FitValueBuffer() {
  // A NULL keeps a few bytes, so no reader meets an empty buffer.
  const std::size_t Want = std::max<std::size_t>(static_cast<std::size_t>(FDataSize), 16);
  if (FValue.size() > Want) {
    const std::size_t Held = FValue.capacity();
    // Shrinking a vector in place would keep its capacity, so a copy of the right length is
    // swapped in. A 4-byte value ends with 16 bytes, a 40-byte value with 40.
    std::vector<uint8_t>(FValue.begin(), FValue.begin() + Want).swap(FValue);
    CountValueChange(Held);
  }
}

// Copies the node's own fields but not its children, its SortedListItem mark or its serialization
// offsets. Parent is taken over as it stands, so a caller placing the copy elsewhere must set it.
void TExpToken::Assign(const TExpToken& Source) {
  if (&Source == this) return;
  if (SortedListItem) ConstantsChanged();
  Text = Source.Text;
  Category = Source.Category;
  Code = Source.Code;
  WorkByte = Source.WorkByte;
  WorkInt1 = Source.WorkInt1;
  WorkInt3 = Source.WorkInt3;
  WorkInt4 = Source.WorkInt4;
  WorkInt5 = Source.WorkInt5;
  Name = Source.Name;
  FieldNo = Source.FieldNo;
  TableName = Source.TableName;
  ColumnSource = Source.ColumnSource;
  Owner = Source.Owner;
  // A fresh copy, not an assignment into this node's buffer: a fitted constant's copy stays fitted.
  const std::size_t Held = FValue.capacity();
  std::vector<uint8_t>(Source.FValue).swap(FValue);
  CountValueChange(Held);
  FDataSize = Source.FDataSize;
  IsNull = Source.IsNull;
  LossFlag = Source.LossFlag;
  CompareLength = Source.CompareLength;
  CompareOption = Source.CompareOption;
  ExtraByte = Source.ExtraByte;
  DataType = Source.DataType;
  SubType = Source.SubType;
  Scale = Source.Scale;
  Parent = Source.Parent;
  ParseHeight = Source.ParseHeight;
  HasWrittenDecimal = Source.HasWrittenDecimal;
  WrittenFloat = Source.WrittenFloat;
  WrittenUnits = Source.WrittenUnits;
}

// Takes over only the value and its type, leaving this node's category, name and children alone.
// SetDataSize comes first, since it makes the room memcpy writes into.
void TExpToken::AssignValue(const TExpToken& Source) {
  if (&Source == this) return;
  if (SortedListItem) ConstantsChanged();
  SetDataSize(Source.FDataSize);
  if (FDataSize > 0) std::memcpy(FValue.data(), Source.FValue.data(), FDataSize);
  IsNull = Source.IsNull;
  LossFlag = Source.LossFlag;
  DataType = Source.DataType;
  SubType = Source.SubType;
  Scale = Source.Scale;
  HasWrittenDecimal = Source.HasWrittenDecimal;
  WrittenFloat = Source.WrittenFloat;
  WrittenUnits = Source.WrittenUnits;
}

// Null means either an index past the end or an empty slot.
TExpToken* TExpToken::GetArgument(std::size_t Index) const {
  return Index < Arguments.size() ? Arguments[Index].get() : nullptr;
}

// Replaces and frees what the slot held. An index past the end leaves empty slots in between,
// which is why the destructor tests each one.
void TExpToken::SetArgument(std::size_t Index, std::unique_ptr<TExpToken> Node) {
  ConstantsChanged();
  if (Index >= Arguments.size()) Arguments.resize(Index + 1);
  Arguments[Index] = std::move(Node);
}

namespace {

// Such a string is presented to callers as a memo blob by the getters below, while the stored
// DataType and SubType stay unchanged.
bool IsLongString(const TExpToken& N) {
  return N.DataType == dtString && N.DataSize() > MaxExpressionStringSize;
}

}  // namespace

uint8_t TExpToken::GetDataType() const {
  return IsLongString(*this) ? dtBlob : DataType;
}

uint8_t TExpToken::GetSubType() const {
  return IsLongString(*this) ? stMemo : SubType;
}

int32_t TExpToken::GetSize() const {
  return GetDataType() == dtBlob ? ExpressionBlobSize : FDataSize;
}

std::size_t TExpToken::GetValueLength() const {
  return GetDataType() == dtBlob ? sizeof(TBlobValue) : static_cast<std::size_t>(FDataSize);
}

// The result points into FValue, so it holds only until the value is resized, reassigned or freed.
// For text the terminating byte is left out: 6 stored bytes give length 5, and an empty value
// stays at 0 instead of wrapping round.
TBlobValue TExpToken::GetBlobValue() const {
  const bool IsText = DataType == dtString || (DataType == dtBlob && SubType == stMemo);
  uint32_t Length = static_cast<uint32_t>(FDataSize);
  if (IsText && Length > 0) --Length;
  return TBlobValue{Length, FValue.data()};
}

// Buffer needs GetValueLength bytes. A blob yields just the length and pointer, not its contents;
// a value of size zero writes nothing.
void TExpToken::GetValue(void* Buffer) const {
  if (GetDataType() == dtBlob) {
    const TBlobValue V = GetBlobValue();
    std::memcpy(Buffer, &V, sizeof V);
  } else if (FDataSize > 0) {
    std::memcpy(Buffer, FValue.data(), FDataSize);
  }
}

// Compares this node alone, so callers must compare the children themselves. Values count only for
// constants, and byte by byte: floating-point 0.0 and -0.0 differ.
bool TExpToken::SameNode(const TExpToken& Other) const {
  if (Category != Other.Category || Code != Other.Code) return false;
  if (!SameText(Name, Other.Name) || CompareShortText(TableName, Other.TableName) != 0)
    return false;
  if (CompareLength != Other.CompareLength || CompareOption != Other.CompareOption ||
      ExtraByte != Other.ExtraByte || DataType != Other.DataType || SubType != Other.SubType ||
      FDataSize != Other.FDataSize || Scale != Other.Scale)
    return false;
  if (Category == ecConstant) {
    if (IsNull != Other.IsNull) return false;
    if (FDataSize > 0 && std::memcmp(FValue.data(), Other.FValue.data(), FDataSize) != 0)
      return false;
  }
  return true;
}

namespace {

constexpr uint32_t ItemHeader = 4;

// Writes a length word and then the data, and moves Position past both: a 2-byte value at 0 leaves
// Position at 6. The buffer only ever grows, so an area already written can be overwritten in
// place.
void PutItem(std::vector<uint8_t>& Buffer, uint32_t& Position, const void* Data, uint32_t Length) {
  const std::size_t End = std::size_t{Position} + ItemHeader + Length;
  if (Buffer.size() < End) Buffer.resize(End);
  std::memcpy(Buffer.data() + Position, &Length, ItemHeader);
  if (Length) std::memcpy(Buffer.data() + Position + ItemHeader, Data, Length);
  Position = static_cast<uint32_t>(End);
}

template <class T>
void PutValue(std::vector<uint8_t>& Buffer, uint32_t& Position, T Value) {
  PutItem(Buffer, Position, &Value, sizeof Value);
}

}  // namespace

// Must agree with WriteNode item for item. The fixed part is 76 bytes of length words plus 35 of
// values, so a node with no text, a 3-character name and a 4-byte value takes 118.
uint32_t TExpToken::SerializedSize() const {
  // Items: text, 3 single bytes, name, field number, size, value, null flag, compare length,
  // 4 single bytes, scale, two offsets, argument count, arguments offset: 19 length words.
  return 19 * ItemHeader + static_cast<uint32_t>(Text.size()) + 3 +
         static_cast<uint32_t>(Name.size()) + 2 + 4 + static_cast<uint32_t>(FDataSize) + 1 + 4 + 4 +
         1 + 4 + 4 + 4 + 4;
}

// Returns the position after this node. Children appear only as offsets and an argument count, so
// the offsets must be set before the call.
uint32_t TExpToken::WriteNode(std::vector<uint8_t>& Buffer, uint32_t Position) const {
  PutItem(Buffer, Position, Text.data(), static_cast<uint32_t>(Text.size()));
  PutValue(Buffer, Position, Category);
  PutValue(Buffer, Position, Code);
  PutValue(Buffer, Position, WorkByte);
  PutItem(Buffer, Position, Name.data(), static_cast<uint32_t>(Name.size()));
  PutValue(Buffer, Position, FieldNo);
  PutValue(Buffer, Position, FDataSize);
  PutItem(Buffer, Position, FValue.data(), static_cast<uint32_t>(FDataSize));
  PutValue(Buffer, Position, IsNull);
  PutValue(Buffer, Position, CompareLength);
  PutValue(Buffer, Position, CompareOption);
  PutValue(Buffer, Position, ExtraByte);
  PutValue(Buffer, Position, DataType);
  PutValue(Buffer, Position, SubType);
  PutValue(Buffer, Position, Scale);
  PutValue(Buffer, Position, LeftOffset);
  PutValue(Buffer, Position, RightOffset);
  PutValue(Buffer, Position, static_cast<uint32_t>(Arguments.size()));
  PutValue(Buffer, Position, ArgumentsOffset);
  return Position;
}

}  // namespace peldan
