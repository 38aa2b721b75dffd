/*
 * Builds the preview dialog and turns its buttons, spin box and mouse into changes of one page
 * image. The size of Image1 is the zoom state: the zoom handlers resize the label, then Render
 * scales currentImage_ to fit it. Page changes go through SetCurrentPage, which keeps index and
 * image in step but draws nothing, so Render has to follow. Presses and moves on Image1 come back
 * to the form, are mapped to page pixels and feed the magnifier. SetPreview has to run before the
 * first show, because FormShow sets up the page panel just once.
 */
#include "workbench/DraPrv.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "workbench/DraPrv2.h"
#include "workbench/Messages.h"

namespace tessary {

namespace {

QToolButton* ToolButton(QWidget* parent, const char* name, const QString& text,
                        const QString& hint) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setText(text);
  b->setToolTip(hint);
  // Without focus, a click here leaves the keyboard where it was.
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

QLineEdit* ReadOnlyEdit(QWidget* parent, const char* name, const QString& text, const QString& hint,
                        int width) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  e->setReadOnly(true);
  e->setText(text);
  e->setToolTip(hint);
  e->setFixedWidth(width);
  e->setAlignment(Qt::AlignRight);
  return e;
}

}  // namespace

TPreviewImage::TPreviewImage(TDraPRVF& form, QWidget* parent) : QLabel(parent), form_(form) {
  setObjectName(QStringLiteral("Image1"));
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setScaledContents(false);
}

void TPreviewImage::mousePressEvent(QMouseEvent* event) {
  // The pixmap sits at the label's top left corner unscaled by the label, so event positions are
  // also positions in the stretched image.
  form_.Image1MouseDown(event->position().toPoint());
  QLabel::mousePressEvent(event);
}

void TPreviewImage::mouseMoveEvent(QMouseEvent* event) {
  form_.Image1MouseMove(event->position().toPoint());
  QLabel::mouseMoveEvent(event);
}

TDraPRVF::TDraPRVF(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("DraPRVF"));
  setWindowTitle(QStringLiteral("印刷プレビュー"));
  setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xD4, 0xD0, 0xC8));  // 13161684 as a Windows BGR value
  setPalette(pal);

  auto* top = new QWidget(this);
  top->setObjectName(QStringLiteral("Panel1"));
  top->setAutoFillBackground(true);
  QPalette grey = top->palette();
  grey.setColor(QPalette::Window, QColor(0xC0, 0xC0, 0xC0));
  top->setPalette(grey);
  auto* bar = new QHBoxLayout(top);
  bar->setContentsMargins(4, 4, 4, 4);

  SBClose = new QPushButton(QStringLiteral("閉じる(&C)"), top);
  SBClose->setObjectName(QStringLiteral("SBClose"));
  SBClose->setToolTip(QStringLiteral("画面を閉じる"));
  PrintBtn = new QPushButton(QStringLiteral("印刷(&P)"), top);
  PrintBtn->setObjectName(QStringLiteral("PrintBtn"));
  for (QPushButton* b : {SBClose, PrintBtn}) b->setAutoDefault(false);
  NormalBtn = ToolButton(top, "NormalBtn", QStringLiteral("1:1"), QStringLiteral("実寸表示(F6)"));
  Edit1 = ReadOnlyEdit(top, "Edit1", QStringLiteral("25％"), QStringLiteral("表示ｻｲｽﾞ"), 56);
  UpBtn = ToolButton(top, "UpBtn", QStringLiteral("＋"), QStringLiteral("拡大(F7)"));
  DownBtn = ToolButton(top, "DownBtn", QStringLiteral("－"), QStringLiteral("縮小(F8)"));
  GlassBtn = ToolButton(top, "GlassBtn", QStringLiteral("◎"), QStringLiteral("一部を拡大表示(F9)"));
  GlassBtn->setCheckable(true);
  SaveBtn = ToolButton(top, "SaveBtn", QStringLiteral("保存"), QStringLiteral("画像をﾌｧｲﾙに保存"));
  // Hidden, but its handler stays reachable through the Ctrl+Shift+S shortcut below.
  SaveBtn->setVisible(false);

  PagePanel = new QWidget(top);
  PagePanel->setObjectName(QStringLiteral("PagePanel"));
  auto* pageBar = new QHBoxLayout(PagePanel);
  pageBar->setContentsMargins(0, 0, 0, 0);
  pageBar->addWidget(new QLabel(QStringLiteral("P."), PagePanel));
  SpinEdit1 = new QSpinBox(PagePanel);
  SpinEdit1->setObjectName(QStringLiteral("SpinEdit1"));
  SpinEdit1->setToolTip(QStringLiteral("現在の表示ﾍﾟｰｼﾞ（↑と↓で増減）"));
  // The value stays 0 until FormShow finds at least two pages; the handlers take 0 as "no page
  // chosen here" and keep the current one.
  SpinEdit1->setRange(0, 0);
  // Pages are chosen with the arrows only, never typed.
  SpinEdit1->findChild<QLineEdit*>()->setReadOnly(true);
  pageBar->addWidget(SpinEdit1);
  pageBar->addWidget(new QLabel(QStringLiteral("／"), PagePanel));
  TotalEdit = ReadOnlyEdit(PagePanel, "TotalEdit", QString(), QStringLiteral("総ﾍﾟｰｼﾞ数"), 40);
  pageBar->addWidget(TotalEdit);

  bar->addWidget(SBClose);
  bar->addWidget(PrintBtn);
  bar->addSpacing(8);
  bar->addWidget(NormalBtn);
  bar->addWidget(Edit1);
  bar->addWidget(UpBtn);
  bar->addWidget(DownBtn);
  bar->addWidget(GlassBtn);
  bar->addWidget(SaveBtn);
  bar->addSpacing(8);
  bar->addWidget(PagePanel);
  bar->addStretch(1);

  ScrollBox1 = new QScrollArea(this);
  ScrollBox1->setObjectName(QStringLiteral("ScrollBox1"));
  ScrollBox1->setAlignment(Qt::AlignCenter);
  ScrollBox1->setWidgetResizable(false);
  // Created without a parent because setWidget takes ownership, so the label goes with the form it
  // refers to.
  Image1 = new TPreviewImage(*this, nullptr);
  ScrollBox1->setWidget(Image1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(top);
  layout->addWidget(ScrollBox1, 1);
  resize(527, 390);

  connect(SBClose, &QPushButton::clicked, this, [this] { SBCloseClick(); });
  connect(PrintBtn, &QPushButton::clicked, this, [this] { PrintBtnClick(); });
  connect(NormalBtn, &QToolButton::clicked, this, [this] { NormalBtnClick(); });
  connect(UpBtn, &QToolButton::clicked, this, [this] { UpBtnClick(); });
  connect(DownBtn, &QToolButton::clicked, this, [this] { DownBtnClick(); });
  connect(GlassBtn, &QToolButton::clicked, this, [this] { GlassBtnClick(); });
  connect(SaveBtn, &QToolButton::clicked, this, [this] { SaveBtnClick(); });
  connect(SpinEdit1, &QSpinBox::valueChanged, this, [this] { SpinEdit1Change(); });
  auto* save = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), this);
  connect(save, &QShortcut::activated, this, [this] { SaveBtnClick(); });

  // The form sees keys before its controls, so that Enter never reaches a button.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
}

