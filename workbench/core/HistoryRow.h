#pragma once
// One borrowing or repayment of a case, and the owning row lists of the wizard.
#include <cstdint>
#include <memory>
#include <vector>

#include "workbench/core/Values.h"

namespace tessary {

struct THistoryRow {
  TDate Date = 0;          // transaction date (DATE)
  int32_t InputOrder = 0;  // grid row of first commit, generator sequence, or stored SEQNO
  int32_t Borrowed = 0;    // yen borrowed on that date (KARIIRE)
  int32_t Repaid = 0;      // yen repaid on that date (HENSAI)
  TFixed Rate = 0;         // contract rate from this row on, percent per year (RIRITSU)
};

// Ordered list that owns its rows: erasing an entry frees the row.
using THistoryRowList = std::vector<std::unique_ptr<THistoryRow>>;

// Replaces the rows of Dest by copies (all five fields) of the rows of Source.
void CopyHistoryRows(const THistoryRowList& Source, THistoryRowList& Dest);

}  // namespace tessary
