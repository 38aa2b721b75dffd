// Filter activation over 1,000,000 records: an = on an indexed Integer (answered from the
// index, no record read) and a LIKE on a String without index (every record read).
// Plain program; prints one line per figure.
//
//   bench_FilterBench [folder, default /tmp] [records, default 1000000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/cursor/Filter.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/SharingTestUtil.h"

namespace {

using namespace peldan;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point T0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - T0).count();
}

// ID (primary), A = ID mod 1000 (secondary index "ByA"), S a text of the ID.
void Fill(TDataDirectory& Folder, uint32_t Rows) {
  TDataCursor* W = TDataCursor::Create(&Folder);
  W->SetTableName("Filtered");
  W->Exclusive = true;
  TTableDefinition D =
      cursortest::AppTable({cursortest::Def("ID", dtInteger, 0, true),
                            cursortest::Def("A", dtInteger), cursortest::Def("S", dtString, 20)},
                           {1});
  D.Indexes[1] = cursortest::Key({2}, false, "ByA");
  D.SecondaryIndexCount = 1;
  W->CreateTable(D);
  W->Open();
  TDataTable& T = *W->Table;
  // One buffer serves both indexes; BuildKey overwrites it for each record.
  std::vector<uint8_t> Key(RangeKeySize);
  for (uint32_t I = 1; I <= Rows; ++I) {
    // A repeats every 1000 records: IDs 123, 1123 and 2123 all get A = 123, so the secondary index
    // holds many records per value.
    const int32_t Id = int32_t(I), A = int32_t(I % 1000);
    const std::string S = "row " + std::to_string(I);
    THeldBuffer<TRecord> R(T.GetRecordBuffer(nullptr, I));
    R->SetStatus(0);
    R->SetRecordID(T.NextRecordID());
    R->SetRecordNo(I);
    W->SetField(1, R->Data(), false, false, &Id);
    W->SetField(2, R->Data(), false, false, &A);
    W->SetField(3, R->Data(), false, false, S.c_str());
    R->MarkDirty();
    // The count is raised by hand, once per record placed in a buffer.
    T.IncRecordCount();
    W->BuildKey(R->Data(), Key.data());
    W->AddKey(Key.data(), I);
  }
  // BuildKey and AddKey work on the active index, so the ByA keys can only be added after this
  // switch, by going over the records again.
  W->SetIndexNumber(1);
  for (uint32_t I = 1; I <= Rows; ++I) {
    THeldBuffer<TRecord> R(T.GetRecordBuffer(nullptr, I));
    W->BuildKey(R->Data(), Key.data());
    W->AddKey(Key.data(), I);
  }
  T.FlushBuffers(true, true, true, false, true);
  TDataCursor::Destroy(W);
}

void Activate(TDataCursor& C, const char* Text) {
  TFilter* F = C.AddFilter(Text, nullptr, nullptr, nullptr, false, false, true, false, false);
  // The counter runs on over the cursor's life, so only its difference belongs to this activation.
  const uint64_t Reads = C.FilterRecordReads;
  // The clock starts after AddFilter, which keeps the filter's setup out of the figure.
  const auto T0 = Clock::now();
  C.ActivateFilter(F);
  const double Ms = MsSince(T0);
  std::printf("activate %-22s level %u: %8.1f ms, %u visible, %llu records read\n", Text,
              F->OptimizeLevel, Ms, C.GetRecordCount(),
              static_cast<unsigned long long>(C.FilterRecordReads - Reads));
  // Dropped only after the printf, which still reads F.
  C.DropFilter(F);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path Root = argc > 1 ? argv[1] : "/tmp";
  // Text that is not a number gives 0 rows, and Fill then leaves the table empty.
  const uint32_t Rows = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 1000000;
  const std::filesystem::path Path = Root / "peldan-filterbench";
  // Deletes whatever an earlier, interrupted run left under this path.
  std::filesystem::remove_all(Path);
  std::filesystem::create_directories(Path);
  {
    // This block's end destroys folder, session and settings, in that order, before the files are
    // removed.
    testing_sharing::TEngineLockSettings Settings;
    TDataSession Session(GetEngine());
    TDataDirectory Folder(&Session, Path.string() + "/", "Bench");
    const auto T0 = Clock::now();
    Fill(Folder, Rows);
    std::printf("filled %u records with two indexes: %.1f ms\n", Rows, MsSince(T0));
    TDataCursor* C = TDataCursor::Create(&Folder);
    C->SetTableName("Filtered");
    C->Open();
    // With the default 1,000,000 rows, 1,000 records match.
    Activate(*C, "A = 123");
    Activate(*C, "S LIKE '%77%'");
    TDataCursor::Destroy(C);
  }
  std::filesystem::remove_all(Path);
  return 0;
}
