#pragma once
// Fixture of the record editing and index tests: tables made through a cursor, and a census of
// what their indexes hold.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/cursor/tests/RowTestUtil.h"

namespace peldan::cursortest {

// ID (primary) and a name under a second index.
inline TTableDefinition IndexedLoanTable() {
  TTableDefinition T = AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 40)}, {1});
  T.SecondaryIndexCount = 1;
  T.Indexes[1] = Key({2}, false, "ByName");
  return T;
}

inline std::string FileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Every record in use is in the active index under its key, and the index holds nothing else.
inline void ExpectActiveIndexCensus(TDataCursor& C) {
  const auto Records = RecordsInUse(C);
  EXPECT_EQ(C.Table->GetRecordCount(), Records.size());
  const uint32_t Root = C.GetRootPage();
  if (Records.empty()) {
    EXPECT_EQ(Root, 0u);
    return;
  }
  ASSERT_NE(Root, 0u);
  EXPECT_TRUE(C.VerifyIndexPage(Root, nullptr, uint32_t(Records.size())));
  for (const auto& [Slot, Bytes] : Records) {
    std::vector<uint8_t> Key(RangeKeySize);
    C.BuildKey(Bytes.data(), Key.data());
    EXPECT_TRUE(C.FindRecordKeyInIndex(Key.data(), Slot)) << "slot " << Slot;
  }
}

// The same for every index of the table; the cursor ends on the primary index.
inline void ExpectCensus(TDataCursor& C) {
  for (int I = 0; I <= C.Table->GetIndexCount(); ++I) {
    SCOPED_TRACE("index " + std::to_string(I));
    C.SetIndexNumber(uint8_t(I));
    ExpectActiveIndexCensus(C);
  }
  C.SetIndexNumber(0);
}

// Through C, a cursor other than the one under test: the record whose field 1 holds Id gets A
// in field 2.
inline void ModifyFieldTwoOf(TDataCursor& C, int32_t Id, int32_t A) {
  std::vector<uint8_t> R(C.RecordSize), Search(C.RecordSize);
  C.SetField(1, Search.data(), false, false, &Id);
  ASSERT_TRUE(C.Find(false, Search.data(), 0, false, 0, R.data()));
  C.SetField(2, R.data(), false, false, &A);
  C.ModifyRecord(R.data());
}

class EditTest : public CursorTest {
 protected:
  // The table made through an exclusive cursor, then opened shared.
  TDataCursor* Make(const std::string& Name, TTableDefinition T) {
    TDataCursor* Creator = CursorOn(Name, false);
    Creator->Exclusive = true;
    Creator->CreateTable(T);
    TDataCursor::Destroy(Creator);
    return CursorOn(Name);
  }
};

}  // namespace peldan::cursortest
