#pragma once
// What an expression tree points at above this layer: the object a tree belongs to (a cursor's
// filter, a statement or a sub-query of the SQL engine) and the source that supplies a
// column's value. Cursors and the SQL engine implement these; expressions never include them.

#include <cstdint>
#include <string>
#include <string_view>

namespace peldan {

class TExpToken;

// The object a parsed expression belongs to (a node's `Owner`, a parser's `ParserOwner` and
// `CurrentQuery`).
class TExpressionOwner {
 public:
  virtual ~TExpressionOwner() = default;
  // A "?" parameter node parsed for this owner. Query statements keep a list of them (the
  // nodes stay in the tree); other owners ignore them.
  virtual void AddParameterNode(TExpToken& Node) { (void)Node; }
};

// The cursor, or the SQL source table with its cursor, that supplies a resolved column's
// value (a node's `ColumnSource`).
class TColumnSource {
 public:
  virtual ~TColumnSource() = default;
  // TEXTSEARCH and TEXTOCCURS of the column's text through the full-text index.
  virtual bool TextSearch(uint16_t FieldNo, std::string_view FieldName, std::string_view Search,
                          std::string_view ColumnText) = 0;
  virtual uint32_t TextOccurs(uint16_t FieldNo, std::string_view FieldName, std::string_view Search,
                              std::string_view ColumnText) = 0;
  // LASTAUTOINC and IDENT_CURRENT: the last automatic number of the source's table.
  virtual int32_t LastAutoIncValue() = 0;
  // The qualifier of custom-function parameter names: the source table's name in its query,
  // or the cursor's table name.
  virtual std::string SourceName() const = 0;
};

}  // namespace peldan
