#include "workbench/Dravo50A.h"

#include <QApplication>
#include <QCheckBox>
#include <QDate>
#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QValidator>
#include <algorithm>
#include <cmath>
#include <tuple>

#include "platform/help/Help.h"
#include "platform/settings/Registry.h"
#include "workbench/BulkTools.h"
#include "workbench/DateInput.h"
#include "workbench/Fonts.h"
#include "workbench/HistoryInputGrid.h"
#include "workbench/Messages.h"
#include "workbench/NumEdit.h"
#include "workbench/PrintStatement.h"
#include "workbench/ResultGridView.h"
#include "workbench/Utilities.h"
#include "workbench/core/ExceptionSink.h"
#include "workbench/core/Formats.h"
#include "workbench/core/PeriodInterest.h"
#include "workbench/core/Utilities.h"

namespace tessary {

namespace {

const QString kNextCaption = QStringLiteral("次へ(&N) >");
const QString kFinishCaption = QStringLiteral("完了(&F)");

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

QPushButton* MakeButton(const QString& name, const QString& caption, QWidget* parent,
                        bool speedButton) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  // Enter never presses a button of the wizard by itself; it moves the focus or feeds the grid.
  b->setAutoDefault(false);
  b->setDefault(false);
  if (speedButton) b->setFocusPolicy(Qt::NoFocus);
  return b;
}

QRadioButton* MakeRadio(const QString& name, const QString& caption, QWidget* parent) {
  auto* r = new QRadioButton(caption, parent);
  r->setObjectName(name);
  return r;
}

// A page: its heading on top, then the content.
QVBoxLayout* PageLayout(QWidget* sheet, const QString& heading) {
  auto* layout = new QVBoxLayout(sheet);
  auto* title = new QLabel(heading, sheet);
  title->setObjectName(sheet->objectName() + QStringLiteral("Heading"));
  QFont f = title->font();
  f.setPointSize(f.pointSize() + 4);
  f.setBold(true);
  title->setFont(f);
  layout->addWidget(title);
  auto* line = new QFrame(sheet);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);
  return layout;
}

// Caption label and edit side by side.
QHBoxLayout* Row(QWidget* label, QWidget* edit, int labelWidth = 180) {
  auto* row = new QHBoxLayout;
  label->setFixedWidth(labelWidth);
  row->addWidget(label);
  row->addWidget(edit);
  row->addStretch();
  return row;
}

TDate ClockToday() {
  const QDate d = QDate::currentDate();
  return EncodeDate(d.year(), d.month(), d.day());
}

}  // namespace

// ---- TLabeledEdit, TRadioGroup ----------------------------------------------------------------

TLabeledEdit::TLabeledEdit(const QString& caption, QWidget* parent) : QLineEdit(parent) {
  EditLabel = new QLabel(caption, parent);
  EditLabel->setBuddy(this);
}

namespace {

// Keeps a line edit's text within a number of CP932 bytes. What the user inserted (typed,
// pasted, dropped or committed by the input method) ends at the cursor; what follows the cursor
// and the start the text had before are kept, so only the insertion is cut and the text
// already there never moves out.
class TCp932Limit : public QValidator {
 public:
  TCp932Limit(int maxBytes, QObject* parent) : QValidator(parent), max_(maxBytes) {}

  State validate(QString& input, int& pos) const override {
    if (Cp932Length(input) <= max_) {
      last_ = input;
      return Acceptable;
    }
    // The text before this change: every change, a text set from outside too, passes here.
    const QString& before = last_;
    qsizetype tail = input.size() - pos;
    if (tail < 0 || tail > before.size() || input.right(tail) != before.right(tail)) tail = 0;
    qsizetype head = 0;
    while (head < before.size() - tail && head < input.size() - tail && before[head] == input[head])
      ++head;
    // Never between the halves of a surrogate pair.
    if (head > 0 && input[head - 1].isHighSurrogate()) --head;
    if (tail > 0 && input[input.size() - tail].isLowSurrogate()) --tail;
    const QString kept = input.left(head) + input.right(tail);
    const QString inserted = input.mid(head, input.size() - head - tail);
    const int room = max_ - Cp932Length(kept);
    if (room < 0) return Invalid;  // the rest alone does not fit: leave the text as it was
    const QString fits = CutToCp932Length(inserted, room);
    QApplication::beep();
    input = input.left(head) + fits + input.right(tail);
    pos = static_cast<int>(head + fits.size());
    last_ = input;
    return Acceptable;
  }

 private:
  int max_;
  mutable QString last_;
};

}  // namespace

void TLabeledEdit::SetMaxBytes(int maxBytes) {
  setValidator(new TCp932Limit(maxBytes, this));
}

void TLabeledEdit::mousePressEvent(QMouseEvent* event) {
  QLineEdit::mousePressEvent(event);
  if (event->button() == Qt::LeftButton) emit Clicked();
}

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent) {
  auto* layout = new QVBoxLayout(this);
  for (int i = 0; i < items.size(); ++i) {
    auto* b = new QRadioButton(items[i], this);
    b->setObjectName(QStringLiteral("%1Item%2").arg(objectName()).arg(i));
    buttons_.push_back(b);
    layout->addWidget(b);
  }
}

int TRadioGroup::ItemIndex() const {
  for (size_t i = 0; i < buttons_.size(); ++i)
    if (buttons_[i]->isChecked()) return static_cast<int>(i);
  return -1;
}

void TRadioGroup::SetItemIndex(int index) {
  if (index < 0 || index >= Count()) return;
  buttons_[index]->setChecked(true);
}

// ---- TDravo50AF -------------------------------------------------------------------------------

