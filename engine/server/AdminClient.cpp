/*
 * Turns each admin call into one request and one reply over a remote session. Open creates and
 * logs in the session, and every later call goes through a TExchange, which takes the link, starts
 * the request, lets the caller append parameters, then sends them and hands back the reply for
 * reading. Parameters carry no names on the wire, so the order of the Append and Read calls is the
 * protocol and has to match the server's. Requests of the same shape share helpers such as Send,
 * Names, SendRights and AskU32. Errors reach the caller as exceptions, and the exchange's
 * destructor then gives up the link.
 */
#include "engine/server/AdminClient.h"

#include <algorithm>

#include "engine/server/ClientServer.h"
#include "engine/server/Frame.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/RequestCodes.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {

// A name list travels as a u32 count and that many texts, each at least its 4-byte length.
constexpr uint32_t MinTextParamSize = 4;

// Lives as a local variable for one request. The order is fixed: construct, append to Request,
// call Reply once, then read the values while the object still exists, since its scope member
// covers the shared request and response buffers until then.
class TAdminClient::TExchange {
 public:
  // Link raises when there is no session, before the scope is entered. If the connection check or
  // BeginRequest raises, FScope is already built and C++ destroys it, so the link is not left
  // held.
  TExchange(TAdminClient& Client, uint16_t Code) : FLink(Client.Link()), FScope(FLink) {
    FLink.CheckConnection(true);
    FLink.BeginRequest(Code);
  }
  TFrameBuffer& Request() { return FLink.Request(); }
  // Sends the request and raises the reply's error; the reply's parameters come next.
  TFrameBuffer& Reply() {
    // Closes the parameter list, so nothing may be appended after this.
    FLink.FinishRequest();
    if (FLink.ExecuteRequest() != TRemoteSession::NoCallback) {
      // No admin request calls back: the connection is out of step, so it goes.
      const std::string Server = FLink.ServerName();
      // The server's name was copied first, so the error can still give it once the link is
      // dropped.
      FLink.Disconnect();
      FLink.Engine().RaiseError(PELDAN_REMOTEINVREQUEST, TErrorArgs{.Server = Server});
    }
    // Has to come before any read: a refused request carries an error in place of the values the
    // caller expects.
    FLink.CheckResponseError();
    return FLink.Response();
  }
  std::vector<std::string> ReplyNames() {
    TFrameBuffer& R = Reply();
    // The count sizes the reserve and drives the loop, so it is read with the smallest size an
    // entry can have: 1000 names need at least 4000 bytes.
    const uint32_t Count = R.ReadCount(MinTextParamSize);
    std::vector<std::string> Names;
    Names.reserve(Count);
    for (uint32_t I = 0; I < Count; ++I) Names.push_back(R.ReadText());
    return Names;
  }

 private:
  // Must stay declared before FScope, because members are built in declaration order and the scope
  // is built from this reference.
  TRemoteSession& FLink;
  TRequestScope FScope;
};

TAdminClient::TAdminClient(TDataEngine& Engine) : FEngine(Engine) {
  InstallClientServer();
}

TAdminClient::~TAdminClient() {
  Close();
}

// An open session is closed first, so a failed Open leaves the client without any session rather
// than with the earlier one.
void TAdminClient::Open(const TAdminLogin& Login) {
  Close();
  // Set up in a local pointer, so FSession stays null if one of the settings raises.
  auto Session = std::make_unique<TDataSession>(FEngine);
  Session->SetSessionType(TSessionType::stRemote);
  Session->RemoteAddress = Login.Address;
  Session->RemotePort = Login.Port;
  Session->RemoteTimeout = Login.Timeout;
  // Not taken from Login: encryption is turned on for every admin session, and the login only
  // supplies the key.
  Session->SetRemoteEncryption(true);
  Session->SetRemoteEncryptionPassword(Login.EncryptionPassword);
  Session->RemoteUser = Login.User;
  Session->RemotePassword = Login.Password;
  FSession = std::move(Session);
  try {
    FSession->Connect();
    FSession->Login();
  } catch (...) {
    FSession->RemotePassword.clear();
    // Dropped without a Logout, as the login did not complete. Active then returns false and
    // further calls raise PELDAN_REMOTECOMMLOST, while the caller gets the original error.
    FSession.reset();
    throw;
  }
  // A reconnection picks up the server's session without logging in again.
  std::fill(FSession->RemotePassword.begin(), FSession->RemotePassword.end(), '\0');
  // Comes after the overwrite, because the fill covers only the characters within the current
  // length and clear sets that length to zero.
  FSession->RemotePassword.clear();
}

