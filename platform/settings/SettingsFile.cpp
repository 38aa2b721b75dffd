/*
 * Stores sectioned name and value pairs in a text file, in a typed registry format or a plain ini
 * format. A read loads the file into a sorted flat map, finds the stored spelling of the section
 * and name, and takes its answer from that map. A write does the same inside Change, which takes
 * the lock, loads, lets a callback edit the map and then saves it whole. Nothing is cached between
 * calls, so the file is the only state that processes share. Names are encoded inside the map and
 * decoded in the file and in results.
 */
#include "platform/settings/SettingsFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QBuffer>
#include <QFile>
#include <QIODevice>
#include <QMap>
#include <QSaveFile>
#include <cerrno>

#include "platform/settings/RegularFile.h"

namespace tessary::settings_detail {

// "a/b%" becomes "a%2Fb%25". Backslashes stay as they are, because IsBelow needs them to tell
// levels apart in stored paths.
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

// One pass from left to right, so "%252F" gives "%2F" and not "/". A "%" that starts neither
// sequence is kept as it stands.
QString Decode(const QString& name) {
  QString out;
  out.reserve(name.size());
  for (qsizetype i = 0; i < name.size(); ++i) {
    if (name[i] == u'%' && name.mid(i, 3) == QStringLiteral("%25")) {
      out += u'%';
      // With the loop's own step this passes all three characters of the sequence.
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
  // Folding ASCII case keeps the length, so names of different length cannot match.
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    char16_t x = a[i].unicode(), y = b[i].unicode();
    // 'a' is 97 and 'A' is 65, hence 32. Characters outside a to z are compared exactly.
    if (x >= u'a' && x <= u'z') x -= 32;
    if (y >= u'a' && y <= u'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

bool IsBelow(const QString& path, const QString& key) {
  // The size test also guards the index. Asking for a backslash right after the key keeps
  // "Software\korv2" from counting as below "Software\korv".
  return path.size() > key.size() && path[key.size()] == u'\\' &&
         SameName(path.left(key.size()), key);
}

namespace {

// Splits a flat key at its single "/" into section and name (both encoded).
bool SplitKey(const QString& key, QString& section, QString& name) {
  // Encode removes slashes from both halves, so the only "/" left is the separator.
  const qsizetype slash = key.lastIndexOf(u'/');
  if (slash < 0) return false;
  section = key.left(slash);
  name = key.mid(slash + 1);
  return true;
}

QMap<QString, QList<std::pair<QString, QVariant>>> BySection(const TFlatMap& map) {
  QMap<QString, QList<std::pair<QString, QVariant>>> out;
  // Grouping first lets the writer give each section one header with all its values under it.
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    QString section, name;
    if (SplitKey(it.key(), section, name)) out[section].append({name, it.value()});
  }
  return out;
}

// Both file kinds: a "[section]" line, the lines `valueLine` makes of the section's values
// (given the stored, still encoded name), and an empty line, section after section.
template <typename ValueLine>
bool WriteSections(QIODevice& device, const TFlatMap& map, ValueLine valueLine) {
  QString out;
  const auto sections = BySection(map);
  for (auto it = sections.cbegin(); it != sections.cend(); ++it) {
    out += u'[' + Decode(it.key()) + QStringLiteral("]\n");
    for (const auto& [name, value] : it.value()) out += valueLine(name, value);
    out += u'\n';
  }
  return device.write(out.toUtf8()) >= 0;
}

// Escapes line breaks so that a value stays on one line, and doubles backslashes so that they are
// not read as escapes: C:\data\y is written as "C:\\data\\y".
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
  // Starts by stepping over the opening quote.
  for (++pos; pos < line.size(); ++pos) {
    QChar c = line[pos];
    if (c == u'"') {
      ++pos;
      return out;
    }
    // Only n and r have a special meaning after a backslash; another character stands for itself,
    // which covers the escaped quote and backslash.
    if (c == u'\\' && pos + 1 < line.size()) {
      QChar n = line[++pos];
      out += n == u'n' ? QChar(u'\n') : n == u'r' ? QChar(u'\r') : n;
    } else {
      out += c;
    }
  }
  // The line ended before a closing quote, so the text is rejected whole instead of being returned
  // cut short.
  return std::nullopt;
}

// Registry file, in the spirit of a .reg export:
//   [Software\korv\Tessary_2\SETTING]
//   "SEIREKI"="NO"
//   "PROXY_PORT"=dword:00000050
bool ReadRegistry(QIODevice& device, TFlatMap& map) {
  QString section;
  bool inSection = false;
  const QStringList lines = QString::fromUtf8(device.readAll()).split(u'\n');
  for (QString line : lines) {
    // Lets files with CRLF line ends load as well.
    if (line.endsWith(u'\r')) line.chop(1);
    if (line.startsWith(u'[')) {
      // The last bracket closes the header, so a key name may itself contain "]".
      const qsizetype close = line.lastIndexOf(u']');
      if (close <= 0) {
        // The values after a broken header are skipped until the next good one; otherwise they
        // would land in the section before it.
        inSection = false;
        continue;
      }
      section = Encode(line.mid(1, close - 1));
      inSection = !section.isEmpty();
      // The marker makes a header without values visible as a key. WriteRegistry gives it no line
      // of its own, so an empty key is saved as a bare header.
      if (inSection) map.insert(section + u'/' + kKeyMarker, QString());
      continue;
    }
    if (!inSection || !line.startsWith(u'"')) continue;
    qsizetype pos = 0;
    auto name = Unquote(line, pos);
    // A line with a damaged name or no "=" is skipped, and loading goes on with the next.
    if (!name || pos >= line.size() || line[pos] != u'=') continue;
    ++pos;
    const QString key = section + u'/' + Encode(*name);
    if (line.mid(pos, 6) == QStringLiteral("dword:")) {
      bool ok = false;
      // Hexadecimal, read as unsigned so that negative numbers fit: 00000050 gives 80, and
      // fffffffb gives 4294967291, which the cast turns into -5. Digits that do not parse leave
      // the value absent.
      const uint v = line.mid(pos + 6).trimmed().toUInt(&ok, 16);
      if (ok) map.insert(key, QVariant::fromValue<qint32>(static_cast<qint32>(v)));
    } else if (auto value = Unquote(line, pos)) {
      map.insert(key, *value);
    }
  }
  return true;
}

bool WriteRegistry(QIODevice& device, const TFlatMap& map) {
  return WriteSections(device, map, [](const QString& name, const QVariant& value) -> QString {
    if (name == kKeyMarker) return QString();
    QString line = Quote(Decode(name)) + u'=';
    if (value.typeId() == QMetaType::Int) {
      // The unsigned cast gives the 32-bit pattern, padded to eight digits: 80 becomes 00000050
      // and -5 becomes fffffffb.
      line +=
          QStringLiteral("dword:%1").arg(static_cast<quint32>(value.toInt()), 8, 16, QChar(u'0'));
    } else {
      line += Quote(value.toString());
    }
    return line + u'\n';
  });
}

// Plain ini file: "[Section]" and "Name=Value" lines, values taken as they stand.
bool ReadIni(QIODevice& device, TFlatMap& map) {
  QString section;
  const QStringList lines = QString::fromUtf8(device.readAll()).split(u'\n');
  for (const QString& raw : lines) {
    // Trimming also removes the "\r" of CRLF files, and blanks around names and values carry no
    // meaning.
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(u';')) continue;
    if (line.startsWith(u'[')) {
      // The first bracket closes the header here. A header without one clears the section, so the
      // lines after it are ignored.
      const qsizetype close = line.indexOf(u']');
      section = close > 0 ? Encode(line.mid(1, close - 1).trimmed()) : QString();
      continue;
    }
    // Only the first "=" separates: "PELDANDatabase1 = C:/a=b" gives the value "C:/a=b". A line
    // without "=" or without a name before it is skipped.
    const qsizetype eq = line.indexOf(u'=');
    if (section.isEmpty() || eq <= 0) continue;
    map.insert(section + u'/' + Encode(line.left(eq).trimmed()), line.mid(eq + 1).trimmed());
  }
  return true;
}

bool WriteIni(QIODevice& device, const TFlatMap& map) {
  return WriteSections(device, map, [](const QString& name, const QVariant& value) -> QString {
    return Decode(name) + u'=' + value.toString() + u'\n';
  });
}

// Holds an exclusive lock on "<file>.lock" for its lifetime; the data file itself is
// replaced by rename, so a lock on it would be a lock on an old copy.
class TFileLock {
 public:
  // The lock file is left in place afterwards. If it were deleted, one writer could hold a lock on
  // the removed file while another locks a new one.
  explicit TFileLock(const QString& file) {
    const QByteArray name = QFile::encodeName(file + QStringLiteral(".lock"));
    fd_ = open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    // Writers hold the lock for one read and one write of a small file: waiting 10 s means
    // a holder that is stuck, and the write is refused rather than the caller hung.
    for (int waited = 0; waited < 10000; waited += 5) {
      // Tries without blocking, up to 2000 times with 5 ms between tries, so the wait has an end.
      // An error other than a busy lock or an interrupted call stops the loop with locked_ still
      // false.
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      usleep(5000);
    }
  }
  ~TFileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

  bool Locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace

TFlatStore::TFlatStore(const QString& file, TFileKind kind) : file_(file), kind_(kind) {}

TFlatStore::~TFlatStore() = default;

QString TFlatStore::FileName() const {
  return file_;
}

TFlatMap TFlatStore::Load() const {
  TFlatMap map;
  std::optional<QByteArray> bytes = ReadRegularFile(file_);
  if (!bytes) return map;
  // The buffer reads from bytes without owning it, so bytes must be declared first and live
  // longer.
  QBuffer f(&*bytes);
  f.open(QIODevice::ReadOnly);
  if (kind_ == TFileKind::Registry)
    ReadRegistry(f, map);
  else
    ReadIni(f, map);
  return map;
}

bool TFlatStore::Save(const TFlatMap& map) const {
  // Never write in place: a crash mid-write must leave the old file whole.
  QSaveFile f(file_);
  // With the fallback off, open() fails where no temporary file can be made, instead of writing
  // over the target directly.
  f.setDirectWriteFallback(false);
  if (!f.open(QIODevice::WriteOnly)) return false;
  const bool written = kind_ == TFileKind::Registry ? WriteRegistry(f, map) : WriteIni(f, map);
  if (!written) {
    f.cancelWriting();
    return false;
  }
  // The new content takes the file's name only here; a failure before this leaves the old file as
  // it was.
  return f.commit();
}

template <class F>
bool TFlatStore::Change(F change) {
  // The lock has to come before Load and last until Save returns. If the map were loaded earlier,
  // a value saved by another process in between would be overwritten with the old state.
  TFileLock lock(file_);
  if (!lock.Locked()) return false;
  TFlatMap map = Load();
  if (!change(map)) return false;
  return Save(map);
}

QStringList TFlatStore::SectionsOf(const TFlatMap& map) {
  QStringList out;
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    QString section, name;
    // Keys are sorted, so those of one section follow each other and comparing with the last entry
    // skips the repeats.
    if (SplitKey(it.key(), section, name) && (out.isEmpty() || out.back() != section))
      out.append(section);
  }
  out.removeDuplicates();
  return out;
}

QStringList TFlatStore::KeysOf(const TFlatMap& map, const QString& storedSection) {
  QStringList out;
  // The slash at the end leaves out subsections: "A/" matches "A/x" but not "A\B/x".
  const QString prefix = storedSection + u'/';
  for (auto it = map.lowerBound(prefix); it != map.cend() && it.key().startsWith(prefix); ++it) {
    const QString name = it.key().mid(prefix.size());
    if (!name.contains(u'/')) out.append(name);
  }
  return out;
}

// Falls back to the encoded name when nothing matches, so a lookup finds nothing and a write
// creates the section in the caller's spelling.
QString TFlatStore::ResolveSection(const TFlatMap& map, const QString& section) {
  const QString encoded = Encode(section);
  for (const QString& g : SectionsOf(map))
    if (SameName(g, encoded)) return g;
  return encoded;
}

QString TFlatStore::ResolveKey(const TFlatMap& map, const QString& section, const QString& name) {
  const QString s = ResolveSection(map, section);
  const QString encoded = Encode(name);
  for (const QString& k : KeysOf(map, s))
    if (k != kKeyMarker && SameName(k, encoded)) return s + u'/' + k;
  return s + u'/' + encoded;
}

std::optional<QVariant> TFlatStore::Get(const QString& section, const QString& name) {
  const TFlatMap map = Load();
  const auto it = map.constFind(ResolveKey(map, section, name));
  if (it == map.cend()) return std::nullopt;
  return it.value();
}

bool TFlatStore::Put(const QString& section, const QString& name, const QVariant& value) {
  return Change([&](TFlatMap& map) {
    // Resolved against the map loaded under the lock, so writing "SEIREKI" replaces a stored
    // "Seireki" and keeps the stored spelling.
    map.insert(ResolveKey(map, section, name), value);
    return true;
  });
}

bool TFlatStore::Remove(const QString& section, const QString& name) {
  // Removing nothing returns false, and Change then leaves the file unwritten.
  return Change([&](TFlatMap& map) { return map.remove(ResolveKey(map, section, name)) > 0; });
}

QStringList TFlatStore::Sections() {
  QStringList out;
  for (const QString& g : SectionsOf(Load())) out.append(Decode(g));
  return out;
}

QStringList TFlatStore::Names(const QString& section) {
  const TFlatMap map = Load();
  QStringList out;
  for (const QString& k : KeysOf(map, ResolveSection(map, section)))
    if (k != kKeyMarker) out.append(Decode(k));
  return out;
}

bool TFlatStore::RemoveSection(const QString& section, bool withChildren) {
  return Change([&](TFlatMap& map) {
    const QString encoded = Encode(section);
    bool found = false;
    for (const QString& g : SectionsOf(map)) {
      if (SameName(g, encoded) || (withChildren && IsBelow(g, encoded))) {
        // Both loops run over copied lists, so the map can shrink meanwhile. KeysOf includes the
        // marker, so the header of a registry key goes too.
        for (const QString& k : KeysOf(map, g)) map.remove(g + u'/' + k);
        found = true;
      }
    }
    return found;
  });
}

bool TFlatStore::EnsureSection(const QString& section) {
  // An existing section is found without the lock or a save. The test is repeated under the lock,
  // because another process may add the section in between.
  if (!KeysOf(Load(), ResolveSection(Load(), section)).isEmpty()) return true;
  return Change([&](TFlatMap& map) {
    const QString s = ResolveSection(map, section);
    if (KeysOf(map, s).isEmpty()) map.insert(s + u'/' + kKeyMarker, QString());
    return true;
  });
}

}  // namespace tessary::settings_detail
