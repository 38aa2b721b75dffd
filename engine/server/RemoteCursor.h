#pragma once
// The client side of a cursor of a remote session: each cursor operation becomes one request to
// the matching cursor on the server. Every request runs the same pattern under the session's
// request lock (connection check, parameters, exchange with the resend rule, callbacks served
// while the server works, result check, reply), and every reply that moves the cursor ends with
// the cursor state, whose counters keep the table's header copy current.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "engine/cursor/CursorRemote.h"
#include "engine/server/RemoteSession.h"

namespace peldan {

class TDataCursor;

class TRemoteCursor : public TCursorRemote {
 public:
  // The field-number slots of a locate request.
  static constexpr size_t MaxLocateFields = 128;
  explicit TRemoteCursor(TRemoteSession& Session) : FSession(Session) {}

  TRemoteSession& Session() const { return FSession; }

  // The request pattern --------------------------------------------------------------------------
  // Begins request Code on the cursor (its RemoteHandle first) after checking the connection.
  void BeginRequest(TDataCursor& C, uint16_t Code, bool WithHandle = true);
  // Finishes and sends the request, keeps its header as the cursor's LastRequestHeader (unless
  // the request does not move the cursor) and receives the reply, serving the server's callbacks
  // on the cursor. A callback that fails is raised once the reply is in, so the connection stays
  // in step with the server.
  void ExecuteRequest(TDataCursor& C);
  void CheckResponseError() { FSession.CheckResponseError(); }
  // Whether a request leaves the cursor where it is (its header is then not kept).
  static bool KeepsPosition(uint16_t Code);

  // Replies --------------------------------------------------------------------------------------
  void ReadCursorState(TDataCursor& C);
  // The table header block of an open reply, into the cursor's table object.
  void ReadTableHeaders(TDataCursor& C);
  // A field count, then each definition with its computed field's expression tree; the
  // definitions replace the cursor's own.
  void ReadFieldDefinitions(TDataCursor& C);
  // Handle, table name and the four open flags of a cursor a statement opened on the server.
  void ReadOpenReply(TDataCursor& C);

  // Record block: a whole response kept on the cursor and read value by value.
  static void StoreRecordBlock(TDataCursor& C, const TFrameBuffer& Response);
  // A u32 length and that many bytes (at most Capacity are copied); 15002 past the end.
  static uint32_t ReadBlockValue(TDataCursor& C, void* Dest, uint32_t Capacity);
  static void SkipBlockValue(TDataCursor& C);
  static uint32_t GetBlockRemaining(const TDataCursor& C);
  static void ResizeRecordBlock(TDataCursor& C, uint32_t Size);
  static void ReadCursorStateFromBlock(TDataCursor& C);

  // Lifetime, opening and the table header.
  void CreateCursor(TDataCursor& C) override;
  void FreeCursor(TDataCursor& C) override;
  void Open(TDataCursor& C, bool ReplyPending, bool TableAttached) override;
  void Close(TDataCursor& C, bool Release) override;
  void Refresh(TDataCursor& C) override;
  void ReadTableHeader(TDataCursor& C, uint8_t* Header, std::string& Password) override;
  void LoadTextIndexParams(TDataCursor& C) override;

  // Whole-table operations.
  void CreateTable(TDataCursor& C, const TTableDefinition& Definition) override;
  void AlterTable(TDataCursor& C, const TTableDefinition& Definition, bool NoBackup,
                  bool ForwardProgress, bool ForwardDataLost) override;
  void UpgradeTable(TDataCursor& C, bool ForwardStepProgress, bool ForwardLog) override;
  void EmptyTable(TDataCursor& C) override;
  void DeleteTable(TDataCursor& C) override;
  void RenameTable(TDataCursor& C, const std::string& NewName) override;
  void OptimizeTable(TDataCursor& C, const std::string& IndexName, bool NoBackup,
                     bool ForwardProgress) override;
  void CopyTable(TDataCursor& C, const std::string& DatabaseName, const std::string& TableName,
                 bool CopyIndexes, bool ForwardProgress) override;
  bool RepairTable(TDataCursor& C, bool VerifyOnly, bool AdoptBlobUpdateNumbers,
                   bool ForwardStepProgress, bool ForwardLog, bool ForceIndexRebuild) override;
  uint32_t ImportTable(TDataCursor& C, const TTextTransfer& Transfer) override;
  uint32_t ExportTable(TDataCursor& C, const TTextTransfer& Transfer) override;
  void LoadFromStream(TDataCursor& C, const uint8_t* Bytes, uint32_t Size, uint8_t Mode,
                      bool ForwardProgress) override;
  void SaveToStream(TDataCursor& C, std::unique_ptr<uint8_t[]>& Bytes, uint32_t& Size, uint8_t Mode,
                    bool ForwardProgress) override;