// May be called repeatedly: without a session it does nothing. Logout needs the session object, so
// it runs before the reset.
void TAdminClient::Close() {
  if (!FSession) return;
  FSession->Logout();
  FSession.reset();
}

bool TAdminClient::Active() const {
  return FSession && FSession->Connected();
}

// Looks the link up anew for each request instead of keeping a pointer that could outlive its
// session. A missing session and a session without a remote link raise the same error, and the
// dereference below relies on RaiseError not returning.
TRemoteSession& TAdminClient::Link() {
  TRemoteSession* Link = FSession ? GetRemoteSession(*FSession) : nullptr;
  if (!Link) FEngine.RaiseError(PELDAN_REMOTECOMMLOST);
  return *Link;
}

// For requests whose parameters are all texts and whose reply carries no value. The list order is
// the order on the wire, and an empty list sends the bare request code. It holds pointers to spare
// string copies, so the strings need only live until the call returns.
void TAdminClient::Send(uint16_t Code, std::initializer_list<const std::string*> Texts) {
  TExchange X(*this, Code);
  for (const std::string* Text : Texts) X.Request().AppendText(*Text);
  // The returned buffer is ignored, but the call is what sends the request and raises a refusal.
  X.Reply();
}

// A null Owner appends no parameter at all, which differs from an empty name: that one would still
// travel as a text of length 0.
std::vector<std::string> TAdminClient::Names(uint16_t Code, const std::string* Owner) {
  TExchange X(*this, Code);
  if (Owner) X.Request().AppendText(*Owner);
  return X.ReplyNames();
}

// Shared by databases and procedures, adding and modifying: only the request code tells them
// apart. Owner is the database or procedure name.
void TAdminClient::SendRights(uint16_t Code, const std::string& Owner, const std::string& Pattern,
                              uint32_t Rights) {
  TExchange X(*this, Code);
  X.Request().AppendText(Owner);
  X.Request().AppendText(Pattern);
  X.Request().AppendU32(Rights);
  X.Reply();
}

uint32_t TAdminClient::GetRights(uint16_t Code, const std::string& Owner,
                                 const std::string& Pattern) {
  TExchange X(*this, Code);
  X.Request().AppendText(Owner);
  X.Request().AppendText(Pattern);
  return X.Reply().ReadU32();
}

// Users ---------------------------------------------------------------------------------------

std::vector<std::string> TAdminClient::GetUserNames() {
  return Names(REQUEST_GETUSERNAMES);
}

// The name goes first, then the user's fields in the order in which GetUser reads them back.
void TAdminClient::AddUser(const std::string& Name, const TAdminUser& User) {
  TExchange X(*this, REQUEST_ADDUSER);
  TFrameBuffer& R = X.Request();
  R.AppendText(Name);
  R.AppendText(User.Password);
  R.AppendText(User.Description);
  R.AppendBool(User.IsAdmin);
  R.AppendU16(User.MaxConnections);
  X.Reply();
}

// Sends every field, not just the changed ones. A user obtained from GetUser can be altered and
// passed back: its password is empty, which leaves the stored one in place.
void TAdminClient::ModifyUser(const std::string& Name, const TAdminUser& User) {
  TExchange X(*this, REQUEST_MODIFYUSER);
  TFrameBuffer& R = X.Request();
  R.AppendText(Name);
  R.AppendText(User.Password);
  R.AppendText(User.Description);
  R.AppendBool(User.IsAdmin);
  R.AppendU16(User.MaxConnections);
  X.Reply();
}

