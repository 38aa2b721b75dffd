#pragma once
// pldadmin: a thin command line over TAdminClient, one command per admin request. Secrets come
// from the terminal without echo or from owner-only files, never from the arguments or the
// environment, so no process listing or shell history holds them.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace peldan {

inline constexpr int AdminExitOk = 0;
inline constexpr int AdminExitFailed = 1;  // the server refused or the connection failed
inline constexpr int AdminExitUsage = 2;   // bad arguments or an unusable secret file

// Asks for a secret with Prompt; false when it cannot be asked (Error says why).
using TSecretPrompt =
    std::function<bool(const std::string& Prompt, std::string& Secret, std::string& Error)>;

// The first line of an owner-only regular file; false with Error naming the file (never its
// content) when it is missing, readable by group or others, empty or longer than 255 bytes.
bool ReadSecretFile(const std::string& Path, std::string& Secret, std::string& Error);
// Reads a line from the controlling terminal with echo off.
bool ReadSecretFromTerminal(const std::string& Prompt, std::string& Secret, std::string& Error);

std::string AdminUsage();

// Runs one pldadmin invocation (Args without the program name) and returns its exit status.
int RunAdminCommand(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err,
                    const TSecretPrompt& Prompt = ReadSecretFromTerminal);

}  // namespace peldan
