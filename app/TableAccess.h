#pragma once
// How the data module's code reaches a table component: bound to the database "PELDANDatabase1"
// by its data file name, and open only for the work at hand.
#include <QDir>
#include <QString>
#include <string>
#include <string_view>

#include "app/TessaryG.h"
#include "engine/components/PELDANTable.h"

namespace tessary {

inline void BindTable(peldan::TPELDANTable& Table, std::string_view Name) {
  Table.Close();
  Table.SetDatabaseName("PELDANDatabase1");
  Table.SetTableName(std::string(Name));
}

// Opens the table for the body and closes it again, also when the body raises.
template <class F>
auto WithOpen(peldan::TPELDANTable& Table, F&& Body) {
  struct TCloser {
    peldan::TPELDANTable& T;
    ~TCloser() {
      try {
        T.Close();
      } catch (...) {
        // The body's own error is the one to report.
      }
    }
  } Closer{Table};
  Table.Open();
  return Body();
}

// A file of the table in DBDir ("SinseiT13", ".dat"), found ignoring ASCII case as the engine
// finds it; empty when there is none.
inline QString FindTableFile(std::string_view Table, const char* Extension) {
  const QString Name = QString::fromUtf8(Table.data(), static_cast<qsizetype>(Table.size())) +
                       QLatin1String(Extension);
  const QStringList Entries = QDir(DBDir).entryList(QDir::Files);
  for (const QString& E : Entries)
    if (E.compare(Name, Qt::CaseInsensitive) == 0) return DBDir + E;
  return QString();
}

inline bool HasTableFile(std::string_view Table, const char* Extension) {
  return !FindTableFile(Table, Extension).isEmpty();
}

}  // namespace tessary
