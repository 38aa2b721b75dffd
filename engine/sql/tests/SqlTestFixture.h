#pragma once
// A fresh database folder with the SQL engine installed, and helpers to run statements on it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/tests/FolderTestFixture.h"

namespace peldan::sqltest {

// Free what a test made when its scope ends, however it ends.
struct TFreeStatement {
  TLocalQueryStatement* S;
  ~TFreeStatement() { TQueryStatement::Destroy(S); }
};
struct TFreeCursor {
  TDataCursor* C;
  ~TFreeCursor() { TDataCursor::Destroy(C); }
};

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

// The percents a statement over Rows rows reports with Steps progress steps: row N of Rows
// reports N * 100 / Rows rounded down once it is a step past the last one reported; the end
// reports 100 unless the last row did.
inline std::vector<uint16_t> ExpectedPercents(int Rows, uint16_t Steps) {
  const int Step = Steps == 0 ? 100 : 100 / Steps;
  std::vector<uint16_t> Expected;
  int Last = -1;
  for (int N = 1; N <= Rows; ++N) {
    const int Percent = N * 100 / Rows;
    if (Percent < Last + Step) continue;
    Expected.push_back(uint16_t(Percent));
    Last = Percent;
  }
  if (Last != 100) Expected.push_back(100);
  return Expected;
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
    TFreeStatement Free{S};
    S->PrepareStatement(SQL, Line, Column);
    TDataCursor* Cursor = nullptr;
    std::string Plan;
    S->ExecuteStatement(Cursor, 0, nullptr, nullptr, 0, WantPlan, Plan, false, false, false);
    return Plan;
  }
  std::string DatabaseText() const { return Folder->GetDatabaseName(); }
  // Runs a prepared statement with one parameter: Param holds its null byte and value, typed
  // by D. Returns the result cursor.
  static TDataCursor* ExecuteWithParameter(TLocalQueryStatement& S, const TFieldDefinition& D,
                                           const uint8_t* Param, uint32_t Size,
                                           bool WantPlan = false) {
    TDataCursor* C = nullptr;
    std::string Plan;
    S.ExecuteStatement(C, 1, &D, Param, Size, WantPlan, Plan, false, false, false);
    EXPECT_NE(C, nullptr);
    return C;
  }
  // Runs a prepared statement whose parameters are the whole numbers Values, none NULL.
  static TDataCursor* ExecuteWithWholeNumbers(TLocalQueryStatement& S,
                                              const std::vector<int32_t>& Values) {
    std::vector<TFieldDefinition> D(Values.size());
    std::vector<uint8_t> Params(Values.size() * 5, 0);
    for (std::size_t I = 0; I < Values.size(); ++I) {
      D[I].DataType = dtInteger;
      D[I].PhysicalSize = 4;
      D[I].Offset = static_cast<uint16_t>(I * 5);
      Params[I * 5] = 1;
      std::memcpy(&Params[I * 5 + 1], &Values[I], 4);
    }
    TDataCursor* C = nullptr;
    std::string Plan;
    S.ExecuteStatement(C, uint32_t(Values.size()), D.data(), Params.data(), uint32_t(Params.size()),
                       false, Plan, false, false, false);
    EXPECT_NE(C, nullptr);
    return C;
  }
  // Appends Rows records to Table in one transaction, faster than as many INSERTs: record Id
  // (from 1) has the whole numbers Values(Id) in its fields from the first; none is a NULL.
  void AppendWholeNumberRows(
      const std::string& Table, int32_t Rows,
      const std::function<std::vector<std::optional<int32_t>>(int32_t)>& Values) {
    Folder->StartTransaction(nullptr);
    {
      TDataCursor* W = TDataCursor::Create(Folder.get());
      TFreeCursor Free{W};
      W->SetTableName(Table);
      W->Open();
      std::vector<uint8_t> Record(W->RecordSize, 0);
      for (int32_t Id = 1; Id <= Rows; ++Id) {
        W->SetDefaultValues(Record.data());
        const std::vector<std::optional<int32_t>> Fields = Values(Id);
        for (std::size_t F = 0; F < Fields.size(); ++F)
          if (Fields[F]) W->SetField(uint32_t(F + 1), Record.data(), false, false, &*Fields[F]);
        W->AppendRecord(Record.data(), false);
      }
    }
    Folder->Commit(true, true);
  }
  // A result's rows from its first, the first Columns cells of each as Text reads them.
  template <class TText>
  static std::vector<std::vector<std::string>> ResultRows(TDataCursor& C, uint32_t Columns,
                                                          TText&& Text) {
    std::vector<std::vector<std::string>> Rows;
    std::vector<uint8_t> Record(C.RecordSize + 8, 0);
    C.SetToBegin();
    while (C.GetNextRecord(Record.data()) == 0) {
      std::vector<std::string>& Row = Rows.emplace_back();
      for (uint32_t F = 1; F <= Columns; ++F) Row.push_back(Text(C, F, Record.data()));
    }
    return Rows;
  }
};

}  // namespace peldan::sqltest
