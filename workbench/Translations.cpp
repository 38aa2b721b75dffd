#include "workbench/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QStringList>
#include <QTranslator>

namespace tessary {

bool InstallJapaneseTranslations(const QString& folder) {
  QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  QStringList folders;
  if (!folder.isEmpty()) folders << folder;
  folders << QLibraryInfo::path(QLibraryInfo::TranslationsPath)
          << QStringLiteral("/usr/share/qt6/translations");
  // Installed once per application, however often this is called.
  static QPointer<QTranslator> installed;
  if (installed) return true;
  for (const QString& f : folders) {
    // Owned by the application, so it lives as long as the texts it supplies.
    auto* translator = new QTranslator(app);
    if (translator->load(QStringLiteral("qtbase_ja"), f)) {
      QCoreApplication::installTranslator(translator);
      installed = translator;
      return true;
    }
    delete translator;
  }
  return false;
}

}  // namespace tessary
