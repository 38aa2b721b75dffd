#include "workbench/HistoryInput.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "workbench/core/Formats.h"
#include "workbench/core/MessageService.h"
#include "workbench/core/Utilities.h"

namespace tessary {
namespace {

const char* const kHeadings[THistoryInput::ColCount] = {"行", "年月日", "借入", "返済", "利率"};

void ShowError(const std::string& text) {
  Messages().Show(text, "", TMsgIcon::Error, TMsgButtons::Ok);
}

// One two-character part of a date cell: leading blanks, an optional "+", then digits only.
bool ParseDatePart(std::string_view part, int& value) {
  size_t i = 0;
  while (i < part.size() && part[i] == ' ') ++i;
  if (i < part.size() && part[i] == '+') ++i;
  if (i == part.size()) return false;
  value = 0;
  for (; i < part.size(); ++i) {
    if (part[i] < '0' || part[i] > '9') return false;
    value = value * 10 + (part[i] - '0');
  }
  return true;
}

std::string_view Sub(std::string_view text, size_t pos, size_t count) {
  return pos >= text.size() ? std::string_view() : text.substr(pos, count);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The cell without the blanks around it, so that a pasted " -5 " keeps its sign.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool StripPrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text = Trimmed(text.substr(prefix.size()));
  return true;
}

bool StripSuffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text = Trimmed(text.substr(0, text.size() - suffix.size()));
  return true;
}

// An amount as written on a receipt or a statement: "-10,000円", "￥10,000", "¥ -10 000". Gives
// the sign and what lies between the yen marks; the text is a trimmed half-width cell.
std::string_view AmountBody(std::string_view text, bool& negative) {
  StripSuffix(text, "円");
  negative = StripPrefix(text, "-");
  if (!StripPrefix(text, "￥")) StripPrefix(text, "¥");
  if (!negative) negative = StripPrefix(text, "-");
  return text;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string HalfWidthNumberText(std::string_view text) {
  // UTF-8 of U+FF05 ％, U+FF0C ，, U+FF0D －, U+FF0E ．, U+FF10-U+FF19 ０-９ (all EF BC xx) and of
  // U+2212 −, which the JIS tables give for the full-width minus.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char b0 = static_cast<unsigned char>(text[i]);
    if (i + 2 < text.size() && b0 == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBC) {
      unsigned char b2 = static_cast<unsigned char>(text[i + 2]);
      char half = 0;
      if (b2 >= 0x90 && b2 <= 0x99)
        half = static_cast<char>('0' + (b2 - 0x90));
      else if (b2 == 0x85)
        half = '%';
      else if (b2 == 0x8C)
        half = ',';
      else if (b2 == 0x8D)
        half = '-';
      else if (b2 == 0x8E)
        half = '.';
      if (half) {
        out += half;
        i += 2;
        continue;
      }
    }
    if (i + 2 < text.size() && b0 == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x88 &&
        static_cast<unsigned char>(text[i + 2]) == 0x92) {
      out += '-';
      i += 2;
      continue;
    }
    // U+3000, the blank an input method that is on types for the space bar.
    if (i + 2 < text.size() && b0 == 0xE3 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) == 0x80) {
      out += ' ';
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

bool IsNumberCellText(std::string_view text, bool rate) {
  const std::string half = HalfWidthNumberText(text);
  std::string_view s = Trimmed(half);
  if (rate) {
    // A rate may end in its percent sign, as the grid writes it. A comma or a second point would
    // be dropped and the rate read as another one ("18,5" as 185).
    StripSuffix(s, "%");
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return std::all_of(s.begin(), s.end(), [](char c) { return IsDigit(c) || c == '.'; }) &&
           std::count(s.begin(), s.end(), '.') <= 1;
  }
  bool negative = false;
  s = AmountBody(s, negative);
  // Blanks and commas group the digits.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsDigit(c) || c == ',' || IsBlank(c); });
}

int32_t CellToInt(std::string_view cell) {
  const std::string half = HalfWidthNumberText(cell);
  const std::string_view text = Trimmed(half);
  bool negative = false;
  AmountBody(text, negative);
  std::string s;
  if (negative) s += '-';
  bool digits = false;
  for (char c : text)
    if (c >= '0' && c <= '9') s += c, digits = true;
  if (!digits) return 0;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    throw TConvertError("'" + std::string(text) + "' は正しい整数値ではありません。");
  return v;
}

long double CellToFloat(std::string_view cell) {
  const std::string half = HalfWidthNumberText(cell);
  const std::string_view text = Trimmed(half);
  std::string s;
  if (!text.empty() && text.front() == '-') s += '-';
  bool digits = false, point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      s += c;
      digits = true;
    } else if (c == '.' && !point) {
      s += c;
      point = true;
    }
  }
  // "-" or "." alone count as an empty cell, like an amount without digits.
  if (!digits) return 0;
  long double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
    throw TConvertError("'" + std::string(text) + "' は正しい数値ではありません。");
  return v;
}

TFixed CellToRate(std::string_view text) {
  long double scaled = CellToFloat(text) * FixedScale;
  // A rate the fixed-point value cannot hold would be stored cut off.
  if (std::fabs(scaled) >= 9.2e18L)
    throw TConvertError("'" + std::string(text) + "' は正しい数値ではありません。");
  return ToFixed(scaled);
}

bool ParseGridDate(std::string_view text, TDate& date) {
  int y, m, d;
  if (!ParseDatePart(Sub(text, 0, 2), y) || !ParseDatePart(Sub(text, 3, 2), m) ||
      !ParseDatePart(Sub(text, 6, 2), d))
    return false;
  y += y >= 50 ? 1900 : 2000;
  if (!IsValidDate(y, m, d)) return false;
  date = EncodeDate(y, m, d);
  return true;
}

bool IsBlankGridDate(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c != ' ' && c != '/' && c != '*') return false;
  return true;
}

