#pragma once
// The node of every parsed expression: at once a syntax node (operator, function call, column,
// constant) and a typed value holder that the verifier types and the evaluator fills. A node
// owns its operands and arguments; the serialized form is a flat record per node with its
// subtrees behind it (ExpressionTree.h walks it).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/support/DataTypes.h"

namespace peldan {

class TExpressionOwner;
class TColumnSource;
struct TFunctionDefinition;
struct TSortedInList;

// A number in ten-thousandths, the unit a BCD compares in, kept exactly where it lies past the
// fourth place too: Whole is a whole number of ten-thousandths and Rest the part of one beyond
// it, in [0, 1), both of the magnitude. Two of them order as the numbers they stand for.
struct TScaledUnits {
  bool Negative = false;
  long double Whole = 0;
  long double Rest = 0;
};

// Node categories (in memory).
inline constexpr uint8_t ecUnary = 1;
inline constexpr uint8_t ecBinary = 2;
inline constexpr uint8_t ecCompare = 3;
inline constexpr uint8_t ecExtended = 4;
inline constexpr uint8_t ecColumn = 5;
inline constexpr uint8_t ecConstant = 6;
inline constexpr uint8_t ecReserved = 7;  // never built; kept by the wire mapping
inline constexpr uint8_t ecFunction = 8;

// Operator codes.
inline constexpr uint8_t opEqual = 3;     // also IS NULL
inline constexpr uint8_t opNotEqual = 4;  // also IS NOT NULL
inline constexpr uint8_t opGreater = 5;
inline constexpr uint8_t opLess = 6;
inline constexpr uint8_t opGreaterEqual = 7;
inline constexpr uint8_t opLessEqual = 8;
inline constexpr uint8_t opNot = 9;
inline constexpr uint8_t opAnd = 10;
inline constexpr uint8_t opOr = 11;
inline constexpr uint8_t opNegate = 15;
inline constexpr uint8_t opPositive = 16;
inline constexpr uint8_t opAdd = 17;  // + and ||
inline constexpr uint8_t opSubtract = 18;
inline constexpr uint8_t opMultiply = 19;
inline constexpr uint8_t opDivide = 20;
inline constexpr uint8_t opMod = 72;  // the MOD function's code
inline constexpr uint8_t opLike = 28;
inline constexpr uint8_t opIn = 29;
inline constexpr uint8_t opInSelect = 30;
inline constexpr uint8_t opBetween = 33;
inline constexpr uint8_t opNotBetween = 34;
inline constexpr uint8_t opNotLike = 35;
inline constexpr uint8_t opNotIn = 36;
inline constexpr uint8_t opNotInSelect = 37;

// Function codes.
inline constexpr uint8_t fnSum = 21;
inline constexpr uint8_t fnRunSum = 22;
inline constexpr uint8_t fnCount = 23;
inline constexpr uint8_t fnMin = 24;
inline constexpr uint8_t fnMax = 25;
inline constexpr uint8_t fnAvg = 26;
inline constexpr uint8_t fnStdDev = 27;
inline constexpr uint8_t fnUpper = 31;
inline constexpr uint8_t fnLower = 32;
inline constexpr uint8_t fnSubstring = 38;
inline constexpr uint8_t fnReplace = 39;
inline constexpr uint8_t fnPosition = 40;
inline constexpr uint8_t fnOccurs = 41;
inline constexpr uint8_t fnLTrim = 42;
inline constexpr uint8_t fnRTrim = 43;
inline constexpr uint8_t fnAllTrim = 44;
inline constexpr uint8_t fnLength = 45;
inline constexpr uint8_t fnLeft = 46;
inline constexpr uint8_t fnRight = 47;
inline constexpr uint8_t fnRepeat = 48;
inline constexpr uint8_t fnConcat = 49;
inline constexpr uint8_t fnCast = 50;
inline constexpr uint8_t fnExtractYear = 51;  // 51-60: YEAR ... MSECOND
inline constexpr uint8_t fnExtractMSecond = 60;
inline constexpr uint8_t fnYearsFromMSecs = 61;  // 61-66: YEARS ... MSECS
inline constexpr uint8_t fnMSecsFromMSecs = 66;
inline constexpr uint8_t fnIf = 67;
inline constexpr uint8_t fnCoalesce = 68;
inline constexpr uint8_t fnIfNull = 69;
inline constexpr uint8_t fnAbs = 70;
inline constexpr uint8_t fnRound = 71;
inline constexpr uint8_t fnMod = 72;
inline constexpr uint8_t fnAcos = 73;
inline constexpr uint8_t fnAsin = 74;
inline constexpr uint8_t fnAtan = 75;
inline constexpr uint8_t fnAtan2 = 76;
inline constexpr uint8_t fnCeiling = 77;
inline constexpr uint8_t fnCos = 78;
inline constexpr uint8_t fnCot = 79;
inline constexpr uint8_t fnDegrees = 80;
inline constexpr uint8_t fnExp = 81;
inline constexpr uint8_t fnFloor = 82;
inline constexpr uint8_t fnLog = 83;
inline constexpr uint8_t fnLog10 = 84;
inline constexpr uint8_t fnPi = 85;
inline constexpr uint8_t fnPower = 86;
inline constexpr uint8_t fnRadians = 87;
inline constexpr uint8_t fnRand = 88;
inline constexpr uint8_t fnSign = 89;
inline constexpr uint8_t fnSin = 90;
inline constexpr uint8_t fnSqrt = 91;
inline constexpr uint8_t fnTan = 92;
inline constexpr uint8_t fnTruncate = 93;
inline constexpr uint8_t fnTextSearch = 94;
inline constexpr uint8_t fnTextOccurs = 95;
inline constexpr uint8_t fnLastAutoInc = 96;
inline constexpr uint8_t fnIdentCurrent = 97;
inline constexpr uint8_t fnCustom = 98;
inline constexpr uint8_t fnCurrentDate = 99;
inline constexpr uint8_t fnCurrentTime = 100;
inline constexpr uint8_t fnCurrentTimestamp = 101;
inline constexpr uint8_t fnCurrentGuid = 102;
inline constexpr uint8_t fnNullIf = 105;
inline constexpr uint8_t fnCase = 106;
inline constexpr uint8_t fnCaseWhen = 107;
inline constexpr uint8_t fnCaseThen = 108;
inline constexpr uint8_t fnList = 109;

// A String value longer than this many bytes (512 characters and the zero) is a Memo BLOB.
inline constexpr int32_t MaxExpressionStringSize = 513;
// The size a BLOB value reports (its length and data pair).
inline constexpr int32_t ExpressionBlobSize = 8;
// Every node's value buffer holds at least this many bytes.
inline constexpr uint32_t MinValueBufferSize = 1024;
// Names carried by nodes are engine short strings.
inline constexpr std::size_t MaxNodeNameLength = 255;

class TExpToken {
 public:
  TExpToken();
  // Frees the whole subtree without recursion or allocation: a long chain of conditions cannot
  // exhaust the stack, and a tree built until memory ran out is freed all the same.
  ~TExpToken();
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  std::string Text;
  uint8_t Category = 0;
  uint8_t Code = 0;
  uint8_t WorkByte = 0;
  int32_t WorkInt1 = 0;
  int32_t WorkInt2 = 0;
  int32_t WorkInt3 = 0;
  int32_t WorkInt4 = 0;
  int32_t WorkInt5 = 0;
  std::string Name;
  uint16_t FieldNo = 0;
  std::string TableName;
  TColumnSource* ColumnSource = nullptr;
  TExpressionOwner* Owner = nullptr;
  uint8_t IsNull = 0;
  uint8_t LossFlag = 0;
  int32_t CompareLength = 0;
  uint8_t CompareOption = 0;
  uint8_t ExtraByte = 0;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint8_t Scale = 0;
  int32_t Line = 0;
  int32_t Column = 0;
  TExpToken* Parent = nullptr;
  std::unique_ptr<TExpToken> Left;
  std::unique_ptr<TExpToken> Right;
  TExpToken* LinkNode = nullptr;
  // Entries may be empty.
  std::vector<std::unique_ptr<TExpToken>> Arguments;
  // Positions of the serialized form, set while a tree is written or read.
  mutable uint32_t LeftOffset = 0;
  mutable uint32_t RightOffset = 0;
  mutable uint32_t ArgumentsOffset = 0;
  mutable uint32_t WritePosition = 0;
  uint32_t ReadPosition = 0;
  const TFunctionDefinition* CustomFunction = nullptr;
  // A custom-function node's field definitions and parameter record, kept between
  // evaluations so a call allocates only when its arguments grow. Not copied by Assign.
  std::vector<uint8_t> CallBuffer;
  // Height of the subtree as the parser built it (1 for a leaf); only the parser keeps it.
  uint16_t ParseHeight = 1;
  // An IN node's constant items in order, kept by the evaluator while no constant changes.
  // Not copied by Assign.
  std::shared_ptr<TSortedInList> SortedItems;
  // Set on the items of a sorted IN list: a change of their values drops every sorted copy.
  // Other constants (a join's per-row values) change without that. Not copied by Assign.
  bool SortedListItem = false;
  // A number written with a fraction (0.01, -1.2345e-1) within the currency range, with its sign
  // or once negated: the exact decimal in ten-thousandths. It holds only while the node's value
  // is the Float WrittenFloat (see WrittenDecimalUnits).
  bool HasWrittenDecimal = false;
  double WrittenFloat = 0;
  TScaledUnits WrittenUnits;

