// Records read and written in blocks for a server's clients: one request carries many records
// and their bookmarks. Reads raise as the single reads do; writes report per record, so that
// one bad record does not cost the client the rest of its block.
#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/support/DataTypes.h"

namespace peldan {

namespace {

void MarkRecord(uint8_t* Record, uint8_t Status, uint32_t Code) {
  Record[0] = Status;
  std::memcpy(Record + 1, &Code, 4);
}

uint8_t* Slot(uint8_t* Base, uint32_t Index, uint32_t Size) {
  return Base + size_t(Index) * Size;
}

uint16_t ErrorCodeOf(const std::exception_ptr& Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& E) {
    return TDataEngine::GetErrorCodeOf(E);
  } catch (...) {
    return PELDAN_OSUNKNOWN;
  }
}

}  // namespace

// ---- reads ----

// The caller positions; the loop reads on from there. Slots are filled from the first on, so
// that a short block of either direction is the start of both arrays in view order.
uint16_t TDataCursor::ReadBlock(bool Forward, uint32_t& Count, uint8_t* Records,
                                uint8_t* Bookmarks) {
  const uint32_t Wanted = Count;
  const uint32_t BookmarkSize = GetBookmarkSize();
  uint32_t Read = 0;
  uint16_t Result = PELDAN_NONE;
  for (uint32_t I = 0; I < Wanted; ++I) {
    if (Forward) {
      StepForward();
    } else {
      if (!Eof)
        SkipIndexKeys(-1);
      else
        GotoLastIndexPosition();
      RefreshCurrentRecord(2);
      VerifyCurrentRecord(2);
    }
    // Backwards the slots fill from the end, to be moved to the start when the block is short.
    const uint32_t Index = Forward ? I : Wanted - 1 - I;
    uint8_t* Record = Slot(Records, Index, RecordSize);
    uint8_t* Mark = Slot(Bookmarks, Index, BookmarkSize);
    if (Forward ? Eof : Bof) {
      std::memset(Record, 0, RecordSize);
      std::memset(Mark, 0, BookmarkSize);
      Result = Forward ? PELDAN_EOF : PELDAN_BOF;
      break;
    }
    std::memcpy(Record, CurrentRecord->Data(), RecordSize);
    GetBookmark(Mark);
    ++Read;
  }
  if (!Forward && Read < Wanted && Read > 0) {
    const uint32_t First = Wanted - Read;
    std::memmove(Records, Slot(Records, First, RecordSize), size_t(Read) * RecordSize);
    std::memmove(Bookmarks, Slot(Bookmarks, First, BookmarkSize), size_t(Read) * BookmarkSize);
  }
  Count = Read;
  return Result;
}

uint16_t TDataCursor::ReadFirstRecordBlock(uint32_t& Count, uint8_t* Records, uint8_t* Bookmarks) {
  if (IsRemote()) return Remote().ReadFirstRecordBlock(*this, Count, Records, Bookmarks);
  RequireTable();
  return ReadOperation([&] {
    GotoFirstIndexPosition();
    SkipIndexKeys(-1);
    return ReadBlock(true, Count, Records, Bookmarks);
  });
}

uint16_t TDataCursor::ReadNextRecordBlock(uint32_t& Count, uint8_t* Records, uint8_t* Bookmarks) {
  if (IsRemote()) return Remote().ReadNextRecordBlock(*this, Count, Records, Bookmarks);
  RequireTable();
  return ReadOperation([&] { return ReadBlock(true, Count, Records, Bookmarks); });
}

uint16_t TDataCursor::ReadPriorRecordBlock(uint32_t& Count, uint8_t* Records, uint8_t* Bookmarks) {
  if (IsRemote()) return Remote().ReadPriorRecordBlock(*this, Count, Records, Bookmarks);
  RequireTable();
  return ReadOperation([&] { return ReadBlock(false, Count, Records, Bookmarks); });
}

uint16_t TDataCursor::ReadLastRecordBlock(uint32_t& Count, uint8_t* Records, uint8_t* Bookmarks) {
  if (IsRemote()) return Remote().ReadLastRecordBlock(*this, Count, Records, Bookmarks);
  RequireTable();
  return ReadOperation([&] {
    GotoLastIndexPosition();
    SkipIndexKeys(1);
    return ReadBlock(false, Count, Records, Bookmarks);
  });
}

uint16_t TDataCursor::ReadAbsoluteRecordBlock(uint32_t RecordNo, uint32_t& Count, uint8_t* Records,
                                              uint8_t* Bookmarks) {
  if (IsRemote())
    return Remote().ReadAbsoluteRecordBlock(*this, RecordNo, Count, Records, Bookmarks);
  RequireTable();
  return ReadOperation([&] {
    if (RecordNo <= 1) {
      // Before the first visible record, whatever the kind of cursor.
      GotoFirstIndexPosition();
      SkipIndexKeys(-1);
      if (!(Bof && Eof)) Bof = true;
    } else if (QueryResult && QueryResultShared) {
      // A result table is walked from its nearer end.
      const int64_t Visible = GetRecordCount();
      const int64_t N = RecordNo;
      auto Clamped = [](int64_t V) {
        return int32_t(std::clamp<int64_t>(V, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()));
      };
      if (N > Visible / 2) {
        GotoLastIndexPosition();
        SkipIndexKeys(Clamped(N - 1 - Visible));
      } else {
        GotoFirstIndexPosition();
        SkipIndexKeys(Clamped(N - 2));
      }
    } else {
      GotoPosition(RecordNo - 1);
      RefreshCurrentRecord(1);
      VerifyCurrentRecord(1);
    }
    return ReadBlock(true, Count, Records, Bookmarks);
  });
}

