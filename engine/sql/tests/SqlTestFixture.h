#pragma once
// A fresh database folder with the SQL engine installed, and helpers to run statements on it.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/tests/FolderTestFixture.h"

namespace peldan::sqltest {

// The engine error of a call: its code and its text after "PELDAN Engine Error # <code> ";
// code 0 and an empty text when the call succeeds.
template <class F>
std::pair<uint16_t, std::string> ErrorOf(F&& Call) {
  try {
    Call();
  } catch (const EPELDANEngineError& E) {
    std::string Text = E.what();
    const std::string Prefix = "PELDAN Engine Error # " + std::to_string(E.ErrorCode) + " ";
    if (Text.rfind(Prefix, 0) == 0) Text.erase(0, Prefix.size());
    return {E.ErrorCode, Text};
  }
  return {0, {}};
}

class SqlTest : public testing_sharing::FolderTest {
 protected:
  void SetUp() override { InstallSQLEngine(); }

  TLocalQueryStatement* NewStatement() {
    auto* S = dynamic_cast<TLocalQueryStatement*>(TQueryStatement::Create(Folder.get()));
    EXPECT_NE(S, nullptr);
    return S;
  }
  // Prepares and runs one statement on a new handle, which is freed again; returns the plan.
  std::string Run(const std::string& SQL, bool WantPlan = false, int Line = 1, int Column = 1) {
    TLocalQueryStatement* S = NewStatement();
    struct TFree {
      TLocalQueryStatement* S;
      ~TFree() { TQueryStatement::Destroy(S); }
    } Free{S};
    S->PrepareStatement(SQL, Line, Column);
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    S->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, WantPlan, Plan, false, false, false);
    return Plan;
  }
  std::string DatabaseText() const { return Folder->GetDatabaseName(); }
};

}  // namespace peldan::sqltest
