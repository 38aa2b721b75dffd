// Operators, comparisons and value assignment of the evaluator.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionValues.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/CodePage.h"
#include "engine/support/Conversions.h"
#include "engine/support/Keys.h"

namespace peldan {

using namespace exprvalues;

// Hands out the exact decimal a FLOAT literal was written as, provided the node still holds that
// literal's value. The doubles are compared byte by byte: a buffer overwritten with another value
// no longer matches WrittenFloat, and neither does a zero whose sign has changed. Units stays
// untouched when the answer is false.
bool WrittenDecimalUnits(const TExpToken& N, TScaledUnits& Units) {
  if (!N.HasWrittenDecimal || N.DataType != dtFloat || N.IsNull || N.BufferSize() < 8) return false;
  const double D = ReadDouble(N.Value());
  if (std::memcmp(&D, &N.WrittenFloat, sizeof D) != 0) return false;
  Units = N.WrittenUnits;
  return true;
}

namespace {

// 10^N, exact up to 10^27.
long double PowerOfTen(long N) {
  // 10^27 is 5^27 x 2^27, and 5^27 still fits the 64 significant bits of the long double, so the
  // products in the loop below are exact. 5^28 no longer fits.
  if (N > 27) return powl(10.0L, (long double)N);
  long double P = 1;
  for (long I = 0; I < N; ++I) P *= 10;
  return P;
}

}  // namespace

// Splits Digits x 10^Exponent into whole ten-thousandths and the fraction left over. For 12345678
// with exponent -6, which is 12.345678, Shift is -2 and WholeDigits 6, so Whole becomes 123456 and
// Rest 0.78. Trailing zeros move into the shift first: 1500 with exponent 0 turns into 15 with
// Shift 6 and gives 15000000.
bool ExactDecimalUnits(std::string_view Digits, long Exponent, bool Negative, TScaledUnits& Units) {
  Units = {};
  const std::size_t Lead = Digits.find_first_not_of('0');
  // Nothing but zeros, or no digits at all, is a plain zero; a minus sign is dropped with it.
  if (Lead == std::string_view::npos) return true;
  const std::size_t Last = Digits.find_last_not_of('0');
  // Only the significant digits: the value is Digits x 10^Shift ten-thousandths.
  const long Shift = Exponent + 4 + long(Digits.size() - 1 - Last);
  Digits = Digits.substr(Lead, Last + 1 - Lead);
  const long Size = long(Digits.size());
  const long WholeDigits = Size + Shift;
  // The bounds keep the loops short and the powers of ten within the long double's range.
  if (WholeDigits > 64 || WholeDigits < -4000) return false;
  Units.Negative = Negative;
  // Exact below 2^64 ten-thousandths, beyond the currency range.
  const long Split = std::clamp(WholeDigits, 0L, Size);
  // The first Split digits go into Whole. A value below one ten-thousandth has none there; one
  // with more whole places than digits uses them all, and the second loop appends the missing
  // zeros.
  long double Whole = 0;
  for (long I = 0; I < Split; ++I) Whole = Whole * 10 + (Digits[I] - '0');
  for (long I = Size; I < WholeDigits; ++I) Whole *= 10;
  Units.Whole = Whole;
  if (Split == Size) return true;
  // The part past the whole ten-thousandths: zeros, then at most 19 significant digits, which
  // already tell two such parts apart at the long double's precision; a digit beyond them
  // only lifts the value past them.
  long Zeros = std::max(0L, -WholeDigits);
  long I = Split;
  // No bound is needed: digits remain after Split, and the last of them is not a zero, so the loop
  // stops inside the text.
  for (; Digits[I] == '0'; ++I) ++Zeros;
  uint64_t N = 0;
  long Taken = 0;
  // 19 digits stay below 10^19 and so fit in a uint64_t, which reaches about 1.8 x 10^19.
  for (; I < Size && Taken < 19; ++I, ++Taken) N = N * 10 + uint64_t(Digits[I] - '0');
  long double Rest = (long double)N / PowerOfTen(Taken);
  if (Zeros > 0) Rest /= PowerOfTen(Zeros);
  if (I < Size) Rest = nextafterl(Rest, 1.0L);
  // Digits left past the whole part mean a fraction strictly between 0 and 1. Underflow or
  // rounding could push it onto either end, where it would compare equal to a whole number of
  // ten-thousandths, so it is held just inside.
  if (Rest <= 0) Rest = std::numeric_limits<long double>::denorm_min();
  if (Rest >= 1) Rest = nextafterl(1.0L, 0.0L);
  Units.Rest = Rest;
  return true;
}

// Magnitudes are compared by Whole and then by Rest, and the answer is turned round when both
// values are negative: -1.5 against -2 compares 15000 with 20000, gets -1 and returns 1.
int CompareScaledUnits(const TScaledUnits& A, const TScaledUnits& B) {
  // Minus zero is zero.
  const bool AN = A.Negative && (A.Whole != 0 || A.Rest != 0);
  const bool BN = B.Negative && (B.Whole != 0 || B.Rest != 0);
  if (AN != BN) return AN ? -1 : 1;
  const int C = A.Whole < B.Whole   ? -1
                : A.Whole > B.Whole ? 1
                : A.Rest < B.Rest   ? -1
                : A.Rest > B.Rest   ? 1
                                    : 0;
  return AN ? -C : C;
}

// Rounds to whole ten-thousandths, half to even: 12345 with Rest 0.5 becomes 12346, while 12344
// with Rest 0.5 stays. Returns false and leaves Currency alone when the result is outside the
// 64-bit range, which reaches one further on the negative side.
bool ScaledUnitsToCurrency(const TScaledUnits& Units, int64_t& Currency) {
  long double W = Units.Whole;
  if (Units.Rest > 0.5L || (Units.Rest == 0.5L && fmodl(W, 2) != 0)) W += 1;
  if (!(W <= (Units.Negative ? 9223372036854775808.0L : 9223372036854775807.0L))) return false;
  const auto U = static_cast<uint64_t>(W);
  // Negated as unsigned, because a magnitude of 2^63 has no positive int64_t.
  Currency = Units.Negative ? static_cast<int64_t>(0 - U) : static_cast<int64_t>(U);
  return true;
}

// Reads 1.25e3 as the digits 125 with exponent -2, which the e3 then raises to 1. The whole text
// has to match, with no sign or blank in front. Either side of the point may be empty, so 5. and
// .5 pass, but a point alone does not.
bool ReadWrittenDecimal(std::string_view Text, TScaledUnits& Units) {
  // Digits, an optional fraction and an optional exponent: the value is Digits x 10^Exponent.
  std::string Digits;
  long Exponent = 0;
  std::size_t I = 0;
  bool Any = false;
  for (; I < Text.size() && Text[I] >= '0' && Text[I] <= '9'; ++I, Any = true)
    Digits.push_back(Text[I]);
  if (I < Text.size() && Text[I] == '.') {
    for (++I; I < Text.size() && Text[I] >= '0' && Text[I] <= '9'; ++I, Any = true) {
      Digits.push_back(Text[I]);
      --Exponent;
    }
  }
  if (!Any) return false;
  if (I < Text.size() && (Text[I] == 'e' || Text[I] == 'E')) {
    ++I;
    bool Negative = false;
    if (I < Text.size() && (Text[I] == '+' || Text[I] == '-')) Negative = Text[I++] == '-';
    long E = 0;
    bool AnyE = false;
    // E stops growing once it has reached 100000, so it stays below a million and cannot overflow;
    // further digits are read past.
    for (; I < Text.size() && Text[I] >= '0' && Text[I] <= '9'; ++I, AnyE = true)
      if (E < 100000) E = E * 10 + (Text[I] - '0');
    if (!AnyE) return false;
    Exponent += Negative ? -E : E;
  }
  if (I != Text.size()) return false;
  // Past the currency range the literal is its double, as a FLOAT value there is. The text has
  // no sign of its own: a magnitude that fits only once negated is kept for a sign before it,
  // and where it stands unsigned each use meets the range again.
  int64_t Currency;
  if (!ExactDecimalUnits(Digits, Exponent, false, Units)) return false;
  // For 922337203685477.5808 Whole is 9223372036854775808, one above the largest positive
  // currency. It passes because the range test is made on this negated copy, while Units itself
  // stays positive.
  TScaledUnits Negated = Units;
  Negated.Negative = true;
  return ScaledUnitsToCurrency(Negated, Currency);
}

namespace {

bool IsTextType(uint8_t T) {
  return T == dtString || T == dtBlob;
}
bool IsIntegerLike(uint8_t T) {
  return T == dtSmallInt || T == dtInteger || T == dtWord || T == dtLargeInt;
}
bool IsNumeric(uint8_t T) {
  return IsIntegerLike(T) || T == dtFloat || T == dtBcd;
}

// Turns a three-way result into the answer for one operator; a code that is no comparison gives
// false.
bool Decide(uint8_t Code, int Cmp) {
  switch (Code) {
    case opEqual:
      return Cmp == 0;
    case opNotEqual:
      return Cmp != 0;
    case opGreater:
      return Cmp > 0;
    case opLess:
      return Cmp < 0;
    case opGreaterEqual:
      return Cmp >= 0;
    case opLessEqual:
      return Cmp <= 0;
    default:
      return false;
  }
}

template <class T>
int Order(T A, T B) {
  // Values that are neither less nor greater come out as 0. A NaN would too, which is why
  // CompareValues turns NaNs away before it orders numbers.
  return A < B ? -1 : (B < A ? 1 : 0);
}

// Brings the three types to milliseconds: a date is stored as a count of days, a time as whole
// milliseconds and a timestamp as a double already in milliseconds.
double DateTimeMSecs(uint8_t Type, const uint8_t* V) {
  if (Type == dtDate) return double(ReadInt(Type, V)) * kMSecsPerDay;
  if (Type == dtTime) return double(ReadInt(Type, V));
  return ReadDouble(V);
}

// The exact value of a BCD record; false for an unreadable one.
bool ExactBcdUnits(const uint8_t* V, TScaledUnits& Units) {
  TBcd B;
  std::memcpy(&B, V, sizeof B);
  // Digits are packed two to a byte, high half first; the low six bits of SignSpecialPlaces give
  // the decimal places and the top bit the sign. Precision 4 with 2 places and the bytes 0x12 0x34
  // is 1234 with exponent -2, so 12.34 or 123400 ten-thousandths.
  const int Precision = B.Precision;
  const int Places = B.SignSpecialPlaces & 0x3F;
  // Tested before the loop, since Digits holds 64 characters.
  if (Precision > 64 || Places > Precision) return false;
  char Digits[64];
  for (int I = 0; I < Precision; ++I) {
    const uint8_t Byte = B.Fraction[I / 2];
    const int D = I % 2 == 0 ? Byte >> 4 : Byte & 0x0F;
    if (D > 9) return false;
    Digits[I] = char('0' + D);
  }
  return ExactDecimalUnits(std::string_view(Digits, std::size_t(Precision)), -Places,
                           (B.SignSpecialPlaces & 0x80) != 0, Units);
}

TScaledUnits UnitsOf(long double Scaled) {
  TScaledUnits U;
  U.Negative = std::signbit(Scaled);
  const long double A = fabsl(Scaled);
  U.Whole = std::isinf(A) ? A : floorl(A);
  U.Rest = A - U.Whole;
  // Infinity less infinity is a NaN, so the fraction of an infinite value is set by hand.
  if (std::isinf(A)) U.Rest = 0;
  return U;
}

// A number in ten-thousandths, as a BCD compares with it: a BCD column by its currency value,
// as its index keys it, another number times 10,000 (exactly: a double times 10,000 fits the
// long double's 64 bits), a number literal by the decimal it is written as. Any other BCD (a
// bound parameter, a computed value) is taken at its exact value, so that a parameter meets a
// column as the literal of the same text does and a value folded to a constant stays the one
// it was.
TScaledUnits ScaledNumber(const TExpToken& N) {
  const uint8_t T = N.DataType;
  const uint8_t* V = N.Value();
  TScaledUnits Units;
  if (T == dtBcd) {
    // A BCD whose digits cannot be read falls back to its currency value.
    if (N.Category != ecColumn && ExactBcdUnits(V, Units)) return Units;
    return UnitsOf((long double)ReadCurrency(V));
  }
  if (T == dtFloat) {
    if (WrittenDecimalUnits(N, Units)) return Units;
    // 10,000 is 625 x 2^4 and 625 takes ten bits, so the 53 bits of a double grow to 63 at most.
    return UnitsOf((long double)ReadDouble(V) * 10000);
  }
  return UnitsOf((long double)ReadInt(T, V) * 10000);
}

// A FLOAT that is not a number: it equals nothing and orders against nothing.
bool IsNotANumber(const TExpToken& N) {
  return N.DataType == dtFloat && !N.IsNull && N.BufferSize() >= 8 &&
         std::isnan(ReadDouble(N.Value()));
}

// Compares two non-NULL values; false when the pair has no order.
bool CompareValues(uint8_t Code, const TExpToken& L, const TExpToken& R, TLocaleId Locale,
                   int& Cmp) {
  const uint8_t LT = L.DataType, RT = R.DataType;
  const uint8_t* LV = L.Value();
  const uint8_t* RV = R.Value();
  // NodeText gives an empty text for NULL, so a NULL beside a text takes part as an empty one.
  // EvaluateComparison relies on this for the ordering operators with text on the left.
  if (IsTextType(LT) && (IsTextType(RT) || RT == dtNull)) {
    Cmp = LocaleCompareTexts(Locale, NodeText(L), NodeText(R), false);
    return true;
  }
  if ((LT == dtBytes || LT == dtVarBytes) && (RT == dtBytes || RT == dtVarBytes)) {
    // Byte values can be equal or different but have no order. The left side's data size sets how
    // many bytes are compared, cut to what both buffers hold.
    if (Code != opEqual && Code != opNotEqual) return false;
    const std::size_t N =
        std::min<std::size_t>(std::max(L.DataSize(), 0), std::min(L.BufferSize(), R.BufferSize()));
    Cmp = N ? std::memcmp(LV, RV, N) : 0;
    return true;
  }
  if ((LT == dtDate && RT == dtDate) || (LT == dtTime && RT == dtTime)) {
    Cmp = Order(ReadInt(LT, LV), ReadInt(RT, RV));
    return true;
  }
  // A date meets a timestamp as the start of its day. A time against either of them matches no
  // branch and ends in false.
  const bool LStamp = LT == dtDate || LT == dtTimestamp;
  const bool RStamp = RT == dtDate || RT == dtTimestamp;
  if (LStamp && RStamp) {
    Cmp = Order(DateTimeMSecs(LT, LV), DateTimeMSecs(RT, RV));
    return true;
  }
  // Against a Boolean an integer counts by whether it is zero, so True = 5 holds.
  if ((LT == dtBoolean && (RT == dtBoolean || IsIntegerLike(RT))) ||
      (RT == dtBoolean && IsIntegerLike(LT))) {
    Cmp = Order(ReadInt(LT, LV) != 0, ReadInt(RT, RV) != 0);
    return true;
  }
  if (IsNumeric(LT) && IsNumeric(RT)) {
    if (IsNotANumber(L) || IsNotANumber(R)) return false;
    // Two number literals meet by the decimals they are written as, not by their doubles.
    TScaledUnits A, B;
    // One BCD, or two written literals, bring both sides to ten-thousandths. Otherwise a double on
    // either side makes both long doubles, and two whole numbers compare as int64_t without
    // rounding. A and B serve just for this test; ScaledNumber fetches the units again.
    if (LT == dtBcd || RT == dtBcd || (WrittenDecimalUnits(L, A) && WrittenDecimalUnits(R, B))) {
      Cmp = CompareScaledUnits(ScaledNumber(L), ScaledNumber(R));
    } else if (LT == dtFloat || RT == dtFloat) {
      Cmp = Order(NumericFromValue(LT, LV), NumericFromValue(RT, RV));
    } else {
      Cmp = Order(ReadInt(LT, LV), ReadInt(RT, RV));
    }
    return true;
  }
  return false;
}

// The answer is True or False, not NULL. NULL equals NULL and differs from a value. Without text
// on the left, > and < are False beside a NULL, and >= and <= hold for two NULLs. With text on the
// left, the ordering operators go on and compare NULL as an empty text.
void EvaluateComparison(uint8_t Code, const TExpToken& L, const TExpToken& R, TExpToken& Result,
                        TLocaleId Locale) {
  const bool LN = L.IsNull != 0, RN = R.IsNull != 0;
  const bool LeftText = IsTextType(L.DataType);
  Result.IsNull = 0;
  if (LN || RN) {
    switch (Code) {
      case opEqual:
        return WriteBoolean(Result, LN && RN);
      case opNotEqual:
        return WriteBoolean(Result, !(LN && RN));
      case opGreater:
      case opLess:
        if (!LeftText) return WriteBoolean(Result, false);
        break;
      default:
        if (!LeftText) return WriteBoolean(Result, LN && RN);
        break;
    }
  }
  if (!LeftText && (L.DataType == dtNull || R.DataType == dtNull)) {
    const bool OtherNull = L.DataType == dtNull ? RN : LN;
    if (Code == opEqual) return WriteBoolean(Result, OtherNull);
    if (Code == opNotEqual) return WriteBoolean(Result, !OtherNull);
    return WriteBoolean(Result, false);
  }
  int Cmp = 0;
  // A pair without an order gives False even for opNotEqual, so text against an integer is neither
  // equal nor different. A NaN is the exception: it differs from everything, itself included.
  if (!CompareValues(Code, L, R, Locale, Cmp))
    return WriteBoolean(Result, Code == opNotEqual && (IsNotANumber(L) || IsNotANumber(R)));
  WriteBoolean(Result, Decide(Code, Cmp));
}

// Rounds to whole ten-thousandths and holds the result at the ends of the 64-bit range instead of
// overflowing. A NaN, the one value that does not equal itself, becomes 0.
TCurrency ClampCurrency(long double V) {
  V = nearbyintl(V);  // ties to even under the default rounding mode
  if (!(V == V)) return 0;
  if (V >= 9223372036854775807.0L) return std::numeric_limits<int64_t>::max();
  if (V <= -9223372036854775808.0L) return std::numeric_limits<int64_t>::min();
  return static_cast<TCurrency>(V);
}

// NULL counts as an empty text: ab with NULL gives ab, and the result is NULL when both sides are.
// For ab and cd Total is 4 and the data size 5, with the closing zero. The sum is taken in 64 bits
// so that the limit is tested before it is narrowed to int32_t.
void Concatenate(const TExpToken& L, const TExpToken& R, TExpToken& Result) {
  const std::string_view A = NodeText(L), B = NodeText(R);
  const uint64_t Total = uint64_t(A.size()) + B.size();
  if (Total + 1 > uint64_t(MaxExpressionTextSize)) GetEngine().RaiseError(PELDAN_INVALIDBLOBLEN);
  Result.SetDataSize(static_cast<int32_t>(Total + 1));
  char* Out = reinterpret_cast<char*>(Result.Value());
  if (!A.empty()) std::memmove(Out, A.data(), A.size());
  if (!B.empty()) std::memmove(Out + A.size(), B.data(), B.size());
  Out[Total] = 0;
  Result.IsNull = L.IsNull && R.IsNull ? 1 : 0;
  Result.Scale = 0;
}

// Date, Time and Timestamp arithmetic; false when neither operand is one of them.
bool DateTimeArithmetic(uint8_t Code, const TExpToken& L, const TExpToken& R, TExpToken& Result) {
  const uint8_t LT = L.DataType, RT = R.DataType;
  auto IsDT = [](uint8_t T) { return T == dtDate || T == dtTime || T == dtTimestamp; };
  if (!IsDT(LT) && !IsDT(RT)) return false;
  if (Code != opAdd && Code != opSubtract) return false;
  const bool LI = IsIntegerLike(LT), RI = IsIntegerLike(RT);
  // An integer may stand on either side of +, but for - it must be on the right; a number less a
  // date is not handled here and returns false.
  if ((IsDT(LT) && RI) || (Code == opAdd && LI && IsDT(RT))) {
    const TExpToken& D = IsDT(LT) ? L : R;
    const TExpToken& N = IsDT(LT) ? R : L;
    // The integer counts in the stored unit: days for a date, milliseconds for a time or a
    // timestamp.
    const int64_t Delta = ReadInt(N.DataType, N.Value());
    if (D.DataType == dtTimestamp) {
      const double V = ReadDouble(D.Value());
      WriteValue<double>(Result, Code == opAdd ? V + double(Delta) : V - double(Delta));
    } else {
      // Unsigned, so that an overflow wraps instead of being undefined.
      const uint32_t V = static_cast<uint32_t>(ReadInt(D.DataType, D.Value()));
      const uint32_t W = static_cast<uint32_t>(Delta);
      WriteValue<int32_t>(Result, static_cast<int32_t>(Code == opAdd ? V + W : V - W));
    }
    return true;
  }
  if (Code == opSubtract && IsDT(LT) && IsDT(RT)) {
    // Two dates differ by whole days and two times by milliseconds, both as int32_t. The remaining
    // pairs, two timestamps included, are brought to milliseconds and give a double.
    if (LT == RT && LT != dtTimestamp) {
      const uint32_t A = static_cast<uint32_t>(ReadInt(LT, L.Value()));
      const uint32_t B = static_cast<uint32_t>(ReadInt(RT, R.Value()));
      WriteValue<int32_t>(Result, static_cast<int32_t>(A - B));
    } else {
      WriteValue<double>(Result, DateTimeMSecs(LT, L.Value()) - DateTimeMSecs(RT, R.Value()));
    }
    return true;
  }
  return false;
}

// + - * of whole numbers in two's complement, as wide as the result then takes.
uint64_t WrappingArithmetic(uint8_t Code, int64_t A, int64_t B) {
  // Unsigned arithmetic wraps by definition where int64_t would overflow. Its low 32 bits also
  // serve the narrower results: 2147483647 + 1 gives 0x80000000, which Arithmetic writes as
  // -2147483648.
  if (Code == opAdd) return uint64_t(A) + uint64_t(B);
  if (Code == opSubtract) return uint64_t(A) - uint64_t(B);
  return uint64_t(A) * uint64_t(B);
}

// Texts are joined before the NULL test because Concatenate accepts a NULL side; in the other
// cases a NULL operand makes the result NULL. The branch is chosen by Result.DataType, so the
// caller must have set that type beforehand, while each operand is read by its own type.
void Arithmetic(uint8_t Code, const TExpToken& L, const TExpToken& R, TExpToken& Result) {
  const uint8_t LT = L.DataType, RT = R.DataType;
  if (Code == opAdd && IsTextType(LT) && (IsTextType(RT) || RT == dtNull))
    return Concatenate(L, R, Result);
  if (L.IsNull || R.IsNull) return SetNullValue(Result);
  Result.IsNull = 0;
  if (DateTimeArithmetic(Code, L, R, Result)) return;
  switch (Result.DataType) {
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt: {
      const int64_t A = ReadInt(LT, L.Value());
      const int64_t B = ReadInt(RT, R.Value());
      uint64_t V = 0;
      switch (Code) {
        case opAdd:
        case opSubtract:
        case opMultiply:
          V = WrappingArithmetic(Code, A, B);
          break;
        case opMod:
          // A zero divisor gives NULL instead of an error, here as in the dtFloat and dtBcd
          // branches.
          if (B == 0) {
            Result.IsNull = 1;
            return;
          }
          // The remainder by -1 is 0 for any number, and computing it for the smallest int64_t
          // would overflow.
          V = B == -1 ? 0 : uint64_t(A % B);
          break;
        // Whole results know no division: opDivide ends here as NULL.
        default:
          return SetNullValue(Result);
      }
      if (Result.DataType == dtLargeInt) {
        WriteValue<int64_t>(Result, int64_t(V));
      } else {
        // 32-bit two's complement on the low words; the remainder of 32-bit operands is
        // the same in 64 bits.
        const uint32_t W = static_cast<uint32_t>(V);
        WriteInteger(Result, static_cast<int32_t>(W));
      }
      return;
    }
    case dtFloat: {
      // Whole numbers and BCD values are accepted as operands too; an integer beyond 2^53 may be
      // rounded to a nearby double.
      const double A = static_cast<double>(NumericFromValue(LT, L.Value()));
      const double B = static_cast<double>(NumericFromValue(RT, R.Value()));
      double V = 0;
      switch (Code) {
        case opAdd:
          V = A + B;
          break;
        case opSubtract:
          V = A - B;
          break;
        case opMultiply:
          V = A * B;
          break;
        case opDivide:
          if (B == 0) {
            Result.IsNull = 1;
            return;
          }
          V = A / B;
          break;
        default:
          return SetNullValue(Result);
      }
      WriteValue<double>(Result, V);
      return;
    }
    case dtBcd: {
      auto Scaled = [](const TExpToken& N) -> long double {
        return N.DataType == dtBcd ? (long double)ReadCurrency(N.Value())
                                   : (long double)ReadInt(N.DataType, N.Value()) * 10000;
      };
      const long double A = Scaled(L), B = Scaled(R);
      long double V = 0;
      switch (Code) {
        case opAdd:
          V = A + B;
          break;
        case opSubtract:
          V = A - B;
          break;
        case opMultiply:
          // Each factor carries the 10,000, so the product has it twice and one is divided out:
          // 1.5 x 2 is 15000 x 20000 / 10000 = 30000, which is 3.
          V = A * B / 10000;
          break;
        case opDivide:
          if (B == 0) {
            Result.IsNull = 1;
            return;
          }
          // Here the two scales cancel and one is put back: 1.5 / 2 is 15000 / 20000 x 10000 =
          // 7500, which is 0.75.
          V = A / B * 10000;
          break;
        default:
          return SetNullValue(Result);
      }
      // The result takes the left operand's Scale if that is a BCD, otherwise the right one's.
      WriteBcd(Result, ClampCurrency(V), LT == dtBcd ? L.Scale : R.Scale);
      return;
    }
    default:
      return SetNullValue(Result);
  }
}

}  // namespace

int SignOf(int32_t Value) {
  return Value > 0 ? 1 : (Value < 0 ? -1 : 0);
}

// Gives numbers of different types one common reading, with BCD brought back from ten-thousandths.
// A type that is not a number reads as 0.
long double NumericFromValue(uint8_t Type, const void* Buffer) {
  const auto* V = static_cast<const uint8_t*>(Buffer);
  switch (Type) {
    case dtSmallInt:
    case dtInteger:
    case dtWord:
    case dtLargeInt:
      return static_cast<long double>(ReadInt(Type, V));
    case dtFloat:
      return ReadDouble(V);
    case dtBcd:
      return static_cast<long double>(ReadCurrency(V)) / 10000;
    default:
      return 0;
  }
}

// The view points into the node's own buffer, so it must not be used after the node is changed or
// resized. The text ends at the first zero byte within the data size, which drops zero padding.
// NULL gives an empty view.
std::string_view NodeText(const TExpToken& Node) {
  if (Node.IsNull) return {};
  const std::size_t N = std::min<std::size_t>(
      static_cast<std::size_t>(std::max(Node.DataSize(), 0)), Node.BufferSize());
  const char* P = reinterpret_cast<const char*>(Node.Value());
  return N ? std::string_view(P, strnlen(P, N)) : std::string_view();
}

// Type and data size stay as they are; the whole buffer is zeroed, so nothing of the old value
// remains in it.
void SetNullValue(TExpToken& Node) {
  Node.IsNull = 1;
  if (Node.BufferSize()) std::memset(Node.Value(), 0, Node.BufferSize());
}

// Both operands arrive as finished values, so AND and OR do not skip the right one, and their
// result is True or False, not NULL.
void EvaluateBinaryOperator(uint8_t Code, const TExpToken& Left, const TExpToken& Right,
                            TExpToken& Result, TLocaleId Locale) {
  switch (Code) {
    case opEqual:
    case opNotEqual:
    case opGreater:
    case opLess:
    case opGreaterEqual:
    case opLessEqual:
      return EvaluateComparison(Code, Left, Right, Result, Locale);
    case opAnd:
    case opOr: {
      const bool A = TruthOf(Left), B = TruthOf(Right);
      Result.IsNull = 0;
      return WriteBoolean(Result, Code == opAnd ? (A && B) : (A || B));
    }
    case opAdd:
    case opSubtract:
    case opMultiply:
    case opDivide:
    case opMod:
      return Arithmetic(Code, Left, Right, Result);
    default:
      return SetNullValue(Result);
  }
}

// Recognises a dtInteger column combined with an integer constant, on either side, so that Apply
// can work from a bare int32_t. Any other shape gives back a default Step. Step.Constant points
// into Node's tree and is valid no longer than that operand.
TColumnConstantStep RecogniseColumnConstantStep(const TExpToken& Node) {
  TColumnConstantStep Step;
  if (!Node.Left || !Node.Right) return Step;
  const bool Arithmetic =
      Node.Category == ecBinary && Node.DataType == dtInteger &&
      (Node.Code == opAdd || Node.Code == opSubtract || Node.Code == opMultiply);
  // The range test relies on the comparison codes being numbered in a row from opEqual to
  // opLessEqual.
  const bool Comparison = (Node.Category == ecBinary || Node.Category == ecCompare) &&
                          Node.DataType == dtBoolean && Node.Code >= opEqual &&
                          Node.Code <= opLessEqual;
  if (!Arithmetic && !Comparison) return Step;
  // With two columns the left one is taken and the right one then fails the constant test; with
  // none, the right operand is taken for the column and fails that test.
  const bool ColumnLeft = Node.Left->Category == ecColumn;
  const TExpToken& Column = ColumnLeft ? *Node.Left : *Node.Right;
  const TExpToken& Constant = ColumnLeft ? *Node.Right : *Node.Left;
  if (Column.Category != ecColumn || Column.DataType != dtInteger || Column.FieldNo == 0)
    return Step;
  // Integers the evaluator reads as such; NULL and the other types keep their own rules.
  const uint32_t Width = Constant.DataType == dtSmallInt   ? 2u
                         : Constant.DataType == dtInteger  ? 4u
                         : Constant.DataType == dtLargeInt ? 8u
                                                           : 0u;
  // The buffer must hold the full width, since Apply reads the constant without checking its size
  // again.
  if (Constant.Category != ecConstant || Width == 0 || Constant.BufferSize() < Width) return Step;
  Step.Kind = Arithmetic ? TColumnConstantStep::Arithmetic : TColumnConstantStep::Comparison;
  Step.Code = Node.Code;
  Step.ColumnLeft = ColumnLeft;
  Step.FieldNo = Column.FieldNo;
  Step.Constant = &Constant;
  return Step;
}

// The text counterpart, for a dtString column and a dtString constant. A NULL constant is not
// turned away here, and Holds does not look for one, so whoever uses the step has to deal with
// NULLs first.
TColumnTextComparison RecogniseColumnTextComparison(const TExpToken& Node) {
  TColumnTextComparison Step;
  if (!Node.Left || !Node.Right || Node.Category != ecBinary || Node.DataType != dtBoolean ||
      Node.Code < opEqual || Node.Code > opLessEqual)
    return Step;
  const bool ColumnLeft = Node.Left->Category == ecColumn;
  const TExpToken& Column = ColumnLeft ? *Node.Left : *Node.Right;
  const TExpToken& Constant = ColumnLeft ? *Node.Right : *Node.Left;
  if (Column.Category != ecColumn || Column.DataType != dtString || Column.FieldNo == 0 ||
      Constant.Category != ecConstant || Constant.DataType != dtString)
    return Step;
  Step.Code = Node.Code;
  Step.ColumnLeft = ColumnLeft;
  Step.FieldNo = Column.FieldNo;
  Step.Constant = &Constant;
  return Step;
}

// Both texts come from the caller; Constant itself is not read. The operands keep their written
// order, so for a constant < Column the Text goes first.
bool TColumnTextComparison::Holds(std::string_view Column, std::string_view Text,
                                  TLocaleId Locale) const {
  return Decide(Code, ColumnLeft ? LocaleCompareTexts(Locale, Column, Text, false)
                                 : LocaleCompareTexts(Locale, Text, Column, false));
}

// Returns false and leaves Result alone for a NULL constant. The written order of the operands is
// restored first, as subtraction and ordering need it: 10 - Column with Column 3 takes L = 10 and
// R = 3 and gives 7.
bool TColumnConstantStep::Apply(int32_t Column, int32_t& Result) const {
  if (Constant->IsNull) return false;
  const int64_t K = ReadInt(Constant->DataType, Constant->Value());
  const int64_t L = ColumnLeft ? Column : K;
  const int64_t R = ColumnLeft ? K : Column;
  if (Kind == Comparison) {
    // Compared in 64 bits, so a dtLargeInt constant outside the column's range is not cut down to
    // a value the column might equal.
    Result = Decide(Code, Order(L, R)) ? 1 : 0;
    return true;
  }
  // Keeps the low 32 bits, the same wrapping that Arithmetic applies to a dtInteger result.
  Result = static_cast<int32_t>(static_cast<uint32_t>(WrappingArithmetic(Code, L, R)));
  return true;
}

void EvaluateUnaryOperator(uint8_t Code, const TExpToken& Operand, TExpToken& Result) {
  // NOT of NULL is True, as NULL counts as not true; the other unary operators leave NULL as NULL.
  if (Code == opNot) {
    Result.IsNull = 0;
    return WriteBoolean(Result, Operand.IsNull || ReadWord(Operand.Value()) == 0);
  }
  // Result may still carry the mark of an earlier value; it is set again below when the operand is
  // a written literal.
  Result.HasWrittenDecimal = false;
  if (Operand.IsNull) return SetNullValue(Result);
  Result.IsNull = 0;
  const uint8_t T = Operand.DataType;
  const uint8_t* V = Operand.Value();
  // A sign before a number literal keeps it the decimal it is written as.
  if (TScaledUnits Units;
      (Code == opPositive || Code == opNegate) && WrittenDecimalUnits(Operand, Units)) {
    // For -0.1 the double goes both into the buffer and into WrittenFloat, and Units holds 1000
    // ten-thousandths with the sign set. The two doubles must agree, or WrittenDecimalUnits would
    // refuse the decimal.
    const double D = Code == opNegate ? -ReadDouble(V) : ReadDouble(V);
    WriteValue<double>(Result, D);
    Result.HasWrittenDecimal = true;
    Result.WrittenFloat = D;
    if (Code == opNegate) Units.Negative = !Units.Negative;
    Result.WrittenUnits = Units;
    return;
  }
  if (Code == opPositive) {
    Result.SetDataSize(Operand.DataSize());
    if (Operand.DataSize() > 0) std::memcpy(Result.Value(), V, Operand.DataSize());
    return;
  }
  switch (T) {
    case dtSmallInt:
    case dtWord:
      // Negated modulo 2^16, so -32768 stays itself; the 32-bit and 64-bit cases below wrap the
      // same way at their own limits.
      return WriteValue<uint16_t>(Result, static_cast<uint16_t>(0u - ReadWord(V)));
    case dtInteger:
    case dtDate:
    case dtTime:
      return WriteValue<int32_t>(
          Result, static_cast<int32_t>(0u - static_cast<uint32_t>(ReadInt(dtInteger, V))));
    case dtLargeInt:
      return WriteValue<int64_t>(
          Result, static_cast<int64_t>(0 - static_cast<uint64_t>(ReadInt(dtLargeInt, V))));
    case dtFloat:
    case dtTimestamp:
      return WriteValue<double>(Result, -ReadDouble(V));
    case dtBcd: {
      const TCurrency C = ReadCurrency(V);
      // The smallest currency has no positive counterpart; adding one before the sign change gives
      // the largest value instead of an overflow.
      return WriteBcd(Result, C == std::numeric_limits<int64_t>::min() ? -(C + 1) : -C,
                      Operand.Scale);
    }
    default:
      return SetNullValue(Result);
  }
}

// Compares texts under a length limit in bytes, where 0 means no limit: with 2, Smith and Smythe
// are both cut to Sm and count as equal. A nonzero CompareOption passes true to LocaleCompareTexts
// where the other comparisons here pass false.
void EvaluateStringComparison(uint8_t Code, uint16_t CompareLength, uint8_t CompareOption,
                              const TExpToken& Left, const TExpToken& Right, TExpToken& Result,
                              TLocaleId Locale) {
  const bool LN = Left.IsNull != 0, RN = Right.IsNull != 0;
  Result.IsNull = 0;
  // NULL settles equality at once. The ordering operators go on, and between two text types
  // NodeText then makes a NULL count as empty.
  if (LN || RN) {
    if (Code == opEqual) return WriteBoolean(Result, LN && RN);
    if (Code == opNotEqual) return WriteBoolean(Result, !(LN && RN));
  }
  if (Left.DataType == dtNull) {
    if (Code == opEqual) return WriteBoolean(Result, RN);
    if (Code == opNotEqual) return WriteBoolean(Result, !RN);
    return WriteBoolean(Result, false);
  }
  // A right side that is not text differs from the left one, so opNotEqual is the one operator
  // that holds.
  if (!IsTextType(Right.DataType)) return WriteBoolean(Result, Code == opNotEqual);
  std::string_view A = NodeText(Left), B = NodeText(Right);
  if (CompareLength > 0) {
    A = A.substr(0, CompareLength);
    B = B.substr(0, CompareLength);
  }
  const int Cmp = LocaleCompareTexts(Locale, A, B, CompareOption != 0);
  WriteBoolean(Result, Decide(Code, Cmp));
}

// Target keeps its DataType and takes the value by the first route that fits: NULL, raw bytes when
// a blob is involved, text to text with cutting, and last a plain copy or a conversion.
void AssignConvertedValue(TExpToken& Target, const TExpToken& Source) {
  if (Source.IsNull) {
    if (Target.DataType == dtBlob) Target.SetDataSize(1);
    return SetNullValue(Target);
  }
  Target.IsNull = 0;
  const bool SourceBlob = Source.GetDataType() == dtBlob;
  if (SourceBlob || Target.DataType == dtBlob) {
    const int32_t Size = std::max(Source.DataSize(), 0);
    if (Target.DataType != dtString) {
      Target.SetDataSize(Size);
      if (Size > 0) std::memcpy(Target.Value(), Source.Value(), Size);
    } else {
      const int32_t N = std::min(Size, Target.DataSize());
      if (N > 0) std::memcpy(Target.Value(), Source.Value(), N);
      // The last byte is given up for the closing zero: a target of five bytes receiving abcdef
      // keeps abcd.
      if (Target.DataSize() > 0) Target.Value()[Target.DataSize() - 1] = 0;
    }
    return;
  }
  if (Source.DataType == dtString && Target.DataType == dtString) {
    // Longer texts are cut at the target's size, never inside a double-byte character.
    const std::string_view Text = NodeText(Source);
    // One byte is reserved for the closing zero, so a data size of 5 leaves room for 4 bytes of
    // text.
    const std::size_t Room = Target.DataSize() > 0 ? std::size_t(Target.DataSize()) - 1 : 0;
    const std::size_t N = Text.size() <= Room ? Text.size() : CutToByteWidth(Text, Room);
    if (Target.BufferSize() < N + 1) Target.SetDataSize(static_cast<int32_t>(N + 1));
    std::memmove(Target.Value(), Text.data(), N);
    std::memset(Target.Value() + N, 0, Target.BufferSize() - N);
    // An empty text is stored as NULL, matching what ParsePrimary does with an empty literal.
    if (N == 0) Target.IsNull = 1;
    return;
  }
  const std::size_t Len = std::min<std::size_t>(std::max(Source.DataSize(), 0), 513);
  if (Target.BufferSize() < 1024) Target.SetDataSize(std::max(Target.DataSize(), 1));
  // The conversion works in place: the source bytes are laid into the target's buffer first, and
  // ConvertFieldValue then receives that buffer with the types, sizes and scales of both sides.
  std::memset(Target.Value(), 0, Target.BufferSize());
  std::memcpy(Target.Value(), Source.Value(), std::min<std::size_t>(Len, Source.BufferSize()));
  bool Ok;
  // BCD to BCD still goes through the conversion, since the two scales can differ.
  if (Source.DataType == Target.DataType && Source.DataType != dtBcd) {
    Ok = true;
  } else {
    Ok = ConvertFieldValue(Source.DataType, static_cast<uint16_t>(Len), Source.Scale,
                           Target.DataType, static_cast<uint16_t>(std::max(Target.DataSize(), 0)),
                           Target.Scale, Target.Value(), Target.BufferSize());
  }
  // A value that cannot be converted becomes NULL; no error is raised here.
  if (!Ok) return SetNullValue(Target);
  if (Target.DataType == dtString && Target.DataSize() > 0)
    Target.Value()[Target.DataSize() - 1] = 0;
  // Rewrites the word through WriteBoolean, so that any nonzero value is stored as True.
  if (Target.DataType == dtBoolean) WriteBoolean(Target, ReadWord(Target.Value()) != 0);
}

// ---- IN lists searched in order ----

namespace {

// The order in which CompareValues compares a value of type First with an item of type Item,
// where each side is read on its own: sorted by that reading, the items of one kind are
// searched instead of compared one by one. Other pairs keep the comparisons.
enum class TInKind : uint8_t { Whole, Real, Scaled, Text, Other };

// Has to agree with CompareValues, or the search and the item-by-item comparison would give
// different answers. The kind is chosen for each item, so one list can fill several vectors: for
// an integer First, 3 is Whole and 2.5 is Real. Booleans are left out because they compare by
// truth, and a date against a timestamp is not searched either.
TInKind InKindOf(uint8_t First, uint8_t Item) {
  if (IsTextType(First)) return IsTextType(Item) ? TInKind::Text : TInKind::Other;
  if (First == dtNull || Item == dtNull || First == dtBoolean || Item == dtBoolean)
    return TInKind::Other;
  if ((First == dtDate && Item == dtDate) || (First == dtTime && Item == dtTime))
    return TInKind::Whole;
  if (!IsNumeric(First) || !IsNumeric(Item)) return TInKind::Other;
  if (First == dtBcd || Item == dtBcd) return TInKind::Scaled;
  if (First == dtFloat || Item == dtFloat) return TInKind::Real;
  return TInKind::Whole;
}

bool ScaledLess(const TScaledUnits& A, const TScaledUnits& B) {
  return CompareScaledUnits(A, B) < 0;
}

// Lists shorter than this are compared item by item: sorting them gains nothing.
constexpr std::size_t MinSortedItems = 8;

}  // namespace

struct TSortedInList {
  // Generation, Count, FirstType and Locale describe the state the sorted copy belongs to;
  // SearchInList starts over when one of them differs.
  uint64_t Generation = 0;
  std::size_t Count = 0;
  uint8_t FirstType = 0;
  TLocaleId Locale = 0;
  // Evaluations since the list or its reading last changed: a list whose constants change
  // between nearly every evaluation (a join's) is not sorted for one use.
  uint32_t Uses = 0;
  // Set after a successful build; until then the vectors are not searched.
  bool Usable = false;
  bool AnyNull = false;
  std::vector<int64_t> Whole;
  std::vector<long double> Real;
  std::vector<TScaledUnits> Scaled;
  // Argument positions of text items, in the locale's order.
  std::vector<uint32_t> Text;
};

namespace {

// Fills the vectors from argument 1 on, as argument 0 is the tested value. False means that an
// item is not a constant or has no sortable reading, and the whole list then stays with the
// comparisons.
bool BuildSortedInList(TSortedInList& S, const TExpToken& Node, uint8_t FirstType,
                       TLocaleId Locale) {
  S.Whole.clear();
  S.Real.clear();
  S.Scaled.clear();
  S.Text.clear();
  S.AnyNull = false;
  for (std::size_t I = 1; I < Node.ArgumentCount(); ++I) {
    TExpToken* Item = Node.GetArgument(I);
    if (!Item || Item->Category != ecConstant) return false;
    // A NULL item too: its next value drops the sorted copy.
    Item->SortedListItem = true;
    if (Item->IsNull) {
      S.AnyNull = true;
      continue;
    }
    const uint8_t* V = Item->Value();
    switch (InKindOf(FirstType, Item->DataType)) {
      case TInKind::Whole:
        S.Whole.push_back(ReadInt(Item->DataType, V));
        break;
      case TInKind::Real:
      case TInKind::Scaled:
        // A NaN equals nothing: such a list is left to the comparisons.
        if (IsNotANumber(*Item)) return false;
        if (InKindOf(FirstType, Item->DataType) == TInKind::Real)
          S.Real.push_back(NumericFromValue(Item->DataType, V));
        else
          S.Scaled.push_back(ScaledNumber(*Item));
        break;
      case TInKind::Text:
        S.Text.push_back(uint32_t(I));
        break;
      case TInKind::Other:
        return false;
    }
  }
  std::sort(S.Whole.begin(), S.Whole.end());
  std::sort(S.Real.begin(), S.Real.end());
  std::sort(S.Scaled.begin(), S.Scaled.end(), ScaledLess);
  // Must be the same comparison that SearchInList uses, or its binary search would miss items.
  std::sort(S.Text.begin(), S.Text.end(), [&](uint32_t A, uint32_t B) {
    return LocaleCompareTexts(Locale, NodeText(*Node.GetArgument(A)),
                              NodeText(*Node.GetArgument(B)), false) < 0;
  });
  return true;
}

}  // namespace

// True means that Found holds the answer; false means that the search was not carried out and the
// caller has to compare the items itself, whatever Found contains.
bool SearchInList(TExpToken& Node, const TExpToken& First, TLocaleId Locale, bool& Found) {
  // The extra one is the tested value, so a list needs eight items, or nine arguments, to be
  // sorted.
  if (Node.ArgumentCount() < MinSortedItems + 1) return false;
  if (!Node.SortedItems) Node.SortedItems = std::make_shared<TSortedInList>();
  TSortedInList& S = *Node.SortedItems;
  const uint64_t Generation = TExpToken::ConstantGeneration();
  if (S.Generation != Generation || S.Count != Node.ArgumentCount() ||
      S.FirstType != First.DataType || S.Locale != Locale) {
    S.Generation = Generation;
    S.Count = Node.ArgumentCount();
    S.FirstType = First.DataType;
    S.Locale = Locale;
    S.Uses = 0;
    S.Usable = false;
  }
  if (!S.Usable) {
    // The first evaluation after a change is left to the comparisons and the second builds the
    // copy. If the build fails, Uses moves past 2 and later calls do not try again until the list
    // or its reading changes.
    if (++S.Uses != 2) return false;
    S.Usable = BuildSortedInList(S, Node, First.DataType, Locale);
    if (!S.Usable) return false;
  }
  // A NULL equals only a NULL.
  if (First.IsNull) {
    Found = S.AnyNull;
    return true;
  }
  const uint8_t T = First.DataType;
  const uint8_t* V = First.Value();
  Found = false;
  // A vector that is not empty shows that First can be read that way, since InKindOf placed the
  // items by this same FirstType.
  if (!S.Whole.empty()) Found = std::binary_search(S.Whole.begin(), S.Whole.end(), ReadInt(T, V));
  // A NaN has no place in a sorted order, so it goes back to the comparisons.
  if ((!S.Real.empty() || !S.Scaled.empty()) && IsNotANumber(First)) return false;
  if (!Found && !S.Real.empty())
    Found = std::binary_search(S.Real.begin(), S.Real.end(), NumericFromValue(T, V));
  if (!Found && !S.Scaled.empty())
    Found = std::binary_search(S.Scaled.begin(), S.Scaled.end(), ScaledNumber(First), ScaledLess);
  if (!Found && !S.Text.empty()) {
    const std::string_view Text = NodeText(First);
    auto Less = [&](uint32_t Item, std::string_view Value) {
      return LocaleCompareTexts(Locale, NodeText(*Node.GetArgument(Item)), Value, false) < 0;
    };
    // Finds the first item that does not sort below the text; either that one equals it or none in
    // the list does.
    const auto It = std::lower_bound(S.Text.begin(), S.Text.end(), Text, Less);
    Found = It != S.Text.end() &&
            LocaleCompareTexts(Locale, NodeText(*Node.GetArgument(*It)), Text, false) == 0;
  }
  return true;
}

}  // namespace peldan