uint16_t TDataCursor::ReadBookmarkRecordBlock(int32_t Offset, const uint8_t* Bookmark, bool Return,
                                              uint32_t& Count, uint8_t* Records,
                                              uint8_t* Bookmarks) {
  if (IsRemote())
    return Remote().ReadBookmarkRecordBlock(*this, Offset, Bookmark, Return, Count, Records,
                                            Bookmarks);
  RequireTable();
  return ReadOperation([&] {
    if (!SetToBookmark(Bookmark, false, true)) {
      Count = 0;
      return PELDAN_EOF;
    }
    const int64_t Skip = int64_t(Offset) - 1;
    SkipIndexKeys(int32_t(std::max<int64_t>(Skip, std::numeric_limits<int32_t>::min())));
    Eof = false;
    const uint16_t Result = ReadBlock(true, Count, Records, Bookmarks);
    if (Return) SetToBookmark(Bookmark, true, true);
    return Result;
  });
}

void TDataCursor::RefreshRecordBlock(uint32_t Count, uint8_t* Records, uint8_t* Bookmarks) {
  if (IsRemote()) return Remote().RefreshRecordBlock(*this, Count, Records, Bookmarks);
  RequireTable();
  const TDataSession* S = GetSession();
  if (!S || !S->StrictChangeDetection()) Refresh();
  const uint32_t BookmarkSize = GetBookmarkSize();
  ReadOperation([&] {
    for (uint32_t I = 0; I < Count; ++I) {
      uint8_t* Record = Slot(Records, I, RecordSize);
      uint8_t* Mark = Slot(Bookmarks, I, BookmarkSize);
      if (!SetToBookmark(Mark, false, true)) {
        std::memset(Record, 0, RecordSize);
        MarkRecord(Record, BlockRecordGone, PELDAN_KEYORRECDELETED);
        continue;
      }
      try {
        GetCurrentRecord(Record, false);
        MarkRecord(Record, BlockRecordDone, 0);
        GetBookmark(Mark);
      } catch (...) {
        MarkRecord(Record, BlockRecordFailed, ErrorCodeOf(std::current_exception()));
      }
    }
  });
}

// ---- writes ----

uint32_t TDataCursor::GetPackedRecordSize() {
  uint32_t Size = 0;
  for (uint32_t F = 1; F <= FieldCount; ++F) {
    const TFieldDefinition* D = GetFieldDefinition(F);
    Size += D->DataType == dtBlob ? 9u : 1u + D->PhysicalSize;
  }
  return Size;
}

// Every field of the packed record into Record. A BLOB gets exactly the bytes given, in a BLOB
// opened to go with the record write; NewBlobs starts each BLOB afresh (an append, whose record
// names no chain of its own yet).
void TDataCursor::UnpackRecord(const uint8_t* Packed, const TBlockBlobs& Blobs, uint8_t* Record,
                               bool NewBlobs) {
  // One more zero than any value needs, so a text filling its field still ends.
  std::vector<uint8_t> Value;
  for (uint32_t F = 1; F <= FieldCount; ++F) {
    const TFieldDefinition& D = *GetFieldDefinition(F);
    if (D.DataType != dtBlob) {
      Value.assign(size_t(D.PhysicalSize) + 2, 0);
      std::memcpy(Value.data(), Packed + 1, D.PhysicalSize);
      SetField(F, Record, false, false, Packed[0] ? Value.data() : nullptr);
      Packed += 1u + D.PhysicalSize;
      continue;
    }
    uint32_t Length, Index;
    std::memcpy(&Length, Packed + 1, 4);
    std::memcpy(&Index, Packed + 5, 4);
    Packed += 9;
    if (D.Computed) continue;
    // The bytes are named by their place in the request's list, never by an address.
    if (Length > 0 && (Index >= Blobs.size() || Blobs[Index].size() != Length))
      RaiseError(PELDAN_INVALIDBLOBLEN, D.Name.View());
    if (NewBlobs) {
      std::memset(Record + D.Offset, 0, 1u + D.PhysicalSize);
    }
    OpenBlob(F, Record, BlobWriteMode, false, true);
    TruncateBlob(F, Record, false, 0);
    if (Length > 0) PutBlob(F, Record, false, 0, Length, Blobs[Index].data());
  }
}

