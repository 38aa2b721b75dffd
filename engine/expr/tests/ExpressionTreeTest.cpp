/*
 * Exercises the expression node and the functions that work on whole trees: ownership and freeing,
 * copying and comparing, the binary form, printing to text, searches and in-place rewrites. Trees
 * come from the parser, from a seeded random maker, or are built node by node where the parser
 * would not give the shape needed. Results are judged in two ways: ExpressionsEqual compares two
 * trees, and Shape turns a tree into a short string that can be written in the test. The binary
 * form is tested from both sides, with written trees read back and with buffers cut short or
 * patched at computed offsets that the reader has to refuse.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/tests/ExprTestUtil.h"
#include "engine/support/MemoryMeter.h"

namespace peldan {
namespace {

using exprtest::Parse;
using exprtest::Shape;

// Sets the six lowest parse flags, for texts with qualified names, aggregates or TEXTSEARCH.
constexpr uint8_t AllFlags = 63;

// A value buffer holds at least 1024 bytes once it exists and grows to the exact size asked for
// beyond that. Only a size of 0 gives it up, so the next request for 1 byte starts again at 1024.
TEST(ExpToken, ValueBufferAndArguments) {
  TExpToken N;
  EXPECT_EQ(N.BufferSize(), 1024u);
  N.SetDataSize(2000);
  EXPECT_EQ(N.BufferSize(), 2000u);
  N.SetDataSize(10);
  EXPECT_EQ(N.BufferSize(), 2000u);  // never shrinks
  N.SetDataSize(0);
  EXPECT_EQ(N.BufferSize(), 0u);
  N.SetDataSize(1);
  EXPECT_EQ(N.BufferSize(), 1024u);

  // Filling slot 5 of an empty list makes six slots, with 0 to 4 null. Asking past the end gives
  // null as well, so a null result does not tell an empty slot from a missing one.
  N.SetArgument(5, std::make_unique<TExpToken>());
  EXPECT_EQ(N.ArgumentCount(), 6u);
  for (int I = 0; I < 5; ++I) EXPECT_EQ(N.GetArgument(I), nullptr);
  EXPECT_NE(N.GetArgument(5), nullptr);
  EXPECT_EQ(N.GetArgument(6), nullptr);
}

// Every node of a tree is freed with it, whatever its shape: a meter counting the tree's nodes
// as they are made is back at nothing once the root goes.
TEST(ExpToken, FreeingATreeFreesEveryNodeOfEveryShape) {
  // Deep enough that a destructor calling itself once per level would risk running out of stack.
  constexpr int Deep = 50000;
  const struct {
    const char* Name;
    void (*Build)(TExpToken& Root);
  } Shapes[] = {
      {"left chain",
       [](TExpToken& Root) {
         TExpToken* N = &Root;
         for (int I = 0; I < Deep; ++I) N = (N->Left = std::make_unique<TExpToken>()).get();
       }},
      {"right chain",
       [](TExpToken& Root) {
         TExpToken* N = &Root;
         for (int I = 0; I < Deep; ++I) N = (N->Right = std::make_unique<TExpToken>()).get();
       }},
      {"chain of first arguments",
       [](TExpToken& Root) {
         TExpToken* N = &Root;
         for (int I = 0; I < Deep; ++I) {
           // Slot 1 is filled and slot 0 stays empty, so freeing has to step over a null slot at
           // each level to find the next node.
           N->SetArgument(1, std::make_unique<TExpToken>());
           N = N->GetArgument(1);
         }
       }},
      {"list of items with operands, some slots empty",
       [](TExpToken& Root) {
         // Slots 0, 7, 14 and so on stay empty. Each item that is made brings five nodes, which
         // sit under both operands and under an argument of an operand, so freeing must follow
         // mixed links and not just one kind.
         for (int I = 0; I < Deep / 4; ++I) {
           if (I % 7 == 0) continue;
           auto Item = std::make_unique<TExpToken>();
           Item->Left = std::make_unique<TExpToken>();
           Item->Left->Right = std::make_unique<TExpToken>();
           Item->Right = std::make_unique<TExpToken>();
           Item->Right->SetArgument(0, std::make_unique<TExpToken>());
           Root.SetArgument(std::size_t(I), std::move(Item));
         }
       }},
  };
  for (const auto& Shape : Shapes) {
    SCOPED_TRACE(Shape.Name);
    // The meter has to exist before the root is made, or the root's own memory would go uncounted
    // and the balance after the reset would not come out at zero.
    TMemoryMeter Meter(UINT64_MAX);
    auto Root = std::make_unique<TExpToken>();
    Shape.Build(*Root);
    // Shows that the meter really counts these nodes. Without this check a meter that saw nothing
    // would also report zero at the end. The bound of 6250 nodes is far below the 50000 or more
    // that each shape makes.
    EXPECT_GT(Meter.Held(), int64_t{Deep / 8} * int64_t{sizeof(TExpToken)});
    Root.reset();
    EXPECT_EQ(Meter.Held(), 0);
  }
}

// The sanitizers' allocators end the process when memory runs out instead of raising
// std::bad_alloc, and reserve terabytes of shadow: an address-space bound tells nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceBoundHolds = false;
#else
constexpr bool kAddressSpaceBoundHolds = true;
#endif

// The address space the process holds, in bytes.
uint64_t AddressSpace() {
  // The VmSize line gives kilobytes, hence the factor 1024. The label takes seven characters;
  // stoull skips the blanks after it and stops at the unit.
  std::ifstream In("/proc/self/status");
  for (std::string Line; std::getline(In, Line);)
    if (Line.rfind("VmSize:", 0) == 0) return std::stoull(Line.substr(7)) * 1024;
  // Zero means the size could not be read. The caller's bound is then exactly 96 MiB, which its
  // ASSERT_GT refuses before anything is forked.
  return 0;
}

// A tree built until memory ran out is freed while none is left: a list of items as an IN list
// has, unwound by the std::bad_alloc of the item that did not fit, and then one freed with
// every byte taken. Runs in a child whose address space is bounded.
TEST(ExpToken, ATreeIsFreedWhileMemoryIsExhausted) {
  if (!kAddressSpaceBoundHolds)
    GTEST_SKIP() << "the sanitizers end the process when memory runs out";
  // Leaves 96 MiB above what the process already holds. The forked child starts with the same
  // address space, so the figure measured here fits it too.
  const uint64_t Bound = AddressSpace() + (96u << 20);
  ASSERT_GT(Bound, 96u << 20);
  // The limit and the exhaustion stay inside the child; the parent keeps its memory and can still
  // report the result.
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    const rlimit Limit{Bound, Bound};
    // The child leaves through _exit so that it runs no exit handlers and reports no test results
    // of its own. Code 2 means that the limit could not be set.
    if (::setrlimit(RLIMIT_AS, &Limit) != 0) ::_exit(2);
    int Outcome = 3;
    // Items are added until one does not fit; the list goes as the error unwinds.
    try {
      // Root lives inside the try block, so it is destroyed during unwinding, before the handler
      // runs and while memory is still short.
      auto Root = std::make_unique<TExpToken>();
      for (std::size_t I = 0;; ++I) {
        auto Item = std::make_unique<TExpToken>();
        Item->Left = std::make_unique<TExpToken>();
        Root->SetArgument(I, std::move(Item));
      }
    } catch (const std::bad_alloc&) {
      // Records that the list was freed and the handler reached; the child turns this value into
      // exit code 0.
      Outcome = 4;
    }
    // A tree, then every block that can still be had, then the tree freed.
    auto Root = std::make_unique<TExpToken>();
    // Builds 4001 nodes: the root and 2000 arguments, each with a right child.
    for (std::size_t I = 0; I < 2000; ++I) {
      Root->SetArgument(I, std::make_unique<TExpToken>());
      Root->GetArgument(I)->Right = std::make_unique<TExpToken>();
    }
    void* Taken = nullptr;  // blocks linked through their first bytes: the list takes no room
    // Takes blocks of 1 MiB until malloc fails, then halves the size and goes on, so that ever
    // smaller gaps are used up. It stops at the size of a pointer because each block must hold the
    // link to the one before.
    for (std::size_t Size = 1u << 20; Size >= sizeof(void*); Size /= 2)
      while (void* Block = std::malloc(Size)) {
        *static_cast<void**>(Block) = Taken;
        Taken = Block;
      }
    // Freeing that needed memory of its own, such as a growing work list, would fail here, and an
    // exception leaving a destructor ends the process by a signal that the parent sees.
    Root.reset();
    while (Taken) {
      // The link is stored in the block itself, so it must be read before the block is freed.
      void* Next = *static_cast<void**>(Taken);
      std::free(Taken);
      Taken = Next;
    }
    ::_exit(Outcome == 4 ? 0 : Outcome);
  }
  int Status = 0;
  // A crash in the child shows up as an end by signal, not as an exit code, so that is checked
  // first and the signal's number is printed.
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status)) << "ended by signal "
                                 << (WIFSIGNALED(Status) ? WTERMSIG(Status) : 0);
  EXPECT_EQ(WEXITSTATUS(Status), 0);
}

// The data size of a text counts its terminating zero: 600 characters give 601. Such a text
// presents itself as a memo, while 512 characters, with a data size of 513, are still a plain
// string.
TEST(ExpToken, LongTextPresentsAsMemo) {
  auto N = Parse("'" + std::string(600, 'x') + "'");
  EXPECT_EQ(N->DataSize(), 601);
  EXPECT_EQ(N->GetDataType(), dtBlob);
  EXPECT_EQ(N->GetSubType(), stMemo);
  EXPECT_EQ(N->GetSize(), 8);
  TBlobValue V{};
  ASSERT_EQ(N->GetValueLength(), sizeof V);
  N->GetValue(&V);
  EXPECT_EQ(V.Length, 600u);
  // The blob value points into the node's own buffer and is no copy, so it must not be used after
  // the node is gone or its buffer replaced.
  EXPECT_EQ(V.Data, N->Value());

  auto Short = Parse("'" + std::string(512, 'x') + "'");
  EXPECT_EQ(Short->GetDataType(), dtString);
  EXPECT_EQ(Short->GetSize(), 513);

  // The same ten bytes have length 10 as a plain blob but 9 as a memo, whose last byte is the
  // terminating zero and is not counted.
  TExpToken Blob;
  Blob.DataType = dtBlob;
  Blob.SetDataSize(10);
  EXPECT_EQ(Blob.GetBlobValue().Length, 10u);
  Blob.SubType = stMemo;
  EXPECT_EQ(Blob.GetBlobValue().Length, 9u);

  int32_t I = 0;
  auto Int = Parse("42");
  // The length is asserted first because GetValue writes into a variable of just four bytes.
  ASSERT_EQ(Int->GetValueLength(), 4u);
  Int->GetValue(&I);
  EXPECT_EQ(I, 42);
}

// Assign copies a single node without its children, whereas CloneExpression copies the whole tree,
// including value buffers and positions.
TEST(ExpressionTree, AssignCloneAndEquality) {
  auto Tree = Parse("(a = 1) AND (b LIKE 'x%') OR UPPER(c) IN (1, 2)");
  TExpToken Copy;
  Copy.Assign(*Tree);
  EXPECT_EQ(Copy.Text, "OR");
  EXPECT_TRUE(Copy.SameNode(*Tree));
  EXPECT_EQ(Copy.Left, nullptr);  // children are owned, never shared

  // The parent link is set by hand in the source. The clone's link must lead to the clone's own
  // root; if it were copied as it is, it would point back into the source and dangle once that is
  // freed.
  Tree->Left->Parent = Tree.get();
  auto Clone = CloneExpression(Tree.get());
  EXPECT_TRUE(ExpressionsEqual(Tree.get(), Clone.get()));
  EXPECT_EQ(Clone->Left->Parent, Clone.get());
  EXPECT_EQ(Clone->Right->Column, Tree->Right->Column);
  EXPECT_EQ(Shape(Clone.get()), Shape(Tree.get()));
  // Turns the pattern 'x%' into 'y%' in the clone alone. The trees must now differ, which shows
  // that the value bytes are not shared and that comparison reaches down to arguments.
  Clone->Left->Right->GetArgument(1)->Value()[0] = 'y';
  EXPECT_FALSE(ExpressionsEqual(Tree.get(), Clone.get()));
  EXPECT_TRUE(ExpressionsEqual(nullptr, nullptr));
  EXPECT_FALSE(ExpressionsEqual(Tree.get(), nullptr));
  EXPECT_EQ(CloneExpression(nullptr), nullptr);
  // Names compare without regard to case, the text not at all.
  EXPECT_TRUE(ExpressionsEqual(Parse("A <> 1").get(), Parse("a >< 1").get()));
  EXPECT_FALSE(ExpressionsEqual(Parse("a = 1").get(), Parse("a = 2").get()));
  // Takes the owning pointer by reference and leaves it null, so the caller keeps no dangling
  // root.
  FreeExpressionTree(Clone);
  EXPECT_EQ(Clone, nullptr);
}

// Writes a tree and reads it back, checking on the way that the size returned is that of the whole
// buffer.
std::unique_ptr<TExpToken> RoundTrip(const TExpToken* Tree) {
  std::vector<uint8_t> Buffer;
  const uint32_t Size = WriteExpressionTree(Tree, Buffer);
  EXPECT_EQ(Size, Buffer.size());
  std::unique_ptr<TExpToken> Back;
  ReadExpressionTree(Buffer.data(), Buffer.size(), Back);
  return Back;
}

TEST(ExpressionTree, WriteAndReadBack) {
  auto Tree = Parse("(a = 1) AND (b LIKE 'x%')");
  auto Back = RoundTrip(Tree.get());
  EXPECT_TRUE(ExpressionsEqual(Tree.get(), Back.get()));
  EXPECT_EQ(Shape(Back.get()), "AND(=(a,1),LIKE(b,'x%'))");
  EXPECT_EQ(Back->Right->GetArgument(0)->Name, "b");

  // The table name is not part of the binary form. A qualified column comes back without it, and
  // so the two trees do not compare equal.
  auto Qualified = Parse("t.a = 1", AllFlags);
  auto QBack = RoundTrip(Qualified.get());
  EXPECT_EQ(QBack->Left->TableName, "");
  EXPECT_FALSE(ExpressionsEqual(Qualified.get(), QBack.get()));

  // Empty argument slots survive as empty slots.
  auto Cast = Parse("CAST(a AS INTEGER)");
  // Makes four slots with a gap at slot 1. If the writer skipped gaps, the 7 would come back under
  // a lower index and change its meaning.
  Cast->SetArgument(3, Parse("7"));
  auto CBack = RoundTrip(Cast.get());
  ASSERT_EQ(CBack->ArgumentCount(), 4u);
  EXPECT_EQ(CBack->GetArgument(1), nullptr);
  EXPECT_TRUE(ExpressionsEqual(Cast.get(), CBack.get()));

  std::vector<uint8_t> Buffer;
  EXPECT_EQ(WriteExpressionTree(nullptr, Buffer), 0u);
  // Starts with a tree in place, so that the null afterwards proves that reading zero bytes clears
  // the target.
  std::unique_ptr<TExpToken> Null = Parse("1");
  ReadExpressionTree(nullptr, 0, Null);
  EXPECT_EQ(Null, nullptr);
}

// Categories have a second numbering for the wire. Encoding changes the nodes in place, so it is
// done on a clone and the original is kept for the final comparison.
TEST(ExpressionTree, WireKinds) {
  auto Tree = Parse("a IN (1, 2) AND UPPER(b) = 'X'");
  auto Wire = CloneExpression(Tree.get());
  EncodeExpressionKinds(Wire.get());
  EXPECT_EQ(Wire->Left->Category, 12);
  EXPECT_EQ(Wire->Left->GetArgument(0)->Category, 4);
  EXPECT_EQ(Wire->Left->GetArgument(1)->Category, 5);
  EXPECT_EQ(Wire->Right->Left->Category, 10);
  std::vector<uint8_t> Buffer;
  WriteExpressionTree(Wire.get(), Buffer);
  std::unique_ptr<TExpToken> Back;
  // Without being told to expect wire kinds, the reader takes the categories by the ordinary
  // numbering and refuses this tree.
  EXPECT_THROW(ReadExpressionTree(Buffer.data(), Buffer.size(), Back), EPELDANEngineError);
  ReadExpressionTree(Buffer.data(), Buffer.size(), Back, PELDAN_REMOTEINVREQUEST,
                     TExpressionKinds::Wire);
  // Reading wire kinds does not translate them. The tree keeps the wire numbers until this call,
  // and only then can it equal the original.
  DecodeExpressionKinds(Back.get());
  EXPECT_TRUE(ExpressionsEqual(Tree.get(), Back.get()));
}

// Random well-formed trees: every category in its own shape, random texts, names and values.
class TTreeMaker {
 public:
  // The seed fixes the whole sequence of choices, so the seed number in a failure message is
  // enough to build the same tree again.
  explicit TTreeMaker(uint32_t Seed) : FRandom(Seed) {}

  // Depth is the greatest height the result can have: each child is made with one less, and at 1
  // or below only a childless node is made.
  std::unique_ptr<TExpToken> Make(int Depth) {
    auto N = std::make_unique<TExpToken>();
    N->Text = Bytes(Pick(0, 6));
    // One name in four has 255 bytes, the longest the reader accepts; the others have at most
    // eight.
    N->Name = Bytes(Pick(0, 3) == 0 ? 255 : Pick(0, 8));
    N->FieldNo = static_cast<uint16_t>(Pick(0, 65535));
    N->WorkByte = static_cast<uint8_t>(Pick(0, 255));
    N->CompareLength = Pick(-5, 5);
    N->CompareOption = static_cast<uint8_t>(Pick(0, 1));
    N->ExtraByte = static_cast<uint8_t>(Pick(0, 255));
    N->Scale = static_cast<uint8_t>(Pick(0, 4));
    N->IsNull = static_cast<uint8_t>(Pick(0, 1));
    const int Leaf = Depth <= 1 || Pick(0, 3) == 0;
    static constexpr uint8_t Unary[] = {opNot, opNegate, opPositive};
    static constexpr uint8_t Binary[] = {opEqual, opLess, opAnd, opOr, opAdd, opMod, opDivide};
    static constexpr uint8_t Extended[] = {opLike, opIn, opInSelect, opBetween, opNotIn};
    static constexpr uint8_t Functions[] = {fnSum, fnUpper, fnCast, fnCase, fnCustom, fnList};
    // A leaf draws 5 or 6, and both end in the default case. An inner node may draw them too, so
    // branches also end before the depth is used up. Binary nodes and functions have two of the
    // eight numbers each and so come up twice as often as unary or extended ones.
    switch (Leaf ? Pick(5, 6) : Pick(1, 8)) {
      case 1:
        N->Category = ecUnary;
        N->Code = Unary[Pick(0, 2)];
        N->Left = Make(Depth - 1);
        break;
      case 2:
      case 3:
        N->Category = static_cast<uint8_t>(Pick(2, 3));
        N->Code = N->Category == ecCompare ? static_cast<uint8_t>(Pick(3, 8)) : Binary[Pick(0, 6)];
        N->Left = Make(Depth - 1);
        N->Right = Make(Depth - 1);
        break;
      case 4:
        N->Category = ecExtended;
        N->Code = Extended[Pick(0, 4)];
        for (int I = Pick(2, 4); I > 0; --I) N->Arguments.push_back(Make(Depth - 1));
        break;
      case 7:
      case 8:
        N->Category = ecFunction;
        N->Code = Functions[Pick(0, 5)];
        // Functions may have no arguments at all, and about one slot in five is left null, so that
        // empty slots take part in the round trip.
        for (int I = Pick(0, 3); I > 0; --I)
          N->Arguments.push_back(Pick(0, 4) ? Make(Depth - 1) : nullptr);
        break;
      default:
        N->Category = static_cast<uint8_t>(Pick(5, 6));
        break;
    }
    // The value is chosen without regard to the category, so operators carry values too, and about
    // one node in four has none.
    switch (Pick(0, 3)) {
      case 0:
        N->DataType = dtString;
        N->SetDataSize(Pick(1, 700));
        // Fills everything but the last byte, which is left as the terminating zero that the
        // reader insists on. A size of 1 is the empty string, and nothing is filled.
        std::memset(N->Value(), 'q', N->DataSize() - 1);
        break;
      case 1:
        N->DataType = dtInteger;
        N->SetDataSize(4);
        N->Value()[0] = static_cast<uint8_t>(Pick(0, 255));
        break;
      case 2:
        N->DataType = dtBlob;
        N->SetDataSize(Pick(0, 40));
        for (int I = 0; I < N->DataSize(); ++I) N->Value()[I] = static_cast<uint8_t>(Pick(0, 255));
        break;
      default:
        break;
    }
    return N;
  }

 private:
  // Both bounds are included, so Pick(0, 3) == 0 holds one time in four.
  int Pick(int Low, int High) { return std::uniform_int_distribution<int>(Low, High)(FRandom); }
  std::string Bytes(int N) {
    std::string S;
    // Zero is left out, but bytes above 127 do occur, so texts and names are not limited to ASCII.
    for (int I = 0; I < N; ++I) S += static_cast<char>(Pick(1, 255));
    return S;
  }
  std::mt19937 FRandom;
};

TEST(ExpressionTree, RandomTreesRoundTripAndEveryTruncationFails) {
  for (uint32_t Seed = 1; Seed <= 200; ++Seed) {
    TTreeMaker Maker(Seed);
    // Depths run from 1 to 7: seed 7 gives a single node and seed 6 a depth of 7.
    auto Tree = Maker.Make(1 + Seed % 7);
    std::vector<uint8_t> Buffer;
    WriteExpressionTree(Tree.get(), Buffer);
    std::unique_ptr<TExpToken> Back;
    ReadExpressionTree(Buffer.data(), Buffer.size(), Back);
    ASSERT_TRUE(ExpressionsEqual(Tree.get(), Back.get())) << "seed " << Seed;
    // The loop below reads the buffer once for every shorter size, which grows costly with its
    // length, so only the first six seeds go through it.
    if (Seed > 6) continue;
    // Starts at 1 because zero bytes are no error: they stand for an empty tree.
    for (std::size_t Size = 1; Size < Buffer.size(); ++Size) {
      std::unique_ptr<TExpToken> Cut = Parse("1");
      try {
        // The code passed in must come back in the exception, and the target must keep its old
        // tree, so a failed read leaves nothing half built behind.
        ReadExpressionTree(Buffer.data(), Size, Cut, 4242);
        ADD_FAILURE() << "seed " << Seed << " size " << Size;
      } catch (const EPELDANEngineError& E) {
        EXPECT_EQ(E.ErrorCode, 4242);
      }
      ASSERT_EQ(Shape(Cut.get()), "1");  // untouched
    }
  }
}

// Offsets into the serialized record of a node with text "T" and name "" (see WriteNode).
constexpr std::size_t CategoryItem = 4 + 1;

// Takes a buffer that must not be read as a tree and checks that the target stays null.
void ExpectRejected(std::vector<uint8_t> Buffer, const char* What) {
  std::unique_ptr<TExpToken> Root;
  EXPECT_THROW(ReadExpressionTree(Buffer.data(), Buffer.size(), Root), EPELDANEngineError) << What;
  EXPECT_EQ(Root, nullptr) << What;
}

TEST(ExpressionTree, ReaderRefusesMalformedTrees) {
  auto Tree = Parse("T = 1");
  Tree->Text = "T";
  std::vector<uint8_t> Good;
  WriteExpressionTree(Tree.get(), Good);
  // The size of the root's record alone. Its children's records follow it, and the offsets from
  // the end of the record are counted back from here.
  const std::size_t Record = Tree->SerializedSize();
  // Both helpers patch a copy, so every case starts again from the good buffer.
  auto Patch32 = [&](std::size_t At, uint32_t Value) {
    auto B = Good;
    std::memcpy(B.data() + At, &Value, 4);
    return B;
  };
  auto Patch8 = [&](std::size_t At, uint8_t Value) {
    auto B = Good;
    B[At] = Value;
    return B;
  };
  // Fixed positions in the root record: the offsets and counts are its last four items.
  const std::size_t ArgumentsOffsetAt = Record - 4, CountAt = Record - 12, RightAt = Record - 20,
                    LeftAt = Record - 28;
  // An item is a four-byte length followed by its bytes. The text item takes bytes 0 to 4, the
  // category item starts at 5 with its value at 9, and the code's value follows at 14.
  ExpectRejected(Patch8(CategoryItem + 4, 9), "unknown category");
  ExpectRejected(Patch8(CategoryItem + 9, 99), "unknown code");
  ExpectRejected(Patch8(CategoryItem + 4, ecUnary), "unary with a right operand");
  ExpectRejected(Patch32(CategoryItem, 2), "item length not exact");
  // The left child has to start exactly where the root's record ends, so even one byte further is
  // refused.
  ExpectRejected(Patch32(LeftAt, Record + 1), "left child elsewhere");
  ExpectRejected(Patch32(RightAt, 0), "binary without right operand");
  ExpectRejected(Patch32(CountAt, 3), "argument count on a binary node");
  ExpectRejected(Patch32(ArgumentsOffsetAt, 8), "arguments offset without arguments");
  // Read as a signed number this length is -16, so a signed comparison with the bytes left would
  // let it pass.
  ExpectRejected(Patch32(0, 0xFFFFFFF0u), "text longer than the buffer");
  auto Trailing = Good;
  Trailing.push_back(0);
  ExpectRejected(Trailing, "bytes after the tree");

  // A name of 256 bytes, and a data size that disagrees with the value item.
  auto Long = Parse("x");
  Long->Name = std::string(255, 'n');
  std::vector<uint8_t> B;
  WriteExpressionTree(Long.get(), B);
  std::unique_ptr<TExpToken> Root;
  ReadExpressionTree(B.data(), B.size(), Root);
  EXPECT_EQ(Root->Name.size(), 255u);
  // Position 20: five bytes for the text "x", then three one-byte items of five bytes each. Only
  // the length word is changed; the extra byte is taken from the items that follow, so the
  // buffer's end is not what stops the read.
  const std::size_t NameLengthAt = 4 + 1 + 3 * 5;
  uint32_t L = 256;
  std::memcpy(B.data() + NameLengthAt, &L, 4);
  ExpectRejected(B, "name of 256 bytes");

  auto Str = Parse("'abc'");
  WriteExpressionTree(Str.get(), B);
  // The data size item: its length word, then the size; the value item follows.
  const std::size_t SizeAt = 4 + Str->Text.size() + 3 * 5 + 4 + 6 + 4;
  std::memcpy(&L, B.data() + SizeAt, 4);
  // Checks that the computed position is right before anything is patched there: 'abc' and its
  // zero make 4.
  ASSERT_EQ(L, 4u);
  auto Bad = B;
  L = 3;
  std::memcpy(Bad.data() + SizeAt, &L, 4);
  ExpectRejected(Bad, "data size unlike the value item");
  Bad = B;
  // Skips the four bytes of the size and the four of the value item's length, then goes to index 3
  // of the value.
  Bad[SizeAt + 8 + 3] = 'd';  // the terminating zero
  ExpectRejected(Bad, "string without its zero");
}

// A chain of Levels unary nodes over a constant, serialized by hand (the writer refuses it).
std::vector<uint8_t> UnaryChain(int Levels) {
  std::vector<uint8_t> B;
  uint32_t Position = 0;
  TExpToken Op;
  Op.Category = ecUnary;
  Op.Code = opNot;
  for (int I = 0; I < Levels; ++I) {
    // The offset is part of the record, so it must be set before the node is written. Each child
    // starts right behind its parent: with records of S bytes the offsets are S, 2S, 3S and so on.
    Op.LeftOffset = Position + Op.SerializedSize();
    Position = Op.WriteNode(B, Position);
  }
  TExpToken Leaf;
  Leaf.Category = ecConstant;
  Leaf.WriteNode(B, Position);
  return B;
}

// The limit is 512 levels. A chain of 511 operators and its constant just fits, and one operator
// more is refused.
TEST(ExpressionTree, HeightIsBoundedInReaderAndWalkers) {
  auto Ok = UnaryChain(511);
  std::unique_ptr<TExpToken> Root;
  ReadExpressionTree(Ok.data(), Ok.size(), Root);
  // The constant is at the very bottom, so finding it proves that a walker also gets through all
  // 512 levels.
  EXPECT_TRUE(ContainsConstant(Root.get()));
  auto Deep = UnaryChain(512);
  std::unique_ptr<TExpToken> None;
  EXPECT_THROW(ReadExpressionTree(Deep.data(), Deep.size(), None), EPELDANEngineError);
  auto Deeper = UnaryChain(5000);
  EXPECT_THROW(ReadExpressionTree(Deeper.data(), Deeper.size(), None), EPELDANEngineError);

  // A tree built in code past the limit: walkers refuse it, freeing it is fine.
  auto Tall = std::make_unique<TExpToken>();
  Tall->Category = ecColumn;
  // Grows the tree upwards by moving the old root under a new one, which takes no recursion and
  // passes no height check.
  for (int I = 0; I < 5000; ++I) {
    auto Up = std::make_unique<TExpToken>();
    Up->Category = ecUnary;
    Up->Code = opNot;
    Up->Left = std::move(Tall);
    Tall = std::move(Up);
  }
  std::vector<uint8_t> B;
  EXPECT_THROW(WriteExpressionTree(Tall.get(), B), EPELDANEngineError);
  EXPECT_THROW(CloneExpression(Tall.get()), EPELDANEngineError);
  EXPECT_THROW(ExpressionToText(Tall.get()), EPELDANEngineError);
  EXPECT_THROW(ContainsColumnReference(Tall.get()), EPELDANEngineError);
  Tall.reset();
}

// The printed text is built from the tree and not copied from the input. Parentheses appear only
// where the grouping needs them: (a - b) - c loses its pair, a - (b - c) keeps it. Defaults are
// spelled out, so LTRIM(n) shows LEADING ' '.
TEST(ExpressionTree, ExpressionText) {
  struct {
    const char* Text;
    const char* Out;
  } Cases[] = {
      {"a < 1 AND b IN (1, 2)", "a < 1 AND b IN (1 , 2)"},
      {"NOT a = 1", "NOT a = 1"},
      {"-x * 2", "-x * 2"},
      {"x NOT BETWEEN 1 AND 2", "x NOT BETWEEN 1 AND 2"},
      {"n LIKE 'A%' ESCAPE '\\'", "n LIKE 'A%' '\\'"},
      {"TRIM(BOTH 'x' FROM n)", "TRIM(BOTH 'x',n)"},
      {"LTRIM(n)", "LTRIM(LEADING ' ',n)"},
      {"EXTRACT(YEAR FROM d)", "EXTRACT(YEAR,d)"},
      {"CAST(a AS CHAR(10))", "CAST(a,CHAR(10))"},
      {"SUBSTRING(s FROM 2 FOR 3)", "SUBSTRING(s,2,3)"},
      {"PI", "PI()"},
      {"[a b] IS NULL", "[a b] IS NULL "},
      // Parentheses where the tree groups otherwise than the bare text would.
      {"(a OR b) AND c", "(a OR b) AND c"},
      {"a OR b AND c", "a OR b AND c"},
      {"a - (b - c) * (d + e)", "a - (b - c) * (d + e)"},
      {"(a - b) - c", "a - b - c"},
      {"NOT (a OR b)", "NOT (a OR b)"},
      {"(a = 1) = (b = 2)", "(a = 1) = (b = 2)"},
      {"(a + 1) BETWEEN b AND (c = d)", "a + 1 BETWEEN b AND (c = d)"},
      {"-(a + b) * 2", "-(a + b) * 2"},
      {"- UPPER(x) || 'y'", "-UPPER(x) || 'y'"},
  };
  for (const auto& C : Cases) EXPECT_EQ(ExpressionToText(Parse(C.Text).get()), C.Out) << C.Text;
  EXPECT_EQ(ExpressionToText(nullptr), "");
  // Operator texts read back as the same tree (function texts follow their own layout).
  for (const char* Text :
       {"a < 1 AND b IN (1, 2)", "NOT (a OR b) AND c", "a - (b - c) * (d + e)", "(a = 1) = (b = 2)",
        "(a + 1) BETWEEN b AND (c = d)", "-(a + b) * 2 <= x || y"}) {
    // Compares trees and not strings, since spacing and needless parentheses may differ from the
    // input.
    auto Tree = Parse(Text);
    EXPECT_TRUE(ExpressionsEqual(Tree.get(), Parse(ExpressionToText(Tree.get())).get())) << Text;
  }
}

// LooseColumn expects a column outside any aggregate: SUM(a) > 1 has none, while SUM(a) > b has b.
// The star in COUNT(*) counts as a column reference but not as a loose one, and CURRENT_DATE is
// neither column nor constant.
TEST(ExpressionTree, Searches) {
  struct {
    const char* Text;
    bool Column, Constant, Not, TextSearch, Aggregate, LooseColumn;
  } Cases[] = {
      {"a = 1", true, true, false, false, false, true},
      {"NOT a", true, false, true, false, false, true},
      {"1 + 2 = 3", false, true, false, false, false, false},
      {"SUM(a) > 1", true, true, false, false, true, false},
      {"SUM(a) > b", true, false, false, false, true, true},
      {"TEXTSEARCH('x' IN m) AND NOT b", true, true, true, true, false, true},
      {"COUNT(*)", true, false, false, false, true, false},
      {"CURRENT_DATE", false, false, false, false, false, false},
  };
  for (const auto& C : Cases) {
    auto N = Parse(C.Text, AllFlags);
    EXPECT_EQ(ContainsColumnReference(N.get()), C.Column) << C.Text;
    EXPECT_EQ(ContainsConstant(N.get()), C.Constant) << C.Text;
    EXPECT_EQ(ContainsNotOperator(N.get()), C.Not) << C.Text;
    EXPECT_EQ(ContainsTextSearch(N.get()), C.TextSearch) << C.Text;
    EXPECT_EQ(ContainsAggregate(N.get()), C.Aggregate) << C.Text;
    EXPECT_EQ(ContainsNonAggregatedColumn(N.get()), C.LooseColumn) << C.Text;
  }
  // Compare-operator nodes are not searched for aggregates.
  auto Compare = Parse("SUM(a) = 1", AllFlags);
  Compare->Category = ecCompare;
  EXPECT_FALSE(ContainsAggregate(Compare.get()));

  auto N = Parse("1 + UPPER(b) = c");
  // The search goes from left to right and into function arguments, so b inside UPPER is found
  // before c.
  EXPECT_EQ(FirstColumnNode(N.get())->Name, "b");
  EXPECT_EQ(FirstColumnNode(Parse("1 = 2").get()), nullptr);
  EXPECT_TRUE(IsUpperOrLowerFunction(Parse("lcase(1)").get()));
  EXPECT_TRUE(IsUpperOrLowerOfColumn(Parse("UPPER(b)").get()));
  EXPECT_FALSE(IsUpperOrLowerOfColumn(Parse("UPPER('b')").get()));
  // Names match in any case, and 0 means that the name is no aggregate.
  EXPECT_EQ(AggregateFunctionCode("runsum"), fnRunSum);
  EXPECT_EQ(AggregateFunctionCode("List"), fnList);
  EXPECT_EQ(AggregateFunctionCode("UPPER"), 0);
}

// Swapping operands needs the mirrored operator to keep the meaning: a < 1 becomes 1 > a. Only the
// code changes; the node's text stays "<", and that is what Shape prints.
TEST(ExpressionTree, Rewrites) {
  auto N = Parse("a < 1");
  EXPECT_EQ(ReverseComparison(N.get()), N.get());
  EXPECT_EQ(Shape(N.get()), "<(1,a)");
  EXPECT_EQ(N->Code, opGreater);
  for (auto [From, To] : {std::pair{opGreaterEqual, opLessEqual},
                          {opEqual, opEqual},
                          {opNotEqual, opNotEqual},
                          {opLessEqual, opGreaterEqual}}) {
    N->Code = From;
    MirrorCompareOperator(N.get());
    EXPECT_EQ(N->Code, To);
  }

  std::unique_ptr<TExpToken> Condition;
  // An empty condition simply becomes the one added; from the second on, the old condition and the
  // new one are joined under a new boolean AND.
  AppendAndCondition(Condition, Parse("a = 1"));
  EXPECT_EQ(Shape(Condition.get()), "=(a,1)");
  AppendAndCondition(Condition, Parse("b"));
  EXPECT_EQ(Shape(Condition.get()), "AND(=(a,1),b)");
  EXPECT_EQ(Condition->DataType, dtBoolean);

  auto T = Parse("(a + b) * (c - d)");
  TExpToken* Sum = T->Left.get();
  TExpToken* Diff = T->Right.get();
  // The links are set by hand because an exchange starts from the two nodes alone and has to reach
  // the places that own them.
  for (TExpToken* P : {Sum, Diff}) {
    P->Parent = T.get();
    P->Left->Parent = P;
    P->Right->Parent = P;
  }
  // Swaps a and d across the two operands, so (a + b) * (c - d) becomes (d + b) * (c - a), and
  // each moved node gets its new parent.
  ExchangeNodes(Sum->Left.get(), Diff->Right.get());
  EXPECT_EQ(Shape(T.get()), "*(+(d,b),-(c,a))");
  EXPECT_EQ(Sum->Left->Parent, Sum);
  EXPECT_EQ(Diff->Right->Parent, Diff);
  // Putting a node in the place of its own descendant would make it own itself, so the call has to
  // leave the tree as it was.
  ExchangeNodes(Sum, Sum->Left.get());  // a node and one inside it: refused
  EXPECT_EQ(Shape(T.get()), "*(+(d,b),-(c,a))");
}

}  // namespace
}  // namespace peldan
