// INSERT ... VALUES: opening the statement's tables, the checks of its column and value lists,
// and storing one row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "engine/cursor/DataCursor.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/Joins.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Conversions.h"
#include "engine/support/Keys.h"
#include "engine/support/MemoryMeter.h"

namespace peldan {

// ---- source tables

TSourceTable::~TSourceTable() {
  TMemoryMeter::Count(-CursorMemory);
  // Freeing never raises: a folder closing under the statement may have taken these already.
  try {
    if (Cursor && TSafeObject::IsValid(Cursor)) TDataCursor::Destroy(Cursor);
  } catch (...) {
  }
  Cursor = nullptr;
  try {
    if (Folder && FolderOpened && TSafeObject::IsValid(Folder) && Folder->Session())
      Folder->Session()->CloseDataDirectory(Folder);
  } catch (...) {
  }
  Folder = nullptr;
}

void TSourceTable::OpenCursor(bool LiveRequested) {
  Folder = Owner->OpenDatabaseFolder(Database, FolderOpened);
  TDataSession* S = Folder->Session();
  if (S && S->IsServerSession()) S->DoCheckDatabaseRight(*Folder, 0);
  TDataCursor* C = TDataCursor::Create(Folder);
  C->SetTableName(TDataQuery::FileSystemName(TableName));
  C->ReadOnly = !LiveRequested;
  C->Exclusive = Exclusive;
  Cursor = C;
  C->Open();
  RecordBuffer.clear();
  // What an open cursor holds, as far as the statement can tell: the cursor, its key layout, its
  // field definitions and its record buffers. A statement opens one for every table it names.
  CursorMemory = static_cast<int64_t>(sizeof(TDataCursor) + 4096 +
                                      std::size_t{C->GetFieldCount()} * sizeof(TFieldDefinition) +
                                      2 * std::size_t{C->RecordSize});
  TMemoryMeter::Count(CursorMemory);
  Owner->Lexer().CheckMemory();
}

void TSourceTable::AllocateRecordBuffer() {
  RecordBuffer.assign(Cursor ? Cursor->RecordSize : 0, 0);
}

// ---- preparation

void TDataQuery::OpenSourceTables() {
  uint16_t Number = 0;
  for (auto& T : SourceTables) {
    T->TableNumber = ++Number;
    T->OpenCursor(LiveResultRequested);
  }
  if (!LocaleGiven && !SourceTables.empty() && SourceTables.front()->Cursor)
    Locale = SourceTables.front()->Cursor->GetLocaleID();
}

void TDataQuery::OpenIdentityTables() {
  for (auto& T : IdentityTables)
    if (!T->Cursor) T->OpenCursor(false);
}

void TDataQuery::AllocateSourceBuffers() {
  for (auto& T : SourceTables) T->AllocateRecordBuffer();
}

namespace {

// The column node of a target column takes the field's type, so that values are checked
// against it.
void TypeColumnNode(TUpdateField& Column, const TFieldDefinition& D, uint16_t FieldNo) {
  Column.FieldNo = FieldNo;
  Column.DataType = D.DataType;
  Column.SubType = D.SubType;
  Column.Size = D.Size;
  Column.Scale = D.Scale;
  if (!Column.ColumnNode) Column.ColumnNode = std::make_unique<TExpToken>();
  TExpToken& N = *Column.ColumnNode;
  N.DataType = D.DataType;
  N.SubType = D.SubType;
  N.Scale = D.Scale;
  N.SetDataSize(D.PhysicalSize);
}

}  // namespace

void TDataQuery::ExpandUpdateColumns(TSourceTable& Table, int32_t Line, int32_t Column,
                                     std::vector<std::unique_ptr<TUpdateField>>& Into) {
  TDataCursor& C = *Table.Cursor;
  for (uint32_t Position = 1; Position <= C.FieldCount; ++Position) {
    const TFieldDefinition& D = *C.GetFieldDefinition(Position);
    if (D.Computed) continue;
    auto Field = std::make_unique<TUpdateField>(this);
    Field->ColumnName = D.Name.Get();
    Field->TableName = Table.CorrelationName;
    Field->ItemText = Field->ColumnName;
    auto Node = std::make_unique<TExpToken>();
    Node->Category = ecColumn;
    Node->Name = Field->ColumnName;
    Node->Text = Field->ColumnName;
    Node->Line = Line;
    Node->Column = Column;
    Node->Owner = this;
    Field->ColumnNode = std::move(Node);
    TypeColumnNode(*Field, D, static_cast<uint16_t>(Position));
    Into.push_back(std::move(Field));
  }
}

void TDataQuery::CheckUpdateColumns(bool AllowAsterisk) {
  TSourceTable& Target = *SourceTables.front();
  TDataCursor& C = *Target.Cursor;
  std::vector<std::unique_ptr<TUpdateField>> Checked;
  for (auto& Item : UpdateColumns) {
    TUpdateField& F = *Item;
    TExpToken& Node = *F.ColumnNode;
    if (F.ColumnName == "*") {
      if (!AllowAsterisk) Verifier().RaiseCategoryExpected(Node, 1u << ecColumn);
      ExpandUpdateColumns(Target, Node.Line, Node.Column, Checked);
      continue;
    }
    if (!F.TableName.empty() && CompareShortText(F.TableName, Target.CorrelationName) != 0) {
      const bool Other = std::any_of(
          SourceTables.begin() + 1, SourceTables.end(),
          [&](const auto& T) { return CompareShortText(F.TableName, T->CorrelationName) == 0; });
      if (Other)
        Verifier().RaiseNodeError(
            Node, "Only columns from the table being updated can be assigned a value");
      Verifier().RaiseExpectedAt(Node, "table correlation name");
    }
    const uint32_t FieldNo = C.GetFieldNumber(F.ColumnName);
    if (FieldNo == 0 || FieldNo > C.FieldCount)
      Verifier().RaiseCategoryExpected(Node, 1u << ecColumn);
    TypeColumnNode(F, *C.GetFieldDefinition(FieldNo), static_cast<uint16_t>(FieldNo));
    Checked.push_back(std::move(Item));
  }
  UpdateColumns = std::move(Checked);
  if (UpdateColumns.size() != Values.size()) {
    // At the first column without a value, or the first value without a column.
    const TExpToken* At = UpdateColumns.size() > Values.size()
                              ? UpdateColumns[Values.size()]->ColumnNode.get()
                              : Values[UpdateColumns.size()]->ValueExpression.get();
    const char* Message = "The number of columns must match match the number of values";
    if (At) Verifier().RaiseNodeError(*At, Message);
    Verifier().RaiseErrorAt(0, 0, Message);
  }
  BlobColumnsPresent = std::any_of(UpdateColumns.begin(), UpdateColumns.end(),
                                   [](const auto& F) { return F->DataType == dtBlob; });
}

namespace {

// INSERT ... VALUES has no row to read columns from: a column in a value is refused where it
// stands.
bool RefuseColumn(void* Query, TExpToken& Column) {
  static_cast<TDataQuery*>(Query)->Verifier().RaiseCategoryExpected(Column, 1u << ecConstant);
}

}  // namespace

namespace {

// The bound type of a bare parameter whose whole check is the type check against its column,
// as a key; 0 when the check does more. A text for a date or time column is converted, each
// value anew.
uint32_t ParameterTypeKey(const TUpdateValue& Item, const TExpToken& Column) {
  const TExpToken& Value = *Item.ValueExpression;
  if (!Item.BareParameter || Value.Category != ecConstant) return 0;
  const bool DateOrTime =
      Column.DataType == dtDate || Column.DataType == dtTime || Column.DataType == dtTimestamp;
  if (DateOrTime && Value.DataType == dtString) return 0;
  return 0x10000u | uint32_t(Value.DataType) << 8 | Value.SubType;
}

}  // namespace

void TDataQuery::VerifyUpdateValues(bool WithParameters) {
  // An INSERT's SELECT was checked with its own statement; UPDATE values read the candidate
  // rows.
  const bool InsertSelect = StatementKind == 2 && !SubQueries.empty();
  const bool InsertValues = StatementKind == 2 && !InsertSelect;
  // Bound with the types every value passed with last time: each would be left out below.
  const uint32_t Bound = Statement()->BoundTypesVersion();
  if (WithParameters && InsertValues && VerifiedBoundTypes == Bound) return;
  VerifiedBoundTypes = 0;
  bool AllByType = WithParameters && InsertValues;
  TExpressionVerifier& V = Verifier();
  V.SetColumnResolver(this, RefuseColumn);
  struct TReset {
    TExpressionVerifier& V;
    ~TReset() { V.SetColumnResolver(nullptr, nullptr); }
  } Reset{V};
  const auto& Parameters = Statement()->Parameters();
  for (std::size_t I = 0; I < Values.size() && I < UpdateColumns.size(); ++I) {
    TUpdateValue& Item = *Values[I];
    TExpToken& Value = *Item.ValueExpression;
    const TExpToken& Column = *UpdateColumns[I]->ColumnNode;
    // A prepared INSERT runs once per row: a parameter bound with the type it passed with
    // before passes again, and its check is left out.
    uint32_t Key = 0;
    if (!WithParameters) {
      Item.BareParameter = InsertValues && std::find(Parameters.begin(), Parameters.end(),
                                                     &Value) != Parameters.end();
      Item.CheckedTypeKey = 0;
    } else if (InsertValues) {
      Key = ParameterTypeKey(Item, Column);
      if (Key == 0) AllByType = false;
      if (Key != 0 && Key == Item.CheckedTypeKey) continue;
    }
    Item.CheckedTypeKey = 0;
    if (StatementKind == 3)
      VerifyWithSourceColumns(Value, false);
    else if (!InsertSelect)
      V.Verify(Value, false, true);
    V.ConvertDateTimeConstant(Column, Value);
    V.ExpectCompatibleTypes(Column, Value, true);
    Item.CheckedTypeKey = Key;
  }
  if (AllByType) VerifiedBoundTypes = Bound;
}

void TDataQuery::PrepareInsert() {
  // The SELECT first: whether its result may be live depends on the target alone.
  for (auto& Q : SubQueries)
    if (Q->Embedding == 1) Q->PrepareQuery();
  OpenSourceTables();
  AllocateSourceBuffers();
  TSourceTable& Target = *SourceTables.front();
  CheckDatabaseRight(Target.Folder);
  if (!SubQueries.empty()) BuildInsertSelectValues();
  CheckUpdateColumns(true);
  VerifyUpdateValues(false);
  OpenIdentityTables();
}

// ---- execution

namespace {

// Zeros the bytes of Buffer after a value of Length bytes that storing it as a field of
// FieldSize bytes reads; a value still to be converted gets the whole rest cleared.
void ClearAfterValue(uint8_t* Buffer, size_t BufferSize, size_t Length, size_t FieldSize,
                     bool Converts) {
  // A field reads at most its own size and a terminator (two bytes for a wide text); clearing
  // the whole buffer for every value of every row cost more than storing it.
  const size_t End = Converts ? BufferSize : std::min(BufferSize, std::max(Length, FieldSize) + 2);
  if (End > Length) std::memset(Buffer + Length, 0, End - Length);
}

bool StoresInPlace(const TFieldDefinition& D, bool Converts, std::size_t Length) {
  // A value of the field's own fixed-size type is stored from where it stands: the field reads
  // its physical size of it and no more. Texts are read up to their end, so they take a copy.
  return !Converts && D.DataType != dtString && D.DataType != dtBlob && Length >= D.PhysicalSize;
}

// The values SetField copies byte for byte: no conversion, no text, no normalised word.
bool StoresDirectly(const TFieldDefinition& D, uint16_t FieldNo, const TExpToken& Value) {
  if (Value.DataType != D.DataType || D.Computed || D.PhysicalSize > 513) return false;
  if (FieldNo >= kRecordHashField || D.FieldNo >= kRecordHashField) return false;
  switch (D.DataType) {
    case dtString:
    case dtBlob:
    case dtBcd:
    case dtBoolean:
      return false;
    default:
      return Value.DataSize() >= int32_t(D.PhysicalSize) && Value.BufferSize() >= D.PhysicalSize;
  }
}

// A narrow text for a text column that ends inside its value: SetField reads it up to that zero,
// just as it reads the zero-padded copy StoreFieldValue would make of it.
bool StoresTextInPlace(const TFieldDefinition& D, const TExpToken& Value) {
  if (Value.DataType != dtString || D.DataType != dtString || D.SubType == stWideChar) return false;
  const std::size_t Length = std::min<std::size_t>(
      {static_cast<std::size_t>(std::max(Value.DataSize(), 0)), 513, Value.BufferSize()});
  return Length > 0 && std::memchr(Value.Value(), 0, Length) != nullptr;
}

const char* StatementName(const TDataQuery& Q) {
  return Q.StatementKind == 3 ? " in UPDATE statement" : " in INSERT statement";
}

[[noreturn]] void RaiseTypeMismatch(const TDataQuery& Q, const TUpdateField& Column) {
  Q.RaiseExecutionError("Internal error: type mismatch between column " + Column.ColumnName +
                        " and constant value " + Column.ItemText + StatementName(Q));
}

// A number that no DECIMAL holds: the fault is the value, which the words say, not the engine.
[[noreturn]] void RaiseOutOfDecimalRange(const TDataQuery& Q, const TUpdateField& Column) {
  Q.RaiseExecutionError("Value for column " + Column.ColumnName +
                        " is outside the DECIMAL range of -922337203685477.5808 to "
                        "922337203685477.5807" +
                        StatementName(Q));
}

bool IsNumber(uint8_t Type) {
  switch (Type) {
    case dtSmallInt:
    case dtWord:
    case dtInteger:
    case dtLargeInt:
    case dtFloat:
    case dtBcd:
      return true;
    default:
      return false;
  }
}

}  // namespace

void StoreFieldValue(TDataQuery& Q, TDataCursor& C, uint8_t* Record, const TUpdateField& Column,
                     const TExpToken& Value) {
  // At most 513 bytes of the value, converted when its type is not the column's.
  const std::size_t Length = std::min<std::size_t>(
      {static_cast<std::size_t>(std::max(Value.DataSize(), 0)), 513, Value.BufferSize()});
  const TFieldDefinition& D = *C.GetFieldDefinition(Column.FieldNo);
  const bool Converts = Value.DataType != D.DataType || D.DataType == dtBcd;
  if (StoresInPlace(D, Converts, Length)) {
    C.SetField(Column.FieldNo, Record, false, false, Value.Value());
    return;
  }
  uint8_t Buffer[1024];
  std::memcpy(Buffer, Value.Value(), Length);
  ClearAfterValue(Buffer, sizeof Buffer, Length, D.PhysicalSize, Converts);
  // A number literal is stored as the decimal it is written as, rounded to four places halves
  // to even as a BCD parameter of the same text is, not as the Float nearest to it; a BCD is
  // rounded to the column's places as any other number is, not copied with places the column
  // does not keep, and refused when it holds no currency value rather than copied with more
  // digits than the column holds.
  if (D.DataType == dtBcd) {
    std::optional<TCurrency> Currency;
    TScaledUnits Units;
    if (TCurrency V; WrittenDecimalUnits(Value, Units) && ScaledUnitsToCurrency(Units, V)) {
      Currency = V;
    } else if (Value.DataType == dtBcd && Length >= sizeof(TBcd)) {
      TBcd Given;
      std::memcpy(&Given, Value.Value(), sizeof Given);
      if (!TryBcdToCurrency(Given, V)) RaiseOutOfDecimalRange(Q, Column);
      Currency = V;
    }
    if (Currency) {
      TBcd B{};
      CurrencyToBcd(D.Scale, B, *Currency);
      std::memcpy(Buffer, &B, sizeof B);
      C.SetField(Column.FieldNo, Record, false, false, Buffer);
      return;
    }
  }
  if (Converts) {
    if (!ConvertFieldValue(Value.DataType, static_cast<uint16_t>(Length), Value.Scale, D.DataType,
                           D.PhysicalSize, D.Scale, Buffer, sizeof Buffer)) {
      if (D.DataType == dtBcd && IsNumber(Value.DataType)) RaiseOutOfDecimalRange(Q, Column);
      RaiseTypeMismatch(Q, Column);
    }
  }
  C.SetField(Column.FieldNo, Record, false, false, Buffer);
}

namespace {

void StoreValue(TDataQuery& Q, TDataCursor& C, uint8_t* Record, const TUpdateField& Column,
                TExpToken& Value) {
  // A constant, a bound parameter among them, is its own value: evaluating it only clears its
  // loss mark, and a prepared INSERT stores one per column for every row.
  if (Value.Category == ecConstant)
    Value.LossFlag = 0;
  else
    EvaluateExpression(Value, nullptr, nullptr, nullptr, Q.Locale);
  if (Value.IsNull) {
    C.SetField(Column.FieldNo, Record, true, false, nullptr);
    return;
  }
  if (Column.DataType == dtBlob) {
    C.OpenBlob(Column.FieldNo, Record, TDataCursor::BlobWriteMode);
    // Texts go in without their terminating zero.
    const bool Text =
        Value.DataType == dtString || (Value.DataType == dtBlob && Value.SubType == stMemo);
    const std::size_t Size =
        Text ? NodeText(Value).size() : static_cast<std::size_t>(std::max(Value.DataSize(), 0));
    if (Size > 0)
      C.PutBlob(Column.FieldNo, Record, false, 0, static_cast<uint32_t>(Size), Value.Value());
    return;
  }
  // A value of the field's own fixed-size type goes into the record as it stands, as SetField
  // would put it, when no computed field follows the record's values.
  const TFieldDefinition& D = *C.GetFieldDefinition(Column.FieldNo);
  if (StoresDirectly(D, Column.FieldNo, Value) && !C.HasComputedFields) {
    uint8_t* Area = Record + D.Offset + 1;
    // The common sizes as single moves.
    if (D.PhysicalSize == 4)
      std::memcpy(Area, Value.Value(), 4);
    else if (D.PhysicalSize == 8)
      std::memcpy(Area, Value.Value(), 8);
    else
      std::memcpy(Area, Value.Value(), D.PhysicalSize);
    Record[D.Offset] = 1;
    return;
  }
  if (StoresTextInPlace(D, Value)) {
    C.SetField(Column.FieldNo, Record, false, false, Value.Value());
    return;
  }
  StoreFieldValue(Q, C, Record, Column, Value);
}

}  // namespace

void TDataQuery::ExecuteInsertValues() {
  RowsAffected = 0;
  TSourceTable& Target = *SourceTables.front();
  TDataCursor& C = *Target.Cursor;
  if (Target.RecordBuffer.size() != C.RecordSize) Target.AllocateRecordBuffer();
  uint8_t* Record = Target.RecordBuffer.data();
  try {
    C.SetDefaultValues(Record);
    for (std::size_t I = 0; I < UpdateColumns.size() && I < Values.size(); ++I)
      StoreValue(*this, C, Record, *UpdateColumns[I], *Values[I]->ValueExpression);
    // Nothing reads the statement's cursor where it stands: no place in the view to find.
    C.AppendRecord(Record, false);
  } catch (...) {
    try {
      C.FreeAllBlobs();
    } catch (...) {
    }
    throw;
  }
  // Nothing to free where no BLOB was opened and no server holds any.
  if (!C.OpenBlobs.empty() || C.IsRemote()) C.FreeAllBlobs();
  RowsAffected = 1;
}

}  // namespace peldan
