#pragma once
// The server procedure "Echo" of the test servers: it reports 0, 50 and 100 % and then returns
// its inputs, BLOB bytes included; when the client aborts it stops and returns nothing.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/DataFile.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineHooks.h"
#include "engine/support/BlobCopy.h"
#include "engine/support/DataTypes.h"

namespace peldan::testing_server {

// What the calls of Echo came to, when the hook's data points at one.
struct TEchoCounts {
  std::atomic<int> Started{0};
  std::atomic<int> Aborted{0};
  std::atomic<int> Finished{0};
};

inline void EchoProcedure(void* Data, TDataSession* Session, const std::string& Name,
                          const TServerProcedureInput& In, TServerProcedureOutput& Out) {
  auto* Counts = static_cast<TEchoCounts*>(Data);
  if (Name != "Echo") return;
  if (Counts) ++Counts->Started;
  for (const uint16_t Percent : {0, 50, 100}) {
    bool Abort = false;
    if (Session->OnRemoteProcedureProgress)
      Session->OnRemoteProcedureProgress("Echo", Percent, Abort);
    if (Abort) {
      if (Counts) ++Counts->Aborted;
      return;
    }
  }
  if (Counts) ++Counts->Finished;
  if (In.Count == 0 || !In.Record) return;
  Out.Count = In.Count;
  Out.Definitions.resize(In.Count * sizeof(TFieldDefinition));
  std::memcpy(Out.Definitions.data(), In.Definitions, Out.Definitions.size());
  // The server laid the inputs into a record just large enough for every definition.
  uint32_t Size = 0;
  for (uint16_t I = 0; I < In.Count; ++I)
    Size = std::max<uint32_t>(Size, In.Definitions[I].Offset + In.Definitions[I].PhysicalSize + 1);
  Out.Record.assign(In.Record, In.Record + Size);
  for (uint16_t I = 0; I < In.Count; ++I) {
    const TFieldDefinition& D = In.Definitions[I];
    if (D.DataType != dtBlob || !In.Record[D.Offset]) continue;
    uint32_t Handle = 0;
    std::memcpy(&Handle, In.Record + D.Offset + 5, 4);
    const auto* Copy = TSafeObject::FromHandle<TBlobCopy>(Handle);
    Out.Blobs.push_back(Copy ? Copy->Bytes : std::vector<uint8_t>{});
  }
}

}  // namespace peldan::testing_server
