// The admin port's requests on the server configuration: users, databases and their rights
// entries, procedures and their rights entries, scheduled events. Each reads its parameters,
// calls one configuration operation (which saves the file before it returns) and replies, or
// raises the engine error that names what was wrong.

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

#include "engine/server/AdminThread.h"
#include "engine/server/DataServer.h"
#include "engine/server/ServerSession.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

// The engine has messages but no names for the procedure and event codes.
constexpr uint16_t ProcedureNameInvalid = 11299;
constexpr uint16_t ProcedureMissing = 11300;
constexpr uint16_t ProcedureExists = 11301;
// This code and the next two concern a rights entry inside a procedure. They are raised once
// ReadExistingProcedure has found the procedure, so they never mean that the procedure itself is
// unknown.
constexpr uint16_t ProcedureUserInvalid = 11302;
constexpr uint16_t ProcedureUserMissing = 11303;
constexpr uint16_t ProcedureUserExists = 11304;
constexpr uint16_t EventNameInvalid = 11305;
constexpr uint16_t EventMissing = 11306;
constexpr uint16_t EventExists = 11307;

// A run of one-byte flags sent as a single parameter of exactly N bytes.
template <size_t N>
std::array<bool, N> ReadFlags(TFrameBuffer& R) {
  // The buffer starts zeroed, and a parameter of any other length than N raises an error before a
  // flag is used. ReadFlags<7>, for example, refuses 6 bytes rather than taking the seventh flag
  // as false.
  std::array<uint8_t, N> Bytes{};
  if (R.ReadParam(Bytes.data(), N) != N) R.Engine().RaiseError(PELDAN_UNCOMPRESS);
  std::array<bool, N> Flags{};
  // Any non-zero byte counts as true, and AppendFlags writes true as 1, so a flag sent as 5 comes
  // back as 1.
  for (size_t I = 0; I < N; ++I) Flags[I] = Bytes[I] != 0;
  return Flags;
}

// The counterpart of ReadFlags: N flags become one parameter of N bytes. The bools are copied to
// bytes so that what is sent does not depend on how the compiler stores a bool.
template <size_t N>
void AppendFlags(TFrameBuffer& F, const std::array<bool, N>& Flags) {
  std::array<uint8_t, N> Bytes{};
  for (size_t I = 0; I < N; ++I) Bytes[I] = Flags[I] ? 1 : 0;
  F.AppendParam(Bytes.data(), N);
}

// The fields carry no tags, so the order of these reads is the format. It must stay in step with
// AppendSchedule, and a field added to one has to be added at the same place in the other. A read
// that raises leaves S half filled, which does no harm because both callers are left by the same
// exception before they pass S on.
void ReadSchedule(TFrameBuffer& R, TConfigEventSchedule& S) {
  S.Description = R.ReadText();
  S.RunKind = R.ReadU8();
  S.StartDate = R.ReadDouble();
  S.EndDate = R.ReadDouble();
  S.StartTime = R.ReadDouble();
  S.EndTime = R.ReadDouble();
  S.Interval = R.ReadU16();
  S.WeekDays = ReadFlags<7>(R);
  S.MonthDay = R.ReadU8();
  S.OrdinalWeekDay = R.ReadU8();
  S.Months = ReadFlags<12>(R);
}

// Writes the fields in the order ReadSchedule takes them, so a client can fetch an event, change
// one field and send the whole schedule back.
void AppendSchedule(TFrameBuffer& F, const TConfigEventSchedule& S) {
  F.AppendText(S.Description);
  F.AppendU8(S.RunKind);
  F.AppendDouble(S.StartDate);
  F.AppendDouble(S.EndDate);
  F.AppendDouble(S.StartTime);
  F.AppendDouble(S.EndTime);
  F.AppendU16(S.Interval);
  AppendFlags(F, S.WeekDays);
  F.AppendU8(S.MonthDay);
  F.AppendU8(S.OrdinalWeekDay);
  AppendFlags(F, S.Months);
}

// Names a client cannot give a database: the engine keeps them for its own folders.
bool IsReservedDatabaseName(const std::string& Name) {
  return SameText(Name, "Memory") || SameText(Name, "Remote_Query");
}

}  // namespace

