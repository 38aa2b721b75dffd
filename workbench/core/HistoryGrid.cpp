/*
 * Holds the string grid model behind the result grids and runs a case's history rows through the
 * interest calculation into it. CalcHistoryGrid makes a single pass in list order, carrying the
 * principal balance, unpaid interest, accumulated overpayment interest and cap rate from row to
 * row, so a line depends on the ones before it. On the recalculation grid the cap rates are
 * written back into the rows, and the next row reads its predecessor's rate. The grid keeps bare
 * pointers to the rows, so the list must outlive them or the grid be cleared first.
 */
#include "workbench/core/HistoryGrid.h"

#include <algorithm>

#include "workbench/core/Formats.h"
#include "workbench/core/PeriodInterest.h"
#include "workbench/core/Utilities.h"

namespace tessary {

// --- Grid model ---------------------------------------------------------------------------------

TStringGridModel::TStringGridModel(std::vector<TGridColumn> columns, int rows)
    : Columns_(std::move(columns)) {
  // Sizing comes first because SetCell ignores cells outside the grid, and the headings would be
  // lost.
  SetRowCount(rows);
  for (int c = 0; c < ColCount(); ++c) SetCell(c, 0, Columns_[c].Heading);
}

void TStringGridModel::SetRowCount(int rows) {
  // At least the heading row stays, whatever count is asked for.
  rows = std::max(rows, 1);
  RowCount_ = rows;
  // Cells lie row by row and the column count is fixed, so resizing at the end leaves the
  // remaining rows at their old indexes.
  Cells_.resize(static_cast<size_t>(rows) * Columns_.size());
  Objects_.resize(Cells_.size(), nullptr);
}

bool TStringGridModel::InRange(int c, int r) const {
  return c >= 0 && c < ColCount() && r >= 0 && r < RowCount_;
}

size_t TStringGridModel::Index(int c, int r) const {
  return static_cast<size_t>(r) * Columns_.size() + static_cast<size_t>(c);
}

const std::string& TStringGridModel::Cell(int c, int r) const {
  // Cell returns a reference, so the out-of-range case needs a string that outlives the call.
  static const std::string empty;
  return InRange(c, r) ? Cells_[Index(c, r)] : empty;
}

void TStringGridModel::SetCell(int c, int r, std::string text) {
  if (InRange(c, r)) Cells_[Index(c, r)] = std::move(text);
}

THistoryRow* TStringGridModel::Object(int c, int r) const {
  return InRange(c, r) ? Objects_[Index(c, r)] : nullptr;
}

void TStringGridModel::SetObject(int c, int r, THistoryRow* object) {
  if (InRange(c, r)) Objects_[Index(c, r)] = object;
}

void TStringGridModel::ClearDataRows() {
  for (int r = 1; r < RowCount_; ++r)
    for (int c = 0; c < ColCount(); ++c) {
      Cells_[Index(c, r)].clear();
      Objects_[Index(c, r)] = nullptr;
    }
}

namespace {

// The order must match the Col... enum, whose values index these columns.
std::vector<TGridColumn> ResultColumns(TResultGridKind kind) {
  std::vector<TGridColumn> cols = {
      {"取引日", 85}, {"借入額", 80},     {"返済額", 70}, {"日数", 34},     {"利率", 54},
      {"利息", 70},   {"元金返済額", 80}, {"残元金", 80}, {"未払利息", 70},
  };
  if (kind == TResultGridKind::Lender) {
    // This spacer sits at the index of ColOverpayInterest, so overpayment cells may be written
    // only on the recalculation grid.
    cols.push_back({"", 1});
  } else {
    cols.push_back({"過払利息", 70});
    cols.push_back({"未払過払利息", 70});
  }
  return cols;
}

}  // namespace

TResultGrid::TResultGrid(TResultGridKind kind)
    : TStringGridModel(ResultColumns(kind), LaidOutRows), Kind_(kind) {}

// --- Recalculation ------------------------------------------------------------------------------

TFixed BandRate(int64_t amount) {
  if (amount >= 0 && amount <= 99999) return Rate20;
  if (amount >= 100000 && amount <= 999999) return Rate18;
  return Rate15;
}

void CalcHistoryGrid(const THistoryCalcInputs& in, TResultGrid& grid, THistoryRowList* rows) {
  // Clearing before the null test makes a null list yield an empty grid and drops pointers to
  // earlier rows.
  grid.ClearDataRows();
  if (!rows) return;
  const bool recalc = grid.Kind() == TResultGridKind::Recalc;
  const bool hasStart = in.StartDate != 0;
  const int n = static_cast<int>(rows->size());
  // The laid-out count includes the heading: 49 rows still fit, 50 rows need 51.
  if (n >= TResultGrid::LaidOutRows) grid.SetRowCount(n + 1);

  TFixed balance = 0;
  int64_t unpaid = 0;       // yen
  int64_t accumulated = 0;  // overpayment interest not yet netted, yen
  TFixed bandRate = 0;

  for (int i = 0; i < n; ++i) {
    THistoryRow& row = *(*rows)[i];
    THistoryRow* prev = i > 0 ? (*rows)[i - 1].get() : nullptr;
    const int g = i + 1;  // grid row

    // 1. Date, amounts and the period's days.
    grid.SetCell(ColDate, g, GridDate(row.Date));
    grid.SetCell(ColBorrowed, g, FormatThousands(row.Borrowed));
    grid.SetCell(ColRepaid, g, FormatThousands(row.Repaid));
    TDate fromDate = 0;
    TFixed days = 0;
    // The first row has a period only with a start date; without one its days stay 0 and the
    // opening balance is not used.
    if (prev || hasStart) {
      fromDate = prev ? prev->Date : static_cast<TDate>(in.StartDate);
      const long double diff = static_cast<long double>(row.Date) - fromDate;
      days = ToFixed(diff * FixedScale);
      grid.SetCell(ColDays, g, FormatInteger(diff));
      if (!prev) balance = YenToFixed(in.OpeningBalance);
    }

    // 2. Cap rate of the period ending on this row.
    if (recalc) {
      // The band follows the balance before this row's own movements; with nothing owed, the
      // previous row's rate carries on.
      if (i == 0 && in.BandReferenceAmount != 0) {
        bandRate = BandRate(in.BandReferenceAmount);
      } else if (balance > 0) {
        bandRate = BandRate(TruncYen(balance));
      } else if (prev) {
        bandRate = prev->Rate;
      }
      // A first row with nothing yet to decide the band (start date, no opening balance, no
      // reference amount) takes the band of its borrowing, or the run would stay at 0 %.
      if (i == 0 && bandRate == 0) bandRate = BandRate(row.Borrowed);

      if (!in.BorrowingDayInterest) {
        // The cap can fall but not rise again: once 1,000,000 yen has brought 15 %, a balance of
        // 900,000 (band 18 %) still runs at 15 %.
        if (prev) row.Rate = std::min(bandRate, prev->Rate);
        if (hasStart) {
          if (i == 0) row.Rate = bandRate;
        } else if (i == 1) {
          // Without a start date the first row had no period, so its rate is still the one
          // entered. The second row sets the cap for both, and the rate cell already written for
          // row 1 is redone.
          row.Rate = bandRate;
          prev->Rate = bandRate;
          grid.SetCell(ColRate, 1, FormatFixed3(prev->Rate));
        }
      } else if (i == 0) {
        row.Rate = BandRate(in.BandReferenceAmount != 0 ? in.BandReferenceAmount : row.Borrowed);
      } else {
        row.Rate = std::min(bandRate, prev->Rate);
      }
    }

    // 3.-4. Rate and interest.
    grid.SetCell(ColRate, g, FormatFixed3(row.Rate));
    int64_t interest = 0;
    // Both parts are cut to whole yen separately. The second charges the new borrowing for its own
    // day, FixedScale being one day in fixed point.
    if (balance > 0)
      interest +=
          CalcPeriodInterest(in.Method, 0, false, 0, balance, row.Rate, days, fromDate, row.Date);
    if (in.BorrowingDayInterest && row.Borrowed > 0)
      interest += CalcPeriodInterest(in.Method, 0, false, 0, YenToFixed(row.Borrowed), row.Rate,
                                     FixedScale, row.Date, row.Date);
    grid.SetCell(ColInterest, g, FormatThousands(interest));

    // 5.-6. The repayment pays the period's interest, then earlier unpaid interest, then principal.
    int64_t principal = static_cast<int64_t>(row.Repaid) - interest;
    // With 5,000 repaid, 3,000 interest and 1,500 unpaid, 2,000 is left; 1,500 clears the unpaid
    // interest, shown as -1,500, and 500 reduces the principal.
    if (principal > 0 && unpaid > 0) {
      const int64_t paid = std::min(principal, unpaid);
      unpaid -= paid;
      principal -= paid;
      grid.SetCell(ColUnpaid, g, FormatThousands(-paid));
    }
    // A shortfall is kept apart from the balance, so it bears no interest itself: 1,000 repaid
    // against 3,000 interest adds 2,000 to the unpaid sum.
    if (principal < 0) {
      unpaid += -principal;
      grid.SetCell(ColUnpaid, g, FormatThousands(-principal));
      principal = 0;
    }
    grid.SetCell(ColPrincipal, g, FormatThousands(principal));

    // 7.-8. Overpayment interest, netted against a borrowing or accumulated.
    int64_t borrowing = row.Borrowed;
    if (recalc) {
      int64_t overInterest = 0;
      // A negative balance is money overpaid; its sign is turned so that the interest comes out
      // positive.
      if (balance < 0)
        overInterest = CalcPeriodInterest(in.Method, 0, false, 0, -balance, in.OverpaymentRate,
                                          days, fromDate, row.Date);
      grid.SetCell(ColOverpayInterest, g, FormatThousands(overInterest));
      accumulated += overInterest;
      if (accumulated != 0) {
        // With 300 accumulated, a borrowing of 10,000 raises the balance by only 9,700, while the
        // borrowed column still shows 10,000.
        if (borrowing > 0 && in.Netting) {
          const int64_t netted = std::min(accumulated, borrowing);
          accumulated -= netted;
          borrowing -= netted;
        }
        grid.SetCell(ColAccumOverpayInterest, g, FormatThousands(accumulated));
      }
    }

    // 9.-10. Balance after the row, and the row shown.
    balance = balance - YenToFixed(principal) + YenToFixed(borrowing);
    grid.SetCell(ColBalance, g, FormatThousands(RoundYen(balance)));
    grid.SetObject(ColBorrowed, g, &row);
  }
}

}  // namespace tessary
