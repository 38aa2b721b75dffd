#include "workbench/HistoryInputGrid.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "workbench/NumEdit.h"
#include "workbench/Utilities.h"
#include "workbench/core/MessageService.h"

namespace tessary {

// Table model over the plain grid: view row r is grid row r + 1; view column c is grid column c.
class THistoryInputModel : public QAbstractTableModel {
 public:
  explicit THistoryInputModel(THistoryInput& input) : input_(input) {}

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : THistoryInput::RowCount - 1;
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : THistoryInput::ColCount;
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    return QString::fromStdString(input_.Cell(index.column(), index.row() + 1));
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) return QString::fromStdString(input_.Cell(section, 0));
    return QString::number(section + 1);
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    // The row-number column is fixed: never current, skipped by the arrow keys.
    if (!index.isValid() || index.column() == 0) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  }
  void AllChanged() { emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1)); }

 private:
  THistoryInput& input_;
};

namespace {

class TCellDelegate : public QStyledItemDelegate {
 public:
  explicit TCellDelegate(THistoryInputGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    bool focused = index == grid_->currentIndex() && grid_->hasFocus();
    grid_->StringGrid2DrawCell(*painter, index.column(), index.row() + 1, option.rect, focused);
  }

 private:
  THistoryInputGrid* grid_;
};

TGridKey GridKeyOf(const QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return TGridKey::Tab;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return TGridKey::Enter;
    case Qt::Key_Down:
      return TGridKey::Down;
    default:
      return TGridKey::None;
  }
}

constexpr int kMargin = 4;

// A full-width character of a number (and the ideographic space) stands for its half-width one,
// as a rate copied from a contract is often written.
QString HalfWidthNumber(const QString& text) {
  return QString::fromStdString(HalfWidthNumberText(text.toStdString()));
}

// The in-place editor takes digits as the numeric edits do: without the input method, so that
// a user whose input method is still on from the names types half-width digits, and with any
// full-width character of a number that reaches it all the same taken as the half-width one.
class TCellEditor : public TClosedImeLineEdit {
 public:
  using TClosedImeLineEdit::TClosedImeLineEdit;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    const QString text = HalfWidthNumber(e->text());
    if (text == e->text()) return QLineEdit::keyPressEvent(e);
    QKeyEvent copy(e->type(), e->key(), e->modifiers(), text, e->isAutoRepeat(),
                   static_cast<quint16>(e->count()));
    QLineEdit::keyPressEvent(&copy);
    e->setAccepted(copy.isAccepted());
  }
  void inputMethodEvent(QInputMethodEvent* e) override {
    if (e->commitString().isEmpty()) return QLineEdit::inputMethodEvent(e);
    QInputMethodEvent copy(e->preeditString(), e->attributes());
    copy.setCommitString(HalfWidthNumber(e->commitString()), e->replacementStart(),
                         e->replacementLength());
    QLineEdit::inputMethodEvent(&copy);
  }
};

}  // namespace

THistoryInputGrid::THistoryInputGrid(THistoryInput& input, QWidget* parent)
    : QTableView(parent), input_(input), model_(std::make_unique<THistoryInputModel>(input)) {
  setObjectName("StringGrid2");
  setModel(model_.get());
  setItemDelegate(new TCellDelegate(this));
  setEditTriggers(NoEditTriggers);
  setSelectionMode(NoSelection);
  setTabKeyNavigation(false);  // Tab is taken in event()
  setWordWrap(false);
  verticalHeader()->hide();
  verticalHeader()->setMinimumSectionSize(10);
  verticalHeader()->setDefaultSectionSize(18);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setMinimumSectionSize(10);
  horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setSectionsClickable(false);
  setColumnWidth(0, 25);
  for (int c = 1; c < THistoryInput::ColCount; ++c) setColumnWidth(c, 80);

  // Typing on the grid opens the editor with the key: the grid takes no input method either.
  setAttribute(Qt::WA_InputMethodEnabled, false);
  editor_ = new TCellEditor(viewport());
  editor_->setObjectName("InplaceEditor");
  editor_->setFrame(false);
  editor_->hide();
  editor_->installEventFilter(this);
  connect(editor_, &QLineEdit::textEdited, this, [this] { WriteBackEditor(); });

  input_.OnChanged = [this] { SyncFromInput(); };
  SyncFromInput();
}

THistoryInputGrid::~THistoryInputGrid() {
  input_.OnChanged = nullptr;
  setModel(nullptr);
}

