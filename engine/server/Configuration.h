#pragma once
// The server's configuration: settings, address lists, users, databases with their rights,
// procedures and scheduled events. Every operation holds one re-entrant lock for its whole run,
// and every change is written to the enciphered configuration file before it returns.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/storage/EngineHooks.h"
#include "engine/support/DateTime.h"

namespace peldan {

inline constexpr uint32_t DatabaseRightRead = 1u << 0;
inline constexpr uint32_t DatabaseRightInsert = 1u << 1;
inline constexpr uint32_t DatabaseRightUpdate = 1u << 2;
inline constexpr uint32_t DatabaseRightDelete = 1u << 3;
inline constexpr uint32_t DatabaseRightCreate = 1u << 4;
inline constexpr uint32_t DatabaseRightAlter = 1u << 5;
inline constexpr uint32_t DatabaseRightDrop = 1u << 6;
inline constexpr uint32_t DatabaseRightRename = 1u << 7;
inline constexpr uint32_t DatabaseRightMaintain = 1u << 8;
inline constexpr uint32_t DatabaseRightBackup = 1u << 9;
inline constexpr uint32_t DatabaseRightRestore = 1u << 10;
inline constexpr uint32_t AllDatabaseRights = (1u << 11) - 1;
inline constexpr uint32_t ProcedureRightExecute = 1u << 0;

inline constexpr uint16_t ConfigLogCategory = 14;
inline constexpr int64_t ConfigFileVersion = 43000;
// Texts of files older than 4.00 are scrambled with this fixed seed (any fixed value serves:
// only files of our own older writer carry it).
inline constexpr uint8_t LegacyScrambleLow = 0x3C;
inline constexpr uint8_t LegacyScrambleHigh = 0x5A;

// The secrets the server hands in from its start-up settings; the defaults are the documented
// ones an operator is expected to change.
struct TConfigSecrets {
  std::string ConfigurationPassword = "quartzbloom";
  std::string AdminUser = "Admin";
  std::string AdminPassword = "KXRopel";
  uint32_t PasswordHashIterations = 4096;
};

// Receives error entries (category, message); the server passes its log.
using TConfigLogSink = std::function<void(uint16_t Category, const std::string& Message)>;

// The file operations a save and a load use; tests replace them to fail at each step.
class TConfigFileOps {
 public:
  virtual ~TConfigFileOps() = default;
  // Each returns False (or -1) with errno set on failure.
  virtual bool Exists(const std::string& Path);
  virtual bool ReadAll(const std::string& Path, std::vector<uint8_t>& Data);
  virtual int Create(const std::string& Path);  // truncating, mode 0600
  virtual bool Write(int Fd, const uint8_t* Data, size_t Size);
  virtual bool Sync(int Fd);
  virtual bool Close(int Fd);
  virtual bool Rename(const std::string& From, const std::string& To);
  virtual bool SyncFolder(const std::string& Folder);
  virtual void Remove(const std::string& Path);
};

// Texts are at most 255 bytes, cut before a double-byte character that would straddle the end.
std::string ShortConfigText(std::string_view Text);

class TConfigReader;
class TConfigWriter;

struct TConfigUser {
  std::string DisplayName;
  std::string Password;  // the hash text, never the password itself
  std::string Description;
  bool IsAdmin = false;
  uint16_t MaxUserConnections = 100;
  uint16_t ActiveConnections = 0;
  void ReadFromBuffer(TConfigReader& Reader, int64_t Version);
  void WriteToBuffer(TConfigWriter& Writer, int64_t Version) const;
  void ReadLegacy(TConfigReader& Reader);
};

struct TConfigDatabaseUser {
  uint32_t Rights = DatabaseRightRead;
  void ReadFromBuffer(TConfigReader& Reader);
  void WriteToBuffer(TConfigWriter& Writer) const;
  void ReadLegacy(TConfigReader& Reader);
};

struct TConfigProcedureUser {
  uint32_t Rights = ProcedureRightExecute;
  void ReadFromBuffer(TConfigReader& Reader);
  void WriteToBuffer(TConfigWriter& Writer) const;
};

// Names sorted ignoring letter case (byte order after upper-casing, so "*" sorts first); never
// two names that compare equal.
template <typename T>
class TConfigList {
 public:
  T* Find(std::string_view Name);
  const T* Find(std::string_view Name) const;
  // Null when the name exists.
  T* Add(std::string_view Name, T Value = T{});
  bool Remove(std::string_view Name);
  const std::vector<std::pair<std::string, T>>& Items() const { return FItems; }
  std::vector<std::pair<std::string, T>>& Items() { return FItems; }
  void Clear() { FItems.clear(); }