// The buttons open the real dialogs and print; tests replace these to stay off modal windows.
std::function<void(TDravo50AF&, TBulkTool)> TDravo50AF::BulkToolHook =
    [](TDravo50AF& Wizard, TBulkTool Tool) { ShowBulkTool(Wizard, Tool); };
std::function<void(TDravo50AF&, bool)> TDravo50AF::PrintHook = [](TDravo50AF& Form, bool Preview) {
  PrintStatement(Form, Preview);
};

TDravo50AF::TDravo50AF(ICaseStore& store, QWidget* parent, TRegistry* registry)
    : QDialog(parent), store_(store), registry_(registry) {
  if (!registry_) {
    ownRegistry_ = std::make_unique<TRegistry>();
    registry_ = ownRegistry_.get();
  }
  Today = ClockToday;
  setObjectName(QStringLiteral("Dravo50AF"));
  setWindowTitle(QStringLiteral("引直計算の入力ウイザード"));
  setFixedSize(844, 648);
  setFont(JapaneseFont(QStringLiteral("ＭＳ Ｐゴシック"), 9));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xD4, 0xD4, 0xC8));  // 13161684 as BGR
  setPalette(pal);
  setAutoFillBackground(true);
  BuildPages();
  FormCreate();
  MarkUnchanged();
}

TDravo50AF::~TDravo50AF() {
  // The pages show HistoryRows and the grid models; they go before the members they point at.
  delete PageControl1;
  PageControl1 = nullptr;
}

