/*
 * Builds the server's start-up settings by laying a text file of Name=Value lines over built-in
 * defaults. ReadHostSettings loads the whole file, checks its encoding, then passes each trimmed
 * line through a table that ties a key to a setter writing straight into the result. Checks that
 * span several keys, or depend on the file's permissions, wait until every line is read. The first
 * problem ends the work with its text, and the settings may then be partly filled.
 */
#include "engine/server/pldsrvr/HostSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

namespace peldan {

namespace {

// Anything larger is not a settings file.
constexpr off_t MaxSettingsFileSize = 1 << 20;

std::string Trim(std::string_view S) {
  // Carriage return counts as space so that files with CRLF line ends parse like LF ones; line
  // feeds are already gone when lines reach here.
  const auto Space = [](char C) { return C == ' ' || C == '\t' || C == '\r'; };
  while (!S.empty() && Space(S.front())) S.remove_prefix(1);
  while (!S.empty() && Space(S.back())) S.remove_suffix(1);
  return std::string(S);
}

bool ValidUtf8(std::string_view S) {
  for (std::size_t I = 0; I < S.size();) {
    const auto C = static_cast<uint8_t>(S[I]);
    // The 9 marks a byte that cannot start a character (80 to C1, F5 and up); the next test turns
    // it into a failure.
    const std::size_t More = C < 0x80                ? 0
                             : C >= 0xC2 && C < 0xE0 ? 1
                             : C >= 0xE0 && C < 0xF0 ? 2
                             : C >= 0xF0 && C < 0xF5 ? 3
                                                     : 9;
    // The size test also rejects a character cut off by the end of the text, so the loop below
    // stays in bounds.
    if (More > 3 || S.size() - I <= More) return false;
    for (std::size_t K = 1; K <= More; ++K)
      if ((static_cast<uint8_t>(S[I + K]) & 0xC0) != 0x80) return false;
    I += More + 1;
  }
  return true;
}

// Info is filled from the open descriptor, so the mode the caller tests later belongs to the very
// file whose text was read. Text is appended to and may hold a partial read when this returns
// false.
bool ReadAll(const std::string& Path, std::string& Text, struct stat& Info, std::string& Error) {
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    Error = "cannot read the settings file " + Path + ": " + std::strerror(errno);
    return false;
  }
  bool Ok = ::fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode) && Info.st_size <= MaxSettingsFileSize;
  if (!Ok) Error = "the settings file " + Path + " is not a regular file of at most 1 MB";
  while (Ok) {
    char Buffer[4096];
    const ssize_t N = ::read(Fd, Buffer, sizeof(Buffer));
    // A signal that interrupts the read is no error; the same read is tried again.
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      Error = "cannot read the settings file " + Path + ": " + std::strerror(errno);
      Ok = false;
    }
    if (N <= 0) break;
    Text.append(Buffer, static_cast<std::size_t>(N));
  }
  ::close(Fd);
  return Ok;
}

// Accepts only a complete decimal number: "12x" stops before End, "+5" and an empty text fail, and
// overflow is reported in Ec. Out changes only on success.
bool ParseInt(const std::string& Text, int64_t Low, int64_t High, int64_t& Out) {
  int64_t V = 0;
  const char* End = Text.data() + Text.size();
  auto [Ptr, Ec] = std::from_chars(Text.data(), End, V);
  if (Text.empty() || Ec != std::errc() || Ptr != End || V < Low || V > High) return false;
  Out = V;
  return true;
}

bool ParseBool(const std::string& Text, bool& Out) {
  std::string L;
  for (char C : Text) L += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  // The comma operator stores the value and then returns true for "parsed", which the false case
  // below needs, as its stored value would otherwise read as a failure.
  if (L == "true" || L == "1" || L == "yes") return Out = true, true;
  if (L == "false" || L == "0" || L == "no") return Out = false, true;
  return false;
}

}  // namespace

