// TPELDANDataSet's records through the cursor: reading them into the ring, positions, counts,
// and the edit, post, delete and new-record steps of the class library's editing.

#include <cstring>

#include "engine/components/BlobField.h"
#include "engine/components/Field.h"
#include "engine/components/Messages.h"
#include "engine/components/PELDANBlobStream.h"
#include "engine/components/PELDANDataSet.h"
#include "engine/components/PELDANEngine.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {

[[gnu::hot]] TGetResult TPELDANDataSet::FetchRecord(TRecordBuffer Buffer, TGetMode Mode,
                                                    bool DoCheck) {
  if (!FCursor) return TGetResult::grError;
  if (FUnplacedPost == TUnplacedPost::Pending && Mode == TGetMode::gmCurrent) {
    // The post's own append left the stored record in the cursor: no placing, no second read.
    FUnplacedPost = TUnplacedPost::Fetched;
    std::memcpy(Buffer, FCursor->GetCurrentRecordData(), FRecordSize);
    SetRecordInfo(Buffer, UnplacedRecordNumber, TBookmarkFlag::bfCurrent);
    std::memcpy(Buffer + FBookmarkOffset, FUnplacedBookmark.data(), size_t(FBookmarkSize));
    GetCalcFields(Buffer);
    return TGetResult::grOK;
  }
  uint16_t Code;
  switch (Mode) {
    case TGetMode::gmCurrent:
      // Taken once; a cursor at an end reads its answer as ever. Its record number is asked
      // for when RecNo reads it, as after an unplaced post: a search seldom needs it.
      if (Buffer == FFoundRecord && !FCursor->Bof && !FCursor->Eof) {
        FFoundRecord = nullptr;
        SetRecordInfo(Buffer, UnplacedRecordNumber, TBookmarkFlag::bfCurrent);
        FCursor->GetBookmark(Buffer + FBookmarkOffset);
        GetCalcFields(Buffer);
        return TGetResult::grOK;
      }
      FFoundRecord = nullptr;
      Code = FCursor->GetCurrentRecord(Buffer, false);
      break;
    case TGetMode::gmNext:
      Code = FCursor->GetNextRecord(Buffer);
      break;
    default:
      Code = FCursor->GetPriorRecord(Buffer);
      break;
  }
  switch (Code) {
    case PELDAN_NONE:
      // A one-record ring steps through records whose number is seldom read: RecNo asks the
      // cursor for it, as for a found record. A ring shown in rows keeps each row's number, and
      // a remote cursor's number came with the step.
      if (Mode != TGetMode::gmCurrent && BufferCount() == 1 && !FCursor->IsRemote()) {
        SetRecordInfo(Buffer, UnplacedRecordNumber, TBookmarkFlag::bfCurrent);
        FCursor->GetBookmark(Buffer + FBookmarkOffset);
        GetCalcFields(Buffer);
        return TGetResult::grOK;
      }
      SetRecordInfo(Buffer, FCursor->GetRecordNumber(), TBookmarkFlag::bfCurrent);
      GetCalcFields(Buffer);
      FCursor->GetBookmark(Buffer + FBookmarkOffset);
      return TGetResult::grOK;
    case PELDAN_BOF:
      SetRecordNumber(Buffer, FCursor->GetRecordNumber());
      return TGetResult::grBOF;
    case PELDAN_EOF:
      SetRecordNumber(Buffer, FCursor->GetRecordNumber());
      return TGetResult::grEOF;
    default:
      if (Code == PELDAN_NOCURRREC) SetRecordNumber(Buffer, FCursor->GetRecordNumber());
      if (DoCheck) FCursor->CheckResult(Code);
      return TGetResult::grError;
  }
}

void TPELDANDataSet::MoveToFirstRecord() {
  FCursor->SetToBegin();
}

void TPELDANDataSet::MoveToLastRecord() {
  FCursor->SetToEnd();
}

