#pragma once
// Common machinery of the registry stand-in and the ini files: a flat map of
// "<encoded section path>/<encoded name>" keys kept by QSettings, which gives us
// cross-process locking, re-reading of changed files and atomic saves.
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace tessary::settings_detail {

// "/" separates the section path from the value name inside the QSettings key,
// so it (and the escape character) is encoded in every name.
QString Encode(const QString& name);
QString Decode(const QString& name);

// ASCII case-insensitive equality, as the registry and ini files compare names.
bool SameName(const QString& a, const QString& b);
// True when `path` names a key below `key` ("key\..."), ASCII case ignored.
bool IsBelow(const QString& path, const QString& key);

QSettings::Format RegistryFormat();
QSettings::Format IniFormat();

// Marker that keeps an empty registry key in the file ("%" never results from Encode).
inline const QString kKeyMarker = QStringLiteral("%");

class TFlatStore {
 public:
  TFlatStore(const QString& file, QSettings::Format format);
  ~TFlatStore();
  TFlatStore(const TFlatStore&) = delete;
  TFlatStore& operator=(const TFlatStore&) = delete;

  // Stored spelling of a section matching `section` ignoring case, or `section` itself.
  QString ResolveSection(const QString& section);
  // Stored full key of a name inside a resolved section, or the new key.
  QString ResolveKey(const QString& section, const QString& name);

  std::optional<QVariant> Get(const QString& section, const QString& name);
  bool Put(const QString& section, const QString& name, const QVariant& value);
  bool Remove(const QString& section, const QString& name);
  // Sections (decoded paths) present in the file.
  QStringList Sections();
  QStringList Names(const QString& section);
  // Removes a section and, when `withChildren`, every section below it ("path\...").
  bool RemoveSection(const QString& section, bool withChildren);
  bool EnsureSection(const QString& section);
  QString FileName() const;

 private:
  bool Commit();
  void Refresh();
  // Stored value names of a stored section, the key marker included.
  QStringList KeysOf(const QString& section);
  QSettings settings_;
};

}  // namespace tessary::settings_detail