// Fields not assigned here keep the initial values that their types give them.
THostSettings DefaultHostSettings() {
  THostSettings S;
  TServerSettings& V = S.Server;
  V.Name = "PLDSRVR";
  V.Description = "PELDAN Database Server";
  V.MainPort = 12005;
  V.MainThreadCacheSize = 10;
  V.AdminPort = 12006;
  V.AdminThreadCacheSize = 1;
  V.EncryptionPassword = DefaultEncryptionPassword;
  V.ConfigFileName = "pldsrvr.scf";
  V.ConfigPassword = DefaultConfigPassword;
  V.DefaultAdminUser = "Admin";
  V.DefaultAdminPassword = DefaultAdminPasswordValue;
  V.BackupFolder = "backup";
  V.TransferFolder = "transfer";
  return S;
}

std::string ReadHostSettings(const std::string& Path, THostSettings& Settings) {
  // Defaults go in first, so a key missing from the file keeps its default and earlier contents of
  // Settings are lost.
  Settings = DefaultHostSettings();
  std::string Text, Error;
  struct stat Info {};
  if (!ReadAll(Path, Text, Info, Error)) return Error;
  // A leading byte order mark would otherwise become part of the first key's name, or hide a '#'
  // at the start of the file.
  if (Text.rfind("\xEF\xBB\xBF", 0) == 0) Text.erase(0, 3);
  if (!ValidUtf8(Text)) return "the settings file " + Path + " is not UTF-8 text";

  TServerSettings& V = Settings.Server;
  using TSetter = std::function<bool(const std::string&)>;
  // Setters hold references into Settings and are used only within this call. MaxLength counts
  // bytes, not characters, so accented text reaches the limit sooner.
  const auto Str = [](std::string& Field, bool MayBeEmpty, std::size_t MaxLength = 4096) {
    return TSetter([&Field, MayBeEmpty, MaxLength](const std::string& Value) {
      if ((!MayBeEmpty && Value.empty()) || Value.size() > MaxLength) return false;
      Field = Value;
      return true;
    });
  };
  // The range is checked in 64 bits before the cast, so Low and High must fit the field's own type
  // or the cast would change the value.
  const auto Int = [](auto& Field, int64_t Low, int64_t High) {
    return TSetter([&Field, Low, High](const std::string& Value) {
      int64_t N = 0;
      if (!ParseInt(Value, Low, High, N)) return false;
      Field = static_cast<std::remove_reference_t<decltype(Field)>>(N);
      return true;
    });
  };
  const auto Bool = [](bool& Field) {
    return TSetter([&Field](const std::string& Value) { return ParseBool(Value, Field); });
  };
  // Texts the server stores in short fields keep their limits here, so nothing is cut silently.
  const std::map<std::string, TSetter, std::less<>> Keys = {
      {"Name", Str(V.Name, false, 30)},
      {"Description", Str(V.Description, true, 60)},
      {"MainAddress", Str(V.MainAddress, true, 60)},
      {"MainPort", Int(V.MainPort, 0, 65535)},
      {"MainThreadCacheSize", Int(V.MainThreadCacheSize, 0, 1024)},
      {"AdminAddress", Str(V.AdminAddress, true, 60)},
      {"AdminPort", Int(V.AdminPort, 0, 65535)},
      {"AdminThreadCacheSize", Int(V.AdminThreadCacheSize, 0, 1024)},
      {"EncryptedOnly", Bool(V.EncryptedOnly)},
      {"EncryptionPassword", Str(V.EncryptionPassword, false, 255)},
      {"ConfigFile", Str(V.ConfigFileName, false)},
      {"ConfigPassword", Str(V.ConfigPassword, false, 255)},
      {"DefaultAdminUser", Str(V.DefaultAdminUser, false, 30)},
      {"DefaultAdminPassword", Str(V.DefaultAdminPassword, false, 30)},
      {"PasswordHashIterations", Int(V.PasswordHashIterations, 1, 10'000'000)},
      {"MaxFrameSize", Int(V.MaxFrameSize, 64 * 1024, 1024 * 1024 * 1024)},
      {"MaxLoginFrameSize", Int(V.MaxLoginFrameSize, 4096, 1024 * 1024 * 1024)},
      {"MaxAdminConnections", Int(V.MaxAdminConnections, 1, 65535)},
      {"MaxFrameMemory", Int(V.MaxFrameMemory, 64 * 1024, int64_t{1} << 40)},
      {"MaxPreparedMemory", Int(V.MaxPreparedMemory, 1024 * 1024, int64_t{1} << 40)},
      {"MaxLoginConnections", Int(V.MaxLoginConnections, 1, 65535)},
      {"LoginTimeout", Int(V.LoginTimeout, 1, 65535)},
      {"ReconnectAnyAddress", Bool(V.ReconnectAnyAddress)},
      {"BackupFolder", Str(V.BackupFolder, false)},
      {"TransferFolder", Str(V.TransferFolder, false)},
      {"LogFile", Str(Settings.LogFile, false)},
      {"PortFile", Str(Settings.PortFile, true)},
  };
  // Naming a key here makes the owner-only permission test below apply to any file that sets it.
  static const std::set<std::string, std::less<>> Secrets = {"EncryptionPassword", "ConfigPassword",
                                                             "DefaultAdminPassword"};

  std::set<std::string, std::less<>> Seen;
  std::string SecretKey;
  std::size_t LineNumber = 0, Start = 0;
  // The bound is inclusive so that a last line without a line feed is still read. For "A=1\n" the
  // second pass starts at 4, the size, sees an empty line and sets Start to 5, which ends the
  // loop.
  while (Start <= Text.size()) {
    std::size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Trim(std::string_view(Text).substr(Start, End - Start));
    Start = End + 1;
    ++LineNumber;
    // Only a '#' at the start of a line makes a comment; later in the line it belongs to the
    // value.
    if (Line.empty() || Line[0] == '#') continue;
    const std::string Where = Path + " line " + std::to_string(LineNumber);
    // The first '=' splits the line, so a value may itself contain more of them.
    const std::size_t Eq = Line.find('=');
    if (Eq == std::string::npos) return Where + ": not a Name=Value line";
    const std::string Name = Trim(std::string_view(Line).substr(0, Eq));
    const std::string Value = Trim(std::string_view(Line).substr(Eq + 1));
    const auto It = Keys.find(Name);
    if (It == Keys.end()) return Where + ": unknown key " + Name;
    // A repeated key is an error instead of letting the last one win, even if both values are
    // equal.
    if (!Seen.insert(Name).second) return Where + ": key " + Name + " is set twice";
    // The message names the key but leaves out the value, which may be a secret.
    if (!It->second(Value)) return Where + ": value of " + Name + " is out of its range";
    // Remembers the first secret found, for the message of the permission test.
    if (Secrets.count(Name) && SecretKey.empty()) SecretKey = Name;
  }
  // These comparisons wait for the end because keys come in any order, and a default can clash
  // with a value from the file: raising MaxFrameSize alone may require a larger MaxFrameMemory.
  if (V.MaxLoginFrameSize > V.MaxFrameSize)
    return Path + ": MaxLoginFrameSize is larger than MaxFrameSize";
  if (V.MaxFrameMemory < V.MaxFrameSize)
    return Path + ": MaxFrameMemory is smaller than MaxFrameSize";
  // The secrets key ciphers and the administrator login: only the owner may read them.
  if (!SecretKey.empty() && (Info.st_mode & (S_IRGRP | S_IROTH)) != 0)
    return "the settings file " + Path + " sets " + SecretKey +
           " but group or others may read it (make it owner-only: chmod 600)";

  // The path is resolved against the current directory now, so Folder stays right if the process
  // later changes directory. With "conf/a.cfg" read from /srv, Folder is "/srv/conf".
  std::error_code Ec;
  const std::filesystem::path Absolute = std::filesystem::absolute(Path, Ec);
  if (Ec) return "cannot resolve the settings file " + Path + ": " + Ec.message();
  Settings.Folder = Absolute.parent_path().string();
  return {};
}

}  // namespace peldan