void TDravo50AF::BuildPages() {
  PageControl1 = new QStackedWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  QWidget** sheets[PageCount] = {&TabSheet1, &TabSheet2, &TabSheet3, &TabSheet4,
                                 &TabSheet5, &TabSheet6, &TabSheet7, &TabSheet8};
  for (int i = 0; i < PageCount; ++i) {
    *sheets[i] = new QWidget(PageControl1);
    (*sheets[i])->setObjectName(QStringLiteral("TabSheet%1").arg(i + 1));
    PageControl1->addWidget(*sheets[i]);
  }

  // Page 0: picture and mode.
  {
    QVBoxLayout* page = PageLayout(TabSheet1, QStringLiteral("引直計算の入力ウイザードの開始"));
    auto* row = new QHBoxLayout;
    Image1 = new QLabel(TabSheet1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(WizardPicture());
    row->addWidget(Image1, 0, Qt::AlignTop);
    auto* modes = new QVBoxLayout;
    RadioButton3 = MakeRadio("RadioButton3", QStringLiteral("入力済データの参照"), TabSheet1);
    RadioButton4 =
        MakeRadio("RadioButton4", QStringLiteral("入力済データの計算条件の変更"), TabSheet1);
    RadioButton5 = MakeRadio("RadioButton5", QStringLiteral("入力済データの削除"), TabSheet1);
    RadioButton6 = MakeRadio("RadioButton6", QStringLiteral("新規作成"), TabSheet1);
    for (QRadioButton* r : {RadioButton3, RadioButton4, RadioButton5, RadioButton6})
      modes->addWidget(r);
    modes->addStretch();
    row->addSpacing(40);
    row->addLayout(modes);
    row->addStretch();
    page->addLayout(row);
    page->addStretch();
  }

  // Page 1: names.
  {
    QVBoxLayout* page = PageLayout(TabSheet2, QStringLiteral("債権者及び債務者の入力"));
    LabeledEdit1 = new TLabeledEdit(QStringLiteral("債権者名"), TabSheet2);
    LabeledEdit1->setObjectName(QStringLiteral("LabeledEdit1"));
    LabeledEdit2 = new TLabeledEdit(QStringLiteral("債務者名"), TabSheet2);
    LabeledEdit2->setObjectName(QStringLiteral("LabeledEdit2"));
    LabeledEdit3 = new TLabeledEdit(QStringLiteral("備考"), TabSheet2);
    LabeledEdit3->setObjectName(QStringLiteral("LabeledEdit3"));
    for (TLabeledEdit* e : {LabeledEdit1, LabeledEdit2, LabeledEdit3}) {
      e->setFixedWidth(e == LabeledEdit3 ? 600 : 320);
      e->SetMaxBytes(e == LabeledEdit3 ? kBikoFieldBytes : kNameFieldBytes);
      page->addWidget(e->EditLabel);
      page->addWidget(e);
      page->addSpacing(12);
    }
    page->addStretch();
  }

  // Page 2: basic terms.
  {
    QVBoxLayout* page = PageLayout(TabSheet3, QStringLiteral("借入基本データの入力"));
    NumEdit10 = new TNumEdit(TabSheet3);
    NumEdit10->setObjectName(QStringLiteral("NumEdit10"));
    NumEdit10->SetComma(false);
    NumEdit10->SetMaxDegits(2);
    NumEdit10->SetFixDecimal(3);
    NumEdit10->setFixedWidth(90);
    page->addLayout(Row(new QLabel(QStringLiteral("利率(%)"), TabSheet3), NumEdit10));

    QStringList methods;
    for (const char* m : MethodNames) methods << QString::fromUtf8(m);
    KeisanG = new TRadioGroup(QStringLiteral("利息計算方法"), methods, TabSheet3);
    KeisanG->setObjectName(QStringLiteral("KeisanG"));
    KeisanG->SetItemIndex(0);
    page->addWidget(KeisanG);

    CheckBox2 = new QCheckBox(QStringLiteral("借入当日の利息を計算する"), TabSheet3);
    CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
    CheckBox2->setChecked(true);
    page->addWidget(CheckBox2);

    auto* over = new QGroupBox(QStringLiteral("過払金の利率の入力"), TabSheet3);
    over->setObjectName(QStringLiteral("GroupBox1"));
    auto* overLayout = new QVBoxLayout(over);
    NumEdit2 = new TNumEdit(over);
    NumEdit2->setObjectName(QStringLiteral("NumEdit2"));
    NumEdit2->SetComma(false);
    NumEdit2->SetMaxDegits(2);
    NumEdit2->SetFixDecimal(3);
    NumEdit2->setFixedWidth(90);
    overLayout->addLayout(Row(new QLabel(QStringLiteral("利率(%)"), over), NumEdit2));
    RadioButton1 = MakeRadio("RadioButton1", QStringLiteral("利息は最後に合算して請求する"), over);
    RadioButton2 = MakeRadio(
        "RadioButton2", QStringLiteral("過払金利息発生後の追加貸付金額にそのつど充当する"), over);
    RadioButton2->setChecked(true);
    overLayout->addWidget(RadioButton1);
    overLayout->addWidget(RadioButton2);
    page->addWidget(over);
    page->addStretch();
  }

  // Page 3: history.
  {
    QVBoxLayout* page = PageLayout(TabSheet4, QStringLiteral("借入・返済履歴の入力"));
    HistoryPage = new THistoryInputPage(HistoryRows, TabSheet4);
    HistoryPage->setObjectName(QStringLiteral("HistoryPage"));
    StringGrid2 = HistoryPage->StringGrid2;
    StringGrid2->setObjectName(QStringLiteral("StringGrid2"));
    NumEdit4 = HistoryPage->NumEdit4;
    NumEdit5 = HistoryPage->NumEdit5;
    CheckBox3 = HistoryPage->CheckBox3;
    Memo1 = HistoryPage->Memo1;
    auto* buttons = new QVBoxLayout(HistoryPage->ButtonArea);
    buttons->setContentsMargins(0, 0, 0, 0);
    SpeedButton6 = MakeButton("SpeedButton6", QStringLiteral("利率一括変更(&E)..."),
                              HistoryPage->ButtonArea, true);
    SpeedButton7 = MakeButton("SpeedButton7", QStringLiteral("返済データ一括生成(&H)..."),
                              HistoryPage->ButtonArea, true);
    SpeedButton3 = MakeButton("SpeedButton3", QStringLiteral("範囲選択データ一括削除(&D)..."),
                              HistoryPage->ButtonArea, true);
    for (QPushButton* b : {SpeedButton6, SpeedButton7, SpeedButton3}) buttons->addWidget(b);
    page->addWidget(HistoryPage, 1);
    HistoryPage->Input.ContractRate = [this] { return ContractRate(); };
    HistoryPage->Input.StartDate = [this] { return StartDate(); };
    connect(SpeedButton6, &QPushButton::clicked, this, [this] { SpeedButton6Click(); });
    connect(SpeedButton7, &QPushButton::clicked, this, [this] { SpeedButton7Click(); });
    connect(SpeedButton3, &QPushButton::clicked, this, [this] { SpeedButton3Click(); });
  }

  // Page 4: lender's grid.
  {
    QVBoxLayout* page = PageLayout(TabSheet5, QStringLiteral("業者計算の表示"));
    StringGrid1 = new TResultGridView(Grid1, TabSheet5);
    StringGrid1->setObjectName(QStringLiteral("StringGrid1"));
    page->addWidget(StringGrid1, 1);
  }

  // Page 5: recalculation grid and printing.
  {
    QVBoxLayout* page = PageLayout(TabSheet6, QStringLiteral("引直計算の表示"));
    StringGrid3 = new TResultGridView(Grid3, TabSheet6);
    StringGrid3->setObjectName(QStringLiteral("StringGrid3"));
    page->addWidget(StringGrid3, 1);
    auto* row = new QHBoxLayout;
    SpeedButton5 =
        MakeButton("SpeedButton5", QStringLiteral("印刷プレビュー（&V）"), TabSheet6, true);
    SpeedButton1 = MakeButton("SpeedButton1", QStringLiteral("印刷（&P）"), TabSheet6, true);
    row->addStretch();
    row->addWidget(SpeedButton5);
    row->addWidget(SpeedButton1);
    page->addLayout(row);
    connect(SpeedButton5, &QPushButton::clicked, this, [this] { SpeedButton5Click(); });
    connect(SpeedButton1, &QPushButton::clicked, this, [this] { SpeedButton1Click(); });
  }

  // Page 6: start date.
  {
    QVBoxLayout* page = PageLayout(TabSheet7, QStringLiteral("計算開始日の入力"));
    auto* row = new QHBoxLayout;
    // Both take the focus: the start date is set and cleared without the mouse.
    SpeedButton2 =
        MakeButton("SpeedButton2", QStringLiteral("計算開始年月日(&S)"), TabSheet7, false);
    Edit2 = new TLabeledEdit(QString(), TabSheet7);
    Edit2->setObjectName(QStringLiteral("Edit2"));
    Edit2->EditLabel->setObjectName(QStringLiteral("Edit2Label"));
    Edit2->setReadOnly(true);
    Edit2->setFixedWidth(200);
    SpeedButton18 = MakeButton("SpeedButton18", QStringLiteral("×(&X)"), TabSheet7, false);
    SpeedButton18->setToolTip(QStringLiteral("計算開始年月日を消去します"));
    row->addWidget(SpeedButton2);
    row->addWidget(Edit2);
    row->addWidget(SpeedButton18);
    row->addWidget(Edit2->EditLabel);
    row->addStretch();
    page->addLayout(row);
    page->addWidget(new QLabel(
        QStringLiteral("※　未入力の場合は、借入・返済履歴入力の最初の取引日から計算します。"),
        TabSheet7));
    page->addStretch();
    connect(SpeedButton2, &QPushButton::clicked, this, [this] { Edit2Click(); });
    connect(Edit2, &TLabeledEdit::Clicked, this, [this] { Edit2Click(); });
    connect(SpeedButton18, &QPushButton::clicked, this, [this] { SpeedButton18Click(); });
  }

  // Page 7: opening balance.
  {
    QVBoxLayout* page = PageLayout(TabSheet8, QStringLiteral("計算開始時点の借入残高の入力"));
    NumEdit1 = new TNumEdit(TabSheet8);
    NumEdit1->setObjectName(QStringLiteral("NumEdit1"));
    NumEdit3 = new TNumEdit(TabSheet8);
    NumEdit3->setObjectName(QStringLiteral("NumEdit3"));
    for (TNumEdit* e : {NumEdit1, NumEdit3}) e->setFixedWidth(120);
    page->addLayout(Row(new QLabel(QStringLiteral("計算開始時点の残高(円)"), TabSheet8), NumEdit1));
    page->addLayout(
        Row(new QLabel(QStringLiteral("引直利率適用基準借入(円)"), TabSheet8), NumEdit3));
    page->addWidget(new QLabel(QStringLiteral("10万円未満・・・20%、100万円以上・・・15%、以外18%"),
                               TabSheet8));
    page->addStretch();
  }

  // Buttons under the pages.
  NextBtn = MakeButton("NextBtn", kNextCaption, this, false);
  PriorBtn = MakeButton("PriorBtn", QStringLiteral("< 戻る(&B)"), this, false);
  CancelBtn = MakeButton("CancelBtn", QStringLiteral("キャンセル(&C)"), this, false);
  connect(NextBtn, &QPushButton::clicked, this, [this] { NextBtnClick(); });
  connect(PriorBtn, &QPushButton::clicked, this, [this] { PriorBtnClick(); });
  connect(PageControl1, &QStackedWidget::currentChanged, this, [this](int page) {
    // A click that took the focus would close the grid's editor and drop its text before the
    // button acts; on the history page 次へ and 戻る commit that text first.
    const Qt::FocusPolicy policy = page == PageHistory ? Qt::TabFocus : Qt::StrongFocus;
    NextBtn->setFocusPolicy(policy);
    PriorBtn->setFocusPolicy(policy);
  });
  connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(PriorBtn);
  buttons->addWidget(NextBtn);
  buttons->addSpacing(16);
  buttons->addWidget(CancelBtn);

  auto* all = new QVBoxLayout(this);
  all->addWidget(PageControl1, 1);
  all->addLayout(buttons);

  // Every control passes its keys by the form first while KeyPreview is on.
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
}

void TDravo50AF::FormCreate() {
  TRegIniFile ini(*registry_, Q(RegKey));
  UseWesternDates = ini.ReadString(QStringLiteral("SETTING"), QStringLiteral("SEIREKI"),
                                   QStringLiteral("NO")) != QStringLiteral("NO");
  KeyPreview = true;
  PriorBtn->setEnabled(false);
  PageControl1->setCurrentIndex(PageStart);
}

// ---- Pages ------------------------------------------------------------------------------------

int TDravo50AF::CurrentPage() const {
  return PageControl1->currentIndex();
}

void TDravo50AF::GotoPage(int page) {
  if (page < 0 || page >= PageCount) return;
  if (CurrentPage() != PageRecalc)
    backStack_.push_back(CurrentPage());
  else if (backStack_.size() > 1)
    backStack_.resize(1);
  PageControl1->setCurrentIndex(page);
  PriorBtn->setEnabled(true);
  NextBtn->setText(page == PageRecalc ? kFinishCaption : kNextCaption);
}

void TDravo50AF::PriorBtnClick() {
  if (CurrentPage() == PageHistory && !StringGrid2->CommitBeforeLeaving()) return;
  NextBtn->setText(kNextCaption);
  if (CurrentPage() > 0 && !backStack_.empty()) {
    PageControl1->setCurrentIndex(backStack_.back());
    backStack_.pop_back();
  }
  PriorBtn->setEnabled(!backStack_.empty());
}

void TDravo50AF::CancelBtnClick() {
  if (CanDiscard()) done(mrCancel);
}

void TDravo50AF::reject() {
  // The close box: closed without saving, once the user agrees to lose the changes.
  if (CanDiscard()) done(mrCancel);
}

std::string TDravo50AF::CaseSnapshot() const {
  // Everything SaveCase writes, in a form that compares; rows in date order, since sorting them
  // for the display changes nothing the user typed.
  std::string s;
  auto add = [&s](const QString& v) { s += v.toStdString() + '\x1f'; };
  for (const QLineEdit* e :
       {static_cast<const QLineEdit*>(LabeledEdit1), static_cast<const QLineEdit*>(LabeledEdit2),
        static_cast<const QLineEdit*>(LabeledEdit3), static_cast<const QLineEdit*>(Edit2)})
    add(e->text());
  for (const TNumEdit* n : {NumEdit10, NumEdit2, NumEdit1, NumEdit3})
    add(QString::number(static_cast<double>(n->Value()), 'g', 17));
  add(QString::number(KeisanG->ItemIndex()));
  add(QStringLiteral("%1%2%3")
          .arg(CheckBox2->isChecked())
          .arg(RadioButton2->isChecked())
          .arg(CheckBox3->isChecked()));
  add(QString::number(StartDate()));
  std::vector<std::tuple<double, int32_t, int32_t, TFixed>> rows;
  for (const auto& r : HistoryRows) rows.emplace_back(r->Date, r->Borrowed, r->Repaid, r->Rate);
  std::sort(rows.begin(), rows.end());
  for (const auto& [date, borrowed, repaid, rate] : rows)
    add(QStringLiteral("%1/%2/%3/%4").arg(date).arg(borrowed).arg(repaid).arg(rate));
  return s;
}

bool TDravo50AF::Modified() const {
  return CaseSnapshot() != unchanged_ || HistoryPage->Input.HasUnstoredText();
}

void TDravo50AF::MarkUnchanged() {
  unchanged_ = CaseSnapshot();
}

bool TDravo50AF::CanDiscard() {
  if (RadioButton3->isChecked() || !Modified()) return true;
  return ConfirmDiscard(QStringLiteral("入力内容を破棄してもよろしいですか？"), TMsgButtons::YesNo,
                        TMsgResult::No) == TMsgResult::Yes;
}

void TDravo50AF::RunHandler(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const ECaseStoreError& e) {
    // The store's own messages say what to do; the case stays open in the wizard.
    ShowError(QString::fromUtf8(e.what()));
  } catch (...) {
    HandleException(std::current_exception());
  }
}

