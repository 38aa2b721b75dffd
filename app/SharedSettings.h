#pragma once
// The SETTING values of this machine's registry and the shared settings row of Opcfg.
#include <QString>
#include <cstdint>

#include "app/DataModuleServices.h"

namespace tessary {

class TRegIniFile;

inline constexpr int32_t kOpcfgSeireki = 0x80;
inline constexpr int32_t kOpcfgUpdateKanri = 0x400;
inline constexpr int32_t kOpcfgProxy = 0x800;

// A SETTING "YES"/"NO" value: on unless it is exactly "NO" (absent counts as "NO").
bool SettingIsOn(TRegIniFile& Ini, const QString& Ident);
// A proxy port is 1-65535.
bool IsValidProxyPort(int32_t Port);
// Opcfg.PROXY_PORT is a Smallint: it keeps the port's 16-bit pattern and gives back 0-65535.
int16_t ProxyPortToField(int32_t Port);
int32_t ProxyPortFromField(int16_t Field);

// Copies SETTING's SEIREKI, UPDATEKANRI, PROXY, PROXY_ADDRESS and PROXY_PORT into the row.
void SaveSettingsToDb(TRegIniFile& Ini, IOpcfgTable& Table);
// Copies the row into SETTING (nothing when the table is empty). False when the registry could
// not be written.
bool LoadSettingsFromDb(IOpcfgTable& Table, TRegIniFile& Ini);

}  // namespace tessary
