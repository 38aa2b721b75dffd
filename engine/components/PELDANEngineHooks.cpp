// The engine component's hooks for custom functions, triggers, record errors and server
// procedures, and the component wrappers they hand to the events.
#include <cstring>

#include "engine/components/Messages.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANFunctions.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/PELDANRecordDataSet.h"
#include "engine/components/PELDANSession.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/CodePage.h"
#include "engine/support/Conversions.h"
#include "engine/support/Keys.h"

namespace peldan {

namespace {

// Data must be the same engine component pointer that was registered with the hook; the setters
// below pass this, and a cast from void* checks nothing.
TPELDANEngine& Self(void* Data) {
  return *static_cast<TPELDANEngine*>(Data);
}

// Keeps a hook-made wrapper in an engine session's or folder's slot, so that it goes with
// them. The engine component frees every session component when it goes, a wrapper
// included: the holder then forgets it.
class TWrapperHolder : public TComponentAttachment {
 public:
  // Takes ownership of Wrapper and subscribes the watcher to its destruction, so a wrapper freed
  // elsewhere leaves a null here instead of a dangling pointer.
  explicit TWrapperHolder(TComponent* Wrapper) {
    FWatcher.Wrapper = Wrapper;
    FWatcher.FreeNotification(Wrapper);
  }
  // A null means the wrapper is already gone, and deleting it again would be a double free.
  // Otherwise the pointer is cleared and the subscription dropped before the delete, so the dying
  // wrapper does not call back into a watcher that is itself being destroyed.
  ~TWrapperHolder() override {
    TComponent* W = FWatcher.Wrapper;
    if (!W) return;
    FWatcher.Wrapper = nullptr;
    FWatcher.RemoveFreeNotification(W);
    delete W;
  }
  TComponent* Wrapper() const { return FWatcher.Wrapper; }

