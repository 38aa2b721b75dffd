/*
 * Shows a cut-out of the page pixel for pixel; the label's size, read through AreaSize, decides
 * how much the preview cuts out next.
 */
#include "workbench/DraPrv2.h"

#include <QPixmap>
#include <QVBoxLayout>

namespace tessary {

TDraPRV2F::TDraPRV2F(QWidget* owner) : QWidget(owner, Qt::Tool) {
  setObjectName(QStringLiteral("DraPRV2F"));
  setWindowTitle(QStringLiteral("拡大表示"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  Image2 = new QLabel(this);
  Image2->setObjectName(QStringLiteral("Image2"));
  Image2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Image2->setMinimumSize(1, 1);
  // The window decides the size; the picture never holds it open.
  Image2->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Image2);
  resize(226, 130);
  // The layout has not run before the first show, yet the preview asks for AreaSize by then, so
  // the label gets its size here.
  Image2->resize(226, 130);
}

void TDraPRV2F::ShowArea(const QImage& area) {
  Image2->setPixmap(QPixmap::fromImage(area));
  // Draws at once instead of waiting for the event loop.
  Image2->repaint();
}

}  // namespace tessary
