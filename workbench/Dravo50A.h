#pragma once
// The case wizard: eight pages (names, start date, opening balance, basic terms, history, the
// lender's and the recalculation grids) behind hidden tabs, a back stack for "< 戻る(&B)", and the
// case store it loads from and saves to.
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "workbench/CaseStore.h"
#include "workbench/core/HistoryGrid.h"
#include "workbench/core/HistoryRow.h"
#include "workbench/core/MessageService.h"
#include "workbench/core/ShellServices.h"

class QCheckBox;
class QKeyEvent;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace tessary {

class TNumEdit;
class TRegistry;
class THistoryInputGrid;
class THistoryInputPage;
class TResultGridView;

// A line edit with a caption label of its own (placed by the form) and an integer tag.
class TLabeledEdit : public QLineEdit {
  Q_OBJECT

 public:
  TLabeledEdit(const QString& Caption, QWidget* Parent);
  // Takes no more text than MaxBytes bytes of CP932 (the size of the field it is stored in):
  // typing past it is refused and an insertion is cut to what still fits, with a beep.
  void SetMaxBytes(int MaxBytes);
  QLabel* EditLabel = nullptr;
  int32_t Tag = 0;

 signals:
  void Clicked();

 protected:
  void mousePressEvent(QMouseEvent* Event) override;
};

// A group of radio buttons read and set by item index (-1: none checked).
class TRadioGroup : public QGroupBox {
  Q_OBJECT

 public:
  TRadioGroup(const QString& Caption, const QStringList& Items, QWidget* Parent);
  int ItemIndex() const;
  // An index outside the items is ignored.
  void SetItemIndex(int Index);
  int Count() const { return static_cast<int>(buttons_.size()); }
  QRadioButton* Button(int Index) const { return buttons_.at(Index); }

 private:
  std::vector<QRadioButton*> buttons_;
};

// Dialog results as the main window reads them.
enum TModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6 };

enum class TBulkTool { RateChange, MonthlyRepayments, RangeDelete };

class TDravo50AF : public QDialog {
  Q_OBJECT

 public:
  // Pages by index.
  enum : int {
    PageStart = 0,
    PageNames,
    PageTerms,
    PageHistory,
    PageLender,
    PageRecalc,
    PageStartDate,
    PageOpening,
    PageCount
  };

  // The store is not owned. Settings (SEIREKI, INPUT) are read from the given registry, or from
  // the user's default one when none is given.
  explicit TDravo50AF(ICaseStore& Store, QWidget* Parent = nullptr, TRegistry* Registry = nullptr);
  ~TDravo50AF() override;

  // The case handed over by the main window; only the case number is read.
  T_SAIKEN_DATA_REC_NINI CaseRecord;
  // The case as LoadCase read it from the store: a save or delete writes only while the store
  // still holds it. None for a new case.
  std::optional<TStoredCase> Loaded;

  // Rows of the case (contract rates) and their copy for the recalculation (cap rates).
  THistoryRowList HistoryRows;
  THistoryRowList RecalcRows;

  // The result grids' contents (StringGrid1 shows Grid1, StringGrid3 shows Grid3).
  TResultGrid Grid1{TResultGridKind::Lender};
  TResultGrid Grid3{TResultGridKind::Recalc};

  // Enter moves the focus to the next control while this is on (but not inside Memo1).
  bool KeyPreview = true;

  // Today's date for the day-input dialog; the clock unless a test sets another.
  std::function<TDate()> Today;

  // Until the bulk dialogs and the statement printing exist, their buttons call these (when set).
  static std::function<void(TDravo50AF&, TBulkTool)> BulkToolHook;
  static std::function<void(TDravo50AF&, bool Preview)> PrintHook;

  // ---- Controls ----
  QStackedWidget* PageControl1 = nullptr;
  QWidget* TabSheet1 = nullptr;
  QWidget* TabSheet2 = nullptr;
  QWidget* TabSheet3 = nullptr;
  QWidget* TabSheet4 = nullptr;
  QWidget* TabSheet5 = nullptr;
  QWidget* TabSheet6 = nullptr;
  QWidget* TabSheet7 = nullptr;
  QWidget* TabSheet8 = nullptr;
  QPushButton* NextBtn = nullptr;
  QPushButton* PriorBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
  // Page 0
  QLabel* Image1 = nullptr;
  QRadioButton* RadioButton3 = nullptr;  // view
  QRadioButton* RadioButton4 = nullptr;  // change
  QRadioButton* RadioButton5 = nullptr;  // delete
  QRadioButton* RadioButton6 = nullptr;  // new
  // Page 1
  TLabeledEdit* LabeledEdit1 = nullptr;  // creditor
  TLabeledEdit* LabeledEdit2 = nullptr;  // debtor
  TLabeledEdit* LabeledEdit3 = nullptr;  // remark
  // Page 2
  TNumEdit* NumEdit10 = nullptr;  // contract rate, percent
  TRadioGroup* KeisanG = nullptr;
  QCheckBox* CheckBox2 = nullptr;
  TNumEdit* NumEdit2 = nullptr;  // overpayment rate, percent
  QRadioButton* RadioButton1 = nullptr;
  QRadioButton* RadioButton2 = nullptr;
  // Page 3: the history input page with its grid, totals, check box and memo.
  THistoryInputPage* HistoryPage = nullptr;
  THistoryInputGrid* StringGrid2 = nullptr;
  TNumEdit* NumEdit4 = nullptr;
  TNumEdit* NumEdit5 = nullptr;
  QCheckBox* CheckBox3 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPushButton* SpeedButton6 = nullptr;
  QPushButton* SpeedButton7 = nullptr;
  QPushButton* SpeedButton3 = nullptr;
  // Pages 4 and 5
  TResultGridView* StringGrid1 = nullptr;
  TResultGridView* StringGrid3 = nullptr;
  QPushButton* SpeedButton5 = nullptr;
  QPushButton* SpeedButton1 = nullptr;
  // Page 6
  QPushButton* SpeedButton2 = nullptr;
  TLabeledEdit* Edit2 = nullptr;  // Tag: the start date's day serial, 0 = none
  QPushButton* SpeedButton18 = nullptr;
  // Page 7
  TNumEdit* NumEdit1 = nullptr;  // opening balance
  TNumEdit* NumEdit3 = nullptr;  // band reference amount

