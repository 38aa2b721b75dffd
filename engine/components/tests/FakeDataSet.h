/*
 * Keeps records as byte vectors and moves a cursor over them by index, answering the calls through
 * which TDataSet opens, fetches, edits, posts and deletes. FetchRecord copies the record at FPos
 * into a buffer of the dataset layer, SetFieldData changes that buffer, and PostRecord copies it
 * back into Records. LockRecordForEdit comes before the changes of an edit, because it refills the
 * buffer and takes the old values. FPos and FNoCurrent together describe one cursor, shared by the
 * fetch, move, post and delete methods. A buffer holds the record, the calculated fields, an
 * 8-byte info block and the bookmark, in that order.
 */
#pragma once
// A dataset over an in-memory list of records in the engine's layout (per field at its offset
// a has-value byte and the stored value), with 4-byte bookmarks (a record id) and the engine's
// result codes 0, 8705, 8706 and 8709. Switches make a lock, post or delete fail with a
// database error. It fills the slots the way the table component does, so the dataset layer
// can be tested without an engine cursor.

#include <cstring>
#include <string>
#include <vector>

#include "engine/components/BlobField.h"
#include "engine/components/DataSet.h"
#include "engine/components/Field.h"
#include "engine/components/FieldDefs.h"
#include "engine/components/MemoryStream.h"
#include "engine/components/Messages.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {

// Size sets the stored width of strings and byte fields. For the other types StoredSize ignores
// it, and it just travels on into the field definitions.
struct TFakeFieldDef {
  std::string Name;
  TFieldType Type;
  int Size = 0;
  bool Required = false;
};

class TFakeDataSet : public TDataSet {
 public:
  TFakeDataSet(TComponent* Owner, std::vector<TFakeFieldDef> Defs)
      : TDataSet(Owner), FDefs(std::move(Defs)) {
    // Each field takes one has-value byte plus its stored size. A smallint followed by an integer
    // gets offsets 0 and 3, and the record is 3 + 5 = 8 bytes long.
    uint32_t Off = 0;
    for (const auto& D : FDefs) {
      FOffsets.push_back(Off);
      FSizes.push_back(StoredSize(D));
      Off += 1 + FSizes.back();
    }
    FRecordSize = Off;
  }
  ~TFakeDataSet() override {
    // Closing has to happen here: once this destructor is done, virtual calls no longer reach the
    // overrides of this class, and its buffers and definitions are gone.
    if (Active()) Close();
  }

  // ---- the table's records and switches
  struct TRecord {
    // Taken from FNextId and not given out again after a delete, so a bookmark to a deleted record
    // doesn't land on a newer one.
    uint32_t Id;
    std::vector<uint8_t> Data;
  };
  std::vector<TRecord> Records;
  bool FailLock = false;
  bool ReadOnlyCursor = false;
  int FailPosts = 0;  // posts that still fail
  bool FailDelete = false;
  int PostCount = 0;

  int AddRecord() {
    // Zero bytes mean that no field has a value, so the new record is null throughout.
    Records.push_back({FNextId++, std::vector<uint8_t>(FRecordSize, 0)});
    return static_cast<int>(Records.size()) - 1;
  }
  // Sets a field without validation or events. N must not exceed the field's stored size; with a
  // smaller N the remaining bytes keep their contents.
  void PutRaw(int Rec, int Field, const void* Data, size_t N) {
    uint8_t* P = Records[Rec].Data.data() + FOffsets[Field];
    P[0] = 1;
    std::memcpy(P + 1, Data, N);
  }
  // The comparison is exact, including case. The result is a 0-based index, one less than the
  // field's FieldNo.
  int FieldIndex(std::string_view Name) const {
    for (size_t I = 0; I < FDefs.size(); ++I)
      if (FDefs[I].Name == Name) return static_cast<int>(I);
    return -1;
  }
  // The stored value bytes of a record's field; empty when it has no value.
  std::vector<uint8_t> Stored(int Rec, std::string_view Name) const {
    int F = FieldIndex(Name);
    const uint8_t* P = Records[Rec].Data.data() + FOffsets[F];
    if (!P[0]) return {};
    return std::vector<uint8_t>(P + 1, P + 1 + FSizes[F]);
  }
  // The same from the active record buffer (a pending edit).
  std::vector<uint8_t> ActiveStored(std::string_view Name) {
    int F = FieldIndex(Name);
    const uint8_t* P = ActiveBuffer() + FOffsets[F];
    if (!P[0]) return {};
    return std::vector<uint8_t>(P + 1, P + 1 + FSizes[F]);
  }
  uint32_t RecordSize() const { return FRecordSize; }
  // Walks the cursor to the end without the ring, as a count or a search does.
  int CountByWalking() {
    int N = 0;
    // Leaves FPos at Records.size(), after the last record, so the dataset layer has to be told
    // that the cursor is no longer where its buffers assume.
    for (FPos = -1, FNoCurrent = false; ++FPos < static_cast<int>(Records.size());) ++N;
    CursorPosChanged();
    return N;
  }

