// Feeds random streams to a table's stream loader: whatever the bytes, the load either works or
// raises the engine's error, and never reads outside the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/support/DataTypes.h"

namespace {

using namespace peldan;

TFieldDefinition Field(const char* Name, uint8_t Type, uint16_t Size = 0, uint8_t SubType = 0) {
  TFieldDefinition D = EmptyFieldDefinition();
  D.Name.Set(Name);
  D.DataType = Type;
  D.SubType = SubType;
  D.Size = Size;
  return D;
}

// One table of the in-memory database, made again for every input.
TDataCursor* FreshTable() {
  static TDataSession Session(GetEngine());
  static TDataDirectory Folder(&Session, "Memory", "Memory");
  static TDataCursor* Cursor = [] {
    TDataCursor* C = TDataCursor::Create(&Folder);
    C->SetTableName("FUZZSTREAM");
    C->Exclusive = true;
    return C;
  }();
  TTableDefinition T;
  T.Fields = {Field("ID", dtInteger), Field("NAME", dtString, 20), Field("AMOUNT", dtFloat),
              Field("DAY", dtDate), Field("MEMO", dtBlob, 0, stMemo)};
  for (size_t I = 0; I < T.Fields.size(); ++I) T.Fields[I].FieldNo = uint16_t(I + 1);
  T.Overwrite = true;
  T.Reopen = true;
  Cursor->CreateTable(T);
  return Cursor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  // Byte 0: the mode, and whether a valid signature and version lead the rest, so that the
  // fuzzer reaches the descriptors and records.
  const uint8_t Mode = Data[0] % 3;
  std::vector<uint8_t> Stream;
  if (Data[0] & 4) {
    const auto& Digest = GetEngine().SignatureDigest();
    Stream.assign(Digest.begin(), Digest.end());
    const int64_t Version = (Data[0] & 8) ? 40100 : TDataCursor::StreamVersion;
    const auto* V = reinterpret_cast<const uint8_t*>(&Version);
    Stream.insert(Stream.end(), V, V + sizeof(Version));
  }
  Stream.insert(Stream.end(), Data + 1, Data + Size);
  TDataCursor* C = FreshTable();
  try {
    C->LoadFromStream(Stream.data(), int64_t(Stream.size()), Mode);
  } catch (const EPELDANEngineError&) {
  } catch (const TDataCursor::ESilentAbort&) {
  }
  return 0;
}
