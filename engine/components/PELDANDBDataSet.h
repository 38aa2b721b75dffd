#pragma once
// A dataset bound to a database component by name. While it needs the database for any reason
// (its open cursor, a table operation, a definitions refresh, a provider transaction) it holds
// one reference on it, which connects the database and starts its session.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/PELDANDataSet.h"

namespace peldan {

class TDataCursor;
class TPELDANDatabase;
class TPELDANParams;
class TPELDANQuery;
class TStream;
class TPELDANSession;

// Why a dataset holds its database; bit n of the flags is reason n.
enum TDatabaseFlag : int {
  dbfOpened = 0,
  // A query prepared outside a run keeps its statement's folder open.
  dbfPrepared = 1,
  dbfTableOperation = 3,
  dbfFieldDefs = 4,
  dbfIndexDefs = 5,
  dbfProvider = 6
};

class TPELDANDBDataSet : public TPELDANDataSet {
 public:
  explicit TPELDANDBDataSet(TComponent* Owner) : TPELDANDataSet(Owner) {}
  ~TPELDANDBDataSet() override;
  std::string_view ClassName() const override { return "TPELDANDBDataSet"; }

  const std::string& DatabaseName() const { return FDatabaseName; }
  // Paths keep "/": a "\" becomes "/". Only while closed and not holding the database.
  void SetDatabaseName(std::string_view Value);
  const std::string& SessionName() const { return FSessionName; }
  void SetSessionName(std::string_view Value);
  // nullptr while no reason holds it.
  TPELDANDatabase* Database() const { return FDatabase; }
  uint16_t DatabaseFlags() const { return FDatabaseFlags; }

  // Sets or clears one reason; the first opens the database, the last gives it back. Flags 16
  // and above are never held. Answers the flag's previous value.
  virtual bool SetDatabaseFlag(int Flag, bool Value);
  // The database disconnects: the dataset closes.
  virtual void CloseForDisconnect();
  // A database component made before its session still hangs on the default session: it moves
  // to the session it names before the dataset opens.
  void EnsureDatabaseLinked();

  // ---- delimited text and streams, on the cursor the table or query gives. FieldNames
  // nullptr: every field; a name the cursor lacks raises 9985. With WithHeaders an import
  // takes its fields from the file's first line.
  void ImportFromFile(TDataCursor& Cursor, std::string_view FileName, char Delimiter,
                      bool WithHeaders, const std::vector<std::string>* FieldNames,
                      std::string_view DateFormat, std::string_view TimeFormat,
                      char DecimalSeparator);
  void ExportToFile(TDataCursor& Cursor, std::string_view FileName, char Delimiter,
                    bool WithHeaders, const std::vector<std::string>* FieldNames,
                    std::string_view DateFormat, std::string_view TimeFormat,
                    char DecimalSeparator);
  // The stream from position 0 to its end, appended as plain records.
  void LoadRecordsFromStream(TDataCursor& Cursor, TStream& Stream);
  // The stream is replaced by the cursor's records.
  void SaveRecordsToStream(TDataCursor& Cursor, TStream& Stream);

  // ---- provider support
  char ProviderGetQuoteChar() const { return '"'; }
  bool ProviderIsSqlBased() const { return false; }
  bool ProviderInTransaction() const;
  void ProviderStartTransaction();
  void ProviderEndTransaction(bool Commit);
  // Runs SQL on the database with a copy of Params; with ResultSet, through a new query left in
  // it (open on the result of a final SELECT). Answers the rows affected.
  uint32_t ProviderExecuteStatement(std::string_view SQL, const TPELDANParams* Params,
                                    std::unique_ptr<TPELDANQuery>* ResultSet);

 protected:
  void OpenCursor(bool InfoQuery) override;
  void CloseCursor() override;
  // A query drops its prepared statement before its database or session changes.
  virtual void Unprepare() {}

 private:
  void DatabaseDisconnecting();

  uint16_t FDatabaseFlags = 0;
  bool FDisconnecting = false;
  TPELDANDatabase* FDatabase = nullptr;
  std::string FDatabaseName;
  std::string FSessionName;
};

}  // namespace peldan
