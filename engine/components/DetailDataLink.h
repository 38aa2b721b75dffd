#pragma once
// A link through which a dataset follows another one; it names the following dataset.

#include "engine/components/DataLink.h"

namespace peldan {

class TDetailDataLink : public TDataLink {
 public:
  virtual TDataSet* DetailDataSet() const { return nullptr; }
};

}  // namespace peldan
