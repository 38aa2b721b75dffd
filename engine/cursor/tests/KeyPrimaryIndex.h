#pragma once
// Keys for tables whose records a test wrote below the cursor. Free of the test framework, so
// that the fuzzers use it too.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"

namespace peldan::cursortest {

// Adds the primary key of every record in use of a table whose records were written below the
// cursor.
inline void KeyPrimaryIndex(TDataDirectory& Folder, const std::string& Name) {
  TDataCursor* C = TDataCursor::Create(&Folder);
  C->SetTableName(Name);
  C->OpenForRepair = true;
  C->Open();
  C->SetIndexNumber(0);
  std::vector<uint8_t> Key(RangeKeySize);
  for (uint32_t N = 1; N <= C->Table->GetPhysicalRecordCount(); ++N) {
    TRecord* R = C->Table->GetRecordBuffer(nullptr, N);
    const bool InUse = R->Status() != TRecord::FreeSlot;
    if (InUse) C->BuildKey(R->Data(), Key.data());
    C->Table->ReleaseRecordBuffer(R);
    if (InUse) C->AddKey(Key.data(), N);
  }
  C->Table->FlushBuffers(false, true, true, false, false);
  TDataCursor::Destroy(C);
}

}  // namespace peldan::cursortest
