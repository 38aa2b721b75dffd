// Index key comparisons per second, as B-tree searches and ranges make them, for a short key
// (the case table's CODE and SEQ: 6 bytes) and a long one (a 198-character text: 200 bytes).
//
// Arguments: key length (6 or 200) and the path taken: 0 ascending under locale 0 (one
// memcmp), 1 with a descending field (the field walk), 2 under the Japanese locale (the text
// collated; for L 6, which holds no text, the same as 0).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Locales.h"

namespace {

using namespace peldan;

constexpr size_t kKeys = 4096;
constexpr uint16_t kTextSize = 198;

TFieldDefinition MakeField(const char* Name, uint8_t Type, uint16_t Size, uint16_t& Offset,
                           uint16_t No) {
  TFieldDefinition D = EmptyFieldDefinition();
  D.Name.Set(Name);
  D.DataType = Type;
  D.Size = Size;
  D.PhysicalSize = uint16_t(FieldPhysicalSize(D));
  D.FieldNo = No;
  D.Offset = Offset;
  Offset = uint16_t(Offset + D.PhysicalSize + 1);
  return D;
}

TIndexDefinition MakeIndex(const char* Name, std::vector<uint16_t> Fields,
                           std::vector<uint8_t> Descending, uint16_t Length) {
  TIndexDefinition D;
  D.SetName(Name);
  D.SetUnique(true);
  D.SetFieldCount(uint8_t(Fields.size()));
  for (size_t J = 0; J < Fields.size(); ++J) {
    D.SetFieldNumber(int(J + 1), Fields[J]);
    D.SetFieldFlag(int(J + 1), Descending[J]);
  }
  D.SetKeyLength(Length);
  return D;
}

// A table with CODE, SEQ and NAME, indexed on (CODE, SEQ), (CODE, SEQ descending), NAME and
// NAME descending, in a folder of its own.
class TBenchTable {
 public:
  TBenchTable() {
    std::string Template = (std::filesystem::temp_directory_path() / "keybench-XXXXXX").string();
    if (!mkdtemp(Template.data())) throw std::runtime_error("mkdtemp failed");
    Path = Template;
    GetEngine().Activate("peldan.lck");
    Session = std::make_unique<TDataSession>(GetEngine());
    Folder = std::make_unique<TDataDirectory>(Session.get(), Path, "Bench");
    TTableCreation Creation;
    uint16_t Offset = RecordHeaderSize;
    Creation.Fields = {MakeField("CODE", dtSmallInt, 0, Offset, 1),
                       MakeField("SEQ", dtSmallInt, 0, Offset, 2),
                       MakeField("NAME", dtString, kTextSize, Offset, 3)};
    Creation.Settings.IndexPageSize = 4096;
    Creation.PrimaryIndex = MakeIndex("", {1, 2}, {0, 0}, 6);
    Creation.SecondaryIndexes = {MakeIndex("SeqDown", {1, 2}, {0, 1}, 6),
                                 MakeIndex("Name", {3}, {0}, kTextSize + 2),
                                 MakeIndex("NameDown", {3}, {1}, kTextSize + 2)};
    TDataTable* T = Folder->CreateTable("Cases", false, Creation);
    Folder->CloseTable(T, true, false, false, false);
    Cursor = TDataCursor::Create(Folder.get());
    Cursor->SetTableName("Cases");
    Cursor->Open();
  }
  ~TBenchTable() {
    TDataCursor::Destroy(Cursor);
    Folder.reset();
    Session.reset();
    std::error_code Ignored;
    std::filesystem::remove_all(Path, Ignored);
  }

  void Select(uint8_t Slot, uint32_t Locale) {
    Cursor->LocaleID = Locale;
    Cursor->SortTable = LocaleSortTable(Locale);
    Cursor->ActiveIndex = Slot;
    Cursor->SetActiveIndexInfo(Cursor->Table->GetIndexDefinition(Slot));
    Cursor->ActiveKeyLength = Cursor->ActiveIndexInfo().KeyLength();
    Cursor->LoadKeyLayout();
  }

  // Keys of records numbered like cases; the texts share a long prefix, as names of one
  // creditor do, and differ near their end.
  std::vector<std::vector<uint8_t>> Keys() {
    std::mt19937 Random(7);
    std::vector<uint8_t> Record(Cursor->RecordSize, 0);
    std::vector<std::vector<uint8_t>> Result;
    const std::string Prefix(160, 'K');
    for (size_t I = 0; I < kKeys; ++I) {
      const int16_t Code = 9999, Seq = int16_t(Random() % 30000);
      Cursor->SetTableField(1, Record.data(), false, &Code);
      Cursor->SetTableField(2, Record.data(), false, &Seq);
      std::string Name = Prefix;
      for (int C = 0; C < 30; ++C) Name += char('a' + Random() % 26);
      Cursor->SetTableField(3, Record.data(), false, Name.c_str());
      Result.emplace_back(Cursor->ActiveKeyLength);
      Cursor->BuildKey(Record.data(), Result.back().data());
    }
    return Result;
  }

  std::string Path;
  std::unique_ptr<TDataSession> Session;
  std::unique_ptr<TDataDirectory> Folder;
  TDataCursor* Cursor = nullptr;
};

TBenchTable& Bench() {
  static TBenchTable Table;
  return Table;
}

void BM_CompareKeys(benchmark::State& State) {
  const bool Long = State.range(0) == 200;
  const int Path = int(State.range(1));
  TBenchTable& B = Bench();
  const uint8_t Slot = uint8_t((Long ? 2 : 0) + (Path == 1 ? 1 : 0));
  B.Select(Slot, Path == 2 ? 0x0411 : 0);
  const auto Keys = B.Keys();
  const uint32_t Length = B.Cursor->ActiveKeyLength;
  size_t I = 0;
  for (auto _ : State) {
    const int C = B.Cursor->CompareKeys(Keys[I].data(), Keys[(I + 1) % kKeys].data(), Length);
    benchmark::DoNotOptimize(C);
    I = (I + 1) % kKeys;
  }
  State.SetItemsProcessed(State.iterations());
  State.SetLabel(std::string("L ") + std::to_string(Length) +
                 (Path == 0   ? ", memcmp"
                  : Path == 1 ? ", descending field"
                              : ", Japanese locale"));
}
BENCHMARK(BM_CompareKeys)->ArgsProduct({{6, 200}, {0, 1, 2}});

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
