#include "engine/server/ClientServer.h"

#include "engine/storage/DataSession.h"

namespace peldan {

void InstallClientServer() {
  // Client side: the session link.
  // Server side: added below.
}

}  // namespace peldan
