#pragma once
// The client/server side of the engine reaches the lower layers only through the factories they
// offer. The program and the tests call this once at start-up, before any session is made.

namespace peldan {

// Installs the remote session link (and, as they come, the remote cursor, folder, statement and
// server factories). Calling it again does no harm.
void InstallClientServer();

}  // namespace peldan
