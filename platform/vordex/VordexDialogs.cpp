/*
 * Holds the date rules and the dialogs built on them, for picking a day, picking a month or typing
 * a date. The era table sets the earliest date, names the era in captions and decides whether a
 * typed era date is acceptable. The parsers return nothing for input they reject, and the typed
 * dialog runs them at each change to keep its preview and OK button in step. Accepted dates are
 * stored in the registry as eight digits and read back through the Western parser. The current
 * date comes from one function, so a fixed one reaches the dialogs and the stored-date check
 * alike.
 */
#include "platform/vordex/VordexDialogs.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCalendarWidget>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/desktop/ClosedImeEdit.h"
#include "platform/settings/Registry.h"
#include "workbench/core/Formats.h"

namespace tessary::vordex {

namespace {

// Holds the date fixed by SetTodayForTesting; it starts out invalid, which Today takes to mean the
// system clock.
QDate& FixedToday() {
  static QDate today;
  return today;
}

// Monday comes first because QDate::dayOfWeek counts from 1 for Monday to 7 for Sunday.
const QString kWeekdays[] = {QStringLiteral("月"), QStringLiteral("火"), QStringLiteral("水"),
                             QStringLiteral("木"), QStringLiteral("金"), QStringLiteral("土"),
                             QStringLiteral("日")};

// "1970年2月7日（土）　昭和45年2月7日", under the calendar and the typed entry alike.
QString DateCaption(const QDate& d) {
  // The date must be valid: an invalid one has dayOfWeek 0, which would index before the array.
  return QStringLiteral("%1年%2月%3日（%4）　%5")
      .arg(d.year())
      .arg(d.month())
      .arg(d.day())
      .arg(kWeekdays[d.dayOfWeek() - 1], FormatEraDate(d));
}

// Index of the era typed as a letter (either case); -1 for no era's letter.
int EraOfLetter(QChar c) {
  const char letter = c.toUpper().toLatin1();
  for (int i = 0; i < static_cast<int>(Eras().size()); ++i)
    if (Eras()[i].letter == letter) return i;
  return -1;
}

// The buttons are not auto-default, so neither becomes the default button just by gaining focus.
// They take focus by Tab but not by click, which leaves the keyboard with the calendar or input
// field. A dialog that enables and disables OK itself gets the button through okOut.
QDialogButtonBox* MakeButtons(QDialog* dialog, QPushButton** okOut = nullptr) {
  auto* box = new QDialogButtonBox(dialog);
  QPushButton* ok = box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  QPushButton* cancel = box->addButton(QStringLiteral("キャンセル"), QDialogButtonBox::RejectRole);
  ok->setObjectName(QStringLiteral("OkBtn"));
  cancel->setObjectName(QStringLiteral("CancelBtn"));
  ok->setAutoDefault(false);
  cancel->setAutoDefault(false);
  ok->setFocusPolicy(Qt::TabFocus);
  cancel->setFocusPolicy(Qt::TabFocus);
  QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  if (okOut) *okOut = ok;
  return box;
}

}  // namespace

// The list is built on the first call and kept, so references to it stay good. EraOf and MinDate
// rely on the table running from the earliest era to the latest and having at least one entry.
const std::vector<TEra>& Eras() {
  // Names and start dates come from the workbench's era table, so the two never disagree; the
  // letters typed before an era year belong to these dialogs alone.
  static const std::vector<TEra> eras = [] {
    // Letters are matched to table rows by position, so their order must follow the table; a row
    // past the last letter gets '\0'.
    static constexpr char kLetters[] = {'M', 'T', 'S', 'H', 'R'};
    int count = 0;
    const ::tessary::TEra* table = EraTable(count);
    std::vector<TEra> out;
    for (int i = 0; i < count; ++i)
      out.push_back({QString::fromUtf8(table[i].Name),
                     i < static_cast<int>(std::size(kLetters)) ? kLetters[i] : '\0',
                     QDate(table[i].Year, table[i].Month, table[i].Day)});
    return out;
  }();
  return eras;
}

int EraOf(const QDate& date) {
  const auto& eras = Eras();
  // Searching from the latest era back, the first start date not after the given date is the right
  // era; no end dates are needed.
  for (int i = static_cast<int>(eras.size()) - 1; i >= 0; --i)
    if (date >= eras[i].start) return i;
  return -1;
}

QDate MinDate() {
  return Eras().front().start;
}
QDate MaxDate() {
  // Years stop at four digits, which keeps FormatYyyymmdd at eight characters.
  return QDate(9999, 12, 31);
}

QDate Today() {
  return FixedToday().isValid() ? FixedToday() : QDate::currentDate();
}

void SetTodayForTesting(const QDate& date) {
  FixedToday() = date;
}

QString FormatYyyymmdd(const QDate& date) {
  // Zero padding gives a fixed width, 1970-02-07 becoming "19700207"; LastEnteredDate ignores a
  // stored text of any other length.
  return QStringLiteral("%1%2%3")
      .arg(date.year(), 4, 10, QChar(u'0'))
      .arg(date.month(), 2, 10, QChar(u'0'))
      .arg(date.day(), 2, 10, QChar(u'0'));
}

QString FormatEraDate(const QDate& date) {
  const int era = EraOf(date);
  if (era < 0) return {};
  // Era years count calendar years from 1, so with an era starting in 1926, 1970 is 1970 - 1926 +
  // 1 = 45.
  const int year = date.year() - Eras()[era].start.year() + 1;
  const QString y = year == 1 ? QStringLiteral("元") : QString::number(year);
  return Eras()[era].name + y + QStringLiteral("年%1月%2日").arg(date.month()).arg(date.day());
}

std::optional<QDate> ParseEraInput(const QString& text, int defaultEra) {
  QString t = text.trimmed();
  int era = defaultEra;
  // A leading letter overrides the default era. An unknown letter makes the era -1, which the
  // range check below rejects.
  if (!t.isEmpty() && t[0].isLetter()) {
    era = EraOfLetter(t[0]);
    t.remove(0, 1);
  }
  // The length is checked after the letter is removed, so "450207" and "S450207" both arrive here
  // as six digits.
  if (era < 0 || era >= static_cast<int>(Eras().size()) || t.size() != 6) return std::nullopt;
  // Comparing with '0' and '9' admits ASCII digits only; full-width digits are rejected.
  for (QChar c : t)
    if (c < u'0' || c > u'9') return std::nullopt;
  const int eraYear = t.left(2).toInt();
  // The reverse of the count in FormatEraDate: S45 is 1926 + 45 - 1 = 1970.
  const QDate date(Eras()[era].start.year() + eraYear - 1, t.mid(2, 2).toInt(),
                   t.mid(4, 2).toInt());
  // The EraOf test rejects years that run past the end of an era: "S650101" works out to
  // 1990-01-01, which lies in a later era.
  if (eraYear < 1 || !date.isValid() || EraOf(date) != era || date > MaxDate()) return std::nullopt;
  return date;
}

std::optional<QDate> ParseWesternInput(const QString& text, const QDate& today) {
  const QString t = text.trimmed();
  if (t.size() != 8 && t.size() != 6) return std::nullopt;
  for (QChar c : t)
    if (c < u'0' || c > u'9') return std::nullopt;
  int year, rest;
  if (t.size() == 8) {
    year = t.left(4).toInt();
    rest = 4;
  } else {
    // Two-digit years first go into the century of today. With today in 2026, "700207" becomes
    // 2070-02-07, which is in the future, so the step below moves it to 1970-02-07.
    year = today.year() / 100 * 100 + t.left(2).toInt();
    rest = 2;
  }
  QDate date(year, t.mid(rest, 2).toInt(), t.mid(rest + 2, 2).toInt());
  if (t.size() == 6 && date.isValid() && date > today)
    date = QDate(year - 100, date.month(), date.day());
  // Checked after the century shift, because 29 February may exist in one century and not in the
  // one before.
  if (!date.isValid() || date < MinDate() || date > MaxDate()) return std::nullopt;
  return date;
}

QDate LastEnteredDate(const QString& registryKey) {
  if (registryKey.trimmed().isEmpty()) return {};
  TRegistry reg;
  const auto text =
      reg.ReadString(registryKey + QStringLiteral("\\CALENDAR"), QStringLiteral("LAST_DATE"));
  if (!text) return {};
  // The parser also accepts six digits, whose century would depend on today, so the next line
  // takes only a stored text of eight characters. Damaged or out-of-range text counts as no date.
  const auto date = ParseWesternInput(*text, Today());
  return date && text->size() == 8 ? *date : QDate();
}

void RememberEnteredDate(const QString& registryKey, const QDate& date) {
  // An empty key or invalid date writes nothing, so an earlier stored date survives.
  if (registryKey.trimmed().isEmpty() || !date.isValid()) return;
  TRegistry reg;
  reg.WriteString(registryKey + QStringLiteral("\\CALENDAR"), QStringLiteral("LAST_DATE"),
                  FormatYyyymmdd(date));
}

void PlaceAt(QWidget* dialog, int x, int y) {
  // The dialog has not been shown yet, so it must be given its size before the position can be
  // worked out from it.
  dialog->adjustSize();
  QScreen* screen = QGuiApplication::screenAt(QPoint(x, y));
  // A point outside all screens falls back to the primary screen; with no screen at all the
  // position is used unchanged.
  if (!screen) screen = QGuiApplication::primaryScreen();
  QPoint at(x, y);
  if (screen) {
    const QRect area = screen->availableGeometry();
    const QSize size = dialog->frameSize().expandedTo(dialog->sizeHint());
    // On an area from 0 to 1919, a dialog 300 wide asked for at x = 1800 lands at 1919 - 300 =
    // 1619. The inner max keeps the upper bound from dropping below the lower one, which
    // std::clamp does not allow; a dialog wider than the screen starts at its left edge.
    at.setX(std::clamp(x, area.left(), std::max(area.left(), area.right() - size.width())));
    at.setY(std::clamp(y, area.top(), std::max(area.top(), area.bottom() - size.height())));
  }
  dialog->move(at);
}

// ---- Calendar ----

TCalendarDialog::TCalendarDialog(const QDate& initial, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("日付の選択"));
  calendar_ = new QCalendarWidget(this);
  calendar_->setObjectName(QStringLiteral("Calendar"));
  calendar_->setLocale(QLocale(QLocale::Japanese, QLocale::Japan));
  calendar_->setFirstDayOfWeek(Qt::Sunday);
  // Qt's own navigation bar shows the month as a menu button ("12月" with its arrow) beside the
  // year; a Japanese calendar heads the month as "2026年12月".
  calendar_->setNavigationBarVisible(false);
  calendar_->setGridVisible(true);
  calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  calendar_->setDateRange(MinDate(), MaxDate());
  QTextCharFormat sunday;
  sunday.setForeground(QColor(0xC0, 0x20, 0x20));
  calendar_->setWeekdayTextFormat(Qt::Sunday, sunday);
  QTextCharFormat saturday;
  saturday.setForeground(QColor(0x20, 0x40, 0xC0));
  calendar_->setWeekdayTextFormat(Qt::Saturday, saturday);
  QTextCharFormat today;
  today.setFontWeight(QFont::Bold);
  today.setBackground(QColor(0xFF, 0xF3, 0xC0));
  calendar_->setDateTextFormat(Today(), today);
  // The caller may pass a date beyond the range, such as the month after 9999-12-31, so it is
  // clamped; an invalid one means today.
  const QDate start = initial.isValid() ? std::clamp(initial, MinDate(), MaxDate()) : Today();
  calendar_->setSelectedDate(start);
  calendar_->installEventFilter(this);
  // Key presses go to whichever inner widget of the calendar has the focus, so the filter has to
  // sit on the children as well.
  for (QWidget* w : calendar_->findChildren<QWidget*>()) w->installEventFilter(this);