void TAdminClient::DeleteUser(const std::string& Name) {
  Send(REQUEST_DELETEUSER, {&Name});
}

TAdminUser TAdminClient::GetUser(const std::string& Name) {
  TExchange X(*this, REQUEST_GETUSER);
  X.Request().AppendText(Name);
  TFrameBuffer& R = X.Reply();
  TAdminUser User;
  // One read per statement keeps the order certain, since each read moves on to the next
  // parameter.
  User.Password = R.ReadText();
  User.Description = R.ReadText();
  User.IsAdmin = R.ReadBool();
  User.MaxConnections = R.ReadU16();
  return User;
}

// Databases -----------------------------------------------------------------------------------

std::vector<std::string> TAdminClient::GetDatabaseNames() {
  return Names(REQUEST_GETDBNAMES);
}

// Name, description, directory: adding and modifying send the same three texts, and GetDatabase
// reads the last two in that order.
void TAdminClient::AddDatabase(const std::string& Name, const TAdminDatabase& Database) {
  Send(REQUEST_ADDDB, {&Name, &Database.Description, &Database.Directory});
}

void TAdminClient::ModifyDatabase(const std::string& Name, const TAdminDatabase& Database) {
  Send(REQUEST_MODIFYDB, {&Name, &Database.Description, &Database.Directory});
}

void TAdminClient::DeleteDatabase(const std::string& Name) {
  Send(REQUEST_DELETEDB, {&Name});
}

TAdminDatabase TAdminClient::GetDatabase(const std::string& Name) {
  TExchange X(*this, REQUEST_GETDB);
  X.Request().AppendText(Name);
  TFrameBuffer& R = X.Reply();
  TAdminDatabase Database;
  Database.Description = R.ReadText();
  Database.Directory = R.ReadText();
  return Database;
}

std::vector<std::string> TAdminClient::GetDatabaseUserNames(const std::string& Database) {
  return Names(REQUEST_GETDBUSERNAMES, &Database);
}

void TAdminClient::AddDatabaseUser(const std::string& Database, const std::string& Pattern,
                                   uint32_t Rights) {
  SendRights(REQUEST_ADDDBUSER, Database, Pattern, Rights);
}

void TAdminClient::ModifyDatabaseUser(const std::string& Database, const std::string& Pattern,
                                      uint32_t Rights) {
  SendRights(REQUEST_MODIFYDBUSER, Database, Pattern, Rights);
}

// The entry is identified by both texts, the database first and then the pattern exactly as it was
// entered in the list.
void TAdminClient::DeleteDatabaseUser(const std::string& Database, const std::string& Pattern) {
  Send(REQUEST_DELETEDBUSER, {&Database, &Pattern});
}

uint32_t TAdminClient::GetDatabaseUser(const std::string& Database, const std::string& Pattern) {
  return GetRights(REQUEST_GETDBUSER, Database, Pattern);
}

// Procedures ----------------------------------------------------------------------------------

std::vector<std::string> TAdminClient::GetProcedureNames() {
  return Names(REQUEST_GETPROCNAMES);
}

void TAdminClient::AddProcedure(const std::string& Name, const std::string& Description) {
  Send(REQUEST_ADDPROC, {&Name, &Description});
}

void TAdminClient::ModifyProcedure(const std::string& Name, const std::string& Description) {
  Send(REQUEST_MODIFYPROC, {&Name, &Description});
}

void TAdminClient::DeleteProcedure(const std::string& Name) {
  Send(REQUEST_DELETEPROC, {&Name});
}

// The description is a procedure's only stored value here, so it is returned as a plain string
// instead of a struct.
std::string TAdminClient::GetProcedure(const std::string& Name) {
  TExchange X(*this, REQUEST_GETPROC);
  X.Request().AppendText(Name);
  return X.Reply().ReadText();
}

