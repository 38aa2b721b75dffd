#pragma once
// The remote side of a cursor. In a remote session every cursor operation that talks to the
// server goes through this one object instead of the table files; the client layer builds it
// (request bytes, record blocks, server callbacks) and installs its factory at start-up. Keeping
// the whole remote branch behind this seam lets the local code stay free of wire details.
//
// Each virtual takes the cursor it works for, so it can read the cursor's position (RemoteHandle,
// Bookmark, Bof, Eof) and store the cursor state a reply carries. Records and bookmarks are the
// cursor's own buffers of RecordSize and GetBookmarkSize bytes; results are those of the local
// operation of the same name.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/IndexDefinition.h"

namespace peldan {

class TDataCursor;
// Parameter groups of operations whose requests carry many values; each is defined beside the
// operation that builds it (table creation and alter, filters, text transfer).
struct TTableDefinition;
struct TFilterRequest;
struct TTextTransfer;

// The server's answer to a new filter: its handle there and the optimisation level it gave it.
struct TRemoteFilter {
  uint32_t Handle = 0;
  uint8_t OptimizeLevel = 0;
};

// The server's answer to opening a BLOB: the record, whose BLOB field now holds the server's
// reference, and the whole value.
struct TRemoteBlob {
  std::vector<uint8_t> Record;
  std::vector<uint8_t> Data;
};

class TCursorRemote {
 public:
  virtual ~TCursorRemote() = default;

  // Lifetime, opening and the table header.
  virtual void CreateCursor(TDataCursor& C) = 0;
  // Frees the server's cursor (after Close); failures of both are swallowed by the caller.
  virtual void FreeCursor(TDataCursor& C) = 0;
  // ReplyPending: the reply is already in the session's response; nothing is sent.
  virtual void Open(TDataCursor& C, bool ReplyPending, bool TableAttached) = 0;
  virtual void Close(TDataCursor& C, bool Release) = 0;
  virtual void Refresh(TDataCursor& C) = 0;
  // The 512-byte data-file header and the table's password text.
  virtual void ReadTableHeader(TDataCursor& C, uint8_t* Header, std::string& Password) = 0;
  virtual void LoadTextIndexParams(TDataCursor& C) = 0;

  // Whole-table operations. The Forward flags ask the server to pass its progress, log lines or
  // data-loss questions back to the cursor's own callbacks while it works.
  virtual void CreateTable(TDataCursor& C, const TTableDefinition& Definition) = 0;
  virtual void AlterTable(TDataCursor& C, const TTableDefinition& Definition, bool NoBackup,
                          bool ForwardProgress, bool ForwardDataLost) = 0;
  virtual void UpgradeTable(TDataCursor& C, bool ForwardStepProgress, bool ForwardLog) = 0;
  virtual void EmptyTable(TDataCursor& C) = 0;
  virtual void DeleteTable(TDataCursor& C) = 0;
  virtual void RenameTable(TDataCursor& C, const std::string& NewName) = 0;
  virtual void OptimizeTable(TDataCursor& C, const std::string& IndexName, bool NoBackup,
                             bool ForwardProgress) = 0;
  virtual void CopyTable(TDataCursor& C, const std::string& DatabaseName,
                         const std::string& TableName, bool CopyIndexes, bool ForwardProgress) = 0;
  // ForwardStepProgress and ForwardLog are the two flags that mean nothing locally.
  virtual bool RepairTable(TDataCursor& C, bool VerifyOnly, bool AdoptBlobUpdateNumbers,
                           bool ForwardStepProgress, bool ForwardLog, bool ForceIndexRebuild) = 0;
  virtual uint32_t ImportTable(TDataCursor& C, const TTextTransfer& Transfer) = 0;
  virtual uint32_t ExportTable(TDataCursor& C, const TTextTransfer& Transfer) = 0;
  virtual void LoadFromStream(TDataCursor& C, const uint8_t* Bytes, uint32_t Size, uint8_t Mode,
                              bool ForwardProgress) = 0;
  virtual void SaveToStream(TDataCursor& C, std::unique_ptr<uint8_t[]>& Bytes, uint32_t& Size,
                            uint8_t Mode, bool ForwardProgress) = 0;

  // Indexes.
  virtual void SetIndexName(TDataCursor& C, const std::string& Name) = 0;
  virtual void AddPrimaryIndex(TDataCursor& C, const TIndexDefinition& Definition, uint8_t Option1,
                               uint8_t Option2) = 0;
  virtual void AddSecondaryIndex(TDataCursor& C, const TIndexDefinition& Definition,
                                 uint8_t Option1, uint8_t Option2) = 0;
  virtual void DeleteIndex(TDataCursor& C, const std::string& Name) = 0;
  virtual void DeleteAllIndexes(TDataCursor& C) = 0;

  // Navigation; record reads give 0 or an engine code as the local ones do.
  virtual void SetToBegin(TDataCursor& C) = 0;
  virtual void SetToEnd(TDataCursor& C) = 0;
  virtual void SetToRecordNumber(TDataCursor& C, uint32_t RecordNumber) = 0;
  virtual void SetToCursor(TDataCursor& C, TDataCursor& Other) = 0;
  virtual bool SetToBookmark(TDataCursor& C, const uint8_t* Bookmark, bool Nearest,
                             bool SkipChangeDetection) = 0;
  virtual uint16_t GetCurrentRecord(TDataCursor& C, uint8_t* Record, bool Lock) = 0;
  virtual uint16_t GetNextRecord(TDataCursor& C, uint8_t* Record) = 0;
  virtual uint16_t GetPriorRecord(TDataCursor& C, uint8_t* Record) = 0;
  virtual uint16_t CloneCurrentRecord(TDataCursor& C, uint8_t* Record) = 0;

