#pragma once
// Runs the database server of a settings file until SIGTERM or SIGINT. The pldsrvr program is
// this call; the server test program hosts the same start-up with its own hooks added.

#include <functional>
#include <string>

#include "engine/storage/DataEngine.h"

namespace peldan {

// Exit status of a start that was refused.
inline constexpr int RefusedStartStatus = 2;

struct THostOptions {
  // Installs further engine hooks before the engine is activated (none in the program).
  std::function<void(TDataEngine&)> InstallHooks;
};

// Returns the process's exit status: 0 after a clean stop. A refused start writes one line on
// stderr and ends the process with status 2 without returning.
int RunServerHost(const std::string& SettingsFile, const THostOptions& Options = {});

}  // namespace peldan
