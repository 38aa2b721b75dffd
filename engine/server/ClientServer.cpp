#include "engine/server/ClientServer.h"

#include "engine/server/RemoteSession.h"
#include "engine/storage/DataSession.h"

namespace peldan {

void InstallClientServer() {
  // Client side: the session link.
  TDataSession::SetSessionRemoteFactory(
      [](TDataSession& Session) { return std::make_unique<TRemoteSession>(Session); });
  // Server side: added below.
}

}  // namespace peldan
