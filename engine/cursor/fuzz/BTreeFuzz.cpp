// Plants damaged page images under a small index of an in-memory table and runs the tree
// operations over them: each must end with a result or the corrupt-index error, never loop,
// crash or touch memory outside its pages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/SharingTableUtil.h"
#include "engine/support/DataTypes.h"

namespace {

using namespace peldan;

constexpr uint32_t PageSize = 1024;
constexpr uint32_t Records = 64;
constexpr uint16_t TextSize = 30;

// One table per key compression, each with one secondary index on a String field.
struct TTree {
  TDataCursor* Cursor = nullptr;
};

struct TWorld {
  TDataSession Session{GetEngine()};
  std::unique_ptr<TDataDirectory> Folder;
  TTree Trees[4];

  TWorld() {
    Folder = std::make_unique<TDataDirectory>(&Session, "Memory", "Memory");
    for (uint8_t Compression = icNone; Compression <= icFull; ++Compression) {
      const std::string Name = "Fuzz" + std::to_string(Compression);
      TTableCreation Creation;
      TFieldDefinition F = EmptyFieldDefinition();
      F.Name.Set("K");
      F.DataType = dtString;
      F.Size = TextSize;
      F.PhysicalSize = uint16_t(FieldPhysicalSize(F));
      F.FieldNo = 1;
      F.Offset = uint16_t(RecordHeaderSize);
      Creation.Fields.push_back(F);
      Creation.Settings.IndexPageSize = PageSize;
      TIndexDefinition D;
      D.SetName("ByK");
      D.SetUnique(Compression % 2 == 0);
      D.SetFieldCount(1);
      D.SetFieldNumber(1, 1);
      D.SetKeyLength(uint16_t(TextSize + 2 + (D.Unique() ? 0 : 4)));
      D.SetCompression(Compression);
      Creation.SecondaryIndexes.push_back(D);
      TDataTable* T = Folder->CreateTable(Name, false, Creation);
      // Records for the keys to refer to; what they hold does not matter.
      for (uint32_t N = 0; N < Records; ++N) testing_sharing::AppendInteger(*T, int32_t(N));
      Folder->CloseTable(T, true, false, false, false);
      TDataCursor* C = TDataCursor::Create(Folder.get());
      C->Exclusive = true;
      C->SetTableName(Name);
      C->Open();
      C->ActiveIndex = 1;
      C->SetActiveIndexInfo(C->Table->GetIndexDefinition(1));
      C->ActiveKeyLength = C->ActiveIndexInfo().KeyLength();
      C->LoadKeyLayout();
      Trees[Compression].Cursor = C;
    }
  }
};

std::vector<uint8_t> KeyOf(TDataCursor* C, uint32_t N) {
  std::vector<uint8_t> R(C->RecordSize, 0);
  TDataCursor::SetRecordID(R.data(), N + 1);
  // Shared prefixes and varying lengths, so every compression has something to do.
  const std::string Text = "key" + std::string(N % 7, 'x') + std::to_string(N);
  C->SetTableField(1, R.data(), false, Text.c_str());
  std::vector<uint8_t> K(C->ActiveKeyLength, 0);
  C->BuildKey(R.data(), K.data());
  return K;
}

void Check(bool Condition) {
  if (!Condition) std::abort();
}

// Runs one operation; an engine error must be the corrupt-index one (or the full table a
// misplaced root split reports).
template <class F>
void Guarded(F&& Operation) {
  try {
    Operation();
  } catch (const EPELDANEngineError& E) {
    Check(E.ErrorCode == PELDAN_INDEXCORRUPT || E.ErrorCode == PELDAN_TABLEFULL);
  }
}

void Walk(TDataCursor* C, bool Forward) {
  TPage& Leaf = *C->CurrentPage;
  uint32_t N = 0, Position = 0;
  C->DescendTree(
      [&](const TPage& P, uint32_t& M, uint32_t& At) {
        return Forward ? C->SearchPageFirst(P, M, At) : C->SearchPageLast(P, M, At);
      },
      Leaf, N, Position);
  if (N == 0) return;
  // Keys strictly ascend, so no walk is longer than the entries the file can hold.
  const uint64_t Most = uint64_t(C->Table->GetIndexPageCount() + 1) * PageSize;
  for (uint64_t Steps = 0;; ++Steps) {
    Check(Steps <= Most);
    bool Moved = false;
    const auto R = Forward ? C->StepNextVisible(Leaf, N, Position, Moved)
                           : C->StepPrior(Leaf, N, Position, Moved);
    if (R != TDataCursor::TWalkResult::Found) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TWorld* World = new TWorld;
  if (Size < 1) return 0;
  TDataCursor* C = World->Trees[Data[0] % 4].Cursor;
  C->CurrentPage = C->NewIndexPage();
  C->RangeEndKey.fill(0xFF);
  C->VisibleBitmap.SetSize(Records);
  for (uint32_t N = 1; N <= Records; N += 2) C->VisibleBitmap.SetBit(N);

  // A fresh tree of some 120 keys over several levels of pages.
  C->Table->ClearIndexFile();
  for (uint32_t N = 0; N < 120; ++N) C->AddKey(KeyOf(C, N).data(), N % Records + 1);
  C->StoreChangeCounters();
  const uint32_t Pages = C->Table->GetIndexPageCount();

  size_t At = 1;
  auto Next = [&]() -> uint32_t { return At < Size ? Data[At++] : 0; };
  while (At < Size) {
    const uint32_t Op = Next();
    if (Op < 0x80) {
      // Overwrite a few bytes of a page's image and load it again as a read from disk would.
      const uint32_t PageNo = Next() % Pages + 1;
      const uint32_t Offset = (Next() | Next() << 8) % PageSize;
      const uint32_t Length = Next() % 16;
      Guarded([&] {
        TPage* P = C->ReadIndexPage(PageNo);
        if (!P) return;
        std::vector<uint8_t> Image(PageSize);
        try {
          if (!P->Damaged()) P->SaveToDisk(Image.data());
          for (uint32_t I = 0; I < Length && Offset + I < PageSize; ++I)
            Image[Offset + I] = uint8_t(Next());
          P->LoadFromDisk(Image.data());
        } catch (...) {
          C->ReleaseIndexPage(P);
          throw;
        }
        C->ReleaseIndexPage(P);
      });
      continue;
    }
    const uint32_t Argument = Next();
    const std::vector<uint8_t> Key = KeyOf(C, Argument);
    switch (Op % 8) {
      case 0:
        Guarded([&] { Walk(C, true); });
        break;
      case 1:
        Guarded([&] { Walk(C, false); });
        break;
      case 2:
        Guarded([&] {
          uint32_t N, Position;
          C->DescendToPosition(Argument + 1, *C->CurrentPage, N, Position);
        });
        break;
      case 3:
        Guarded([&] { C->AddKey(Key.data(), Argument % Records + 1); });
        break;
      case 4:
        Guarded([&] { C->RemoveKey(Key.data()); });
        break;
      case 5:
        Guarded([&] { C->FindRecordKeyInIndex(Key.data(), Argument % Records + 1); });
        break;
      case 6:
        Guarded([&] { C->VerifyIndexPage(C->GetRootPage(), nullptr, 120); });
        break;
      default:
        Guarded([&] {
          uint32_t N, Position;
          C->DescendTree(
              [&](const TPage& P, uint32_t& M, uint32_t& Pos) {
                return C->SearchPageInRange(P, Key.data(), true, M, Pos);
              },
              *C->CurrentPage, N, Position);
        });
        break;
    }
  }
  return 0;
}
