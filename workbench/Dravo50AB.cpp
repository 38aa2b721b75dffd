/*
 * Builds a run of estimated monthly repayments from the dialog's settings and puts it into the
 * history list. The constructor creates the controls and lets FormCreate preset them before the
 * change handlers are connected. On a save click the controls are read into a plan, the plan is
 * checked, and the rows are generated into a separate vector. Only when all of them fit is the
 * shared history list changed, with the grid cleared before and refilled after, and the dialog
 * closed.
 */
#include "workbench/Dravo50AB.h"

#include <QBoxLayout>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/desktop/ClosedImeEdit.h"
#include "workbench/Messages.h"
#include "workbench/NumEdit.h"
#include "workbench/core/Formats.h"
#include "workbench/core/Utilities.h"

namespace tessary {

namespace {

TDate ToSerial(const QDate& Date) {
  return EncodeDate(Date.year(), Date.month(), Date.day());
}

QDate ToQDate(TDate Date) {
  const TYmd ymd = DecodeDate(Date);
  return QDate(ymd.Year, ymd.Month, ymd.Day);
}

QLabel* MakeLabel(QWidget* Parent, const QString& Text, int X, int Y, int W) {
  auto* l = new QLabel(Text, Parent);
  l->setGeometry(X, Y, W, 20);
  return l;
}

// Qt heads its calendar "12月 2026" with a menu arrow under the month; a Japanese calendar reads
// "2026年12月". The year goes first with its 年 and the month loses the arrow (the month menu
// stays on a click).
void JapaneseCalendarHeader(QCalendarWidget* Calendar) {
  auto* bar = Calendar->findChild<QWidget*>(QStringLiteral("qt_calendar_navigationbar"));
  auto* month = Calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton"));
  auto* year = Calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_yearbutton"));
  auto* yearEdit = Calendar->findChild<QSpinBox*>(QStringLiteral("qt_calendar_yearedit"));
  auto* layout = bar ? qobject_cast<QBoxLayout*>(bar->layout()) : nullptr;
  // These are object names from inside Qt's calendar. If one is missing or the bar has another
  // kind of layout, the header stays as Qt made it.
  if (!month || !year || !yearEdit || !layout) return;
  yearEdit->setSuffix(QStringLiteral("年"));
  // The index is taken while the month is still in place, with the year widgets behind it, so
  // removing them does not shift it. Both are then inserted at that index, the later one in front:
  // with the month at 2, the button lands at 2, the year field at 3 and the month at 4.
  const int at = layout->indexOf(month);
  layout->removeWidget(year);
  layout->removeWidget(yearEdit);
  layout->insertWidget(at, yearEdit);
  layout->insertWidget(at, year);
  month->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
  // Qt writes the year button's text from the year field when the page changes; once now.
  year->setText(yearEdit->text());
}

QDateEdit* MakeDatePicker(QWidget* Parent, const QString& Name, const QString& Hint, int X, int Y) {
  auto* d = new TClosedImeDateEdit(Parent);
  d->setObjectName(Name);
  d->setDisplayFormat(QStringLiteral("yyyy/MM/dd"));
  // The popup has to be switched on first: without it calendarWidget() gives no calendar to
  // restyle.
  d->setCalendarPopup(true);
  JapaneseCalendarHeader(d->calendarWidget());
  d->setDateRange(TDravo50ABF::MinimumDate(), TDravo50ABF::MaximumDate());
  d->setToolTip(Hint);
  d->setGeometry(X, Y, 130, 22);
  return d;
}

// Turns a failed plan check into the message for the user; Ok gives an empty string. The plan is
// needed only for the start date quoted in the first message.
QString WarningText(TPlanCheck Check, const TRepaymentPlan& Plan) {
  switch (Check) {
    case TPlanCheck::BeforeStartDate:
      return QStringLiteral("【計算開始年月日(") +
             QString::fromStdString(WesternLongDateNoPad(Plan.StartDate)) +
             QStringLiteral(")】よりも前の[１件目返済日]は処理できません。");
    case TPlanCheck::NoAmount:
      return QStringLiteral("【毎月返済額】を入力して下さい。");
    case TPlanCheck::DatesInconsistent:
      return QStringLiteral("【１件目と最終の返済日】の入力に矛盾があります。");
    case TPlanCheck::FirstNotMonthEnd:
      return QStringLiteral("【１件目の返済日】を約定返済日と同じく月末にして下さい。");
    case TPlanCheck::FirstNotContractDay:
      return QStringLiteral("【１件目の返済日】を約定返済日と同じく返済日にして下さい。");
    case TPlanCheck::LastNotMonthEnd:
      return QStringLiteral("【最終返済日】を約定返済日と同じく月末にして下さい。");
    case TPlanCheck::LastNotContractDay:
      return QStringLiteral("【最終返済日】を約定返済日と同じく返済日にして下さい。");
    case TPlanCheck::Ok:
      break;
  }
  return QString();
}

}  // namespace

QString TDravo50ABF::TooManyRowsMessage() {
  return QStringLiteral(
      "【返済データ】が999件を超えるため作成できません。\r\n"
      "【１件目と最終の返済日】を見直して下さい。");
}

TDravo50ABF::TDravo50ABF(IBulkTarget& Target, QWidget* Parent) : TBulkDialog(Target, Parent) {
  setObjectName(QStringLiteral("Dravo50ABF"));
  SetupForm(QStringLiteral("推定返済データ一括生成"), 320, 361, QColor(0xC0, 0xC0, 0xC0));

  MakeLabel(this, QStringLiteral("毎月返済のみ作成対象です。"), 16, 10, 288);

  CheckBox2 = new QCheckBox(QStringLiteral("既存データは消去しない。"), this);
  CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
  CheckBox2->setToolTip(QStringLiteral("入力済みのデータは消去されません。"));
  CheckBox2->setGeometry(16, 34, 288, 22);

  MakeLabel(this, QStringLiteral("１件目返済日"), 16, 66, 110);
  DateTimePicker1 = MakeDatePicker(
      this, QStringLiteral("DateTimePicker1"),
      QStringLiteral("【休日の設定】に係わらず返済日は入力日付になります。"), 130, 64);

  MakeLabel(this, QStringLiteral("約定返済日"), 16, 100, 110);
  CheckBox1 = new QCheckBox(QStringLiteral("月末"), this);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  CheckBox1->setGeometry(130, 98, 60, 22);
  SpinEdit1 = new TClosedImeSpinBox(this);
  SpinEdit1->setObjectName(QStringLiteral("SpinEdit1"));
  // Day 31 cannot be entered; a contract day at the end of the month is chosen with CheckBox1
  // instead.
  SpinEdit1->setRange(1, 30);
  SpinEdit1->setValue(25);
  SpinEdit1->setGeometry(196, 98, 56, 22);
  MakeLabel(this, QStringLiteral("日"), 258, 100, 30);

  MakeLabel(this, QStringLiteral("最終約定返済日"), 16, 134, 110);
  DateTimePicker2 = MakeDatePicker(
      this, QStringLiteral("DateTimePicker2"),
      QStringLiteral("【休日の設定】がある場合は、返済日は調整されます。"), 130, 132);

  MakeLabel(this, QStringLiteral("毎月返済額"), 16, 168, 110);
  NumEdit1 = new TNumEdit(this);
  NumEdit1->setObjectName(QStringLiteral("NumEdit1"));
  NumEdit1->setGeometry(130, 166, 130, 22);
  MakeLabel(this, QStringLiteral("円"), 266, 168, 30);

  MakeLabel(this, QStringLiteral("休日の設定"), 16, 210, 110);
  ComboBox1 = new QComboBox(this);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  // The order of the entries is part of the logic: Plan() casts the index straight to
  // THolidaySetting, and FormCreate selects an entry by the enumerator's value. The entries of
  // KyujituH are tied to THolidayHandling in the same way.
  ComboBox1->addItems({QStringLiteral("土曜・日曜・祭日"), QStringLiteral("日曜・祭日"),
                       QStringLiteral("休日設定なし")});
  ComboBox1->setGeometry(130, 208, 150, 22);

  MakeLabel(this, QStringLiteral("休日の処理"), 16, 244, 110);
  KyujituH = new QComboBox(this);
  KyujituH->setObjectName(QStringLiteral("KyujituH"));
  KyujituH->addItems({QStringLiteral("翌営業日"), QStringLiteral("前営業日")});
  KyujituH->setGeometry(130, 242, 150, 22);

  MakeSaveAndCloseButtons(QStringLiteral("作成(&S)"), 124, 320, 28);

  // Runs before the connections below, so the preset values do not trigger the handlers that
  // enable the save button.
  FormCreate();

  connect(ComboBox1, &QComboBox::currentIndexChanged, this, [this] { ComboBox1Change(); });
  connect(KyujituH, &QComboBox::currentIndexChanged, this, [this] { SBSave->setEnabled(true); });
  connect(NumEdit1, &QLineEdit::textChanged, this, [this] { SBSave->setEnabled(true); });
  connect(SBSave, &QPushButton::clicked, this, [this] { SBSaveClick(); });
  WatchControls();
}

void TDravo50ABF::FormCreate() {
  ComboBox1->setCurrentIndex(static_cast<int>(THolidaySetting::NoHolidays));
  KyujituH->setCurrentIndex(static_cast<int>(THolidayHandling::NextBusinessDay));
  // ComboBox1Change is not connected yet, so the state that belongs to NoHolidays is set by hand.
  KyujituH->setEnabled(false);
  const THistoryRowList& rows = Target().HistoryRows();
  DateTimePicker1->setDate(QDate::currentDate());
  DateTimePicker2->setDate(QDate::currentDate());
  // With a history present, its first and last rows in list order propose the period; an empty
  // list leaves today in both pickers.
  if (!rows.empty()) {
    try {
      DateTimePicker1->setDate(ToQDate(rows.front()->Date));
      DateTimePicker2->setDate(ToQDate(rows.back()->Date));
    } catch (const std::out_of_range&) {
      // A row outside the calendar keeps the pickers where they are.
    }
  }
}

void TDravo50ABF::ComboBox1Change() {
  // Disabling only blocks input: KyujituH keeps its selection, and Plan() still reads it.
  KyujituH->setEnabled(ComboBox1->currentIndex() != static_cast<int>(THolidaySetting::NoHolidays));
}

TRepaymentPlan TDravo50ABF::Plan() {
  TRepaymentPlan plan;
  plan.FirstDate = ToSerial(DateTimePicker1->date());
  plan.LastDate = ToSerial(DateTimePicker2->date());
  plan.MonthEnd = CheckBox1->isChecked();
  plan.ContractDay = SpinEdit1->value();
  // The plan holds whole yen, so a fraction is cut off rather than rounded: 12000.9 becomes 12000.
  plan.MonthlyAmount = static_cast<int32_t>(std::trunc(NumEdit1->Value()));
  // A combo box without a selection reports -1; the clamp turns that into the first entry, so the
  // cast gets an index from the list.
  plan.Holidays = static_cast<THolidaySetting>(std::clamp(ComboBox1->currentIndex(), 0, 2));
  plan.Handling = static_cast<THolidayHandling>(std::clamp(KyujituH->currentIndex(), 0, 1));
  plan.Rate = Target().ContractRate();
  plan.StartDate = Target().StartDate();
  return plan;
}

void TDravo50ABF::SBSaveClick() {
  const TRepaymentPlan plan = Plan();
  const TPlanCheck check = CheckRepaymentPlan(plan);
  if (check != TPlanCheck::Ok) {
    ShowWarning(WarningText(check, plan));
    // Another click cannot help until an amount is typed, and the textChanged handler of NumEdit1
    // then enables the button again. After the other refusals it stays enabled, so a corrected
    // date or day can be tried at once.
    if (check == TPlanCheck::NoAmount) SBSave->setEnabled(false);
    return;
  }

  THistoryRowList& rows = Target().HistoryRows();
  const bool keep = CheckBox2->isChecked();
  const size_t kept = keep ? rows.size() : 0;
  // The list may hold more rows than the grid shows. The comparison keeps the unsigned subtraction
  // from wrapping: of 999 grid rows, 990 kept rows leave room for 9, and 1000 kept rows leave 0.
  const size_t room = kept < IBulkTarget::GridDataRows ? IBulkTarget::GridDataRows - kept : 0;
  // Everything is built and counted before the list is touched, so a refusal changes nothing.
  std::vector<THistoryRow> generated;
  if (!GenerateRepayments(plan, room, generated)) {
    ShowWarning(TooManyRowsMessage());
    return;
  }

  // The grid refers to row objects owned by the list, so it has to drop them before rows.clear()
  // frees them.
  Target().ClearGridRows();
  if (!keep) rows.clear();
  // Each generated row is copied into an object of its own, owned by the list and placed behind
  // any rows that were kept.
  for (const THistoryRow& row : generated) rows.push_back(std::make_unique<THistoryRow>(row));
  Target().FillGridRows();
  // The totals under the grid would otherwise still show the rows before the generation.
  Target().UpdateTotals();
  Close();
}

}  // namespace tessary
