#pragma once
// Real pldsrvr processes for the tests: started with stderr to a file, every wait bounded, and
// only the processes started here are ever signalled.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/cursor/DataCursor.h"

namespace peldan::testing_pldsrvr {

inline std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

inline void WriteFile(const std::string& Path, const std::string& Text, mode_t Mode = 0600) {
  {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out << Text;
  }
  ::chmod(Path.c_str(), Mode);
}

// Every regular file under Folder with its bytes.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& Folder) {
  std::map<std::string, std::string> Files;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Folder))
    if (E.is_regular_file())
      Files[std::filesystem::relative(E.path(), Folder).string()] = ReadFile(E.path().string());
  return Files;
}

// Every file and folder under Folder.
inline std::set<std::string> Entries(const std::filesystem::path& Folder) {
  std::set<std::string> Names;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Folder))
    Names.insert(std::filesystem::relative(E.path(), Folder).string());
  return Names;
}

class TProcess {
 public:
  TProcess() = default;
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;
  ~TProcess() { Kill(); }

  // Starts Args[0] with Args, stderr going to StderrFile (stdout to /dev/null).
  bool Start(const std::vector<std::string>& Args, const std::string& StderrFile) {
    FPid = ::fork();
    if (FPid < 0) return false;
    if (FPid == 0) {
      const int Err = ::open(StderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int Null = ::open("/dev/null", O_RDWR);
      if (Err >= 0) ::dup2(Err, 2);
      if (Null >= 0) ::dup2(Null, 1);
      std::vector<char*> Argv;
      for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
      Argv.push_back(nullptr);
      ::execv(Argv[0], Argv.data());
      ::_exit(127);
    }
    return true;
  }
  // The exit status once the process ended within Ms, else -1 (the process is then killed).
  int Wait(int Ms = 15000) {
    if (FPid <= 0) return FStatus;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    for (;;) {
      int Status = 0;
      const pid_t R = ::waitpid(FPid, &Status, WNOHANG);
      if (R == FPid) {
        FPid = 0;
        FStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
        return FStatus;
      }
      if (std::chrono::steady_clock::now() > Deadline) {
        Kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void Signal(int Number) {
    if (FPid > 0) ::kill(FPid, Number);
  }
  void Kill() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    int Status = 0;
    ::waitpid(FPid, &Status, 0);
    FPid = 0;
    FStatus = 128 + SIGKILL;
  }
  bool Running() const { return FPid > 0; }
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = 0;
  int FStatus = -1;
};

// A forked child's exit code; one still running at Deadline is killed and gives -1.
inline int WaitChild(pid_t P, std::chrono::steady_clock::time_point Deadline) {
  int Status = 0;
  while (::waitpid(P, &Status, WNOHANG) != P) {
    if (std::chrono::steady_clock::now() > Deadline) {
      ::kill(P, SIGKILL);
      ::waitpid(P, &Status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

// Waits for the port file; false when it did not come within Ms.
inline bool ReadPorts(const std::string& PortFile, uint16_t& Main, uint16_t& Admin,
                      int Ms = 15000) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (std::chrono::steady_clock::now() < Deadline) {
    std::istringstream In(ReadFile(PortFile));
    std::string Line;
    int Found = 0;
    while (std::getline(In, Line)) {
      if (Line.rfind("main=", 0) == 0)
        Main = static_cast<uint16_t>(std::stoi(Line.substr(5))), ++Found;
      if (Line.rfind("admin=", 0) == 0)
        Admin = static_cast<uint16_t>(std::stoi(Line.substr(6))), ++Found;
    }
    if (Found == 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Checks Table's records, indexes and BLOBs without changing them; what was found goes to
// Findings, a line each.
inline bool TableVerifies(TDataDirectory& D, const std::string& Table,
                          std::string* Findings = nullptr) {
  TDataCursor* V = TDataCursor::Create(&D);
  V->SetTableName(Table);
  V->Exclusive = true;
  if (Findings)
    V->SetLogCallback([Findings](const std::string& L) { *Findings += "  " + L + "\n"; });
  const bool Clean = V->RepairTable(true);
  TDataCursor::Destroy(V);
  return Clean;
}

}  // namespace peldan::testing_pldsrvr
