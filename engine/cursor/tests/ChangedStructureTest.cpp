// A table whose structure changed below a live cursor (a copy of the table with one more field
// put over its files, as a restore of a newer copy does): the cursor holding the old layout is
// refused, saying so, and writes no record in it; a cursor opened afterwards works with the new
// layout, and the table verifies clean.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/support/tests/SystemCallFaults.h"

namespace peldan {
namespace {

using namespace cursortest;

class ChangedStructureTest : public EditTest {
 protected:
  // ID and NAME, and with Wider a third field.
  static TTableDefinition Loans(bool Wider) {
    std::vector<TFieldDefinition> Fields{Def("ID", dtInteger, 0, true), Def("NAME", dtString, 40)};
    if (Wider) Fields.push_back(Def("NOTE", dtString, 20));
    return AppTable(Fields, {1});
  }
  static void Append(TDataCursor& C, int32_t Id) {
    TRow R = NewRow(C);
    Put<int32_t>(C, R, "ID", Id);
    PutText(C, R, "NAME", "borrower " + std::to_string(Id));
    C.AppendRecord(R.data());
  }
  static std::set<int32_t> Ids(TDataCursor& C) {
    std::set<int32_t> Found;
    C.SetToBegin();
    TRow R(C.RecordSize + 8u, 0);
    while (C.GetNextRecord(R.data()) == PELDAN_NONE) Found.insert(Get<int32_t>(C, R.data(), "ID"));
    return Found;
  }
  // The newer copy: the table with one more field and rows 101 to 103, in a folder beside.
  std::string WiderCopyBeside() {
    const std::string Copy = Dir / "copy";
    std::filesystem::create_directories(Copy);
    TDataDirectory Beside(&Session, Copy, "Cases");
    TDataCursor* Creator = CursorOn("Loans", false, &Beside);
    Creator->Exclusive = true;
    TTableDefinition Wider = Loans(true);
    Creator->CreateTable(Wider);
    TDataCursor::Destroy(Creator);
    TDataCursor* C = CursorOn("Loans", true, &Beside);
    for (int32_t Id : {101, 102, 103}) Append(*C, Id);
    TDataCursor::Destroy(C);
    return Copy;
  }
  // The copy's files over the table's.
  void PutOver(const std::string& Copy) {
    for (const auto& E : std::filesystem::directory_iterator(Copy))
      if (E.path().stem() == "Loans")
        std::filesystem::copy_file(E.path(), Dir / E.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
  }
};

TEST_F(ChangedStructureTest, ACursorOfTheOldLayoutIsRefusedAndANewOneTakesTheNew) {
  const std::string Copy = WiderCopyBeside();
  TDataCursor* Old = Make("Loans", Loans(false));
  Append(*Old, 1);
  const uint32_t OldFields = Old->FieldCount;
  PutOver(Copy);
  // Every write and every read of the old cursor is refused, not only the first.
  std::string Table;
  for (int Try = 0; Try < 2; ++Try) {
    const uint16_t Code = ErrorCodeOf([&] { Append(*Old, 2 + Try); }, &Table);
    EXPECT_EQ(Code, PELDAN_KEYORRECDELETED);
    EXPECT_EQ(Table, "Loans");
  }
  EXPECT_EQ(ErrorCodeOf([&] { Ids(*Old); }), PELDAN_KEYORRECDELETED);
  try {
    Append(*Old, 9);
  } catch (const std::exception& E) {
    EXPECT_NE(std::string(E.what()).find("structure"), std::string::npos) << E.what();
  }
  TDataCursor* New = CursorOn("Loans");
  EXPECT_EQ(New->FieldCount, OldFields + 1);
  EXPECT_EQ(Ids(*New), (std::set<int32_t>{101, 102, 103}));
  Append(*New, 104);
  EXPECT_EQ(Ids(*New), (std::set<int32_t>{101, 102, 103, 104}));
  TDataCursor::Destroy(Old);
  TDataCursor::Destroy(New);
  // A new folder object, as a new process, finds the rows of the new layout only.
  TDataDirectory Fresh(&Session, Dir.Path(), "Cases");
  TDataCursor* Check = CursorOn("Loans", true, &Fresh);
  EXPECT_EQ(Ids(*Check), (std::set<int32_t>{101, 102, 103, 104}));
  TDataCursor::Destroy(Check);
  TDataCursor* V = CursorOn("Loans", false, &Fresh);
  V->Exclusive = true;
  std::vector<std::string> Log;
  V->SetLogCallback([&](const std::string& L) { Log.push_back(L); });
  EXPECT_TRUE(V->RepairTable(true)) << testing::PrintToString(Log);
  TDataCursor::Destroy(V);
}

// The same copy put over the table, and then a handle of the folder found dead before the old
// cursor's next write: the files open afresh with the new structure, and the old cursor is
// still refused rather than writing records in its old layout.
TEST_F(ChangedStructureTest, ACursorOfTheOldLayoutIsRefusedAfterTheFoldersFilesOpenedAfresh) {
  const std::string Copy = WiderCopyBeside();
  TDataCursor* Old = Make("Loans", Loans(false));
  Append(*Old, 1);
  PutOver(Copy);
  {
    // The first look at the table's files after the copy meets their handle dead.
    ostest::TSystemCallFaults Faults;
    Faults.Arm(ostest::TSystemCallFaults::TCall::Pread, "Loans.dat", 1, ENOTCONN);
    EXPECT_NE(ErrorCodeOf([&] { Append(*Old, 2); }), 0);
    EXPECT_EQ(Faults.Failed(), 1);
  }
  for (int Try = 0; Try < 2; ++Try)
    EXPECT_EQ(ErrorCodeOf([&] { Append(*Old, 3 + Try); }), PELDAN_KEYORRECDELETED);
  TDataCursor::Destroy(Old);
  TDataDirectory Fresh(&Session, Dir.Path(), "Cases");
  TDataCursor* Check = CursorOn("Loans", true, &Fresh);
  EXPECT_EQ(Ids(*Check), (std::set<int32_t>{101, 102, 103}));
  TDataCursor::Destroy(Check);
}

}  // namespace
}  // namespace peldan