void TDravo50AF::CopyToRecalc() {
  CopyHistoryRows(HistoryRows, RecalcRows);
}

void TDravo50AF::SortAndRefillHistory() {
  // Rows are run and stored in date order; a list left out of order (generated repayments beside
  // typed rows, a row committed from the date or amount column) would give negative day counts.
  SortHistoryRows(HistoryRows, CheckBox3->isChecked());
  THistoryInput& input = HistoryPage->Input;
  input.ClearGridRows();
  input.FillGridRows();
  input.UpdateTotals();
}

void TDravo50AF::NextBtnClick() {
  RunHandler([this] {
    switch (CurrentPage()) {
      case PageStart:
        if (RadioButton6->isChecked()) {
          GotoPage(PageNames);
        } else if (RadioButton3->isChecked()) {
          SortAndRefillHistory();
          CopyToRecalc();
          RunLenderGrid();
          GotoPage(PageLender);
        } else if (RadioButton4->isChecked()) {
          GotoPage(PageNames);
        } else if (RadioButton5->isChecked()) {
          DeleteCase();
        }
        break;
      case PageNames:
        KeyPreview = true;
        GotoPage(PageStartDate);
        break;
      case PageStartDate:
        if (!ConfirmStartDateAgainstRows()) return;
        GotoPage(PageOpening);
        break;
      case PageOpening:
        KeyPreview = true;
        GotoPage(PageTerms);
        break;
      case PageTerms:
        if (NumEdit10->Value() == 0) {
          ShowWarning(QStringLiteral("【利率】が未入力です。"));
          NumEdit10->setFocus(Qt::OtherFocusReason);
          return;
        }
        HistoryPage->Input.ClearGridRows();
        HistoryPage->Input.FillGridRows();
        HistoryPage->Input.UpdateTotals();
        KeyPreview = false;
        GotoPage(PageHistory);
        break;
      case PageHistory:
        if (!StringGrid2->CommitBeforeLeaving()) return;
        if (HistoryRows.empty()) {
          ShowWarning(QStringLiteral(
              "【借入・返済履歴データ】が未入力です。\r\n履歴データの入力を行って下さい。"));
          return;
        }
        SortAndRefillHistory();
        CopyToRecalc();
        RunLenderGrid();
        GotoPage(PageLender);
        break;
      case PageLender:
        RunRecalcGrid();
        GotoPage(PageRecalc);
        break;
      case PageRecalc:
        // Gone back to the wizard with the input kept when the user chose not to store it.
        if ((RadioButton4->isChecked() || RadioButton6->isChecked()) &&
            !SaveCaseKeepingInput(*this))
          return;
        done(mrYes);
        break;
      default:
        break;
    }
  });
}