std::vector<std::string> TAdminClient::GetProcedureUserNames(const std::string& Procedure) {
  return Names(REQUEST_GETPROCUSERNAMES, &Procedure);
}

void TAdminClient::AddProcedureUser(const std::string& Procedure, const std::string& Pattern,
                                    uint32_t Rights) {
  SendRights(REQUEST_ADDPROCUSER, Procedure, Pattern, Rights);
}

void TAdminClient::ModifyProcedureUser(const std::string& Procedure, const std::string& Pattern,
                                       uint32_t Rights) {
  SendRights(REQUEST_MODIFYPROCUSER, Procedure, Pattern, Rights);
}

void TAdminClient::DeleteProcedureUser(const std::string& Procedure, const std::string& Pattern) {
  Send(REQUEST_DELETEPROCUSER, {&Procedure, &Pattern});
}

uint32_t TAdminClient::GetProcedureUser(const std::string& Procedure, const std::string& Pattern) {
  return GetRights(REQUEST_GETPROCUSER, Procedure, Pattern);
}

// Events --------------------------------------------------------------------------------------

std::vector<std::string> TAdminClient::GetEventNames() {
  return Names(REQUEST_GETEVENTNAMES);
}

// Adding and modifying send the same fields, so both sides of the protocol change together here.
// GetEvent reads them in this order and must be kept in step.
void TAdminClient::SendEvent(uint16_t Code, const std::string& Name,
                             const TConfigEventSchedule& Event) {
  TExchange X(*this, Code);
  TFrameBuffer& R = X.Request();
  R.AppendText(Name);
  R.AppendText(Event.Description);
  R.AppendU8(Event.RunKind);
  R.AppendDouble(Event.StartDate);
  R.AppendDouble(Event.EndDate);
  R.AppendDouble(Event.StartTime);
  R.AppendDouble(Event.EndTime);
  R.AppendU16(Event.Interval);
  // The seven flags travel as one parameter of 7 bytes, each 0 or 1, whatever type the schedule
  // stores them in. With only the first and fifth set, the bytes are 1 0 0 0 1 0 0.
  uint8_t WeekDays[7];
  for (std::size_t I = 0; I < 7; ++I) WeekDays[I] = Event.WeekDays[I] ? 1 : 0;
  R.AppendParam(WeekDays, sizeof WeekDays);
  R.AppendU8(Event.MonthDay);
  R.AppendU8(Event.OrdinalWeekDay);
  uint8_t Months[12];
  for (std::size_t I = 0; I < 12; ++I) Months[I] = Event.Months[I] ? 1 : 0;
  R.AppendParam(Months, sizeof Months);
  X.Reply();
}

void TAdminClient::AddEvent(const std::string& Name, const TConfigEventSchedule& Event) {
  SendEvent(REQUEST_ADDEVENT, Name, Event);
}

// Accepts a TAdminEvent from GetEvent as well, since it derives from the schedule. Its LastRun is
// not sent.
void TAdminClient::ModifyEvent(const std::string& Name, const TConfigEventSchedule& Event) {
  SendEvent(REQUEST_MODIFYEVENT, Name, Event);
}

void TAdminClient::DeleteEvent(const std::string& Name) {
  Send(REQUEST_DELETEEVENT, {&Name});
}

