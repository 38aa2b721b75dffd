#pragma once
// The start-up settings of the database server program: a UTF-8 file of Name=Value lines.

#include <string>

#include "engine/storage/DataEngine.h"

namespace peldan {

// Shipped values of the three secrets; start-up warns while any of them is still in use.
inline constexpr std::string_view DefaultEncryptionPassword = "quartzbloom";
inline constexpr std::string_view DefaultConfigPassword = "quartzbloom";
inline constexpr std::string_view DefaultAdminPasswordValue = "KXRopel";

struct THostSettings {
  TServerSettings Server;
  std::string LogFile = "pldsrvr.log";
  std::string PortFile;  // none
  // The settings file's folder (absolute); relative paths count from it.
  std::string Folder;
};

// Defaults of every key.
THostSettings DefaultHostSettings();

// Reads Path into Settings. Returns an empty text on success, otherwise one line naming the
// problem (a key's name, never a secret's value).
std::string ReadHostSettings(const std::string& Path, THostSettings& Settings);

}  // namespace peldan
