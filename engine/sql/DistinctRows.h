// The rows a DISTINCT result has taken, for telling a new row from a duplicate.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/cursor/DataCursor.h"
#include "engine/support/MD5.h"

namespace peldan {

// A row is a duplicate when its record hash was taken before. Most rows of a DISTINCT are
// duplicates, and the bytes the hash covers tell them at the cost of one lookup: only a row
// whose bytes were not seen is digested. The bytes are kept up to a budget; past it the hashes
// alone decide, as they always did.
class TDistinctRows {
 public:
  explicit TDistinctRows(TDataCursor& Result) : FResult(Result) {}

  // True when Row is new; its record hash is then stored in it.
  bool Take(uint8_t* Row) {
    const std::string_view Bytes = FResult.RecordHashBytes(Row);
    if (FBytes.find(Bytes) != FBytes.end()) return false;
    TMD5Digest Hash;
    MD5OfBuffer(Bytes.data(), Bytes.size(), Hash);
    TDataCursor::SetRecordHash(Row, Hash.data());
    if (!FHashes.insert(Hash).second) return false;
    if (FKeptBytes + Bytes.size() + kEntryBytes <= kMaxKeptBytes) {
      FBytes.emplace(Bytes);
      FKeptBytes += Bytes.size() + kEntryBytes;
    }
    return true;
  }

 private:
  static constexpr std::size_t kMaxKeptBytes = std::size_t(32) << 20;
  // What a kept row costs beyond its bytes: the set's node and the string.
  static constexpr std::size_t kEntryBytes = 64;
  struct THash {
    using is_transparent = void;
    std::size_t operator()(std::string_view S) const { return std::hash<std::string_view>{}(S); }
  };
  TDataCursor& FResult;
  std::unordered_set<std::string, THash, std::equal_to<>> FBytes;
  std::set<TMD5Digest> FHashes;
  std::size_t FKeptBytes = 0;
};

}  // namespace peldan
