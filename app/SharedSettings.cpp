/*
 * Carries the same five settings both ways between the registry and the database row: switches are
 * YES or NO on one side and bits on the other, and the port passes through a signed 16-bit field.
 */
#include "app/SharedSettings.h"

#include "platform/settings/Registry.h"

namespace tessary {

namespace {

const QString kSetting = QStringLiteral("SETTING");

QString YesNo(bool on) {
  return on ? QStringLiteral("YES") : QStringLiteral("NO");
}

}  // namespace

bool SettingIsOn(TRegIniFile& Ini, const QString& Ident) {
  return Ini.ReadString(kSetting, Ident, QStringLiteral("NO")) != QLatin1String("NO");
}

bool IsValidProxyPort(int32_t Port) {
  return Port >= 1 && Port <= 65535;
}

// Going through unsigned types keeps the low 16 bits: 50000 is stored as -15536, and
// ProxyPortFromField gives 50000 again. The range is not checked here.
int16_t ProxyPortToField(int32_t Port) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(Port) & 0xFFFFu));
}

int32_t ProxyPortFromField(int16_t Field) {
  return static_cast<uint16_t>(Field);
}

void SaveSettingsToDb(TRegIniFile& Ini, IOpcfgTable& Table) {
  TOpcfgSettings row;
  if (SettingIsOn(Ini, QStringLiteral("SEIREKI"))) row.HENSAIHOUHOU_TAB |= kOpcfgSeireki;
  if (SettingIsOn(Ini, QStringLiteral("UPDATEKANRI"))) row.HENSAIHOUHOU_TAB |= kOpcfgUpdateKanri;
  if (SettingIsOn(Ini, QStringLiteral("PROXY"))) row.HENSAIHOUHOU_TAB |= kOpcfgProxy;
  row.PROXY_ADDRESS = Ini.ReadString(kSetting, QStringLiteral("PROXY_ADDRESS"), QString());
  row.PROXY_PORT = ProxyPortToField(Ini.ReadInteger(kSetting, QStringLiteral("PROXY_PORT"), 80));
  Table.PostSettingsRow(row);
}

bool LoadSettingsFromDb(IOpcfgTable& Table, TRegIniFile& Ini) {
  const std::optional<TOpcfgSettings> row = Table.FirstSettingsRow();
  if (!row) return true;
  const int32_t bits = row->HENSAIHOUHOU_TAB;
  bool ok = Ini.WriteString(kSetting, QStringLiteral("SEIREKI"), YesNo(bits & kOpcfgSeireki));
  // &= evaluates its right side every time, so the remaining values are written even after one has
  // failed.
  ok &= Ini.WriteString(kSetting, QStringLiteral("UPDATEKANRI"), YesNo(bits & kOpcfgUpdateKanri));
  const bool proxy = bits & kOpcfgProxy;
  ok &= Ini.WriteString(kSetting, QStringLiteral("PROXY"), YesNo(proxy));
  // With the proxy bit clear, the row's address and port are not copied: the address becomes empty
  // and the port 80.
  ok &= Ini.WriteString(kSetting, QStringLiteral("PROXY_ADDRESS"),
                        proxy ? row->PROXY_ADDRESS : QString());
  ok &= Ini.WriteInteger(kSetting, QStringLiteral("PROXY_PORT"),
                         proxy ? ProxyPortFromField(row->PROXY_PORT) : 80);
  return ok;
}

}  // namespace tessary
