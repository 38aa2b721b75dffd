#include "platform/settings/SettingsFile.h"

#include <QIODevice>
#include <QMap>

namespace tessary::settings_detail {

QString Encode(const QString& name) {
  QString out;
  out.reserve(name.size());
  for (QChar c : name) {
    if (c == u'%')
      out += QStringLiteral("%25");
    else if (c == u'/')
      out += QStringLiteral("%2F");
    else
      out += c;
  }
  return out;
}

QString Decode(const QString& name) {
  QString out;
  out.reserve(name.size());
  for (qsizetype i = 0; i < name.size(); ++i) {
    if (name[i] == u'%' && name.mid(i, 3) == QStringLiteral("%25")) {
      out += u'%';
      i += 2;
    } else if (name[i] == u'%' &&
               name.mid(i, 3).compare(QStringLiteral("%2F"), Qt::CaseInsensitive) == 0) {
      out += u'/';
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

bool SameName(const QString& a, const QString& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    char16_t x = a[i].unicode(), y = b[i].unicode();
    if (x >= u'a' && x <= u'z') x -= 32;
    if (y >= u'a' && y <= u'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

bool IsBelow(const QString& path, const QString& key) {
  return path.size() > key.size() && path[key.size()] == u'\\' &&
         SameName(path.left(key.size()), key);
}

namespace {

// Splits a flat key at its single "/" into section and name (both encoded).
bool SplitKey(const QString& key, QString& section, QString& name) {
  const qsizetype slash = key.lastIndexOf(u'/');
  if (slash < 0) return false;
  section = key.left(slash);
  name = key.mid(slash + 1);
  return true;
}

QMap<QString, QList<std::pair<QString, QVariant>>> BySection(const QSettings::SettingsMap& map) {
  QMap<QString, QList<std::pair<QString, QVariant>>> out;
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    QString section, name;
    if (SplitKey(it.key(), section, name)) out[section].append({name, it.value()});
  }
  return out;
}

// Both file kinds: a "[section]" line, the lines `valueLine` makes of the section's values
// (given the stored, still encoded name), and an empty line, section after section.
template <typename ValueLine>
bool WriteSections(QIODevice& device, const QSettings::SettingsMap& map, ValueLine valueLine) {
  QString out;
  const auto sections = BySection(map);
  for (auto it = sections.cbegin(); it != sections.cend(); ++it) {
    out += u'[' + Decode(it.key()) + QStringLiteral("]\n");
    for (const auto& [name, value] : it.value()) out += valueLine(name, value);
    out += u'\n';
  }
  return device.write(out.toUtf8()) >= 0;
}

QString Quote(const QString& text) {
  QString out = QStringLiteral("\"");
  for (QChar c : text) {
    if (c == u'\\' || c == u'"')
      out += u'\\', out += c;
    else if (c == u'\n')
      out += QStringLiteral("\\n");
    else if (c == u'\r')
      out += QStringLiteral("\\r");
    else
      out += c;
  }
  return out + u'"';
}

// Reads a quoted text starting at line[pos] == '"'; pos ends after the closing quote.
std::optional<QString> Unquote(const QString& line, qsizetype& pos) {
  if (pos >= line.size() || line[pos] != u'"') return std::nullopt;
  QString out;
  for (++pos; pos < line.size(); ++pos) {
    QChar c = line[pos];
    if (c == u'"') {
      ++pos;
      return out;
    }
    if (c == u'\\' && pos + 1 < line.size()) {
      QChar n = line[++pos];
      out += n == u'n' ? QChar(u'\n') : n == u'r' ? QChar(u'\r') : n;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// Registry file, in the spirit of a .reg export:
//   [Software\korv\Tessary_2\SETTING]
//   "SEIREKI"="NO"
//   "PROXY_PORT"=dword:00000050
bool ReadRegistry(QIODevice& device, QSettings::SettingsMap& map) {
  QString section;
  bool inSection = false;
  const QStringList lines = QString::fromUtf8(device.readAll()).split(u'\n');
  for (QString line : lines) {
    if (line.endsWith(u'\r')) line.chop(1);
    if (line.startsWith(u'[')) {
      const qsizetype close = line.lastIndexOf(u']');
      if (close <= 0) {
        inSection = false;
        continue;
      }
      section = Encode(line.mid(1, close - 1));
      inSection = !section.isEmpty();
      if (inSection) map.insert(section + u'/' + kKeyMarker, QString());
      continue;
    }
    if (!inSection || !line.startsWith(u'"')) continue;
    qsizetype pos = 0;
    auto name = Unquote(line, pos);
    if (!name || pos >= line.size() || line[pos] != u'=') continue;
    ++pos;
    const QString key = section + u'/' + Encode(*name);
    if (line.mid(pos, 6) == QStringLiteral("dword:")) {
      bool ok = false;
      const uint v = line.mid(pos + 6).trimmed().toUInt(&ok, 16);
      if (ok) map.insert(key, QVariant::fromValue<qint32>(static_cast<qint32>(v)));
    } else if (auto value = Unquote(line, pos)) {
      map.insert(key, *value);
    }
  }
  return true;
}

bool WriteRegistry(QIODevice& device, const QSettings::SettingsMap& map) {
  return WriteSections(device, map, [](const QString& name, const QVariant& value) -> QString {
    if (name == kKeyMarker) return QString();
    QString line = Quote(Decode(name)) + u'=';
    if (value.typeId() == QMetaType::Int) {
      line +=
          QStringLiteral("dword:%1").arg(static_cast<quint32>(value.toInt()), 8, 16, QChar(u'0'));
    } else {
      line += Quote(value.toString());
    }
    return line + u'\n';
  });
}

// Plain ini file: "[Section]" and "Name=Value" lines, values taken as they stand.
bool ReadIni(QIODevice& device, QSettings::SettingsMap& map) {
  QString section;
  const QStringList lines = QString::fromUtf8(device.readAll()).split(u'\n');
  for (const QString& raw : lines) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(u';')) continue;
    if (line.startsWith(u'[')) {
      const qsizetype close = line.indexOf(u']');
      section = close > 0 ? Encode(line.mid(1, close - 1).trimmed()) : QString();
      continue;
    }
    const qsizetype eq = line.indexOf(u'=');
    if (section.isEmpty() || eq <= 0) continue;
    map.insert(section + u'/' + Encode(line.left(eq).trimmed()), line.mid(eq + 1).trimmed());
  }
  return true;
}

bool WriteIni(QIODevice& device, const QSettings::SettingsMap& map) {
  return WriteSections(device, map, [](const QString& name, const QVariant& value) -> QString {
    return Decode(name) + u'=' + value.toString() + u'\n';
  });
}

}  // namespace

QSettings::Format RegistryFormat() {
  static const QSettings::Format format =
      QSettings::registerFormat(QStringLiteral("reg"), ReadRegistry, WriteRegistry);
  return format;
}

QSettings::Format IniFormat() {
  static const QSettings::Format format =
      QSettings::registerFormat(QStringLiteral("ini"), ReadIni, WriteIni);
  return format;
}

TFlatStore::TFlatStore(const QString& file, QSettings::Format format) : settings_(file, format) {
  // Never write in place: a crash mid-write must leave the old file whole.
  settings_.setAtomicSyncRequired(true);
}

TFlatStore::~TFlatStore() = default;

void TFlatStore::Refresh() {
  settings_.sync();
}

bool TFlatStore::Commit() {
  settings_.sync();
  return settings_.status() == QSettings::NoError;
}

QString TFlatStore::FileName() const {
  return settings_.fileName();
}

QStringList TFlatStore::KeysOf(const QString& section) {
  settings_.beginGroup(section);
  const QStringList keys = settings_.childKeys();
  settings_.endGroup();
  return keys;
}

QString TFlatStore::ResolveSection(const QString& section) {
  const QString encoded = Encode(section);
  const QStringList groups = settings_.childGroups();
  for (const QString& g : groups)
    if (SameName(g, encoded)) return g;
  return encoded;
}

QString TFlatStore::ResolveKey(const QString& section, const QString& name) {
  const QString s = ResolveSection(section);
  const QString encoded = Encode(name);
  for (const QString& k : KeysOf(s))
    if (k != kKeyMarker && SameName(k, encoded)) return s + u'/' + k;
  return s + u'/' + encoded;
}

std::optional<QVariant> TFlatStore::Get(const QString& section, const QString& name) {
  Refresh();
  const QString key = ResolveKey(section, name);
  if (!settings_.contains(key)) return std::nullopt;
  return settings_.value(key);
}

bool TFlatStore::Put(const QString& section, const QString& name, const QVariant& value) {
  Refresh();
  const QString key = ResolveKey(section, name);
  settings_.setValue(key, value);
  return Commit();
}

bool TFlatStore::Remove(const QString& section, const QString& name) {
  Refresh();
  const QString key = ResolveKey(section, name);
  if (!settings_.contains(key)) return false;
  settings_.remove(key);
  return Commit();
}

QStringList TFlatStore::Sections() {
  Refresh();
  QStringList out;
  for (const QString& g : settings_.childGroups()) out.append(Decode(g));
  return out;
}

QStringList TFlatStore::Names(const QString& section) {
  Refresh();
  QStringList out;
  for (const QString& k : KeysOf(ResolveSection(section)))
    if (k != kKeyMarker) out.append(Decode(k));
  return out;
}

bool TFlatStore::RemoveSection(const QString& section, bool withChildren) {
  Refresh();
  const QString encoded = Encode(section);
  bool found = false;
  for (const QString& g : settings_.childGroups()) {
    if (SameName(g, encoded) || (withChildren && IsBelow(g, encoded))) {
      settings_.remove(g);
      found = true;
    }
  }
  return found && Commit();
}

bool TFlatStore::EnsureSection(const QString& section) {
  Refresh();
  const QString s = ResolveSection(section);
  if (!KeysOf(s).isEmpty()) return true;
  settings_.setValue(s + u'/' + kKeyMarker, QString());
  return Commit();
}

}  // namespace tessary::settings_detail