 private:
  struct TWatcher : TComponent {
    TWatcher() : TComponent(nullptr) {}
    void Notification(TComponent* Component, TOperation Operation) override {
      TComponent::Notification(Component, Operation);
      if (Operation == TOperation::opRemove && Component == Wrapper) Wrapper = nullptr;
    }
    TComponent* Wrapper = nullptr;
  } FWatcher;
};

// Gives null for an empty slot, for an attachment of another kind, for a wrapper already freed and
// for one that is not a T. Callers treat all of these alike and make a new wrapper.
template <class T>
T* HeldWrapper(const std::unique_ptr<TComponentAttachment>& Slot) {
  auto* H = dynamic_cast<TWrapperHolder*>(Slot.get());
  return H ? dynamic_cast<T*>(H->Wrapper()) : nullptr;
}

// One wrapper serves every event of an engine session, so what a handler stores on it is still
// there at the next event. Where the old wrapper was freed, assigning the slot destroys its
// holder, which then has nothing left to delete.
TPELDANSession& SessionWrapper(TDataSession& Session) {
  if (auto* S = HeldWrapper<TPELDANSession>(Session.ComponentWrapper)) return *S;
  auto* S = new TPELDANSession(nullptr);
  Session.ComponentWrapper = std::make_unique<TWrapperHolder>(S);
  S->AttachEngineSession(&Session);
  return *S;
}

// The wrapper is looked up by folder alone; Session matters only when a new one is made. The
// session name is set before the folder is attached.
TPELDANDatabase& DatabaseWrapper(TSessionFolder& Folder, TPELDANSession& Session) {
  if (auto* D = HeldWrapper<TPELDANDatabase>(Folder.ComponentWrapper)) return *D;
  auto* D = new TPELDANDatabase(nullptr);
  Folder.ComponentWrapper = std::make_unique<TWrapperHolder>(D);
  D->SetSessionName(Session.SessionName());
  D->AttachDirectory(&Folder);
  return *D;
}

// The record lives in the cursor's slot, so the before and after events of one cursor share it.
// HandleTrigger relies on this: the after call closes the edit that the before call opened.
TPELDANRecord& RecordOf(TDataCursor& Cursor) {
  if (auto* R = dynamic_cast<TPELDANRecord*>(Cursor.TriggerRecord.get())) return *R;
  auto R = std::make_unique<TPELDANRecord>();
  TPELDANRecord& Result = *R;
  Cursor.TriggerRecord = std::move(R);
  return Result;
}

// Sizes the buffer to exactly the value, because EncodeFunctionResult later takes Buffer.size() as
// the source size: 2 bytes for an int16_t, 8 for a double.
template <class T>
void PutValue(std::vector<uint8_t>& Buffer, T Value) {
  Buffer.resize(sizeof Value);
  std::memcpy(Buffer.data(), &Value, sizeof Value);
}

// A custom function's result in the engine's encoding of the declared type; nothing for a
// result without value or one that does not convert.
std::optional<std::vector<uint8_t>> EncodeFunctionResult(const TVariant& V, uint8_t Type,
                                                         uint8_t SubType) {
  if (V.IsEmptyOrNull()) return std::nullopt;
  // BLOB results skip the field conversion below and accept only string variants.
  if (Type == dtBlob) {
    if (V.VarType() != varString) return std::nullopt;
    std::string Bytes = V.AsString();
    // Only a memo is treated as text: it is recoded and gets a closing zero, so "abc" becomes 4
    // bytes. Other BLOB subtypes pass their bytes through unchanged, 3 for the same input.
    if (SubType == stMemo) {
      bool Ok = true;
      Bytes = Utf8ToCp932(Bytes, &Ok);
      if (!Ok) return std::nullopt;
      Bytes.push_back('\0');
    }
    return std::vector<uint8_t>(Bytes.begin(), Bytes.end());
  }
  std::vector<uint8_t> Buffer;
  int SourceType = 0, SourceScale = 0;
  // A variant that cannot give the requested type counts as no result, so EVariantError does not
  // travel out into the engine.
  try {
    switch (V.VarType()) {
      case varBoolean:
        SourceType = dtBoolean;
        PutValue(Buffer, static_cast<uint16_t>(V.AsBoolean() ? 1 : 0));
        break;
      case varByte:
      case varSmallint:
        SourceType = dtSmallInt;
        PutValue(Buffer, static_cast<int16_t>(V.AsInteger()));
        break;
      case varInteger:
        SourceType = dtInteger;
        PutValue(Buffer, V.AsInteger());
        break;
      case varSingle:
      case varDouble:
        SourceType = dtFloat;
        PutValue(Buffer, V.AsDouble());
        break;
      case varCurrency: {
        SourceType = dtBcd;
        // Currency carries four decimals, so the BCD source is declared with the same scale that
        // CurrencyToBcd is given.
        SourceScale = 4;
        TBcd Bcd{};
        CurrencyToBcd(4, Bcd, V.AsCurrency());
        PutValue(Buffer, Bcd);
        break;
      }
      case varDate: {
        SourceType = dtTimestamp;
        TTimeStamp TS;
        if (!TryDateTimeToTimeStamp(V.AsDateTime(), TS)) return std::nullopt;
        PutValue(Buffer, TimeStampToMSecs(TS));
        break;
      }
      case varString: {
        SourceType = dtString;
        bool Ok = true;
        const std::string Text = Utf8ToCp932(V.AsString(), &Ok);
        if (!Ok) return std::nullopt;
        Buffer.assign(Text.begin(), Text.end());
        // The terminator counts towards the size, so the limit below leaves room for 512 bytes of
        // text.
        Buffer.push_back(0);
        break;
      }
      default:
        return std::nullopt;
    }
  } catch (const EVariantError&) {
    return std::nullopt;
  }
  // A text longer than a string field holds has no value as anything but a BLOB.
  if (Buffer.size() >= 514) return std::nullopt;
  // The cast cannot truncate, since at most 513 bytes get this far.
  const uint16_t SourceSize = static_cast<uint16_t>(Buffer.size());
  const uint16_t TargetSize = GetDataTypeSize(Type, SubType);
  if (TargetSize == 0) return std::nullopt;
  // The conversion works in place, so the buffer must hold the larger of source and target. A
  // 2-byte source with an 8-byte target grows to 8, the added 6 bytes zero; a 20-byte text with a
  // 4-byte target stays at 20.
  Buffer.resize(std::max<size_t>(Buffer.size(), TargetSize), 0);
  if (!ConvertFieldValue(SourceType, SourceSize, SourceScale, Type, TargetSize,
                         Type == dtBcd ? 4 : 0, Buffer.data(), Buffer.size()))
    return std::nullopt;
  // A string result is cut to its text and terminator, so "abc" in a 20-byte target returns 4
  // bytes; other types return the full target size.
  if (Type == dtString)
    Buffer.resize(strnlen(reinterpret_cast<const char*>(Buffer.data()), TargetSize) + 1);
  else
    Buffer.resize(TargetSize);
  return Buffer;
}

// The bytes a parameter record covers, from its definitions.
uint32_t RecordExtent(uint16_t Count, const TFieldDefinition* Definitions) {
  // Takes the furthest end rather than the last definition's, so the definitions need not be
  // sorted by offset. With offset 0, size 4 and offset 5, size 20 the ends are 5 and 26, giving
  // 26. No definitions give 0.
  uint32_t End = 0;
  for (uint16_t I = 0; I < Count; ++I)
    End =
        std::max<uint32_t>(End, uint32_t(Definitions[I].Offset) + 1 + Definitions[I].PhysicalSize);
  return End;
}

}  // namespace

void TPELDANEngine::SetFunctions(const TPELDANFunctions& Value) {
  FFunctions->Assign(Value);
}

void TPELDANEngine::SetOnCustomFunction(TCustomFunctionEvent Event) {
  FOnCustomFunction = std::move(Event);
  // Clearing the event also removes the engine's hook, so the engine does not call in for nothing.
  if (!FOnCustomFunction) return FEngine->SetOnCustomFunction(nullptr, nullptr);
  FEngine->SetOnCustomFunction(this, [](void* D, const TCustomFunctionCall& Call,
                                        std::optional<std::vector<uint8_t>>& Result) {
    Self(D).HandleCustomFunction(Call, Result);
  });
}

// These hooks are installed whether or not events are assigned. The trigger, error and procedure
// handlers look at the events on each call, so an application can set or clear them afterwards.
void TPELDANEngine::InstallRecordHooks() {
  TDataEngine& E = *FEngine;
  E.SetOnLoadFunctions(this, [](void* D, TFunctionDefinitions& Definitions, uint16_t) {
    Self(D).HandleLoadFunctions(Definitions);
  });
  E.SetOnTrigger(this, [](void* D, TTriggerKind Kind, TDataSession* S, const TTriggerArgs& A) {
    Self(D).HandleTrigger(Kind, S, A);
  });
  E.SetOnRecordError(
      this, [](void* D, uint8_t Kind, TDataSession* S, const TRecordErrorArgs& A,
               TRecordErrorAction& Action) { Action = Self(D).HandleRecordError(Kind, S, A); });
  E.SetOnServerProcedure(
      this, [](void* D, TDataSession* S, const std::string& Name, const TServerProcedureInput& In,
               TServerProcedureOutput& Out) { Self(D).HandleServerProcedure(S, Name, In, Out); });
}

void TPELDANEngine::HandleCustomFunction(const TCustomFunctionCall& Call,
                                         std::optional<std::vector<uint8_t>>& Result) {
  // Reset first, so a missing handler, a value left unset and a value that does not convert all
  // reach the engine as no result. Params is local to the call, and nothing here copies a
  // handler's changes to it back.
  Result.reset();
  if (!FOnCustomFunction) return;
  TPELDANParams Params(this);
  Params.LoadFromDefinitions(Call.ParamCount, Call.Params, Call.ParamRecord, Call.ParamRecordSize);
  TVariant Value;
  FOnCustomFunction(*this, std::string(Call.Name), Params, Value);
  Result = EncodeFunctionResult(Value, Call.DataType, Call.SubType);
}

void TPELDANEngine::HandleLoadFunctions(TFunctionDefinitions& Definitions) {
  FFunctions->BuildDefinitions(Definitions);
}

void TPELDANEngine::HandleTrigger(TTriggerKind Kind, TDataSession* Session,
                                  const TTriggerArgs& Args) {
  // The order must match TTriggerKind, which indexes this array: even kinds are before events, odd
  // ones after. Kind 3 picks AfterUpdateTrigger, and 3 % 2 = 1 marks it as after.
  const TTriggerEvent* Events[] = {&BeforeInsertTrigger, &AfterInsertTrigger,  &BeforeUpdateTrigger,
                                   &AfterUpdateTrigger,  &BeforeDeleteTrigger, &AfterDeleteTrigger};
  // Tests for any trigger, not just this kind's: an after call must still end the edit when only
  // the before event is assigned. With none assigned, no wrappers are created.
  bool Any = false;
  for (const TTriggerEvent* E : Events) Any = Any || *E;
  if (!Any || Kind > TTriggerKind::AfterDeleteTrigger || !Session || !Args.Directory ||
      !Args.Cursor)
    return;
  TPELDANSession& S = SessionWrapper(*Session);
  TPELDANDatabase& D = DatabaseWrapper(*Args.Directory, S);
  TPELDANRecord& R = RecordOf(*Args.Cursor);
  const TTriggerEvent& Event = *Events[Kind];
  const std::string Table = Args.Cursor->TableName;
  const uint32_t RecordNumber = Args.Cursor->PhysicalRecordNumber;
  const bool Before = Kind % 2 == 0;
  if (Before) {
    if (!Event) return;
    // An earlier after event may have left the shared record read-only, so this is undone before
    // editing. The record stays in edit state on return.
    R.DataSet().SetReadOnlyView(false);
    R.Bind(Args.Cursor, RecordNumber, Args.Record, Args.OldRecord);
    if (!R.IsEditing()) R.Edit();
    Event(*this, S, D, Table, R);
    return;
  }
  // Must come before the event check, or an edit opened by the before event would stay open when
  // no after handler is set.
  R.EndEdit();
  if (!Event) return;
  // The record is stored: the handler may look but not write.
  R.DataSet().SetReadOnlyView(true);
  R.Bind(Args.Cursor, RecordNumber, Args.Record, Args.OldRecord);
  Event(*this, S, D, Table, R);
}

TRecordErrorAction TPELDANEngine::HandleRecordError(uint8_t Kind, TDataSession* Session,
                                                    const TRecordErrorArgs& Args) {
  // The cursor's kinds: 0 insert, 1 update, 3 delete.
  const TRecordErrorEvent* Event = Kind == 0   ? &OnInsertError
                                   : Kind == 1 ? &OnUpdateError
                                   : Kind == 3 ? &OnDeleteError
                                               : nullptr;
  // Without a handler or the context it needs, the error stands as a failure.
  if (!Event || !*Event || !Session || !Args.Directory || !Args.Cursor || !Args.Error)
    return RecordErrorFail;
  TPELDANSession& S = SessionWrapper(*Session);
  TPELDANDatabase& D = DatabaseWrapper(*Args.Directory, S);
  TPELDANRecord& R = RecordOf(*Args.Cursor);
  R.DataSet().SetReadOnlyView(false);
  // The same buffer is passed as current and old record, as the error arguments are used here with
  // only one record.
  R.Bind(Args.Cursor, Args.Cursor->PhysicalRecordNumber, Args.Record, Args.Record);
  if (!R.IsEditing()) R.Edit();
  // A handler that leaves Action alone gets a failure.
  TDataAction Action = TDataAction::daFail;
  // Rethrowing is how the stored exception becomes an object the handler can read. An exception
  // raised by the handler itself leaves this function, as the sibling catch clause does not cover
  // it.
  try {
    std::rethrow_exception(Args.Error);
  } catch (const std::exception& E) {
    (*Event)(*this, S, D, Args.Cursor->TableName, R, E, Action);
  } catch (...) {
    const std::runtime_error Unknown("Unknown error");
    (*Event)(*this, S, D, Args.Cursor->TableName, R, Unknown, Action);
  }
  // A retry leaves the record in edit state, which is why Edit is called only after testing
  // IsEditing.
  if (Action != TDataAction::daRetry) R.EndEdit();
  // The cast needs both enumerations to keep equal numeric values.
  return static_cast<TRecordErrorAction>(Action);
}

void TPELDANEngine::HandleServerProcedure(TDataSession* Session, const std::string& ProcedureName,
                                          const TServerProcedureInput& Input,
                                          TServerProcedureOutput& Output) {
  Output = {};
  if (!OnServerProcedure || !Session) return;
  TPELDANSession& S = SessionWrapper(*Session);
  // The session wrapper's parameter set carries both directions: it is loaded from the input, the
  // handler works on it through S, and the output is built from what it holds afterwards.
  TPELDANParams& Params = S.RemoteParams();
  Params.LoadFromDefinitions(Input.Count, Input.Definitions, Input.Record,
                             Input.Record ? RecordExtent(Input.Count, Input.Definitions) : 0);
  OnServerProcedure(*this, S, ProcedureName);
  std::vector<TFieldDefinition> Definitions;
  TParamBlobCopies Blobs;
  const int Count = Params.BuildDefinitions(Definitions, Output.Record, Blobs);
  Output.Count = static_cast<uint16_t>(Count);
  // Definitions travel as raw bytes. The copy is skipped for an empty vector, whose data pointer
  // may be null, which memcpy does not allow even for zero bytes.
  Output.Definitions.resize(Definitions.size() * sizeof(TFieldDefinition));
  if (!Definitions.empty())
    std::memcpy(Output.Definitions.data(), Definitions.data(), Output.Definitions.size());
  // The record's BLOB handles die with the copies: the bytes go along in field order.
  for (const auto& B : Blobs) Output.Blobs.push_back(B->Bytes);
}

}  // namespace peldan