 private:
  size_t LowerBound(std::string_view Name) const;
  std::vector<std::pair<std::string, T>> FItems;
};

struct TConfigDatabase {
  std::string Directory;
  std::string Description;
  TConfigList<TConfigDatabaseUser> Rights;
  void ReadFromBuffer(TConfigReader& Reader, int64_t Version);
  void WriteToBuffer(TConfigWriter& Writer, int64_t Version) const;
  void ReadLegacy(TConfigReader& Reader);
};

struct TConfigProcedure {
  std::string Description;
  TConfigList<TConfigProcedureUser> Rights;
  void ReadFromBuffer(TConfigReader& Reader, int64_t Version);
  void WriteToBuffer(TConfigWriter& Writer, int64_t Version) const;
};

// The fields an administrator sets on an event.
struct TConfigEventSchedule {
  std::string Description;
  uint8_t RunKind = 0;  // 0 once, 1 hourly, 2 daily, 3 weekly, 4 monthly
  TDateTime StartDate = 0, EndDate = 0, StartTime = 0, EndTime = 0;
  uint16_t Interval = 0;
  std::array<bool, 7> WeekDays{};  // Sunday first
  uint8_t MonthDay = 0;
  uint8_t OrdinalWeekDay = 0;
  std::array<bool, 12> Months{};
};

struct TConfigEvent : TConfigEventSchedule {
  TDateTime LastRun = 0;
  bool Running = false;
  TDateTime RunStart = 0;
  void ReadFromBuffer(TConfigReader& Reader);
  void WriteToBuffer(TConfigWriter& Writer) const;
};

// Everything the file holds; a load builds a new one and takes it only when the file is sound.
struct TConfigState {
  std::vector<std::string> AllowedAddresses;
  std::vector<std::string> BlockedAddresses;
  bool LoginsDenied = false;
  uint16_t MaxConnections = 5;
  uint16_t ConnectionTimeout = 300;
  uint16_t DeadSessionSweepPeriod = 30;
  uint16_t DeadSessionExpiry = 43200;
  uint16_t MaxDeadSessions = 64;
  std::string TempFolder;
  TConfigList<TConfigUser> Users;
  TConfigList<TConfigDatabase> Databases;
  TConfigList<TConfigProcedure> Procedures;
  TConfigList<TConfigEvent> Events;
};

struct TConfigSettings {
  bool LoginsDenied = false;
  uint16_t MaxConnections = 0;
  uint16_t ConnectionTimeout = 0;
  uint16_t DeadSessionSweepPeriod = 0;
  uint16_t DeadSessionExpiry = 0;
  uint16_t MaxDeadSessions = 0;
  std::string TempFolder;
};

class TConfiguration {
 public:
  explicit TConfiguration(TConfigSecrets Secrets = {}, TConfigLogSink Log = {},
                          std::shared_ptr<TConfigFileOps> FileOps = {});
  ~TConfiguration();
  TConfiguration(const TConfiguration&) = delete;
  TConfiguration& operator=(const TConfiguration&) = delete;

  void SetFileName(std::string FileName);
  std::string FileName() const;
  void SetPassword(std::string_view Password);
  void SetDefaults();
  // False when the folder could not be made; Made, when given, receives each folder made.
  bool EnsureTempFolder(std::vector<std::string>* Made = nullptr);
  bool Modified() const;

  // False (with one log entry) for a file that exists but is unusable: nothing of it is kept,
  // the file is left as it is and the server must not start. A missing file gives the defaults.
  bool LoadFromFile();
  // True when the file is written (or nothing needed writing).
  bool SaveToFile();

  void GetSettings(TConfigSettings& Settings, std::vector<std::string>& Allowed,
                   std::vector<std::string>& Blocked) const;
  void ModifySettings(const TConfigSettings& Settings, const std::vector<std::string>& Allowed,
                      const std::vector<std::string>& Blocked);