std::string GridDateText(TDate date) {
  // A stored date that cannot be shown (out of the calendar's range) gives an empty cell rather
  // than stopping the refill half way.
  try {
    return WesternShortDate(date);
  } catch (const std::exception&) {
    return {};
  }
}

std::string GridAmountText(int64_t yen) {
  return FormatThousands(yen);
}

std::string GridRateText(TFixed rate) {
  return FormatFixed3(rate) + "%";
}

int CompareByDateSeq(const THistoryRow& a, const THistoryRow& b) {
  if (a.Date != b.Date) return a.Date < b.Date ? -1 : 1;
  if (a.InputOrder != b.InputOrder) return a.InputOrder < b.InputOrder ? -1 : 1;
  return 0;
}

int CompareByDateKind(const THistoryRow& a, const THistoryRow& b) {
  if (a.Date != b.Date) return a.Date < b.Date ? -1 : 1;
  if ((a.Borrowed > 0 && b.Borrowed > 0) || a.Borrowed == b.Borrowed) {
    if (a.InputOrder != b.InputOrder) return a.InputOrder < b.InputOrder ? -1 : 1;
    return 0;
  }
  return a.Borrowed > b.Borrowed ? -1 : 1;
}

void SortHistoryRows(THistoryRowList& rows, bool sameDayInInputOrder) {
  auto cmp = sameDayInInputOrder ? CompareByDateSeq : CompareByDateKind;
  std::stable_sort(rows.begin(), rows.end(),
                   [cmp](const auto& a, const auto& b) { return cmp(*a, *b) < 0; });
}

std::string LeapYearNoticeText(const THistoryRowList& rows) {
  std::string periods;
  for (size_t i = 1; i < rows.size(); ++i) {
    try {
      TDate earlier = std::min(rows[i - 1]->Date, rows[i]->Date);
      TDate later = std::max(rows[i - 1]->Date, rows[i]->Date);
      TYmd e = DecodeDate(earlier);
      int laterYear = YearOf(later);
      if (e.Year == laterYear || !(IsLeapYear(e.Year) || IsLeapYear(laterYear))) continue;
      if (e.Month == 12 && e.Day == 31) continue;
      // The reference day is 29 February of the leap year: only a period that holds the leap
      // day is told about, not every period that crosses the turn of a leap year.
      bool holdsLeapDay = false;
      for (int year : {e.Year, laterYear}) {
        if (!IsLeapYear(year)) continue;
        const TDate reference = EncodeDate(year, 2, 29);
        if (reference >= earlier && reference <= later) holdsLeapDay = true;
      }
      if (!holdsLeapDay) continue;
      periods += "\n【" + WesternShortDate(earlier) + "～" + WesternShortDate(later) + "】";
    } catch (const std::exception&) {
      // A date outside the calendar has no year to compare.
    }
  }
  return periods.empty() ? std::string() : "閏年をまたぐ期間があります。" + periods;
}