TAdminEvent TAdminClient::GetEvent(const std::string& Name) {
  TExchange X(*this, REQUEST_GETEVENT);
  X.Request().AppendText(Name);
  TFrameBuffer& R = X.Reply();
  TAdminEvent Event;
  Event.Description = R.ReadText();
  Event.RunKind = R.ReadU8();
  Event.StartDate = R.ReadDouble();
  Event.EndDate = R.ReadDouble();
  Event.StartTime = R.ReadDouble();
  Event.EndTime = R.ReadDouble();
  Event.Interval = R.ReadU16();
  uint8_t WeekDays[7] = {};
  // The parameter must have exactly 7 bytes. Any other length means the reply does not have the
  // expected layout, and reading on would give wrong fields.
  if (R.ReadParam(WeekDays, sizeof WeekDays) != sizeof WeekDays)
    FEngine.RaiseError(PELDAN_UNCOMPRESS);
  // Any non-zero byte counts as set, so the reader does not depend on the sender writing exactly
  // 1.
  for (std::size_t I = 0; I < 7; ++I) Event.WeekDays[I] = WeekDays[I] != 0;
  Event.MonthDay = R.ReadU8();
  Event.OrdinalWeekDay = R.ReadU8();
  uint8_t Months[12] = {};
  if (R.ReadParam(Months, sizeof Months) != sizeof Months) FEngine.RaiseError(PELDAN_UNCOMPRESS);
  for (std::size_t I = 0; I < 12; ++I) Event.Months[I] = Months[I] != 0;
  // Follows the whole schedule and has no counterpart in SendEvent.
  Event.LastRun = R.ReadDouble();
  return Event;
}

// Settings, log, server and sessions ----------------------------------------------------------

void TAdminClient::ModifyConfig(const TAdminConfig& Config) {
  // Both address lists are replaced as a whole along with the settings. To change one value, start
  // from the result of GetConfig, or the struct's defaults are sent for the rest.
  TExchange X(*this, REQUEST_MODIFYCONFIG);
  TFrameBuffer& R = X.Request();
  R.AppendBool(Config.LoginsDenied);
  R.AppendU16(Config.MaxConnections);
  R.AppendU16(Config.ConnectionTimeout);
  R.AppendU16(Config.DeadSessionSweepPeriod);
  R.AppendU16(Config.DeadSessionExpiry);
  R.AppendU16(Config.MaxDeadSessions);
  R.AppendText(Config.TempFolder);
  // Allowed addresses go first, then blocked, each as a count and its texts. One allowed and no
  // blocked address give 1, the text, 0. GetConfig walks the lists in the same order, and changing
  // only one of the loops would swap them.
  for (const auto* List : {&Config.AllowedAddresses, &Config.BlockedAddresses}) {
    R.AppendU32(static_cast<uint32_t>(List->size()));
    for (const std::string& Address : *List) R.AppendText(Address);
  }
  X.Reply();
}

TAdminConfig TAdminClient::GetConfig() {
  TExchange X(*this, REQUEST_GETCONFIG);
  TFrameBuffer& R = X.Reply();
  TAdminConfig Config;
  Config.LoginsDenied = R.ReadBool();
  Config.MaxConnections = R.ReadU16();
  Config.ConnectionTimeout = R.ReadU16();
  Config.DeadSessionSweepPeriod = R.ReadU16();
  Config.DeadSessionExpiry = R.ReadU16();
  Config.MaxDeadSessions = R.ReadU16();
  Config.TempFolder = R.ReadText();
  for (auto* List : {&Config.AllowedAddresses, &Config.BlockedAddresses}) {
    // An empty list still has its count of 0, which must be read before the next list starts.
    const uint32_t Count = R.ReadCount(MinTextParamSize);
    for (uint32_t I = 0; I < Count; ++I) List->push_back(R.ReadText());
  }
  return Config;
}

// The value is read before X is destroyed, so the reply buffer still belongs to this exchange.
// AskText and AskDouble work the same way.
uint32_t TAdminClient::AskU32(uint16_t Code) {
  TExchange X(*this, Code);
  return X.Reply().ReadU32();
}

std::string TAdminClient::AskText(uint16_t Code) {
  TExchange X(*this, Code);
  return X.Reply().ReadText();
}

double TAdminClient::AskDouble(uint16_t Code) {
  TExchange X(*this, Code);
  return X.Reply().ReadDouble();
}

uint32_t TAdminClient::GetLogCount() {
  return AskU32(REQUEST_GETLOGCOUNT);
}

