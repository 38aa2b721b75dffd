/*
 * Builds a data file and an index file in memory from a plain description of fields and indexes,
 * then saves them as Base.dat and Base.idx. A test first fills in the version, fields and indexes,
 * makes blank rows with Record, fills them with Set and passes them to Write. The version and
 * field list must not change in between, because Offset works out each position from them, for the
 * rows and for the field definitions alike.
 */
#pragma once
// Writes table files in the older layouts (versions 0 to 5) byte by byte, for the tests of
// reading and upgrading them. The engine itself never writes these layouts.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/storage/DataFile.h"
#include "engine/support/DataTypes.h"

namespace peldan::oldertest {

struct TOlderField {
  std::string Name;
  uint8_t Type = 0;
  uint8_t SubType = 0;
  uint8_t Size = 0;
  uint8_t Scale = 0;
  std::string Default{};
};

struct TOlderIndex {
  std::string Name;
  uint16_t KeyLength = 0;
  bool Unique = false;
  bool Descending = false;
  std::vector<uint16_t> Fields{};
};

struct TOlderTable {
  uint8_t Version = 3;
  std::vector<TOlderField> Fields;
  // Slot 0 is the primary index; an empty list writes no index file.
  std::vector<TOlderIndex> Indexes{};
  bool DefaultPrimary = false;
  // Sets only the mark at byte 86 of the header; the records are written exactly as given.
  bool Encrypted = false;
  uint32_t Locale = 0;
  std::string Description = "older table";

  // Bytes a field's value takes in an older record: BCD values are 8-byte scaled integers,
  // BLOB references 5 bytes up to version 3 and 9 after.
  uint32_t ValueSize(const TOlderField& F) const {
    // These sizes leave out the flag byte in front of each value, which Offset adds: a BLOB
    // reference of 4 here takes 5 in the record.
    if (F.Type == dtBcd) return 8;
    if (F.Type == dtBlob) return Version <= 3 ? 4 : 8;
    TFieldDefinition D{};
    D.DataType = F.Type;
    D.SubType = F.SubType;
    D.Size = F.Size;
    D.Scale = F.Scale;
    return FieldPhysicalSize(D);
  }
  // Position of the field's flag byte, with the value one byte after it. In version 3 a BCD
  // followed by a BLOB gives offsets 25 and 25 + 9 = 34, and passing the field count gives the
  // record length, 34 + 5 = 39.
  uint32_t Offset(size_t Field) const {
    uint32_t O = 25;
    for (size_t I = 0; I < Field; ++I) O += ValueSize(Fields[I]) + 1;
    return O;
  }
  uint16_t RecordLength() const { return uint16_t(Offset(Fields.size())); }

  // A record with every field null; Set fills one field.
  std::vector<uint8_t> Record(uint32_t ID) const {
    std::vector<uint8_t> R(RecordLength(), 0);
    std::memcpy(&R[5], &ID, 4);
    return R;
  }
  template <class T>
  void Set(std::vector<uint8_t>& R, size_t Field, T Value) const {
    // T must be exactly as wide as ValueSize of the field: the copy takes sizeof Value bytes, so a
    // wider type would run into the next field's flag.
    const uint32_t O = Offset(Field);
    R[O] = 1;
    std::memcpy(&R[O + 1], &Value, sizeof Value);
  }

