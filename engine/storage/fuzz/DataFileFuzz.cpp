// Opens arbitrary bytes as a table's data file and BLOB file: header checks, verification and
// repair, record slots and BLOB chains must give the engine's errors, never a crash, a hang or
// an allocation beyond what the bytes hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "engine/storage/BlobFile.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineFile.h"

namespace {

using namespace peldan;

// Stands in for the table that owns the files, with fixed answers. Its session holds the single
// password "fuzz", and Cipher gives null until ResolvePassword has matched a digest to it.
struct TFuzzOwner : TTableFileOwner {
  TFuzzOwner() : Session(GetEngine()) { Session.AddPassword("fuzz"); }
  bool InTransaction() override { return false; }
  bool ForceBufferFlush() override { return false; }
  bool StrictChangeDetection() override { return true; }
  bool ReadLockForBuffer(TDataCursor*) override { return true; }
  void MarkWritten() override {}
  std::string TableName() override { return "Fuzz"; }
  TCryptoContext* Cipher() override { return Password ? Password->Context() : nullptr; }
  void ResolvePassword(const uint8_t (&Digest)[16]) override {
    Password = Session.FindPasswordByDigest(Digest);
    // A digest that matches no password of the session ends as the engine's error, which Try turns
    // into False.
    if (!Password) GetEngine().RaiseError(PELDAN_NOTSUFFTABLERIGHTS, TErrorArgs{.Table = "Fuzz"});
  }
  TDataSession Session;
  TDataPassword* Password = nullptr;
};

void Store(const std::string& Name, const uint8_t* Bytes, size_t Count) {
  TEngineFile F(true);
  F.FileName = Name;
  F.CreateFile();
  if (Count) F.WriteBuffer(Bytes, uint32_t(Count));
  F.CloseFile();
}

// Only exceptions derived from std::exception count as a refusal; anything else thrown leaves the
// fuzz target and ends the run.
template <class F>
bool Try(F&& Call) {
  try {
    Call();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The data file goes first and stays open throughout, because the BLOB file is built on it and the
// chains to read come from its records.
void Exercise(TFuzzOwner& Owner, bool WithBlobFile) {
  TDataFile Data(&Owner, true);
  Data.FileName = "fuzz.dat";
  if (!Try([&] { Data.OpenFile(); })) return;
  const bool Valid = Try([&] { Data.CheckHeader(); });
  if (!Valid) {
    // The outcome of each call is ignored: the steps below run on whatever header state these
    // leave, repaired or not.
    Try([&] { Data.VerifyHeader([](const std::string&) {}, true); });
    Try([&] { Data.VerifyHeader(nullptr, false); });
    Try([&] { Data.CheckHeader(); });
  }
  for (uint32_t P = 1; P <= Data.FieldCount(); ++P) Data.DefinitionByPosition(P);
  Data.PositionByName("RecordID");
  // Records and the BLOB fields they refer to.
  std::vector<std::pair<uint32_t, uint32_t>> Chains;
  // A negative last number becomes 0 before the unsigned cast. The loop goes one past the result:
  // a last buffer of 3 tries 1 to 4, and one of 40 is capped at 16 and tries 1 to 17.
  const uint32_t Last = std::min<uint32_t>(uint32_t(std::max(0, Data.LastBufferNo())), 16);
  for (uint32_t N = 1; N <= Last + 1; ++N) {
    Try([&] {
      TBuffer* B = nullptr;
      if (!Data.GetBuffer(nullptr, 0, B, kDirectionForward, true, int32_t(N))) return;
      auto* R = static_cast<TRecord*>(B);
      R->NextFree();
      R->RecordID();
      for (uint32_t P = 1; P <= Data.FieldCount(); ++P) {
        const TFieldDefinition* D = Data.DefinitionByPosition(P);
        // The reference takes 9 bytes, one skipped and then two 4-byte numbers, so a field at
        // offset 20 needs a record of at least 29 bytes.
        if (D->DataType != 3 || uint32_t(D->Offset) + 9 > uint32_t(R->Size())) continue;
        uint32_t First, Update;
        std::memcpy(&First, R->Data() + D->Offset + 1, 4);
        std::memcpy(&Update, R->Data() + D->Offset + 5, 4);
        Chains.emplace_back(First, Update);
      }
      Data.ReleaseBuffer(B);
    });
  }
  if (!WithBlobFile) return;
  TBlobFile Blobs(&Owner, &Data, true);
  Blobs.FileName = "fuzz.blb";
  if (!Try([&] { Blobs.OpenFile(); })) return;
  if (!Try([&] { Blobs.CheckHeader(); })) Try([&] { Blobs.VerifyHeader(nullptr, false); });
  // A next block number of 0 wraps to the largest value and is still capped at 16.
  const uint32_t Blocks = std::min<uint32_t>(Blobs.NextBlockNo() - 1, 16);
  // An update number of 0 means not known yet; the loop below takes it from the block itself.
  for (uint32_t N = 1; N <= Blocks; ++N) Chains.emplace_back(N, 0);
  for (const auto& Chain : Chains) {
    const uint32_t First = Chain.first;
    uint32_t Update = Chain.second;
    std::vector<uint8_t> Out;
    Try([&] {
      TBuffer* B = nullptr;
      if (First && Blobs.GetBuffer(nullptr, 0, B, kDirectionNone, false, int32_t(First))) {
        if (!Update) Update = static_cast<TBlock*>(B)->UpdateNo();
        Blobs.ReleaseBuffer(B);
      }
    });
    // Runs even when the first block could not be read or First is 0, so that ReadChain meets bad
    // starts too.
    Try([&] { Blobs.ReadChain(nullptr, First, Update, Out); });
  }
  Blobs.CloseFile();
  Data.CloseFile();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Bytes, size_t Size) {
  if (Size < 3) return 0;
  // The first two bytes tell where the data file ends and the BLOB file begins.
  const size_t Split = std::min<size_t>(Size - 2, size_t(Bytes[0] | Bytes[1] << 8) * 4);
  static TFuzzOwner* Owner = new TFuzzOwner;
  // The owner outlives each input, so a password resolved for the last one must not carry over.
  Owner->Password = nullptr;
  // With first bytes 2 and 0 and a Size of 20, Split is 8: the data file gets 8 bytes and the BLOB
  // file the other 10.
  Store("fuzz.dat", Bytes + 2, Split);
  Store("fuzz.blb", Bytes + 2 + Split, Size - 2 - Split);
  Exercise(*Owner, Size - 2 - Split > 0);
  return 0;
}