  // ---- Pages ----
  int CurrentPage() const;
  const std::vector<int>& BackStack() const { return backStack_; }
  void GotoPage(int Page);

  // ---- Handlers ----
  void NextBtnClick();
  void PriorBtnClick();
  void CancelBtnClick();
  void Edit2Click();
  void SpeedButton18Click();
  void SpeedButton6Click();
  void SpeedButton7Click();
  void SpeedButton3Click();
  void SpeedButton5Click();
  void SpeedButton1Click();
  // True when the key was taken (Enter moving the focus on).
  bool FormKeyDown(QKeyEvent* Event);

  // ---- What the grids and the store read ----
  int32_t StartDate() const;
  // Sets the start date (0 = none) with its text and label in the chosen calendar.
  void SetStartDate(int32_t Serial);
  TFixed ContractRate() const;
  THistoryCalcInputs CalcInputs() const;
  // Runs the lender's grid on HistoryRows / the recalculation grid on RecalcRows and shows them.
  void RunLenderGrid();
  void RunRecalcGrid();
  // Sorts HistoryRows in the history grid's current order and refills the grid and its totals.
  void SortAndRefillHistory();
  // Whether the case differs from what was loaded (or from the empty case): the fields that are
  // saved, the history rows, and text typed into the grid but not stored.
  bool Modified() const;
  // The present state becomes the unchanged one (after loading a case).
  void MarkUnchanged();
  // Closing by "キャンセル" or the close box: view mode and an unchanged case close at once,
  // otherwise the user is asked first. True when the wizard may close.
  bool CanDiscard();

  // Places a bulk dialog: right edges lined up, its bottom 30 pixels above the wizard's bottom.
  void PlaceBulkDialog(QWidget& Dialog) const;

  ICaseStore& Store() { return store_; }

  // The picture of the first page, drawn here.
  static QPixmap WizardPicture();

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void reject() override;

 private:
  void FormCreate();
  void BuildPages();
  // Runs a handler; an error it raises is reported in a message box and the dialog stays open.
  void RunHandler(const std::function<void()>& Handler);
  void CopyToRecalc();
  void DeleteCase();
  bool ConfirmStartDateAgainstRows();
  std::string CaseSnapshot() const;

  ICaseStore& store_;
  std::unique_ptr<TRegistry> ownRegistry_;
  TRegistry* registry_ = nullptr;
  std::vector<int> backStack_;
  std::string unchanged_;
};

// The case of the wizard's case record into the store: header and all of HistoryRows in list
// order (SEQNO 0, 1, 2 ...). In new mode the store picks the case number and the case record
// takes it. A changed case is written only over the case that was loaded; when another machine
// changed or deleted it meanwhile the user chooses to store it as a new case, to overwrite (when
// it still exists) or to go back. False when nothing was stored. Errors of the store propagate;
// once the store has committed, a failure to read the case back raises ECaseSavedUnread.
bool SaveCase(TDravo50AF& Form);
// SaveCase for the wizard's 完了: a store that fails never ends the program nor loses the input.
// The user is told the folder and the reason and may try again, or go back to the wizard with
// everything kept; the store's own messages are shown as they are. A table refused until its
// repair goes to the program's exception handler, which repairs it as at start, and the save
// runs once more (a case the repair lost is told as lost to the damage, and the input may still
// be stored as a new case); still refused, the user is told so, without a retry that cannot
// succeed. A case the store has committed is never stored again: when only reading it back
// failed, the user is told it was saved. True when stored.
bool SaveCaseKeepingInput(TDravo50AF& Form);
inline constexpr const char* kCaseSaveFailedMessage =
    "事案を保存できませんでした。入力内容はそのまま残っています。\r\n\r\n"
    "データベースフォルダ：%1\r\n原因：%2\r\n\r\n"
    "もう一度保存しますか？";
// A save refused by a table that still waits for its repair: no question to try again.
inline constexpr const char* kCaseSaveRefusedMessage =
    "事案を保存できませんでした。入力内容はそのまま残っています。\r\n\r\n"
    "データベースフォルダ：%1\r\n原因：%2";
inline constexpr const char* kCaseSavedUnreadMessage =
    "事案を保存しました。\r\n"
    "保存した事案を読み込めなかったため、一覧を読み込み直します。\r\n\r\n"
    "データベースフォルダ：%1\r\n原因：%2";
// SaveCase's error when the store committed the case but reading it back failed: what() is the
// reason, as the store words it.
class ECaseSavedUnread : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The question of a save that found the case changed or deleted by another machine: Yes stores
// it as a new case, No overwrites, Cancel goes back. LostToRepair: the save follows a repair of
// the tables, and a case found deleted is told as lost to the damage, not to another machine.
TMsgResult AskCaseConflict(TCaseCheck Found, bool LostToRepair = false);
// Fills the wizard from the stored case: view mode, controls, history rows. A case that is not
// stored leaves the wizard in new mode with empty names. Returns whether it was found.
bool LoadCase(TDravo50AF& Form, const T_SAIKEN_DATA_REC_NINI& Record);

}  // namespace tessary
