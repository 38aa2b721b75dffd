#pragma once
// How the shell prints engine values: one line per row, fields joined by "|", texts escaped so
// that a line always stays one row.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/support/DataTypes.h"

namespace peldan {
class TDataCursor;
struct TFieldDefinition;
}  // namespace peldan

namespace peldan::pldsql {

// UTF-8 text with "\", "|", line breaks, tabs and other control bytes escaped; the text NULL
// becomes \NULL so that it never reads as a missing value.
std::string EscapeText(std::string_view Utf8);
// A message kept to one line: line breaks, tabs and other control bytes escaped as in
// EscapeText; "\" and "|" stay, as in the paths and names messages quote.
std::string EscapeControlBytes(std::string_view Utf8);
// Engine text (CP932) as UTF-8; bytes that do not convert are kept as \xHH escapes.
std::string EngineTextToUtf8(std::string_view Cp932);
// "0x" and upper-case hex.
std::string HexText(const uint8_t* Bytes, std::size_t Count);
// A BCD value with exactly Scale digits after "." (none at scale 0); digits beyond Scale that
// are not zero are kept, so the value is never changed.
std::string BcdText(const TBcd& Value, int Scale);
std::string DateText(int32_t DayNumber);
std::string TimeText(int32_t MSecs);
std::string TimestampText(double MSecs);

// The result cursor's field names as a header line, then one line per row from the first
// record, then "(N rows)"; every line ends with LF.
void WriteResultSet(TDataCursor& Cursor, std::string& Out);

}  // namespace peldan::pldsql
