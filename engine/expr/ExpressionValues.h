#pragma once
// Reading and writing node values in their stored representations (evaluator internals).
#include <cstdint>
#include <cstring>

#include "engine/expr/ExpToken.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Keys.h"

namespace peldan::exprvalues {

inline uint16_t ReadWord(const uint8_t* V) {
  uint16_t W;
  std::memcpy(&W, V, 2);
  return W;
}

inline double ReadDouble(const uint8_t* V) {
  double D;
  std::memcpy(&D, V, 8);
  return D;
}

// A comparison operator (opEqual to opLessEqual) applied to two whole numbers.
inline bool CompareWholeNumbers(uint8_t Code, int64_t A, int64_t B) {
  switch (Code) {
    case opEqual:
      return A == B;
    case opNotEqual:
      return A != B;
    case opGreater:
      return A > B;
    case opLess:
      return A < B;
    case opGreaterEqual:
      return A >= B;
    default:
      return A <= B;
  }
}

// SmallInt, Word, Boolean, Integer, Date, Time and LargeInt values; 0 for other types.
inline int64_t ReadInt(uint8_t Type, const uint8_t* V) {
  switch (Type) {
    case dtSmallInt: {
      int16_t I;
      std::memcpy(&I, V, 2);
      return I;
    }
    case dtWord:
    case dtBoolean:
      return ReadWord(V);
    case dtInteger:
    case dtDate:
    case dtTime: {
      int32_t I;
      std::memcpy(&I, V, 4);
      return I;
    }
    case dtLargeInt: {
      int64_t I;
      std::memcpy(&I, V, 8);
      return I;
    }
    default:
      return 0;
  }
}

inline TCurrency ReadCurrency(const uint8_t* V) {
  TBcd B;
  std::memcpy(&B, V, sizeof B);
  return BcdToCurrency(B);
}

template <class T>
inline void WriteValue(TExpToken& Node, T Value) {
  if (Node.BufferSize() < sizeof(T) || Node.DataSize() < int32_t(sizeof(T)))
    Node.SetDataSize(sizeof(T));
  std::memcpy(Node.Value(), &Value, sizeof(T));
}

inline void WriteBoolean(TExpToken& Node, bool Value) {
  WriteValue<uint16_t>(Node, Value ? 1 : 0);
}

// An integer written in the node's own integer type.
inline void WriteInteger(TExpToken& Node, int64_t Value) {
  switch (Node.DataType) {
    case dtSmallInt:
    case dtWord:
    case dtBoolean:
      return WriteValue<uint16_t>(Node, static_cast<uint16_t>(Value));
    case dtLargeInt:
      return WriteValue<int64_t>(Node, Value);
    case dtFloat:
      return WriteValue<double>(Node, static_cast<double>(Value));
    default:
      return WriteValue<int32_t>(Node, static_cast<int32_t>(static_cast<uint32_t>(Value)));
  }
}

inline void WriteBcd(TExpToken& Node, TCurrency Value, int Scale) {
  TBcd B;
  CurrencyToBcd(Scale, B, Value);
  WriteValue<TBcd>(Node, B);
}

// The truth of a condition value: not NULL and not zero.
inline bool TruthOf(const TExpToken& Node) {
  if (Node.IsNull) return false;
  if (Node.DataType == dtBoolean) return ReadWord(Node.Value()) != 0;
  return ReadInt(Node.DataType, Node.Value()) != 0;
}

}  // namespace peldan::exprvalues