// Finds the handler for Code and runs it. Each handler builds its own reply, so the caller sends
// one only when the result is false.
bool TAdminThread::ProcessAdminRequest(uint16_t Code) {
  // The table is static and constant, so the threads serving the port share one copy. A new
  // request needs a line here as well as its method; without the line its code is answered as an
  // invalid request.
  static const std::pair<uint16_t, void (TAdminThread::*)()> Handlers[] = {
      {REQUEST_GETUSERNAMES, &TAdminThread::GetUserNames},
      {REQUEST_ADDUSER, &TAdminThread::AddUser},
      {REQUEST_MODIFYUSER, &TAdminThread::ModifyUser},
      {REQUEST_DELETEUSER, &TAdminThread::DeleteUser},
      {REQUEST_GETUSER, &TAdminThread::GetUser},
      {REQUEST_GETDBNAMES, &TAdminThread::GetDatabaseNames},
      {REQUEST_ADDDB, &TAdminThread::AddDatabase},
      {REQUEST_MODIFYDB, &TAdminThread::ModifyDatabase},
      {REQUEST_DELETEDB, &TAdminThread::DeleteDatabase},
      {REQUEST_GETDB, &TAdminThread::GetDatabase},
      {REQUEST_GETDBUSERNAMES, &TAdminThread::GetDatabaseUserNames},
      {REQUEST_ADDDBUSER, &TAdminThread::AddDatabaseUser},
      {REQUEST_MODIFYDBUSER, &TAdminThread::ModifyDatabaseUser},
      {REQUEST_DELETEDBUSER, &TAdminThread::DeleteDatabaseUser},
      {REQUEST_GETDBUSER, &TAdminThread::GetDatabaseUser},
      {REQUEST_GETPROCNAMES, &TAdminThread::GetProcedureNames},
      {REQUEST_ADDPROC, &TAdminThread::AddProcedure},
      {REQUEST_MODIFYPROC, &TAdminThread::ModifyProcedure},
      {REQUEST_DELETEPROC, &TAdminThread::DeleteProcedure},
      {REQUEST_GETPROC, &TAdminThread::GetProcedure},
      {REQUEST_GETPROCUSERNAMES, &TAdminThread::GetProcedureUserNames},
      {REQUEST_ADDPROCUSER, &TAdminThread::AddProcedureUser},
      {REQUEST_MODIFYPROCUSER, &TAdminThread::ModifyProcedureUser},
      {REQUEST_DELETEPROCUSER, &TAdminThread::DeleteProcedureUser},
      {REQUEST_GETPROCUSER, &TAdminThread::GetProcedureUser},
      {REQUEST_GETEVENTNAMES, &TAdminThread::GetEventNames},
      {REQUEST_ADDEVENT, &TAdminThread::AddEvent},
      {REQUEST_MODIFYEVENT, &TAdminThread::ModifyEvent},
      {REQUEST_DELETEEVENT, &TAdminThread::DeleteEvent},
      {REQUEST_GETEVENT, &TAdminThread::GetEvent},
      {REQUEST_MODIFYCONFIG, &TAdminThread::ModifyConfig},
      {REQUEST_GETCONFIG, &TAdminThread::GetConfig},
      {REQUEST_GETLOGCOUNT, &TAdminThread::GetLogCount},
      {REQUEST_GETLOGRECORD, &TAdminThread::GetLogRecord},
      // The admin port names the server by its description.
      {REQUEST_GETSERVERNAME, &TAdminThread::GetServerDescription},
      {REQUEST_GETSERVERDESC, &TAdminThread::GetServerDescription},
      {REQUEST_STARTSERVER, &TAdminThread::StartServer},
      {REQUEST_STOPSERVER, &TAdminThread::StopServer},
      {REQUEST_GETUPTIME, &TAdminThread::GetUptime},
      {REQUEST_GETMEMORYUSAGE, &TAdminThread::GetMemoryUsage},
      {REQUEST_GETMAINPORT, &TAdminThread::GetMainPort},
      {REQUEST_GETADMINPORT, &TAdminThread::GetAdminPort},
      {REQUEST_GETMAINADDRESS, &TAdminThread::GetMainAddress},
      {REQUEST_GETADMINADDRESS, &TAdminThread::GetAdminAddress},
      {REQUEST_GETSESSIONS, &TAdminThread::GetSessionCount},
      {REQUEST_GETCONNECTEDSESSIONS, &TAdminThread::GetConnectedCount},
      {REQUEST_GETSESSIONINFO, &TAdminThread::GetSessionInfo},
      {REQUEST_DISCONNECTSESSION, &TAdminThread::DisconnectSession},
      {REQUEST_REMOVESESSION, &TAdminThread::RemoveSession},
      {REQUEST_GETDATETIME, &TAdminThread::GetDateTime},
      {REQUEST_GETUTCDATETIME, &TAdminThread::GetUtcDateTime},
  };
  // The search is linear and stops at the first match, so a code listed twice would only reach its
  // first handler. One handler may serve several codes, as GetServerDescription does.
  for (const auto& [Known, Handler] : Handlers)
    if (Known == Code) {
      (this->*Handler)();
      // True means that the code was known and its handler completed. A handler that fails leaves
      // by an exception, which ProcessRequest turns into an error reply.
      return true;
    }
  return false;
}