void TDravo50AF::DeleteCase() {
  if (ConfirmDiscard(QStringLiteral("データを削除しますか？"), TMsgButtons::YesCancel,
                     TMsgResult::Cancel) != TMsgResult::Yes)
    return;
  setEnabled(false);
  try {
    if (!Loaded) {
      store_.DeleteCase(CaseCode, CaseRecord.Seq);
    } else if (const TCaseCheck found = store_.DeleteCaseIfUnchanged(*Loaded);
               found == TCaseCheck::Deleted) {
      ShowInformation(QString::fromUtf8(kCaseDeletedElsewhere));
    } else if (found == TCaseCheck::Changed) {
      // Deleting what the user has not seen needs a second yes.
      if (ConfirmDiscard(QString::fromUtf8(kCaseChangedElsewhere) +
                             QStringLiteral("\r\nデータを削除しますか？"),
                         TMsgButtons::YesCancel, TMsgResult::Cancel) != TMsgResult::Yes) {
        setEnabled(true);
        return;
      }
      store_.DeleteCase(CaseCode, Loaded->Header.Seq);
    }
  } catch (...) {
    setEnabled(true);
    throw;
  }
  setEnabled(true);
  done(mrCancel);
}

bool TDravo50AF::ConfirmStartDateAgainstRows() {
  const int32_t start = StartDate();
  if (start == 0 || HistoryRows.empty()) return true;
  // The earliest row: a list read from an older store need not be in date order.
  const THistoryRow* first = HistoryRows.front().get();
  for (const auto& r : HistoryRows)
    if (r->Date < first->Date) first = r.get();
  if (!(first->Date < start)) return true;
  const std::string text = "【１件目返済日(" + WesternLongDateNoPad(first->Date) +
                           ")】よりも後の[計算開始年月日]は処理できません。\r\n" +
                           "入力済の[返済履歴データ]を消去しますか？";
  if (ConfirmDiscard(QString::fromStdString(text), TMsgButtons::YesCancel, TMsgResult::Cancel,
                     TMsgIcon::Warning) != TMsgResult::Yes)
    return false;
  THistoryInput& input = HistoryPage->Input;
  input.ClearGridRows();
  HistoryRows.clear();
  // The emptied grid starts again at its first row.
  input.MoveTo(1, 1);
  input.SetLastCommitted(1, 1);
  return true;
}