TLogRecord TAdminClient::GetLogRecord(uint32_t Number) {
  TExchange X(*this, REQUEST_GETLOGRECORD);
  X.Request().AppendU32(Number);
  TLogRecord Record;
  // The record crosses as one block of bytes straight into the struct, so client and server must
  // agree on the layout of TLogRecord. A block of another size raises an error instead of
  // returning a partly filled record.
  if (X.Reply().ReadParam(&Record, sizeof Record) != sizeof Record)
    FEngine.RaiseError(PELDAN_UNCOMPRESS);
  return Record;
}

std::string TAdminClient::GetServerName() {
  return AskText(REQUEST_GETSERVERNAME);
}

std::string TAdminClient::GetServerDescription() {
  return AskText(REQUEST_GETSERVERDESC);
}

void TAdminClient::StartServer() {
  Send(REQUEST_STARTSERVER, {});
}

void TAdminClient::StopServer() {
  Send(REQUEST_STOPSERVER, {});
}

int64_t TAdminClient::GetUptime() {
  TExchange X(*this, REQUEST_GETUPTIME);
  // Read as a signed value, because -1 is a possible answer.
  return X.Reply().ReadI64();
}

double TAdminClient::GetMemoryUsage() {
  return AskDouble(REQUEST_GETMEMORYUSAGE);
}

uint32_t TAdminClient::GetMainPort() {
  return AskU32(REQUEST_GETMAINPORT);
}

uint32_t TAdminClient::GetAdminPort() {
  return AskU32(REQUEST_GETADMINPORT);
}

std::string TAdminClient::GetMainAddress() {
  return AskText(REQUEST_GETMAINADDRESS);
}

std::string TAdminClient::GetAdminAddress() {
  return AskText(REQUEST_GETADMINADDRESS);
}

TDateTime TAdminClient::GetDateTime() {
  return AskDouble(REQUEST_GETDATETIME);
}

TDateTime TAdminClient::GetUtcDateTime() {
  return AskDouble(REQUEST_GETUTCDATETIME);
}

// The count and each GetSessionInfo are separate requests, and sessions can come and go between
// them. A loop up to this count must therefore expect a false result for a number.
uint32_t TAdminClient::GetSessionCount() {
  return AskU32(REQUEST_GETSESSIONS);
}

uint32_t TAdminClient::GetConnectedCount() {
  return AskU32(REQUEST_GETCONNECTEDSESSIONS);
}

bool TAdminClient::GetSessionInfo(uint32_t Number, TAdminSessionInfo& Info) {
  TExchange X(*this, REQUEST_GETSESSIONINFO);
  X.Request().AppendU32(Number);
  TFrameBuffer& R = X.Reply();
  // The reply starts with a found flag. When it is false no fields are read and Info keeps what
  // the caller had in it.
  if (!R.ReadBool()) return false;
  Info.Handle = R.ReadU32();
  Info.CreatedTime = R.ReadDouble();
  Info.LastActivityTime = R.ReadDouble();
  Info.UserName = R.ReadText();
  Info.ConnectAddress = R.ReadText();
  Info.IsEncrypted = R.ReadBool();
  Info.LastConnectAddress = R.ReadText();
  return true;
}

// Takes the Handle reported by GetSessionInfo, not the session's number in the list, which can
// shift as sessions end. The reply is a single flag telling whether the handle was found.
bool TAdminClient::SessionCall(uint16_t Code, uint32_t Handle) {
  TExchange X(*this, Code);
  X.Request().AppendU32(Handle);
  return X.Reply().ReadBool();
}

bool TAdminClient::DisconnectSession(uint32_t Handle) {
  return SessionCall(REQUEST_DISCONNECTSESSION, Handle);
}

bool TAdminClient::RemoveSession(uint32_t Handle) {
  return SessionCall(REQUEST_REMOVESESSION, Handle);
}

}  // namespace peldan
