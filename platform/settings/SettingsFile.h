#pragma once
// Common machinery of the registry stand-in and the ini files: a flat map of
// "<encoded section path>/<encoded name>" keys, read from the file afresh for every call. A
// change is made under an exclusive lock on "<file>.lock": the file is read again, changed and
// saved under a temporary name that then replaces it, so writers in other processes never lose
// each other's values and readers see the old file or the new one, never a half-written one.
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace tessary::settings_detail {

// "/" separates the section path from the value name inside the flat key,
// so it (and the escape character) is encoded in every name.
QString Encode(const QString& name);
QString Decode(const QString& name);

// ASCII case-insensitive equality, as the registry and ini files compare names.
bool SameName(const QString& a, const QString& b);
// True when `path` names a key below `key` ("key\..."), ASCII case ignored.
bool IsBelow(const QString& path, const QString& key);

enum class TFileKind { Registry, Ini };
using TFlatMap = QMap<QString, QVariant>;

// Marker that keeps an empty registry key in the file ("%" never results from Encode).
inline const QString kKeyMarker = QStringLiteral("%");

class TFlatStore {
 public:
  TFlatStore(const QString& file, TFileKind kind);
  ~TFlatStore();
  TFlatStore(const TFlatStore&) = delete;
  TFlatStore& operator=(const TFlatStore&) = delete;

  // Stored spelling of a section matching `section` ignoring case, or `section` encoded.
  static QString ResolveSection(const TFlatMap& map, const QString& section);
  // Stored full key of a name inside a section, or the new key.
  static QString ResolveKey(const TFlatMap& map, const QString& section, const QString& name);
  // Stored (encoded) sections, and the stored value names of one, the key marker included.
  static QStringList SectionsOf(const TFlatMap& map);
  static QStringList KeysOf(const TFlatMap& map, const QString& storedSection);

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
  // The file as it is now; empty when there is none.
  TFlatMap Load() const;
  // Under the lock: loads, lets change() alter the map (returning false to leave the file
  // alone) and saves. False when the lock, the change or the save fails.
  template <class F>
  bool Change(F change);
  bool Save(const TFlatMap& map) const;

  QString file_;
  TFileKind kind_;
};

}  // namespace tessary::settings_detail