const std::vector<std::string>& HistoryMemoLines() {
  static const std::vector<std::string> lines = {
      "【備考】",
      "",
      "１　日付は西暦で入力して下さい。",
      "　(例)2006年3月10日は、区切文字[/]の",
      "　　　入力を省略して[060310]　と入力します。",
      "　　　データは[06/03/10]と表示されます。",
      "",
      "２　入力したデータは自動的に日付順に並び",
      "　　変わります。",
  };
  return lines;
}

// ---- THistoryInput ----------------------------------------------------------------------------

THistoryInput::THistoryInput(THistoryRowList& rows)
    : Rows_(rows), Cells_(RowCount), Objects_(RowCount, nullptr) {
  for (int c = 0; c < ColCount; ++c) Cells_[0][c] = kHeadings[c];
  for (int r = 1; r < RowCount; ++r) Cells_[r][0] = std::to_string(r);
}

bool THistoryInput::IsDataCell(int col, int row) {
  return col >= 1 && col < ColCount && row >= 1 && row < RowCount;
}

void THistoryInput::Changed() {
  if (OnChanged) OnChanged();
}

const std::string& THistoryInput::Cell(int col, int row) const {
  static const std::string empty;
  if (col < 0 || col >= ColCount || row < 0 || row >= RowCount) return empty;
  return Cells_[row][col];
}

void THistoryInput::SetCell(int col, int row, std::string text) {
  if (col < 0 || col >= ColCount || row < 0 || row >= RowCount) return;
  Cells_[row][col] = std::move(text);
  Changed();
}

THistoryRow* THistoryInput::RowObject(int row) const {
  if (row < 1 || row >= RowCount || !Objects_[row]) return nullptr;
  // Only a row still owned by the list counts; a stale reference is never followed.
  for (const auto& r : Rows_)
    if (r.get() == Objects_[row]) return Objects_[row];
  return nullptr;
}

void THistoryInput::SetRowObject(int row, THistoryRow* object) {
  if (row >= 1 && row < RowCount) Objects_[row] = object;
}

int THistoryInput::ReachableRows() const {
  return static_cast<int>(std::min<size_t>(Rows_.size() + 1, MaxHistoryRows));
}

void THistoryInput::MoveTo(int col, int row) {
  if (!IsDataCell(col, row)) return;
  Col_ = col;
  Row_ = std::min(row, ReachableRows());
  Changed();
}

void THistoryInput::SetLastCommitted(int col, int row) {
  if (!IsDataCell(col, row)) return;
  LastCol_ = col;
  LastRow_ = std::min(row, ReachableRows());
}

void THistoryInput::ClampCursor() {
  const int reach = ReachableRows();
  if (Row_ > reach) Row_ = reach;
  if (LastRow_ > reach) {
    LastCol_ = 1;
    LastRow_ = reach;
  }
}

std::string THistoryInput::StoredText(int col, int row) const {
  if (!IsDataCell(col, row)) return {};
  const THistoryRow* h = RowObject(row);
  if (!h) return {};
  switch (col) {
    case 1:
      return GridDateText(h->Date);
    case 2:
      return GridAmountText(h->Borrowed);
    case 3:
      return GridAmountText(h->Repaid);
    default:
      return GridRateText(h->Rate);
  }
}

bool THistoryInput::RowHasUnstoredText(int row) const {
  for (int c = 1; c < ColCount; ++c)
    if (Cells_[row][c] != StoredText(c, row)) return true;
  return false;
}

bool THistoryInput::HasUnstoredText() const {
  const int reach = ReachableRows();
  for (int r = 1; r <= reach; ++r)
    if (RowHasUnstoredText(r)) return true;
  return false;
}

bool THistoryInput::CommitBeforeLeaving() {
  if (!HasUnstoredText()) return true;
  const int row = Row_;
  const std::string& date = Cells_[row][1];
  const bool undated = date.empty() || IsBlankGridDate(date);
  if (CommitInputRow(Col_, Row_, false, TGridKey::Tab)) {
    SetLastCommitted(Col_, Row_);
    return true;
  }
  // Every other refusal has shown its message.
  if (!undated) return false;
  // A row without its date is stored by no commit, and no commit says so: said here, or leaving
  // would lose what was typed in it without a word.
  if (!RowHasUnstoredText(row)) return true;
  Messages().Show("【" + std::to_string(row) + "行目の年月日】が未入力です。", "",
                  TMsgIcon::Warning, TMsgButtons::Ok);
  MoveTo(1, row);
  return false;
}

