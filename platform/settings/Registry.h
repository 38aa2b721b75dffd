#pragma once
// Per-user registry stand-in: keys are paths such as "Software\korv\Tessary_2\SETTING",
// values are typed (text or 32-bit integer), names compare ignoring ASCII case.
// Everything lives in one file, by default <XDG config folder>/korv/registry.reg;
// every write is saved at once (atomically, under a lock) so other processes see it.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>

namespace tessary {

namespace settings_detail {
class TFlatStore;
}

enum class TRegDataType { None, String, Integer };

class TRegistry {
 public:
  // An empty file name means DefaultFile().
  explicit TRegistry(const QString& file = QString());
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  static QString DefaultFile();
  QString FileName() const;

  bool KeyExists(const QString& key);
  bool CreateKey(const QString& key);
  // Deletes the key, its values and all keys below it.
  bool DeleteKey(const QString& key);
  QStringList GetKeyNames(const QString& key);  // direct subkeys
  QStringList GetValueNames(const QString& key);

  TRegDataType GetDataType(const QString& key, const QString& name);
  bool ValueExists(const QString& key, const QString& name) {
    return GetDataType(key, name) != TRegDataType::None;
  }
  // Absent, or stored with the other type: nullopt (the registry refuses such reads).
  std::optional<QString> ReadString(const QString& key, const QString& name);
  std::optional<int32_t> ReadInteger(const QString& key, const QString& name);
  bool WriteString(const QString& key, const QString& name, const QString& value);
  bool WriteInteger(const QString& key, const QString& name, int32_t value);
  bool DeleteValue(const QString& key, const QString& name);

 private:
  std::unique_ptr<settings_detail::TFlatStore> store_;
};

// A key read like an ini file: sections are its subkeys, reads take a default.
class TRegIniFile {
 public:
  TRegIniFile(TRegistry& registry, const QString& key) : registry_(registry), key_(key) {}
  const QString& Key() const { return key_; }

  QString ReadString(const QString& section, const QString& ident, const QString& def);
  // A text holding a number counts as that number; anything else gives the default.
  int32_t ReadInteger(const QString& section, const QString& ident, int32_t def);
  bool ReadBool(const QString& section, const QString& ident, bool def);
  bool WriteString(const QString& section, const QString& ident, const QString& value);
  bool WriteInteger(const QString& section, const QString& ident, int32_t value);
  bool WriteBool(const QString& section, const QString& ident, bool value);
  bool ValueExists(const QString& section, const QString& ident);
  bool DeleteKey(const QString& section, const QString& ident);
  bool EraseSection(const QString& section);
  QStringList ReadSection(const QString& section);  // value names

 private:
  QString Path(const QString& section) const;
  TRegistry& registry_;
  QString key_;
};

}  // namespace tessary
