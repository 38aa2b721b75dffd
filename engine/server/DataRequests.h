#pragma once
// The common shape of the data port's request handlers: reading parameters with their bounds,
// resolving the handles a client sends against the objects of its own session, checking rights,
// installing callback routines for the length of one request, and building the reply. Each
// request code is served by one handler of the table below.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/server/Frame.h"
#include "engine/server/RequestCodes.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/SafeObject.h"

namespace peldan {

class TServerThread;
class TServerSession;
class TDataSession;
class TDataDirectory;
class TDataCursor;

// A bookmark or key buffer never exceeds this on the wire.
inline constexpr uint32_t MaxRequestKeyLength = 4106;

// One data request being served on a worker. Lives for the request only: what it installs on
// engine objects is taken off again when it ends, also after an error.
class TDataRequest {
 public:
  explicit TDataRequest(TServerThread& Thread);
  ~TDataRequest();
  TDataRequest(const TDataRequest&) = delete;
  TDataRequest& operator=(const TDataRequest&) = delete;

  TServerThread& Thread() const { return FThread; }
  TServerSession& ServerSession() const { return *FServerSession; }
  TDataSession& Session() const;
  TSafeHandle SessionHandle() const { return FSessionHandle; }
  TDataEngine& Engine() const;
  int64_t ClientVersion() const;
  TFrameBuffer& In() const;
  TFrameBuffer& Out() const;

  // Raises 11308 with an empty context.
  [[noreturn]] void Invalid() const;

  // The live object of type T behind Handle that belongs to this session; anything else (none,
  // freed, another session's, another type) is an invalid request.
  template <class T>
  T& Resolve(TSafeHandle Handle) const {
    T* Object = TSafeObject::FromHandle<T>(Handle, FSessionHandle);
    if (!Object) Invalid();
    return *Object;
  }
  template <class T>
  T& ReadHandle() const {
    return Resolve<T>(ReadU32());
  }
  // Marks an object the request made as this session's.
  void Own(TSafeObject& Object) const { Object.SetOwner(FSessionHandle); }

  uint8_t ReadU8() const;
  uint16_t ReadU16() const;
  uint32_t ReadU32() const;
  bool ReadBool() const { return ReadU8() != 0; }
  // A parameter of at most MaxLength bytes; a longer one is an invalid request.
  std::vector<uint8_t> ReadBuffer(uint32_t MaxLength) const;
  // A parameter of exactly Size bytes into Target.
  void ReadExact(void* Target, uint32_t Size) const;
  std::string ReadText(uint32_t MaxLength = MaxShortStringLength) const;
  // u32 n, then n texts.
  std::vector<std::string> ReadTextList() const;

  // The user's rights on Folder; a folder holding only statement results grants them all.
  uint32_t DatabaseRights(const TDataDirectory& Folder) const;
  // Raises 11288 naming the user and the database unless the user holds Right on it.
  void CheckRight(const TDataDirectory& Folder, uint8_t Right) const;
  void CheckRight(const TDataCursor& Cursor, uint8_t Right) const;

  // The reply: result 0, the parameters, then Finish.
  void BeginReply() const;
  void AppendTextList(const std::vector<std::string>& List) const;
  void Finish() const;

  // Callback routines installed for this request only. Each routine reaches the client through
  // the session's handle, so it answers its default once no worker carries the session.
  void InstallCursorCallbacks(TDataCursor& Cursor, bool Progress, bool StepProgress, bool Log,
                              bool DataLost, bool UpdateError);
  void InstallFolderCallbacks(TDataDirectory& Folder, bool Progress, bool Log);
  // Adds a clean-up step to run when the request ends.
  void AtEnd(std::function<void()> Step) { FAtEnd.push_back(std::move(Step)); }

 private:
  TServerThread& FThread;
  TServerSession* FServerSession;
  TSafeHandle FSessionHandle;
  std::vector<std::function<void()>> FAtEnd;
};

using TDataHandler = void (*)(TDataRequest& Request);

// Fills Table[code] for the codes a group of handlers serves.
using TDataHandlerTable = std::vector<TDataHandler>;
void AddDatabaseHandlers(TDataHandlerTable& Table);
void AddCursorHandlers(TDataHandlerTable& Table);
void AddPositionHandlers(TDataHandlerTable& Table);
void AddFilterHandlers(TDataHandlerTable& Table);
void AddBlobHandlers(TDataHandlerTable& Table);
void AddRecordHandlers(TDataHandlerTable& Table);
void AddTableHandlers(TDataHandlerTable& Table);
void AddStatementHandlers(TDataHandlerTable& Table);

// The handler of Code, or null for a code the data port does not serve.
TDataHandler FindDataHandler(uint16_t Code);
// Serves Code on Thread; false when no handler exists (the caller answers it as invalid).
bool DispatchDataRequest(TServerThread& Thread, uint16_t Code);

// Reply building blocks shared by the cursor, record and statement handlers.
void AppendTableHeaders(TDataRequest& Request, TDataCursor& Cursor);
void AppendCursorState(TFrameBuffer& Reply, TDataCursor& Cursor);
void AppendCursorOpenData(TFrameBuffer& Reply, TDataCursor& Cursor);
void AppendFieldDefinitions(TFrameBuffer& Reply, TDataCursor& Cursor, int64_t ClientVersion);

// The version-gated parameters of the data handlers: whether a peer of Version has the
// parameter named by Gate.
enum class TVersionGate : uint8_t {
  PrepareParamCount,        // prepare reply: u32 parameter count (above 4.03)
  OldFilterNodes,           // add-filter trees in the old node numbering (4.05 or below)
  FilterTime,               // activate-filter reply: f64 time (4.06+)
  StartTransTables,         // start-transaction table list (4.06+)
  PrepareLineColumn,        // prepare: u32 line and column (4.09+)
  FilterExtraByte,          // add-filter requests: one ignored byte (below 4.11)
  ExecutePlan,              // execute: plan wanted and plan text (4.11+)
  StreamMode,               // stream requests: mode, update-error flag (4.17+)
  KeepTablesOpen,           // open-database: the flag byte (4.17+)
  UpdateErrorRetry,         // update-error callback: the retry byte (4.19+)
  PrepareLiveHandle,        // prepare reply: database handle of a live result (4.24+)
  IndexDataLost,            // add-index: data-lost flag (4.25+)
  OpenTablePassword,        // table headers: password text (4.16+)
  CurrentFieldExpressions,  // field expressions in the current numbering (4.05+)
};
bool HasVersionGate(TVersionGate Gate, int64_t Version);

// Where a backup file named by a client lives: inside Folder. Raises 11013 naming the file as
// given for an absolute name, "..", NUL, or a path whose existing part leads out through a link.
std::string ResolveBackupFile(const std::string& Folder, const std::string& Name);

}  // namespace peldan