void THistoryInput::WriteStoredCell(int col, int row) {
  if (IsDataCell(col, row)) Cells_[row][col] = StoredText(col, row);
}

void THistoryInput::RestoreStoredCell(int col, int row) {
  WriteStoredCell(col, row);
  Changed();
}

void THistoryInput::RestoreStoredRow(int row) {
  for (int c = 1; c < ColCount; ++c) WriteStoredCell(c, row);
  Changed();
}

void THistoryInput::NavigateTo(int col, int row) {
  if (!IsDataCell(col, row)) return;
  if (row != Row_) {
    for (int c = 1; c < ColCount; ++c) WriteStoredCell(c, Row_);
  } else if (col != Col_) {
    WriteStoredCell(Col_, Row_);
  }
  MoveTo(col, row);
}

void THistoryInput::ClearGridRows() {
  for (int r = 1; r < RowCount; ++r) {
    Objects_[r] = nullptr;
    for (int c = 1; c < ColCount; ++c) Cells_[r][c].clear();
  }
  Changed();
}

void THistoryInput::FillGridRows() {
  // Rows beyond the grid's 999 stay in the list (and in the totals) but are not shown.
  int n = static_cast<int>(std::min<size_t>(Rows_.size(), MaxHistoryRows));
  for (int i = 0; i < n; ++i) {
    THistoryRow* h = Rows_[i].get();
    auto& cells = Cells_[i + 1];
    cells[1] = GridDateText(h->Date);
    cells[2] = GridAmountText(h->Borrowed);
    cells[3] = GridAmountText(h->Repaid);
    cells[4] = GridRateText(h->Rate);
    Objects_[i + 1] = h;
  }
  ClampCursor();
  Changed();
}

void THistoryInput::UpdateTotals() {
  // Sums of up to 999 int32 amounts need 64 bits.
  int64_t borrowed = 0, repaid = 0;
  for (const auto& r : Rows_) {
    borrowed += r->Borrowed;
    repaid += r->Repaid;
  }
  TotalBorrowed_ = borrowed;
  TotalRepaid_ = repaid;
  if (OnTotals) OnTotals(borrowed, repaid);
}

bool THistoryInput::CommitInputRow(int col, int row, bool fromMouse, TGridKey key) {
  if (!IsDataCell(col, row)) return false;
  TDate date = 0;
  if (col == 1) {
    const std::string& text = Cells_[row][1];
    if (text.empty()) return false;
    if (IsBlankGridDate(text)) {
      SetCell(1, row, {});
      return false;
    }
    if (!ParseGridDate(text, date)) {
      ShowError("日付が不正です。");
      SetCell(1, row, {});
      MoveTo(1, row);
      return false;
    }
    int32_t start = StartDate ? StartDate() : 0;
    if (start != 0 && start > date) {
      ShowError("計算開始日より前の日付の入力はできません。");
      SetCell(1, row, {});
      MoveTo(1, row);
      return false;
    }
  }
  if (Cells_[row][1].empty()) {
    MoveTo(1, row);
    return false;
  }
  if (IsBlankGridDate(Cells_[row][1])) {
    SetCell(1, row, {});
    MoveTo(1, row);
    return false;
  }
  // A character the conversions would drop makes the cell read as another number: the cell is
  // refused, kept as typed for mending, and nothing is stored.
  const bool ownRate = RowObject(row) != nullptr || row == 1;
  for (int c = 2; c <= (ownRate ? 4 : 3); ++c) {
    if (IsNumberCellText(Cells_[row][c], c == 4)) continue;
    ShowError("【" + std::to_string(row) + "行目の" + kHeadings[c] +
              "】に使えない文字があります。");
    MoveTo(c, row);
    return false;
  }
  // Everything is converted before anything is stored.
  if (!ParseGridDate(Cells_[row][1], date))
    throw TConvertError("'" + Cells_[row][1] + "' は正しい日付ではありません。");
  int32_t borrowed = CellToInt(Cells_[row][2]);
  int32_t repaid = CellToInt(Cells_[row][3]);

  if (THistoryRow* h = RowObject(row)) {
    TFixed rate = CellToRate(Cells_[row][4]);
    h->Date = date;
    h->Borrowed = borrowed;
    h->Repaid = repaid;
    h->Rate = rate;
  } else {
    TFixed rate;
    if (row > 1) {
      rate = CellToRate(Cells_[row - 1][4]);
    } else {
      rate = CellToRate(Cells_[row][4]);
      if (rate == 0) rate = ContractRate ? ContractRate() : 0;
    }
    auto added = std::make_unique<THistoryRow>();
    added->Date = date;
    added->InputOrder = row;
    added->Borrowed = borrowed;
    added->Repaid = repaid;
    added->Rate = rate;
    Objects_[row] = added.get();
    Rows_.push_back(std::move(added));
  }
  RefreshInputGrid(col, key);
  if (!fromMouse) {
    int nextCol = col < 4 ? col + 1 : 1;
    int nextRow = col < 4 ? row : row + 1;
    // The last grid row has no row below it: the cursor stays.
    if (IsDataCell(nextCol, nextRow)) {
      MoveTo(nextCol, nextRow);
      SetLastCommitted(nextCol, nextRow);
    }
  }
  return true;
}

