#include <gtest/gtest.h>

#include <cstdlib>

#include "app/TessaryApplication.h"
#include "workbench/Fonts.h"
#include "workbench/Translations.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The program's own application object, so errors escaping handlers take its route.
  tessary::TTessaryApplication app(argc, argv);
  // As the program starts: Qt's own dialogs in Japanese, the original font names mapped.
  tessary::InstallJapaneseTranslations();
  tessary::InstallFontSubstitutions();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
