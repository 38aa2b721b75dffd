#pragma once
// The history input grid widget (StringGrid2) and the history page around it: the grid, its
// totals, the same-day order check box and the note memo. The grid takes its keys and clicks
// itself, so that Tab, Enter and Down commit a row and move on exactly as the input rules say,
// and edits a cell in its own in-place editor (masked for the date column).
#include <QLineEdit>
#include <QTableView>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "workbench/HistoryInput.h"
#include "workbench/NumEdit.h"

class QCheckBox;
class QPainter;
class QPlainTextEdit;

namespace tessary {

class THistoryInputModel;

class THistoryInputGrid : public QTableView {
  Q_OBJECT

 public:
  explicit THistoryInputGrid(THistoryInput& Input, QWidget* Parent = nullptr);
  ~THistoryInputGrid() override;

  THistoryInput& Input() { return input_; }

  // The in-place editor; visible only while a cell is being edited.
  QLineEdit* Editor() const { return editor_; }
  bool Editing() const;
  // Opens the editor on the current cell with the cell's text selected.
  void ShowEditor();
  // Closes the editor; its text is already in the cell.
  void HideEditor();
  // Before the page is left: commits what the current row shows but does not store, as Tab does.
  // False when it could not be stored (the user has been told why; the cell keeps its text).
  bool CommitBeforeLeaving();

  // Screen rectangle of a grid cell (Col 0-4, Row 1-999) in viewport coordinates.
  QRect CellRect(int Col, int Row) const;

  // Draws one cell: the row-number column on the fixed colour and centred, the date left and
  // the other columns right-aligned 4 pixels from the edge, all vertically centred.
  void StringGrid2DrawCell(QPainter& Painter, int Col, int Row, const QRect& Rect,
                           bool Focused) const;

  // Qt input mask for a mask text of the form "00/00/00;1;*".
  static QString QtInputMask(const std::string& EditMask);

  // Runs a handler of the grid; a failure it raises (a cell that cannot be converted) is
  // reported in a message box and leaves everything as it was.
  void RunHandler(const std::function<void()>& Handler);

 protected:
  bool event(QEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void currentChanged(const QModelIndex& Current, const QModelIndex& Previous) override;
  // The grid's own navigation stops at the first free row.
  QModelIndex moveCursor(CursorAction Action, Qt::KeyboardModifiers Modifiers) override;
  void scrollContentsBy(int Dx, int Dy) override;

 private:
  void SyncFromInput();
  void PlaceEditor();
  void WriteBackEditor();
  bool EditorKey(QKeyEvent* Event);

  THistoryInput& input_;
  std::unique_ptr<THistoryInputModel> model_;
  QLineEdit* editor_ = nullptr;
  int editCol_ = 0, editRow_ = 0;
  std::string editOriginal_;
  bool syncing_ = false;
  bool writingBack_ = false;
  bool forwarding_ = false;
};

// Page 3 of the wizard below its heading: StringGrid2 with the totals NumEdit4 (borrowed) and
// NumEdit5 (repaid) under their columns, CheckBox3 and the note Memo1. The rows belong to the
// wizard; ButtonArea is left for the wizard's bulk buttons.
class THistoryInputPage : public QWidget {
  Q_OBJECT

 public:
  explicit THistoryInputPage(THistoryRowList& Rows, QWidget* Parent = nullptr);
  ~THistoryInputPage() override;

  THistoryInput Input;
  THistoryInputGrid* StringGrid2 = nullptr;
  TNumEdit* NumEdit4 = nullptr;
  TNumEdit* NumEdit5 = nullptr;
  QCheckBox* CheckBox3 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QWidget* ButtonArea = nullptr;

  // Shows the sums of borrowed and repaid amounts.
  void SetTotals(int64_t Borrowed, int64_t Repaid);
  // Re-sorts by the chosen same-day order and refills (the check box's click).
  void CheckBox3Click();
};

}  // namespace tessary
