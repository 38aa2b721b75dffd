#pragma once
// Windows open over the window they belong to and stay on the screen: a window larger than the
// screen's available area (less the frame the window manager draws) is made smaller, so that its
// layout or scroll bars take the rest, and every window is moved inside that area.
#include <QMargins>

class QWidget;

namespace tessary {

// The frame a window manager draws around a window, at least: the title bar on top.
QMargins AssumedWindowFrame();
// Fits one window (shown or about to be shown) to its screen, moving it only as far as needed.
void FitToScreen(QWidget& Window);
// Puts the window's centre over its owner's, or over the screen's without an owner.
void CentreOverOwner(QWidget& Window, const QWidget* Owner);
// Fits every top-level window of the application as it is shown; one that no code has placed
// is first centred over the window it belongs to.
void InstallScreenFit();

}  // namespace tessary
