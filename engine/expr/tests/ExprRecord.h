/*
 * Holds one row in memory and the helpers that take an expression from text to a printable value.
 * Verified parses the text and lets the verifier call Resolve, which stores each column's type and
 * position in its node. Evaluated then runs the tree with Read, which uses that position to copy
 * the column's bytes into the node, and ValueText prints the result. Columns must therefore keep
 * their order between verifying and evaluating, though values may change and new columns may be
 * added at the end.
 */
#pragma once
// A fixed record of typed columns for verifier and evaluator tests: the resolver types column
// nodes from it and the callback copies values out of it.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionOwner.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/expr/tests/ExprTestUtil.h"
#include "engine/support/DataTypes.h"
#include "engine/support/DateTime.h"
#include "engine/support/Keys.h"
#include "engine/support/Locales.h"

namespace peldan::exprtest {

// A column with its value as the raw bytes a node holds. Size is the declared size, which may
// exceed the length of Value.
struct TTestColumn {
  std::string Name;
  uint8_t Type = 0;
  uint8_t SubType = 0;
  int32_t Size = 0;
  uint8_t Scale = 0;
  std::vector<uint8_t> Value;  // empty = NULL
};

class TTestRecord {
 public:
  // Qty, NullCol and Suffix start out NULL. The blob columns declare size 8 whatever their
  // content, and Amount holds 10.25 at scale 2.
  TTestRecord() {
    Add("Active", dtBoolean, 0, 2, Word(0));
    Add("Flag", dtBoolean, 0, 2, Word(1));
    Add("Qty", dtInteger, 0, 4, {});
    Add("NullCol", dtInteger, 0, 4, {});
    Add("Num", dtInteger, 0, 4, Bytes<int32_t>(5));
    Add("Small", dtSmallInt, 0, 2, Bytes<int16_t>(7));
    Add("Big", dtLargeInt, 0, 8, Bytes<int64_t>(10));
    Add("AutoId", dtInteger, stAutoInc, 4, Bytes<int32_t>(3));
    Add("Price", dtFloat, stCurrency, 8, Bytes<double>(12.5));
    Add("Amount", dtBcd, 0, 34, Bcd(102500, 2), 2);
    Add("Name", dtString, 0, 21, Text("abc"));
    Add("LongName", dtString, 0, 41, Text("abcdef"));
    Add("Suffix", dtString, 0, 11, {});
    Add("Fixed", dtString, stFixedChar, 5, Text("ab  "));
    Add("OrderDate", dtDate, 0, 4, Bytes<int32_t>(Day(2007, 3, 11)));
    Add("ShipDate", dtDate, 0, 4, Bytes<int32_t>(Day(2007, 3, 15)));
    Add("Stamp", dtTimestamp, 0, 8,
        Bytes<double>(double(Day(2007, 3, 11)) * kMSecsPerDay + 3600000));
    Add("Start", dtTime, 0, 4, Bytes<int32_t>(3600000));
    Add("Notes", dtBlob, stMemo, 8, Text("memo text"));
    Add("Picture", dtBlob, stGraphic, 8, {1, 2, 3});
    Add("Code", dtBytes, 0, 4, {1, 2, 3, 4});
  }

  template <class T>
  static std::vector<uint8_t> Bytes(T V) {
    std::vector<uint8_t> B(sizeof V);
    std::memcpy(B.data(), &V, sizeof V);
    return B;
  }
  static std::vector<uint8_t> Word(uint16_t V) { return Bytes(V); }
  // The closing zero also keeps an empty text apart from NULL: it is stored as one byte, not as an
  // empty vector.
  static std::vector<uint8_t> Text(std::string_view S) {
    std::vector<uint8_t> B(S.begin(), S.end());
    B.push_back(0);
    return B;
  }
  // C counts ten-thousandths, so 102500 stands for 10.25; Scale sets the decimal places of the
  // result.
  static std::vector<uint8_t> Bcd(TCurrency C, int Scale) {
    TBcd B;
    CurrencyToBcd(Scale, B, C);
    return Bytes(B);
  }
  static int32_t Day(int Y, int M, int D) {
    int32_t N = 0;
    TryEncodeDate(Y, M, D, N);
    return N;
  }

  // Names are not checked for duplicates. Find and Resolve take the first match, so a second
  // column of the same name is never reached by name.
  void Add(std::string Name, uint8_t Type, uint8_t SubType, int32_t Size,
           std::vector<uint8_t> Value, uint8_t Scale = 0) {
    Columns.push_back({std::move(Name), Type, SubType, Size, Scale, std::move(Value)});
  }
  // The pointer goes into the vector, so a later Add may invalidate it.
  TTestColumn* Find(std::string_view Name) {
    for (auto& C : Columns)
      if (SameText(C.Name, Name)) return &C;
    return nullptr;
  }
  // The column must exist, as the result of Find is used unchecked. An empty Value makes the
  // column NULL.
  void Set(std::string_view Name, std::vector<uint8_t> Value) {
    Find(Name)->Value = std::move(Value);
  }

