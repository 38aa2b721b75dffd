/*
 * Paints the icon afresh at each size asked for, a white テ on a rounded blue square, and gathers
 * four sizes into one QIcon.
 */
#include "app/MainIcon.h"

#include <QPainter>

#include "workbench/Fonts.h"

namespace tessary {

QPixmap MainIconPixmap(int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1F, 0x4E, 0x8C));
  p.drawRoundedRect(QRectF(1, 1, size - 2, size - 2), size / 6.0, size / 6.0);
  QFont f = JapaneseFont(QStringLiteral("ＭＳ Ｐゴシック"));
  // Integer arithmetic keeps the pixel size whole: 16 gives 10, 48 gives 30.
  f.setPixelSize(size * 5 / 8);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("テ"));
  return pm;
}

QIcon MainIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64}) icon.addPixmap(MainIconPixmap(size));
  return icon;
}

}  // namespace tessary