// Does not return: RaiseError throws. The handlers rely on this and go on to the success reply
// without a return after the call. They call it before BeginReply, so an error never follows a
// half-built success reply. Callers name the fields of Args in braces, and those names must keep
// the order in which TErrorArgs declares them.
void TAdminThread::Fail(uint16_t Code, const TErrorArgs& Args) {
  Server().Engine().RaiseError(Code, Args);
}

// The count goes first so that the client knows how many texts to read. The names "a" and "b" are
// sent as 2, "a", "b", and an empty list is sent as the single value 0, not as an error.
void TAdminThread::ReplyNames(const std::vector<std::string>& Names) {
  BeginReply(0);
  Reply().AppendU32(static_cast<uint32_t>(Names.size()));
  for (const std::string& Name : Names) Reply().AppendText(Name);
  FinishReply();
}

// Users ---------------------------------------------------------------------------------------

void TAdminThread::GetUserNames() {
  std::vector<std::string> Names;
  Server().Configuration().GetUserNames(Names);
  ReplyNames(Names);
}

// The parameters are read in the order the client sends them: name, password, description,
// administrator flag and, from newer clients, the connection limit.
void TAdminThread::AddUser() {
  TFrameBuffer& R = Request();
  const std::string Name = R.ReadText();
  if (Name.empty()) Fail(PELDAN_REMOTEINVUSER);
  // Not const, unlike its neighbours, because the text is overwritten below once the configuration
  // has used it.
  std::string Password = R.ReadText();
  const std::string Description = R.ReadText();
  const bool IsAdmin = R.ReadBool();
  // The limit is read only when the client's version says it was sent. A client at 40899 sends
  // four parameters and the user gets 100; one at 40900 sends a fifth, which is used as it comes.
  const uint16_t MaxConnections =
      ClientVersion() >= VersionAdminUserConnections ? R.ReadU16() : DefaultMaxUserConnections;
  // The result is kept instead of being tested in place, so that the password is wiped before Fail
  // can leave the method.
  const bool Added =
      Server().Configuration().AddUser(Name, Password, Description, IsAdmin, MaxConnections);
  std::fill(Password.begin(), Password.end(), '\0');
  if (!Added) Fail(PELDAN_REMOTEDUPUSER, {.User = Name});
  BeginReply(0);
  FinishReply();
}

// An unknown name, including an empty one, is left for the configuration to refuse. A client older
// than 40900 cannot send a limit, so its change passes 100 along with the other values.
void TAdminThread::ModifyUser() {
  TFrameBuffer& R = Request();
  const std::string Name = R.ReadText();
  std::string Password = R.ReadText();
  const std::string Description = R.ReadText();
  const bool IsAdmin = R.ReadBool();
  const uint16_t MaxConnections =
      ClientVersion() >= VersionAdminUserConnections ? R.ReadU16() : DefaultMaxUserConnections;
  const bool Modified =
      Server().Configuration().ModifyUser(Name, Password, Description, IsAdmin, MaxConnections);
  // Wiped before the result is looked at, as in AddUser, so a missing user does not skip it.
  std::fill(Password.begin(), Password.end(), '\0');
  if (!Modified) Fail(PELDAN_REMOTENOUSER, {.User = Name});
  BeginReply(0);
  FinishReply();
}

void TAdminThread::DeleteUser() {
  const std::string Name = Request().ReadText();
  if (!Server().Configuration().DeleteUser(Name)) Fail(PELDAN_REMOTENOUSER, {.User = Name});
  BeginReply(0);
  FinishReply();
}

