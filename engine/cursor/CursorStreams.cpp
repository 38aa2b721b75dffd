// Table streams: a cursor's records in a self-describing byte stream (signature digest, writer's
// version, fields by name, records), and such a stream loaded into a table with its fields
// matched by name and converted. A cache cursor's changed records travel the same way back to
// its table.
//
// A stream is data from outside: every count and length is checked against the bytes left
// before anything is allocated or copied.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Conversions.h"

namespace peldan {

namespace {

// A larger single item bypasses the stage, so this bounds the staging memory and not the size of
// an item.
constexpr size_t StageSize = 65536;
// Checked before the field list is allocated, since the count comes from the stream.
constexpr uint16_t MaxStreamFields = 1024;
// Streams of older writers: a 1-byte field size, and no record hash.
constexpr int64_t WideSizeVersion = 40200;
// A record header below this version lacks the 16 hash bytes, so reading them there would shift
// everything after them.
constexpr int64_t HashVersion = 41800;
constexpr uint8_t DeletedStatus = 1;

}  // namespace

// One field as the stream describes it, paired with the table's field of the same name. Type, Size
// and Scale tell how to read the bytes; Target tells how to store them, and TargetNo is the number
// the BLOB calls take.
struct TDataCursor::TStreamField {
  uint8_t Type = 0;
  uint16_t Size = 0;
  uint8_t Scale = 0;
  const TFieldDefinition* Target = nullptr;
  uint32_t TargetNo = 0;
};

// Output staged in 64 KiB and appended to the caller's buffer whenever the next item would not
// fit.
class TDataCursor::TStreamWriter {
 public:
  explicit TStreamWriter(std::vector<uint8_t>& Out) : FOut(Out) { FStage.reserve(StageSize); }
  void Bytes(const void* Data, size_t Count) {
    // Flushing before anything else keeps the order of the output. With 65000 bytes staged, an
    // item of 1000 makes 66000, so the stage is emptied and then holds 1000. An item of 100000
    // also forces the flush, and then goes straight to the output behind the flushed bytes.
    if (FStage.size() + Count > StageSize) Flush();
    if (Count > StageSize) {
      const auto* P = static_cast<const uint8_t*>(Data);
      FOut.insert(FOut.end(), P, P + Count);
      return;
    }
    const auto* P = static_cast<const uint8_t*>(Data);
    FStage.insert(FStage.end(), P, P + Count);
  }
  template <class T>
  void Value(T V) {
    // Writes the value's bytes as they lie in memory. Callers name T explicitly because it fixes
    // the width in the stream, which the reader must match.
    Bytes(&V, sizeof(T));
  }
  // The writer has no destructor that does this: whoever writes the last item must call it, or the
  // staged tail is lost.
  void Flush() {
    FOut.insert(FOut.end(), FStage.begin(), FStage.end());
    FStage.clear();
  }

 private:
  std::vector<uint8_t>& FOut;
  std::vector<uint8_t> FStage;
};

// Reads with bounds; a short read raises 11312 with the message of what was being read.
class TDataCursor::TStreamReader {
 public:
  TStreamReader(TDataCursor& Cursor, const uint8_t* Data, uint64_t Size)
      : FCursor(Cursor), FData(Data), FSize(Size) {}
  uint64_t Left() const { return FSize - FPos; }
  uint64_t Position() const { return FPos; }
  // Returns a pointer into the caller's buffer, not a copy, so it is good only as long as that
  // buffer. Comparing with the bytes left, instead of adding Count to the position, cannot
  // overflow for a huge Count.
  const uint8_t* Take(uint64_t Count, const char* Message) {
    if (Count > Left()) Fail(Message);
    const uint8_t* P = FData + FPos;
    FPos += Count;
    return P;
  }
  template <class T>
  T Value(const char* Message) {
    T V;
    // Copied because values follow one another without padding, so the address may not be aligned
    // for T.
    std::memcpy(&V, Take(sizeof(T), Message), sizeof(T));
    return V;
  }
  [[noreturn]] void Fail(const std::string& Message) const {
    GetEngine().RaiseError(PELDAN_LOADSTREAMERROR, {.Database = FCursor.GetDatabaseName(),
                                                    .Table = FCursor.GetDisplayName(),
                                                    .Message = Message});
  }

