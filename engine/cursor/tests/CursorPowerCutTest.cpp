// Tables whose writes were not synced when the power went: what the next open finds, reads and
// verifies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Keys.h"

namespace peldan {
namespace {

using namespace cursortest;

// ID (primary) and a name under a second index.
TTableDefinition LoanTable() {
  TTableDefinition T = AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 40)}, {1});
  T.SecondaryIndexCount = 1;
  T.Indexes[1] = Key({2}, false, "ByName");
  return T;
}

class CursorPowerCutTest : public EditTest {
 protected:
  // Records with IDs 10, 20, .. and names "borrower 1", "borrower 2", ..
  void MakeLoans(int32_t Count) {
    TDataCursor* C = Make("Loans", LoanTable());
    for (int32_t I = 1; I <= Count; ++I) {
      TRow R = NewRow(*C);
      Put<int32_t>(*C, R, "ID", I * 10);
      PutText(*C, R, "NAME", "borrower " + std::to_string(I));
      C->AppendRecord(R.data());
    }
    TDataCursor::Destroy(C);
  }
  // The IDs a walk of the table meets, by index slot (NaturalOrderIndex: record order), and
  // the error that ended it, if any.
  std::pair<std::vector<int32_t>, uint16_t> Walk(uint8_t Index) {
    TDataCursor* C = CursorOn("Loans");
    std::vector<int32_t> IDs;
    const uint16_t Code = ErrorCodeOf([&] {
      C->SetIndexNumber(Index);
      C->SetToBegin();
      TRow R(C->RecordSize + 8u, 0);
      while (C->GetNextRecord(R.data()) == PELDAN_NONE)
        IDs.push_back(Get<int32_t>(*C, R.data(), "ID"));
    });
    TDataCursor::Destroy(C);
    return {IDs, Code};
  }
};

// A power cut kept the header that counts six appends but not the last two slots: the open cuts
// the table to the four records there and notes it; the count and a walk in record order answer
// with those four, a walk by an index never shows another row (its entries past the end are index
// damage), and a verify reports the index that still holds the lost records' keys.
TEST_F(CursorPowerCutTest, ATableCutAtOpenReadsItsRecordsAndItsVerifyReportsTheIndex) {
  MakeLoans(6);
  const std::filesystem::path Data = Dir / "Loans.dat";
  TDataCursor* Probe = CursorOn("Loans");
  const uint64_t Slot5 =
      Probe->Table->DataFile().DataOffset() + 4 * uint64_t(Probe->Table->GetRecordSize());
  TDataCursor::Destroy(Probe);
  Folder.reset();
  std::filesystem::resize_file(Data, Slot5 + 3);
  GetEngine().TakeCrashRepairs();
  Folder = NewFolder();

  TDataCursor* C = CursorOn("Loans");
  EXPECT_EQ(C->GetRecordCount(), 4u);
  TDataCursor::Destroy(C);
  const std::vector<std::string> Notes = GetEngine().TakeCrashRepairs();
  ASSERT_EQ(Notes.size(), 1u);
  EXPECT_NE(Notes[0].find("table Loans was cut from 6 to 4 records"), std::string::npos)
      << Notes[0];
  EXPECT_EQ(std::filesystem::file_size(Data), Slot5);

  const std::vector<int32_t> Kept{10, 20, 30, 40};
  EXPECT_EQ(Walk(NaturalOrderIndex), std::make_pair(Kept, uint16_t(0)));
  for (const uint8_t Index : {0, 1}) {
    SCOPED_TRACE("walk by index " + std::to_string(Index));
    const auto [IDs, Code] = Walk(Index);
    EXPECT_TRUE(Code == 0 || Code == PELDAN_INDEXCORRUPT) << Code;
    EXPECT_EQ(IDs, std::vector<int32_t>(Kept.begin(), Kept.begin() + std::ptrdiff_t(IDs.size())));
  }

  TDataCursor* V = CursorOn("Loans", false);
  V->Exclusive = true;
  std::vector<std::string> Log;
  V->SetLogCallback([&](const std::string& L) { Log.push_back(L); });
  EXPECT_FALSE(V->RepairTable(true));
  EXPECT_GT(Log.size(), 2u) << testing::PrintToString(Log);
  TDataCursor::Destroy(V);
}

}  // namespace
}  // namespace peldan
