/*
 * Turns what a cursor returns into printable lines. WriteResultSet is the entry point: it collects
 * the visible fields, prints their names, then reads record after record into one buffer and lets
 * FieldText pick a formatter by data type. Character data is converted to UTF-8 first and escaped
 * second, so the bare "|" and line feeds in the output are the ones the row writer adds. The
 * formatters hold no state and can be called on their own.
 */
#include "engine/sql/tools/pldsql/ValueText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/support/CodePage.h"
#include "engine/support/DateTime.h"
#include "engine/support/FormatSettings.h"

namespace peldan::pldsql {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// Copies the bytes instead of casting the pointer: a value can sit at any offset in a record, and
// a cast would then read through a misaligned pointer.
template <class T>
T Read(const uint8_t* P) {
  T V;
  std::memcpy(&V, P, sizeof V);
  return V;
}

// The sign is not counted in Width and longer numbers are not cut: Pad(-5, 2) gives "-05" and
// Pad(123, 2) gives "123".
std::string Pad(int Value, int Width) {
  std::string S = std::to_string(Value < 0 ? -Value : Value);
  if (static_cast<int>(S.size()) < Width) S.insert(0, Width - S.size(), '0');
  return Value < 0 ? "-" + S : S;
}

// Wide text (16-bit units up to a zero) as UTF-8; lone surrogates become U+FFFD.
std::string WideToUtf8(const uint8_t* Units, std::size_t MaxUnits) {
  std::string Out;
  // Appends one code point in one to four UTF-8 bytes; 0x3042 takes the three-byte branch and
  // becomes E3 81 82.
  auto Put = [&](uint32_t C) {
    if (C < 0x80) {
      Out += static_cast<char>(C);
    } else if (C < 0x800) {
      Out += static_cast<char>(0xC0 | (C >> 6));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Out += static_cast<char>(0xE0 | (C >> 12));
      Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    } else {
      Out += static_cast<char>(0xF0 | (C >> 18));
      Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
      Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    }
  };
  for (std::size_t I = 0; I < MaxUnits; ++I) {
    const uint32_t U = Read<uint16_t>(Units + 2 * I);
    if (U == 0) break;
    // A high surrogate in the last unit is not paired, since looking at the next unit would read
    // past the field.
    if (U >= 0xD800 && U <= 0xDBFF && I + 1 < MaxUnits) {
      const uint32_t L = Read<uint16_t>(Units + 2 * (I + 1));
      if (L >= 0xDC00 && L <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // extra step over the low half keeps it from being read again as a lone surrogate.
        Put(0x10000 + ((U - 0xD800) << 10) + (L - 0xDC00));
        ++I;
        continue;
      }
    }
    Put(U >= 0xD800 && U <= 0xDFFF ? 0xFFFD : U);
  }
  return Out;
}

// Formats one field of the record last read. NULL is returned bare here, while a text that spells
// NULL leaves through EscapeText as \NULL, so the two stay distinct.
std::string FieldText(TDataCursor& C, const TFieldDefinition& D, uint8_t* Record) {
  bool IsNull = false;
  C.GetField(D.FieldNo, Record, IsNull);
  if (IsNull) return "NULL";
  // The value starts one byte after the field's offset.
  const uint8_t* V = Record + D.Offset + 1;
  switch (D.DataType) {
    case dtString: {
      if (D.SubType == stWideChar) return EscapeText(WideToUtf8(V, D.PhysicalSize / 2));
      // A text that fills its field may have no closing zero, so the search stops at PhysicalSize.
      const std::size_t Length = strnlen(reinterpret_cast<const char*>(V), D.PhysicalSize);
      return EscapeText(
          EngineTextToUtf8(std::string_view(reinterpret_cast<const char*>(V), Length)));
    }
    case dtBoolean:
      return NormalizeBooleanWord(Read<uint16_t>(V)) ? "TRUE" : "FALSE";
    case dtSmallInt:
      return std::to_string(Read<int16_t>(V));
    case dtWord:
      return std::to_string(Read<uint16_t>(V));
    case dtInteger:
      return std::to_string(Read<int32_t>(V));
    case dtLargeInt:
      return std::to_string(Read<int64_t>(V));
    case dtFloat:
      return FloatToText(Read<double>(V), '.');
    case dtBcd:
      return BcdText(Read<TBcd>(V), D.Scale);
    case dtDate:
      return DateText(Read<int32_t>(V));
    case dtTime:
      return TimeText(Read<int32_t>(V));
    case dtTimestamp:
      return TimestampText(Read<double>(V));
    case dtBytes:
    case dtVarBytes:
      return HexText(V, D.PhysicalSize);
    case dtBlob: {
      // An opened BLOB must be freed on both paths below, also when reading it throws.
      const uint32_t Size = C.OpenBlob(D.FieldNo, Record, TDataCursor::BlobReadMode);
      std::vector<uint8_t> Bytes(Size);
      try {
        // Shrinks the buffer to the count GetBlob returns, so a short read leaves no zero bytes at
        // the end of the value.
        if (Size > 0) Bytes.resize(C.GetBlob(D.FieldNo, Record, false, 0, Size, Bytes.data()));
      } catch (...) {
        C.FreeBlob(D.FieldNo, Record);
        throw;
      }
      C.FreeBlob(D.FieldNo, Record);
      if (D.SubType == stMemo)
        return EscapeText(EngineTextToUtf8(
            std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size())));
      return HexText(Bytes.data(), Bytes.size());
    }
    default:
      return HexText(V, D.PhysicalSize);
  }
}

}  // namespace