  // Counts changes of the values of sorted IN lists' items and of constants written in place:
  // a sorted copy stays valid while it is unchanged. AssignValue, SetDataSize and Assign count
  // a change of an item, SetArgument every change; code that writes a constant's value in
  // place calls ConstantsChanged.
  static uint64_t ConstantGeneration();
  static void ConstantsChanged();

  // The value buffer and the size of the value in it (strings: characters + 1).
  uint8_t* Value() { return FValue.data(); }
  const uint8_t* Value() const { return FValue.data(); }
  uint32_t BufferSize() const { return static_cast<uint32_t>(FValue.size()); }
  int32_t DataSize() const { return FDataSize; }
  // Sizes 1 to 1024 keep a buffer of 1024 bytes, larger sizes grow it (it never shrinks),
  // 0 frees it. Added bytes are zero.
  void SetDataSize(int32_t Size);
  // Shrinks the buffer to the value's own size: a constant that is only read (an IN list's
  // item) then costs what its value does, not the minimum. A later larger size grows it again.
  void FitValueBuffer();

  // Copies every field but the children, the positions, the link, the custom function and
  // WorkInt2; a node owns its children, so copies of them are CloneExpression's.
  void Assign(const TExpToken& Source);
  // Copies only the value, its flags, type, size and scale.
  void AssignValue(const TExpToken& Source);