TDraPRVF::~TDraPRVF() = default;

// The pages object has to outlive its use here, since later page changes fetch from it again. With
// no pages the image is null and Render clears the label.
void TDraPRVF::SetPreview(TPreviewPages* pages, QSize zoomStep, QSize imageSize,
                          const QString& zoomText) {
  pages_ = pages;
  zoomStep_ = zoomStep;
  current_ = 0;
  currentImage_ = pages_ && pages_->Count() > 0 ? pages_->Page(0) : QImage();
  // Resized before Render, which reads its target size from the label.
  Image1->setFixedSize(imageSize);
  Edit1->setText(zoomText);
  Render();
}

void TDraPRVF::SetCurrentPage(int index) {
  // An index out of range is ignored, and the previous page and image stay together.
  if (!pages_ || index < 0 || index >= pages_->Count()) return;
  current_ = index;
  currentImage_ = pages_->Page(index);
}

// Scales from the full page image each time, so repeated zooming does not add up losses. Ignoring
// the aspect ratio makes the picture fill the label exactly, which MagnifiedArea relies on when it
// maps each axis by its own ratio.
void TDraPRVF::Render() {
  const QSize size = Image1->size();
  if (currentImage_.isNull() || size.isEmpty()) {
    Image1->clear();
    return;
  }
  Image1->setPixmap(QPixmap::fromImage(
      currentImage_.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

// Whole percent of the page width, rounded down: a label 620 wide for a page of 2480 gives 62000 /
// 2480 = 25. A null image has width 0 and would divide by zero.
void TDraPRVF::ShowZoom() {
  const int pageWidth = currentImage_.width();
  if (pageWidth <= 0) return;
  Edit1->setText(QString::number(Image1->width() * 100 / pageWidth) + QStringLiteral("％"));
}

void TDraPRVF::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TDraPRVF::FormShow() {
  // Shown again after a cancelled print dialog: the page panel stays as it is.
  if (tag_ != 0) return;
  const int count = pages_ ? pages_->Count() : 0;
  if (count < 2) {
    PagePanel->setVisible(false);
    PagePanel->setEnabled(false);
  } else {
    // Raising the range from 0 to 1 changes the value; unblocked, that would fetch and draw the
    // first page a second time.
    const QSignalBlocker block(SpinEdit1);
    SpinEdit1->setRange(1, count);
    SpinEdit1->setValue(1);
    TotalEdit->setText(QString::number(count));
  }
  tag_ = 1;
}

void TDraPRVF::UpBtnClick() {
  Image1->setFixedSize(Image1->width() + zoomStep_.width(), Image1->height() + zoomStep_.height());
  Render();
  ShowZoom();
  // At full width or beyond, zooming in and the magnifier end: with a page 800 wide and a step of
  // 200, the click from 600 to 800 disables both.
  if (Image1->width() >= currentImage_.width()) {
    SetMagnifierMode(false);
    UpBtn->setEnabled(false);
    GlassBtn->setEnabled(false);
  }
  DownBtn->setEnabled(true);
}

void TDraPRVF::DownBtnClick() {
  // The floor of 1 keeps the label from becoming empty, as the height may run out before the width
  // does.
  Image1->setFixedSize(std::max(1, Image1->width() - zoomStep_.width()),
                       std::max(1, Image1->height() - zoomStep_.height()));
  Render();
  ShowZoom();
  // One step or less is left, so another click would have nothing to take away.
  if (Image1->width() <= zoomStep_.width()) DownBtn->setEnabled(false);
  UpBtn->setEnabled(true);
  GlassBtn->setEnabled(true);
}

void TDraPRVF::NormalBtnClick() {
  if (SpinEdit1->value() > 0) SetCurrentPage(SpinEdit1->value() - 1);
  Image1->setFixedSize(currentImage_.size());
  Render();
  Edit1->setText(QStringLiteral("100％"));
  UpBtn->setEnabled(false);
  SetMagnifierMode(false);
  GlassBtn->setEnabled(false);
  DownBtn->setEnabled(true);
}

void TDraPRVF::SpinEdit1Change() {
  if (SpinEdit1->value() < 1) return;
  // The spin box counts from 1 and the pages from 0: value 3 shows Page(2), stretched to the
  // label's present size.
  SetCurrentPage(SpinEdit1->value() - 1);
  Render();
}

// Sets the button from the mode, so the two agree even when a zoom handler ends the mode. An open
// magnifier window is not touched.
void TDraPRVF::SetMagnifierMode(bool on) {
  image1Cursor_ = on ? kMagnifierCursor : 0;
  const QSignalBlocker block(GlassBtn);
  GlassBtn->setChecked(on);
}

void TDraPRVF::GlassBtnClick() {
  // The click has already toggled the checkable button, so the mode is asked, not the button.
  if (!MagnifierMode()) {
    SetMagnifierMode(true);
    return;
  }
  SetMagnifierMode(false);
  // Closing merely hides the window; the pointer stays valid and the next press shows it again.
  if (magnifier_) magnifier_->close();
}

// Centres the area on the page pixel under the point. For a page of 2000x3000 shown at 500x750,
// point (100, 75) is page pixel (400, 300), and an area of 226x130 starts at (287, 235). At x =
// 499 the centre would be 1996, so left is held at 2000 - 226 = 1774. A page narrower than the
// area gives left 0.
QRect TDraPRVF::MagnifiedArea(QPoint point) const {
  const QSize page = currentImage_.size();
  const QSize image = Image1->size();
  const QSize area = magnifier_ ? magnifier_->AreaSize() : QSize(226, 130);
  if (image.isEmpty() || page.isEmpty()) return {};
  const int x = point.x() * page.width() / image.width();
  const int y = point.y() * page.height() / image.height();
  // Never beyond the page: the last columns and rows are shown at the right and bottom edges.
  const int left = std::max(0, std::min(x - area.width() / 2, page.width() - area.width()));
  const int top = std::max(0, std::min(y - area.height() / 2, page.height() - area.height()));
  return {QPoint(left, top), area};
}

// The caller makes sure magnifier_ exists; it is used here without a check.
void TDraPRVF::CopyMagnifiedArea(QPoint point) {
  const QRect area = MagnifiedArea(point);
  if (area.isEmpty()) return;
  magnifier_->ShowArea(currentImage_.copy(area));
}

void TDraPRVF::Image1MouseDown(QPoint point) {
  if (!MagnifierMode()) return;
  if (!magnifier_) magnifier_ = new TDraPRV2F(this);
  // Filled before it is shown, so the window does not appear empty.
  CopyMagnifiedArea(point);
  magnifier_->show();
}

void TDraPRVF::Image1MouseMove(QPoint point) {
  // The mode can be on before the first press has created the window.
  if (!MagnifierMode() || !magnifier_) return;
  CopyMagnifiedArea(point);
}

void TDraPRVF::SaveBtnClick() {
  if (SpinEdit1->value() > 0) SetCurrentPage(SpinEdit1->value() - 1);
  // The clipboard gets the page at its full size, not the zoomed picture.
  QGuiApplication::clipboard()->setImage(currentImage_);
  ShowInformation(QStringLiteral("貼り付け完了！！"));
}

void TDraPRVF::PrintBtnClick() {
  done(QDialog::Accepted);
}

void TDraPRVF::SBCloseClick() {
  done(QDialog::Rejected);
}

// Escape and the close box also arrive here through QDialog's reject. The pointer is cleared after
// the delete, so a form shown again creates a new magnifier at the next press.
void TDraPRVF::done(int result) {
  if (magnifier_) {
    magnifier_->close();
    delete magnifier_;
    magnifier_ = nullptr;
  }
  QDialog::done(result);
}

bool TDraPRVF::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Returning true stops the key before the child control sees it; other keys pass on.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
  }
  return QDialog::eventFilter(watched, event);
}

// Covers Enter when the form itself receives the key, where QDialog would otherwise look for a
// default button to press.
void TDraPRVF::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace tessary
