#include "engine/server/ClientServer.h"

#include "engine/server/DataServer.h"
#include "engine/server/RemoteCursor.h"
#include "engine/server/RemoteQueryStatement.h"
#include "engine/server/RemoteSession.h"
#include "engine/storage/DataSession.h"

namespace peldan {

void InstallClientServer() {
  // Client side: the session link.
  TDataSession::SetSessionRemoteFactory(
      [](TDataSession& Session) { return std::make_unique<TRemoteSession>(Session); });
  InstallRemoteCursors();
  // The SQL engine hands remote folders this statement and never sees them itself.
  InstallRemoteStatements();
  // Server side: the engine makes its database server through this factory.
  InstallDataServer();
}

}  // namespace peldan
