#pragma once
// The parse step the SQL parser fuzzer drives, shared with the suite's bounded runs: a fresh
// statement handle on the folder parses the text and is freed again.
#include <cstdint>
#include <string_view>

#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"

namespace peldan {

// The engine error the parse ended with; 0 when the text parsed. Any other exception leaves.
inline uint16_t RunSqlParseInput(TDataDirectory& Folder, std::string_view Text) {
  auto* S = dynamic_cast<TLocalQueryStatement*>(TQueryStatement::Create(&Folder));
  struct TFree {
    TQueryStatement* S;
    ~TFree() { TQueryStatement::Destroy(S); }
  } Free{S};
  try {
    S->ParseStatement(Text, 1, 1);
  } catch (const EPELDANEngineError& E) {
    return E.ErrorCode ? E.ErrorCode : UINT16_MAX;
  }
  return 0;
}

// The parse error, or an error of a constant the parser evaluates: a LIST separator.
inline bool IsParseOutcome(uint16_t Code, std::string_view Text) {
  if (Code == 0 || Code == PELDAN_SQLPARSE) return true;
  for (std::size_t I = 0; I + 4 <= Text.size(); ++I) {
    const auto Up = [&](std::size_t J) { return static_cast<char>(Text[I + J] & ~0x20); };
    if (Up(0) == 'L' && Up(1) == 'I' && Up(2) == 'S' && Up(3) == 'T') return true;
  }
  return false;
}

}  // namespace peldan
