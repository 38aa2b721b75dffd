#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sql/tests/SqlTestFixture.h"

namespace peldan {
namespace {

class JoinProgressTest : public sqltest::SqlTest {
 protected:
  std::vector<uint16_t> Percents;
  static void OnProgress(void* Owner, uint16_t Percent, bool&) {
    static_cast<JoinProgressTest*>(Owner)->Percents.push_back(Percent);
  }
  void Select(const std::string& SQL) {
    TLocalQueryStatement* S = NewStatement();
    sqltest::TFreeStatement Free{S};
    S->SetQueryProgressCallback(this, &JoinProgressTest::OnProgress);
    Percents.clear();
    S->PrepareStatement(SQL, 1, 1);
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    S->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  }
};

// A joined SELECT counts its driver's rows, once however many partners a row has: row N of
// Total reports N * 100 / Total rounded down once it is a step past the last one reported, and
// the end reports 100 unless the last row did.
TEST_F(JoinProgressTest, EachStepIsReportedOncePerDriverRow) {
  for (const int Rows : {1, 3, 7, 101}) {
    const std::string O = "o" + std::to_string(Rows), I = "i" + std::to_string(Rows);
    Run("CREATE TABLE " + O + " (id INTEGER, x INTEGER, PRIMARY KEY (id))");
    Run("CREATE TABLE " + I + " (id INTEGER, x INTEGER, PRIMARY KEY (id))");
    Run("CREATE INDEX " + I + "x ON " + I + " (x)");
    // Outer rows meet none, one or three inner rows.
    for (int N = 1; N <= Rows; ++N)
      Run("INSERT INTO " + O + " VALUES (" + std::to_string(N) + ", " + std::to_string(N % 3) +
          ")");
    Run("INSERT INTO " + I + " VALUES (1, 1)");
    for (int N = 2; N <= 4; ++N) Run("INSERT INTO " + I + " VALUES (" + std::to_string(N) + ", 2)");
    for (const uint16_t Steps : {0, 1, 3, 7, 100, 200}) {
      SCOPED_TRACE(std::to_string(Rows) + " rows, " + std::to_string(Steps) + " steps");
      Session.SetProgressSteps(Steps);
      const std::vector<uint16_t> Expected = sqltest::ExpectedPercents(Rows, Steps);
      Select("SELECT " + O + ".id, " + I + ".id FROM " + O + " LEFT OUTER JOIN " + I + " ON " + O +
             ".x = " + I + ".x NOJOINOPTIMIZE");
      EXPECT_EQ(Percents, Expected);
    }
  }
}

}  // namespace
}  // namespace peldan
