// Texts of import files and default values, and values read from damaged records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/support/Conversions.h"
#include "engine/support/Keys.h"

// The first four bytes pick types, scale and target size and the rest is the text, so shorter
// inputs are dropped. Return values are ignored: a run only shows that the calls end without a
// crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Reduced to 0..19 so that most byte values do not go to waste; a byte of 45 gives 5.
  const int source = data[0] % 20, target = data[1] % 20;
  const int scale = data[2] % 40;
  const uint16_t targetSize = static_cast<uint16_t>(data[3]);
  std::string text(reinterpret_cast<const char*>(data + 4), size - 4);

  double d;
  int32_t i;
  peldan::TTimeStamp ts;
  peldan::TCurrency c;
  peldan::TryLiteralTextToTimestamp(text, d);
  peldan::TryTextToCurrency(text, c, ',');
  peldan::TryTextToFloat(text, d, '.');
  // Text before the first bar is the format and the rest is the value: "hh:mm|10:30" reads "10:30"
  // with "hh:mm". Without a bar the whole text is read with the fixed format.
  size_t blank = text.find('|');
  std::string format = blank == std::string::npos ? "dd/mm/yy hh:mm AM/PM" : text.substr(0, blank);
  std::string rest = blank == std::string::npos ? text : text.substr(blank + 1);
  peldan::TryTextToDateWithFormat(rest, format, i);
  peldan::TryTextToTimeWithFormat(rest, format, i);
  peldan::TryTextToTimestampWithFormats(rest, format, format, ts);
  (void)peldan::FormatDateTime(format,
                               {static_cast<int32_t>(size * 977), static_cast<int32_t>(size)},
                               *peldan::EngineFormatSettings());

  std::vector<uint8_t> buffer(text.begin(), text.end());
  // Exactly 40 bytes, cut or zero-filled. The source size passed below is still the text's length,
  // so a 60-byte text claims more than the record holds, while buffer.size() gives the true room.
  buffer.resize(40, 0);
  peldan::ConvertFieldValue(source, static_cast<uint16_t>(text.size()), scale, target, targetSize,
                            scale, buffer.data(), buffer.size());
  peldan::TBcd bcd;
  // Cleared first, since a short text fills only the front of the struct.
  std::memset(&bcd, 0, sizeof bcd);
  std::memcpy(&bcd, text.data(), text.size() < sizeof bcd ? text.size() : sizeof bcd);
  peldan::TryBcdToCurrency(bcd, c);
  return 0;
}
