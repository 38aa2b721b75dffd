// Reads the table name from arbitrary text: it never reads past the text, and a name it finds
// is never longer than the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/components/ProviderSQL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view SQL(reinterpret_cast<const char*>(Data), Size);
  const std::string Table = peldan::GetTableNameFromSQL(SQL);
  if (Table.size() > SQL.size()) std::abort();
  return 0;
}
