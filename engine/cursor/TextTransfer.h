#pragma once
// What a remote cursor sends the server to import or export a delimited text file: the server
// runs the transfer on its own cursor, against a file on its side.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/DataFile.h"

namespace peldan {

struct TTextTransfer {
  std::string FileName;
  char Delimiter = ',';
  // The columns in file order; an import with Headers may give none.
  std::vector<TFieldDefinition> Fields;
  std::string DateFormat;
  std::string TimeFormat;
  char DecimalSeparator = '.';
  bool Headers = false;
  // Whether the server is to send progress back; a server never transfers in memory.
  bool Progress = false;
};

}  // namespace peldan
