#pragma once
// The date-input settings dialog ("日付入力方式の設定"): how the case wizard asks for a date
// (calendar or keyboard, each in two variants), kept as CALENDAR\INPUT, with test fields that
// try the chosen method at once.
#include <QDate>
#include <QLabel>
#include <cstdint>
#include <functional>

#include "app/ShellDialog.h"

class QCheckBox;
class QFrame;
class QGroupBox;
class QLineEdit;
class QRadioButton;

namespace tessary {

// A label with a help context of its own.
class TMyLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;
  int HelpContext = 0;
};

class TNEN4F : public TShellDialog {
  Q_OBJECT

 public:
  explicit TNEN4F(QWidget* Parent = nullptr, TRegistry* Registry = nullptr);

  QFrame* Panel1 = nullptr;
  QPushButton* BackBtn = nullptr;  // "閉じる(&C)"
  QPushButton* SetBtn = nullptr;   // "設定(&S)"
  QLabel* Label1 = nullptr;
  QLineEdit* Test1Edit = nullptr;        // Tag 0
  QPushButton* Test1Btn = nullptr;       // Tag 0
  QRadioButton* RadioButton1 = nullptr;  // calendar
  QRadioButton* RadioButton2 = nullptr;  // keyboard
  QGroupBox* GroupBox2 = nullptr;
  QRadioButton* RadioButton3 = nullptr;  // calendar at the month after the last date
  QRadioButton* RadioButton4 = nullptr;  // calendar at today's month
  QGroupBox* GroupBox3 = nullptr;
  QRadioButton* RadioButton5 = nullptr;  // era years
  QRadioButton* RadioButton6 = nullptr;  // Western years
  TMyLabel* MyLabel2 = nullptr;
  QLineEdit* Test2Edit = nullptr;   // Tag 1
  QPushButton* Test2Btn = nullptr;  // Tag 1
  TMyLabel* MyLabel3 = nullptr;
  QCheckBox* CheckBox1 = nullptr;  // MON_CALENDAR

  int16_t InitialInputMode = 0;
  bool InitialMonthCalendar = false;
  bool SettingsSaved = false;
  // Today's date for the era-year test; the clock unless a test sets another.
  std::function<QDate()> Today;

  void FormCreate();
  void RadioButton1Click();
  // 0 calendar from the last date, 1 calendar on today, 2 era years, 3 Western years.
  int CurrentMode() const;
  void SetBtnClick();
  void BackBtnClick() { Close(); }
  void Test1BtnClick(QObject* Sender);
  // True when the key was handled.
  bool Test1EditKeyDown(QKeyEvent* Key);

 protected:
  bool FormCloseQuery(int& Result) override;
  void FormClose() override;
  bool FormKeyDown(QKeyEvent* Key) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  // The save of SetBtnClick without the close; false when the registry could not be written.
  bool Save();
};

}  // namespace tessary