void TDataCursor::AddRecordBlock(uint32_t& Done, const uint8_t* Packed, const TBlockBlobs& Blobs,
                                 uint8_t* Record, uint8_t* Bookmark) {
  if (IsRemote()) return Remote().AddRecordBlock(*this, Done, Packed, Blobs, Record, Bookmark);
  RequireTable();
  Done = 0;
  ReadOperation([] {});
  try {
    UnpackRecord(Packed, Blobs, Record, true);
    AppendRecord(Record, true, true, false, false, false);
    // The record as stored, so that the client can change or delete it later as read.
    std::memcpy(Record, CurrentRecord->Data(), RecordSize);
    GetBookmark(Bookmark);
    MarkRecord(Record, BlockRecordDone, 0);
    Done = 1;
  } catch (...) {
    const uint16_t Code = ErrorCodeOf(std::current_exception());
    try {
      CancelRecord();
    } catch (...) {
    }
    MarkRecord(Record, BlockRecordFailed, Code);
  }
  FreeRecordBlobs(Record);
}

void TDataCursor::UpdateRecordBlock(uint32_t& Done, const uint8_t* Packed, const TBlockBlobs& Blobs,
                                    uint8_t* Record, uint8_t* Bookmark) {
  if (IsRemote()) return Remote().UpdateRecordBlock(*this, Done, Packed, Blobs, Record, Bookmark);
  RequireTable();
  Done = 0;
  bool Found = false;
  try {
    Found = ReadOperation([&] { return SetToBookmark(Bookmark, false, true); });
  } catch (...) {
    MarkRecord(Record, BlockRecordFailed, ErrorCodeOf(std::current_exception()));
    return;
  }
  if (!Found) {
    std::memset(Record, 0, RecordSize);
    MarkRecord(Record, BlockRecordGone, PELDAN_KEYORRECDELETED);
    return;
  }
  bool Editing = false;
  try {
    // The record as the client read it is checked against the stored one, so that a change
    // another writer made meanwhile is not overwritten.
    const std::vector<uint8_t> AsRead(Record, Record + RecordSize);
    const uint16_t Read = GetCurrentRecord(Record, false);
    if (Read != PELDAN_NONE) RaiseError(Read);
    BeginRecordEdit(AsRead.data());
    Editing = true;
    UnpackRecord(Packed, Blobs, Record, false);
    ModifyRecord(Record, true, true, false);
    Editing = false;
    std::memcpy(Record, CurrentRecord->Data(), RecordSize);
    GetBookmark(Bookmark);
    MarkRecord(Record, BlockRecordDone, 0);
    Done = 1;
  } catch (...) {
    const uint16_t Code = ErrorCodeOf(std::current_exception());
    if (Editing) {
      try {
        CancelRecord();
      } catch (...) {
      }
    }
    MarkRecord(Record, BlockRecordFailed, Code);
  }
  FreeRecordBlobs(Record);
}

void TDataCursor::DeleteRecordBlock(uint32_t Count, uint32_t& Deleted, uint8_t* Records,
                                    const uint8_t* Bookmarks) {
  if (IsRemote()) {
    // The server reads the bookmarks only; the seam takes them as the other block calls do.
    uint32_t N = Count;
    Remote().DeleteRecordBlock(*this, N, Records, const_cast<uint8_t*>(Bookmarks));
    Deleted = N;
    return;
  }
  RequireTable();
  Deleted = 0;
  const uint32_t BookmarkSize = GetBookmarkSize();
  for (uint32_t I = 0; I < Count; ++I) {
    uint8_t* Record = Slot(Records, I, RecordSize);
    const uint8_t* Mark = Bookmarks + size_t(I) * BookmarkSize;
    try {
      if (!ReadOperation([&] { return SetToBookmark(Mark, false, true); })) {
        std::memset(Record, 0, RecordSize);
        MarkRecord(Record, BlockRecordGone, PELDAN_KEYORRECDELETED);
        continue;
      }
      DeleteRecord(Record, true);
      SkipIndexKeys(-1);
      MarkRecord(Record, BlockRecordGone, 0);
      ++Deleted;
    } catch (...) {
      MarkRecord(Record, BlockRecordFailed, ErrorCodeOf(std::current_exception()));
    }
  }
}

// ---- BLOBs a client sends with a record ----

bool TDataCursor::IsOpenBlobHandle(uint32_t Handle) const {
  return Handle >= 1 && Handle <= MaxOpenBlobs && FindOpenBlob(-int32_t(Handle)) != nullptr;
}

void TDataCursor::ReplaceBlobData(uint32_t Handle, uint8_t* Record, const uint8_t* Data,
                                  uint32_t Length) {
  TOpenBlob* B = IsOpenBlobHandle(Handle) ? FindOpenBlob(-int32_t(Handle)) : nullptr;
  if (!B) RaiseError(PELDAN_INVALIDBLOBHANDLE);
  // As PutBlob: a BLOB opened for reading takes no writes.
  if (B->Mode != BlobWriteMode) return;
  B->Data.assign(Data, Data + Length);
  B->Modified = true;
  StoreBlobHandle(*B, Record, B->Handle);
}

}  // namespace peldan
