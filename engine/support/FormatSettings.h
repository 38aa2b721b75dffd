#pragma once
// The engine's own number and date-time text settings. They stand in for the user's regional
// settings: nothing in the engine reads the process locale. Defaults are those of locale 0.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace peldan {

// Currency: a signed 64-bit integer scaled by 10,000 (four decimals).
using TCurrency = int64_t;
constexpr TCurrency kCurrencyScale = 10000;

struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char DateSeparator =
      '/';  // what "/" in a date format writes; readers take the format's own character
  char TimeSeparator = ':';
  std::string ShortDateFormat = "yyyy-mm-dd";
  std::string LongDateFormat = "dddd, mmmm dd, yyyy";
  std::string ShortTimeFormat = "hh:mm";
  std::string LongTimeFormat = "hh:mm:ss";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  // Two-digit years fall into the 100 years that end this many years after the current one.
  int TwoDigitYearCenturyWindow = 50;
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January",   "February", "March",    "April",
                                             "May",       "June",     "July",     "August",
                                             "September", "October",  "November", "December"};
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
};

// The process-wide settings the engine formats and reads with, as a snapshot: the settings in
// place are never changed, only replaced, so a conversion that holds the snapshot keeps reading
// the same texts while another thread puts new settings in place.
std::shared_ptr<const TFormatSettings> EngineFormatSettings();
// Puts a copy of settings in place for every later snapshot.
void SetEngineFormatSettings(const TFormatSettings& settings);

// Puts other settings in place for its lifetime (tests, upgrades of old tables).
class TScopedFormatSettings {
 public:
  explicit TScopedFormatSettings(const TFormatSettings& settings);
  ~TScopedFormatSettings();
  TScopedFormatSettings(const TScopedFormatSettings&) = delete;
  TScopedFormatSettings& operator=(const TScopedFormatSettings&) = delete;

 private:
  std::shared_ptr<const TFormatSettings> saved_;
};

// Float text: the shortest digits that read back to the same double; fixed notation from
// 1E-5 up to 15 integer digits, otherwise "1.5E-7" / "1E30"; "NAN", "INF", "-INF".
std::string FloatToText(double value, char decimalSeparator);
// Blanks around the number are allowed; decimalSeparator is the only decimal point accepted.
bool TryTextToFloat(std::string_view text, double& value, char decimalSeparator) noexcept;

// Currency text with up to four decimals and no trailing zeros ("12.5", "-0.0001", "3").
std::string CurrencyToText(TCurrency value, char decimalSeparator);
// Fixed number of decimals, rounded half away from zero below four; zeros above four.
std::string CurrencyToFixedText(TCurrency value, int decimals, char decimalSeparator);
// Exact decimal reading, rounded half to even at the fourth decimal; false when the text is
// no number or the value is outside the currency range.
bool TryTextToCurrency(std::string_view text, TCurrency& value, char decimalSeparator) noexcept;

// Decimal integer text: blanks before it, an optional sign, digits and nothing else.
bool TryParseInt64(std::string_view text, int64_t& value) noexcept;

}  // namespace peldan