std::string EscapeText(std::string_view Text) {
  // Only the whole text counts: "NULLS" stays as it is. A text that already reads \NULL has its
  // backslash doubled below, so it cannot be mistaken for this result.
  if (Text == "NULL") return "\\NULL";
  std::string Out;
  Out.reserve(Text.size());
  for (const char Ch : Text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare as less
    // than 0x20 and be escaped.
    const auto B = static_cast<unsigned char>(Ch);
    switch (Ch) {
      case '\\':
        Out += "\\\\";
        break;
      case '|':
        Out += "\\|";
        break;
      case '\n':
        Out += "\\n";
        break;
      case '\r':
        Out += "\\r";
        break;
      case '\t':
        Out += "\\t";
        break;
      default:
        if (B < 0x20 || B == 0x7F) {
          Out += "\\x";
          Out += HexDigits[B >> 4];
          Out += HexDigits[B & 15];
        } else {
          Out += Ch;
        }
    }
  }
  return Out;
}

std::string EscapeControlBytes(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (std::size_t I = 0; I < Text.size(); ++I) {
    const auto B = static_cast<unsigned char>(Text[I]);
    // Goes through EscapeText one byte at a time, so both functions spell a control byte the same
    // way and the NULL rule cannot apply.
    if (B < 0x20 || B == 0x7F)
      Out += EscapeText(Text.substr(I, 1));
    else
      Out += Text[I];
  }
  return Out;
}

std::string EngineTextToUtf8(std::string_view Text) {
  bool Ok = true;
  std::string Converted = Cp932ToUtf8(Text, &Ok);
  if (Ok) return Converted;
  // Converted piece by piece: what does not convert is shown as its bytes.
  std::string Out;
  std::size_t I = 0;
  while (I < Text.size()) {
    // Steps by whole characters, so a two-byte character is converted or shown as hex as a unit
    // and the text after a bad byte still converts.
    const std::size_t Length = CharLengthAt(Text, I);
    bool PieceOk = true;
    const std::string Piece = Cp932ToUtf8(Text.substr(I, Length), &PieceOk);
    if (PieceOk && !Piece.empty()) {
      Out += Piece;
    } else {
      for (std::size_t J = I; J < I + Length; ++J) {
        const auto B = static_cast<unsigned char>(Text[J]);
        Out += "\\x";
        Out += HexDigits[B >> 4];
        Out += HexDigits[B & 15];
      }
    }
    I += Length;
  }
  return Out;
}

// The high half of each byte comes first; no bytes at all give just "0x".
std::string HexText(const uint8_t* Bytes, std::size_t Count) {
  std::string Out = "0x";
  for (std::size_t I = 0; I < Count; ++I) {
    Out += HexDigits[Bytes[I] >> 4];
    Out += HexDigits[Bytes[I] & 15];
  }
  return Out;
}

