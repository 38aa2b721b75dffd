#pragma once
// A stand-in for the wizard behind the bulk dialogs: its own row list and a plain copy of the
// history grid's row objects and rate cells, refilled in list order as the grid does.
#include <array>
#include <string>

#include "workbench/BulkTarget.h"
#include "workbench/core/Formats.h"
#include "workbench/core/Utilities.h"

namespace tessary::test {

class TFakeBulkTarget : public IBulkTarget {
 public:
  THistoryRowList Rows;
  std::array<THistoryRow*, GridDataRows + 1> Objects{};
  std::array<std::string, GridDataRows + 1> RateCells{};
  TFixed Rate = 292000;
  int32_t Start = 0;
  int64_t TotalBorrowed = -1, TotalRepaid = -1;
  int Clears = 0, Fills = 0, TotalUpdates = 0;

  // Appends a row and refills the grid, as a commit leaves it.
  THistoryRow& Add(int Y, int M, int D, int32_t Borrowed, int32_t Repaid, TFixed RowRate = 180000) {
    Rows.push_back(std::make_unique<THistoryRow>(THistoryRow{
        EncodeDate(Y, M, D), static_cast<int32_t>(Rows.size() + 1), Borrowed, Repaid, RowRate}));
    FillGridRows();
    return *Rows.back();
  }

  THistoryRowList& HistoryRows() override { return Rows; }
  THistoryRow* GridRowObject(int Row) override {
    return Row >= 1 && Row <= GridDataRows ? Objects[Row] : nullptr;
  }
  void SetGridRateCell(int Row, const std::string& Text) override {
    if (Row >= 1 && Row <= GridDataRows) RateCells[Row] = Text;
  }
  void ClearGridRows() override {
    ++Clears;
    Objects.fill(nullptr);
    RateCells.fill(std::string());
  }
  void FillGridRows() override {
    ++Fills;
    for (size_t i = 0; i < Rows.size() && i < GridDataRows; ++i) {
      Objects[i + 1] = Rows[i].get();
      RateCells[i + 1] = FormatFixed3(Rows[i]->Rate) + "%";
    }
  }
  void UpdateTotals() override {
    ++TotalUpdates;
    TotalBorrowed = TotalRepaid = 0;
    for (const auto& r : Rows) {
      TotalBorrowed += r->Borrowed;
      TotalRepaid += r->Repaid;
    }
  }
  TFixed ContractRate() override { return Rate; }
  int32_t StartDate() override { return Start; }
};

}  // namespace tessary::test
