#pragma once
// Ini files (DBPath.ini, DBCreate.ini): "[Section]" and "Name=Value" lines in UTF-8,
// section and value names compared ignoring ASCII case; each write is saved at once,
// atomically and under a lock.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

namespace tessary {

namespace settings_detail {
class TFlatStore;
}

class TIniFile {
 public:
  explicit TIniFile(const QString& file);
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  QString FileName() const;
  QString ReadString(const QString& section, const QString& ident, const QString& def);
  int32_t ReadInteger(const QString& section, const QString& ident, int32_t def);
  bool WriteString(const QString& section, const QString& ident, const QString& value);
  bool WriteInteger(const QString& section, const QString& ident, int32_t value);
  bool ValueExists(const QString& section, const QString& ident);
  bool SectionExists(const QString& section);
  bool DeleteKey(const QString& section, const QString& ident);
  bool EraseSection(const QString& section);
  QStringList ReadSections();
  QStringList ReadSection(const QString& section);

 private:
  std::unique_ptr<settings_detail::TFlatStore> store_;
};

}  // namespace tessary
