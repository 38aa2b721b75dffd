#pragma once
// Tables for the folder, open-table and backup tests: field lists and records written through the
// open table.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/tests/SharingTestUtil.h"
#include "engine/storage/tests/TableFilesTestUtil.h"

namespace peldan::testing_sharing {

inline constexpr uint8_t IntegerType = 6;
inline constexpr uint8_t StringType = 1;
inline constexpr uint8_t BlobType = 3;

using tabletest::Field;
using tabletest::Layout;

// One Integer field "N".
inline TTableCreation IntegerTable() {
  TTableCreation C;
  C.Fields = Layout({Field("N", IntegerType)});
  C.Settings.IndexPageSize = 1024;
  return C;
}

// An Integer field "N" and a BLOB field "Memo".
inline TTableCreation BlobTable() {
  TTableCreation C;
  C.Fields = Layout({Field("N", IntegerType), Field("Memo", BlobType)});
  C.Settings.IndexPageSize = 1024;
  C.Settings.BlobBlockSize = 512;
  return C;
}

// Appends a record holding V in its Integer field through the table's record buffers.
inline void AppendInteger(TDataTable& T, int32_t V) {
  TRecord* R = T.GetRecordBuffer(nullptr, T.GetPhysicalRecordCount() + 1);
  if (!R) throw std::runtime_error("no record buffer");
  R->SetStatus(0);
  R->SetRecordID(T.NextRecordID());
  R->Data()[25] = 1;
  std::memcpy(R->Data() + 26, &V, 4);
  R->MarkDirty();
  T.IncRecordCount();
  T.ReleaseRecordBuffer(R);
}

inline int32_t ReadInteger(TDataTable& T, uint32_t N) {
  TRecord* R = T.GetRecordBuffer(nullptr, N);
  if (!R) throw std::runtime_error("no record buffer");
  int32_t V;
  std::memcpy(&V, R->Data() + 26, 4);
  T.ReleaseRecordBuffer(R);
  return V;
}

}  // namespace peldan::testing_sharing