  // Record blocks: Count in as asked, out as read.
  virtual uint16_t ReadFirstRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                                        uint8_t* Bookmarks) = 0;
  virtual uint16_t ReadNextRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                                       uint8_t* Bookmarks) = 0;
  virtual uint16_t ReadPriorRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                                        uint8_t* Bookmarks) = 0;
  virtual uint16_t ReadLastRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                                       uint8_t* Bookmarks) = 0;
  virtual uint16_t ReadAbsoluteRecordBlock(TDataCursor& C, uint32_t RecordNumber, uint32_t& Count,
                                           uint8_t* Records, uint8_t* Bookmarks) = 0;
  virtual uint16_t ReadBookmarkRecordBlock(TDataCursor& C, int32_t Offset, const uint8_t* Bookmark,
                                           bool ReturnToBookmark, uint32_t& Count, uint8_t* Records,
                                           uint8_t* Bookmarks) = 0;
  virtual void RefreshRecordBlock(TDataCursor& C, uint32_t Count, uint8_t* Records,
                                  uint8_t* Bookmarks) = 0;
  // Packed names each BLOB by its place in Blobs; the bytes travel after the packed field.
  virtual void AddRecordBlock(TDataCursor& C, uint32_t& Done, const uint8_t* Packed,
                              const std::vector<std::vector<uint8_t>>& Blobs, uint8_t* Record,
                              uint8_t* Bookmark) = 0;
  virtual void UpdateRecordBlock(TDataCursor& C, uint32_t& Done, const uint8_t* Packed,
                                 const std::vector<std::vector<uint8_t>>& Blobs, uint8_t* Record,
                                 uint8_t* Bookmark) = 0;
  virtual void DeleteRecordBlock(TDataCursor& C, uint32_t& Count, uint8_t* Records,
                                 uint8_t* Bookmarks) = 0;

  // Record writes.
  virtual void AppendRecord(TDataCursor& C, uint8_t* Record, bool Reposition) = 0;
  virtual void ModifyRecord(TDataCursor& C, uint8_t* Record, bool UnlockAfter, bool Reposition) = 0;
  virtual void DeleteRecord(TDataCursor& C, uint8_t* Record, bool Reposition) = 0;
  virtual void CancelRecord(TDataCursor& C) = 0;

  // Locks, flushing and size.
  virtual void FlushBuffers(TDataCursor& C, bool Force, bool Trim, bool Data, bool Index,
                            bool Blob) = 0;
  virtual void FlushOSBuffers(TDataCursor& C) = 0;
  virtual void LockTable(TDataCursor& C) = 0;
  virtual void UnlockTable(TDataCursor& C) = 0;
  virtual void UnlockRecord(TDataCursor& C, uint32_t RecordNumber) = 0;
  virtual bool LockSemaphore(TDataCursor& C, uint32_t Number) = 0;
  virtual bool UnlockSemaphore(TDataCursor& C, uint32_t Number) = 0;
  virtual uint64_t GetTableSize(TDataCursor& C) = 0;

  // BLOBs. Record is the copy the server reads: its open BLOB fields hold the server's
  // references, not the cursor's own handles.
  virtual void OpenBlob(TDataCursor& C, uint16_t FieldNo, const uint8_t* Record, uint8_t Mode,
                        bool TableFields, bool AutoFree, TRemoteBlob& Blob) = 0;
  virtual void FreeBlob(TDataCursor& C, uint16_t FieldNo, const uint8_t* Record, bool TableFields,
                        bool Discard) = 0;
  virtual void FreeAllBlobs(TDataCursor& C, bool All) = 0;

  // Finding and ranges; keys are the active index's key of the given field count.
  virtual bool Find(TDataCursor& C, const uint8_t* Key, uint32_t FieldCount, bool Nearest,
                    uint16_t PartialLength, uint8_t* Record) = 0;
  virtual bool Locate(TDataCursor& C, uint16_t FieldCount, const uint16_t* FieldNumbers,
                      const uint8_t* SearchRecord, bool CaseInsensitive, uint16_t PartialLength,
                      uint8_t* Record) = 0;
  virtual void SetRange(TDataCursor& C, const uint8_t* StartKey, uint32_t StartFieldCount,
                        const uint8_t* EndKey, uint32_t EndFieldCount) = 0;
  virtual void ResetRange(TDataCursor& C) = 0;

  // Filters; the handle is the server's. ActivateFilter gives the time the server took, in
  // seconds (0 from servers that do not say).
  virtual TRemoteFilter AddFilter(TDataCursor& C, const TFilterRequest& Filter) = 0;
  virtual void DropFilter(TDataCursor& C, uint32_t Filter) = 0;
  virtual double ActivateFilter(TDataCursor& C, uint32_t Filter) = 0;
  virtual void DeactivateFilter(TDataCursor& C, uint32_t Filter) = 0;
};

// Makes the remote side of one cursor of a remote session.
using TCursorRemoteFactory = std::function<std::unique_ptr<TCursorRemote>(TDataCursor& Cursor)>;

// Installed once by the client layer; an empty factory removes it.
void SetCursorRemoteFactory(TCursorRemoteFactory Factory);
const TCursorRemoteFactory& GetCursorRemoteFactory();

}  // namespace peldan
