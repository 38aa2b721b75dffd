/*
 * Runs the engine's replaceable work through installed hooks: cipher, compression, full-text
 * filtering, custom functions, triggers, record errors and server events. A method tests its own
 * slot and calls the routine with that slot's data pointer, or falls back to a built-in routine, a
 * neutral answer or nothing. Answers come back through reference parameters, many of them preset
 * here so that a routine which leaves them alone gives the default. Compression failures of either
 * kind, hooked or built in, end in one engine error code. Routines that receive a session run
 * inside WithApplicationAccess, which marks the session for the length of the call.
 */
#include "engine/storage/EngineHooks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineCrypto.h"

namespace peldan {

// Keeps at most 128 bytes and cuts longer names without notice. A name of exactly 128 bytes has no
// terminating zero, so readers must go by NameLength, as GetName does. Text must not point into
// this Name, because the field is cleared before the copy.
void TFunctionDefinition::SetName(std::string_view Text) {
  const std::size_t Length = std::min(Text.size(), sizeof(Name));
  std::memset(Name, 0, sizeof(Name));
  std::memcpy(Name, Text.data(), Length);
  NameLength = static_cast<uint8_t>(Length);
}

namespace {

bool ZlibCompress(const uint8_t* In, uint32_t InBytes, int Level, std::vector<uint8_t>& Out) {
  // compressBound gives the worst case for this input size, so compress2 cannot run out of room;
  // the second resize then trims to the length it reports back in OutBytes.
  uLongf OutBytes = compressBound(InBytes);
  Out.resize(OutBytes);
  if (compress2(Out.data(), &OutBytes, In, InBytes, Level) != Z_OK) return false;
  Out.resize(OutBytes);
  return true;
}

// The size one zlib stream inflates to, found without keeping its output; false for a damaged
// stream and as soon as the output passes MaxOut bytes.
bool ZlibMeasure(const uint8_t* In, uint32_t InBytes, uint32_t MaxOut, uint32_t& Size) {
  // The zeroed stream selects zlib's default allocators, and inflateInit needs those fields and
  // the input fields set before it runs.
  z_stream S{};
  if (inflateInit(&S) != Z_OK) return false;
  S.next_in = const_cast<Bytef*>(In);
  S.avail_in = InBytes;
  uint8_t Scratch[16384];
  int Result = Z_OK;
  while (true) {
    S.next_out = Scratch;
    S.avail_out = sizeof(Scratch);
    Result = inflate(&S, Z_NO_FLUSH);
    // Tested before the end of the stream, because a small stream can pass the bound and finish in
    // the same call. With MaxOut 10, a stream of 20 bytes ends in the first pass and must still
    // fail.
    if (S.total_out > MaxOut) {
      Result = Z_MEM_ERROR;
      break;
    }
    if (Result == Z_STREAM_END) break;
    // Z_BUF_ERROR only means that this call could make no progress. The scratch buffer is then
    // still empty, so the next test ends the loop as a damaged stream.
    if (Result != Z_OK && Result != Z_BUF_ERROR) break;
    if (S.avail_out != 0) {  // no progress possible: the input ended early
      Result = Z_DATA_ERROR;
      break;
    }
  }
  // Has meaning for the caller only when the result is true; after a failure it is just the
  // clamped count reached so far.
  Size = static_cast<uint32_t>(std::min<uLong>(S.total_out, MaxOut));
  inflateEnd(&S);
  return Result == Z_STREAM_END;
}

// One zlib stream in one pass, its output grown in steps and never past MaxOut bytes: for the
// engine's own files, where reading the stream twice would double every read.
bool ZlibDecompress(const uint8_t* In, uint32_t InBytes, uint32_t MaxOut,
                    std::vector<uint8_t>& Out) {
  z_stream S{};
  if (inflateInit(&S) != Z_OK) return false;
  S.next_in = const_cast<Bytef*>(In);
  S.avail_in = InBytes;
  // One byte of room past the cap, so an output of exactly MaxOut bytes can still end its stream.
  const std::size_t Cap = std::size_t{MaxOut} + 1;
  // Guesses four times the input, at least 256 bytes and at most Cap: 100 bytes in start with 400,
  // 10 bytes in start with 256, and a MaxOut of 50 limits both to 51.
  Out.assign(std::min<std::size_t>(std::max<std::size_t>(std::size_t{InBytes} * 4, 256), Cap), 0);
  int Result = Z_OK;
  while (true) {
    // Worked out anew on each pass, since the resize below may move the buffer; total_out is the
    // count of bytes already in place.
    S.next_out = Out.data() + S.total_out;
    S.avail_out = static_cast<uInt>(Out.size() - S.total_out);
    Result = inflate(&S, Z_NO_FLUSH);
    if (Result == Z_STREAM_END) break;
    if (Result != Z_OK && Result != Z_BUF_ERROR) break;
    if (S.avail_out != 0) {  // no progress possible: the input ended early
      Result = Z_DATA_ERROR;
      break;
    }
    // Here the buffer is full, so MaxOut + 1 bytes have come out and the bound is broken.
    if (Out.size() >= Cap) {
      Result = Z_MEM_ERROR;
      break;
    }
    Out.resize(std::min<std::size_t>(Out.size() * 2, Cap));
  }
  const std::size_t Total = S.total_out;
  inflateEnd(&S);
  // The spare byte lets a stream of exactly MaxOut + 1 bytes reach its end normally, so the total
  // has to be checked as well.
  if (Result != Z_STREAM_END || Total > MaxOut) return false;
  Out.resize(Total);
  return true;
}

// Inflates one zlib stream into exactly Size bytes at Out; false unless it ends there.
bool ZlibInflateInto(const uint8_t* In, uint32_t InBytes, uint8_t* Out, uint32_t Size) {
  z_stream S{};
  if (inflateInit(&S) != Z_OK) return false;
  S.next_in = const_cast<Bytef*>(In);
  S.avail_in = InBytes;
  // zlib takes no null output even for no bytes.
  uint8_t Spare = 0;
  S.next_out = Size ? Out : &Spare;
  S.avail_out = Size;
  int Result = inflate(&S, Z_FINISH);
  // A full output may still leave the stream's end to read; a byte of spare room shows whether
  // anything more would come.
  if (Result != Z_STREAM_END && S.avail_out == 0 && S.total_out == Size) {
    S.next_out = &Spare;
    S.avail_out = 1;
    Result = inflate(&S, Z_FINISH);
  }
  // A byte that went to Spare raises total_out to Size + 1, so a stream longer than announced
  // fails here just as a shorter one does.
  const bool Ok = Result == Z_STREAM_END && S.total_out == Size;
  inflateEnd(&S);
  return Ok;
}

}  // namespace

// Cipher -----------------------------------------------------------------------------------

TCryptoContext TDataEngine::InitCrypto(const uint8_t* Key, uint32_t KeyLength) {
  // The routine receives an empty context and must size it itself. Each cipher slot is tested
  // separately, so a hooked context reaches the built-in block routines if their slots are empty;
  // cipher hooks therefore need to be installed as a matching set.
  if (FOnCryptoInit) {
    TCryptoContext Context;
    FOnCryptoInit.Routine(FOnCryptoInit.Data, Key, KeyLength, Context);
    return Context;
  }
  return DefaultCryptoInit(Key, KeyLength);
}

// Works in place on 8 bytes and does not reset the context afterwards; that is left to the buffer
// methods or to the direct caller.
void TDataEngine::EncryptBlock(TCryptoContext& Context, uint8_t* Block) {
  if (FOnEncryptBlock)
    FOnEncryptBlock.Routine(FOnEncryptBlock.Data, Context, Block);
  else
    DefaultEncryptBlock(Context, Block);
}

void TDataEngine::DecryptBlock(TCryptoContext& Context, uint8_t* Block) {
  if (FOnDecryptBlock)
    FOnDecryptBlock.Routine(FOnDecryptBlock.Data, Context, Block);
  else
    DefaultDecryptBlock(Context, Block);
}

void TDataEngine::ResetCrypto(TCryptoContext& Context) {
  if (FOnCryptoReset)
    FOnCryptoReset.Routine(FOnCryptoReset.Data, Context);
  else
    DefaultCryptoReset(Context);
}

// Covers whole 8-byte blocks only. With Length 20 it encrypts two blocks and leaves the last 4
// bytes as they were, so a length should be a multiple of 8.
void TDataEngine::EncryptBuffer(TCryptoContext& Context, uint8_t* Buffer, uint32_t Length) {
  for (uint32_t I = 0; I < Length / 8; ++I) EncryptBlock(Context, Buffer + I * 8);
  ResetCrypto(Context);
}

// Must walk the same blocks as EncryptBuffer and end with the same reset, or the two stop being
// inverses.
void TDataEngine::DecryptBuffer(TCryptoContext& Context, uint8_t* Buffer, uint32_t Length) {
  for (uint32_t I = 0; I < Length / 8; ++I) DecryptBlock(Context, Buffer + I * 8);
  ResetCrypto(Context);
}

// Compression ------------------------------------------------------------------------------

std::vector<uint8_t> TDataEngine::CompressBuffer(const uint8_t* In, uint32_t InBytes, int Level) {
  std::vector<uint8_t> Out;
  bool Ok = false;
  try {
    if (FOnCompress) {
      FOnCompress.Routine(FOnCompress.Data, In, InBytes, Level, Out);
      // The hook has no result code: returning normally counts as success, and throwing is its way
      // to report failure.
      Ok = true;
    } else {
      Ok = ZlibCompress(In, InBytes, Level, Out);
    }
  } catch (...) {
    Ok = false;
  }
  // Raised outside the try block, so the catch-all above cannot swallow the engine's own error.
  if (!Ok) RaiseError(PELDAN_COMPRESS);
  return Out;
}

void TDataEngine::DecompressInto(const uint8_t* In, uint32_t InBytes, uint32_t MaxOutBytes,
                                 const std::function<uint8_t*(uint32_t Size)>& Allocate) {
  // Allocate runs at most once, with the exact output size, and may return null when that size is
  // 0. It may already have run when the error is raised, since the second zlib pass can still
  // fail, so the caller must cope with a buffer that was never filled. An exception from Allocate
  // also ends as PELDAN_UNCOMPRESS.
  bool Ok = false;
  try {
    if (FOnDecompress) {
      std::vector<uint8_t> Out;
      FOnDecompress.Routine(FOnDecompress.Data, In, InBytes, Out);
      // The hook is not told the bound, so its finished output is compared with it before Allocate
      // is called.
      if (Out.size() <= MaxOutBytes) {
        const auto Size = static_cast<uint32_t>(Out.size());
        uint8_t* To = Allocate(Size);
        if (Size) std::memcpy(To, Out.data(), Size);
        Ok = true;
      }
    } else {
      // Measured first, so the output is allocated once at its size and a stream that would
      // pass the bound costs no memory at all.
      uint32_t Size = 0;
      if (ZlibMeasure(In, InBytes, MaxOutBytes, Size)) {
        uint8_t* To = Allocate(Size);
        Ok = ZlibInflateInto(In, InBytes, To, Size);
      }
    }
  } catch (...) {
    Ok = false;
  }
  if (!Ok) RaiseError(PELDAN_UNCOMPRESS);
}

std::vector<uint8_t> TDataEngine::DecompressBuffer(const uint8_t* In, uint32_t InBytes,
                                                   uint32_t MaxOutBytes) {
  std::vector<uint8_t> Out;
  // A hook already delivers a complete buffer, so DecompressInto handles it along with the bound
  // and the error. The built-in route inflates straight into Out in a single pass instead.
  if (FOnDecompress) {
    DecompressInto(In, InBytes, MaxOutBytes, [&](uint32_t Size) {
      Out.resize(Size);
      return Out.data();
    });
    return Out;
  }
  bool Ok = false;
  try {
    Ok = ZlibDecompress(In, InBytes, MaxOutBytes, Out);
  } catch (...) {
    Ok = false;
  }
  if (!Ok) RaiseError(PELDAN_UNCOMPRESS);
  return Out;
}

// Full-text filtering ----------------------------------------------------------------------

void TDataEngine::GetDefaultTextIndexParams(std::vector<std::string>& StopWords,
                                            TTextIndexCharSet& SpaceChars,
                                            TTextIndexCharSet& IncludeChars) {
  static constexpr const char* Words[] = {
      "A",  "AN",   "AND", "BE",   "FOR", "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
      "OR", "THAT", "THE", "THIS", "TO",  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  StopWords.clear();
  StopWords.reserve(std::size(Words));
  StopWords.assign(std::begin(Words), std::end(Words));

  SpaceChars.reset();
  // Starts at 1, so the zero character belongs to neither set.
  for (int C = 1; C <= 32; ++C) SpaceChars.set(C);
  // The unsigned type keeps the index into the bitset from going negative.
  for (unsigned char C : std::string_view("*+,-./:;<=>\\`")) SpaceChars.set(C);

  IncludeChars.reset();
  for (int C = 'A'; C <= 'Z'; ++C) IncludeChars.set(C);
  for (int C = 'a'; C <= 'z'; ++C) IncludeChars.set(C);
  for (int C = '0'; C <= '9'; ++C) IncludeChars.set(C);
  IncludeChars.set('_');
  // Stops at 254, so 255 stays out of both sets, as do characters named in neither, such as '@'
  // and '#'.
  for (int C = 128; C <= 254; ++C) IncludeChars.set(C);
}

std::string TDataEngine::DoTextIndexFilter(const std::string& TableName,
                                           const std::string& FieldName, std::string_view Text) {
  // The hook edits this copy, so the caller's text stays unchanged and comes back as it was when
  // no hook is set.
  std::string Result(Text);
  if (FOnTextIndexFilter)
    FOnTextIndexFilter.Routine(FOnTextIndexFilter.Data, TableName, FieldName, Result);
  return Result;
}

bool TDataEngine::DoTextIndexTokenFilter(const std::string& TableName, const std::string& FieldName,
                                         const std::string& Token) {
  // Tokens are kept unless the hook clears this flag.
  bool Include = true;
  if (FOnTextIndexTokenFilter)
    FOnTextIndexTokenFilter.Routine(FOnTextIndexTokenFilter.Data, TableName, FieldName, Token,
                                    Include);
  return Include;
}

// Custom functions -------------------------------------------------------------------------

void TDataEngine::DoCustomFunction(const TCustomFunctionCall& Call,
                                   std::optional<std::vector<uint8_t>>& Result) {
  // An empty optional tells the caller that nobody answered, which differs from an answer of zero
  // bytes.
  Result.reset();
  if (FOnCustomFunction) FOnCustomFunction.Routine(FOnCustomFunction.Data, Call, Result);
}

void TDataEngine::LoadFunctions() {
  // Emptied first, so without a hook no functions remain. If the routine throws, the table also
  // stays empty, because results gather in a local list until they are complete.
  FreeFunctions();
  if (!FOnLoadFunctions) return;
  TFunctionDefinitions Loaded;
  FOnLoadFunctions.Routine(FOnLoadFunctions.Data, Loaded, MaxCustomFunctions);
  // Null entries go before the limit is applied, so they use up none of the 1023 places, and
  // FindCustomFunction may dereference every entry untested.
  std::erase(Loaded, nullptr);
  if (Loaded.size() > MaxCustomFunctions) Loaded.resize(MaxCustomFunctions);
  FFunctions = std::move(Loaded);
}

void TDataEngine::FreeFunctions() {
  FFunctions.clear();
}

// The first match wins when names repeat. The pointer belongs to the table and dies with the next
// LoadFunctions or FreeFunctions.
const TFunctionDefinition* TDataEngine::FindCustomFunction(std::string_view Name) const {
  for (const auto& F : FFunctions)
    if (SameName(F->GetName(), Name)) return F.get();
  return nullptr;
}

// Triggers and record errors ---------------------------------------------------------------

template <class TCall>
void TDataEngine::WithApplicationAccess(TDataSession* Session, TCall&& Call) {
  // Copied so that the mark is set and restored through the same pair of routines, even if the
  // installed ones change during the call.
  const TSessionAccessRoutines Access = FSessionAccess;
  if (!Session || !Access.Get || !Access.Set) {
    Call();
    return;
  }
  // Calls can nest, as when a trigger's work fires another trigger. Only the level that found the
  // mark clear clears it again; otherwise the inner call would strip it from the outer one.
  const bool WasMarked = Access.Get(*Session);
  Access.Set(*Session, true);
  try {
    Call();
  } catch (...) {
    // The mark must come off before the exception travels on, or the session would stay marked
    // after a failed hook.
    if (!WasMarked) Access.Set(*Session, false);
    throw;
  }
  if (!WasMarked) Access.Set(*Session, false);
}

void TDataEngine::DoTrigger(TTriggerKind Kind, TDataSession* Session, const TTriggerArgs& Args) {
  if (!FOnTrigger) return;
  WithApplicationAccess(Session, [&] { FOnTrigger.Routine(FOnTrigger.Data, Kind, Session, Args); });
}

TRecordErrorAction TDataEngine::DoRecordError(uint8_t Kind, TDataSession* Session,
                                              const TRecordErrorArgs& Args) {
  // With no hook, or one that gives no answer, the operation fails.
  TRecordErrorAction Action = RecordErrorFail;
  if (!FOnRecordError) return Action;
  WithApplicationAccess(
      Session, [&] { FOnRecordError.Routine(FOnRecordError.Data, Kind, Session, Args, Action); });
  return Action;
}

// Server events ----------------------------------------------------------------------------

void TDataEngine::DoServerStart() {
  // Outside server mode the event methods do nothing, even with a routine installed.
  if (IsServer() && FOnServerStart) FOnServerStart.Routine(FOnServerStart.Data);
}

void TDataEngine::DoServerStop() {
  if (IsServer() && FOnServerStop) FOnServerStop.Routine(FOnServerStop.Data);
}

void TDataEngine::DoServerLogEvent(const TLogRecordBytes& Record) {
  if (IsServer() && FOnServerLogEvent) FOnServerLogEvent.Routine(FOnServerLogEvent.Data, Record);
}

uint32_t TDataEngine::DoServerLogCount() {
  uint32_t Count = 0;
  if (IsServer() && FOnServerLogCount) FOnServerLogCount.Routine(FOnServerLogCount.Data, Count);
  return Count;
}

TLogRecordBytes TDataEngine::DoServerLogRecord(uint32_t Number) {
  // Zero-filled, so the caller gets a blank record rather than stray bytes when nothing answers.
  TLogRecordBytes Record{};
  if (IsServer() && FOnServerLogRecord)
    FOnServerLogRecord.Routine(FOnServerLogRecord.Data, Number, Record);
  return Record;
}

// UserData is passed by reference here, so the routine can attach its own pointer to the
// connection; reconnect, login and disconnect receive it by value.
void TDataEngine::DoServerConnect(bool IsEncrypted, const std::string& ConnectAddress,
                                  void*& UserData) {
  if (IsServer() && FOnServerConnect)
    FOnServerConnect.Routine(FOnServerConnect.Data, IsEncrypted, ConnectAddress, UserData);
}

void TDataEngine::DoServerReconnect(bool IsEncrypted, const std::string& ConnectAddress,
                                    void* UserData) {
  if (IsServer() && FOnServerReconnect)
    FOnServerReconnect.Routine(FOnServerReconnect.Data, IsEncrypted, ConnectAddress, UserData);
}

void TDataEngine::DoServerLogin(const std::string& UserName, void* UserData) {
  if (IsServer() && FOnServerLogin) FOnServerLogin.Routine(FOnServerLogin.Data, UserName, UserData);
}

// By reference again, so the routine can replace or clear the pointer at logout.
void TDataEngine::DoServerLogout(void*& UserData) {
  if (IsServer() && FOnServerLogout) FOnServerLogout.Routine(FOnServerLogout.Data, UserData);
}

void TDataEngine::DoServerDisconnect(void* UserData, const std::string& LastConnectAddress) {
  if (IsServer() && FOnServerDisconnect)
    FOnServerDisconnect.Routine(FOnServerDisconnect.Data, UserData, LastConnectAddress);
}

// Completed keeps the caller's value when no routine runs, so the caller must set it beforehand.
void TDataEngine::DoServerScheduledEvent(const std::string& EventName, bool& Completed) {
  if (IsServer() && FOnServerScheduledEvent)
    FOnServerScheduledEvent.Routine(FOnServerScheduledEvent.Data, EventName, Completed);
}

void TDataEngine::DoServerProcedure(TDataSession* Session, const std::string& ProcedureName,
                                    const TServerProcedureInput& Input,
                                    TServerProcedureOutput& Output) {
  // Cleared before the early return as well, so a reused Output never shows the results of an
  // earlier procedure.
  Output = {};
  if (!IsServer() || !FOnServerProcedure) return;
  WithApplicationAccess(Session, [&] {
    FOnServerProcedure.Routine(FOnServerProcedure.Data, Session, ProcedureName, Input, Output);
  });
}

}  // namespace peldan
