#pragma once
// What the data provider reads from a query's SQL text without the SQL engine: the table it
// works on and the order its ORDER BY gives. Only the first statement of a script counts.

#include <memory>
#include <string>
#include <string_view>

#include "engine/components/IndexDef.h"

namespace peldan {

class TDataSet;

// The single table a SELECT reads (empty when it reads several), or the table an INSERT,
// UPDATE or DELETE changes; empty for anything else.
std::string GetTableNameFromSQL(std::string_view SQL);

// The outermost ORDER BY as an unnamed index definition: its fields (";"-separated, qualifiers
// dropped, a column number taken from DataSet's fields) and its descending ones. nullptr without
// an ORDER BY or when a column number names no field.
std::unique_ptr<TIndexDef> GetIndexForOrderBy(std::string_view SQL, TDataSet& DataSet);

}  // namespace peldan