bool THistoryInputGrid::Editing() const {
  // Hidden only with the page counts as still editing; hidden by us does not.
  return !editor_->isHidden();
}

QRect THistoryInputGrid::CellRect(int col, int row) const {
  return visualRect(model_->index(row - 1, col));
}

QString THistoryInputGrid::QtInputMask(const std::string& editMask) {
  // "mask;save literals;blank": the same digits, with required and optional swapped.
  QString m = QString::fromStdString(editMask);
  QStringList parts = m.split(u';');
  if (parts.isEmpty() || parts[0].isEmpty()) return {};
  QString qt;
  for (QChar c : parts[0]) qt += c == u'0' ? u'9' : c == u'9' ? u'0' : c;
  QChar blank = parts.size() >= 3 && !parts[2].isEmpty() ? parts[2][0] : QChar(u'_');
  return qt + u';' + blank;
}

void THistoryInputGrid::StringGrid2DrawCell(QPainter& painter, int col, int row, const QRect& rect,
                                            bool focused) const {
  bool fixed = col == 0 || row == 0;
  painter.save();
  painter.fillRect(rect, fixed ? palette().color(QPalette::Button) : QColor(Qt::white));
  painter.setPen(Qt::black);
  painter.setFont(font());
  // Fixed cells centred; the date at the left, the numbers at the right, 4 pixels in.
  DrawCellText(painter, QString::fromStdString(input_.Cell(col, row)), rect, fixed ? 0 : kMargin,
               fixed      ? 0
               : col == 1 ? 1
                          : 2);
  if (focused && !fixed) {
    QPen pen(Qt::black, 1, Qt::DotLine);
    painter.setPen(pen);
    painter.drawRect(rect.adjusted(0, 0, -1, -1));
  }
  painter.restore();
}

void THistoryInputGrid::SyncFromInput() {
  if (writingBack_) return;
  // A change from outside the editor (a commit, a refill, a bulk dialog) ends the editing.
  if (Editing()) HideEditor();
  model_->AllChanged();
  QModelIndex want = model_->index(input_.Row() - 1, input_.Col());
  if (currentIndex() != want) {
    syncing_ = true;
    setCurrentIndex(want);
    syncing_ = false;
  }
  scrollTo(want);
  viewport()->update();
}

void THistoryInputGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTableView::currentChanged(current, previous);
  if (syncing_ || !current.isValid()) return;
  if (Editing()) HideEditor();
  syncing_ = true;
  // Only the committing keys and clicks store a cell; any other move puts the stored value back.
  input_.NavigateTo(current.column(), current.row() + 1);
  syncing_ = false;
  // The input may have kept the cursor within reach.
  SyncFromInput();
}

QModelIndex THistoryInputGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
  QModelIndex to = QTableView::moveCursor(action, modifiers);
  if (!to.isValid()) return to;
  const int lastRow = input_.ReachableRows();
  int col = to.column();
  if (col < 1) col = 1;  // the row numbers are never current
  if (to.row() + 1 > lastRow || col != to.column())
    to = model_->index(std::min(to.row() + 1, lastRow) - 1, col);
  return to;
}

void THistoryInputGrid::RunHandler(const std::function<void()>& handler) {
  if (Editing()) HideEditor();
  try {
    handler();
  } catch (const std::exception& e) {
    Messages().Show(e.what(), "", TMsgIcon::Error, TMsgButtons::Ok);
  }
  SyncFromInput();
}

bool THistoryInputGrid::CommitBeforeLeaving() {
  bool stored = false;
  RunHandler([&] { stored = input_.CommitBeforeLeaving(); });
  return stored;
}

void THistoryInputGrid::ShowEditor() {
  int col = input_.Col(), row = input_.Row();
  if (col < 1 || row < 1) return;
  editCol_ = col;
  editRow_ = row;
  editOriginal_ = input_.Cell(col, row);
  editor_->setInputMask(QtInputMask(THistoryInput::StringGrid2GetEditMask(col, row)));
  editor_->setAlignment(col == 1 ? Qt::AlignLeft : Qt::AlignRight);
  editor_->setText(QString::fromStdString(editOriginal_));
  PlaceEditor();
  editor_->show();
  editor_->setFocus(Qt::OtherFocusReason);
  editor_->selectAll();
}

void THistoryInputGrid::HideEditor() {
  if (!Editing()) return;
  // Focus first: hiding a focused widget would pass the focus on with a made-up Tab.
  if (editor_->hasFocus()) setFocus(Qt::OtherFocusReason);
  editor_->hide();
  viewport()->update();
}

