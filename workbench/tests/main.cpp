#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "workbench/Translations.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  // As the program starts: Qt's own dialogs in Japanese.
  tessary::InstallJapaneseTranslations();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