void THistoryInput::RefreshInputGrid(int col, TGridKey key) {
  if (col == 4 || key == TGridKey::Down) SortHistoryRows(Rows_, SameDayInInputOrder);
  FillGridRows();
  UpdateTotals();
  if (col == 4) {
    std::string notice = LeapYearNoticeText(Rows_);
    if (!notice.empty()) Messages().Show(notice, "", TMsgIcon::None, TMsgButtons::Ok);
  }
}

bool THistoryInput::StringGrid2KeyDown(TGridKey key) {
  if (key == TGridKey::None) return false;
  if (CommitInputRow(Col_, Row_, false, key)) SetLastCommitted(Col_, Row_);
  return true;
}

bool THistoryInput::DeleteRowAsked(int row) {
  THistoryRow* h = RowObject(row);
  if (!h) return false;
  std::string question = "このデータを削除しますか？\n\n日付＝" + GridDateText(h->Date) +
                         "\n借入＝" + GridAmountText(h->Borrowed) + "\n返済＝" +
                         GridAmountText(h->Repaid) + "\n利率＝" + GridRateText(h->Rate);
  if (Messages().Ask(question, "", TMsgIcon::Confirmation,
                     TMsgQuestion{TMsgButtons::YesCancel, TMsgResult::Cancel, {}}) !=
      TMsgResult::Yes)
    return false;
  // The row shown is the one removed, even if the list moved since the grid was filled.
  auto it = std::find_if(Rows_.begin(), Rows_.end(), [h](const auto& r) { return r.get() == h; });
  if (it != Rows_.end()) Rows_.erase(it);
  ClearGridRows();
  FillGridRows();
  UpdateTotals();
  return true;
}

void THistoryInput::StringGrid2MouseDown(TGridButton button, int col, int row) {
  if (!IsDataCell(col, row)) return;
  if (button == TGridButton::Right && RowObject(row)) {
    NavigateTo(col, row);
    DeleteRowAsked(row);
    return;
  }
  // The click commits the last committed row; what was typed in another row is not stored, so
  // it is not kept on screen either.
  if (Row_ != LastRow_) RestoreStoredRow(Row_);
  const int committedRow = LastRow_;
  // The grid itself has made a left-clicked cell current before this runs.
  if (button == TGridButton::Left) MoveTo(col, row);
  bool stored = false;
  try {
    stored = CommitInputRow(LastCol_, LastRow_, true, TGridKey::Down);
  } catch (const TConvertError&) {
    // Back to the cell that cannot be stored, so the user sees what to mend.
    MoveTo(LastCol_, LastRow_);
    throw;
  }
  if (!stored && !RowObject(row)) {
    MoveTo(1, LastRow_);
  } else if (stored && !RowObject(row) && !RowObject(row - 1)) {
    MoveTo(LastCol_, LastRow_);
  } else {
    SetLastCommitted(col, row);
  }
  // A commit that failed leaves its row as typed only while the cursor stays in it.
  if (!stored && Row_ != committedRow) RestoreStoredRow(committedRow);
}

std::string THistoryInput::StringGrid2GetEditMask(int col, int) {
  return col == 1 ? "00/00/00;1;*" : "";
}

void THistoryInput::CheckBox3Click() {
  RefreshInputGrid(4, TGridKey::Tab);
}

}  // namespace tessary
