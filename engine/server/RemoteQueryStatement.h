#pragma once
// The statement handle of a remote session's folder: it holds only the server's statement handle
// and forwards create, prepare, execute, save and free as requests, serving the progress, log
// and data-lost callbacks the server sends while one runs. The result of a SELECT stays on the
// server; the handle keeps a local cursor on it (and the folder object that cursor lives in).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/server/RemoteSession.h"
#include "engine/sql/QueryStatement.h"

namespace peldan {

class TDataCursor;
struct TFieldDefinition;

// The folder object of a result that is not live.
inline constexpr std::string_view RemoteQueryFolderName = "Remote_Query";

// Appends a parameter block: the count, each definition, then each value (a has-value byte and
// the value; a BLOB as its length, 4 reserved bytes and one more parameter with its bytes). A
// definition whose value does not lie inside the record, or a BLOB whose copy is unknown, raises
// 11950 "Invalid parameter <n>" naming Database before anything is appended.
void AppendFieldValues(TFrameBuffer& Frame, uint16_t Count, const TFieldDefinition* Definitions,
                       const uint8_t* Record, uint32_t RecordSize, const std::string& Database);

class TRemoteQueryStatement : public TQueryStatement {
 public:
  TRemoteQueryStatement(TDataDirectory& Folder, TRemoteSession& Session);
  ~TRemoteQueryStatement() override;

  // Asks the server for its statement on the folder.
  void CreateOnServer();

  void PrepareStatement(std::string_view SQLText, int32_t StartLine, int32_t StartColumn) override;
  void ExecuteStatement(TDataCursor*& ResultCursor, uint16_t ParamCount,
                        const TFieldDefinition* ParamDefinitions, const uint8_t* ParamRecord,
                        uint32_t ParamRecordSize, bool WantPlan, std::string& PlanText,
                        bool WantProgress, bool WantDataLost, bool WantLog) override;
  void SaveResult(std::string_view DatabaseName, std::string_view TableName,
                  bool WantProgress) override;
  TDataCursor* GetResultCursor() override { return FResultCursor; }
  void FreeResources() override;

  uint32_t RemoteHandle() const { return FRemoteHandle; }
  const std::string& ResultDatabaseName() const { return FResultDatabaseName; }
  TDataDirectory* ResultDatabase() const { return FResultDatabase; }

 private:
  void BeginRequest(uint16_t Code);
  // Sends the request, serves its callbacks and checks the reply. A callback routine that fails
  // is raised once the reply is in, so that the connection stays in step with the server.
  void Run();
  bool ServeCallback(uint16_t Kind, std::exception_ptr& Failure);
  // Reads the result part of a SELECT's prepare reply.
  void OpenResult();
  // Local only: the server drops its result with the next prepare or the free.
  void CloseResult() noexcept;

  TRemoteSession& FSession;
  uint32_t FRemoteHandle = 0;
  std::string FResultDatabaseName;
  // A folder of the session, or FOwnedResultDatabase.
  TDataDirectory* FResultDatabase = nullptr;
  std::unique_ptr<TDataDirectory> FOwnedResultDatabase;
  TDataCursor* FResultCursor = nullptr;
};

// Installs the factory that gives remote folders this handle (called by InstallClientServer).
void InstallRemoteStatements();

}  // namespace peldan
