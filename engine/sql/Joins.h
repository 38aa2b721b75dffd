#pragma once
// One join between two source tables of a statement: its condition, the filter it keeps on its
// target's cursor for the current outer row, and the walk that moves a table together with
// every table its joins reach.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/expr/ExpToken.h"
#include "engine/sql/SourceTable.h"

namespace peldan {

struct TFilter;

// UPPER() against UPPER() (or LOWER() against LOWER()) of columns: a comparison that holds
// without regard to case, so an index that ignores case can serve it once one side is a value.
bool SameCaseComparison(const TExpToken& Node);

// Join types: 0 cartesian, 1 inner, 2 left outer, 3 right outer (only until the preparation
// turns it around).
class TJoin {
 public:
  TJoin(TSourceTable* Owner, uint8_t JoinType, std::unique_ptr<TExpToken> Condition,
        TSourceTable* Target);
  TJoin(const TJoin&) = delete;
  TJoin& operator=(const TJoin&) = delete;

  TSourceTable* Owner;
  uint8_t JoinType;
  TSourceTable* Target;
  std::unique_ptr<TExpToken> Condition;
  // Installed on the target's cursor for the current outer row; it evaluates FilterTree,
  // which the join keeps.
  TFilter* Filter = nullptr;
  std::unique_ptr<TExpToken> FilterTree;
  // FilterTree's constants that remember their source, refreshed for every outer row.
  std::vector<TExpToken*> LinkedConstants;
  // The table of each constant's source when that is a plain column.
  std::vector<TSourceTable*> LinkedSources;
  // Where every constant's source is a plain column, the bytes of those columns in their
  // tables' records: the same bytes make the same constants, so they stand for the values
  // without the constants being made. Empty otherwise.
  struct TRawPart {
    TSourceTable* Table;
    uint32_t Offset;
    uint32_t Length;
  };
  std::vector<TRawPart> RawParts;
  // The constants' values when the filter last changed: an outer row with the same values
  // leaves the filter as it stands (a table changed meanwhile is caught by the cursor's change
  // detection on its next read). Empty when unknown.
  std::string AppliedValues;
  std::string FreshValues;
  // Keys are a few bytes of column values, met once per outer row: hashed a word at a time
  // rather than byte by byte.
  struct TKeyHash {
    std::size_t operator()(const std::string& Key) const noexcept;
  };
  // Values whose probe found no record while the target's table kept the change counters of
  // MissesStamp: meeting one again costs no probe. Kept only where the cursor itself trusts
  // those counters (no strict change detection).
  std::unordered_set<std::string, TKeyHash> Misses;
  std::array<uint32_t, 3> MissesStamp{};
  // Under the same counters and terms, the few records a value's probe found, as read: meeting
  // it again reads them from here, with no probe and no read of the cursor. Only whole views of
  // a target read in runs.
  struct TFound {
    std::vector<uint8_t> Records;
    std::vector<uint32_t> Numbers;
  };
  std::unordered_map<std::string, TFound, TKeyHash> Hits;
  std::size_t HitBytes = 0;
  // Known values of a one-column key of at most eight bytes, by the column's bytes as a number.
  // Met once per outer row, often in a loop that writes far more memory than it holds: an open
  // table of a power-of-two size finds a key in one slot or a few beside it, with no division
  // and no node to follow.
  class TSmallKnown {
   public:
    // Key's records; MissMark() for a key whose probe found none; null for an unknown key.
    const TFound* Find(uint64_t Key) const {
      if (Count == 0) return nullptr;
      const std::size_t Mask = Slots.size() - 1;
      for (std::size_t I = SlotOf(Key);; I = (I + 1) & Mask) {
        const TSlot& S = Slots[I];
        if (!S.Found || S.Key == Key) return S.Found;
      }
    }
    // Key now maps to Found (never null); a known key keeps its entry unless Replace.
    // True when the entry was made or replaced.
    bool Set(uint64_t Key, const TFound* Found, bool Replace);
    // Forgets the misses, keeping the records found.
    void DropMisses();
    void Clear();
    bool Empty() const { return Count == 0; }
    static const TFound* MissMark() { return &Missed; }

