#pragma once
// The dialogs behind the exported functions, and the date rules they share.
#include <QDate>
#include <QDialog>
#include <QString>
#include <optional>
#include <vector>

class QCalendarWidget;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace tessary::vordex {

struct TEra {
  QString name;
  char letter;  // M, T, S, H, R
  QDate start;
};
const std::vector<TEra>& Eras();
// Index of the era a date belongs to; -1 before the first era.
int EraOf(const QDate& date);
// Dates the dialogs accept: from the first era's start to 9999-12-31.
QDate MinDate();
QDate MaxDate();

// "today" of the dialogs: the system date unless a test fixed it.
QDate Today();
void SetTodayForTesting(const QDate& date);  // an invalid date goes back to the clock

QString FormatYyyymmdd(const QDate& date);
// "昭和45年2月7日" (the first year as "元年").
QString FormatEraDate(const QDate& date);
// "[letter]eemmdd": six digits in the given era, or after an era letter in that era.
// The date must fall within its era.
std::optional<QDate> ParseEraInput(const QString& text, int defaultEra);
// "yyyymmdd", or "yymmdd" in the latest century that does not put it after today.
std::optional<QDate> ParseWesternInput(const QString& text, const QDate& today);

// Remembers the last date chosen under a program's registry key (section CALENDAR).
QDate LastEnteredDate(const QString& registryKey);
void RememberEnteredDate(const QString& registryKey, const QDate& date);

// Month calendar with year and month navigation. Keys: arrows move the day, PageUp /
// PageDown the month, Ctrl+PageUp / Ctrl+PageDown the year, Enter takes the day.
class TCalendarDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TCalendarDialog(const QDate& initial, QWidget* parent = nullptr);
  QDate SelectedDate() const;
  QCalendarWidget* Calendar() const { return calendar_; }
  // The month shown, as "2026年12月".
  QLabel* Header() const { return header_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void UpdateCaption();
  void UpdateHeader();
  QCalendarWidget* calendar_;
  QLabel* header_;
  QLabel* caption_;
};

// Year and month: arrows move the month, PageUp / PageDown the year, Enter takes it.
class TMonthDialog : public QDialog {
  Q_OBJECT
 public:
  TMonthDialog(int year, int month, QWidget* parent = nullptr);
  int Year() const;
  int Month() const { return month_; }
  void SetMonth(int year, int month);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QSpinBox* year_;
  QToolButton* months_[12];
  int month_;
};

// Typed entry of a date, with a live preview; Enter takes a valid date.
class TTypedDateDialog : public QDialog {
  Q_OBJECT
 public:
  // Era entry (with an era chooser) or Western entry.
  TTypedDateDialog(bool era, const QDate& today, QWidget* parent = nullptr);
  QDate Date() const { return date_; }
  QLineEdit* Input() const { return input_; }
  QComboBox* EraBox() const { return eraBox_; }

 private:
  void Reparse();
  bool era_;
  QDate today_;
  QDate date_;
  QComboBox* eraBox_ = nullptr;
  QLineEdit* input_;
  QLabel* preview_;
  QPushButton* ok_;
};

// Places a dialog at a screen position, kept on the screen.
void PlaceAt(QWidget* dialog, int x, int y);

}  // namespace tessary::vordex
