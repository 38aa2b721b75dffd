#pragma once
// The history input grid without its widget: cell texts, row objects, the cursor, and what
// committing, sorting, deleting and the totals do to the wizard's history rows. The widget
// (HistoryInputGrid.h) only turns keys, clicks and its in-place editor into these calls, so
// everything here is tested without a display.
#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "workbench/core/HistoryRow.h"
#include "workbench/core/Values.h"

namespace tessary {

// A cell that cannot be converted while a row is committed; the event handler reports it and
// nothing is stored.
class TConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cell with the full-width forms of the characters a number cell takes (digits, point,
// comma, minus, percent, the ideographic space) as their half-width ones; everything else is
// left as it is.
std::string HalfWidthNumberText(std::string_view Text);
// True when the cell, in half or full width and with blanks around it, holds a number its
// conversion reads as written: an amount (Rate false) its digits grouped by commas or blanks,
// with an optional minus and the yen marks 円 after or ￥ / ¥ before; a rate its digits with at
// most one point, an optional leading minus and a trailing percent sign. Any other character
// (a comma or a second point in a rate) would be dropped and the cell read as another number.
bool IsNumberCellText(std::string_view Text, bool Rate);

// Signed 32-bit value of a cell (full-width forms read as half-width, surrounding blanks and yen
// marks ignored): its digits, negative when a "-" comes first; 0 without digits. Throws
// TConvertError when the digits do not fit.
int32_t CellToInt(std::string_view Text);
// Value of a cell: a leading "-", its digits and its first "." ("12.5.3" is 12.53); 0 without
// digits. Throws TConvertError when the number is out of range.
long double CellToFloat(std::string_view Text);
// A rate cell as fixed-point percent (CellToFloat x 10,000, rounded).
TFixed CellToRate(std::string_view Text);

// Reads a date cell "yy/mm/dd" by position (characters 1-2, 4-5, 7-8); years of 50 and above
// are 19yy, below 50 20yy. False when the parts do not form a valid date.
bool ParseGridDate(std::string_view Text, TDate& Date);
// True for a date cell that holds only the separators of the mask with blanks.
bool IsBlankGridDate(std::string_view Text);

// Cell texts as the grid writes them.
std::string GridDateText(TDate Date);     // "yy/mm/dd", always Western
std::string GridAmountText(int64_t Yen);  // "#,##0"
std::string GridRateText(TFixed Rate);    // "##0.000%" of the percent value

// Sort orders of the history rows; negative when A goes first.
int CompareByDateSeq(const THistoryRow& A, const THistoryRow& B);
int CompareByDateKind(const THistoryRow& A, const THistoryRow& B);
// Stable sort of the list by CompareByDateSeq (SameDayInInputOrder) or CompareByDateKind.
void SortHistoryRows(THistoryRowList& Rows, bool SameDayInInputOrder);

// Pairs of consecutive rows that cross from one year into the next where a leap year is
// involved, as the notice lists them; empty when there is nothing to tell.
std::string LeapYearNoticeText(const THistoryRowList& Rows);

// The keys the grid acts on; everything else is the grid's own navigation.
enum class TGridKey { None, Tab, Enter, Down };
enum class TGridButton { Left, Right, Middle };

// The memo beside the grid, one entry per line.
const std::vector<std::string>& HistoryMemoLines();
inline constexpr const char* kCheckBox3Caption = "同一日は入力順に表示する";
inline constexpr const char* kCheckBox3Hint = "保存をすると入力順は表示されている順番で確定します";

// StringGrid2 of the wizard: 5 columns and 1000 rows, row 0 and column 0 fixed. Grid row n
// shows list entry n - 1. Rows are owned by the list only; a row object is a non-owning
// reference that is checked against the list before every use.
class THistoryInput {
 public:
  static constexpr int ColCount = 5;
  static constexpr int RowCount = 1000;
  static constexpr int MaxHistoryRows = RowCount - 1;

  explicit THistoryInput(THistoryRowList& Rows);

  THistoryRowList& HistoryRows() { return Rows_; }

  // What the wizard supplies: the contract rate (NumEdit10) for a first row typed without a
  // rate, and the calculation start date (0 for none).
  std::function<TFixed()> ContractRate;
  std::function<int32_t()> StartDate;
  // Called with the sums whenever the totals are recomputed (NumEdit4, NumEdit5).
  std::function<void(int64_t Borrowed, int64_t Repaid)> OnTotals;
  // Called after cells, row objects or the cursor changed, so a view can repaint.
  std::function<void()> OnChanged;

  // CheckBox3: rows of the same date in input order.
  bool SameDayInInputOrder = false;

  // Cells; column 0 and row 0 are the fixed row numbers and headings.
  const std::string& Cell(int Col, int Row) const;
  void SetCell(int Col, int Row, std::string Text);
  // The history row shown on a grid row, or nullptr (also for a reference to a row that is no
  // longer in the list).
  THistoryRow* RowObject(int Row) const;
  void SetRowObject(int Row, THistoryRow* Object);

  // Current cell and the last committed cell. The cursor reaches only the rows that show a
  // history row and the first free row below them; a move further down stops there.
  int Col() const { return Col_; }
  int Row() const { return Row_; }
  int ReachableRows() const;
  void MoveTo(int Col, int Row);
  // A move that commits nothing (arrows, page keys, leaving the grid): the cell left, or the
  // whole row when the row changes, shows its stored values again, so that the grid never shows
  // what the calculation does not use.
  void NavigateTo(int Col, int Row);
  // The text a cell shows for what is stored (empty where no history row is shown).
  std::string StoredText(int Col, int Row) const;
  // True while a reachable cell shows something other than what is stored.
  bool HasUnstoredText() const;
  // Leaving the page: a row that shows something it does not store is committed from the current
  // cell as Tab commits it. False when it could not be stored; the user has been told why and
  // the row keeps what was typed.
  bool CommitBeforeLeaving();
  // Puts the stored texts back into a cell or a row (empty where no history row is shown).
  void RestoreStoredCell(int Col, int Row);
  void RestoreStoredRow(int Row);
  int LastCol() const { return LastCol_; }
  int LastRow() const { return LastRow_; }
  void SetLastCommitted(int Col, int Row);

  int64_t TotalBorrowed() const { return TotalBorrowed_; }
  int64_t TotalRepaid() const { return TotalRepaid_; }

  // Empties every data cell and row object (the row numbers stay).
  void ClearGridRows();
  // Writes every list entry into its grid row with its row object, in list order.
  void FillGridRows();
  // Recomputes the totals from the list and reports them.
  void UpdateTotals();
  // Stores the row of the given cell; true when it was stored. Throws TConvertError for a date
  // or an amount that cannot be converted (nothing is stored then).
  bool CommitInputRow(int Col, int Row, bool FromMouse, TGridKey Key);
  // Sorts (column 4 or Down), refills the grid and the totals, and after a commit from the rate
  // column shows the leap-year notice.
  void RefreshInputGrid(int Col, TGridKey Key);

  // Grid events. KeyDown returns true when the key was taken (Tab, Enter and Down).
  bool StringGrid2KeyDown(TGridKey Key);
  // A click on a cell (Col, Row; -1 outside the cells). Right on a shown row asks to delete it.
  void StringGrid2MouseDown(TGridButton Button, int Col, int Row);
  // Edit mask of a cell: "00/00/00;1;*" for the date column, none elsewhere.
  static std::string StringGrid2GetEditMask(int Col, int Row);
  // Re-sorts and refills as a commit from the rate column does.
  void CheckBox3Click();

  // Deletes the history row shown on a grid row after the question; true when deleted.
  bool DeleteRowAsked(int Row);

 private:
  static bool IsDataCell(int Col, int Row);
  bool RowHasUnstoredText(int Row) const;
  void Changed();
  // Writes the stored text into a cell without telling the view.
  void WriteStoredCell(int Col, int Row);
  // Keeps the cursor and the last committed cell within reach after the list shrank.
  void ClampCursor();

  THistoryRowList& Rows_;
  std::vector<std::array<std::string, ColCount>> Cells_;
  std::vector<THistoryRow*> Objects_;
  int Col_ = 1, Row_ = 1;
  int LastCol_ = 1, LastRow_ = 1;
  int64_t TotalBorrowed_ = 0, TotalRepaid_ = 0;
};

}  // namespace tessary