  auto* bar = new QHBoxLayout;
  // Buttons join the bar in the order of the calls, which is why the header label is added between
  // the two pairs. They refuse focus so that the arrow keys keep working in the calendar after a
  // click.
  auto navButton = [this, bar](const char* name, const QString& text, const QString& tip,
                               auto step) {
    auto* b = new QToolButton(this);
    b->setObjectName(QLatin1String(name));
    b->setText(text);
    b->setToolTip(tip);
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);
    connect(b, &QToolButton::clicked, this, step);
    bar->addWidget(b);
  };
  // The navigation buttons turn the page but leave the selected date alone, so the caption and the
  // date returned by OK do not change.
  navButton("PrevYear", QStringLiteral("«"), QStringLiteral("前の年"),
            [this] { calendar_->showPreviousYear(); });
  navButton("PrevMonth", QStringLiteral("‹"), QStringLiteral("前の月"),
            [this] { calendar_->showPreviousMonth(); });
  header_ = new QLabel(this);
  header_->setObjectName(QStringLiteral("Header"));
  header_->setAlignment(Qt::AlignCenter);
  QFont headerFont = header_->font();
  headerFont.setBold(true);
  header_->setFont(headerFont);
  bar->addWidget(header_, 1);
  navButton("NextMonth", QStringLiteral("›"), QStringLiteral("次の月"),
            [this] { calendar_->showNextMonth(); });
  navButton("NextYear", QStringLiteral("»"), QStringLiteral("次の年"),
            [this] { calendar_->showNextYear(); });

  caption_ = new QLabel(this);
  caption_->setObjectName(QStringLiteral("Caption"));
  caption_->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(bar);
  layout->addWidget(calendar_);
  layout->addWidget(caption_);
  layout->addWidget(MakeButtons(this));
  connect(calendar_, &QCalendarWidget::selectionChanged, this, &TCalendarDialog::UpdateCaption);
  // Double-clicking a day or pressing Enter on it closes the dialog with that day.
  connect(calendar_, &QCalendarWidget::activated, this, &QDialog::accept);
  connect(calendar_, &QCalendarWidget::currentPageChanged, this, &TCalendarDialog::UpdateHeader);
  // The starting date was selected before the signals were connected, so both labels need this
  // first fill.
  UpdateCaption();
  UpdateHeader();
  calendar_->setFocus();
}

