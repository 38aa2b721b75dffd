#pragma once
// What the start-up and the data module's set-up take from the machine, behind one seam so tests
// can run them against a fake clock, a scripted file-system probe and a fixed random source.
#include <QString>
#include <cstdint>
#include <memory>

namespace tessary {

class TRegistry;

// Where a database folder lies, as far as the machine can tell.
enum class TFolderReach {
  Local,
  Network,      // on a network file system: another machine may own it
  Unreachable,  // its share or drive is not there now
};

// Points of the case-table upgrade at which a test may break or stop it.
enum class TUpgradeStep { CopyMade, OldTableDeleted };

class TStartupEnvironment {
 public:
  TStartupEnvironment();
  virtual ~TStartupEnvironment();
  TStartupEnvironment(const TStartupEnvironment&) = delete;
  TStartupEnvironment& operator=(const TStartupEnvironment&) = delete;

  // The set-up lock's polls block the main thread for this long.
  virtual void Sleep(int Milliseconds);
  // Explicit: the folder was chosen in DBPath.ini. Only then does a missing folder whose parent
  // is missing too count as unreachable (a share or a removable drive that is not there).
  virtual TFolderReach ProbeFolder(const QString& Folder, bool Explicit);
  // Any 32-bit value; the machine code is made from it.
  virtual uint32_t Random();
  virtual QString ComputerName();
  // The per-user settings store; by default the program's own registry file.
  virtual TRegistry& Registry();
  virtual void UpgradeStep(TUpgradeStep /*Step*/) {}

 private:
  std::unique_ptr<TRegistry> registry_;
};

// The installation folder with a trailing "/": TESSARY_APP_DIR when set, else
// $XDG_DATA_HOME/korv/tessary/ (~/.local/share/korv/tessary/). Not created here.
QString InstallFolder();

}  // namespace tessary