void TPELDANDataSet::MoveToBookmark(const uint8_t* Bookmark) {
  FCursor->SetToBookmark(Bookmark, false);
}

bool TPELDANDataSet::BookmarkValid(const TBookmark& Bookmark) {
  if (!FCursor || Bookmark.size() < FCursor->GetBookmarkSize()) return false;
  CursorPosChanged();
  return FCursor->SetToBookmark(Bookmark.data(), false);
}

bool TPELDANDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
  if (!FCursor || IsEmpty() || ReadBookmarkFlag(ActiveBuffer()) != TBookmarkFlag::bfCurrent)
    return false;
  UpdateCursorPos();
  return FCursor->GetCurrentRecord(Buffer, false) == PELDAN_NONE;
}

void TPELDANDataSet::SetRecNo(int Number) {
  CheckBrowseMode();
  if (Number == GetRecNo()) return;
  if (BeforeScroll) BeforeScroll(*this);
  FCursor->SetToRecordNumber(static_cast<uint32_t>(Number));
  Resync(false, true);
  if (AfterScroll) AfterScroll(*this);
}

int TPELDANDataSet::GetViewRecordCount() {
  CheckActive();
  return FCursor ? static_cast<int>(FCursor->GetRecordCount()) : 0;
}

int TPELDANDataSet::GetRecordCount() {
  CheckActive();
  if (!FCursor) return 0;
  TPELDANEngine* E = EngineInstance();
  const bool FilterCounts = E ? E->FilterRecordCounts : true;
  // Without filtered counts a restricted view or a live result counts the whole table.
  if (!FilterCounts && (FCursor->ViewRestricted || FCursor->LiveResult))
    return static_cast<int>(FCursor->GetTableRecordCount());
  return static_cast<int>(FCursor->GetRecordCount());
}

[[gnu::hot]] void TPELDANDataSet::BlankRecordBuffer(TRecordBuffer Buffer) {
  FCursor->SetDefaultValues(Buffer);
}

void TPELDANDataSet::LockRecordForEdit() {
  if (!FCursor) return;
  TRecordBuffer B = ActiveBuffer();
  // The locked read takes the record lock and the edit's before-image.
  FCursor->CheckResult(FCursor->GetCurrentRecord(B, true));
  std::memcpy(FOldValues.data(), B, FRecordSize);
}

[[gnu::hot]] void TPELDANDataSet::PostRecord() {
  // The class library's required check, each required field's has-value byte read by its
  // slot from the one active buffer rather than through a field read each.
  TRecordBuffer B = nullptr;
  const bool HasBuffer = GetActiveRecordBuffer(B);
  if (!FDataFieldChecksLoaded || FDataFieldChecksCount != FieldCount()) LoadDataFieldChecks();
  for (const TDataFieldCheck& C : FDataFieldChecks) {
    TField* F = C.Field;
    if (!F->Required || F->ReadOnly) continue;
    const bool HasValue =
        C.Offset >= 0 && FCursor ? HasBuffer && B[C.Offset] != 0 : GetFieldDataByField(F, nullptr);
    if (!HasValue) DatabaseErrorFmt(SFieldRequired, {F->DisplayName()}, this);
  }
  if (!FCursor) return;
  if (State() == TDataSetState::dsEdit) {
    FCursor->ModifyRecord(ActiveBuffer(), true, false, true);
  } else if (State() == TDataSetState::dsInsert) {
    FUnplacedPost = TUnplacedPost::None;
    // A one-record ring reads nothing around the new record after the post: the record and its
    // bookmark come back from the append, and the cursor goes to it only when next used.
    if (BufferCount() == 1 && !Filtered() &&
        FCursor->GetBookmarkSize() == uint32_t(FBookmarkSize)) {
      FUnplacedBookmark.resize(size_t(FBookmarkSize));
      if (FCursor->AppendRecordUnplaced(ActiveBuffer(), FUnplacedBookmark.data())) {
        FUnplacedPost = TUnplacedPost::Pending;
        return;
      }
    }
    FCursor->AppendRecord(ActiveBuffer(), true, false, false, false, true);
  }
}

