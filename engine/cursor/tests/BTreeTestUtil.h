#pragma once
// A table with one String key field and one secondary index on it whose key length, compression
// and options a test chooses; keys are built from texts through the cursor, inserted and removed
// with the B-tree operations directly, and the tree is read back page by page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/support/DataTypes.h"

namespace peldan::cursortest {

using Bytes = std::vector<uint8_t>;
using TEntryList = std::vector<std::pair<Bytes, uint32_t>>;

struct TTreeShape {
  uint32_t PageSize = 1024;
  uint8_t Compression = icNone;
  uint16_t KeyLength = 6;  // the index's L, record-ID suffix included
  bool Unique = true;
  bool Descending = false;
  bool CaseInsensitive = false;
  bool NoKeyStatistics = false;
};

// The largest unique key a page of PageSize takes.
inline uint16_t LargestKey(uint32_t PageSize) {
  return uint16_t((PageSize - kPageHeaderSize) / 3);
}

class BTreeTest : public CursorTest {
 protected:
  void TearDown() override {
    if (C) TDataCursor::Destroy(C);
    C = nullptr;
  }

  // The table "Tree" with Records physical records, its index active in the cursor. The key
  // fields are String fields of at most 512 characters, as many as L needs.
  void MakeTree(const TTreeShape& S, uint32_t Records = 64) {
    Shape = S;
    FieldSizes.clear();
    uint32_t Rest = S.KeyLength - (S.Unique ? 0u : 4u);
    while (Rest > 0) {
      // Each field takes its size, its terminating zero and its null byte.
      uint32_t Take = std::min<uint32_t>(Rest, 514);
      if (Rest - Take > 0 && Rest - Take < 3) Take = Rest - 3;
      FieldSizes.push_back(uint16_t(Take - 2));
      Rest -= Take;
    }
    TTableCreation Creation;
    std::vector<TFieldDefinition> Fields;
    for (size_t J = 0; J < FieldSizes.size(); ++J)
      Fields.push_back(Field("K" + std::to_string(J + 1), dtString, FieldSizes[J]));
    Creation.Fields = Layout(Fields);
    Creation.Settings.IndexPageSize = S.PageSize;
    TIndexDefinition D;
    D.SetName("ByK");
    D.SetUnique(S.Unique);
    D.SetCaseInsensitive(S.CaseInsensitive);
    D.SetFieldCount(uint8_t(FieldSizes.size()));
    for (int J = 1; J <= int(FieldSizes.size()); ++J) {
      D.SetFieldNumber(J, uint16_t(J));
      D.SetFieldFlag(J, S.Descending);
    }
    D.SetKeyLength(S.KeyLength);
    D.SetCompression(S.Compression);
    D.SetNoKeyStatistics(S.NoKeyStatistics);
    Creation.SecondaryIndexes.push_back(D);
    TDataTable* T = Folder->CreateTable("Tree", false, Creation);
    // Records for the keys to refer to; what they hold does not matter.
    for (uint32_t N = 0; N < Records; ++N) testing_sharing::AppendInteger(*T, int32_t(N));
    Folder->CloseTable(T, true, false, false, false);
    KeyPrimaryIndex("Tree");
    C = CursorOn("Tree");
    UseIndex(C, 1);
  }
  // Characters the key fields hold together.
  uint32_t TextRoom() const {
    uint32_t Sum = 0;
    for (uint16_t Size : FieldSizes) Sum += Size;
    return Sum;
  }

  static void UseIndex(TDataCursor* Cursor, uint8_t Slot) {
    Cursor->ActiveIndex = Slot;
    Cursor->SetActiveIndexInfo(Cursor->Table->GetIndexDefinition(Slot));
    Cursor->ActiveKeyLength = Cursor->ActiveIndexInfo().KeyLength();
    Cursor->LoadKeyLayout();
    Cursor->CurrentPage = Cursor->NewIndexPage();
  }

