#pragma once
// How the data module's code reaches a table component: bound to the database "PELDANDatabase1"
// by its data file name, and open only for the work at hand.
#include <string>
#include <string_view>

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

}  // namespace tessary
