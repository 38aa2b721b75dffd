#include "engine/server/ClientServer.h"

#include "engine/server/DataServer.h"
#include "engine/storage/DataSession.h"

namespace peldan {

void InstallClientServer() {
  // Client side: the session link.
  // Server side: the engine makes its database server through this factory.
  InstallDataServer();
}

}  // namespace peldan
