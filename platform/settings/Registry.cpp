/*
 * Keeps a tree of typed values in one file, and offers the same tree through an ini-like view.
 * TRegistry rejects or normalizes a key path, then hands it to a flat store that has no notion of
 * a tree: parents and children are worked out here by comparing path prefixes. TRegIniFile adds
 * its base key to a section name and calls TRegistry, turning absent or differently typed values
 * into defaults. It holds only a reference, so the TRegistry must outlive it.
 */
#include "platform/settings/Registry.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "platform/settings/SettingsFile.h"

namespace tessary {

using settings_detail::IsBelow;
using settings_detail::SameName;
using settings_detail::TFlatStore;

namespace {

// A key name cannot hold a line break: the file keeps one key per line.
bool BadKey(const QString& key) {
  return key.contains(u'\n') || key.contains(u'\r');
}

// "\Software\\korv\" and "Software\korv" name the same key.
QString NormalizeKey(const QString& key) {
  // Dropping empty parts means a path of backslashes alone becomes empty, which the callers treat
  // as the root.
  const QStringList parts = key.split(u'\\', Qt::SkipEmptyParts);
  return parts.join(u'\\');
}

}  // namespace

QString TRegistry::DefaultFile() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/korv/registry.reg");
}

TRegistry::TRegistry(const QString& file)
    : store_(std::make_unique<TFlatStore>(file.isEmpty() ? DefaultFile() : file,
                                          settings_detail::TFileKind::Registry)) {
  // The lock file and the temporary file of a save are both created beside the data file, so its
  // folder has to exist before the first write.
  QDir().mkpath(QFileInfo(store_->FileName()).absolutePath());
}

TRegistry::~TRegistry() = default;

QString TRegistry::FileName() const {
  return store_->FileName();
}

bool TRegistry::KeyExists(const QString& key) {
  if (BadKey(key)) return false;
  const QString k = NormalizeKey(key);
  // The root exists even when the file does not. Other keys also exist through what lies below
  // them: with only "Software\korv\Tessary_2" stored, "Software\korv" is found too.
  if (k.isEmpty()) return true;
  for (const QString& s : store_->Sections())
    if (SameName(s, k) || IsBelow(s, k)) return true;
  return false;
}

bool TRegistry::CreateKey(const QString& key) {
  if (BadKey(key)) return false;
  const QString k = NormalizeKey(key);
  // The root needs no entry in the file, so creating it succeeds without a write.
  return k.isEmpty() || store_->EnsureSection(k);
}

bool TRegistry::DeleteKey(const QString& key) {
  if (BadKey(key)) return false;
  const QString k = NormalizeKey(key);
  return !k.isEmpty() && store_->RemoveSection(k, true);
}

QStringList TRegistry::GetKeyNames(const QString& key) {
  if (BadKey(key)) return {};
  const QString k = NormalizeKey(key);
  QStringList out;
  // For the key "Software\korv", a stored "Software\korv\Tessary_2\SETTING" leaves the rest
  // "Tessary_2\SETTING" and so the child "Tessary_2".
  for (const QString& s : store_->Sections()) {
    QString rest;
    if (k.isEmpty())
      rest = s;
    else if (IsBelow(s, k))
      rest = s.mid(k.size() + 1);
    else
      continue;
    const QString child = rest.section(u'\\', 0, 0);
    // Several stored paths can share a child, perhaps in different case; the first spelling met is
    // the one returned.
    bool seen = false;
    for (const QString& o : out) seen = seen || SameName(o, child);
    if (!seen) out.append(child);
  }
  return out;
}

QStringList TRegistry::GetValueNames(const QString& key) {
  return store_->Names(NormalizeKey(key));
}

TRegDataType TRegistry::GetDataType(const QString& key, const QString& name) {
  if (BadKey(key)) return TRegDataType::None;
  const auto v = store_->Get(NormalizeKey(key), name);
  // The marker's name is reserved: it reads as absent here, and the write and delete methods
  // refuse it.
  if (!v || name == settings_detail::kKeyMarker) return TRegDataType::None;
  return v->typeId() == QMetaType::Int ? TRegDataType::Integer : TRegDataType::String;
}

