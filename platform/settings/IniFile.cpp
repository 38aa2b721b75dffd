/*
 * Gives string and integer access to the sections of an ini file on top of a flat store opened in
 * ini mode. Reads and listings go straight to that store, which loads the file again for every
 * call, so two objects on one file see each other's saved changes. Integer writes go through
 * WriteString, whose name checks keep a line from parsing as something else on the next load.
 */
#include "platform/settings/IniFile.h"

#include <QDir>
#include <QFileInfo>

#include "platform/settings/SettingsFile.h"

namespace tessary {

TIniFile::TIniFile(const QString& file)
    : store_(std::make_unique<settings_detail::TFlatStore>(file, settings_detail::TFileKind::Ini)) {
}

TIniFile::~TIniFile() = default;

QString TIniFile::FileName() const {
  return store_->FileName();
}

QString TIniFile::ReadString(const QString& section, const QString& ident, const QString& def) {
  const auto v = store_->Get(section, ident);
  return v ? v->toString() : def;
}

int32_t TIniFile::ReadInteger(const QString& section, const QString& ident, int32_t def) {
  bool ok = false;
  // The empty default makes an absent value fail the conversion just as "C:/a=b" does, so both end
  // in def.
  const int32_t v = ReadString(section, ident, QString()).toInt(&ok);
  return ok ? v : def;
}

bool TIniFile::WriteString(const QString& section, const QString& ident, const QString& value) {
  // Names the line format cannot carry are refused rather than written ambiguously.
  const QString name = ident.trimmed();
  if (section.trimmed().isEmpty() || section.contains(u']') || section.contains(u'\n') ||
      section.contains(u'\r') || name.isEmpty() || name.contains(u'=') || name.contains(u'\n') ||
      name.contains(u'\r') || name.startsWith(u'[') || name.startsWith(u';'))
    return false;
  // An ini value is one line.
  QString text = value;
  // Each break character becomes one space: "a\nb" is stored as "a b".
  text.replace(u'\r', u' ').replace(u'\n', u' ');
  return store_->Put(section, ident, text);
}

bool TIniFile::WriteInteger(const QString& section, const QString& ident, int32_t value) {
  return WriteString(section, ident, QString::number(value));
}

bool TIniFile::ValueExists(const QString& section, const QString& ident) {
  return store_->Get(section, ident).has_value();
}

bool TIniFile::SectionExists(const QString& section) {
  // A section counts only while it holds a value: a bare "[Empty]" line adds nothing to the map
  // when an ini file is loaded.
  for (const QString& s : store_->Sections())
    if (settings_detail::SameName(s, section)) return true;
  return false;
}

bool TIniFile::DeleteKey(const QString& section, const QString& ident) {
  return store_->Remove(section, ident);
}

bool TIniFile::EraseSection(const QString& section) {
  return store_->RemoveSection(section, false);
}

QStringList TIniFile::ReadSections() {
  return store_->Sections();
}

QStringList TIniFile::ReadSection(const QString& section) {
  return store_->Names(section);
}

}  // namespace tessary