// Password is declared only because the configuration call has a parameter for it; its content is
// not used for the reply.
void TAdminThread::GetUser() {
  const std::string Name = Request().ReadText();
  std::string Password, Description;
  bool IsAdmin = false;
  uint16_t MaxConnections = 0;
  if (!Server().Configuration().GetUser(Name, Password, Description, IsAdmin, MaxConnections))
    Fail(PELDAN_REMOTENOUSER, {.User = Name});
  BeginReply(0);
  // Only hashes are kept: the password text stays in the reply, always empty.
  Reply().AppendText({});
  Reply().AppendText(Description);
  Reply().AppendBool(IsAdmin);
  // The same version test as in AddUser and ModifyUser, so each client gets back the values it can
  // send. An older client would find a parameter here that it does not expect.
  if (ClientVersion() >= VersionAdminUserConnections) Reply().AppendU16(MaxConnections);
  FinishReply();
}

// Databases -----------------------------------------------------------------------------------

void TAdminThread::GetDatabaseNames() {
  std::vector<std::string> Names;
  // The list is requested under the name of this connection's user, not under one the client
  // sends.
  Server().Configuration().GetDatabaseNames(GetUserName(), false, Names);
  ReplyNames(Names);
}

// Only adding a database checks for reserved names. The other database requests look up a name
// that must already exist.
void TAdminThread::AddDatabase() {
  TFrameBuffer& R = Request();
  const std::string Name = R.ReadText();
  if (Name.empty() || IsReservedDatabaseName(Name)) Fail(PELDAN_REMOTEINVDB, {.Database = Name});
  const std::string Description = R.ReadText();
  const std::string Directory = R.ReadText();
  // AddDatabase returns false for two reasons, and this flag tells them apart: set, the directory
  // was at fault and the name is reported as invalid; still false, the name is already taken.
  bool DirFailed = false;
  if (!Server().Configuration().AddDatabase(Name, Description, Directory, DirFailed))
    Fail(DirFailed ? PELDAN_REMOTEINVDB : PELDAN_REMOTEDUPDB, {.Database = Name});
  BeginReply(0);
  FinishReply();
}

void TAdminThread::ModifyDatabase() {
  TFrameBuffer& R = Request();
  const std::string Name = R.ReadText();
  const std::string Description = R.ReadText();
  const std::string Directory = R.ReadText();
  bool DirFailed = false;
  // The flag works as in AddDatabase, but when it stays false the failure means that no database
  // has this name.
  if (!Server().Configuration().ModifyDatabase(Name, Description, Directory, DirFailed))
    Fail(DirFailed ? PELDAN_REMOTEINVDB : PELDAN_REMOTENODB, {.Database = Name});
  BeginReply(0);
  FinishReply();
}

void TAdminThread::DeleteDatabase() {
  const std::string Name = Request().ReadText();
  if (!Server().Configuration().DeleteDatabase(Name)) Fail(PELDAN_REMOTENODB, {.Database = Name});
  BeginReply(0);
  FinishReply();
}

// Both values are fetched before the reply is begun, so a missing database yields the error alone.
void TAdminThread::GetDatabase() {
  const std::string Name = Request().ReadText();
  std::string Description, Directory;
  if (!Server().Configuration().GetDatabase(Name, Description, Directory))
    Fail(PELDAN_REMOTENODB, {.Database = Name});
  BeginReply(0);
  Reply().AppendText(Description);
  Reply().AppendText(Directory);
  FinishReply();
}

void TAdminThread::GetDatabaseUserNames() {
  const std::string Name = Request().ReadText();
  std::vector<std::string> Names;
  // A database without rights entries succeeds with an empty list. Only a missing database returns
  // false, so the two cases look different to the client.
  if (!Server().Configuration().GetDatabaseUserNames(Name, Names))
    Fail(PELDAN_REMOTENODB, {.Database = Name});
  ReplyNames(Names);
}

// Takes the first parameter of a rights request, so it has to run before the caller reads anything
// else. GetDatabase serves here as a test for existence, and the description and directory it
// fills are dropped. With the database known to exist, the caller can report a later false as a
// fault of the entry.
std::string TAdminThread::ReadExistingDatabase() {
  std::string Name = Request().ReadText();
  std::string Description, Directory;
  if (!Server().Configuration().GetDatabase(Name, Description, Directory))
    Fail(PELDAN_REMOTENODB, {.Database = Name});
  return Name;
}

// The database is checked before the pattern, so a request with both wrong reports the missing
// database.
void TAdminThread::AddDatabaseUser() {
  const std::string Database = ReadExistingDatabase();
  const std::string Pattern = Request().ReadText();
  if (Pattern.empty()) Fail(PELDAN_REMOTEINVDBUSER, {.Database = Database});
  const uint32_t Rights = Request().ReadU32();
  // The database was found just above, so a false result is reported as an entry that already
  // exists for this pattern.
  if (!Server().Configuration().AddDatabaseUser(Database, Pattern, Rights))
    Fail(PELDAN_REMOTEDUPDBUSER, {.User = Pattern, .Database = Database});
  BeginReply(0);
  FinishReply();
}

