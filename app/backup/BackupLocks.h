#pragma once
// What keeps other users' work and a backup or restore apart, on the engine's own locks.
#include <QString>
#include <memory>
#include <vector>

namespace peldan {
class TPELDANDatabase;
class TPELDANTable;
}  // namespace peldan

namespace tessary {

// A whole-folder transaction of a database component of its own, held while a backup reads
// the table files: writers of every process wait until it ends. Nothing is written in it.
class TFolderTransaction {
 public:
  // Raises the engine's error when the folder cannot be locked.
  explicit TFolderTransaction(const QString& folder);
  ~TFolderTransaction();
  TFolderTransaction(const TFolderTransaction&) = delete;
  TFolderTransaction& operator=(const TFolderTransaction&) = delete;

 private:
  std::unique_ptr<peldan::TPELDANDatabase> database_;
};

// Every table of a folder opened exclusively, so a restore knows nobody uses one.
class TExclusiveTables {
 public:
  TExclusiveTables();
  ~TExclusiveTables();
  TExclusiveTables(const TExclusiveTables&) = delete;
  TExclusiveTables& operator=(const TExclusiveTables&) = delete;

  // False when a table is in use elsewhere (all are closed again then). A table that cannot be
  // opened for another reason (damaged) does not stop a restore, which replaces it.
  bool Open(const QString& folder);
  void Close();

 private:
  std::vector<std::unique_ptr<peldan::TPELDANTable>> tables_;
};

}  // namespace tessary