  void GetUserNames(std::vector<std::string>& List) const;
  bool AddUser(std::string_view Name, std::string_view Password, std::string_view Description,
               bool IsAdmin, uint16_t MaxUserConnections);
  // An empty password keeps the stored one.
  bool ModifyUser(std::string_view Name, std::string_view Password, std::string_view Description,
                  bool IsAdmin, uint16_t MaxUserConnections);
  bool SetUserPassword(std::string_view Name, std::string_view Password);
  bool DeleteUser(std::string_view Name);
  // Password comes back empty: no password or hash leaves the configuration.
  bool GetUser(std::string_view Name, std::string& Password, std::string& Description,
               bool& IsAdmin, uint16_t& MaxUserConnections) const;

  void GetDatabaseNames(std::string_view UserName, bool OnlyReadable,
                        std::vector<std::string>& List) const;
  bool AddDatabase(std::string_view Name, std::string_view Description, std::string_view Directory,
                   bool& DirFailed);
  bool ModifyDatabase(std::string_view Name, std::string_view Description,
                      std::string_view Directory, bool& DirFailed);
  bool DeleteDatabase(std::string_view Name);
  bool GetDatabase(std::string_view Name, std::string& Description, std::string& Directory) const;
  bool GetDatabaseUserNames(std::string_view Database, std::vector<std::string>& List) const;
  bool AddDatabaseUser(std::string_view Database, std::string_view Pattern, uint32_t Rights);
  bool ModifyDatabaseUser(std::string_view Database, std::string_view Pattern, uint32_t Rights);
  bool DeleteDatabaseUser(std::string_view Database, std::string_view Pattern);
  bool GetDatabaseUser(std::string_view Database, std::string_view Pattern, uint32_t& Rights) const;
  bool GetDatabaseDirectory(std::string_view UserName, std::string_view Database,
                            std::string& Directory) const;
  uint32_t GetDatabaseRights(std::string_view UserName, std::string_view Database) const;

  void GetProcedureNames(std::string_view UserName, bool OnlyExecutable,
                         std::vector<std::string>& List) const;
  bool AddProcedure(std::string_view Name, std::string_view Description);
  bool ModifyProcedure(std::string_view Name, std::string_view Description);
  bool DeleteProcedure(std::string_view Name);
  bool GetProcedure(std::string_view Name, std::string& Description) const;
  bool GetProcedureUserNames(std::string_view Procedure, std::vector<std::string>& List) const;
  bool AddProcedureUser(std::string_view Procedure, std::string_view Pattern, uint32_t Rights);
  bool ModifyProcedureUser(std::string_view Procedure, std::string_view Pattern, uint32_t Rights);
  bool DeleteProcedureUser(std::string_view Procedure, std::string_view Pattern);
  bool GetProcedureUser(std::string_view Procedure, std::string_view Pattern,
                        uint32_t& Rights) const;
  bool CanExecuteProcedure(std::string_view UserName, std::string_view Procedure) const;

  void GetEventNames(std::vector<std::string>& List) const;
  bool AddEvent(std::string_view Name, const TConfigEventSchedule& Schedule);
  bool ModifyEvent(std::string_view Name, const TConfigEventSchedule& Schedule);
  bool DeleteEvent(std::string_view Name);
  bool GetEvent(std::string_view Name, TConfigEvent& Event) const;
  bool SetEventRunning(std::string_view Name, bool Running);
  bool SetEventCompleted(std::string_view Name);

  bool IsAddressAllowed(std::string_view Address) const;
  bool CheckPassword(std::string_view UserName, std::string_view Password) const;
  bool AcquireUserConnection(std::string_view UserName);
  void ReleaseUserConnection(std::string_view UserName);
  bool IsAdministrator(std::string_view UserName) const;

  // The payload of the current layout and its reader, exposed for the fuzzer and the file tests.
  std::vector<uint8_t> WritePayload() const;
  // Throws on damaged data; Version picks the optional fields.
  static void ReadPayload(const uint8_t* Data, size_t Size, int64_t Version, TConfigState& State);

 private:
  TConfigState CreateState() const;
  void ApplyDefaults(TConfigState& State) const;
  std::string NewHash(std::string_view Password) const;
  bool Changed();
  void Log(const std::string& Message) const;
  bool LoadUnlocked(std::string& Why);

  mutable std::recursive_mutex FLock;
  TConfigSecrets FSecrets;
  TConfigLogSink FLog;
  std::shared_ptr<TConfigFileOps> FFileOps;
  std::string FFileName;
  std::string FPassword;
  TCryptoContext FCrypto;
  TConfigState FState;
  bool FModified = false;
};

}  // namespace peldan