  // Indexes.
  void SetIndexName(TDataCursor& C, const std::string& Name) override;
  void AddPrimaryIndex(TDataCursor& C, const TIndexDefinition& Definition, uint8_t Option1,
                       uint8_t Option2) override;
  void AddSecondaryIndex(TDataCursor& C, const TIndexDefinition& Definition, uint8_t Option1,
                         uint8_t Option2) override;
  void DeleteIndex(TDataCursor& C, const std::string& Name) override;
  void DeleteAllIndexes(TDataCursor& C) override;

  // Navigation.
  void SetToBegin(TDataCursor& C) override;
  void SetToEnd(TDataCursor& C) override;
  void SetToRecordNumber(TDataCursor& C, uint32_t RecordNumber) override;
  void SetToCursor(TDataCursor& C, TDataCursor& Other) override;
  bool SetToBookmark(TDataCursor& C, const uint8_t* Bookmark, bool Nearest,
                     bool SkipChangeDetection) override;
  uint16_t GetCurrentRecord(TDataCursor& C, uint8_t* Record, bool Lock) override;
  uint16_t GetNextRecord(TDataCursor& C, uint8_t* Record) override;
  uint16_t GetPriorRecord(TDataCursor& C, uint8_t* Record) override;
  uint16_t CloneCurrentRecord(TDataCursor& C, uint8_t* Record) override;

