#pragma once
// What a server sends of a table when a cursor on it opens, made from a real in-memory table,
// and a cursor state, for the scripted-server tests.

#include <cstring>
#include <vector>

#include "engine/server/tests/FakeServer.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/tests/SharingTableUtil.h"

namespace peldan::testing {

// The header block of a table of one Integer field with one secondary index, as a server sends
// it, made from a real in-memory table.
struct TTableImage {
  std::vector<TBytes> Params;
  uint32_t LastAutoInc = 0;
  uint32_t RecordSize = 0;
};

inline TTableImage TableImage(TDataEngine& Engine, uint8_t ReadOnly, bool WithBlob = false) {
  TDataSession Local(Engine);
  TDataDirectory Folder(&Local, "Memory", "Memory");
  TTableCreation Creation =
      WithBlob ? testing_sharing::BlobTable() : testing_sharing::IntegerTable();
  Creation.LastAutoIncValue = 41;
  TIndexDefinition Second;
  Second.SetName("ByN");
  Second.SetFieldCount(1);
  Second.SetFieldNumber(1, 1);
  Second.SetUnique(true);
  Second.SetKeyLength(5);  // the Integer's 4 key bytes and its null flag
  Creation.SecondaryIndexes.push_back(Second);
  TDataTable* T = Folder.CreateTable("Debtors", false, Creation);
  TTableImage Image;
  Image.LastAutoInc = T->GetLastAutoIncValue();
  Image.RecordSize = T->GetRecordSize();
  TBytes Header(512);
  std::memcpy(Header.data(), &T->GetDataHeader(), 512);
  Image.Params = {P8(ReadOnly), P8(0), Header, PText("")};
  for (uint32_t I = 1; I <= T->GetFieldCount(); ++I) {
    TBytes D(768);
    std::memcpy(D.data(), T->GetFieldDefinition(I), 768);
    Image.Params.push_back(D);
  }
  const auto& IndexHeader = T->GetIndexHeader();
  Image.Params.emplace_back(IndexHeader.begin(), IndexHeader.end());
  for (int Slot = 0; Slot <= T->GetIndexCount(); ++Slot) {
    const auto& B = T->GetIndexDefinition(Slot).Bytes;
    Image.Params.emplace_back(B.begin(), B.end());
  }
  const auto& Text = T->GetIndexDefinition(kTextIndexSlot).Bytes;
  Image.Params.emplace_back(Text.begin(), Text.end());
  TBytes Blob(512);
  T->GetBlobHeader(Blob.data());
  Image.Params.push_back(Blob);
  Folder.CloseTable(T, true, false, false, false);
  return Image;
}

// A cursor state: record 3 of 7 visible, 9 slots, auto-increment 55, 8 records, its bookmark.
inline std::vector<TBytes> CursorState(uint32_t Records = 8) {
  double Updated = 46001.25;
  TBytes Date(8);
  std::memcpy(Date.data(), &Updated, 8);
  return {P32(3), P32(5), P32(7), P32(9), P32(55), Date, P32(Records), P32(5), P8(0), P8(0)};
}

}  // namespace peldan::testing
