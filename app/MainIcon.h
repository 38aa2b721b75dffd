#pragma once
// The program's icon, drawn rather than shipped as a file.
#include <QIcon>
#include <QPixmap>

namespace tessary {

QPixmap MainIconPixmap(int size);
QIcon MainIcon();

}  // namespace tessary
