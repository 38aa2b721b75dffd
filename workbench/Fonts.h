#pragma once
// Forms ask for the original Japanese font names; they are mapped to installed CJK fonts.
#include <QFont>
#include <QString>

namespace tessary {

// "ＭＳ Ｐゴシック" and "MS Pゴシック" -> proportional sans, "ＭＳ ゴシック" -> fixed-pitch sans,
// "ＭＳ 明朝" / "ＭＳ Ｐ明朝" -> serif; other names come back unchanged.
QString MapFontFamily(const QString& name);
// A font of the mapped family; the original name stays as a substitution-free request.
QFont JapaneseFont(const QString& name, int pointSize = -1);
// Makes QFont("ＭＳ 明朝") and friends resolve to the mapped families application-wide.
void InstallFontSubstitutions();

}  // namespace tessary