  // The key of a record whose field holds Text; RecordID is the suffix of a non-unique index.
  Bytes KeyOf(const std::string& Text, uint32_t RecordID = 1) const {
    Bytes R(C->RecordSize, 0);
    TDataCursor::SetRecordID(R.data(), RecordID);
    // The text runs on from one key field into the next.
    size_t At = 0;
    for (size_t J = 0; J < FieldSizes.size(); ++J) {
      const std::string Piece = At < Text.size() ? Text.substr(At, FieldSizes[J]) : std::string();
      At += FieldSizes[J];
      C->SetTableField(uint32_t(J + 1), R.data(), false, Piece.c_str());
    }
    Bytes K(C->ActiveKeyLength, 0);
    C->BuildKey(R.data(), K.data());
    return K;
  }
  // Texts that sort as their numbers do.
  static std::string Text(uint32_t N, int Width = 4) {
    std::string S = std::to_string(N);
    return std::string(size_t(std::max<int>(0, Width - int(S.size()))), '0') + S;
  }

  THeldBuffer<TPage> PageAt(uint32_t N) { return THeldBuffer<TPage>(C->ReadIndexPage(N)); }
  Bytes EntryKey(const TPage& P, uint32_t N) const {
    return Bytes(P.GetEntryKey(N), P.GetEntryKey(N) + C->ActiveKeyLength);
  }

  // Every entry from the first on with StepNext, or from the last back with StepPrior.
  TEntryList Walk(bool Forward) {
    TEntryList Out;
    TPage& Leaf = *C->CurrentPage;
    uint32_t N = 0, Position = 0;
    const auto R = C->DescendTree(
        [&](const TPage& P, uint32_t& M, uint32_t& At) {
          return Forward ? C->SearchPageFirst(P, M, At) : C->SearchPageLast(P, M, At);
        },
        Leaf, N, Position);
    if (R == TDataCursor::TWalkResult::NotFound && N == 0) return Out;
    for (;;) {
      Out.emplace_back(EntryKey(Leaf, N), Leaf.GetEntryReference(N));
      bool Moved = false;
      const auto S =
          Forward ? C->StepNext(Leaf, N, Position, Moved) : C->StepPrior(Leaf, N, Position, Moved);
      if (S == TDataCursor::TWalkResult::Retry) ADD_FAILURE() << "retry in a quiet table";
      if (S != TDataCursor::TWalkResult::Found) break;
    }
    if (!Forward) std::reverse(Out.begin(), Out.end());
    return Out;
  }

  // Level by level from the root: kinds, the links of each level in key order, and that every
  // page's keys ascend. Returns the depth.
  uint32_t CheckLevels() {
    uint32_t Depth = 0;
    std::vector<uint32_t> Level{C->GetRootPage()};
    if (Level[0] == 0) return 0;
    for (bool Root = true; !Level.empty(); Root = false) {
      ++Depth;
      std::vector<uint32_t> Below;
      for (size_t I = 0; I < Level.size(); ++I) {
        auto P = PageAt(Level[I]);
        const uint8_t Kind = P->GetPageKind();
        if (Root)
          EXPECT_TRUE(Kind == pkRootBranch || Kind == pkRootLeaf) << int(Kind);
        else
          EXPECT_TRUE(Kind == pkBranch || Kind == pkLeaf) << int(Kind);
        EXPECT_EQ(P->GetPriorPage(), I == 0 ? 0u : Level[I - 1]) << "page " << Level[I];
        EXPECT_EQ(P->GetNextPage(), I + 1 == Level.size() ? 0u : Level[I + 1])
            << "page " << Level[I];
        EXPECT_GT(P->GetKeyCount(), 0u);
        for (uint32_t N = 2; N <= P->GetKeyCount(); ++N)
          EXPECT_LE(C->CompareKeys(P->GetEntryKey(N - 1), P->GetEntryKey(N), C->ActiveKeyLength),
                    0);
        if (P->IsBranch())
          for (uint32_t N = 1; N <= P->GetKeyCount(); ++N) Below.push_back(P->GetEntryReference(N));
        if (::testing::Test::HasFailure()) return Depth;
      }
      Level = std::move(Below);
    }
    return Depth;
  }

  TTreeShape Shape;
  std::vector<uint16_t> FieldSizes;
  TDataCursor* C = nullptr;
};

}  // namespace peldan::cursortest