// Rights replaces the value stored for the entry, so the client sends the complete value and not
// just the part that changes.
void TAdminThread::ModifyDatabaseUser() {
  const std::string Database = ReadExistingDatabase();
  const std::string Pattern = Request().ReadText();
  const uint32_t Rights = Request().ReadU32();
  if (!Server().Configuration().ModifyDatabaseUser(Database, Pattern, Rights))
    Fail(PELDAN_REMOTENODBUSER, {.User = Pattern, .Database = Database});
  BeginReply(0);
  FinishReply();
}

// The pattern names the entry itself, and the error carries both pattern and database because the
// same pattern can stand in several databases.
void TAdminThread::DeleteDatabaseUser() {
  const std::string Database = ReadExistingDatabase();
  const std::string Pattern = Request().ReadText();
  if (!Server().Configuration().DeleteDatabaseUser(Database, Pattern))
    Fail(PELDAN_REMOTENODBUSER, {.User = Pattern, .Database = Database});
  BeginReply(0);
  FinishReply();
}

// Pattern is the text under which the entry was added. The reply is its one rights value, in the
// same 32-bit form that AddDatabaseUser reads.
void TAdminThread::GetDatabaseUser() {
  const std::string Database = ReadExistingDatabase();
  const std::string Pattern = Request().ReadText();
  uint32_t Rights = 0;
  if (!Server().Configuration().GetDatabaseUser(Database, Pattern, Rights))
    Fail(PELDAN_REMOTENODBUSER, {.User = Pattern, .Database = Database});
  BeginReply(0);
  Reply().AppendU32(Rights);
  FinishReply();
}

// Procedures ----------------------------------------------------------------------------------

void TAdminThread::GetProcedureNames() {
  std::vector<std::string> Names;
  // As with databases, the names are requested for this connection's user.
  Server().Configuration().GetProcedureNames(GetUserName(), true, Names);
  ReplyNames(Names);
}

// The empty name is refused before the description is read. A procedure has no directory, so
// unlike AddDatabase this has one cause to report when the configuration returns false: the name
// exists.
void TAdminThread::AddProcedure() {
  const std::string Name = Request().ReadText();
  if (Name.empty()) Fail(ProcedureNameInvalid);
  const std::string Description = Request().ReadText();
  if (!Server().Configuration().AddProcedure(Name, Description))
    Fail(ProcedureExists, {.Procedure = Name});
  BeginReply(0);
  FinishReply();
}

// Name selects the procedure and cannot be changed here; the description is the only value
// replaced.
void TAdminThread::ModifyProcedure() {
  const std::string Name = Request().ReadText();
  const std::string Description = Request().ReadText();
  if (!Server().Configuration().ModifyProcedure(Name, Description))
    Fail(ProcedureMissing, {.Procedure = Name});
  BeginReply(0);
  FinishReply();
}

void TAdminThread::DeleteProcedure() {
  const std::string Name = Request().ReadText();
  if (!Server().Configuration().DeleteProcedure(Name)) Fail(ProcedureMissing, {.Procedure = Name});
  BeginReply(0);
  FinishReply();
}

// The name is not repeated in the reply, since the client sent it; only the description goes back.
void TAdminThread::GetProcedure() {
  const std::string Name = Request().ReadText();
  std::string Description;
  if (!Server().Configuration().GetProcedure(Name, Description))
    Fail(ProcedureMissing, {.Procedure = Name});
  BeginReply(0);
  Reply().AppendText(Description);
  FinishReply();
}

void TAdminThread::GetProcedureUserNames() {
  const std::string Name = Request().ReadText();
  std::vector<std::string> Names;
  // False stands for a missing procedure. One without rights entries gives the reply 0 and no
  // names.
  if (!Server().Configuration().GetProcedureUserNames(Name, Names))
    Fail(ProcedureMissing, {.Procedure = Name});
  ReplyNames(Names);
}

// The procedures' version of ReadExistingDatabase: it consumes the name, raises if the procedure
// is missing and drops the description it had to fetch.
std::string TAdminThread::ReadExistingProcedure() {
  std::string Name = Request().ReadText();
  std::string Description;
  if (!Server().Configuration().GetProcedure(Name, Description))
    Fail(ProcedureMissing, {.Procedure = Name});
  return Name;
}

