#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "workbench/Fonts.h"
#include "workbench/Translations.h"

// The dialog's tests need an application; the archive tests do not mind one.
int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  tessary::InstallJapaneseTranslations();
  tessary::InstallFontSubstitutions();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