void THistoryInputGrid::PlaceEditor() {
  QRect r = CellRect(editCol_, editRow_);
  editor_->setGeometry(r.adjusted(1, 1, -1, -1));
}

void THistoryInputGrid::WriteBackEditor() {
  QString text = editor_->inputMask().isEmpty() ? editor_->text() : editor_->displayText();
  // The mask's blank character stands for an empty position.
  if (!editor_->inputMask().isEmpty()) {
    QChar blank = editor_->inputMask().back();
    text.replace(blank, u' ');
  }
  // A pasted full-width digit passes the date mask as a digit; a pasted rate keeps its point.
  text = HalfWidthNumber(text);
  writingBack_ = true;
  input_.SetCell(editCol_, editRow_, text.toStdString());
  writingBack_ = false;
  model_->AllChanged();
}

void THistoryInputGrid::scrollContentsBy(int dx, int dy) {
  QTableView::scrollContentsBy(dx, dy);
  if (Editing()) PlaceEditor();
}

bool THistoryInputGrid::event(QEvent* e) {
  // Tab belongs to the grid, not to the focus chain.
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      keyPressEvent(k);
      return true;
    }
  }
  return QTableView::event(e);
}

void THistoryInputGrid::keyPressEvent(QKeyEvent* e) {
  // A key the editor did not take comes back here through its parent: it is not ours either.
  if (forwarding_) {
    e->ignore();
    return;
  }
  if (Editing()) {
    // A key that reached the grid while its editor is open belongs to the editor.
    if (EditorKey(e)) return;
    forwarding_ = true;
    QKeyEvent copy(e->type(), e->key(), e->modifiers(), e->text());
    QCoreApplication::sendEvent(editor_, &copy);
    forwarding_ = false;
    return;
  }
  TGridKey key = GridKeyOf(e);
  if (key != TGridKey::None) {
    RunHandler([&] { input_.StringGrid2KeyDown(key); });
    e->accept();
    return;
  }
  if (e->key() == Qt::Key_F2) {
    ShowEditor();
    return;
  }
  if (e->key() == Qt::Key_Escape) {
    // Outside an edit Escape is the dialog's, as on its other pages.
    e->ignore();
    return;
  }
  QString text = e->text();
  bool command = e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (!command && !text.isEmpty() && text[0].isPrint()) {
    // Typing starts editing: the character replaces the cell's text.
    ShowEditor();
    forwarding_ = true;
    QKeyEvent copy(e->type(), e->key(), e->modifiers(), text);
    QCoreApplication::sendEvent(editor_, &copy);
    forwarding_ = false;
    return;
  }
  // The other keys are the grid's own navigation; Up, Left and Right do not commit.
  QTableView::keyPressEvent(e);
}

bool THistoryInputGrid::EditorKey(QKeyEvent* e) {
  TGridKey key = GridKeyOf(e);
  if (key != TGridKey::None) {
    RunHandler([&] { input_.StringGrid2KeyDown(key); });
    return true;
  }
  bool leave = false;
  switch (e->key()) {
    case Qt::Key_Up:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
      leave = true;
      break;
    case Qt::Key_Left:
      leave = !editor_->hasSelectedText() && editor_->cursorPosition() == 0;
      break;
    case Qt::Key_Right:
      leave =
          !editor_->hasSelectedText() && editor_->cursorPosition() >= editor_->displayText().size();
      break;
    case Qt::Key_Escape:
      // Abandons the edit: the cell gets its stored text back.
      HideEditor();
      input_.RestoreStoredCell(editCol_, editRow_);
      return true;
    default:
      return false;
  }
  if (!leave) return false;
  HideEditor();
  QTableView::keyPressEvent(e);
  return true;
}

bool THistoryInputGrid::eventFilter(QObject* watched, QEvent* e) {
  if (watched == editor_) {
    if (e->type() == QEvent::KeyPress && EditorKey(static_cast<QKeyEvent*>(e))) {
      e->accept();  // or the application hands it on to the grid
      return true;
    }
    if (e->type() == QEvent::FocusOut) {
      // Leaving the grid for another control (a button, a dialog) commits nothing: the editing
      // ends and the cell shows its stored value again.
      QWidget* to = QApplication::focusWidget();
      if (to && to != this && to != editor_ && Editing()) {
        editor_->hide();
        input_.RestoreStoredCell(editCol_, editRow_);
      }
    }
  }
  return QTableView::eventFilter(watched, e);
}