std::optional<QString> TRegistry::ReadString(const QString& key, const QString& name) {
  if (BadKey(key)) return std::nullopt;
  const auto v = store_->Get(NormalizeKey(key), name);
  if (!v || v->typeId() == QMetaType::Int || name == settings_detail::kKeyMarker)
    return std::nullopt;
  return v->toString();
}

std::optional<int32_t> TRegistry::ReadInteger(const QString& key, const QString& name) {
  if (BadKey(key)) return std::nullopt;
  const auto v = store_->Get(NormalizeKey(key), name);
  if (!v || v->typeId() != QMetaType::Int) return std::nullopt;
  return v->toInt();
}

bool TRegistry::WriteString(const QString& key, const QString& name, const QString& value) {
  if (BadKey(key)) return false;
  const QString k = NormalizeKey(key);
  // The root holds no values, so a write needs a key that is not empty after normalizing.
  return !k.isEmpty() && name != settings_detail::kKeyMarker && store_->Put(k, name, value);
}

bool TRegistry::WriteInteger(const QString& key, const QString& name, int32_t value) {
  if (BadKey(key)) return false;
  const QString k = NormalizeKey(key);
  return !k.isEmpty() && name != settings_detail::kKeyMarker &&
         store_->Put(k, name, QVariant::fromValue<qint32>(value));
}

bool TRegistry::DeleteValue(const QString& key, const QString& name) {
  if (BadKey(key)) return false;
  return name != settings_detail::kKeyMarker && store_->Remove(NormalizeKey(key), name);
}

// ---- TRegIniFile ----

QString TRegIniFile::Path(const QString& section) const {
  // An empty section means the base key itself, without a trailing backslash.
  return section.isEmpty() ? key_ : key_ + u'\\' + section;
}

QString TRegIniFile::ReadString(const QString& section, const QString& ident, const QString& def) {
  const QString path = Path(section);
  // An integer is given as decimal text, so 2 reads as "2". The type and the value come from two
  // separate loads of the file, and value_or covers a value that another process removes or
  // retypes in between.
  switch (registry_.GetDataType(path, ident)) {
    case TRegDataType::String:
      return registry_.ReadString(path, ident).value_or(def);
    case TRegDataType::Integer:
      return QString::number(registry_.ReadInteger(path, ident).value_or(0));
    case TRegDataType::None:
      break;
  }
  return def;
}

int32_t TRegIniFile::ReadInteger(const QString& section, const QString& ident, int32_t def) {
  const QString path = Path(section);
  // The typed integer is tried first, then text: " 3128" is trimmed and gives 3128, while "x"
  // gives def.
  if (auto i = registry_.ReadInteger(path, ident)) return *i;
  if (auto s = registry_.ReadString(path, ident)) {
    bool ok = false;
    const int32_t v = s->trimmed().toInt(&ok);
    return ok ? v : def;
  }
  return def;
}

bool TRegIniFile::ReadBool(const QString& section, const QString& ident, bool def) {
  // The default travels as 1 or 0, and a nonzero number counts as true, also when it is stored as
  // text.
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

bool TRegIniFile::WriteString(const QString& section, const QString& ident, const QString& value) {
  return registry_.WriteString(Path(section), ident, value);
}

bool TRegIniFile::WriteInteger(const QString& section, const QString& ident, int32_t value) {
  return registry_.WriteInteger(Path(section), ident, value);
}

bool TRegIniFile::WriteBool(const QString& section, const QString& ident, bool value) {
  return WriteInteger(section, ident, value ? 1 : 0);
}

bool TRegIniFile::ValueExists(const QString& section, const QString& ident) {
  return registry_.ValueExists(Path(section), ident);
}

bool TRegIniFile::DeleteKey(const QString& section, const QString& ident) {
  return registry_.DeleteValue(Path(section), ident);
}

bool TRegIniFile::EraseSection(const QString& section) {
  // Subkeys go as well, unlike in TIniFile::EraseSection. An empty section erases the whole base
  // key.
  return registry_.DeleteKey(Path(section));
}

QStringList TRegIniFile::ReadSection(const QString& section) {
  return registry_.GetValueNames(Path(section));
}

}  // namespace tessary