 private:
  TDataCursor& FCursor;
  const uint8_t* FData;
  uint64_t FSize;
  uint64_t FPos = 0;
};

// Last carries the state between calls: NoProgress before the first one, then the last percentage
// reported. The first call reports 0 whatever its other arguments, and a final call adds 100
// unless it was already reported. With a step of 10 and 20 reported, 29 stays silent and 30 is
// passed on.
void TDataCursor::ReportProgress(uint64_t Done, uint64_t Total, uint16_t& Last, bool Final) {
  if (!ProgressCallback) return;
  if (Last == NoProgress) {
    Last = 0;
    ProgressCallback(0);
  }
  if (Final) {
    if (Last != 100) ProgressCallback(Last = 100);
    return;
  }
  // A total of zero counts as complete, which also avoids the division by zero.
  const uint16_t Percent = Total == 0 ? 100 : uint16_t(std::min<uint64_t>(Done * 100 / Total, 100));
  if (Percent >= Last + GetProgressStep()) ProgressCallback(Last = Percent);
}

// ---- saving ----

void TDataCursor::WriteStreamRecord(TStreamWriter& Out, uint8_t* Record, uint32_t OwnNumber,
                                    uint8_t Mode) {
  const bool Deleted = GetRecordStatus(Record) == DeletedStatus;
  // Number, record ID, hash and status make 25 bytes, in the order LoadFromStream reads them. The
  // stream does not say which mode wrote it, so it must be loaded with the mode it was saved in.
  if (Mode != StreamPlain) {
    Out.Value<uint32_t>(OwnNumber);
    Out.Value<uint32_t>(GetRecordID(Record));
    Out.Bytes(Record + 9, 16);
    Out.Value<uint8_t>(GetRecordStatus(Record));
  }
  for (uint32_t No = 1; No <= FieldDefs.size(); ++No) {
    const TFieldDefinition& D = *FieldDefs[No - 1];
    // Records read straight from their slots carry no computed values, deleted ones no BLOBs.
    const bool Raw = Mode == StreamCachedChanges;
    // The byte at a field's offset says whether it has a value, and the value starts one byte
    // later. A field left out here still writes its zero byte, because the reader expects one
    // entry for each field in the header.
    if (Record[D.Offset] == 0 || (Raw && D.Computed) || (Deleted && D.DataType == dtBlob)) {
      Out.Value<uint8_t>(0);
      continue;
    }
    Out.Value<uint8_t>(1);
    if (D.DataType != dtBlob) {
      Out.Bytes(Record + D.Offset + 1, D.PhysicalSize);
      continue;
    }
    // The whole BLOB is held in memory, since its length goes ahead of its bytes. It is freed on
    // both ways out, so a failed read leaves no BLOB open for this record.
    const uint32_t Size = OpenBlob(No, Record, BlobReadMode);
    std::vector<uint8_t> Data(Size);
    try {
      if (Size) GetBlob(No, Record, false, 0, Size, Data.data());
    } catch (...) {
      FreeBlob(No, Record);
      throw;
    }
    FreeBlob(No, Record);
    Out.Value<uint32_t>(Size);
    Out.Bytes(Data.data(), Size);
  }
}

// Writes the header (digest, version, field list) and then the records up to the end, with no
// record count. A failure inside the local save is raised as PELDAN_SAVESTREAMERROR carrying the
// first error's message.
void TDataCursor::SaveToStream(std::vector<uint8_t>& Buffer, uint8_t Mode, bool Flag) {
  if (IsRemote()) {
    std::unique_ptr<uint8_t[]> Bytes;
    uint32_t Size = 0;
    // Flag asks the server for its progress.
    Remote().SaveToStream(*this, Bytes, Size, Mode, Flag);
    Buffer.assign(Bytes.get(), Bytes.get() + Size);
    return;
  }
  RequireTable();
  const uint8_t SavedIndex = ActiveIndex;
  try {
    Buffer.clear();
    TStreamWriter Out(Buffer);
    if (Mode == StreamCachedChanges) SetIndexNumber(NaturalOrderIndex);
    const TEngineDigest& Digest = GetEngine().SignatureDigest();
    Out.Bytes(Digest.data(), Digest.size());
    Out.Value<int64_t>(StreamVersion);
    Out.Value<uint16_t>(uint16_t(FieldDefs.size()));
    for (const auto& D : FieldDefs) {
      const std::string_view Name = D->Name.View();
      Out.Value<uint8_t>(D->DataType);
      Out.Value<uint16_t>(D->PhysicalSize);
      Out.Value<uint8_t>(D->PhysicalScale);
      Out.Value<uint8_t>(uint8_t(Name.size()));
      Out.Bytes(Name.data(), Name.size());
    }
    uint16_t Last = NoProgress;
    // Reports 0 before the first record, so that a save without records also shows its start.
    ReportProgress(0, 1, Last);
    std::vector<uint8_t> Record(size_t(RecordSize) + 8, 0);
    if (Mode == StreamCachedChanges) {
      // Goes through the slots by number instead of through the view, so that deleted records are
      // met too: a deletion has to reach the table like any other change.
      const uint32_t Count = Table->GetPhysicalRecordCount();
      for (uint32_t N = 1; N <= Count; ++N) {
        TRecord* R = GetRecordBuffer(N);
        if (!R) RaiseError(PELDAN_FILECORRUPT);
        // Copied out so that the slot's buffer can be released before the record is written, which
        // may open BLOBs.
        std::memcpy(Record.data(), R->Data(), StoredRecordSize());
        ReleaseRecordBuffer(R);
        // Status 0 marks a record without a change to carry back.
        if (GetRecordStatus(Record.data()) == 0) continue;
        // Records added in the cache have no number in the table.
        const uint32_t Own = IsCacheCursor && N > CacheLoadedSlots ? 0 : GetNextFree(Record.data());
        WriteStreamRecord(Out, Record.data(), Own, Mode);
        ReportProgress(N, Count, Last);
      }
    } else {
      const uint32_t Count = GetRecordCount();
      uint32_t Done = 0;
      // These records come through the cursor itself, which moves its position;
      // PhysicalRecordNumber is then the number of the record just read.
      SetToBegin();
      while (GetNextRecord(Record.data()) == PELDAN_NONE) {
        WriteStreamRecord(Out, Record.data(), PhysicalRecordNumber, Mode);
        ReportProgress(++Done, Count, Last);
      }
    }
    Out.Flush();
    if (Mode == StreamCachedChanges) SetIndexNumber(SavedIndex);
    ReportProgress(1, 1, Last, true);
  } catch (const EPELDANEngineError& E) {
    // Already the right kind of error, so it passes on without being wrapped a second time.
    if (E.ErrorCode == PELDAN_SAVESTREAMERROR) throw;
    // The stage may have been flushed several times by now; the caller gets no partial stream.
    Buffer.clear();
    GetEngine().RaiseError(
        PELDAN_SAVESTREAMERROR,
        {.Database = GetDatabaseName(),
         .Table = GetDisplayName(),
         .Message = E.ErrorMessage.empty() ? std::string_view(E.what()) : E.ErrorMessage});
  } catch (const std::exception& E) {
    Buffer.clear();
    GetEngine().RaiseError(
        PELDAN_SAVESTREAMERROR,
        {.Database = GetDatabaseName(), .Table = GetDisplayName(), .Message = E.what()});
  }
}

// ---- loading ----

void TDataCursor::ReadStreamValues(TStreamReader& In, uint8_t* Record,
                                   const std::vector<TStreamField>& Fields) {
  // Reads one record's values in the stream's field order and stores each in its Target. With a
  // null Record the values are still read, so that the reader ends up at the next record.
  const char* BadValue = "Invalid data value in stream data";
  std::vector<uint8_t> Value;
  for (const TStreamField& F : Fields) {
    const uint8_t HasValue = In.Value<uint8_t>("Invalid NULL byte in stream data");
    const TFieldDefinition& D = *F.Target;
    // Computed fields follow from the others.
    const bool Store = Record && !D.Computed;
    if (!HasValue) {
      // The record was filled with defaults before, so a NULL in the stream must clear both the
      // flag and the value.
      if (Store) std::memset(Record + D.Offset, 0, size_t(D.PhysicalSize) + 1);
      continue;
    }
    if (F.Type == dtBlob) {
      // A BLOB carries its own length and has no fixed size to convert from, so it goes only into
      // a BLOB field.
      if (D.DataType != dtBlob) In.Fail(BadValue);
      const uint32_t Length = In.Value<uint32_t>("Invalid BLOB field size in stream data");
      const uint8_t* Data = In.Take(Length, "Invalid BLOB data value in stream data");
      if (!Store) continue;
      // Written and freed with the record.
      OpenBlob(F.TargetNo, Record, BlobWriteMode, false, true);
      // Emptied first, so that nothing of an earlier content stays behind a shorter value; a
      // length of 0 leaves it empty.
      TruncateBlob(F.TargetNo, Record, false, 0);
      if (Length) PutBlob(F.TargetNo, Record, false, 0, Length, Data);
      continue;
    }
    // Taken with the stream's size, not the table's, and before the Store test, so that a skipped
    // field still moves the reader on.
    const uint8_t* Data = In.Take(F.Size, BadValue);
    if (!Store) continue;
    if (D.DataType == dtBlob) In.Fail(BadValue);
    // Equal type and size need no conversion. A 20-byte value for a 30-byte field takes the other
    // branch: it is converted in a buffer of 30 + 64 = 94 bytes, and 30 bytes are then stored.
    if (F.Type == D.DataType && F.Size == D.PhysicalSize) {
      std::memcpy(Record + D.Offset + 1, Data, F.Size);
    } else {
      // Room for either form and a terminating zero after a text.
      Value.assign(size_t(std::max<size_t>(F.Size, D.PhysicalSize)) + 64, 0);
      std::memcpy(Value.data(), Data, F.Size);
      if (!ConvertFieldValue(F.Type, F.Size, F.Scale, D.DataType, D.PhysicalSize, D.PhysicalScale,
                             Value.data(), Value.size()))
        In.Fail(BadValue);
      std::memcpy(Record + D.Offset + 1, Value.data(), D.PhysicalSize);
    }
    Record[D.Offset] = 1;
  }
}

void TDataCursor::StandOnPhysicalRecord(uint32_t N) {
  // Slots count from 1, and the number may come from a stream, so it is checked before the jump.
  if (N == 0 || N > Table->GetPhysicalRecordCount()) RaiseError(PELDAN_KEYORRECDELETED);
  GotoPhysicalRecord(N);
  // The jump alone does not prove the record is there: the cursor must stand on exactly this slot,
  // and on a record that is not deleted.
  if (PhysicalRecordNumber != N || GetRecordStatus(CurrentRecord->Data()) == DeletedStatus)
    RaiseError(PELDAN_KEYORRECDELETED);
  Bof = Eof = false;
}

// Without a callback the action stays 0, which makes ApplyCachedRecord rethrow the error.
uint8_t TDataCursor::DoUpdateError(uint8_t* Record, uint8_t Operation, bool Retry,
                                   const std::exception_ptr& Error) {
  uint8_t Action = 0;
  if (UpdateErrorCallback) UpdateErrorCallback(Record, Operation, Retry, Error, Action);
  return Action;
}

// Applies one cached change, asking DoUpdateError after each failure: 0 rethrows, 1 returns false
// to end the load, 2 tries again, and other values leave this record out and go on. True therefore
// means "continue", not that the change was stored.
bool TDataCursor::ApplyCachedRecord(uint8_t* Record, uint32_t OwnNumber, uint8_t Status) {
  // Number 0 is an insert (0). Number 17 with status 1 is a delete (2), and with another status a
  // modify (1).
  const uint8_t Operation = OwnNumber == 0 ? 0 : Status == DeletedStatus ? 2 : 1;
  for (bool Retry = false;; Retry = true) {
    try {
      if (Operation == 0) {
        AppendRecord(Record, false);
      } else {
        // Repeated on each retry, as the failed attempt or the callback may have moved the cursor.
        StandOnPhysicalRecord(OwnNumber);
        // The record as the cache read it: a change in the table meanwhile is 8708.
        BeginRecordEdit(Record);
        if (Operation == 1)
          ModifyRecord(Record, true, false);
        else
          DeleteRecord(Record, false);
      }
      return true;
    } catch (const ESilentAbort&) {
      // Passes by the callback: an abort is not an error to be asked about.
      throw;
    } catch (...) {
      const std::exception_ptr Error = std::current_exception();
      try {
        // Ends the edit the failed attempt may have begun. An error from this is dropped, so that
        // the callback and the caller see the one that caused it.
        CancelRecord();
      } catch (...) {
      }
      const uint8_t Action = DoUpdateError(Record, Operation, Retry, Error);
      if (Action == 0) std::rethrow_exception(Error);
      if (Action == 1) return false;
      if (Action != 2) return true;
    }
  }
}

// Checks the header, matches the fields by name, then reads records until the bytes run out.
// Records stored before a failure are not taken back here.
void TDataCursor::LoadFromStream(const uint8_t* Buffer, int64_t Size, uint8_t Mode, bool Flag) {
  if (IsRemote()) {
    // A frame cannot carry more; the cut would load part of the stream.
    if (Size > int64_t(UINT32_MAX)) RaiseError(PELDAN_LOADSTREAMERROR);
    if (Size > 0 && Buffer) Remote().LoadFromStream(*this, Buffer, uint32_t(Size), Mode, Flag);
    return;
  }
  uint16_t Last = NoProgress;
  // An empty stream is no error: it reports completion and changes nothing.
  if (Size < 1 || !Buffer) {
    ReportProgress(1, 1, Last, true);
    return;
  }
  RequireTable();
  RequireWritable();
  TStreamReader In(*this, Buffer, uint64_t(Size));

  const uint8_t* Digest = In.Take(16, "Invalid signature in stream data");
  const TDataEngine& Engine = GetEngine();
  // Either the engine's current signature or its default one is accepted.
  if (std::memcmp(Digest, Engine.SignatureDigest().data(), 16) != 0 &&
      std::memcmp(Digest, Engine.DefaultSignatureDigest().data(), 16) != 0)
    In.Fail("Invalid signature in stream data");
  const int64_t Version = In.Value<int64_t>("Invalid engine version number in stream data");
  const uint16_t Count = In.Value<uint16_t>("Invalid field count in stream data");
  if (Count > MaxStreamFields) In.Fail("Invalid field count in stream data");
  std::vector<TStreamField> Fields(Count);
  const char* BadDefinitions = "Invalid field definitions in stream data";
  for (TStreamField& F : Fields) {
    F.Type = In.Value<uint8_t>(BadDefinitions);
    // The width depends on the writer: version 40100 gives one byte, 40200 and later two.
    F.Size = Version < WideSizeVersion ? In.Value<uint8_t>(BadDefinitions)
                                       : In.Value<uint16_t>(BadDefinitions);
    F.Scale = In.Value<uint8_t>(BadDefinitions);
    const uint8_t Length = In.Value<uint8_t>(BadDefinitions);
    const uint8_t* Name = In.Take(Length, BadDefinitions);
    F.Target = FindFieldDefinition(std::string_view(reinterpret_cast<const char*>(Name), Length));
    F.TargetNo = GetFieldNumber(F.Target->Name.View());
    ReportProgress(In.Position(), uint64_t(Size), Last);
  }
  // A header without records ends here, before the index order or the ID setting is touched.
  if (In.Left() == 0) {
    ReportProgress(1, 1, Last, true);
    return;
  }

  const uint8_t SavedIndex = ActiveIndex;
  const bool SavedKeepIDs = KeepRecordIDs;
  if (Mode == StreamCachedChanges) SetIndexNumber(NaturalOrderIndex);
  // Turned on only for records that bring their headers along, and put back below whether or not
  // the load succeeds.
  KeepRecordIDs = Mode == StreamWithHeaders;
  std::vector<uint8_t> Record(size_t(RecordSize) + 8, 0);
  // Held until the cleanup is done, so that success and failure run through the same steps.
  std::exception_ptr Failure;
  try {
    while (In.Left() > 0) {
      // A stream without fields has no room for records: what follows would load forever.
      if (Fields.empty() && Mode == StreamPlain) In.Fail("Invalid data value in stream data");
      uint32_t Own = 0, ID = 0;
      uint8_t Hash[16] = {};
      uint8_t Status = 0;
      if (Mode != StreamPlain) {
        const char* BadHeader = "Invalid data value in stream data";
        Own = In.Value<uint32_t>(BadHeader);
        ID = In.Value<uint32_t>(BadHeader);
        if (Version >= HashVersion) std::memcpy(Hash, In.Take(16, BadHeader), 16);
        Status = In.Value<uint8_t>(BadHeader);
      }
      // Added and deleted again in the cache: nothing for the table.
      if (Mode == StreamCachedChanges && Own == 0 && Status == DeletedStatus) {
        // Its values must still be read past, or the next header would be read from the middle of
        // this record.
        ReadStreamValues(In, nullptr, Fields);
        continue;
      }
      // The buffer is reused, so each record starts from the defaults; table fields the stream
      // does not have keep them.
      SetDefaultValues(Record.data());
      ReadStreamValues(In, Record.data(), Fields);
      if (Mode == StreamPlain) {
        AppendRecord(Record.data(), false);
      } else {
        SetNextFree(Record.data(), Own);
        SetRecordID(Record.data(), ID);
        SetRecordHash(Record.data(), Hash);
        if (Mode == StreamWithHeaders) {
          // Version < HashVersion tells AppendRecord that the stream brought no hash; the one set
          // above is then all zeros.
          AppendRecord(Record.data(), false, Version < HashVersion, false, true, true);
        } else {
          SetRecordStatus(Record.data(), Status);
          // Stopping on false is not a failure: the cleanup runs and completion is still reported.
          if (!ApplyCachedRecord(Record.data(), Own, Status)) break;
        }
      }
      ReportProgress(In.Position(), uint64_t(Size), Last);
    }
  } catch (...) {
    Failure = std::current_exception();
  }
  KeepRecordIDs = SavedKeepIDs;
  try {
    // Frees the BLOBs ReadStreamValues opened, also those of a record that failed halfway.
    FreeAllBlobs();
    if (Mode == StreamCachedChanges) SetIndexNumber(SavedIndex);
    Resynchronize();
  } catch (...) {
    // An error of the cleanup counts only if the load itself had none.
    if (!Failure) Failure = std::current_exception();
  }
  if (Failure) std::rethrow_exception(Failure);
  ReportProgress(1, 1, Last, true);
}

}  // namespace peldan
