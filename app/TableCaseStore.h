#pragma once
// The wizard's case store on the application tables: the case header in SinseiT13, its history
// rows in SinseiT32, both reached through the data module's components. Every operation opens
// the tables it uses and closes them before it returns; every write runs in one transaction of
// the database restricted to the two tables, so a failure leaves the stored cases as they were
// and two machines never take one case number. Engine errors pass through unchanged.
#include <cstdint>
#include <optional>
#include <vector>

#include "workbench/CaseStore.h"

namespace peldan {
class TPELDANDatabase;
class TPELDANTable;
}  // namespace peldan

namespace tessary {

// One case of the list: its header and the number of its history rows.
struct TCaseListEntry {
  TStoredCaseHeader Header;
  int32_t RowCount = 0;

  bool operator==(const TCaseListEntry&) const = default;
};

class TTableCaseStore : public ICaseStore {
 public:
  // Not owned; the components must name the database component and the two tables.
  TTableCaseStore(peldan::TPELDANDatabase& Database, peldan::TPELDANTable& Cases,
                  peldan::TPELDANTable& Rows);

  std::optional<TStoredCase> LoadCase(int32_t Code, int32_t Seq) override;
  void SaveCase(const TStoredCase& Case) override;
  void AddCase(TStoredCase& Case) override;
  bool DeleteCase(int32_t Code, int32_t Seq) override;
  TCaseCheck SaveCaseIfUnchanged(const TStoredCase& Case, TStoredCase& Loaded) override;
  TCaseCheck DeleteCaseIfUnchanged(TStoredCase& Loaded) override;
  std::string Folder() const override;
  std::string FailureReason(const std::exception& Error) const override;
  // A damaged or cut application table, which the program's exception handler mends.
  bool NeedsRepair(const std::exception& Error) const override;
  // Deletes a case of the list only while its header and row count are still as listed.
  TCaseCheck DeleteListedCase(const TCaseListEntry& Listed);

  // Copies the case with its rows under the next free number, debtor and creditor names
  // followed by "(コピー)" (cut to their field). The new number, or nullopt when the case is
  // no longer stored (nothing is written then).
  std::optional<int32_t> CopyCase(int32_t Code, int32_t Seq);
  // The cases of the code in key order (by case number) with their row counts.
  std::vector<TCaseListEntry> ListCases(int32_t Code);

 private:
  // Runs Body with both tables open inside a transaction; commits when it returns, rolls back
  // when it raises.
  template <class F>
  auto InTransaction(F&& Body);
  // The number after the highest case of the code (0 when none); the cases table is open.
  int32_t NextCaseNumber(int32_t Code);
  std::optional<TStoredCase> ReadCase(int32_t Code, int32_t Seq);
  // The header and row count of a case; both tables are open.
  std::optional<TCaseListEntry> ReadEntry(int32_t Code, int32_t Seq);
  // Removes the header and the rows; both tables are open.
  bool RemoveCase(int32_t Code, int32_t Seq);
  // Writes the header (edited or appended) and replaces the rows; both tables are open.
  void WriteCase(const TStoredCase& Case);

  peldan::TPELDANDatabase& database_;
  peldan::TPELDANTable& cases_;
  peldan::TPELDANTable& rows_;
};

}  // namespace tessary