  // ---- field data
  bool GetActiveRecordBuffer(TRecordBuffer& Buffer) override {
    // In this state reads go to the copy LockRecordForEdit took, so the same field code returns
    // the values from before the edit.
    if (State() == TDataSetState::dsOldValue) {
      Buffer = FOldValues.data();
      return true;
    }
    return TDataSet::GetActiveRecordBuffer(Buffer);
  }

  // Returns false for a null field. Buffer may be null, in which case the call just tells whether
  // there is a value.
  bool GetFieldDataByField(TField* Field, void* Buffer) override {
    TRecordBuffer B = nullptr;
    if (!GetActiveRecordBuffer(B)) return false;
    // Stored fields are numbered from 1. A field with a lower number has no place in the record
    // and is read from the calculated area behind it, again with a has-value byte in front.
    if (Field->FieldNo() >= 1) {
      const uint8_t* P = B + FOffsets[Field->FieldNo() - 1];
      if (!P[0]) return false;
      if (Buffer) std::memcpy(Buffer, P + 1, FSizes[Field->FieldNo() - 1]);
      return true;
    }
    const uint8_t* P = B + FRecordSize + Field->Offset();
    if (!P[0]) return false;
    if (Buffer) std::memcpy(Buffer, P + 1, Field->DataSize());
    return true;
  }

