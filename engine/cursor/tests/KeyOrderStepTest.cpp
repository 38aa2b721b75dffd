// A reader stepping through a table in key order while another cursor of the table deletes and
// appends between its steps: it goes on from the last key it read, never past an unread record
// nor back onto one it read.
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/tests/EditTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

TTableDefinition Numbers() {
  return AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 20)}, {1});
}

class KeyOrderStepTest : public EditTest {
 protected:
  static void Append(TDataCursor& C, int32_t ID) {
    TRow R = NewRow(C);
    Put<int32_t>(C, R, "ID", ID);
    PutText(C, R, "NAME", "n" + std::to_string(ID));
    C.AppendRecord(R.data());
  }
  static void Delete(TDataCursor& C, int32_t ID) {
    TRow Key = NewRow(C);
    Put<int32_t>(C, Key, "ID", ID);
    TRow R(C.RecordSize + 8u, 0);
    ASSERT_TRUE(C.FindRecordKey(Key.data(), R.data())) << ID;
    C.DeleteRecord(R.data());
  }
};

TEST_F(KeyOrderStepTest, AReaderGoesOnFromItsLastKeyWhateverWasDeletedOrAddedMeanwhile) {
  struct TCase {
    const char* Name;
    int32_t Rows;       // IDs 10, 20, ... Rows * 10
    int32_t Read;       // records read before the writer's turn
    int32_t From, To;   // IDs deleted, every tenth in the range (none: From > To)
    int32_t AddBefore;  // IDs appended below every ID read so far (1, 2, ...)
  } Cases[] = {
      {"the record read", 20, 3, 30, 30, 0},
      {"the record after it", 20, 3, 40, 40, 0},
      {"the read and the next", 20, 3, 30, 40, 0},
      {"records before it", 20, 3, 10, 20, 0},
      {"the rest of the table", 20, 3, 30, 200, 0},
      {"the read record of a deep tree", 1200, 600, 6000, 6000, 0},
      {"its whole leaf and beyond", 1200, 600, 4000, 9000, 0},
      {"the read record, keys added before it", 1200, 600, 6000, 6000, 800},
  };
  for (const bool Detect : {true, false})
    for (const bool Runs : {false, true})
      for (const TCase& T : Cases) {
        SCOPED_TRACE(std::string(T.Name) + (Detect ? "" : ", no change detection") +
                     (Runs ? ", in runs" : ""));
        TDataCursor* W = Make("Numbers", Numbers());
        for (int32_t I = 1; I <= T.Rows; ++I) Append(*W, I * 10);
        TDataCursor* C = CursorOn("Numbers");
        C->NoChangeDetection = !Detect;
        C->SetToBegin();
        std::vector<uint8_t> R(C->RecordSize + 8u);
        std::vector<int32_t> Got;
        for (int32_t I = 0; I < T.Read; ++I) {
          ASSERT_EQ(C->GetNextRecord(R.data()), PELDAN_NONE);
          Got.push_back(Get<int32_t>(*C, R.data(), "ID"));
        }
        std::set<int32_t> Deleted;
        for (int32_t ID = T.From; ID <= T.To; ID += 10) {
          Delete(*W, ID);
          Deleted.insert(ID);
        }
        for (int32_t ID = 1; ID <= T.AddBefore; ++ID) Append(*W, -ID);
        if (Runs) {
          // Runs of a few records, as a joined SELECT reads its tables.
          constexpr uint32_t Each = 7;
          std::vector<uint8_t> Records(size_t(Each) * C->RecordSize);
          uint32_t Physical[Each];
          for (uint32_t Count = Each; Count == Each;) {
            Count = C->GetNextRecords(Records.data(), Each, Physical);
            for (uint32_t K = 0; K < Count; ++K)
              Got.push_back(Get<int32_t>(*C, Records.data() + size_t(K) * C->RecordSize, "ID"));
          }
        } else {
          while (C->GetNextRecord(R.data()) == PELDAN_NONE)
            Got.push_back(Get<int32_t>(*C, R.data(), "ID"));
        }
        // A reader whose own record went stands on the first key above it, and steps on from
        // there: that record is passed over.
        std::vector<int32_t> Wanted;
        bool Pass = Deleted.count(T.Read * 10) != 0;
        for (int32_t I = 1; I <= T.Rows; ++I) {
          if (I <= T.Read) {
            Wanted.push_back(I * 10);
          } else if (!Deleted.count(I * 10)) {
            if (!Pass) Wanted.push_back(I * 10);
            Pass = false;
          }
        }
        EXPECT_EQ(Got, Wanted);
        TDataCursor::Destroy(C);
        TDataCursor::Destroy(W);
        Folder->DeleteTable("Numbers");
      }
}

}  // namespace
}  // namespace peldan
