/*
 * Checks how typed values become sort keys, so that comparing key bytes alone gives the order of
 * the values. Known encodings are pinned first; then boundary and random values are encoded,
 * sorted by bytes and compared with their own order. The remaining cases cover the helpers around
 * the keys: byte comparison, integer edges, rounding, packed decimal records, scaled integers and
 * buffer scrambling. Currency amounts are integers with four implied decimals, so 125000 stands
 * for 12.5.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/support/Keys.h"

namespace peldan {
namespace {

using Bytes = std::vector<uint8_t>;

// The encoder writes through a bare pointer, so n must be at least the width it writes. The buffer
// starts zeroed, so a byte left unwritten reads as 0.
template <class T, class Encode>
Bytes Key(T v, size_t n, Encode encode) {
  Bytes b(n);
  encode(v, b.data());
  return b;
}

TEST(KeysTest, KnownEncodings) {
  // Integer keys are big-endian with the sign bit flipped, which puts negatives below zero: -1 is
  // FF FF FF FF and becomes 7F FF FF FF.
  EXPECT_EQ(Key(-1, 4, EncodeIntegerKey), (Bytes{0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Key(0, 4, EncodeIntegerKey), (Bytes{0x80, 0, 0, 0}));
  EXPECT_EQ(Key(1, 4, EncodeIntegerKey), (Bytes{0x80, 0, 0, 1}));
  EXPECT_EQ(Key(0.0, 8, EncodeFloatKey), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Key(-0.0, 8, EncodeFloatKey), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  // A negative double has all its bits inverted, so that a larger magnitude sorts lower: -1.0
  // starts BF F0 and its key starts 40 0F. A positive one only gets its top bit set, 3F F0
  // becoming BF F0.
  EXPECT_EQ(Key(-1.0, 8, EncodeFloatKey), (Bytes{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Key(1.0, 8, EncodeFloatKey), (Bytes{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Key(uint16_t{258}, 2, EncodeWordKey), (Bytes{0x01, 0x02}));
  EXPECT_EQ(Key(int16_t{-32768}, 2, EncodeSmallIntKey), (Bytes{0x00, 0x00}));
  EXPECT_EQ(Key(int16_t{32767}, 2, EncodeSmallIntKey), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(Key(INT64_MIN, 8, EncodeLargeIntKey), Bytes(8, 0));
  TBcd bcd;
  CurrencyToBcd(1, bcd, 125000);  // 12.5
  EXPECT_EQ(BcdToCurrency(bcd), 125000);
  EXPECT_EQ(Key(BcdToCurrency(bcd), 8, EncodeBcdKey), (Bytes{0x80, 0, 0, 0, 0, 0x01, 0xE8, 0x48}));
}

bool BytesLess(const Bytes& a, const Bytes& b) {
  // The length comes from a alone, so b must be at least as long; keys of one type share a width.
  return CompareBytes(a.data(), b.data(), static_cast<uint16_t>(a.size())) < 0;
}

// Sorting by key bytes must give the values' order, for every key type.
template <class T, class Encode>
void CheckOrder(std::vector<T> values, size_t n, Encode encode) {
  std::vector<std::pair<Bytes, T>> keyed;
  for (T v : values) keyed.emplace_back(Key(v, n, encode), v);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return BytesLess(a.first, b.first); });
  // Equal neighbours are allowed, as the input may hold duplicates. The strict check inside
  // catches two different values with the same key, which the sort could leave in the right order
  // by luck.
  for (size_t i = 1; i < keyed.size(); ++i) {
    EXPECT_LE(keyed[i - 1].second, keyed[i].second) << i;
    if (keyed[i - 1].second < keyed[i].second) {
      EXPECT_TRUE(BytesLess(keyed[i - 1].first, keyed[i].first));
    }
  }
}

TEST(KeysTest, ByteOrderIsValueOrder) {
  std::mt19937_64 rng(20261214);
  std::vector<int32_t> i32{INT32_MIN, -1, 0, 1, INT32_MAX, -256, 255};
  std::vector<int16_t> i16{INT16_MIN, -1, 0, 1, INT16_MAX};
  std::vector<uint16_t> u16{0, 1, 255, 256, UINT16_MAX};
  std::vector<int64_t> i64{INT64_MIN, -1, 0, 1, INT64_MAX};
  std::vector<double> f64{-std::numeric_limits<double>::infinity(),
                          -1e300,
                          -1.0,
                          -1e-300,
                          -std::numeric_limits<double>::denorm_min(),
                          0.0,
                          1e-310,
                          0.5,
                          1.0,
                          1e300,
                          std::numeric_limits<double>::infinity()};
  std::vector<TCurrency> cur{INT64_MIN, -125000, -1, 0, 1, 125000, INT64_MAX};
  for (int i = 0; i < 2000; ++i) {
    uint64_t r = rng();
    i32.push_back(static_cast<int32_t>(r));
    i16.push_back(static_cast<int16_t>(r));
    u16.push_back(static_cast<uint16_t>(r));
    i64.push_back(static_cast<int64_t>(r));
    // The top 53 bits over 2^53 give an exact fraction in [0, 1), scaled by a power of two from
    // -100 to 99. The lowest bit, not among those 53, picks the sign.
    double d = std::ldexp(static_cast<double>(r >> 11) / 9007199254740992.0,
                          static_cast<int>(r % 200) - 100);
    f64.push_back(r & 1 ? -d : d);
    cur.push_back(static_cast<int64_t>(r) >> (r % 40));
  }
  CheckOrder(i32, 4, EncodeIntegerKey);  // Integer, Date, Time
  CheckOrder(i16, 2, EncodeSmallIntKey);
  CheckOrder(u16, 2, EncodeWordKey);  // Word, Boolean
  CheckOrder(i64, 8, EncodeLargeIntKey);
  CheckOrder(f64, 8, EncodeFloatKey);  // Float, Timestamp
  // BCD keys go through the record: value -> BCD -> currency -> key.
  CheckOrder(cur, 8, [](TCurrency c, uint8_t* out) {
    // Four places keep all the decimals of a currency amount, so the trip through the record must
    // not merge or reorder values.
    TBcd bcd;
    CurrencyToBcd(4, bcd, c);
    EncodeBcdKey(BcdToCurrency(bcd), out);
  });
}

TEST(KeysTest, ByteHelpers) {
  const uint8_t a[] = {1, 2, 3, 9}, b[] = {1, 2, 4, 0};
  EXPECT_EQ(CompareBytes(a, b, 4), -1);
  EXPECT_EQ(CompareBytes(a, b, 4, true), 1);
  EXPECT_EQ(CompareBytes(a, b, 2), 0);  // differences past length do not count
  EXPECT_EQ(CompareBytes(nullptr, b, 2), 1);
  EXPECT_EQ(CompareBytes(b, a, 4), 1);
  std::vector<uint8_t> k1(300, 7), k2(300, 7);
  // The count stops at 254 although all 300 bytes match; the trailing zero count below has the
  // same ceiling.
  EXPECT_EQ(CommonPrefixLength(k1.data(), k2.data(), 300), 254u);
  EXPECT_EQ(CommonPrefixLength(a, b, 4), 2u);
  std::vector<uint8_t> z(300, 0);
  EXPECT_EQ(TrailingZeroCount(&z.back(), 300), 254u);
  // The pointer names the last byte and the count runs backwards: it takes the 0 and stops at the
  // 4.
  EXPECT_EQ(TrailingZeroCount(&b[3], 4), 1u);
  EXPECT_EQ(TrailingZeroCount(&b[3], 0), 0u);
  uint8_t c[4] = {1, 1, 1, 1};
  ClearBytes(c, 3);
  EXPECT_EQ(c[2], 0);
  EXPECT_EQ(c[3], 1);
}

TEST(KeysTest, IntegerHelpers) {
  EXPECT_EQ(IncrementWrapped(2147483647), 1);
  EXPECT_EQ(IncrementWrapped(-5), -4);
  EXPECT_EQ(NegateInteger(5), -5);
  EXPECT_EQ(NegateInteger(INT32_MIN), INT32_MIN);
  EXPECT_EQ(MaxWord(3, 65535), 65535);
  EXPECT_EQ(MinSmallInt(-3, 2), -3);
  EXPECT_EQ(MaxCurrency(-1, 1), 1);
}

TEST(KeysTest, Rounding) {
  // Halves round away from zero, -2.5 to -3, while truncation goes towards zero. Negative decimals
  // work left of the point: -2 turns 1250 into 1300 or 1200. With 25 decimals, or at 1e30, the
  // value passes through unchanged.
  struct Row {
    int decimals;
    long double value, rounded, truncated;
  } rows[] = {
      {2, 2.125L, 2.13L, 2.12L},
      {0, -2.5L, -3, -2},
      {0, 2.5L, 3, 2},
      {1, -2.78L, -2.8L, -2.7L},
      {2, 0, 0, 0},
      {25, 1.5L, 1.5L, 1.5L},
      {-2, 1250, 1300, 1200},
      {0, 1e30L, 1e30L, 1e30L},
      {3, -0.0005L, -0.001L, 0},
  };
  for (const auto& r : rows) {
    EXPECT_DOUBLE_EQ(static_cast<double>(RoundFloat(r.decimals, r.value)),
                     static_cast<double>(r.rounded))
        << r.decimals << " " << static_cast<double>(r.value);
    EXPECT_DOUBLE_EQ(static_cast<double>(TruncateFloat(r.decimals, r.value)),
                     static_cast<double>(r.truncated))
        << r.decimals << " " << static_cast<double>(r.value);
  }
  EXPECT_EQ(RoundFloat(2, std::nanl("")), 0);
  EXPECT_EQ(TruncateFloat(2, std::nanl("")), 0);

  // Unlike the float version, negative decimals act like 0: 1.5 at -1 gives 2 or 1. Rounding
  // INT64_MAX to the next whole unit would overflow, as its fraction is .5807, so the rounded
  // result drops the fraction too; INT64_MIN mirrors this.
  struct CurRow {
    int decimals;
    TCurrency value, rounded, truncated;
  } cur[] = {
      {4, 12345, 12345, 12345},
      {7, 12345, 12345, 12345},
      {2, 12345, 12300, 12300},
      {2, 12350, 12400, 12300},
      {2, -12350, -12400, -12300},
      {0, 25000, 30000, 20000},
      {0, 0, 0, 0},
      {-1, 15000, 20000, 10000},
      {0, INT64_MAX, INT64_MAX / 10000 * 10000, INT64_MAX / 10000 * 10000},
      {0, INT64_MIN, INT64_MIN / 10000 * 10000, INT64_MIN / 10000 * 10000},
  };
  for (const auto& r : cur) {
    EXPECT_EQ(RoundCurrency(r.decimals, r.value), r.rounded) << r.decimals << " " << r.value;
    EXPECT_EQ(TruncateCurrency(r.decimals, r.value), r.truncated) << r.decimals << " " << r.value;
  }
  EXPECT_EQ(CurrencyIntPart(-25000), -20000);
  // The exponent comes first: 10, 2 means 2 to the 10th.
  EXPECT_EQ(FloatPower(0, 5), 1);
  EXPECT_EQ(FloatPower(10, 2), 1024);
  EXPECT_EQ(CurrencyPower(2, 15000), 22500);  // 1.5^2
  EXPECT_EQ(CurrencyPower(3, 1000), 10);      // 0.1^3
  EXPECT_EQ(CurrencyPower(5, 1000), 0);       // each step keeps four decimals
  EXPECT_EQ(CurrencyPower(5, 5000), 312);     // 0.03125: the tie goes to the even 0.0312
  EXPECT_EQ(CurrencyPower(0, 123), 10000);
  EXPECT_EQ(CurrencyPower(255, 20000), INT64_MAX);  // saturates
}

TEST(KeysTest, BcdRecords) {
  // The high bit of signPlaces is the sign, the low bits the number of places. An amount that
  // rounds to zero loses its sign: -0.0001 at two places stores 2, not 0x82. Asking for 33 places
  // of 12.5 leaves 30, because two of the 32 digits go to the integer part.
  struct Row {
    int decimals;
    TCurrency value, back;
    uint8_t signPlaces;
  } rows[] = {
      {2, 125000, 125000, 2},
      {0, 125000, 130000, 0},
      {2, -125000, -125000, 0x82},
      {4, 1, 1, 4},
      {2, -1, 0, 2},
      {0, 0, 0, 0},
      {4, INT64_MAX, INT64_MAX, 4},
      {4, INT64_MIN, INT64_MIN, 0x84},
      {20, 125000, 125000, 20},
      // More places than the record's 32 digits: as many as fit, still read back.
      {40, 1, 1, 32},
      {33, 125000, 125000, 30},
      {63, -1, -1, 0x80 | 32},
  };
  for (const auto& r : rows) {
    TBcd bcd;
    CurrencyToBcd(r.decimals, bcd, r.value);
    EXPECT_EQ(bcd.Precision, 32);
    EXPECT_EQ(bcd.SignSpecialPlaces, r.signPlaces) << r.value;
    EXPECT_EQ(BcdToCurrency(bcd), r.back) << r.decimals << " " << r.value;
  }
  TBcd bcd;
  CurrencyToBcd(2, bcd, 125000);
  // 32 digits ...0001250: the last byte holding digits is byte 15 of the fraction.
  EXPECT_EQ(bcd.Fraction[14], 0x12);
  EXPECT_EQ(bcd.Fraction[15], 0x50);
  EXPECT_EQ(bcd.Fraction[16], 0);

  std::memset(&bcd, 0, sizeof bcd);
  EXPECT_EQ(BcdToCurrency(bcd), 0);  // precision 0: no value
  bcd.Precision = 4;
  bcd.Fraction[0] = 0x1A;  // a nibble that is no digit
  TCurrency c = 7;
  EXPECT_FALSE(TryBcdToCurrency(bcd, c));
  EXPECT_EQ(BcdToCurrency(bcd), 0);
  bcd.Precision = 40;  // 40 integer digits: too large
  std::memset(bcd.Fraction, 0x99, sizeof bcd.Fraction);
  EXPECT_FALSE(TryBcdToCurrency(bcd, c));
  bcd.Precision = 6;  // 12.34567 with five places rounds to four decimals
  bcd.SignSpecialPlaces = 5;
  // Precision 6 takes only the first six digits, so the 7 is not read.
  const uint8_t digits[] = {0x12, 0x34, 0x56, 0x70};
  std::memset(bcd.Fraction, 0, sizeof bcd.Fraction);
  std::memcpy(bcd.Fraction, digits, sizeof digits);
  EXPECT_TRUE(TryBcdToCurrency(bcd, c));
  EXPECT_EQ(c, 12346);  // 1.23456 -> 1.2346
}

TEST(KeysTest, ScaledIntegers) {
  // The last decimal digit of the stored integer is the number of places and the rest is the
  // value: 123452 is 12345 with two places, 123.45, and 123 is 12 with three, 0.012.
  struct Row {
    int64_t stored;
    TCurrency value;
  } rows[] = {{123452, 1234500}, {-123452, -1234500}, {2, 0}, {50, 50000}, {123, 120}, {0, 0},
              {10, 10000}};
  for (const auto& r : rows) EXPECT_EQ(ScaledIntegerToCurrency(r.stored), r.value) << r.stored;
  TCurrency c;
  EXPECT_FALSE(TryScaledIntegerToCurrency(INT64_MAX - 7, c));      // 922337203685477580.0: too big
  EXPECT_EQ(ScaledIntegerToCurrency(INT64_MIN), -92233720368548);  // 8 places, rounded
}

TEST(KeysTest, ScrambleIsItsOwnInverse) {
  uint8_t data[300];
  for (int i = 0; i < 300; ++i) data[i] = static_cast<uint8_t>(i * 7);
  uint8_t copy[300];
  std::memcpy(copy, data, sizeof data);
  // XOR with the same position-dependent values undoes itself, so both passes need the same two
  // keys. The first two bytes show one key rising, 0x12 to 0x13, as the other falls, 0x34 to 0x33.
  ScrambleBuffer(data, 300, 0x12, 0x34);
  EXPECT_EQ(data[0], copy[0] ^ 0x12 ^ 0x34);
  EXPECT_EQ(data[1], copy[1] ^ 0x13 ^ 0x33);
  EXPECT_NE(std::memcmp(data, copy, sizeof data), 0);
  ScrambleBuffer(data, 300, 0x12, 0x34);
  EXPECT_EQ(std::memcmp(data, copy, sizeof data), 0);
  ScrambleBuffer(data, 0, 0x12, 0x34);
  EXPECT_EQ(std::memcmp(data, copy, sizeof data), 0);
}

}  // namespace
}  // namespace peldan
