#pragma once
// The 768-byte index definition, the same bytes in the index file, in cursors, in table streams
// and in remote requests, and the fixed numbers of the index file around it.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace peldan {

// Key compression of a leaf page.
enum TIndexCompression : uint8_t {
  icNone = 0,
  icDuplicateByte = 1,
  icTrailingByte = 2,
  icFull = 3,
};

inline constexpr uint32_t kIndexFileHeaderSize = 512;
inline constexpr uint32_t kIndexDefinitionSize = 768;
inline constexpr uint32_t kIndexSlotCount = 32;
inline constexpr uint32_t kIndexDefinitionAreaSize = kIndexSlotCount * kIndexDefinitionSize;
inline constexpr uint64_t kIndexDataOffset = kIndexFileHeaderSize + kIndexDefinitionAreaSize;
static_assert(kIndexDataOffset == 25088);

inline constexpr int kPrimaryIndexSlot = 0;
inline constexpr int kTextIndexSlot = 31;
inline constexpr int kMaxSecondaryIndexes = 30;
inline constexpr int kMaxIndexFields = 128;
inline constexpr int kMaxIndexNameLength = 60;
// Key bytes without the record-ID suffix.
inline constexpr uint32_t kMaxKeyLength = 4106;
inline constexpr uint32_t kKeySuffixLength = 4;
inline constexpr uint32_t kTextIndexKeyLength = 68;
inline constexpr std::string_view kTextIndexName = "Sys Text";

// System fields that may stand in a key.
inline constexpr uint16_t kRecordIDField = 65535;
inline constexpr uint16_t kRecordHashField = 65534;

// Index page sizes a table may have.
inline constexpr uint32_t kMinIndexPageSize = 1024;
inline constexpr uint32_t kMaxIndexPageSize = 16384;
inline constexpr uint32_t kPageHeaderSize = 13;

struct TIndexDefinition {
  // Byte offsets.
  static constexpr size_t oName = 0;
  static constexpr size_t oKeyLength = 61;
  static constexpr size_t oDescending = 126;
  static constexpr size_t oCaseInsensitive = 127;
  static constexpr size_t oUnique = 128;
  static constexpr size_t oCompression = 129;
  static constexpr size_t oFieldCount = 130;
  static constexpr size_t oFieldFlags = 130;    // + j, j = 1..128
  static constexpr size_t oFieldNumbers = 257;  // + 2j, j = 1..128
  static constexpr size_t oNoKeyStatistics = 515;
  static constexpr size_t oRepairMark = 517;

  std::array<uint8_t, kIndexDefinitionSize> Bytes{};

  // The stored name as its length byte says (a damaged length may run past 60 characters).
  std::string Name() const {
    return std::string(reinterpret_cast<const char*>(&Bytes[1]), Bytes[0]);
  }
  // Cut to 60 bytes without splitting a double-byte character.
  void SetName(std::string_view Text);

  uint16_t KeyLength() const { return Get16(oKeyLength); }
  void SetKeyLength(uint16_t V) { Set16(oKeyLength, V); }
  uint8_t Descending() const { return Bytes[oDescending]; }
  void SetDescending(uint8_t V) { Bytes[oDescending] = V; }
  uint8_t CaseInsensitive() const { return Bytes[oCaseInsensitive]; }
  void SetCaseInsensitive(uint8_t V) { Bytes[oCaseInsensitive] = V; }
  bool Unique() const { return Bytes[oUnique] != 0; }
  void SetUnique(bool V) { Bytes[oUnique] = V ? 1 : 0; }
  // The stored byte; values above 3 only come from damaged files.
  uint8_t Compression() const { return Bytes[oCompression]; }
  void SetCompression(uint8_t V) { Bytes[oCompression] = V; }
  uint8_t FieldCount() const { return Bytes[oFieldCount]; }
  void SetFieldCount(uint8_t V) { Bytes[oFieldCount] = V; }
  // Key fields are numbered 1..128.
  uint8_t FieldFlag(int J) const { return Bytes[oFieldFlags + size_t(J)]; }
  void SetFieldFlag(int J, uint8_t V) { Bytes[oFieldFlags + size_t(J)] = V; }
  uint16_t FieldNumber(int J) const { return Get16(oFieldNumbers + 2 * size_t(J)); }
  void SetFieldNumber(int J, uint16_t V) { Set16(oFieldNumbers + 2 * size_t(J), V); }
  bool NoKeyStatistics() const { return Bytes[oNoKeyStatistics] != 0; }
  void SetNoKeyStatistics(bool V) { Bytes[oNoKeyStatistics] = V ? 1 : 0; }
  bool RepairMark() const { return Bytes[oRepairMark] != 0; }
  void SetRepairMark(bool V) { Bytes[oRepairMark] = V ? 1 : 0; }

  // Removes key field J: later fields (numbers and flags) move down, the 128th becomes 0.
  void RemoveField(int J);
  // The built-in primary index on the record ID.
  void MakeDefaultPrimary();
  bool IsDefaultPrimary() const { return FieldNumber(1) == kRecordIDField; }
  bool IsEmpty() const;
  void Clear() { Bytes.fill(0); }

  friend bool operator==(const TIndexDefinition& A, const TIndexDefinition& B) {
    return A.Bytes == B.Bytes;
  }

 private:
  uint16_t Get16(size_t O) const { return uint16_t(Bytes[O] | Bytes[O + 1] << 8); }
  void Set16(size_t O, uint16_t V) {
    Bytes[O] = uint8_t(V);
    Bytes[O + 1] = uint8_t(V >> 8);
  }
};
static_assert(sizeof(TIndexDefinition) == kIndexDefinitionSize);

// A name without its leading and trailing characters below 33 (blanks and control characters).
std::string_view TrimIndexName(std::string_view Name);
// Index names are compared trimmed and without regard to case.
bool SameIndexName(std::string_view A, std::string_view B);

}  // namespace peldan