  static bool Resolve(void* Object, TExpToken& Node) {
    auto* R = static_cast<TTestRecord*>(Object);
    for (std::size_t I = 0; I < R->Columns.size(); ++I) {
      const TTestColumn& C = R->Columns[I];
      if (!SameText(C.Name, Node.Name)) continue;
      Node.DataType = C.Type;
      Node.SubType = C.SubType;
      Node.Scale = C.Scale;
      Node.SetDataSize(C.Size);
      // Positions count from 1, which leaves 0 for a node that names no column; Read depends on
      // this.
      Node.FieldNo = static_cast<uint16_t>(I + 1);
      Node.ColumnSource = R->Source;
      return true;
    }
    return false;
  }

  // Record is the TTestRecord itself, handed through the evaluator as an untyped pointer.
  static void Read(void* Owner, const void* Record, TExpToken& Node) {
    (void)Owner;
    auto* R = static_cast<TTestRecord*>(const_cast<void*>(Record));
    if (Node.FieldNo == 0 || Node.FieldNo > R->Columns.size()) {  // "*" and the like
      Node.IsNull = 1;
      return;
    }
    const TTestColumn& C = R->Columns[Node.FieldNo - 1];
    // Clears the buffer first, so a shorter or NULL value leaves nothing behind from an earlier
    // evaluation.
    std::memset(Node.Value(), 0, Node.BufferSize());
    Node.IsNull = C.Value.empty() ? 1 : 0;
    int32_t Size = C.Size;
    // A blob's size is that of its content, not the declared 8; the next statement raises the 0 of
    // a NULL blob to 1.
    if (C.Type == dtBlob) Size = static_cast<int32_t>(C.Value.size());
    Node.SetDataSize(std::max(Size, 1));
    if (!C.Value.empty())
      std::memcpy(Node.Value(), C.Value.data(),
                  std::min<std::size_t>(C.Value.size(), Node.BufferSize()));
  }

  std::vector<TTestColumn> Columns;
  // Copied into nodes by Resolve, so it has to be set before verifying. The record does not free
  // it.
  TColumnSource* Source = nullptr;
};

// Parses and verifies Text against the record; raises what the parser or verifier raise.
inline std::unique_ptr<TExpToken> Verified(TTestRecord& R, std::string_view Text,
                                           bool Condition = false, bool AllowNull = true,
                                           uint8_t Flags = FilterParseFlags,
                                           TExpressionOwner* Owner = nullptr) {
  auto Tree = Parse(Text, Flags);
  TExpressionVerifier V(Owner);
  V.SourceName = "filter expression";
  V.TableName = "T";
  // Has to precede Verify, which needs the resolver to type the column nodes.
  V.SetColumnResolver(&R, TTestRecord::Resolve);
  V.Verify(*Tree, Condition, AllowNull);
  return Tree;
}

// The verifier's (or parser's) message for Text; empty when it verifies.
inline std::string VerifyError(TTestRecord& R, std::string_view Text, bool Condition = false,
                               uint8_t Flags = FilterParseFlags) {
  try {
    Verified(R, Text, Condition, true, Flags);
  } catch (const EPELDANEngineError& E) {
    return E.ErrorMessage;
  }
  return {};
}

inline std::unique_ptr<TExpToken> Evaluated(TTestRecord& R, std::string_view Text,
                                            bool Condition = false) {
  auto Tree = Verified(R, Text, Condition);
  // The result is left in the root node, which is why the whole tree is returned.
  EvaluateExpression(*Tree, &R, nullptr, TTestRecord::Read, 0);
  return Tree;
}

// The value of an evaluated node as text: "NULL", a number, a quoted text or a date.
inline std::string ValueText(const TExpToken& N) {
  if (N.IsNull) return "NULL";
  const uint8_t* V = N.Value();
  // The argument only selects the type to read; copying avoids any demand on the alignment of the
  // value buffer.
  auto Get = [&](auto Zero) {
    decltype(Zero) X;
    std::memcpy(&X, V, sizeof X);
    return X;
  };
  switch (N.DataType) {
    case dtBoolean:
      return Get(uint16_t()) ? "true" : "false";
    case dtSmallInt:
      return std::to_string(Get(int16_t()));
    case dtWord:
      return std::to_string(Get(uint16_t()));
    case dtInteger:
    case dtTime:
      return std::to_string(Get(int32_t()));
    case dtLargeInt:
      return std::to_string(Get(int64_t()));
    case dtFloat:
    case dtTimestamp:
      return FloatToLiteralText(Get(double()));
    case dtBcd: {
      TBcd B;
      std::memcpy(&B, V, sizeof B);
      // The scale, held in the low six bits, is printed after the slash, so equal values with
      // different scales give different texts.
      return "bcd:" + CurrencyToLiteralText(BcdToCurrency(B)) + "/" +
             std::to_string(B.SignSpecialPlaces & 63);
    }
    case dtDate:
      return DateToLiteralText(Get(int32_t()));
    case dtString:
    case dtBlob:
      return "'" + std::string(NodeText(N)) + "'";
    default:
      return "?";
  }
}

inline std::string Eval(TTestRecord& R, std::string_view Text) {
  return ValueText(*Evaluated(R, Text));
}

}  // namespace peldan::exprtest
