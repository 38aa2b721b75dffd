#pragma once
// Windows stay on the screen: a window larger than the screen's available area (less the frame
// the window manager draws) is made smaller, so that its layout or scroll bars take the rest, and
// every window is moved inside that area.
#include <QMargins>

class QWidget;

namespace tessary {

// The frame a window manager draws around a window, at least: the title bar on top.
QMargins AssumedWindowFrame();
// Fits one window (shown or about to be shown) to its screen.
void FitToScreen(QWidget& Window);
// Fits every top-level window of the application as it is shown.
void InstallScreenFit();

}  // namespace tessary