  void SetFieldData(TField* Field, const void* Buffer) override {
    TDataSetState S = State();
    if (S != TDataSetState::dsEdit && S != TDataSetState::dsInsert &&
        S != TDataSetState::dsSetKey && S != TDataSetState::dsCalcFields &&
        S != TDataSetState::dsFilter && S != TDataSetState::dsNewValue &&
        S != TDataSetState::dsInternalCalc)
      DatabaseError(SNotEditingTable, this);
    TRecordBuffer B = nullptr;
    GetActiveRecordBuffer(B);
    if (Field->FieldNo() < 1) {
      uint8_t* P = B + FRecordSize + Field->Offset();
      P[0] = Buffer ? 1 : 0;
      if (Buffer) std::memcpy(P + 1, Buffer, Field->DataSize());
    } else {
      // While calculated fields are being computed the stored ones can't be written; the branch
      // above handles the calculated ones.
      if (S == TDataSetState::dsCalcFields) DatabaseError(SNotEditingTable, this);
      if (Field->ReadOnly && S != TDataSetState::dsSetKey && S != TDataSetState::dsFilter)
        DatabaseErrorFmt(SFieldReadOnly, {Field->DisplayName()}, this);
      // Runs before the buffer is touched, so an exception from validation leaves the old value in
      // place.
      Field->Validate(Buffer);
      int F = Field->FieldNo() - 1;
      uint8_t* P = B + FOffsets[F];
      // A null Buffer clears the field: the flag becomes 0 and the value bytes are zeroed too,
      // leaving nothing of the old value behind.
      P[0] = Buffer ? 1 : 0;
      if (Buffer)
        std::memcpy(P + 1, Buffer, FSizes[F]);
      else
        std::memset(P + 1, 0, FSizes[F]);
    }
    // The change is announced after the bytes are in place, so a handler reads the new value.
    // Calculating, filtering and setting new values stay silent.
    if (S != TDataSetState::dsCalcFields && S != TDataSetState::dsFilter &&
        S != TDataSetState::dsNewValue)
      DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(Field));
  }

  bool GetCanModify() override { return !ReadOnlyCursor; }

  // BLOB contents live in Blobs; a record holds the 1-based index of its copy. A write stream
  // makes a new copy and points the active record at it when it ends.
  std::vector<std::vector<uint8_t>> Blobs;
  // The stream works on its own copy of the contents, and a write takes effect when the stream is
  // destroyed. It holds a reference to the dataset, so it must be destroyed first.
  std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode) override {
    class TFakeBlobStream : public TMemoryStream {
     public:
      TFakeBlobStream(TFakeDataSet& D, TField* F, bool Write) : FD(D), FF(F), FWrite(Write) {}
      ~TFakeBlobStream() override {
        if (!FWrite) return;
        // An exception leaving a destructor would end the program, so errors from storing the
        // reference go to HandleException.
        try {
          FD.Blobs.push_back(Bytes());
          // The size after the push is the 1-based index of the new copy. Earlier copies stay in
          // Blobs, so references held by other records or by the old values remain valid.
          uint64_t Ref = FD.Blobs.size();
          FD.SetFieldData(FF, &Ref);
          static_cast<TBlobField*>(FF)->Modified = true;
        } catch (...) {
          FD.HandleException();
        }
      }

     private:
      TFakeDataSet& FD;
      TField* FF;
      bool FWrite;
    };
    bool Write = Mode != TBlobStreamMode::bmRead;
    if (Write && State() != TDataSetState::dsEdit && State() != TDataSetState::dsInsert)
      DatabaseError(SNotEditingTable, this);
    auto S = std::make_unique<TFakeBlobStream>(*this, Field, Write);
    uint64_t Ref = 0;
    // bmWrite starts empty, while the other modes start with the present contents. A null field or
    // a reference outside 1 to Blobs.size() gives an empty stream.
    if (Mode != TBlobStreamMode::bmWrite && Field->GetData(&Ref) && Ref > 0 &&
        Ref <= Blobs.size()) {
      const auto& B = Blobs[Ref - 1];
      if (!B.empty()) S->WriteBuffer(B.data(), static_cast<int64_t>(B.size()));
      // Writing left the position at the end; a reader expects to start at the beginning.
      S->SetPosition(0);
    }
    return S;
  }
  using TDataSet::ActiveBuffer;
  using TDataSet::CursorPosChanged;

 protected:
  TRecordBuffer AllocateRecordBuffer() override { return new uint8_t[GetRecordBufferSize()](); }
  void ReleaseRecordBuffer(TRecordBuffer& Buffer) override {
    delete[] Buffer;
    Buffer = nullptr;
  }
  uint32_t GetRecordBufferSize() override { return BookmarkOffset() + 4; }

  // Steps the cursor according to Mode and fills Buffer on success. Running off either end is
  // returned as grBOF or grEOF without an exception even with DoCheck, and Buffer is then left
  // alone.
  TGetResult FetchRecord(TRecordBuffer Buffer, TGetMode Mode, bool DoCheck) override {
    const int N = static_cast<int>(Records.size());
    uint16_t Code = 0;
    switch (Mode) {
      case TGetMode::gmCurrent:
        if (FPos < 0)
          Code = PELDAN_BOF;
        else if (FPos >= N)
          Code = PELDAN_EOF;
        else if (FNoCurrent)
          Code = PELDAN_NOCURRREC;
        break;
      case TGetMode::gmNext:
        // After a delete FPos already names the record that followed the deleted one, so stepping
        // would skip it. Moving back does need the step. With A, B, C and B deleted at 1, next
        // gives C at 1 and prior gives A at 0.
        if (!FNoCurrent) ++FPos;
        FNoCurrent = false;
        if (FPos >= N) {
          FPos = N;
          Code = PELDAN_EOF;
        }
        break;
      case TGetMode::gmPrior:
        --FPos;
        FNoCurrent = false;
        if (FPos < 0) {
          FPos = -1;
          Code = PELDAN_BOF;
        }
        break;
    }
    if (Code == PELDAN_BOF) return TGetResult::grBOF;
    if (Code == PELDAN_EOF) return TGetResult::grEOF;
    if (Code != 0) {
      if (DoCheck) RaiseEngineError(Code);
      return TGetResult::grError;
    }
    std::memcpy(Buffer, Records[FPos].Data.data(), FRecordSize);
    // The number is written before GetCalcFields because GetRecNo reads it from the calculation
    // buffer while fields are being calculated.
    int32_t RecNo = FPos + 1;
    std::memcpy(Buffer + InfoOffset(), &RecNo, 4);
    Buffer[InfoOffset() + 4] = static_cast<uint8_t>(TBookmarkFlag::bfCurrent);
    GetCalcFields(Buffer);
    std::memcpy(Buffer + BookmarkOffset(), &Records[FPos].Id, 4);
    return TGetResult::grOK;
  }

  void MoveToFirstRecord() override {
    FPos = -1;
    FNoCurrent = false;
  }
  void MoveToLastRecord() override {
    FPos = static_cast<int>(Records.size());
    FNoCurrent = false;
  }
  void MoveToBookmark(const uint8_t* Bookmark) override {
    uint32_t Id;
    std::memcpy(&Id, Bookmark, 4);
    FNoCurrent = false;
    FPos = static_cast<int>(Records.size());  // a gone record: after the last
    for (size_t I = 0; I < Records.size(); ++I)
      if (Records[I].Id == Id) FPos = static_cast<int>(I);
  }
  void MoveToBufferRecord(TRecordBuffer Buffer) override {
    MoveToBookmark(Buffer + BookmarkOffset());
  }
  // Clears the stored fields alone; the calculated area, info block and bookmark keep their bytes.
  void BlankRecordBuffer(TRecordBuffer Buffer) override { std::memset(Buffer, 0, FRecordSize); }
  void InitRecord(TRecordBuffer Buffer) override {
    TDataSet::InitRecord(Buffer);
    // Record number 0 marks a buffer that doesn't come from a fetched record.
    std::memset(Buffer + InfoOffset(), 0, 4);
  }
  void ClearCalculatedFields(TRecordBuffer Buffer) override {
    std::memset(Buffer + FRecordSize, 0, CalcFieldsSize());
  }
  void LockRecordForEdit() override {
    if (FailLock) RaiseEngineError(PELDAN_RECLOCKFAILED);
    if (FPos < 0 || FPos >= static_cast<int>(Records.size()) || FNoCurrent)
      RaiseEngineError(PELDAN_NOCURRREC);
    // Reads the record afresh, so the edit starts from what is in Records and not from an older
    // fetched copy. The old values are taken from that same state.
    std::memcpy(ActiveBuffer(), Records[FPos].Data.data(), FRecordSize);
    std::memcpy(FOldValues.data(), ActiveBuffer(), FRecordSize);
  }
  void PostRecord() override {
    TDataSet::PostRecord();
    // Counts down with each refusal: with FailPosts at 2, two posts fail and the third goes
    // through. The throw comes before Records changes, so the edit can be retried.
    if (FailPosts > 0) {
      --FailPosts;
      RaiseEngineError(PELDAN_KEYVIOL);
    }
    std::vector<uint8_t> Data(ActiveBuffer(), ActiveBuffer() + FRecordSize);
    if (State() == TDataSetState::dsEdit) {
      // Relies on the cursor still being on the record that was locked.
      Records[FPos].Data = std::move(Data);
    } else {
      // A new record goes in before the current one: at FPos 1 of 3 it becomes index 1 and the old
      // record 1 moves to 2. Before the first it goes to 0, after the last to the end.
      int At = FPos < 0 ? 0 : std::min<int>(FPos, static_cast<int>(Records.size()));
      Records.insert(Records.begin() + At, {FNextId++, std::move(Data)});
      FPos = At;
    }
    FNoCurrent = false;
    ++PostCount;
  }
  void DeleteCurrentRecord() override {
    if (FailDelete) RaiseEngineError(PELDAN_LOCKED);
    if (FPos < 0 || FPos >= static_cast<int>(Records.size()) || FNoCurrent)
      RaiseEngineError(PELDAN_NOCURRREC);
    Records.erase(Records.begin() + FPos);
    FNoCurrent = true;  // between the records around the deleted one
  }
  // Adds at the end and leaves the cursor where it is.
  void AddRecordFromBuffer(TRecordBuffer Buffer, bool) override {
    Records.push_back({FNextId++, std::vector<uint8_t>(Buffer, Buffer + FRecordSize)});
  }
  // Definitions come first, since fields are created from them and then bound. The old-value
  // buffer needs its full size before an edit copies into it.
  void SetUpOnOpen() override {
    FOpen = true;  // the cursor exists from here on
    FieldDefs().SetUpdated(false);
    InitFieldDefs();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    FBookmarkSize = 4;
    FOldValues.assign(FRecordSize, 0);
    MoveToFirstRecord();
  }
  void ResetOnClose() override {
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    FOldValues.clear();
    FOpen = false;
  }
  bool IsCursorOpen() const override { return FOpen; }
  void LoadFieldDefs() override {
    FieldDefs().Clear();
    for (const auto& D : FDefs) FieldDefs().Add(D.Name, D.Type, D.Size, D.Required);
  }
  void ReadBookmarkData(TRecordBuffer Buffer, uint8_t* Data) override {
    std::memcpy(Data, Buffer + BookmarkOffset(), 4);
  }
  void WriteBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) override {
    std::memcpy(Buffer + BookmarkOffset(), Data, 4);
  }
  TBookmarkFlag ReadBookmarkFlag(TRecordBuffer Buffer) override {
    return static_cast<TBookmarkFlag>(Buffer[InfoOffset() + 4]);
  }
  void WriteBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override {
    Buffer[InfoOffset() + 4] = static_cast<uint8_t>(Value);
  }
  int GetRecordCount() override {
    CheckActive();
    return static_cast<int>(Records.size());
  }
  int GetRecNo() override {
    CheckActive();
    // During calculation the record at hand is in CalcBuffer, which may differ from the active
    // one, and the check for an empty dataset is left out.
    TRecordBuffer B = State() == TDataSetState::dsCalcFields ? CalcBuffer() : ActiveBuffer();
    if (IsEmpty() && State() != TDataSetState::dsCalcFields) return 0;
    int32_t R;
    std::memcpy(&R, B + InfoOffset(), 4);
    return R;
  }

 private:
  // Width of the value without its has-value byte. Strings get one byte more than Size for a
  // closing zero. BLOB and memo fields fall under the default, whose 8 bytes hold the uint64_t
  // reference used by CreateBlobStream.
  static uint32_t StoredSize(const TFakeFieldDef& D) {
    switch (D.Type) {
      case TFieldType::ftString:
        return D.Size + 1;
      case TFieldType::ftSmallint:
      case TFieldType::ftWord:
      case TFieldType::ftBoolean:
        return 2;
      case TFieldType::ftInteger:
      case TFieldType::ftAutoInc:
      case TFieldType::ftDate:
      case TFieldType::ftTime:
        return 4;
      case TFieldType::ftBCD:
        return 34;
      case TFieldType::ftBytes:
      case TFieldType::ftVarBytes:
        return D.Size;
      default:
        return 8;
    }
  }
  [[noreturn]] void RaiseEngineError(uint16_t Code) {
    TEngineErrorContext C;
    C.ErrorCode = Code;
    C.Table = "fake";
    throw EPELDANEngineError(C, FormatEngineErrorMessage(Code, C));
  }
  // The info block holds the record number in its first 4 bytes and the bookmark flag in the
  // fifth.
  uint32_t InfoOffset() { return FRecordSize + CalcFieldsSize(); }
  uint32_t BookmarkOffset() { return InfoOffset() + 8; }

  std::vector<TFakeFieldDef> FDefs;
  std::vector<uint32_t> FOffsets;
  std::vector<uint32_t> FSizes;
  uint32_t FRecordSize = 0;
  uint32_t FNextId = 1;
  std::vector<uint8_t> FOldValues;
  // Runs from -1, before the first record, to Records.size(), after the last.
  int FPos = -1;
  // Set by a delete: the cursor then stands in the gap before FPos, with no record to read, edit
  // or delete until it moves or a post succeeds.
  bool FNoCurrent = false;
  bool FOpen = false;
};

}  // namespace peldan
