// Cached updates: a private copy of the cursor's records in a table of the in-memory database,
// reached through a session and folder of its own, so that its locks and transactions never
// meet the real table's. Its changes go back to the table as a mode-2 stream.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"

namespace peldan {

namespace {

std::string NewCacheTableName() {
  static std::atomic<uint32_t> Counter{0};
  return "CACHE_" + std::to_string(::getpid()) + "_" + std::to_string(++Counter);
}

}  // namespace

void TDataCursor::RefreshCacheCursor() {
  RequireTable();
  std::vector<uint8_t> Stream;
  SaveToStream(Stream, StreamWithHeaders);

  TTableDefinition T;
  T.Locale = GetLocaleID();
  T.UserMajorVersion = GetUserMajorVersion();
  T.UserMinorVersion = GetUserMinorVersion();
  T.IndexPageSize = GetIndexPageSize();
  T.BlobBlockSize = GetBlobBlockSize();
  for (uint32_t No = 1; No <= Table->GetFieldCount(); ++No)
    T.Fields.push_back(*Table->GetFieldDefinition(No));
  T.SecondaryIndexCount = Table->GetIndexCount();
  for (uint32_t Slot = 0; Slot <= T.SecondaryIndexCount; ++Slot)
    T.Indexes[Slot] = Table->GetIndexDefinition(int(Slot));
  T.Indexes[kTextIndexSlot] = Table->GetIndexDefinition(kTextIndexSlot);
  // Made anew on every refresh: that empties it.
  T.Overwrite = true;
  T.Reopen = true;

  if (!CacheCursor) {
    CacheSession = std::make_unique<TDataSession>(GetEngine());
    CacheFolder = std::make_unique<TDataDirectory>(CacheSession.get(), "Memory", "Memory");
    CacheCursor = TDataCursor::Create(CacheFolder.get());
    CacheCursor->SetTableName(NewCacheTableName());
    CacheCursor->Exclusive = true;
    CacheCursor->IsCacheCursor = true;
  }
  TDataCursor& C = *CacheCursor;
  C.CacheLoadedSlots = 0;
  C.CreateTable(T);
  C.LoadFromStream(Stream.data(), int64_t(Stream.size()), StreamWithHeaders);
  // The copies are not changes: only what the cache writes from now on is marked.
  const uint32_t Count = C.Table->GetPhysicalRecordCount();
  for (uint32_t N = 1; N <= Count; ++N) {
    TRecord* R = C.RequireRecordSlot(C.GetRecordBuffer(N));
    if (R->Status() != TRecord::FreeSlot) {
      SetRecordStatus(R->Data(), 0);
      R->MarkDirty();
    }
    C.ReleaseRecordBuffer(R);
  }
  C.CacheLoadedSlots = Count;
  C.FlushBuffers(false, false, true, false, false);
  C.SetLastAutoIncValue(GetLastAutoIncValue());
  C.Resynchronize();
}

void TDataCursor::FreeCacheCursor() {
  if (CacheCursor) {
    TDataCursor* C = CacheCursor;
    CacheCursor = nullptr;
    std::exception_ptr Failure;
    try {
      C->Close();
      // The in-memory database keeps a table until it is deleted.
      C->DeleteTable();
    } catch (...) {
      Failure = std::current_exception();
    }
    TDataCursor::Destroy(C);
    CacheFolder.reset();
    CacheSession.reset();
    if (Failure) std::rethrow_exception(Failure);
  }
  CacheFolder.reset();
  CacheSession.reset();
}

}  // namespace peldan
