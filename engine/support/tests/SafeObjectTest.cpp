#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/support/SafeObject.h"

namespace peldan {
namespace {

struct TCursorLike : TSafeObject {
  int Value = 7;
};
struct TFolderLike : TSafeObject {};

// A descendant with a second base ahead of the safe part, so its address and its base address
// differ.
struct TOther {
  virtual ~TOther() = default;
  int64_t Padding = 0;
};
struct TMixed : TOther, TSafeObject {};

TEST(SafeObjectTest, LiveObjectsPassAndFreedOrForeignValuesFail) {
  EXPECT_FALSE(TSafeObject::IsValid(nullptr));
  EXPECT_FALSE(TSafeObject::IsValidHandle(0));

  auto cursor = std::make_unique<TCursorLike>();
  const TSafeObject* address = cursor.get();
  const TSafeHandle handle = cursor->Handle();
  EXPECT_TRUE(TSafeObject::IsValid(address));
  EXPECT_TRUE(TSafeObject::IsValidHandle(handle));
  EXPECT_EQ(TSafeObject::FromHandle<TCursorLike>(handle), cursor.get());

  // Not a safe object at all: refused by lookup (under ASan a read of it would be reported).
  int64_t foreign[4] = {};
  EXPECT_FALSE(TSafeObject::IsValid(reinterpret_cast<const TSafeObject*>(foreign)));

  cursor.reset();
  // The freed object's memory is never read: ASan would report a use after free here.
  EXPECT_FALSE(TSafeObject::IsValid(address));
  EXPECT_FALSE(TSafeObject::IsValidHandle(handle));
  EXPECT_EQ(TSafeObject::FromHandle<TCursorLike>(handle), nullptr);
  EXPECT_EQ(TSafeObject::FromHandle<TCursorLike>(0xDEADBEEF), nullptr);
}

TEST(SafeObjectTest, DerivedPointerWithAnotherBaseFirst) {
  auto mixed = std::make_unique<TMixed>();
  EXPECT_TRUE(TSafeObject::IsValid(mixed.get()));
  EXPECT_EQ(TSafeObject::FromHandle<TMixed>(mixed->Handle()), mixed.get());
}

TEST(SafeObjectTest, HandlesFitASigned32BitSlotAndAreNotReused) {
  std::vector<TSafeHandle> seen;
  for (int i = 0; i < 100; ++i) {
    TCursorLike object;
    const TSafeHandle h = object.Handle();
    EXPECT_GT(h, 0u);
    EXPECT_LE(h, 0x7FFFFFFFu);
    for (TSafeHandle s : seen) EXPECT_NE(s, h);
    seen.push_back(h);
  }
}

TEST(SafeObjectTest, LookupChecksTypeAndOwner) {
  TFolderLike session;  // stands for the owning server session
  TFolderLike otherSession;
  TCursorLike cursor;
  cursor.SetOwner(session.Handle());
  EXPECT_EQ(cursor.Owner(), session.Handle());

  const TSafeHandle h = cursor.Handle();
  EXPECT_EQ(TSafeObject::FromHandle<TFolderLike>(h), nullptr);
  EXPECT_EQ(TSafeObject::FromHandle<TSafeObject>(h), &cursor);
  EXPECT_EQ(TSafeObject::FromHandle<TCursorLike>(h, session.Handle()), &cursor);
  EXPECT_EQ(TSafeObject::FromHandle<TCursorLike>(h, otherSession.Handle()), nullptr);
  // An unowned object is refused to any asking session.
  TCursorLike local;
  EXPECT_EQ(TSafeObject::FromHandle<TCursorLike>(local.Handle(), session.Handle()), nullptr);
  EXPECT_EQ(TSafeObject::FromHandle<TCursorLike>(local.Handle()), &local);
}

struct TRetiring : TSafeObject {
  ~TRetiring() override {
    Retire();
    SeenDuringDestruction = TSafeObject::IsValidHandle(Handle());
  }
  static inline bool SeenDuringDestruction = true;
};

TEST(SafeObjectTest, RetireRefusesLookupsForTheRestOfDestruction) {
  { TRetiring object; }
  EXPECT_FALSE(TRetiring::SeenDuringDestruction);
}

TEST(SafeObjectTest, ConcurrentCreationAndLookup) {
  std::atomic<bool> stop{false};
  std::atomic<TSafeHandle> latest{0};
  std::thread checker([&] {
    while (!stop) {
      // The registry stays consistent while other threads add and remove objects.
      (void)TSafeObject::IsValidHandle(latest.load());
    }
  });
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t) {
    makers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        TCursorLike object;
        latest = object.Handle();
      }
    });
  }
  for (auto& m : makers) m.join();
  stop = true;
  checker.join();
  EXPECT_FALSE(TSafeObject::IsValidHandle(latest.load()));
}

// Stands for a descendant whose constructor has work left after the base registered it; the
// probe guesses the handles that follow the last one given out, from another thread.
struct TSlowToBuild : TSafeObject {
  explicit TSlowToBuild(TSafeHandle after) {
    std::thread guesser([&] {
      for (TSafeHandle h = after + 1; h <= after + 64; ++h) {
        if (TSafeObject::FromHandle<TSafeObject>(h) != nullptr) FoundHalfBuilt = true;
      }
    });
    guesser.join();
    Value = 42;
  }
  int Value = 0;
  bool FoundHalfBuilt = false;
};

TEST(SafeObjectTest, HalfBuiltObjectIsNotFoundByHandle) {
  TCursorLike before;
  TSlowToBuild object(before.Handle());
  EXPECT_FALSE(object.FoundHalfBuilt);
  // Once built and its handle handed out, it is found.
  EXPECT_EQ(TSafeObject::FromHandle<TSlowToBuild>(object.Handle()), &object);
  EXPECT_EQ(object.Value, 42);
}

}  // namespace
}  // namespace peldan

namespace peldan {
namespace {

// Run by the test below in fresh processes of this program: prints the first handle it gets.
TEST(SafeObjectRun, FirstHandleOfThisProcess) {
  if (!std::getenv("TESSARY_PRINT_FIRST_HANDLE")) return;
  TCursorLike P;
  std::printf("FIRST-HANDLE %u\n", P.Handle());
}

// A program started again must not hand out the handles of its earlier run: a peer holding one
// from before a restart would otherwise reach an object of the new run.
TEST(SafeObjectTest, EachRunOfAProgramStartsItsHandlesElsewhere) {
  std::vector<unsigned> Firsts;
  for (int Run = 0; Run < 3; ++Run) {
    const std::string Command =
        "TESSARY_PRINT_FIRST_HANDLE=1 /proc/" + std::to_string(::getpid()) +
        "/exe --gtest_filter=SafeObjectRun.FirstHandleOfThisProcess 2>/dev/null";
    FILE* Out = ::popen(Command.c_str(), "r");
    ASSERT_NE(Out, nullptr);
    char Line[256];
    unsigned Handle = 0;
    while (std::fgets(Line, sizeof Line, Out))
      if (std::sscanf(Line, "FIRST-HANDLE %u", &Handle) == 1) break;
    ::pclose(Out);
    ASSERT_NE(Handle, 0u);
    Firsts.push_back(Handle);
  }
  EXPECT_NE(Firsts[0], Firsts[1]);
  EXPECT_NE(Firsts[1], Firsts[2]);
}

}  // namespace
}  // namespace peldan
