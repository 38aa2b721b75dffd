#pragma once
// The SQL engine's query object as the expression engine uses it: a sub-select inside
// IN ( ... ) is parsed, filtered and counted through it, and LASTAUTOINC names its source
// table through it. The SQL engine installs the factory at start-up; without it a sub-select
// is refused by the parser.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionOwner.h"

namespace peldan {

class TExpressionParser;

class TExpressionQuery : public TExpressionOwner {
 public:
  // Parses one statement from the parser's current token (an optional "(" and SELECT) and
  // leaves the parser on the first token after it.
  virtual void ParseStatement(TExpressionParser& Parser, TExpressionQuery* Parent) = 0;
  // The statement's text as parsed.
  virtual std::string StatementText() const = 0;
  // Applies an IN (SELECT ...) node as the filter of this sub-query's result for the current
  // outer record; the first call adds the filter, later calls re-apply it. The outer values
  // are read as the evaluation at hand reads its columns (Record, Owner, ReadColumn): a
  // cursor's filter tests records the statement has not read itself.
  virtual void ApplySubQueryFilter(TExpToken& Condition, const void* Record, void* Owner,
                                   TColumnCallback ReadColumn) = 0;
  // Records of the sub-query's result.
  virtual uint32_t ResultRecordCount() = 0;
  // Whether the IN (SELECT ...) node's outer value for the current outer record is among the
  // sub-query's values (NOT IN negates it after).
  virtual bool ContainsOuterValue(TExpToken& Condition, const void* Record, void* Owner,
                                  TColumnCallback ReadColumn) {
    ApplySubQueryFilter(Condition, Record, Owner, ReadColumn);
    return ResultRecordCount() > 0;
  }
  // A source table of the named table added to the query (which owns it) for LASTAUTOINC and
  // IDENT_CURRENT.
  virtual TColumnSource* AddSourceTable(std::string_view TableName) = 0;
};

// Creates the query object of a sub-select for the statement that owns the parser, adds it to
// the sub-query list of Current (which owns and frees it) and marks it as a sub-select.
using TSubQueryFactory = TExpressionQuery* (*)(TExpressionOwner* Statement,
                                               TExpressionOwner* Current);

void SetSubQueryFactory(TSubQueryFactory Factory);
TSubQueryFactory GetSubQueryFactory();

}  // namespace peldan
