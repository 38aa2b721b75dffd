/*
 * Maps Japanese font names to CJK families found on the system, either per request or as
 * substitutions registered with QFont. Both ways go through MapFontFamily, which asks the font
 * database, so the QGuiApplication must exist first.
 */
#include "workbench/Fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace tessary {

namespace {

struct TFontMapping {
  const char16_t* name;     // NFKC form of the original name
  const char* preferred;    // installed by fonts-noto-cjk
  const char* anyMatching;  // fallback: any family containing this
};

const TFontMapping kMappings[] = {
    {u"MS Pゴシック", "Noto Sans CJK JP", "Sans CJK"},
    {u"MS ゴシック", "Noto Sans Mono CJK JP", "Mono CJK"},
    {u"MS UI Gothic", "Noto Sans CJK JP", "Sans CJK"},
    {u"MS 明朝", "Noto Serif CJK JP", "Serif CJK"},
    {u"MS P明朝", "Noto Serif CJK JP", "Serif CJK"},
};

QString Installed(const TFontMapping& m) {
  const QStringList families = QFontDatabase::families();
  const QString preferred = QString::fromLatin1(m.preferred);
  if (families.contains(preferred)) return preferred;
  // A family ending in JP goes before other regional variants, whose shapes for the same
  // characters can differ. If nothing matches, the preferred name is returned although it is not
  // installed.
  for (const QString& f : families)
    if (f.contains(QLatin1String(m.anyMatching)) && f.endsWith(QLatin1String("JP"))) return f;
  for (const QString& f : families)
    if (f.contains(QLatin1String(m.anyMatching))) return f;
  return preferred;
}

}  // namespace

QString MapFontFamily(const QString& name) {
  // NFKC folds full-width letters, so "ＭＳ 明朝" meets the table as "MS 明朝".
  const QString key = name.normalized(QString::NormalizationForm_KC).simplified();
  for (const auto& m : kMappings)
    if (key.compare(QString::fromUtf16(m.name), Qt::CaseInsensitive) == 0) return Installed(m);
  return name;
}

QFont JapaneseFont(const QString& name, int pointSize) {
  QFont f(MapFontFamily(name));
  if (pointSize > 0) f.setPointSize(pointSize);
  return f;
}

void InstallFontSubstitutions() {
  // QFont looks up substitutions by the name as written, without this folding, so both spellings
  // are registered.
  for (const char16_t* original :
       {u"ＭＳ Ｐゴシック", u"ＭＳ ゴシック", u"ＭＳ 明朝", u"ＭＳ Ｐ明朝", u"MS Pゴシック",
        u"MS ゴシック", u"MS 明朝", u"MS P明朝", u"MS UI Gothic"}) {
    const QString name = QString::fromUtf16(original);
    QFont::insertSubstitution(name, MapFontFamily(name));
  }
}

}  // namespace tessary
