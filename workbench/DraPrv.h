#pragma once
// The print preview: shows page images already rendered by the statement printing or the
// screen print, zooms in fixed steps, pages through the pages, magnifies a part of the page in
// a small tool window, copies a page to the clipboard, and closes with "print" (Accepted) or
// "close" (Rejected).
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <vector>

class QLineEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QToolButton;
class QWidget;

namespace tessary {

class TDraPRV2F;

// The page images a preview shows (0-based); may draw them on demand.
class TPreviewPages {
 public:
  virtual ~TPreviewPages() = default;
  virtual int Count() const = 0;
  virtual QSize PageSize() const = 0;
  virtual QImage Page(int index) = 0;
};

// Pages held as images.
class THeldPages : public TPreviewPages {
 public:
  explicit THeldPages(std::vector<QImage> pages) : pages_(std::move(pages)) {}
  int Count() const override { return static_cast<int>(pages_.size()); }
  QSize PageSize() const override { return pages_.empty() ? QSize() : pages_.front().size(); }
  QImage Page(int index) override {
    return index >= 0 && index < Count() ? pages_[index] : QImage();
  }

 private:
  std::vector<QImage> pages_;
};

class TDraPRVF;

// The stretched page image; passes its mouse to the form's handlers.
class TPreviewImage : public QLabel {
 public:
  TPreviewImage(TDraPRVF& form, QWidget* parent);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  TDraPRVF& form_;
};

class TDraPRVF : public QDialog {
 public:
  explicit TDraPRVF(QWidget* owner = nullptr);
  ~TDraPRVF() override;

  // What the caller fills before showing: the pages (not owned), the zoom steps, the image's
  // starting size and the zoom text. The first page becomes current.
  void SetPreview(TPreviewPages* pages, QSize zoomStep, QSize imageSize, const QString& zoomText);

  QPushButton* SBClose;
  QPushButton* PrintBtn;
  QToolButton* NormalBtn;
  QLineEdit* Edit1;
  QToolButton* UpBtn;
  QToolButton* DownBtn;
  QToolButton* GlassBtn;
  QToolButton* SaveBtn;
  QWidget* PagePanel;
  QSpinBox* SpinEdit1;
  QLineEdit* TotalEdit;
  QScrollArea* ScrollBox1;
  TPreviewImage* Image1;

  void FormShow();
  void UpBtnClick();
  void DownBtnClick();
  void NormalBtnClick();
  void SpinEdit1Change();
  void GlassBtnClick();
  void Image1MouseDown(QPoint point);
  void Image1MouseMove(QPoint point);
  void SaveBtnClick();
  void PrintBtnClick();
  void SBCloseClick();

  // The page shown, 0-based, and its image.
  int CurrentPage() const { return current_; }
  const QImage& CurrentImage() const { return currentImage_; }
  // Magnifier mode (Image1's cursor number 6).
  bool MagnifierMode() const { return image1Cursor_ == kMagnifierCursor; }
  // The magnifier window, null until the magnifier was first used.
  TDraPRV2F* Magnifier() const { return magnifier_; }
  // The part of the page the magnifier shows for a point of Image1.
  QRect MagnifiedArea(QPoint point) const;

  static constexpr int kMagnifierCursor = 6;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void done(int result) override;

 private:
  void SetCurrentPage(int index);
  void Render();
  void ShowZoom();
  void CopyMagnifiedArea(QPoint point);
  void SetMagnifierMode(bool on);

  TPreviewPages* pages_ = nullptr;
  int current_ = 0;
  QImage currentImage_;
  QSize zoomStep_;
  int tag_ = 0;
  int image1Cursor_ = 0;
  TDraPRV2F* magnifier_ = nullptr;  // owned by this form
};

}  // namespace tessary
