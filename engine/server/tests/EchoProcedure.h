#pragma once
// The server procedure "Echo" of the test servers: it reports 0, 50 and 100 % and then returns
// its inputs, BLOB bytes included; when the client aborts it stops and returns nothing. Also the
// caller's side: parameter sets and the check that what came back is what went.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/RemoteSession.h"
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

using TBytes = std::vector<uint8_t>;

// A parameter record as a caller lays it out: values one after the other, BLOBs by handle.
struct TParamSet {
  std::vector<TFieldDefinition> Definitions;
  TBytes Record;
  std::vector<std::unique_ptr<TBlobCopy>> Copies;
  // The bytes of each BLOB that has a value, in field order.
  std::vector<TBytes> BlobBytes;

  TFieldDefinition& Add(uint8_t Type, uint16_t Size) {
    TFieldDefinition D{};
    D.FieldNo = static_cast<uint16_t>(Definitions.size() + 1);
    D.Name.Set("p" + std::to_string(D.FieldNo));
    D.DataType = Type;
    D.PhysicalSize = Size;
    D.Offset = static_cast<uint16_t>(Record.size());
    Record.resize(Record.size() + Size + 1u, 0);
    Definitions.push_back(D);
    return Definitions.back();
  }
  TParamSet& Value(uint8_t Type, const TBytes& Bytes) {
    const TFieldDefinition& D = Add(Type, static_cast<uint16_t>(Bytes.size()));
    Record[D.Offset] = 1;
    std::memcpy(&Record[D.Offset + 1u], Bytes.data(), Bytes.size());
    return *this;
  }
  TParamSet& Null(uint8_t Type, uint16_t Size) {
    Add(Type, Size);
    return *this;
  }
  TParamSet& Blob(const TBytes& Bytes) {
    const TFieldDefinition& D = Add(dtBlob, 8);
    auto Copy = std::make_unique<TBlobCopy>(Bytes);
    const uint32_t Length = static_cast<uint32_t>(Bytes.size()), Handle = Copy->Handle();
    Record[D.Offset] = 1;
    std::memcpy(&Record[D.Offset + 1u], &Length, 4);
    std::memcpy(&Record[D.Offset + 5u], &Handle, 4);
    Copies.push_back(std::move(Copy));
    BlobBytes.push_back(Bytes);
    return *this;
  }
  uint16_t Count() const { return static_cast<uint16_t>(Definitions.size()); }
  void Call(TRemoteSession& R, const std::string& Name, TServerProcedureResult& Out) const {
    R.CallServerProcedure(Name, Count(), Definitions.data(), Record.data(),
                          static_cast<uint32_t>(Record.size()), Out);
  }
};

inline TBytes Int32(int32_t V) {
  TBytes B(4);
  std::memcpy(B.data(), &V, 4);
  return B;
}

inline TBytes Pattern(size_t Size) {
  TBytes B(Size);
  for (size_t I = 0; I < Size; ++I) B[I] = static_cast<uint8_t>(I * 7 + (I >> 9));
  return B;
}

// The outputs are the inputs: the same definitions, the same record apart from the BLOB
// handles, which name copies of the caller's own holding the same bytes.
inline void ExpectEcho(const TParamSet& In, const TServerProcedureResult& Out) {
  ASSERT_EQ(Out.Count, In.Count());
  ASSERT_EQ(Out.Definitions.size(), In.Definitions.size());
  if (!In.Definitions.empty())
    EXPECT_EQ(0, std::memcmp(Out.Definitions.data(), In.Definitions.data(),
                             In.Definitions.size() * sizeof(TFieldDefinition)));
  ASSERT_EQ(Out.Record.size(), In.Record.size());
  TBytes Got = Out.Record, Expected = In.Record;
  size_t Blob = 0;
  for (const TFieldDefinition& D : In.Definitions) {
    if (D.DataType != dtBlob) continue;
    uint32_t Handle = 0;
    std::memcpy(&Handle, &Got[D.Offset + 5u], 4);
    std::memset(&Got[D.Offset + 5u], 0, 4);
    std::memset(&Expected[D.Offset + 5u], 0, 4);
    if (!In.Record[D.Offset]) continue;
    const auto* Copy = TSafeObject::FromHandle<TBlobCopy>(Handle);
    ASSERT_NE(Copy, nullptr) << "BLOB " << Blob;
    ASSERT_LT(Blob, In.BlobBytes.size());
    EXPECT_TRUE(Copy->Bytes == In.BlobBytes[Blob]) << "BLOB " << Blob;
    ++Blob;
  }
  EXPECT_TRUE(Got == Expected);
  EXPECT_EQ(Out.Blobs.size(), In.BlobBytes.size());
}

}  // namespace peldan::testing_server
