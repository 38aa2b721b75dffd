#pragma once
// What the settings dialogs need of the data module and its tables, kept small so the data
// module can provide it over its table components. Engine errors pass through unchanged.
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessary {

// The fields of the shared settings row of Opcfg that the settings use.
struct TOpcfgSettings {
  int32_t HENSAIHOUHOU_TAB = 0;  // 0x80 SEIREKI, 0x400 UPDATEKANRI, 0x800 PROXY
  QString PROXY_ADDRESS;
  int16_t PROXY_PORT = 80;  // the port's 16-bit pattern (65535 is stored as -1)
};

// Opcfg, the one shared settings row.
class IOpcfgTable {
 public:
  virtual ~IOpcfgTable() = default;
  // The first row; none when the table is empty.
  virtual std::optional<TOpcfgSettings> FirstSettingsRow() = 0;
  // Writes the three fields into the first row (appending it to an empty table) and posts it;
  // the row's other fields keep their values.
  virtual void PostSettingsRow(const TOpcfgSettings& Row) = 0;
};

// One row of CSConM, the machines that use the database folder.
struct TCSConMRow {
  int32_t VER = 0;
  int32_t CODE = 0;
  QString PCNAME;
  bool CS_KUBUN = false;  // true: LAN client
  QString VERSION;
};

class ICSConMTable {
 public:
  virtual ~ICSConMTable() = default;
  // The rows with VER = Ver in key order; the table is closed again, also after an error.
  virtual std::vector<TCSConMRow> RowsOfVersion(int32_t Ver) = 0;
};

// The database folder and LAN role the program runs on (AppDir, DBDir, IsLanClient).
class IDatabaseFolderRole {
 public:
  virtual ~IDatabaseFolderRole() = default;
  // The install folder, with a trailing "/"; DBPath.ini lives there.
  virtual QString AppDir() = 0;
  // The database folder in use, with a trailing "/".
  virtual QString DBDir() = 0;
  // After the user registered another folder: DBDir and IsLanClient from now on.
  virtual void SetDatabaseFolder(const QString& DBDir, bool IsLanClient) = 0;
};

}  // namespace tessary
