#pragma once
// The component face of one open database folder: a folder of tables on disk or the in-memory
// database. It belongs to a session, opens and closes the engine folder, closes its datasets
// when it disconnects and runs transactions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/CustomConnection.h"

namespace peldan {

class TPELDANParams;
class TPELDANQuery;
class TPELDANSession;
class TSessionFolder;
class TDataDirectory;

class TPELDANDatabase : public TCustomConnection {
 public:
  explicit TPELDANDatabase(TComponent* Owner);
  ~TPELDANDatabase() override;
  std::string_view ClassName() const override { return "TPELDANDatabase"; }

  std::string_view EngineVersion() const;
  const std::string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(std::string_view Value);
  // Paths keep "/": a "\" becomes "/" and one trailing "/" goes (never a lone "/").
  const std::string& Directory() const { return FDirectory; }
  void SetDirectory(std::string_view Value);
  // A server's database name, without leading and trailing separators.
  const std::string& RemoteDatabase() const { return FRemoteDatabase; }
  void SetRemoteDatabase(std::string_view Value);
  bool KeepConnection() const { return FKeepConnection; }
  void SetKeepConnection(bool Value);
  bool KeepTablesOpen() const { return FKeepTablesOpen; }
  void SetKeepTablesOpen(bool Value);
  const std::string& SessionName() const { return FSessionName; }
  void SetSessionName(std::string_view Value);
  TPELDANSession* Session() const { return FSession; }

  // Runs an SQL script through Query, or through a query of its own that is freed afterwards;
  // Params gives the values of same-named parameters. Answers the rows affected. A given Query
  // is left open on the result of a final SELECT.
  uint32_t Execute(std::string_view SQL, const TPELDANParams* Params = nullptr,
                   TPELDANQuery* Query = nullptr);

  // Transactions; Tables limits one to those tables (nullptr: the whole folder).
  virtual void StartTransaction(const std::vector<std::string>* Tables = nullptr);
  virtual void Commit(bool ForceFlush = true);
  virtual void Rollback();
  bool InTransaction() const;

  void CheckConnected() const;
  void CheckInactive() const;
  void CheckDatabaseName() const;
  // Closes every connected dataset, last first.
  void CloseAllDataSets();
  // Stands for a folder the engine opened itself; the handle is not this database's to close.
  void AttachDirectory(TSessionFolder* Folder);
  TSessionFolder* Handle() const { return FHandle; }

  // Made by a session for datasets that name no declared database.
  bool Temporary() const { return FTemporary; }
  int References() const { return FRefCount; }

 protected:
  bool GetConnected() const override { return FHandle != nullptr; }
  void DoConnect() override;
  void DoDisconnect() override;
  void Notification(TComponent* Component, TOperation Operation) override;

 private:
  friend class TPELDANSession;
  // A dataset moves a database to its session and ends provider transactions.
  friend class TPELDANDBDataSet;
  void MakeTemporary() { FTemporary = true; }
  void AddReference() { ++FRefCount; }
  int ReleaseReference() { return FRefCount > 0 ? --FRefCount : 0; }
  void LinkSession(bool Required);
  void CheckDuplicateName(std::string_view Name);
  void EndTransaction(bool Commit, bool ForceFlush);
  TDataDirectory* Folder() const;
  // The session is going: fall back to the default one.
  void SessionRemoved(TPELDANSession* Session);
  void SetSession(TPELDANSession* Session);

  bool FKeepConnection = true;
  bool FKeepTablesOpen = false;
  bool FTemporary = false;
  int FRefCount = 0;
  bool FBorrowed = false;
  TSessionFolder* FHandle = nullptr;
  TPELDANSession* FSession = nullptr;
  std::string FSessionName;
  std::string FDatabaseName;
  std::string FDirectory;
  std::string FRemoteDatabase;
};

}  // namespace peldan