// ---- Calculation ------------------------------------------------------------------------------

int32_t TDravo50AF::StartDate() const {
  return Edit2->Tag;
}

TFixed TDravo50AF::ContractRate() const {
  return ToFixed(NumEdit10->Value() * FixedScale);
}

THistoryCalcInputs TDravo50AF::CalcInputs() const {
  THistoryCalcInputs in;
  in.Method = std::max(KeisanG->ItemIndex(), 0);
  in.BorrowingDayInterest = CheckBox2->isChecked();
  in.StartDate = StartDate();
  in.OpeningBalance = static_cast<int64_t>(std::trunc(NumEdit1->Value()));
  in.BandReferenceAmount = static_cast<int64_t>(std::trunc(NumEdit3->Value()));
  in.OverpaymentRate = ToFixed(NumEdit2->Value() * FixedScale);
  in.Netting = RadioButton2->isChecked();
  return in;
}

void TDravo50AF::RunLenderGrid() {
  CalcHistoryGrid(CalcInputs(), Grid1, &HistoryRows);
  StringGrid1->Refresh();
}

void TDravo50AF::RunRecalcGrid() {
  CalcHistoryGrid(CalcInputs(), Grid3, &RecalcRows);
  StringGrid3->Refresh();
}

// ---- Start date -------------------------------------------------------------------------------

void TDravo50AF::SetStartDate(int32_t serial) {
  Edit2->Tag = serial;
  if (serial == 0) {
    Edit2->clear();
    Edit2->EditLabel->clear();
    return;
  }
  const QString western = Q(WesternLongDate(serial));
  const QString era = Q(EraLongDate(serial));
  Edit2->setText(UseWesternDates ? western : era);
  Edit2->EditLabel->setText(QStringLiteral("（") + (UseWesternDates ? era : western) +
                            QStringLiteral("）"));
}

void TDravo50AF::Edit2Click() {
  RunHandler([this] {
    TRegIniFile ini(*registry_, Q(RegKey));
    const int kind = ini.ReadInteger(QStringLiteral("CALENDAR"), QStringLiteral("INPUT"), 3);
    const QString kept = Edit2->text();
    const QPoint at = frameGeometry().topLeft() + QPoint(30, 175);
    const QString key = Q(RegKey);
    QString result;
    // CALENDAR\INPUT as the date-input settings dialog writes it and tries it out:
    //   0 calendar opening at the month after the date entered last -> ShowCalendar (key)
    //   1 calendar opening on today's month                         -> ShowCalendar2 (key)
    //   2 keyboard entry in era years                               -> ShowDyginpEX (today)
    //   3 keyboard entry in Western years (the default here)        -> ShowDysinp (key)
    //   anything else asks for no date.
    // 0 and 1 follow the settings dialog, so the calendar the user tried there opens here.
    switch (kind) {
      case 0:
        result = DateInput().ShowCalendar(at.x(), at.y(), key);
        break;
      case 1:
        result = DateInput().ShowCalendar2(at.x(), at.y(), key);
        break;
      case 2: {
        const TYmd t = DecodeDate(Today());
        result = DateInput().ShowDyginpEX(at.x(), at.y(),
                                          QStringLiteral("%1%2%3")
                                              .arg(t.Year, 4, 10, QChar(u'0'))
                                              .arg(t.Month, 2, 10, QChar(u'0'))
                                              .arg(t.Day, 2, 10, QChar(u'0')));
        break;
      }
      case 3:
        result = DateInput().ShowDysinp(at.x(), at.y(), key);
        break;
      default:
        return;
    }
    TDate date = 0;
    // Cancelled, or a text that is no date: the previous date stays.
    if (result.isEmpty() || ParseYyyymmdd(result.toStdString(), date) != 0) {
      Edit2->setText(kept);
      return;
    }
    SetStartDate(static_cast<int32_t>(date));
  });
}

void TDravo50AF::SpeedButton18Click() {
  SetStartDate(0);
}

// ---- Bulk tools and printing ------------------------------------------------------------------

void TDravo50AF::SpeedButton6Click() {
  if (BulkToolHook) RunHandler([this] { BulkToolHook(*this, TBulkTool::RateChange); });
}

void TDravo50AF::SpeedButton7Click() {
  if (BulkToolHook) RunHandler([this] { BulkToolHook(*this, TBulkTool::MonthlyRepayments); });
}

void TDravo50AF::SpeedButton3Click() {
  if (BulkToolHook) RunHandler([this] { BulkToolHook(*this, TBulkTool::RangeDelete); });
}

void TDravo50AF::SpeedButton5Click() {
  if (PrintHook) RunHandler([this] { PrintHook(*this, true); });
}

void TDravo50AF::SpeedButton1Click() {
  if (PrintHook) RunHandler([this] { PrintHook(*this, false); });
}

void TDravo50AF::PlaceBulkDialog(QWidget& dialog) const {
  const QRect me = frameGeometry();
  const QRect it = dialog.frameGeometry();
  dialog.move(me.right() - it.width() + 1, me.bottom() - 30 - it.height() + 1);
}

