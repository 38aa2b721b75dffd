#pragma once
// A result cursor's visible rows as texts, NULL as "NULL"; shared by the tests that compare
// results of whole statements.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"

namespace peldan::sqltest {

using TTextRows = std::vector<std::vector<std::string>>;

inline std::string CellText(TDataCursor& C, uint32_t F, const uint8_t* Record) {
  const TFieldDefinition& D = *C.GetFieldDefinition(F);
  std::vector<uint8_t> Value(D.PhysicalSize + 8u, 0);
  bool IsNull = false;
  C.GetField(F, Record, IsNull, Value.data());
  if (IsNull) return "NULL";
  auto Read = [&](auto V) {
    std::memcpy(&V, Value.data(), sizeof V);
    return std::to_string(V);
  };
  switch (D.DataType) {
    case dtString:
      return reinterpret_cast<const char*>(Value.data());
    case dtSmallInt:
      return Read(int16_t{});
    case dtWord:
      return Read(uint16_t{});
    case dtInteger:
      return Read(int32_t{});
    case dtLargeInt:
      return Read(int64_t{});
    case dtBoolean:
      return Read(uint16_t{}) == "0" ? "0" : "1";
    default:
      return "?";
  }
}

// Hidden fields (the engine's own) are left out.
inline TTextRows VisibleRows(TDataCursor& C) {
  TTextRows Rows;
  std::vector<uint8_t> Record(C.RecordSize + 8u, 0);
  C.SetToBegin();
  while (C.GetNextRecord(Record.data()) == 0) {
    std::vector<std::string>& Row = Rows.emplace_back();
    for (uint32_t F = 1; F <= C.FieldCount; ++F)
      if (!C.GetFieldDefinition(F)->NoHash) Row.push_back(CellText(C, F, Record.data()));
  }
  return Rows;
}

}  // namespace peldan::sqltest