// Procedure name, pattern and rights arrive in that order. The helper has to come first because it
// reads the first of them.
void TAdminThread::AddProcedureUser() {
  const std::string Procedure = ReadExistingProcedure();
  const std::string Pattern = Request().ReadText();
  if (Pattern.empty()) Fail(ProcedureUserInvalid, {.Procedure = Procedure});
  const uint32_t Rights = Request().ReadU32();
  if (!Server().Configuration().AddProcedureUser(Procedure, Pattern, Rights))
    Fail(ProcedureUserExists, {.User = Pattern, .Procedure = Procedure});
  BeginReply(0);
  FinishReply();
}

// An entry must already exist for the pattern; a missing one is reported and not created.
void TAdminThread::ModifyProcedureUser() {
  const std::string Procedure = ReadExistingProcedure();
  const std::string Pattern = Request().ReadText();
  const uint32_t Rights = Request().ReadU32();
  if (!Server().Configuration().ModifyProcedureUser(Procedure, Pattern, Rights))
    Fail(ProcedureUserMissing, {.User = Pattern, .Procedure = Procedure});
  BeginReply(0);
  FinishReply();
}

// Removes one entry of the procedure and leaves the procedure itself in place.
void TAdminThread::DeleteProcedureUser() {
  const std::string Procedure = ReadExistingProcedure();
  const std::string Pattern = Request().ReadText();
  if (!Server().Configuration().DeleteProcedureUser(Procedure, Pattern))
    Fail(ProcedureUserMissing, {.User = Pattern, .Procedure = Procedure});
  BeginReply(0);
  FinishReply();
}

// Rights is sent only after the entry has been found, so the initial 0 is never mistaken for a
// stored value.
void TAdminThread::GetProcedureUser() {
  const std::string Procedure = ReadExistingProcedure();
  const std::string Pattern = Request().ReadText();
  uint32_t Rights = 0;
  if (!Server().Configuration().GetProcedureUser(Procedure, Pattern, Rights))
    Fail(ProcedureUserMissing, {.User = Pattern, .Procedure = Procedure});
  BeginReply(0);
  Reply().AppendU32(Rights);
  FinishReply();
}

// Scheduled events ----------------------------------------------------------------------------

void TAdminThread::GetEventNames() {
  std::vector<std::string> Names;
  Server().Configuration().GetEventNames(Names);
  ReplyNames(Names);
}

// The whole schedule is read before the configuration is called, so a request that breaks off in
// the middle adds nothing.
void TAdminThread::AddEvent() {
  const std::string Name = Request().ReadText();
  if (Name.empty()) Fail(EventNameInvalid);
  TConfigEventSchedule Schedule;
  ReadSchedule(Request(), Schedule);
  if (!Server().Configuration().AddEvent(Name, Schedule)) Fail(EventExists, {.Event = Name});
  BeginReply(0);
  FinishReply();
}

// The schedule is replaced as a whole. A client that wants to change one field must send the
// others too, usually as GetEvent returned them.
void TAdminThread::ModifyEvent() {
  const std::string Name = Request().ReadText();
  TConfigEventSchedule Schedule;
  ReadSchedule(Request(), Schedule);
  if (!Server().Configuration().ModifyEvent(Name, Schedule)) Fail(EventMissing, {.Event = Name});
  BeginReply(0);
  FinishReply();
}

void TAdminThread::DeleteEvent() {
  const std::string Name = Request().ReadText();
  if (!Server().Configuration().DeleteEvent(Name)) Fail(EventMissing, {.Event = Name});
  BeginReply(0);
  FinishReply();
}

void TAdminThread::GetEvent() {
  const std::string Name = Request().ReadText();
  TConfigEvent Event;
  if (!Server().Configuration().GetEvent(Name, Event)) Fail(EventMissing, {.Event = Name});
  BeginReply(0);
  // The event is passed where a schedule is expected, so the part that AddEvent and ModifyEvent
  // accept is written by the shared function.
  AppendSchedule(Reply(), Event);
  // The last run follows the schedule because ReadSchedule does not take it: a client can see this
  // value but cannot set it through AddEvent or ModifyEvent.
  Reply().AppendDouble(Event.LastRun);
  FinishReply();
}

// Settings, log, sessions and server control ---------------------------------------------------

