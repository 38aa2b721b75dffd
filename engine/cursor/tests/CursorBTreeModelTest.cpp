// Random inserts, deletes and replaces against an ordered map under the cursor's own key
// order, with the whole tree checked after every operation. The suite runs a short form of each
// configuration; TESSARY_BTREE_MODEL_OPS sets the operations per configuration (100000 for the
// long form) and TESSARY_BTREE_MODEL_SEED the seed.
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "engine/cursor/tests/BTreeTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;
using TWalk = TDataCursor::TWalkResult;

constexpr uint32_t SuiteOperations = 1000;
constexpr uint32_t Records = 200;

uint64_t EnvNumber(const char* Name, uint64_t Default) {
  const char* V = std::getenv(Name);
  return V && *V ? std::strtoull(V, nullptr, 10) : Default;
}

struct TModelCase {
  uint32_t PageSize;
  uint8_t Compression;
  int KeyChoice;  // 0: L 6, 1: L 14 non-unique, 2: L 200, 3: the page's largest, 4: L 12
  bool NoKeyStatistics;
};

std::string CaseName(const testing::TestParamInfo<TModelCase>& Info) {
  static const char* Compressions[] = {"None", "Duplicate", "Trailing", "Full"};
  static const char* Keys[] = {"L6", "L14NonUnique", "L200", "Largest", "L12"};
  const TModelCase& M = Info.param;
  return std::string(Compressions[M.Compression]) + "_" + std::to_string(M.PageSize) + "_" +
         Keys[M.KeyChoice] + (M.NoKeyStatistics ? "_NoStatistics" : "");
}

class BTreeModelTest : public BTreeTest, public testing::WithParamInterface<TModelCase> {
 protected:
  struct TLess {
    const TDataCursor* C;
    bool operator()(const Bytes& A, const Bytes& B) const {
      return C->CompareKeys(A.data(), B.data(), C->ActiveKeyLength) < 0;
    }
  };
  using TModel = std::map<Bytes, uint32_t, TLess>;

  std::string RandomText(std::mt19937_64& Random, uint32_t Longest) {
    // Few letters in both cases: long shared prefixes, case-folded duplicates, and lengths
    // that leave trailing zeros.
    static const char Letters[] = "aAbBc0";
    std::string S(Random() % (Longest + 1), 'a');
    for (char& Ch : S) Ch = Letters[Random() % 6];
    return S;
  }

  // Forward and backward through the leaves, and one counted position, against the model.
  void CheckTree(const TModel& Model, std::mt19937_64& Random) {
    const uint32_t L = C->ActiveKeyLength;
    if (Model.empty()) {
      ASSERT_EQ(C->GetRootPage(), 0u);
      return;
    }
    ASSERT_TRUE(C->VerifyIndexPage(C->GetRootPage(), nullptr, uint32_t(Model.size())));
    TPage& Leaf = *C->CurrentPage;
    for (bool Forward : {true, false}) {
      uint32_t N = 0, Position = 0;
      C->DescendTree(
          [&](const TPage& P, uint32_t& M, uint32_t& At) {
            return Forward ? C->SearchPageFirst(P, M, At) : C->SearchPageLast(P, M, At);
          },
          Leaf, N, Position);
      uint32_t Seen = 0;
      auto Check = [&](const Bytes& Key, uint32_t Ref) {
        ASSERT_GT(N, 0u);
        ASSERT_EQ(std::memcmp(Leaf.GetEntryKey(N), Key.data(), L), 0)
            << (Forward ? "forward " : "backward ") << Seen;
        ASSERT_EQ(Leaf.GetEntryReference(N), Ref);
        if (!Shape.NoKeyStatistics) {
          ASSERT_EQ(Position, Forward ? Seen + 1 : Model.size() - Seen);
        }
        ++Seen;
        bool Moved = false;
        const TWalk S = Forward ? C->StepNext(Leaf, N, Position, Moved)
                                : C->StepPrior(Leaf, N, Position, Moved);
        ASSERT_NE(S, TWalk::Retry);
        ASSERT_EQ(S == TWalk::Found, Seen < Model.size());
      };
      if (Forward)
        for (const auto& [Key, Ref] : Model) ASSERT_NO_FATAL_FAILURE(Check(Key, Ref));
      else
        for (auto It = Model.rbegin(); It != Model.rend(); ++It)
          ASSERT_NO_FATAL_FAILURE(Check(It->first, It->second));
    }
    if (Shape.NoKeyStatistics) return;
    const uint32_t T = uint32_t(Random() % Model.size()) + 1;
    uint32_t N = 0, Position = 0;
    ASSERT_EQ(C->DescendToPosition(T, Leaf, N, Position), TWalk::Found);
    ASSERT_EQ(Position, T);
    ASSERT_EQ(std::memcmp(Leaf.GetEntryKey(N), std::next(Model.begin(), T - 1)->first.data(), L),
              0);
  }

