#pragma once
// Application-wide state shared by the shell's units.
#include <cstdint>

class QWidget;

namespace tessary {

// Ctrl+P of the shell's dialogs: previews and prints a picture of the form (ScreenPrintForm is
// set for the call only). The flag is kept for the callers and changes nothing.
void PrintFormImageEntry(QWidget* form, uint8_t flag);

}  // namespace tessary
