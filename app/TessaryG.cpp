#include "app/TessaryG.h"

#include "workbench/ScreenPrint.h"

namespace tessary {

void PrintFormImageEntry(QWidget* form, uint8_t /*flag*/) {
  ScreenPrintForm = form;
  struct TClear {
    ~TClear() { ScreenPrintForm = nullptr; }
  } clear;
  PrintScreenImage();
}

}  // namespace tessary
