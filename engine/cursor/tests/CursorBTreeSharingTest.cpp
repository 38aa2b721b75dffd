// One process changes an index while another walks it. The walker takes the read lock for each
// step; when the table changed meanwhile (or a step asks for it) it starts again from the root
// after the last key it returned, so every walk returns its keys in order.
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>

#include "engine/cursor/tests/BTreeTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;
using TWalk = TDataCursor::TWalkResult;

class BTreeSharingTest : public BTreeTest {
 protected:
  // A cursor of a new folder on the table, its index active; opened after the fork.
  TDataCursor* OpenInChild(TDataSession& Session, std::unique_ptr<TDataDirectory>& Own) {
    Own = std::make_unique<TDataDirectory>(&Session, Dir.Path(), "Cases");
    TDataCursor* Cursor = TDataCursor::Create(Own.get());
    Cursor->SetTableName("Tree");
    Cursor->Open();
    UseIndex(Cursor, 1);
    return Cursor;
  }

  // Inserts and deletes under the write lock until told to stop; prints the final key count.
  int Writer(int In, int Out) {
    TDataSession Session(GetEngine());
    std::unique_ptr<TDataDirectory> Own;
    C = OpenInChild(Session, Own);
    std::mt19937 Random(7);
    std::set<uint32_t> Present(Initial.begin(), Initial.end());
    TChild::WriteLine(Out, "ready");
    while (!TChild::ReadLine(In, 0)) {
      C->Table->AcquireWriteLock();
      for (int I = 0; I < 4; ++I) {
        const uint32_t N = Random() % 2000;
        if (Present.count(N)) {
          C->RemoveKey(KeyOf(Text(N)).data());
          Present.erase(N);
        } else {
          C->AddKey(KeyOf(Text(N)).data(), N % 64 + 1);
          Present.insert(N);
        }
      }
      C->Table->FlushBuffers(false, true, true, false, false);
      C->Table->ReleaseWriteLock();
      usleep(200);
    }
    const bool Sound = C->VerifyIndexPage(C->GetRootPage(), nullptr, uint32_t(Present.size()));
    TChild::WriteLine(Out, std::to_string(Present.size()));
    TDataCursor::Destroy(C);
    return Sound ? 0 : 2;
  }

  // Whole walks, each step under its own read lock; reports walks and restarts.
  int Walker(int Out) {
    TDataSession Session(GetEngine());
    std::unique_ptr<TDataDirectory> Own;
    C = OpenInChild(Session, Own);
    TDataTable& T = *C->Table;
    TPage& Leaf = *C->CurrentPage;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint32_t Walks = 0, Restarts = 0;
    while (Walks < 30 || (Restarts < 10 && std::chrono::steady_clock::now() < Deadline)) {
      Bytes Last;
      uint32_t Keys = 0;
      bool Done = false;
      while (!Done) {
        // From the root to the first key after the last one returned, then some steps, all
        // under one read lock: every round returns at least one key.
        T.AcquireReadLock();
        C->StoreChangeCounters();
        uint32_t N = 0, Position = 0;
        C->DescendTree(
            [&](const TPage& P, uint32_t& M, uint32_t& At) {
              return Last.empty() ? C->SearchPageFirst(P, M, At)
                                  : C->SearchPage(P, Last.data(), true, M, At);
            },
            Leaf, N, Position);
        bool Standing = N > 0 && (Last.empty() || C->CompareKeys(Leaf.GetEntryKey(N), Last.data(),
                                                                 C->ActiveKeyLength) > 0);
        for (uint32_t Steps = 1; N > 0; ++Steps) {
          if (Standing) {
            if (!Last.empty() &&
                C->CompareKeys(Leaf.GetEntryKey(N), Last.data(), C->ActiveKeyLength) <= 0)
              return 3;  // out of order
            Last.assign(Leaf.GetEntryKey(N), Leaf.GetEntryKey(N) + C->ActiveKeyLength);
            ++Keys;
          }
          if (Steps % 8 == 0) {
            // Let the writer in; what it changed sends the walk back to the root.
            T.ReleaseReadLock();
            const bool Changed = T.AcquireReadLock();
            if (Changed || C->TableChanged()) {
              ++Restarts;
              break;
            }
          }
          bool Moved = false;
          const TWalk R = C->StepNext(Leaf, N, Position, Moved);
          if (R == TWalk::Retry) {
            ++Restarts;
            break;
          }
          if (R == TWalk::NotFound) {
            Done = true;
            break;
          }
          Standing = true;
        }
        T.ReleaseReadLock();
        if (N == 0) Done = true;
      }
      if (Keys == 0) return 4;
      ++Walks;
    }
    TChild::WriteLine(Out, std::to_string(Walks) + " " + std::to_string(Restarts));
    TDataCursor::Destroy(C);
    return 0;
  }

  std::vector<uint32_t> Initial;
};

TEST_F(BTreeSharingTest, WalksStayInOrderWhileAnotherProcessChangesTheTree) {
  MakeTree({.KeyLength = 200});
  // A shared table keeps nothing cached past an operation: the keys go to disk at once.
  C->Table->AcquireWriteLock();
  for (uint32_t N = 0; N < 2000; N += 5) {
    C->AddKey(KeyOf(Text(N)).data(), N % 64 + 1);
    Initial.push_back(N);
  }
  C->Table->FlushBuffers(false, true, true, false, false);
  C->Table->ReleaseWriteLock();
  TDataCursor::Destroy(C);
  C = nullptr;
  Folder.reset();
  TChild Write([this](int In, int Out) { return Writer(In, Out); });
  ASSERT_EQ(Write.Receive(), "ready");
  TChild Walk([this](int, int Out) {
    try {
      return Walker(Out);
    } catch (const std::exception& E) {
      TChild::WriteLine(Out, E.what());
      return 5;
    }
  });
  const auto Report = Walk.Receive(60000);
  EXPECT_EQ(Walk.Wait(10000), 0);
  ASSERT_TRUE(Report.has_value());
  Write.Send("stop");
  const auto Count = Write.Receive(30000);
  EXPECT_EQ(Write.Wait(30000), 0);
  ASSERT_TRUE(Count.has_value());
  const uint32_t Restarts = uint32_t(std::stoul(Report->substr(Report->find(' ') + 1)));
  EXPECT_GT(Restarts, 0u) << *Report;
  RecordProperty("WalksAndRestarts", *Report);

  // What the writer left is a sound tree of its count.
  Folder = NewFolder();
  C = CursorOn("Tree");
  UseIndex(C, 1);
  EXPECT_TRUE(C->VerifyIndexPage(C->GetRootPage(), nullptr, uint32_t(std::stoul(*Count))));
}

}  // namespace
}  // namespace peldan