namespace {

// The lowest connection time-out a client can set, in seconds.
constexpr uint16_t MinConnectionTimeout = 60;

// Reads what AppendTexts writes: a count, then that many texts. A count of 0 gives an empty list
// and leaves the reader at the parameter that follows.
std::vector<std::string> ReadTexts(TFrameBuffer& R) {
  // Each text is at least its 4-byte parameter length.
  const uint32_t Count = R.ReadCount(4);
  std::vector<std::string> Texts;
  Texts.reserve(Count);
  for (uint32_t I = 0; I < Count; ++I) Texts.push_back(R.ReadText());
  return Texts;
}

// The count is written even for an empty list. GetConfig sends two lists in a row, and without it
// the client could not tell where the first ends.
void AppendTexts(TFrameBuffer& F, const std::vector<std::string>& Texts) {
  F.AppendU32(static_cast<uint32_t>(Texts.size()));
  for (const std::string& Text : Texts) F.AppendText(Text);
}

// The port set, or the one bound when the setting lets the system pick.
uint32_t PortOf(int32_t Setting, uint16_t Bound) {
  // A setting of 0 with port 5000 bound gives 5000; a setting of 6000 gives 6000 whatever is
  // bound.
  return Setting == 0 ? Bound : static_cast<uint32_t>(Setting);
}

}  // namespace

// All values are sent each time, in the order GetConfig returns them. Everything is read before
// anything is applied, so a malformed list at the end leaves the settings as they were.
void TAdminThread::ModifyConfig() {
  TFrameBuffer& R = Request();
  TConfigSettings S;
  S.LoginsDenied = R.ReadBool();
  S.MaxConnections = R.ReadU16();
  // A smaller value is raised without an error: 30 becomes 60, while 90 stays 90. The client sees
  // the value used only by asking for the configuration again.
  S.ConnectionTimeout = std::max(R.ReadU16(), MinConnectionTimeout);
  S.DeadSessionSweepPeriod = R.ReadU16();
  S.DeadSessionExpiry = R.ReadU16();
  S.MaxDeadSessions = R.ReadU16();
  S.TempFolder = R.ReadText();
  const std::vector<std::string> Allowed = ReadTexts(R);
  const std::vector<std::string> Blocked = ReadTexts(R);
  Server().Configuration().ModifySettings(S, Allowed, Blocked);
  // The sweep period also goes to the running server, the only setting here that does. It comes
  // after the configuration call, so if that raises, the server keeps its old period.
  Server().SetDeadSessionSweepPeriod(S.DeadSessionSweepPeriod);
  BeginReply(0);
  FinishReply();
}

// The order must match the reads in ModifyConfig, since the parameters are told apart by position
// alone.
void TAdminThread::GetConfig() {
  TConfigSettings S;
  std::vector<std::string> Allowed, Blocked;
  Server().Configuration().GetSettings(S, Allowed, Blocked);
  BeginReply(0);
  Reply().AppendBool(S.LoginsDenied);
  Reply().AppendU16(S.MaxConnections);
  Reply().AppendU16(S.ConnectionTimeout);
  Reply().AppendU16(S.DeadSessionSweepPeriod);
  Reply().AppendU16(S.DeadSessionExpiry);
  Reply().AppendU16(S.MaxDeadSessions);
  Reply().AppendText(S.TempFolder);
  AppendTexts(Reply(), Allowed);
  AppendTexts(Reply(), Blocked);
  FinishReply();
}

void TAdminThread::GetLogCount() {
  BeginReply(0);
  Reply().AppendU32(Server().GetLogCount());
  FinishReply();
}

void TAdminThread::GetLogRecord() {
  const uint32_t Number = Request().ReadU32();
  // Records count from 1, the oldest; a hook is never asked for one it does not hold.
  if (Number < 1 || Number > Server().GetLogCount()) Fail(PELDAN_REMOTEINVREQUEST);
  TLogRecord Record;
  Server().GetLogRecord(Number, Record);
  BeginReply(0);
  // The record is sent as its bytes in memory, in one parameter. The layout and size of TLogRecord
  // are therefore part of the protocol, and changing a field changes what clients receive.
  Reply().AppendParam(&Record, sizeof(Record));
  FinishReply();
}

void TAdminThread::GetServerDescription() {
  BeginReply(0);
  Reply().AppendText(Server().ServerDescription());
  FinishReply();
}

// The reply is built after the call returns, so a start that raises reaches the client as an error
// and not as a success.
void TAdminThread::StartServer() {
  Server().StartMainServer();
  BeginReply(0);
  FinishReply();
}

