#pragma once
// The requests of a database a remote session opened: table names and existence, transactions,
// backup and restore with their progress and log callbacks, and the clean-up of the in-memory
// tables the server keeps for this client process.

#include <memory>
#include <string>
#include <vector>

#include "engine/server/RemoteSession.h"
#include "engine/storage/DataDirectory.h"

namespace peldan {

class TRemoteFolder : public TDirectoryRemote {
 public:
  explicit TRemoteFolder(TRemoteSession& Session) : FSession(Session) {}

  void GetTableNames(TDataDirectory& Folder, std::vector<std::string>& List) override;
  bool TableExists(TDataDirectory& Folder, const std::string& Name) override;
  void StartTransaction(TDataDirectory& Folder, const std::vector<std::string>* Tables) override;
  void Commit(TDataDirectory& Folder, bool Flush, bool EndTransaction) override;
  void Rollback(TDataDirectory& Folder) override;
  bool Backup(TDataDirectory& Folder, const std::string& FileName, const std::string& Description,
              int Compression, const std::vector<std::string>& Tables, bool WantProgress,
              bool WantLog) override;
  bool GetBackupInfo(TDataDirectory& Folder, const std::string& FileName, std::string& Description,
                     double& BackupDate, std::vector<std::string>& Tables) override;
  bool Restore(TDataDirectory& Folder, const std::string& FileName,
               const std::vector<std::string>& Tables, bool WantProgress, bool WantLog) override;
  void DeleteAllMemoryTables(TDataDirectory& Folder) override;
  int64_t ServerVersion() override { return FSession.ServerVersion(); }

 private:
  // Begins a request on the folder: connection checked, code, the folder's handle.
  void Begin(TDataDirectory& Folder, uint16_t Code);
  // Runs it, serving the progress and log callbacks of backup and restore, and checks the reply.
  void Run(TDataDirectory& Folder);

  TRemoteSession& FSession;
};

// Reads a u32 count and that many texts.
void ReadTextList(TFrameBuffer& Frame, std::vector<std::string>& List);
void AppendTextList(TFrameBuffer& Frame, const std::vector<std::string>& List);

}  // namespace peldan
