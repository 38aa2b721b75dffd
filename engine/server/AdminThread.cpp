/*
 * Runs an admin connection from its first request to its end. ProcessRequest lets connection
 * requests through at once, asks for a session before a login, and for a login before the rest,
 * which goes to the configuration handlers. Exceptions from any of them become error replies.
 * FHoldsUserConnection records whether this worker has taken one of the user's limited
 * connections: login and reconnect set it, logout and the connection's end give the connection
 * back and clear it.
 */
#include "engine/server/AdminThread.h"

#include <algorithm>

#include "engine/server/DataServer.h"
#include "engine/server/ServerSession.h"
#include "engine/support/Clock.h"

namespace peldan {

// Null when no session is attached or when it is of another type, so callers that can run without
// a session must test the result.
TAdminSession* TAdminThread::AdminSession() const {
  return dynamic_cast<TAdminSession*>(Session());
}

void TAdminThread::LogFor(TLogEventType Type, uint8_t Category, const std::string& Message,
                          const std::string& UserName, uint32_t SessionID) {
  Server().LogEventForHandle(Type, Category, SessionID, ThreadID(), CurrentCode(), UserName,
                             IsEncrypted(), ClientAddress(), ClientVersion(), PeldanEngineVersion,
                             Message, EngineNow());
}

void TAdminThread::EndConnection() {
  // Clears the code so that the closing entry is not logged under the last request served.
  SetCurrentCode(0);
  Log(LogInformation, 5, "Admin connection closed");
  TAdminSession* S = AdminSession();
  // Released before the session is detached, because the user's name is read from the session.
  if (S && FHoldsUserConnection) Server().Configuration().ReleaseUserConnection(S->UserName());
  FHoldsUserConnection = false;
  if (S) Server().DetachAdminSession(*S);
  TBaseThread::EndConnection();
}

void TAdminThread::ProcessRequest(uint16_t Code, bool) {
  try {
    switch (Code) {
      case REQUEST_CONNECTPARAMS:
        if (!HandleConnectParams()) SetCloseAfterReply();
        return;
      case REQUEST_PING:
        return;
      case REQUEST_RECONNECT:
        if (!HandleReconnect()) SetCloseAfterReply();
        return;
      case REQUEST_LOGOUT:
        HandleLogout();
        return;
    }
    // The order of the checks matters: login needs a session but no user yet, and everything below
    // it needs both.
    if (!CheckSession()) return;
    if (Code == REQUEST_LOGIN) {
      HandleLogin();
      return;
    }
    if (!CheckLoggedIn()) return;
    if (Code == REQUEST_SESSIONPARAMS)
      HandleSessionParams();
    else if (!ProcessAdminRequest(Code))
      SendInvalidRequest();
  } catch (...) {
    SendErrorReply(std::current_exception());
  }
}

bool TAdminThread::HandleConnectParams() {
  TFrameBuffer& R = Request();
  FClientVersion = R.ReadVersion();
  FIsEncrypted = R.ReadBool();
  FClientIdentity = R.ReadText();
  FClientToken = R.ReadU32();
  // A second session on one connection would leave the first attached to nothing.
  if (Session()) {
    SendInvalidRequest();
    return true;
  }
  uint16_t Result = 0;
  // The integer division leaves the major version: 40900 gives 4 and passes, 50000 gives 5 and is
  // rejected.
  if (FClientVersion / 10000 != 4) {
    Result = PELDAN_REMOTEVERSION;
    Log(LogWarning, 11, "Connection rejected, incorrect client version");
  } else if (!FIsEncrypted) {
    Result = PELDAN_REMOTEENCRYPTREQ;
    Log(LogWarning, 11, "Admin connection rejected, encrypted connection required");
  } else if (!Server().Configuration().IsAddressAllowed(ClientAddress())) {
    Result = PELDAN_REMOTEADDRESSBLOCK;
    Log(LogWarning, 10, "Admin connection rejected, address is blocked");
  }
  if (Result) {
    BeginReply(Result);
    FinishReply();
    return false;
  }
  // Created only after every check has passed, so a rejected connection leaves no session behind.
  TAdminSession* S = Server().NewAdminSession(*this);
  Log(LogInformation, 3, "Admin connection accepted");
  BeginReply(0);
  Reply().AppendHandle(S->Handle());
  Reply().AppendVersion(PeldanEngineVersion);
  if (FClientVersion >= VersionConnectReplyExtra) Reply().AppendU32(ConnectReplyExtraValue);
  Reply().AppendText(ServerEditionText);
  FinishReply();
  return true;
}

bool TAdminThread::HandleReconnect() {
  TFrameBuffer& R = Request();
  FClientVersion = R.ReadVersion();
  const uint32_t Handle = R.ReadHandle();
  FIsEncrypted = R.ReadBool();
  FClientIdentity = R.ReadText();
  FClientToken = R.ReadU32();
  if (Session()) {
    SendInvalidRequest();
    return true;
  }
  uint16_t Result = 0;
  if (!FIsEncrypted) {
    Result = PELDAN_REMOTEENCRYPTREQ;
    Log(LogWarning, 11, "Admin re-connection rejected, encrypted connection required");
  } else if (!Server().Configuration().IsAddressAllowed(ClientAddress())) {
    Result = PELDAN_REMOTEADDRESSBLOCK;
    Log(LogWarning, 10, "Admin re-connection rejected, address is blocked");
  } else if (!Server().ReconnectAdminSession(*this, Handle)) {
    // The identity, token, cipher mode and (unless any address may) address must match the
    // session's last connection, so a guessed handle takes nothing over.
    Result = PELDAN_REMOTECONNECT;
    LogFor(LogWarning, 9, "Admin re-connection rejected, session not found", {}, Handle);
  } else {
    // A session that had logged in still knows its user and needs a user connection again. An
    // empty name means it never logged in, so there is nothing to take.
    const std::string User = GetUserName();
    if (!User.empty()) {
      if (Server().Configuration().AcquireUserConnection(User)) {
        FHoldsUserConnection = true;
      } else {
        // The flag stays false here, so the connection's end does not release a user connection
        // that was never taken.
        Result = PELDAN_REMOTEMAXCONNECT;
        Log(LogWarning, 11, "Connection rejected, max user connections reached");
      }
    }
  }
  BeginReply(Result);
  FinishReply();
  if (Result) return false;
  Log(LogInformation, 4, "Admin re-connection accepted");
  return true;
}

void TAdminThread::HandleLogin() {
  // One login per session: a second would hold a second user connection for one session.
  if (!Session()->UserName().empty()) {
    SendInvalidRequest();
    return;
  }
  std::string User, Password;
  const bool WellFormed = ReadLoginBlock(User, Password);

  TConfiguration& Config = Server().Configuration();
  uint16_t Result = 0;
  if (!WellFormed || !Config.CheckPassword(User, Password)) {
    Result = PELDAN_REMOTEINVLOGIN;
    LogFor(LogWarning, 12, "Invalid admin login", User, Session()->Handle());
  } else if (!Config.IsAdministrator(User)) {
    Result = PELDAN_REMOTENOTADMIN;
    LogFor(LogWarning, 12, "Invalid admin login", User, Session()->Handle());
  } else if (!Config.AcquireUserConnection(User)) {
    // The user connection is tried last, so a wrong password or a user without administrator
    // rights never uses one up.
    Result = PELDAN_REMOTEMAXCONNECT;
    LogFor(LogWarning, 11, "Connection rejected, max user connections reached", User,
           Session()->Handle());
  } else {
    FHoldsUserConnection = true;
    Server().LoginAdminSession(*AdminSession(), User);
    Log(LogInformation, 6, "Admin login");
  }
  // Reached by accepted and rejected logins alike, before the reply is built.
  std::fill(Password.begin(), Password.end(), '\0');
  BeginReply(Result);
  FinishReply();
}

void TAdminThread::HandleLogout() {
  Log(LogInformation, 7, "Logout");
  TAdminSession* S = AdminSession();
  if (S && TSafeObject::IsValid(S)) {
    // The name must be read before RemoveAdminSession frees the session.
    if (FHoldsUserConnection) Server().Configuration().ReleaseUserConnection(S->UserName());
    FHoldsUserConnection = false;
    // Detaches the session from this worker before freeing it (and ends the connection), so
    // the connection's end finds no session to release again.
    Server().RemoveAdminSession(*S);
  }
  // A logout has no reply: the client is leaving.
  CloseConnection();
}

void TAdminThread::HandleSessionParams() {
  BeginReply(0);
  FinishReply();
}

}  // namespace peldan