// ---- Keys -------------------------------------------------------------------------------------

bool TDravo50AF::FormKeyDown(QKeyEvent* event) {
  if (!KeyPreview) return false;
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return false;
  QWidget* focus = QApplication::focusWidget();
  if (focus && (focus == Memo1 || Memo1->isAncestorOf(focus))) return false;
  focusNextChild();
  return true;
}

bool TDravo50AF::eventFilter(QObject* watched, QEvent* event) {
  // The key reaches the form once, from the control that has the focus.
  if (event->type() == QEvent::KeyPress && watched == QApplication::focusWidget() &&
      FormKeyDown(static_cast<QKeyEvent*>(event)))
    return true;
  return QDialog::eventFilter(watched, event);
}

void TDravo50AF::keyPressEvent(QKeyEvent* event) {
  if (FormKeyDown(event)) return;
  if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
    Help().ShowContents();
    return;
  }
  // Escape reaches reject(), which asks before discarding input as キャンセル does.
  QDialog::keyPressEvent(event);
}

// ---- Picture ----------------------------------------------------------------------------------

QPixmap TDravo50AF::WizardPicture() {
  // A ledger page with a falling balance line and a yen sign.
  QPixmap pm(200, 260);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, 260);
  sky.setColorAt(0, QColor(0x2E, 0x5C, 0x8A));
  sky.setColorAt(1, QColor(0x9C, 0xC3, 0xE6));
  p.setBrush(sky);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(0, 0, 200, 260), 12, 12);
  // Ledger sheet.
  p.setBrush(QColor(0xFA, 0xF8, 0xF0));
  p.setPen(QPen(QColor(0x55, 0x55, 0x55), 1.5));
  p.drawRect(QRectF(30, 40, 140, 180));
  p.setPen(QPen(QColor(0xB0, 0xC4, 0xDE), 1));
  for (int y = 60; y < 220; y += 16) p.drawLine(QPointF(36, y), QPointF(164, y));
  p.drawLine(QPointF(80, 44), QPointF(80, 216));
  // Balance falling to zero and below.
  QPainterPath path;
  path.moveTo(40, 70);
  path.lineTo(70, 95);
  path.lineTo(100, 130);
  path.lineTo(130, 165);
  path.lineTo(160, 205);
  p.setPen(QPen(QColor(0xC0, 0x30, 0x30), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
  // Yen sign in a coin.
  p.setPen(QPen(QColor(0x8A, 0x6D, 0x1E), 2));
  p.setBrush(QColor(0xF2, 0xC9, 0x4C));
  p.drawEllipse(QPointF(150, 60), 26, 26);
  p.setPen(QPen(QColor(0x5A, 0x45, 0x10), 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(140, 46), QPointF(150, 60));
  p.drawLine(QPointF(160, 46), QPointF(150, 60));
  p.drawLine(QPointF(150, 60), QPointF(150, 76));
  p.drawLine(QPointF(141, 62), QPointF(159, 62));
  p.drawLine(QPointF(141, 69), QPointF(159, 69));
  return pm;
}

// ---- Case store -------------------------------------------------------------------------------

namespace {

std::string FailureReasonOf(const ICaseStore& store, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return store.FailureReason(e);
  } catch (...) {
    return "不明なエラー";
  }
}

bool NeedsRepair(const ICaseStore& store, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return store.NeedsRepair(e);
  } catch (...) {
    return false;
  }
}

// AfterRepair: the save follows the repair of a table that refused it, which may have lost the
// case: that is no other machine's doing.
bool StoreCase(TDravo50AF& form, bool afterRepair) {
  TStoredCase c;
  TStoredCaseHeader& h = c.Header;
  h.Code = CaseCode;
  h.Seq = form.CaseRecord.Seq;
  h.Name = form.LabeledEdit2->text().toStdString();
  h.GyosyaName = form.LabeledEdit1->text().toStdString();
  h.Biko = form.LabeledEdit3->text().toStdString();
  h.Riritsu = static_cast<double>(form.NumEdit10->Value());
  h.KabaraiRiritsu = static_cast<double>(form.NumEdit2->Value());
  h.StartKari = static_cast<int32_t>(std::trunc(form.NumEdit1->Value()));
  h.HikiRiritu = static_cast<int32_t>(std::trunc(form.NumEdit3->Value()));
  h.NowZan = form.CaseRecord.CurrentBalance();
  h.HikinaosigoZan = 0;
  h.KeisanKind = std::max(form.KeisanG->ItemIndex(), 0);
  h.StartDay = form.StartDate();
  h.SyonitiUmu = form.CheckBox2->isChecked();
  h.SeisanKind = form.RadioButton2->isChecked() ? 0 : 1;
  h.CheckBox = form.CheckBox3->isChecked() ? 1 : 0;
  int32_t seqNo = 0;
  for (const auto& r : form.HistoryRows) {
    c.Rows.push_back(
        {seqNo++, r->Date, r->Borrowed, r->Repaid, static_cast<double>(r->Rate) / FixedScale});
  }
  // A new case gets its number from the store, so that a case another machine stored since the
  // list was filled is never overwritten; the record follows it for the main window.
  // What is stored now, as the store reads it back (texts cut to their fields). The case is
  // committed by then: storing it again would add it twice or meet the user's own save as a
  // change made elsewhere.
  auto stored = [&] {
    try {
      form.Loaded = form.Store().LoadCase(CaseCode, form.CaseRecord.Seq);
    } catch (...) {
      throw ECaseSavedUnread(FailureReasonOf(form.Store(), std::current_exception()));
    }
    return true;
  };
  auto addAsNew = [&] {
    form.Store().AddCase(c);
    form.CaseRecord.Seq = c.Header.Seq;
    return stored();
  };
  if (form.RadioButton6->isChecked()) return addAsNew();
  if (!form.Loaded) {
    form.Store().SaveCase(c);
    return true;
  }
  TStoredCase seen = *form.Loaded;
  for (;;) {
    const TCaseCheck found = form.Store().SaveCaseIfUnchanged(c, seen);
    if (found == TCaseCheck::Unchanged) return stored();
    switch (AskCaseConflict(found, afterRepair)) {
      case TMsgResult::Yes:
        return addAsNew();
      case TMsgResult::No:
        // Over what is stored now; checked again in case it changes once more.
        if (found == TCaseCheck::Changed) continue;
        return false;
      default:
        return false;
    }
  }
}

}  // namespace