  // InKeyOrder: removals take the key after (or, in stretches, before) the last one removed,
  // as a delete of rows read in key order does, so that they meet the same pages again.
  void Run(const TModelCase& M, bool InKeyOrder = false) {
    // Ascending keys of 6 and 12 bytes are searched by their words, the others byte by byte.
    static const uint16_t Lengths[] = {6, 14, 200, 0, 12};
    TTreeShape S;
    S.PageSize = M.PageSize;
    S.Compression = M.Compression;
    S.KeyLength = M.KeyChoice == 3 ? LargestKey(M.PageSize) : Lengths[M.KeyChoice];
    S.Unique = M.KeyChoice != 1;
    S.Descending = M.KeyChoice == 1 || M.KeyChoice == 2;
    S.CaseInsensitive = true;
    S.NoKeyStatistics = M.NoKeyStatistics;
    MakeTree(S, Records);

    const uint64_t Seed = EnvNumber("TESSARY_BTREE_MODEL_SEED", std::random_device{}());
    const uint64_t Operations = EnvNumber("TESSARY_BTREE_MODEL_OPS", SuiteOperations);
    SCOPED_TRACE("seed " + std::to_string(Seed));
    std::mt19937_64 Random(Seed);
    const uint32_t Longest = TextRoom();
    // Big enough for several levels of small pages, small enough to check after every step.
    const uint32_t LeafKeys = (S.PageSize - kPageHeaderSize) / (S.KeyLength + 4u);
    const size_t Target = std::clamp<size_t>(3 * LeafKeys, 120, 500);

    TModel Model(TLess{C});
    uint32_t NextID = 1;
    auto NewKey = [&] { return KeyOf(RandomText(Random, Longest), NextID++); };
    auto Pick = [&] { return std::next(Model.begin(), ptrdiff_t(Random() % Model.size())); };
    Bytes LastRemoved;
    bool Backward = false;
    auto PickForRemoval = [&] {
      if (!InKeyOrder || LastRemoved.empty()) return Pick();
      if (Random() % 50 == 0) Backward = !Backward;
      auto It = Model.lower_bound(LastRemoved);
      if (Backward) return It == Model.begin() ? std::prev(Model.end()) : std::prev(It);
      return It == Model.end() ? Model.begin() : It;
    };
    for (uint64_t Op = 0; Op < Operations; ++Op) {
      const uint32_t Roll = uint32_t(Random() % 100);
      const uint32_t InsertShare = Model.size() < Target ? 60 : 40;
      if (Model.empty() || Roll < InsertShare) {
        const Bytes K = NewKey();
        const bool Known = Model.count(K) > 0;
        ASSERT_EQ(C->KeyExists(K.data()), Known);
        if (!Known) {
          const uint32_t Ref = uint32_t(Random() % Records) + 1;
          C->AddKey(K.data(), Ref);
          Model.emplace(K, Ref);
        }
      } else if (Roll < (InKeyOrder ? 95u : 85u)) {
        auto It = PickForRemoval();
        LastRemoved = It->first;
        C->RemoveKey(It->first.data());
        Model.erase(It);
      } else {
        auto It = Pick();
        const Bytes K = NewKey();
        if (Model.count(K) > 0) continue;
        ASSERT_TRUE(C->FindRecordKeyInIndex(It->first.data(), It->second));
        const uint32_t Ref = It->second;
        C->ReplaceKey(It->first.data(), K.data(), Ref);
        Model.erase(It);
        Model.emplace(K, Ref);
      }
      ASSERT_NO_FATAL_FAILURE(CheckTree(Model, Random)) << "operation " << Op;
      if (Op % 64 == 0) {
        CheckLevels();
        ASSERT_FALSE(HasFailure()) << "operation " << Op;
      }
    }
    CheckLevels();
  }
};

TEST_P(BTreeModelTest, MatchesAnOrderedMap) {
  Run(GetParam());
}

TEST_P(BTreeModelTest, MatchesAnOrderedMapRemovingInKeyOrder) {
  Run(GetParam(), true);
}

std::vector<TModelCase> AllCases() {
  std::vector<TModelCase> Out;
  for (uint8_t Compression = icNone; Compression <= icFull; ++Compression)
    for (uint32_t PageSize : {1024u, 4096u})
      for (int Key = 0; Key < 5; ++Key)
        for (bool NoStatistics : {false, true})
          Out.push_back({PageSize, Compression, Key, NoStatistics});
  return Out;
}

INSTANTIATE_TEST_SUITE_P(Configurations, BTreeModelTest, testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace peldan