  // The header, one definition per field and the records follow each other without gaps, so each
  // record must be RecordLength bytes long. With two fields the first record starts at 127 + 2 *
  // 265 = 657 in version 2 and at 127 + 2 * 768 = 1663 in version 3.
  std::vector<uint8_t> DataFile(const std::vector<std::vector<uint8_t>>& Records) const {
    std::vector<uint8_t> B(127, 0);
    auto Put16 = [&](size_t O, uint16_t V) { std::memcpy(&B[O], &V, 2); };
    auto Put32 = [&](size_t O, uint32_t V) { std::memcpy(&B[O], &V, 4); };
    auto PutText = [&](size_t O, const std::string& T) {
      B[O] = uint8_t(T.size());
      std::memcpy(&B[O + 1], T.data(), T.size());
    };
    Put32(0, 7);
    Put32(4, 509);  // rounded up to 512 by the upgrade
    B[8] = Version;
    Put32(13, uint32_t(Records.size() + 1));
    Put32(17, uint32_t(Records.size()));
    Put16(21, RecordLength());
    Put16(23, uint16_t(Fields.size()));
    uint16_t Blobs = 0;
    for (const TOlderField& F : Fields) Blobs += F.Type == dtBlob;
    Put16(25, Blobs);
    const double Updated = 45000.5;
    std::memcpy(&B[27], &Updated, 8);
    // At most 50 characters fit: the length byte is at 35 and byte 86 is already the encryption
    // mark.
    PutText(35, Description);
    B[86] = Encrypted ? 1 : 0;
    // The locale is split into its low and high 16 bits, in that order.
    Put16(103, uint16_t(Locale));
    Put16(105, uint16_t(Locale >> 16));
    Put16(107, 2);
    Put16(109, 5);
    Put32(112, 1);
    const bool Small = Version <= 2;
    for (size_t I = 0; I < Fields.size(); ++I) {
      const TOlderField& F = Fields[I];
      std::vector<uint8_t> D(Small ? 265 : 768, 0);
      const uint16_t No = uint16_t(I + 1);
      std::memcpy(&D[0], &No, 2);
      D[2] = uint8_t(F.Name.size());
      std::memcpy(&D[3], F.Name.data(), F.Name.size());
      D[84] = F.Type;
      D[85] = F.SubType;
      D[86] = F.Size;
      D[87] = F.Scale;
      if (!Small) D[89] = F.Scale;
      const uint16_t O = uint16_t(Offset(I));
      // From version 3 the scale's second copy at 89 moves the offset from 88 to 90.
      std::memcpy(&D[Small ? 88 : 90], &O, 2);
      const size_t Default = Small ? 194 : 196;
      D[Default] = uint8_t(F.Default.size());
      std::memcpy(&D[Default + 1], F.Default.data(), F.Default.size());
      B.insert(B.end(), D.begin(), D.end());
    }
    for (const auto& R : Records) B.insert(B.end(), R.begin(), R.end());
    return B;
  }

  // Needs at least one index, since byte 13 holds the count without the primary; Write returns
  // before calling it for an empty list.
  std::vector<uint8_t> IndexFile() const {
    const bool Small = Version <= 2;
    const size_t Size = Small ? 76 : 120;
    std::vector<uint8_t> B(Small ? 2560 : 4096, 0);
    const uint32_t Counter = 3;
    std::memcpy(&B[0], &Counter, 4);
    B[8] = Version;
    B[13] = uint8_t(Indexes.size() - 1);
    for (size_t S = 0; S < Indexes.size(); ++S) {
      const TOlderIndex& X = Indexes[S];
      uint8_t* D = &B[14 + S * Size];
      D[0] = uint8_t(X.Name.size());
      std::memcpy(D + 1, X.Name.data(), X.Name.size());
      if (Small) {
        // Up to version 2 the key length has a single byte, so it must not exceed 255; the later
        // two-byte form shifts the marks behind it by one.
        D[31] = uint8_t(X.KeyLength);
      } else {
        std::memcpy(D + 31, &X.KeyLength, 2);
      }
      D[Small ? 32 : 33] = X.Descending;
      D[Small ? 34 : 35] = X.Unique;
      D[Small ? 35 : 37] = uint8_t(X.Fields.size());
      // Field numbers are copied as they stand, and DataFile numbers fields from 1. A definition
      // has room for 20 of them up to version 2, (76 - 36) / 2, and for 33 after.
      for (size_t J = 0; J < X.Fields.size(); ++J)
        std::memcpy(D + (Small ? 36 : 54) + 2 * J, &X.Fields[J], 2);
    }
    // Behind the 31 definitions: the full-text index (compression, sixteen field numbers, the
    // parameters' page), then the default-primary mark.
    if (!Small && DefaultPrimary) B[14 + 31 * 120 + 1 + 32 + 4] = 1;
    return B;
  }

  void Write(const std::string& Base, const std::vector<std::vector<uint8_t>>& Records) const {
    const auto Data = DataFile(Records);
    std::ofstream(Base + ".dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
    // An index file already there under this name is left in place.
    if (Indexes.empty()) return;
    const auto Index = IndexFile();
    std::ofstream(Base + ".idx", std::ios::binary)
        .write(reinterpret_cast<const char*>(Index.data()), std::streamsize(Index.size()));
  }
};

}  // namespace peldan::oldertest