bool SaveCase(TDravo50AF& form) {
  return StoreCase(form, false);
}

bool SaveCaseKeepingInput(TDravo50AF& form) {
  const QString folder = QDir::toNativeSeparators(QString::fromStdString(form.Store().Folder()));
  bool repairTried = false;
  for (;;) {
    QString reason;
    std::exception_ptr error;
    try {
      return StoreCase(form, repairTried);
    } catch (const ECaseSavedUnread& e) {
      // Stored: the wizard closes as after any save and the main window reads its list again.
      ShowWarning(
          QString::fromUtf8(kCaseSavedUnreadMessage).arg(folder, QString::fromStdString(e.what())));
      return true;
    } catch (const ECaseStoreError& e) {
      ShowError(QString::fromUtf8(e.what()));
      return false;
    } catch (...) {
      error = std::current_exception();
      reason = QString::fromStdString(FailureReasonOf(form.Store(), error));
    }
    if (NeedsRepair(form.Store(), error)) {
      // The program's handler mends the table as the start-up check does (or tells a client to
      // start the program on the server) and names the cases it lost; then the case is saved.
      if (!repairTried) {
        repairTried = true;
        HandleException(error);
        continue;
      }
      // Still refused: a retry would meet the same refusal until the table is repaired.
      ShowError(QString::fromUtf8(kCaseSaveRefusedMessage).arg(folder, reason));
      return false;
    }
    // Only a store that failed before its commit gets here; it is left as it was, so trying
    // again is safe.
    TMsgQuestion q;
    q.Buttons = TMsgButtons::OkCancel;
    q.Default = TMsgResult::Cancel;
    q.Captions = {"再試行(&R)", "キャンセル(&C)"};
    const QString text = QString::fromUtf8(kCaseSaveFailedMessage).arg(folder, reason);
    if (Messages().Ask(text.toStdString(), "", TMsgIcon::Error, q) != TMsgResult::Ok) return false;
  }
}

TMsgResult AskCaseConflict(TCaseCheck found, bool lostToRepair) {
  const bool deleted = found == TCaseCheck::Deleted;
  TMsgQuestion q;
  q.Buttons = deleted ? TMsgButtons::YesCancel : TMsgButtons::YesNoCancel;
  q.Default = TMsgResult::Cancel;
  q.Captions = {"別の事案として保存(&S)"};
  if (!deleted) q.Captions.push_back("上書き(&O)");
  q.Captions.push_back("キャンセル(&C)");
  const char* text = !deleted       ? kCaseChangedElsewhere
                     : lostToRepair ? kCaseLostToRepair
                                    : kCaseDeletedElsewhere;
  return Messages().Ask(text, "", TMsgIcon::Warning, q);
}

bool LoadCase(TDravo50AF& form, const T_SAIKEN_DATA_REC_NINI& record) {
  std::optional<TStoredCase> found = form.Store().LoadCase(CaseCode, record.Seq);
  form.Loaded = found;
  if (!found) {
    form.RadioButton6->setChecked(true);
    for (QRadioButton* r : {form.RadioButton3, form.RadioButton4, form.RadioButton5})
      r->setEnabled(false);
    form.LabeledEdit1->clear();
    form.LabeledEdit2->clear();
    form.MarkUnchanged();
    return false;
  }
  const TStoredCaseHeader& h = found->Header;
  form.RadioButton3->setChecked(true);
  form.RadioButton6->setEnabled(false);
  form.LabeledEdit1->setText(QString::fromStdString(h.GyosyaName));
  form.LabeledEdit2->setText(QString::fromStdString(h.Name));
  form.LabeledEdit3->setText(QString::fromStdString(h.Biko));
  form.NumEdit1->SetValue(h.StartKari);
  form.NumEdit3->SetValue(h.HikiRiritu);
  form.SetStartDate(h.StartDay);
  form.NumEdit10->SetValue(h.Riritsu);
  form.NumEdit2->SetValue(h.KabaraiRiritsu);
  form.KeisanG->SetItemIndex(h.KeisanKind);
  form.CheckBox2->setChecked(h.SyonitiUmu);
  (h.SeisanKind != 0 ? form.RadioButton1 : form.RadioButton2)->setChecked(true);
  form.CheckBox3->setChecked(h.CheckBox == 1);
  for (const TStoredHistoryRow& s : found->Rows) {
    auto r = std::make_unique<THistoryRow>();
    r->Date = std::trunc(s.Date);
    r->InputOrder = s.SeqNo;
    r->Borrowed = s.Kariire;
    r->Repaid = s.Hensai;
    r->Rate = ToFixed(static_cast<long double>(s.Riritsu) * FixedScale);
    form.HistoryRows.push_back(std::move(r));
  }
  form.MarkUnchanged();
  return true;
}

}  // namespace tessary
