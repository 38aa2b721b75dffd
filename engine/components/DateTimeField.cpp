/*
 * Converts between the stored forms of date, time and date-time fields and the date-time number or
 * text that callers use. Each accessor branches on the field's data type, with date-time as the
 * default case. Values pass through a time stamp of day number and milliseconds, and are checked
 * before they are stored.
 */
#include "engine/components/DateTimeField.h"

#include <typeinfo>

#include "engine/support/Conversions.h"

namespace peldan {

TField::TDirectRead TDateTimeField::DirectReadFor(uint16_t Size) const {
  // A day number, read by the library's own classes; a subclass may read otherwise.
  const std::type_info& T = typeid(*this);
  if ((T != typeid(TDateTimeField) && T != typeid(TDateField)) ||
      DataType() != TFieldType::ftDate || Size != 4)
    return TDirectRead::None;
  return TDirectRead::Date;
}

// A null field reads as 0, which is also a valid date-time, so IsNull is needed to tell them
// apart. A stored time becomes a fraction of a day: noon, 43200000 ms, gives 0.5.
TDateTime TDateTimeField::GetAsDateTime() const {
  switch (DataType()) {
    case TFieldType::ftDate: {
      int32_t D = 0;
      return GetData(&D) ? TimeStampToDateTime(TTimeStamp{D, 0}) : 0;
    }
    case TFieldType::ftTime: {
      int32_t T = 0;
      return GetData(&T) ? static_cast<double>(T) / kMSecsPerDay : 0;
    }
    default: {
      double M = 0;
      TTimeStamp TS;
      if (!GetData(&M) || !TryMSecsToTimeStamp(M, TS)) return 0;
      return TimeStampToDateTime(TS);
    }
  }
}

[[gnu::hot]] void TDateTimeField::SetAsDateTimeValue(TDateTime V) {
  TTimeStamp TS;
  // The day is checked for time fields too. A bare time such as 0.5 passes, because it falls on
  // 1899-12-30.
  if (!TryDateTimeToTimeStamp(V, TS) || TS.Date < 1 || TS.Date > kMaxDayNumber)
    RangeError(FloatToText(V, EngineFormatSettings()->DecimalSeparator));
  switch (DataType()) {
    case TFieldType::ftDate:
      // SetData is the fallback for when WriteSlot does not take the value.
      if (!WriteSlot(&TS.Date, 4)) SetData(&TS.Date);
      break;
    case TFieldType::ftTime:
      SetData(&TS.Time);
      break;
    default: {
      double M = TimeStampToMSecs(TS);
      SetData(&M);
    }
  }
}

std::string TDateTimeField::GetAsString() const {
  if (IsNull()) return {};
  const auto Settings = EngineFormatSettings();
  const TFormatSettings& FS = *Settings;
  TTimeStamp TS;
  if (!TryDateTimeToTimeStamp(GetAsDateTime(), TS)) return {};
  switch (DataType()) {
    case TFieldType::ftDate:
      return FormatDateTime(FS.ShortDateFormat, TS, FS);
    case TFieldType::ftTime:
      return FormatDateTime(FS.LongTimeFormat, TS, FS);
    default:
      return FormatDateTime("c", TS, FS);
  }
}

// Blank text clears the field to null. Other text must fit the engine's formats or raises the
// invalid value error before anything is stored.
void TDateTimeField::SetAsStringValue(std::string_view V) {
  if (V.find_first_not_of(' ') == std::string_view::npos) {
    Clear();
    return;
  }
  const auto Settings = EngineFormatSettings();
  const TFormatSettings& FS = *Settings;
  int32_t D = 0, T = 0;
  TTimeStamp TS;
  switch (DataType()) {
    case TFieldType::ftDate:
      if (!TryTextToDateWithFormat(V, FS.ShortDateFormat, D)) InvalidValue(V);
      SetData(&D);
      return;
    case TFieldType::ftTime:
      if (!TryTextToTimeWithFormat(V, FS.LongTimeFormat, T) &&
          !TryTextToTimeWithFormat(V, FS.ShortTimeFormat, T))
        InvalidValue(V);
      SetData(&T);
      return;
    default:
      // Date and time together are tried first; a date alone is accepted as midnight of that day.
      if (TryTextToTimestampWithFormats(V, FS.ShortDateFormat, FS.LongTimeFormat, TS)) {
      } else if (TryTextToDateWithFormat(V, FS.ShortDateFormat, D)) {
        TS = TTimeStamp{D, 0};
      } else {
        InvalidValue(V);
      }
      double M = TimeStampToMSecs(TS);
      SetData(&M);
  }
}

}  // namespace peldan