  // Record blocks.
  uint16_t ReadFirstRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                                uint8_t* Bookmarks) override;
  uint16_t ReadNextRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                               uint8_t* Bookmarks) override;
  uint16_t ReadPriorRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                                uint8_t* Bookmarks) override;
  uint16_t ReadLastRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                               uint8_t* Bookmarks) override;
  uint16_t ReadAbsoluteRecordBlock(TDataCursor& C, uint32_t RecordNumber, uint32_t& Count,
                                   uint8_t* Records, uint8_t* Bookmarks) override;
  uint16_t ReadBookmarkRecordBlock(TDataCursor& C, int32_t Offset, const uint8_t* Bookmark,
                                   bool ReturnToBookmark, uint32_t& Count, uint8_t* Records,
                                   uint8_t* Bookmarks) override;
  void RefreshRecordBlock(TDataCursor& C, uint32_t Count, uint8_t* Records,
                          uint8_t* Bookmarks) override;
  void AddRecordBlock(TDataCursor& C, uint32_t& Done, const uint8_t* Packed,
                      const std::vector<std::vector<uint8_t>>& Blobs, uint8_t* Record,
                      uint8_t* Bookmark) override;
  void UpdateRecordBlock(TDataCursor& C, uint32_t& Done, const uint8_t* Packed,
                         const std::vector<std::vector<uint8_t>>& Blobs, uint8_t* Record,
                         uint8_t* Bookmark) override;
  void DeleteRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                         uint8_t* Bookmarks) override;

  // Record writes.
  void AppendRecord(TDataCursor& C, uint8_t* Record, bool Reposition) override;
  void ModifyRecord(TDataCursor& C, uint8_t* Record, bool UnlockAfter, bool Reposition) override;
  void DeleteRecord(TDataCursor& C, uint8_t* Record, bool Reposition) override;
  void CancelRecord(TDataCursor& C) override;

  // Locks, flushing and size.
  void FlushBuffers(TDataCursor& C, bool Force, bool Trim, bool Data, bool Index,
                    bool Blob) override;
  void FlushOSBuffers(TDataCursor& C) override;
  void LockTable(TDataCursor& C) override;
  void UnlockTable(TDataCursor& C) override;
  void UnlockRecord(TDataCursor& C, uint32_t RecordNumber) override;
  bool LockSemaphore(TDataCursor& C, uint32_t Number) override;
  bool UnlockSemaphore(TDataCursor& C, uint32_t Number) override;
  uint64_t GetTableSize(TDataCursor& C) override;

  // BLOBs.
  void OpenBlob(TDataCursor& C, uint16_t FieldNo, const uint8_t* Record, uint8_t Mode,
                bool TableFields, bool AutoFree, TRemoteBlob& Blob) override;
  void FreeBlob(TDataCursor& C, uint16_t FieldNo, const uint8_t* Record, bool TableFields,
                bool Discard) override;
  void FreeAllBlobs(TDataCursor& C, bool All) override;

  // Finding and ranges.
  bool Find(TDataCursor& C, const uint8_t* Key, uint32_t FieldCount, bool Nearest,
            uint16_t PartialLength, uint8_t* Record) override;
  bool Locate(TDataCursor& C, uint16_t FieldCount, const uint16_t* FieldNumbers,
              const uint8_t* SearchRecord, bool CaseInsensitive, uint16_t PartialLength,
              uint8_t* Record) override;
  void SetRange(TDataCursor& C, const uint8_t* StartKey, uint32_t StartFieldCount,
                const uint8_t* EndKey, uint32_t EndFieldCount) override;
  void ResetRange(TDataCursor& C) override;

  // Filters.
  TRemoteFilter AddFilter(TDataCursor& C, const TFilterRequest& Filter) override;
  void DropFilter(TDataCursor& C, uint32_t Filter) override;
  double ActivateFilter(TDataCursor& C, uint32_t Filter) override;
  void DeactivateFilter(TDataCursor& C, uint32_t Filter) override;

 private:
  // The positioned prefix the server takes over before it moves its cursor: the bookmark it
  // reported last, BOF and EOF.
  void AppendPosition(const TDataCursor& C);
  // A request whose reply is the cursor state alone.
  void StateRequest(TDataCursor& C, uint16_t Code, bool Positioned,
                    const std::function<void(TFrameBuffer&)>& Params = nullptr);
  // A record of RecordSize bytes from the reply, into Record unless it is null.
  void ReadRecordInto(TDataCursor& C, uint8_t* Record);
  bool SemaphoreRequest(TDataCursor& C, uint16_t Code, uint32_t Number);
  // One entry of the read-ahead block of Code, asking the server for a new block only when
  // this one is used up or the cursor has sent another positioned request since.
  uint16_t ReadAheadRecord(TDataCursor& C, uint16_t Code, uint8_t* Record);
  // One block read: Params after the handle, then the count; Got records and bookmarks land at
  // Records and Bookmarks.
  uint16_t BlockRead(TDataCursor& C, uint16_t Code,
                     const std::function<void(TFrameBuffer&)>& Params, uint32_t Wanted,
                     uint8_t* Records, uint8_t* Bookmarks, uint32_t& Got);
  // A block read of Count records, read on with NextCode (0: not) when the server sent fewer.
  void SendRecordBlock(TDataCursor& C, uint16_t Code, uint32_t Count, const uint8_t* Records,
                       uint64_t RecordBytes, const uint8_t* Bookmarks, uint64_t MarkBytes);
  uint16_t BlockReadOn(TDataCursor& C, uint16_t Code, uint16_t NextCode,
                       const std::function<void(TFrameBuffer&)>& Params, uint32_t& Count,
                       uint8_t* Records, uint8_t* Bookmarks);
  // A packed record, its BLOBs' bytes after their fields, for the block writes.
  void BlockWrite(TDataCursor& C, uint16_t Code, uint32_t& Done, const uint8_t* Packed,
                  const std::vector<std::vector<uint8_t>>& Blobs, uint8_t* Record,
                  uint8_t* Bookmark);
  // The changed open BLOBs that go with a record write.
  void AppendBlobGroups(TDataCursor& C);
  // A record write whose reply is the cursor state: position, record, Flags, BLOBs.
  void WriteRequest(TDataCursor& C, uint16_t Code, uint8_t* Record,
                    std::initializer_list<bool> Flags, bool WithBlobs);
  // Serves one callback; false ends the receiving (a statement's progress is not the cursor's).
  bool ServeCallback(TDataCursor& C, uint16_t Kind, std::exception_ptr& Failure);
  // The requests this client does not build yet.
  [[noreturn]] void Unsupported(uint16_t Code);
  // The table's properties, full-text parameters and definitions of a create or alter; Options
  // (the overwrite, or the backup and forward flags) go between the full-text parameters and
  // the definitions.
  void AppendTableDefinition(const TTableDefinition& T, std::initializer_list<bool> Options);
  void AppendTextTransfer(const TTextTransfer& Transfer);
  // A request naming the table of the closed cursor: its name, then Flags.
  void NamedTableRequest(TDataCursor& C, uint16_t Code, std::initializer_list<bool> Flags);
  // An index added to the open table: the definition, the progress byte and, to servers that
  // read it, the data-lost byte.
  void IndexRequest(TDataCursor& C, uint16_t Code, const TIndexDefinition& Definition,
                    uint8_t Option1, uint8_t Option2);

  TRemoteSession& FSession;
};

// Installs the remote cursor factory (called by InstallClientServer).
void InstallRemoteCursors();

}  // namespace peldan