   private:
    inline static const TFound Missed{};
    struct TSlot {
      uint64_t Key = 0;
      const TFound* Found = nullptr;
    };
    std::size_t SlotOf(uint64_t Key) const {
      return static_cast<std::size_t>((Key * 0x9E3779B97F4A7C15ull) >> Shift);
    }
    void Grow();
    std::vector<TSlot> Slots;
    std::size_t Count = 0;
    unsigned Shift = 64;
  };
  // Where the key is one column of at most eight bytes, Misses and Hits again, looked up by the
  // column's bytes: an outer row's lookup builds no string. SmallMisses counts the misses
  // among them.
  bool SmallKeys = false;
  TSmallKnown SmallKnown;
  std::size_t SmallMisses = 0;
  uint64_t SmallKeyOf(const uint8_t* Bytes) const;
  // The bits of a word read at the key that SmallKeyOf keeps.
  uint64_t SmallMask = 0;
  // Set by ApplyFilter when the current values are among Hits.
  const TFound* Replay = nullptr;
  uint8_t OptimizeLevel = 0;
  bool ResidualPlanWritten = false;

  TExpToken* GetCondition() const { return Condition.get(); }
  void AddCondition(uint8_t Type, std::unique_ptr<TExpToken> More);
  // Mirrors every comparison, for a join that now leads the other way.
  void NormalizeComparisons();
  // Moves the parts of the condition that do not join the two tables to WHERE or to the
  // target's residual filter; True when Slot's node left the condition.
  bool AnalyzeCondition(std::unique_ptr<TExpToken>& Slot, bool HasParent, bool Keep);
  void ExtractSingleTableConditions();
  uint8_t GetOptimizeLevel(const TExpToken& Node);
  bool ReferencesTable(const TSourceTable& Table) const;
  // A tree over the target's columns and constants: every part that reads other tables
  // becomes a constant of its current value that remembers its source (LinkNode).
  std::unique_ptr<TExpToken> RewriteCondition(const TExpToken& Node);
  // True when the filter was installed or changed just now and its view holds no record: a
  // move would find none. MayReplay: the caller reads Replay's records when it is set.
  bool ApplyFilter(bool MayReplay = false);
  // ApplyFilter past the values known by a short key's bytes.
  bool ApplyFilterAnew(bool MayReplay);
  void RememberMiss(const std::string& Key);
  // Whether the target's records read now for AppliedValues may be kept in Hits.
  bool MayRememberHit() const;
  void RememberHit(const TSourceTable::TRun& Run);
  // Keeps Found among Hits as Key's records, where the limits allow; the kept copy or null.
  const TFound* RememberFound(const std::string& Key, const TFound& Found);
  // The records of the last outer row read straight from the target's keys.
  TFound Direct;
  void ForgetKnownValues();
  // The current values as bytes (AppliedValues and the others hold such), False when unknown.
  bool ValuesKey(std::string& Out) const;
  void DropFilter();
  // The executor dropped the cursor's filters: the handle is stale.
  void ForgetFilter();
  void WriteResidualPlan();
  bool PositionFirst();
};

// The tables a walk moves, in nesting order: each after the table its join leads from.
struct TJoinLevel {
  TSourceTable* Table = nullptr;
  TJoin* Join = nullptr;
  // One past the last level of this table's subtree.
  std::size_t End = 0;
  // A left outer join found nothing: the subtree reads NULL, once.
  bool Empty = false;
  // Inside an empty subtree: never moved.
  bool Skipped = false;
  // Since its last start, the walk got past this table's whole subtree at least once.
  bool Matched = false;
};

// True when every part of an AND chain holds for the source tables' current rows; the chain is
// walked here, not by the evaluator, since it grows with every condition a statement adds.
bool AndChainHolds(TDataQuery& Query, TExpToken& Root);

class TJoinWalk {
 public:
  // Root and every table reached from it; iterative, however long the chain.
  explicit TJoinWalk(TSourceTable& Root);
  // Levels [Low, High) with the cursor at From: Start positions From freshly, otherwise it
  // moves on. True when level High is reached, False when the walk falls below Low.
  bool Walk(std::size_t From, bool Start, std::size_t Low, std::size_t High, bool Forward);
  std::vector<TJoinLevel> Levels;
  // A driver and one join target with no joins of its own, the common join: NextJoined moves
  // the pair through NextOfPair, Walk's steps for exactly these two levels.
  bool Pair = false;
  bool NextOfPair();

 private:
  bool StartLevel(std::size_t I, bool Forward);
  bool MoveLevel(std::size_t I, bool Forward);
  void MakeEmpty(std::size_t I);
  // The levels whose subtree ends at each position, in position order: those ending at K are
  // Ends[EndsFrom[K]] up to Ends[EndsFrom[K + 1]], so a move from level I to Next completes
  // one contiguous run of them, those ending in (I, Next].
  std::vector<uint32_t> Ends;
  std::vector<uint32_t> EndsFrom;
};

}  // namespace peldan
