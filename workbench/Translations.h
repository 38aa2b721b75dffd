#pragma once
// The program speaks Japanese: Qt's own dialogs (print, page setup, file pickers, the edit
// controls' context menus) take Qt's Japanese translations, and dates and month names follow the
// Japanese locale. The program's main calls this once after creating the application object.
#include <QString>

namespace tessary {

// Installs Qt's Japanese translations (qtbase_ja, from Qt's translations folder or the given
// one) on the running application and makes Japanese the default locale. False when no
// translation file could be loaded; the locale is set either way.
bool InstallJapaneseTranslations(const QString& Folder = QString());

}  // namespace tessary
