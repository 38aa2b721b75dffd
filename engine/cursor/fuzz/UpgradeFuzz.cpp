// Feeds random older table files to the header reader and the upgrade: whatever the bytes, each
// either works or raises the engine's error, and never reads outside the files.
// Input: byte 0 (bits 0-2 the version byte forced into the data file when bit 3 is set, bit 4
// leaves out the index file), bytes 1-2 the length of the data file, then the data file, then
// the index file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineFile.h"

namespace {

using namespace peldan;

TDataDirectory& Folder() {
  static TDataSession Session(GetEngine());
  static TDataDirectory Memory(&Session, "Memory", "Memory");
  return Memory;
}

void Put(const std::string& Name, const uint8_t* Bytes, size_t Count) {
  TEngineFile F(true);
  F.FileName = Name;
  F.CreateFile();
  if (Count > 0) {
    TFileAccess Access(F);
    F.Seek(0, 0);
    F.WriteBuffer(Bytes, uint32_t(Count));
  }
  F.CloseFile();
}

void Remove(const std::string& Name) {
  TEngineFile F(true);
  F.FileName = Name;
  if (F.FileExists()) F.DeleteFile();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const TDataEngine& E = GetEngine();
  const std::string Base = Folder().Path() + "OLDER";
  const size_t DataSize = std::min<size_t>(Size - 3, size_t(Data[1] | Data[2] << 8));
  std::basic_string<uint8_t> File(Data + 3, DataSize);
  if ((Data[0] & 8) && File.size() > 8) File[8] = uint8_t(Data[0] & 7) % 6;
  Put(Base + E.TableDataExtension, File.data(), File.size());
  if (!(Data[0] & 16)) Put(Base + E.TableIndexExtension, Data + 3 + DataSize, Size - 3 - DataSize);

  TDataCursor* C = TDataCursor::Create(&Folder());
  C->SetTableName("OLDER");
  C->Exclusive = true;
  try {
    uint8_t Header[TableHeaderSize];
    std::string Password;
    C->ReadTableHeader(Header, Password);
  } catch (const EPELDANEngineError&) {
  }
  try {
    C->UpgradeTable();
  } catch (const EPELDANEngineError&) {
  }
  TDataCursor::Destroy(C);
  for (const std::string* Ext :
       {&E.TableDataExtension, &E.TableIndexExtension, &E.TableBlobExtension,
        &E.TableDataUpgradeExtension, &E.TableIndexUpgradeExtension})
    Remove(Base + *Ext);
  // Files of an upgrade that stopped half-way.
  for (int N = 0; N < 4; ++N)
    for (const std::string* Ext : {&E.TableDataTempExtension, &E.TableIndexTempExtension})
      Remove(Folder().Path() + "Temp" + std::to_string(N) + *Ext);
  return 0;
}