// Only the main server is stopped. The admin port is separate, which is how this reply and a later
// start request can still be served.
void TAdminThread::StopServer() {
  Server().StopMainServer();
  BeginReply(0);
  FinishReply();
}

void TAdminThread::GetUptime() {
  BeginReply(0);
  // Sent as a signed 64-bit integer, unlike the dates and times in this file, which are doubles.
  Reply().AppendI64(static_cast<int64_t>(Server().GetUptime()));
  FinishReply();
}

void TAdminThread::GetMemoryUsage() {
  BeginReply(0);
  // Sent as a double, which holds whole numbers exactly up to 2 to the power of 53.
  Reply().AppendDouble(static_cast<double>(Server().GetMemoryUsage()));
  FinishReply();
}

void TAdminThread::GetMainPort() {
  BeginReply(0);
  // Both the configured and the bound port are handed over, because a configured 0 would tell the
  // client nothing about where to connect.
  Reply().AppendU32(PortOf(Server().Settings().MainPort, Server().MainPort()));
  FinishReply();
}

void TAdminThread::GetAdminPort() {
  BeginReply(0);
  Reply().AppendU32(PortOf(Server().Settings().AdminPort, Server().AdminPort()));
  FinishReply();
}

// The address is sent as configured. Unlike the port, it has no bound value to fall back on, so an
// empty setting is sent as an empty text.
void TAdminThread::GetMainAddress() {
  BeginReply(0);
  Reply().AppendText(Server().Settings().MainAddress);
  FinishReply();
}

void TAdminThread::GetAdminAddress() {
  BeginReply(0);
  Reply().AppendText(Server().Settings().AdminAddress);
  FinishReply();
}

void TAdminThread::GetSessionCount() {
  BeginReply(0);
  Reply().AppendU32(static_cast<uint32_t>(Server().GetSessionCount()));
  FinishReply();
}

void TAdminThread::GetConnectedCount() {
  BeginReply(0);
  Reply().AppendU32(static_cast<uint32_t>(Server().GetConnectedCount()));
  FinishReply();
}

// An unknown session is a normal answer here, not an error, since sessions can go away between two
// requests of a client that lists them.
void TAdminThread::GetSessionInfo() {
  const uint32_t Number = Request().ReadU32();
  uint32_t Handle = 0;
  TDateTime Created = 0, LastActivity = 0;
  std::string UserName, ConnectAddress, LastConnectAddress;
  bool IsEncrypted = false;
  const bool Found =
      Number <= static_cast<uint32_t>(INT32_MAX) &&
      Server().GetSessionInfo(static_cast<int>(Number), Handle, Created, LastActivity, UserName,
                              ConnectAddress, IsEncrypted, LastConnectAddress);
  BeginReply(0);
  Reply().AppendBool(Found);
  // The details follow only a true flag. The client has to read the flag first, because after a
  // false one there is nothing more to read.
  if (Found) {
    Reply().AppendU32(Handle);
    Reply().AppendDouble(Created);
    Reply().AppendDouble(LastActivity);
    Reply().AppendText(UserName);
    Reply().AppendText(ConnectAddress);
    Reply().AppendBool(IsEncrypted);
    Reply().AppendText(LastConnectAddress);
  }
  FinishReply();
}

// The session is chosen by handle, not by the number GetSessionInfo takes. A handle that cannot be
// served gives false in a normal reply.
void TAdminThread::DisconnectSession() {
  const uint32_t Handle = Request().ReadU32();
  const bool Done = Server().DisconnectSessionHandle(Handle);
  BeginReply(0);
  Reply().AppendBool(Done);
  FinishReply();
}

// Has the same form as DisconnectSession, a handle in and a flag out, but asks the server to
// remove the session instead of disconnecting it.
void TAdminThread::RemoveSession() {
  const uint32_t Handle = Request().ReadU32();
  const bool Done = Server().RemoveSessionHandle(Handle);
  BeginReply(0);
  Reply().AppendBool(Done);
  FinishReply();
}

void TAdminThread::GetDateTime() {
  BeginReply(0);
  // The same clock stamps this worker's entries in LogFor, so a client can compare the two.
  Reply().AppendDouble(EngineNow());
  FinishReply();
}

void TAdminThread::GetUtcDateTime() {
  BeginReply(0);
  Reply().AppendDouble(Server().GetUtcDateTime());
  FinishReply();
}

}  // namespace peldan
