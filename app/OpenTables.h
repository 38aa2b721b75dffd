#pragma once
// Tables are opened around each piece of work and closed again, also after an error.
#include <initializer_list>
#include <vector>

#include "engine/components/PELDANTable.h"

namespace tessary {

class TOpenTables {
 public:
  explicit TOpenTables(std::initializer_list<peldan::TPELDANTable*> tables) {
    for (peldan::TPELDANTable* t : tables) {
      t->Open();
      open_.push_back(t);
    }
  }
  // A close that fails while another error is on its way is dropped: that first error is the
  // one to see.
  ~TOpenTables() {
    for (peldan::TPELDANTable* t : open_) try {
        t->Close();
      } catch (...) {
      }
  }
  TOpenTables(const TOpenTables&) = delete;
  TOpenTables& operator=(const TOpenTables&) = delete;
  // The normal end: errors of the close reach the caller.
  void Close() {
    std::vector<peldan::TPELDANTable*> open;
    open.swap(open_);
    for (peldan::TPELDANTable* t : open) t->Close();
  }

 private:
  std::vector<peldan::TPELDANTable*> open_;
};

}  // namespace tessary