[[gnu::hot]] bool TPELDANDataSet::TakeUnplacedPost() {
  const bool Unplaced = FUnplacedPost != TUnplacedPost::None;
  FUnplacedPost = TUnplacedPost::None;
  return Unplaced;
}

uint32_t TPELDANDataSet::PlaceForRecordNumber(TRecordBuffer Buffer) {
  if (!FCursor) return 0;
  if (Buffer == ActiveBuffer() && State() != TDataSetState::dsCalcFields) {
    UpdateCursorPos();
  } else {
    // A record being calculated: the cursor leaves the active one and comes back when next used.
    CursorPosChanged();
    if (!FCursor->SetToBookmark(Buffer + FBookmarkOffset, false)) return 0;
  }
  const uint32_t N = FCursor->GetRecordNumber();
  SetRecordNumber(Buffer, N);
  return N;
}

void TPELDANDataSet::AddRecordFromBuffer(TRecordBuffer Buffer, bool) {
  FCursor->AppendRecord(Buffer, true, false, false, false, true);
}

[[gnu::hot]] void TPELDANDataSet::CancelRecordEdit() {
  if (!FCursor) return;
  if (State() == TDataSetState::dsEdit) FCursor->CancelRecord();
  TRecordBuffer B = nullptr;
  if (GetActiveRecordBuffer(B)) FCursor->FreeRecordBlobs(B);
}

[[gnu::hot]] void TPELDANDataSet::DeleteCurrentRecord() {
  if (!FCursor) return;
  CancelRecordEdit();
  FreeFieldBuffers();
  FCursor->DeleteRecord(ActiveBuffer(), true);
}

[[gnu::hot]] void TPELDANDataSet::DoOnNewRecord() {
  if (FCursor && FCopyOnAppend) {
    UpdateCursorPos();
    TRecordBuffer B = nullptr;
    // With no record to copy (an empty table) the new record keeps its default values.
    if (GetActiveRecordBuffer(B) && FCursor->CloneCurrentRecord(B) == PELDAN_NONE) {
      std::memcpy(FOldValues.data(), B, FRecordSize);
    } else {
      FCursor->ClearRecordBuffer(FOldValues.data());
    }
  } else if (FCursor) {
    FCursor->ClearRecordBuffer(FOldValues.data());
  }
  TDataSet::DoOnNewRecord();
}

int64_t TPELDANDataSet::GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Bytes) {
  TRecordBuffer B = nullptr;
  if (!FCursor || !GetActiveRecordBuffer(B)) return 0;
  const auto No = static_cast<uint32_t>(FieldNo);
  const uint32_t Size = FCursor->OpenBlob(No, B, TDataCursor::BlobReadMode);
  // The open BLOB holds a buffer and a handle in the record until it is freed.
  try {
    if (Size > 0) {
      if (Bytes.size() < Size) Bytes.resize(Size);
      FCursor->GetBlob(No, B, false, 0, Size, Bytes.data());
    }
  } catch (...) {
    FCursor->FreeBlob(No, B);
    throw;
  }
  FCursor->FreeBlob(No, B);
  return Size;
}

std::unique_ptr<TStream> TPELDANDataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
  auto* Blob = dynamic_cast<TBlobField*>(Field);
  if (!Blob) DatabaseError(SInvalidCast, this);
  return std::make_unique<TPELDANBlobStream>(*Blob, Mode);
}

void TPELDANDataSet::CloseBlob(TField* Field) {
  TRecordBuffer B = nullptr;
  if (!FCursor || !Field || !GetActiveRecordBuffer(B)) return;
  FCursor->FreeBlob(static_cast<uint32_t>(Field->FieldNo()), B);
}

}  // namespace peldan