void THistoryInputGrid::mousePressEvent(QMouseEvent* e) {
  if (Editing()) HideEditor();
  setFocus(Qt::MouseFocusReason);
  QModelIndex at = indexAt(e->position().toPoint());
  int col = at.isValid() ? at.column() : -1;
  int row = at.isValid() ? at.row() + 1 : -1;
  TGridButton button = e->button() == Qt::RightButton  ? TGridButton::Right
                       : e->button() == Qt::LeftButton ? TGridButton::Left
                                                       : TGridButton::Middle;
  RunHandler([&] { input_.StringGrid2MouseDown(button, col, row); });
  e->accept();
}

void THistoryInputGrid::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
}

void THistoryInputGrid::mouseMoveEvent(QMouseEvent* e) {
  // No range selection: a drag does not move the cursor.
  e->accept();
}

void THistoryInputGrid::mouseDoubleClickEvent(QMouseEvent* e) {
  QModelIndex at = indexAt(e->position().toPoint());
  if (e->button() == Qt::LeftButton && at.isValid() && at.column() == input_.Col() &&
      at.row() + 1 == input_.Row())
    ShowEditor();
  e->accept();
}

// ---- THistoryInputPage ------------------------------------------------------------------------

THistoryInputPage::THistoryInputPage(THistoryRowList& rows, QWidget* parent)
    : QWidget(parent), Input(rows) {
  StringGrid2 = new THistoryInputGrid(Input, this);
  StringGrid2->setMinimumWidth(25 + 4 * 80 + StringGrid2->verticalScrollBar()->sizeHint().width() +
                               2 * StringGrid2->frameWidth());

  NumEdit4 = new TNumEdit(this);
  NumEdit4->setObjectName("NumEdit4");
  NumEdit5 = new TNumEdit(this);
  NumEdit5->setObjectName("NumEdit5");
  for (TNumEdit* e : {NumEdit4, NumEdit5}) {
    // Sums of the list: shown, never typed.
    e->setReadOnly(true);
    e->SetMaxDegits(15);
    e->setFixedWidth(80);
  }

  CheckBox3 = new QCheckBox(QString::fromUtf8(kCheckBox3Caption), this);
  CheckBox3->setObjectName("CheckBox3");
  CheckBox3->setToolTip(QString::fromUtf8(kCheckBox3Hint));

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  QStringList lines;
  for (const auto& l : HistoryMemoLines()) lines << QString::fromStdString(l);
  Memo1->setPlainText(lines.join(u'\n'));

  ButtonArea = new QWidget(this);
  ButtonArea->setObjectName("ButtonArea");

  // Totals under the borrowed and repaid columns.
  auto* totals = new QHBoxLayout;
  totals->setContentsMargins(StringGrid2->frameWidth() + 25 + 80, 0, 0, 0);
  totals->setSpacing(0);
  totals->addWidget(NumEdit4);
  totals->addWidget(NumEdit5);
  totals->addStretch();

  auto* left = new QVBoxLayout;
  left->addWidget(CheckBox3);
  left->addWidget(StringGrid2, 1);
  left->addLayout(totals);

  auto* right = new QVBoxLayout;
  right->addWidget(Memo1, 1);
  right->addWidget(ButtonArea);

  auto* all = new QHBoxLayout(this);
  all->addLayout(left);
  all->addLayout(right, 1);

  Input.OnTotals = [this](int64_t b, int64_t r) { SetTotals(b, r); };
  connect(CheckBox3, &QCheckBox::toggled, this,
          [this](bool on) { Input.SameDayInInputOrder = on; });
  connect(CheckBox3, &QCheckBox::clicked, this, [this] { CheckBox3Click(); });
  SetTotals(0, 0);
}

THistoryInputPage::~THistoryInputPage() {
  // The grid works on Input, which goes before the base class deletes the children.
  delete StringGrid2;
  Input.OnTotals = nullptr;
}

void THistoryInputPage::SetTotals(int64_t borrowed, int64_t repaid) {
  NumEdit4->SetValue(static_cast<long double>(borrowed));
  NumEdit5->SetValue(static_cast<long double>(repaid));
}

void THistoryInputPage::CheckBox3Click() {
  Input.SameDayInInputOrder = CheckBox3->isChecked();
  StringGrid2->RunHandler([this] { Input.CheckBox3Click(); });
}

}  // namespace tessary
