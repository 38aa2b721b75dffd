#pragma once
// The magnifier: a small sizeable tool window showing part of the preview's page at full size.
#include <QImage>
#include <QLabel>
#include <QWidget>

namespace tessary {

class TDraPRV2F : public QWidget {
 public:
  explicit TDraPRV2F(QWidget* owner);
  QLabel* Image2;

  // Image2 shows this part of the page (it fills the window, so its size is the area's).
  void ShowArea(const QImage& area);
  QSize AreaSize() const { return Image2->size(); }
};

}  // namespace tessary