QDate TCalendarDialog::SelectedDate() const {
  return calendar_->selectedDate();
}

void TCalendarDialog::UpdateCaption() {
  const QDate d = calendar_->selectedDate();
  caption_->setText(DateCaption(d));
}

void TCalendarDialog::UpdateHeader() {
  // Follows the page on view, which can differ from the month of the selected date.
  header_->setText(
      QStringLiteral("%1年%2月").arg(calendar_->yearShown()).arg(calendar_->monthShown()));
}

bool TCalendarDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_PageUp || key->key() == Qt::Key_PageDown) &&
        (key->modifiers() & Qt::ControlModifier)) {
      // Unlike the year buttons, this moves the selection itself. From 2024-02-29 one year on is
      // 2025-02-28, since addYears falls back to the last day of the month.
      const QDate d = calendar_->selectedDate().addYears(key->key() == Qt::Key_PageUp ? -1 : 1);
      if (d.isValid()) calendar_->setSelectedDate(std::clamp(d, MinDate(), MaxDate()));
      // Reporting the key as handled stops the calendar from also acting on it as a plain PageUp
      // or PageDown.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// ---- Year and month ----

TMonthDialog::TMonthDialog(int year, int month, QWidget* parent) : QDialog(parent), month_(1) {
  setWindowTitle(QStringLiteral("年月の選択"));
  year_ = new TClosedImeSpinBox(this);
  year_->setObjectName(QStringLiteral("Year"));
  // Starts one year after the first era's start, so that January to December of the lowest year
  // all lie within the accepted dates.
  year_->setRange(MinDate().year() + 1, MaxDate().year());
  year_->setSuffix(QStringLiteral(" 年"));
  year_->setAlignment(Qt::AlignCenter);
  auto* grid = new QGridLayout;
  auto* group = new QButtonGroup(this);
  for (int m = 1; m <= 12; ++m) {
    auto* b = new QToolButton(this);
    b->setObjectName(QStringLiteral("Month%1").arg(m));
    b->setText(QStringLiteral("%1月").arg(m));
    b->setCheckable(true);
    b->setMinimumSize(56, 32);
    b->setFocusPolicy(Qt::NoFocus);
    // The group is exclusive, so checking one month in SetMonth unchecks the previous one.
    group->addButton(b, m);
    // Four months to a row: month 7 goes to row 1, column 2. The Up and Down keys depend on this
    // width.
    grid->addWidget(b, (m - 1) / 4, (m - 1) % 4);
    months_[m - 1] = b;
    // Clicking a month is also the confirmation; the dialog closes at once with the year shown.
    connect(b, &QToolButton::clicked, this, [this, m] {
      month_ = m;
      accept();
    });
  }
  setStyleSheet(
      QStringLiteral("QToolButton:checked { background: #2f6fbf; color: white; font-weight: bold;"
                     " border: 1px solid #1d4f8f; border-radius: 3px; }"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(year_);
  layout->addLayout(grid);
  layout->addWidget(MakeButtons(this));
  SetMonth(year, month);
  // Focus goes to the dialog, not the year box, so the arrow keys reach keyPressEvent.
  setFocus();
}

int TMonthDialog::Year() const {
  return year_->value();
}

void TMonthDialog::SetMonth(int year, int month) {
  // The spin box limits the year to its range; the month is clamped because it indexes months_.
  year_->setValue(year);
  month_ = std::clamp(month, 1, 12);
  months_[month_ - 1]->setChecked(true);
}

void TMonthDialog::keyPressEvent(QKeyEvent* event) {
  // The step is worked out on copies and brought back into 1 to 12 before it is applied. Up from
  // January 2026 gives month -3, which becomes September 2025.
  int year = Year(), month = month_;
  switch (event->key()) {
    case Qt::Key_Left:
      --month;
      break;
    case Qt::Key_Right:
      ++month;
      break;
    case Qt::Key_Up:
      month -= 4;
      break;
    case Qt::Key_Down:
      month += 4;
      break;
    case Qt::Key_PageUp:
      --year;
      break;
    case Qt::Key_PageDown:
      ++year;
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      accept();
      return;
    default:
      QDialog::keyPressEvent(event);
      return;
  }
  while (month < 1) month += 12, --year;
  while (month > 12) month -= 12, ++year;
  // A step that leaves the year range is dropped whole. If only the year were limited, Right from
  // December 9999 would jump back to January 9999.
  if (year >= year_->minimum() && year <= year_->maximum()) SetMonth(year, month);
}

// ---- Typed entry ----

TTypedDateDialog::TTypedDateDialog(bool era, const QDate& today, QWidget* parent)
    : QDialog(parent), era_(era), today_(today) {
  setWindowTitle(era ? QStringLiteral("日付の入力（和暦）") : QStringLiteral("日付の入力（西暦）"));
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  if (era) {
    eraBox_ = new QComboBox(this);
    eraBox_->setObjectName(QStringLiteral("Era"));
    for (const auto& e : Eras()) eraBox_->addItem(e.name);
    // EraOf gives -1 for a date before the first era; the first entry is then offered.
    eraBox_->setCurrentIndex(std::max(0, EraOf(today)));
    eraBox_->setFocusPolicy(Qt::ClickFocus);
    row->addWidget(eraBox_);
    // Connected only after the box is filled, because filling it changes the index and Reparse
    // reads input_, which does not exist yet.
    connect(eraBox_, &QComboBox::currentIndexChanged, this, &TTypedDateDialog::Reparse);
  }
  input_ = new TClosedImeLineEdit(this);
  input_->setObjectName(QStringLiteral("Input"));
  input_->setMaxLength(era ? 7 : 8);
  // The pattern limits characters and length only and lets partial entries through; whether the
  // date exists is decided in Reparse. Its letters must match those in Eras.
  input_->setValidator(
      new THalfWidthValidator(new QRegularExpressionValidator(
                                  QRegularExpression(era ? QStringLiteral("[MTSHRmtshr]?[0-9]{0,6}")
                                                         : QStringLiteral("[0-9]{0,8}")),
                                  input_),
                              input_));
  input_->setPlaceholderText(era ? QStringLiteral("450207") : QStringLiteral("19700207"));
  row->addWidget(input_);
  layout->addLayout(row);
  auto* hint = new QLabel(era ? QStringLiteral("年月日を6桁で（先頭に M T S H R で元号）")
                              : QStringLiteral("西暦8桁または6桁で（19700207 / 700207）"),
                          this);
  layout->addWidget(hint);
  preview_ = new QLabel(this);
  preview_->setObjectName(QStringLiteral("Preview"));
  preview_->setMinimumWidth(260);
  layout->addWidget(preview_);
  // ok_ has to be set before the first Reparse below, which enables or disables it.
  layout->addWidget(MakeButtons(this, &ok_));
  connect(input_, &QLineEdit::textChanged, this, &TTypedDateDialog::Reparse);
  connect(input_, &QLineEdit::returnPressed, this, [this] {
    // date_ is already up to date here, since each text change has run Reparse.
    if (date_.isValid())
      accept();
    else
      QApplication::beep();
  });
  Reparse();
  input_->setFocus();
}

// Runs on each change of text or era and is the one place that sets date_, so the preview, the OK
// button and the result agree.
void TTypedDateDialog::Reparse() {
  const QString text = input_->text();
  std::optional<QDate> d =
      era_ ? ParseEraInput(text, eraBox_->currentIndex()) : ParseWesternInput(text, today_);
  if (era_ && !text.isEmpty() && text[0].isLetter()) {
    // An era letter also moves the chooser, so the two never disagree.
    const int typed = EraOfLetter(text[0]);
    if (typed >= 0 && eraBox_->currentIndex() != typed) {
      // Blocking the signal keeps the index change from calling Reparse again from within itself.
      // As long as a known letter stands in the text, it also overrules an era picked by hand.
      QSignalBlocker block(eraBox_);
      eraBox_->setCurrentIndex(typed);
    }
  }
  // An invalid date_ stands for an entry that cannot be accepted.
  date_ = d ? *d : QDate();
  ok_->setEnabled(date_.isValid());
  // The error text waits until the entry is complete: six digits for an era date, eight characters
  // for a Western one. A bad Western entry of six digits just clears the preview, as two more may
  // follow.
  if (date_.isValid())
    preview_->setText(DateCaption(date_));
  else if (era_ ? text.count(QRegularExpression(QStringLiteral("[0-9]"))) == 6 : text.size() == 8)
    preview_->setText(QStringLiteral("日付が不正です。"));
  else
    preview_->clear();
}

}  // namespace tessary::vordex