// Unpacks the digits, splits them at the decimal point, then fits the fraction to Scale. Digits
// 12250 with 3 places at scale 2 split into "12" and "250"; the last zero is dropped and the
// result is "12.25". With 12345 the fraction "345" stays, since its last digit is not zero.
std::string BcdText(const TBcd& Value, int Scale) {
  const int Precision = std::min<int>(Value.Precision, 64);
  // The low six bits hold the number of places and the top bit the sign. Capping places at
  // Precision keeps the split position below from going negative.
  const int Places = std::min(Value.SignSpecialPlaces & 0x3F, Precision);
  std::string Digits;
  for (int I = 0; I < Precision; ++I) {
    const uint8_t Byte = Value.Fraction[I / 2];
    // Two digits are packed in each byte, the first in the high half; a half above 9 is read as 0.
    const int D = I % 2 == 0 ? Byte >> 4 : Byte & 15;
    Digits += static_cast<char>('0' + (D > 9 ? 0 : D));
  }
  std::string Whole = Digits.substr(0, Precision - Places);
  std::string Fraction = Digits.substr(Precision - Places);
  // When all digits are zero the search returns npos, and the minimum turns that into erasing the
  // whole string; the next line then puts back a single "0".
  Whole.erase(0, std::min(Whole.find_first_not_of('0'), Whole.size()));
  if (Whole.empty()) Whole = "0";
  if (Scale < 0) Scale = 0;
  if (static_cast<int>(Fraction.size()) < Scale) Fraction.append(Scale - Fraction.size(), '0');
  while (static_cast<int>(Fraction.size()) > Scale && Fraction.back() == '0') Fraction.pop_back();
  // A zero with the sign bit set prints without "-".
  const bool Zero = Whole == "0" && Fraction.find_first_not_of('0') == std::string::npos;
  std::string Out = (Value.SignSpecialPlaces & 0x80) && !Zero ? "-" : "";
  Out += Whole;
  if (!Fraction.empty()) Out += "." + Fraction;
  return Out;
}

std::string DateText(int32_t DayNumber) {
  int Y = 0, M = 0, D = 0;
  DecodeDate(DayNumber, Y, M, D);
  return Pad(Y, 4) + "-" + Pad(M, 2) + "-" + Pad(D, 2);
}

std::string TimeText(int32_t MSecs) {
  int H = 0, N = 0, S = 0, Z = 0;
  DecodeTime(MSecs, H, N, S, Z);
  return Pad(H, 2) + ":" + Pad(N, 2) + ":" + Pad(S, 2) + "." + Pad(Z, 3);
}

// A number that does not convert to a time stamp is printed as the plain number, so the row still
// shows what the field holds.
std::string TimestampText(double MSecs) {
  TTimeStamp T;
  if (!TryMSecsToTimeStamp(MSecs, T)) return FloatToText(MSecs, '.');
  return DateText(T.Date) + " " + TimeText(T.Time);
}

// Appends to Out as it goes: if reading throws part way, the lines already formatted remain there
// without a closing count.
void WriteResultSet(TDataCursor& Cursor, std::string& Out) {
  // The cursor's own fields: a live result lists the chosen columns of its table only.
  const uint16_t Count = Cursor.FieldCount;
  // These point at definitions the cursor hands out, and their order fixes the column order of
  // both header and rows.
  std::vector<const TFieldDefinition*> Fields;
  // Hidden grouping fields (average counts, intersect marks) are the engine's, not the user's.
  for (uint16_t I = 1; I <= Count; ++I)
    if (const TFieldDefinition* D = Cursor.GetCursorFieldDefinition(I); D && !D->NoHash)
      Fields.push_back(D);
  for (std::size_t I = 0; I < Fields.size(); ++I) {
    if (I > 0) Out += '|';
    Out += EscapeText(EngineTextToUtf8(Fields[I]->Name.View()));
  }
  Out += '\n';
  // The cursor's record, which a live result's hidden WHERE columns may make longer than the
  // table's.
  std::vector<uint8_t> Record(std::max<std::size_t>(Cursor.RecordSize, Cursor.GetRecordSize()) + 8u,
                              0);
  uint32_t Rows = 0;
  // Starts from the first record wherever the cursor stood before.
  Cursor.SetToBegin();
  for (;;) {
    // The same buffer is reused for each record, so a row has to be turned into text before the
    // next read.
    const uint16_t Code = Cursor.GetNextRecord(Record.data());
    if (Code == PELDAN_EOF) break;
    // A record that cannot be read is an error, never a shorter result.
    Cursor.CheckResult(Code);
    for (std::size_t I = 0; I < Fields.size(); ++I) {
      if (I > 0) Out += '|';
      Out += FieldText(Cursor, *Fields[I], Record.data());
    }
    Out += '\n';
    ++Rows;
  }
  Out += "(" + std::to_string(Rows) + " rows)\n";
}

}  // namespace peldan::pldsql