  // Argument Index, or null at or beyond the end.
  TExpToken* GetArgument(std::size_t Index) const;
  // Stores Node at Index, growing the list with empty entries.
  void SetArgument(std::size_t Index, std::unique_ptr<TExpToken> Node);
  std::size_t ArgumentCount() const { return Arguments.size(); }

  // The effective type: a String over MaxExpressionStringSize bytes is a Memo BLOB of size 8.
  uint8_t GetDataType() const;
  uint8_t GetSubType() const;
  int32_t GetSize() const;
  // Bytes GetValue writes: sizeof(TBlobValue) for BLOBs, DataSize for everything else.
  std::size_t GetValueLength() const;
  // Copies the value out; a BLOB gives its (length, data) pair, where the length of text (a
  // String or a Memo) leaves out the terminating zero. Buffer holds GetValueLength() bytes.
  void GetValue(void* Buffer) const;
  TBlobValue GetBlobValue() const;

  // Same category, code, names, compare fields, type, size and scale; constants also the
  // same NULL flag and value bytes. Text and children are not compared.
  bool SameNode(const TExpToken& Other) const;

  // Serialized node record (ExpressionTree.h writes whole trees).
  uint32_t SerializedSize() const;
  // Writes the record at Position, growing Buffer; returns the position after it.
  uint32_t WriteNode(std::vector<uint8_t>& Buffer, uint32_t Position) const;

 private:
  // Tells a running memory meter how the value buffer changed from Held bytes.
  void CountValueChange(std::size_t Held) const;
  std::vector<uint8_t> FValue;
  int32_t FDataSize = 0;
};

}  // namespace peldan
