/*
 * Checks what the data engine does at its extension points, both with its built-in behaviour and
 * with a hook in place. The SetOn functions take a data pointer and a plain function, and the
 * engine hands the pointer back as the hook's first argument; the tests use it for counters, a toy
 * cipher or the engine itself. Failures of compression hooks come out as engine errors, while a
 * trigger's exception passes through unchanged. Hooks that receive a session run with that session
 * marked, and the mark goes back to its earlier state afterwards. Server hooks also need the
 * engine's type to be Server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/storage/DataEngine.h"

namespace peldan {
namespace {

// Turns an engine error into its code for comparison. Other exceptions are not caught and fail the
// test, so getting a code back also proves that a foreign exception was converted.
uint16_t CodeOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const EPELDANEngineError& E) {
    return E.ErrorCode;
  }
  // Zero stands for "nothing was raised" and equals none of the codes the tests expect.
  return 0;
}

// Repeatable data: the same size gives the same bytes, so calls can be compared. Byte 8, for
// example, is 56 ^ 1 = 57; the shifted part keeps the pattern from repeating every 256 bytes.
std::vector<uint8_t> Sample(std::size_t N) {
  std::vector<uint8_t> V(N);
  for (std::size_t I = 0; I < N; ++I) V[I] = static_cast<uint8_t>((I * 7) ^ (I >> 3));
  return V;
}

TEST(EngineHooksTest, CompressRoundTripsAtEveryLevel) {
  TDataEngine E;
  // Empty input has to survive the round trip too. 70000 exceeds the 65535 bytes of one stored
  // deflate block, so level 0 needs more than one.
  for (std::size_t Size : {0u, 1u, 100u, 70000u}) {
    const auto In = Sample(Size);
    for (int Level : {0, 1, 6, 9}) {
      const auto Packed = E.CompressBuffer(In.data(), static_cast<uint32_t>(In.size()), Level);
      const auto Out = E.DecompressBuffer(Packed.data(), static_cast<uint32_t>(Packed.size()));
      EXPECT_EQ(Out, In) << Size << " at level " << Level;
    }
  }
}

TEST(EngineHooksTest, BadCompressionInputRaisesTheCompressionCodes) {
  TDataEngine E;
  const auto In = Sample(1000);
  // 42 is outside zlib's levels; it is refused, not brought into range.
  EXPECT_EQ(CodeOf([&] { E.CompressBuffer(In.data(), 1000, 42); }), PELDAN_COMPRESS);

  const auto Packed = E.CompressBuffer(In.data(), 1000, 6);
  const std::vector<uint8_t> Garbage = {'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'};
  // Three ways to be unreadable: no bytes at all, bytes that are no stream, and a stream that
  // begins correctly but never reaches its end.
  const std::vector<std::vector<uint8_t>> Bad = {
      {}, Garbage, {Packed.begin(), Packed.begin() + Packed.size() / 2},  // cut short
  };
  for (const auto& B : Bad)
    EXPECT_EQ(CodeOf([&] { E.DecompressBuffer(B.data(), static_cast<uint32_t>(B.size())); }),
              PELDAN_UNCOMPRESS)
        << B.size();
  auto Flipped = Packed;
  Flipped[Flipped.size() - 1] ^= 0xFF;  // checksum no longer matches
  EXPECT_EQ(
      CodeOf([&] { E.DecompressBuffer(Flipped.data(), static_cast<uint32_t>(Flipped.size())); }),
      PELDAN_UNCOMPRESS);
  EXPECT_EQ(E.GetErrorMessage(PELDAN_UNCOMPRESS), "Error uncompressing data");
}

// Needs Data to point to an int, which counts the calls. The level is ignored.
void ReverseCompress(void* Data, const uint8_t* In, uint32_t N, int, std::vector<uint8_t>& Out) {
  ++*static_cast<int*>(Data);
  Out.assign(In, In + N);
  std::reverse(Out.begin(), Out.end());
}
// Reversing twice restores the input, so the same routine serves both directions and both add to
// one counter.
void ReverseDecompress(void* Data, const uint8_t* In, uint32_t N, std::vector<uint8_t>& Out) {
  ReverseCompress(Data, In, N, 0, Out);
}
void FailingCompress(void*, const uint8_t*, uint32_t, int, std::vector<uint8_t>&) {
  throw std::runtime_error("hook failed");
}
// Throws a different type from the compression hook, so the conversion cannot depend on one
// exception class.
void FailingDecompress(void*, const uint8_t*, uint32_t, std::vector<uint8_t>&) {
  throw std::bad_alloc();
}

// An output of exactly the cap still ends its stream; one byte more fails, whether zlib or a hook
// decompresses.
TEST(EngineHooksTest, DecompressionStopsAtItsCap) {
  TDataEngine E;
  for (uint32_t Size : {0u, 1u, 1000u, 300000u}) {
    const auto In = Sample(Size);
    const auto Packed = E.CompressBuffer(In.data(), Size, 9);
    const uint32_t P = static_cast<uint32_t>(Packed.size());
    EXPECT_EQ(E.DecompressBuffer(Packed.data(), P, Size), In) << Size;
    // For size 0, Size - 1 would wrap to the largest uint32_t and be no tighter cap. For size 1
    // the cap is 0 and must still fail, so zero is a real limit and not "unlimited".
    if (Size > 0)
      EXPECT_EQ(CodeOf([&] { E.DecompressBuffer(Packed.data(), P, Size - 1); }), PELDAN_UNCOMPRESS)
          << Size;
  }
  // A hook is not told the cap, so the engine has to check the size of what it returns: 100 bytes
  // pass at 100 and fail at 99.
  E.SetOnDecompress(nullptr, [](void*, const uint8_t*, uint32_t, std::vector<uint8_t>& Out) {
    Out.assign(100, 1);
  });
  const uint8_t Any = 0;
  EXPECT_EQ(E.DecompressBuffer(&Any, 1, 100).size(), 100u);
  EXPECT_EQ(CodeOf([&] { E.DecompressBuffer(&Any, 1, 99); }), PELDAN_UNCOMPRESS);
}

// The output is allocated once, at its final size; a stream that would pass the cap is refused
// before anything is, and an allocator's refusal fails the decompression.
TEST(EngineHooksTest, DecompressionAllocatesOnceAtTheOutputsSize) {
  TDataEngine E;
  // 16 MiB of zeros pack very small, so the output's size cannot be guessed from the input's.
  const std::vector<uint8_t> Zeros(16u << 20, 0);
  const auto Packed = E.CompressBuffer(Zeros.data(), uint32_t(Zeros.size()), 9);
  const uint32_t P = static_cast<uint32_t>(Packed.size());
  std::vector<uint32_t> Asked;
  std::vector<uint8_t> Out;
  const auto Allocate = [&](uint32_t Size) {
    Asked.push_back(Size);
    // Filled with 0xEE so that a byte the decompressor failed to write would differ from the
    // expected zeros. The returned pointer stays valid as long as Out is not resized.
    Out.assign(Size, 0xEE);
    return Out.data();
  };
  E.DecompressInto(Packed.data(), P, uint32_t(Zeros.size()), Allocate);
  EXPECT_EQ(Asked, std::vector<uint32_t>{uint32_t(Zeros.size())});
  EXPECT_TRUE(Out == Zeros);
  Asked.clear();
  EXPECT_EQ(
      CodeOf([&] { E.DecompressInto(Packed.data(), P, uint32_t(Zeros.size()) - 1, Allocate); }),
      PELDAN_UNCOMPRESS);
  // The refusal came before the allocator was asked, so an oversized stream costs no memory.
  EXPECT_TRUE(Asked.empty());
  EXPECT_EQ(CodeOf([&] {
              // The cap is as wide as possible here, so the allocator's exception is the only
              // cause of failure. CodeOf would not catch bad_alloc itself.
              E.DecompressInto(Packed.data(), P, UINT32_MAX,
                               [](uint32_t) -> uint8_t* { throw std::bad_alloc(); });
            }),
            PELDAN_UNCOMPRESS);
}

TEST(EngineHooksTest, CompressionHooksReplaceZlibAndTheirFailuresBecomeEngineErrors) {
  TDataEngine E;
  int Calls = 0;
  E.SetOnCompress(&Calls, ReverseCompress);
  E.SetOnDecompress(&Calls, ReverseDecompress);
  const std::vector<uint8_t> In = {1, 2, 3};
  EXPECT_EQ(E.CompressBuffer(In.data(), 3, 1), (std::vector<uint8_t>{3, 2, 1}));
  EXPECT_EQ(E.DecompressBuffer(In.data(), 3), (std::vector<uint8_t>{3, 2, 1}));
  // One call for each direction: the hook runs instead of zlib, once per buffer.
  EXPECT_EQ(Calls, 2);

  E.SetOnCompress(nullptr, FailingCompress);
  E.SetOnDecompress(nullptr, FailingDecompress);
  EXPECT_EQ(CodeOf([&] { E.CompressBuffer(In.data(), 3, 1); }), PELDAN_COMPRESS);
  EXPECT_EQ(CodeOf([&] { E.DecompressBuffer(In.data(), 3); }), PELDAN_UNCOMPRESS);
}

TEST(EngineHooksTest, DefaultCipherIsBlowfishCbcFromAZeroVector) {
  TDataEngine E;
  const uint8_t ZeroKey[8] = {};
  auto Context = E.InitCrypto(ZeroKey, 8);
  // The hook-free cipher fixes the size of its context, and a context of another size is refused
  // further down.
  EXPECT_EQ(Context.size(), DefaultCryptoContextSize);
  // The published Blowfish vector for a zero key and block; CBC from a zero vector starts the same.
  uint8_t Block[8] = {};
  E.EncryptBuffer(Context, Block, 8);
  const uint8_t Expected[8] = {0x4E, 0xF9, 0x97, 0x45, 0x61, 0x98, 0xDD, 0x78};
  EXPECT_EQ(std::memcmp(Block, Expected, 8), 0);
}

TEST(EngineHooksTest, BuffersAreEncipheredInWholeBlocksEachOnItsOwn) {
  TDataEngine E;
  const uint8_t Key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto Context = E.InitCrypto(Key, 16);
  const auto Plain = Sample(20);
  auto First = Plain;
  // 20 bytes are two blocks of 8 and a tail of 4; the checks below expect the tail to stay as
  // plain text.
  E.EncryptBuffer(Context, First.data(), 20);
  EXPECT_NE(std::memcmp(First.data(), Plain.data(), 8), 0);
  EXPECT_NE(std::memcmp(First.data() + 8, Plain.data() + 8, 8), 0);
  EXPECT_EQ(std::memcmp(First.data() + 16, Plain.data() + 16, 4), 0);
  auto Second = Plain;
  // The context has already enciphered one buffer. An equal result shows that chaining starts anew
  // for each buffer, so buffers can be read back in any order.
  E.EncryptBuffer(Context, Second.data(), 20);
  EXPECT_EQ(Second, First);
  // Chained: the same plaintext block gives different ciphertext in block 2.
  std::vector<uint8_t> Twice(16, 0x5A);
  E.EncryptBuffer(Context, Twice.data(), 16);
  EXPECT_NE(std::memcmp(Twice.data(), Twice.data() + 8, 8), 0);
  // Works although other buffers were enciphered in between, again because no chain carries over.
  E.DecryptBuffer(Context, First.data(), 20);
  EXPECT_EQ(First, Plain);
}

TEST(EngineHooksTest, ForeignContextIsRefusedByTheDefaultCipher) {
  TDataEngine E;
  TCryptoContext Small(16);
  uint8_t Block[8] = {};
  // Raised as a standard exception and not as an engine error, so CodeOf would not catch it.
  EXPECT_THROW(E.EncryptBlock(Small, Block), std::invalid_argument);
}

// A toy cipher: XOR with the context's one byte; counts resets.
struct TToyCipher {
  int Resets = 0;
};
void ToyInit(void*, const uint8_t* Key, uint32_t, TCryptoContext& C) {
  // The hook decides the size of the context, here one byte, and needs a key of at least one byte.
  C.assign(1, Key[0]);
}
void ToyBlock(void*, TCryptoContext& C, uint8_t* B) {
  // XOR undoes itself, so one function can serve as both the encrypt and the decrypt hook.
  for (int I = 0; I < 8; ++I) B[I] ^= C[0];
}
void ToyReset(void* Data, TCryptoContext&) {
  ++static_cast<TToyCipher*>(Data)->Resets;
}

TEST(EngineHooksTest, CipherHooksReplaceBlowfish) {
  TDataEngine E;
  TToyCipher Toy;
  E.SetOnCryptoInit(&Toy, ToyInit);
  E.SetOnEncryptBlock(&Toy, ToyBlock);
  E.SetOnDecryptBlock(&Toy, ToyBlock);
  E.SetOnCryptoReset(&Toy, ToyReset);
  const uint8_t Key[1] = {0x0F};
  auto C = E.InitCrypto(Key, 1);
  EXPECT_EQ(C.size(), 1u);
  // Ten bytes make one block and a tail: 0xF0 ^ 0x0F gives 0xFF in the first eight, and the last
  // two stay 0xF0.
  std::vector<uint8_t> Buffer(10, 0xF0);
  E.EncryptBuffer(C, Buffer.data(), 10);
  EXPECT_EQ(Buffer,
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xF0}));
  E.DecryptBuffer(C, Buffer.data(), 10);
  EXPECT_EQ(Buffer, std::vector<uint8_t>(10, 0xF0));
  // One reset for each buffer, one enciphered and one deciphered; setting up the context adds
  // none.
  EXPECT_EQ(Toy.Resets, 2);
}

TEST(EngineHooksTest, DefaultTextIndexParams) {
  std::vector<std::string> Words = {"stale"};
  TTextIndexCharSet Space, Include;
  // This bit and the word "stale" are there to show that the call replaces the contents of its
  // arguments and does not add to them.
  Include.set(255);
  TDataEngine::GetDefaultTextIndexParams(Words, Space, Include);
  const std::vector<std::string> Expected = {
      "A",  "AN",   "AND", "BE",   "FOR", "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
      "OR", "THAT", "THE", "THIS", "TO",  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  EXPECT_EQ(Words, Expected);
  // Characters 1 to 32 and the 13 punctuation marks listed below; the exact count rules out extra
  // members.
  EXPECT_EQ(Space.count(), 32u + 13u);
  // The unsigned type matters for an index: a signed char above 127 would turn negative.
  for (unsigned char C : std::string_view("\x01 *+,-./:;<=>\\`")) EXPECT_TRUE(Space[C]) << C;
  EXPECT_FALSE(Space[0]);
  EXPECT_FALSE(Space['_']);
  EXPECT_FALSE(Space['|']);
  // Letters of both cases, ten digits, the underscore, and 128 to 254, which are 127 values.
  EXPECT_EQ(Include.count(), 26u * 2 + 10 + 1 + 127);
  EXPECT_TRUE(Include['_']);
  EXPECT_TRUE(Include[128]);
  EXPECT_TRUE(Include[254]);
  EXPECT_FALSE(Include[255]);
  EXPECT_FALSE(Include['-']);
}

// Puts the table's name before the text; it does not change case.
void UpperFilter(void*, const std::string& Table, const std::string&, std::string& Text) {
  Text = Table + ":" + Text;
}
void DropThe(void*, const std::string&, const std::string&, const std::string& Token, bool& Inc) {
  Inc = Token != "the";
}

TEST(EngineHooksTest, TextIndexFilters) {
  TDataEngine E;
  // Without hooks the text comes back as it was and every token is kept.
  EXPECT_EQ(E.DoTextIndexFilter("T", "F", "as is"), "as is");
  EXPECT_TRUE(E.DoTextIndexTokenFilter("T", "F", "the"));
  E.SetOnTextIndexFilter(nullptr, UpperFilter);
  E.SetOnTextIndexTokenFilter(nullptr, DropThe);
  EXPECT_EQ(E.DoTextIndexFilter("T", "F", "x"), "T:x");
  EXPECT_FALSE(E.DoTextIndexTokenFilter("T", "F", "the"));
  EXPECT_TRUE(E.DoTextIndexTokenFilter("T", "F", "a"));
}

void LoadMany(void* Data, TFunctionDefinitions& Defs, uint16_t Capacity) {
  EXPECT_EQ(Capacity, MaxCustomFunctions);
  const int N = *static_cast<int*>(Data);
  // Ignores Capacity on purpose of the test below, which needs more definitions than the engine
  // keeps.
  for (int I = 0; I < N; ++I) {
    Defs.push_back(std::make_unique<TFunctionDefinition>());
    Defs.back()->SetName(I == 0 ? std::string("InterestOf") : "F" + std::to_string(I));
    Defs.back()->ParamCount = 1;
  }
}
void Answer(void*, const TCustomFunctionCall& Call, std::optional<std::vector<uint8_t>>& R) {
  R = std::vector<uint8_t>(Call.Name.begin(), Call.Name.end());
}

TEST(EngineHooksTest, CustomFunctions) {
  TDataEngine E;
  int Count = 1100;
  E.SetOnLoadFunctions(&Count, LoadMany);
  // The load hook has to be set before this call, which is when the definitions are taken in.
  E.Activate("peldan.lck");
  EXPECT_EQ(E.FunctionCount(), MaxCustomFunctions);
  // Names match whatever their case, but only in full: "InterestO" finds nothing.
  const TFunctionDefinition* F = E.FindCustomFunction("INTERESTOF");
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->GetName(), "InterestOf");
  EXPECT_EQ(E.FindCustomFunction("interestof"), F);
  EXPECT_EQ(E.FindCustomFunction("InterestO"), nullptr);
  EXPECT_EQ(E.FindCustomFunction("F1100"), nullptr);  // beyond the capacity

  // Holds an old value to show that a call without a hook clears the result, so a caller cannot
  // mistake it for an answer.
  std::optional<std::vector<uint8_t>> Result = std::vector<uint8_t>{9};
  E.DoCustomFunction({.Name = "INTERESTOF"}, Result);
  EXPECT_FALSE(Result.has_value());
  E.SetOnCustomFunction(nullptr, Answer);
  // "AB" was never loaded and still reaches the hook, so this call does not check the name against
  // the loaded functions.
  E.DoCustomFunction({.Name = "AB"}, Result);
  EXPECT_EQ(Result, (std::vector<uint8_t>{'A', 'B'}));
  E.Deactivate();
  // Deactivating drops the loaded functions; the pointer F must not be used from here on.
  EXPECT_EQ(E.FindCustomFunction("InterestOf"), nullptr);
}

TEST(EngineHooksTest, FunctionNameIsCutAndItsLengthTrustedOnlyUpToTheField) {
  TFunctionDefinition D;
  D.SetName(std::string(200, 'n'));
  EXPECT_EQ(D.GetName().size(), 128u);
  // Overrides the length that SetName stored. GetName has to limit it to the field's 128 bytes, or
  // it would read past the name.
  D.NameLength = 250;  // as a damaged definition might say
  EXPECT_EQ(D.GetName().size(), 128u);
}

// Sessions here are plain flags; the engine reaches the mark through the access routines.
struct TFlagSession {
  bool Marked = false;
  std::vector<bool> SeenInHook;
};
// Works only while the engine treats the pointer as a handle and passes it back to the routines
// here; reading a real session's members through it would hit the wrong memory.
TDataSession* AsSession(TFlagSession& S) {
  return reinterpret_cast<TDataSession*>(&S);
}
TFlagSession& AsFlag(const TDataSession& S) {
  return *reinterpret_cast<TFlagSession*>(const_cast<TDataSession*>(&S));
}
bool GetMark(const TDataSession& S) {
  return AsFlag(S).Marked;
}
void SetMark(TDataSession& S, bool On) {
  AsFlag(S).Marked = On;
}

// Notes the mark as each trigger sees it. Data must be the engine, since the insert case starts a
// second trigger from inside the first.
void RecordTrigger(void* Data, TTriggerKind Kind, TDataSession* S, const TTriggerArgs&) {
  AsFlag(*S).SeenInHook.push_back(AsFlag(*S).Marked);
  if (Kind == BeforeDeleteTrigger) throw std::runtime_error("refused");
  // The nested trigger is of another kind, so the recursion ends after one step. The mark is noted
  // again afterwards to see whether the inner call removed it.
  if (Kind == BeforeInsertTrigger) {  // a nested write from inside the trigger
    static_cast<TDataEngine*>(Data)->DoTrigger(AfterUpdateTrigger, S, {});
    AsFlag(*S).SeenInHook.push_back(AsFlag(*S).Marked);
  }
}
void RetryOnce(void*, uint8_t Kind, TDataSession*, const TRecordErrorArgs& A,
               TRecordErrorAction& Action) {
  EXPECT_TRUE(A.Error);
  // Answers by kind alone, so it asks for a retry each time it is called with 1.
  Action = Kind == 1 ? RecordErrorRetry : RecordErrorAbort;
}

TEST(EngineHooksTest, TriggersMarkTheSessionOnlyForTheirDuration) {
  TDataEngine E;
  TFlagSession S;
  // No access routines are set yet either, so without a hook the engine must not try to mark the
  // session.
  E.DoTrigger(BeforeInsertTrigger, AsSession(S), {});  // no hook: nothing
  EXPECT_TRUE(S.SeenInHook.empty());

  E.SetSessionAccessRoutines({GetMark, SetMark});
  E.SetOnTrigger(&E, RecordTrigger);
  E.DoTrigger(BeforeInsertTrigger, AsSession(S), {});
  // The entries are the outer trigger, the nested one, and the outer one again after the nested
  // call returned.
  EXPECT_EQ(S.SeenInHook, (std::vector<bool>{true, true, true}));  // inner call kept outer mark
  EXPECT_FALSE(S.Marked);

  // The mark must also go when the trigger throws, or the session would stay marked after a
  // refused delete.
  EXPECT_THROW(E.DoTrigger(BeforeDeleteTrigger, AsSession(S), {}), std::runtime_error);
  EXPECT_FALSE(S.Marked);

  S.Marked = true;  // marked by the application already: stays marked
  // The engine puts back the state it found and does not simply clear the mark.
  E.DoTrigger(AfterInsertTrigger, AsSession(S), {});
  EXPECT_TRUE(S.Marked);
}

TEST(EngineHooksTest, RecordErrorHookChoosesTheAction) {
  TDataEngine E;
  TFlagSession S;
  TRecordErrorArgs Args;
  Args.Error = std::make_exception_ptr(std::runtime_error("x"));
  // With no hook the answer is to fail, so an error is not passed over in silence.
  EXPECT_EQ(E.DoRecordError(1, AsSession(S), Args), RecordErrorFail);
  E.SetSessionAccessRoutines({GetMark, SetMark});
  E.SetOnRecordError(nullptr, RetryOnce);
  EXPECT_EQ(E.DoRecordError(1, AsSession(S), Args), RecordErrorRetry);
  EXPECT_EQ(E.DoRecordError(0, AsSession(S), Args), RecordErrorAbort);
  EXPECT_FALSE(S.Marked);
}

void CountLog(void*, uint32_t& Count) {
  Count = 3;
}
void FillLog(void*, uint32_t Number, TLogRecordBytes& R) {
  // Sets one byte only; the test compares the whole record, so the engine has to supply the others
  // as zeros.
  R[0] = static_cast<uint8_t>(Number);
}
void Started(void* Data) {
  ++*static_cast<int*>(Data);
}
void Procedure(void*, TDataSession* S, const std::string& Name, const TServerProcedureInput&,
               TServerProcedureOutput& Out) {
  EXPECT_TRUE(AsFlag(*S).Marked);
  // The caller's old count must be gone before the hook runs, as a hook may fill in only part of
  // the output.
  EXPECT_EQ(Out.Count, 0);
  EXPECT_TRUE(Out.Record.empty());
  Out.Count = 1;
  Out.Record.assign(Name.begin(), Name.end());
}

TEST(EngineHooksTest, ServerHooksRunOnlyInAServerEngine) {
  TDataEngine E;
  int Starts = 0;
  E.SetOnServerStart(&Starts, Started);
  E.SetOnServerLogCount(nullptr, CountLog);
  E.SetOnServerLogRecord(nullptr, FillLog);
  E.SetOnServerProcedure(nullptr, Procedure);
  E.SetSessionAccessRoutines({GetMark, SetMark});
  TFlagSession S;
  TServerProcedureOutput Out;
  Out.Count = 5;
  Out.Record = {1, 2};

  // The hooks are set but the engine is not yet a server: nothing starts, the count is 0 and the
  // record is all zeros.
  E.DoServerStart();
  EXPECT_EQ(Starts, 0);
  EXPECT_EQ(E.DoServerLogCount(), 0u);
  EXPECT_EQ(E.DoServerLogRecord(7), TLogRecordBytes{});
  E.DoServerProcedure(AsSession(S), "P", {}, Out);
  EXPECT_EQ(Out.Count, 0);  // cleared even when nothing runs
  EXPECT_TRUE(Out.Record.empty());

  // Changing the type is enough; the hooks set earlier take effect without being set again.
  E.EngineType = TEngineType::Server;
  E.DoServerStart();
  EXPECT_EQ(Starts, 1);
  EXPECT_EQ(E.DoServerLogCount(), 3u);
  TLogRecordBytes Expected{};
  Expected[0] = 7;
  EXPECT_EQ(E.DoServerLogRecord(7), Expected);
  Out.Count = 5;
  E.DoServerProcedure(AsSession(S), "P", {}, Out);
  EXPECT_EQ(Out.Count, 1);
  EXPECT_EQ(Out.Record, (std::vector<uint8_t>{'P'}));
  EXPECT_FALSE(S.Marked);
}

}  // namespace
}  // namespace peldan
