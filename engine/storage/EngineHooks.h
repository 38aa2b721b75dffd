#pragma once
// Hooks through which the component layer replaces or observes parts of the engine's work.
// Each hook is a data pointer handed back to its routine; a null routine means the engine's
// own behaviour (Blowfish, zlib, no filtering) or no event.

#include <array>
#include <bitset>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peldan {

class TDataSession;
class TDataDirectory;
class TDataCursor;
struct TFieldDefinition;

// A cipher context as the crypto hooks or the built-in Blowfish make it; its size is the
// context size.
using TCryptoContext = std::vector<uint8_t>;

// Byte size of the built-in Blowfish context.
inline constexpr uint32_t DefaultCryptoContextSize = 4184;

// Most custom functions the engine keeps.
inline constexpr uint16_t MaxCustomFunctions = 1023;

// One custom function as the component layer describes it (260 bytes, packed).
#pragma pack(push, 1)
struct TFunctionDefinition {
  uint8_t NameLength = 0;
  char Name[128] = {};
  uint8_t ResultType = 0;
  uint8_t ResultSubType = 0;
  uint8_t ParamCount = 0;
  uint8_t Params[64][2] = {};  // engine type, then sub-type, per parameter

  std::string_view GetName() const {
    return {Name, NameLength <= sizeof(Name) ? NameLength : sizeof(Name)};
  }
  void SetName(std::string_view Text);
};
#pragma pack(pop)
static_assert(sizeof(TFunctionDefinition) == 260);

using TFunctionDefinitions = std::vector<std::unique_ptr<TFunctionDefinition>>;

// One call of a custom function from an expression.
struct TCustomFunctionCall {
  std::string_view Name;  // upper-cased by the evaluator
  uint16_t ParamCount = 0;
  const TFieldDefinition* Params = nullptr;  // ParamCount field definitions
  uint16_t ParamCapacity = MaxCustomFunctions;
  const uint8_t* ParamRecord = nullptr;
  uint32_t ParamRecordSize = 0;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
};

// Trigger kinds.
enum TTriggerKind : uint8_t {
  BeforeInsertTrigger = 0,
  AfterInsertTrigger = 1,
  BeforeUpdateTrigger = 2,
  AfterUpdateTrigger = 3,
  BeforeDeleteTrigger = 4,
  AfterDeleteTrigger = 5,
};

struct TTriggerArgs {
  TDataDirectory* Directory = nullptr;
  TDataCursor* Cursor = nullptr;
  uint8_t* Record = nullptr;
  uint8_t* OldRecord = nullptr;
};

// What the record-error hook answers.
enum TRecordErrorAction : uint8_t {
  RecordErrorFail = 0,
  RecordErrorAbort = 1,
  RecordErrorRetry = 2
};

struct TRecordErrorArgs {
  TDataDirectory* Directory = nullptr;
  TDataCursor* Cursor = nullptr;
  uint8_t* Record = nullptr;
  std::exception_ptr Error;
};

// One server log entry as the server lays it out.
using TLogRecordBytes = std::array<uint8_t, 416>;

struct TServerProcedureInput {
  uint16_t Count = 0;
  const TFieldDefinition* Definitions = nullptr;
  const uint8_t* Record = nullptr;
};

// Results of a server procedure; cleared before the hook runs.
struct TServerProcedureOutput {
  uint16_t Count = 0;
  std::vector<uint8_t> Definitions;  // Count field definitions, as stored
  std::vector<uint8_t> Record;
  std::vector<std::vector<uint8_t>> Blobs;
};

// A 256-bit character set of the full-text index (a bitset, unlike the support library's TCharSet).
using TTextIndexCharSet = std::bitset<256>;

using TCryptoInitHook = void (*)(void* Data, const uint8_t* Key, uint32_t KeyLength,
                                 TCryptoContext& Context);
using TCryptoBlockHook = void (*)(void* Data, TCryptoContext& Context, uint8_t* Block);
using TCryptoResetHook = void (*)(void* Data, TCryptoContext& Context);
using TCompressHook = void (*)(void* Data, const uint8_t* In, uint32_t InBytes, int Level,
                               std::vector<uint8_t>& Out);
using TDecompressHook = void (*)(void* Data, const uint8_t* In, uint32_t InBytes,
                                 std::vector<uint8_t>& Out);
using TTextIndexFilterHook = void (*)(void* Data, const std::string& TableName,
                                      const std::string& FieldName, std::string& Text);
using TTextIndexTokenFilterHook = void (*)(void* Data, const std::string& TableName,
                                           const std::string& FieldName, const std::string& Token,
                                           bool& Include);
using TCustomFunctionHook = void (*)(void* Data, const TCustomFunctionCall& Call,
                                     std::optional<std::vector<uint8_t>>& Result);
using TLoadFunctionsHook = void (*)(void* Data, TFunctionDefinitions& Definitions,
                                    uint16_t Capacity);
using TTriggerHook = void (*)(void* Data, TTriggerKind Kind, TDataSession* Session,
                              const TTriggerArgs& Args);
using TRecordErrorHook = void (*)(void* Data, uint8_t Kind, TDataSession* Session,
                                  const TRecordErrorArgs& Args, TRecordErrorAction& Action);
using TServerNotifyHook = void (*)(void* Data);
using TServerLogEventHook = void (*)(void* Data, const TLogRecordBytes& Record);
using TServerLogCountHook = void (*)(void* Data, uint32_t& Count);
using TServerLogRecordHook = void (*)(void* Data, uint32_t Number, TLogRecordBytes& Record);
using TServerConnectHook = void (*)(void* Data, bool IsEncrypted, const std::string& ConnectAddress,
                                    void*& UserData);
using TServerReconnectHook = void (*)(void* Data, bool IsEncrypted,
                                      const std::string& ConnectAddress, void* UserData);
using TServerLoginHook = void (*)(void* Data, const std::string& UserName, void* UserData);
using TServerLogoutHook = void (*)(void* Data, void*& UserData);
using TServerDisconnectHook = void (*)(void* Data, void* UserData,
                                       const std::string& LastConnectAddress);
using TServerScheduledEventHook = void (*)(void* Data, const std::string& EventName,
                                           bool& Completed);
using TServerProcedureHook = void (*)(void* Data, TDataSession* Session,
                                      const std::string& ProcedureName,
                                      const TServerProcedureInput& Input,
                                      TServerProcedureOutput& Output);

// One hook slot.
template <class TRoutine>
struct THook {
  void* Data = nullptr;
  TRoutine Routine = nullptr;
  explicit operator bool() const { return Routine != nullptr; }
};

// What a hook needs of a session: its mark that application code drives it. The session
// module installs these; without them hooks run without touching the mark.
struct TSessionAccessRoutines {
  bool (*Get)(const TDataSession& Session) = nullptr;
  void (*Set)(TDataSession& Session, bool On) = nullptr;
};

}  // namespace peldan
