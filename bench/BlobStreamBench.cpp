// A 10 MB BLOB written through a table's BLOB stream in 4 KB pieces and posted, then read back
// through a read stream in 4 KB pieces; the median of five rounds each.
//
// Usage: bench_BlobStreamBench [folder]
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/BenchClock.h"
#include "engine/components/BlobField.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANTable.h"
#include "engine/components/Stream.h"

using namespace peldan;

// Creates a fresh table with an integer key and a BLOB field, then in each round appends a row,
// fills its BLOB piece by piece, posts it and reads it back through a second stream. The write
// figure covers the append, the stream and the post together, and the read figure includes opening
// the stream. The medians are taken after the table has been closed and its files deleted.
int main(int argc, char** argv) {
  const std::filesystem::path Folder = benchclock::BenchFolder(argc, argv, 1, "blobstream");
  constexpr int Total = 10 * 1024 * 1024, Piece = 4096, Rounds = 5;
  InitComponentLayer();
  std::vector<double> Writes, Reads;
  {
    TPELDANTable T(nullptr);
    T.SetDatabaseName(Folder.string());
    T.SetTableName("BlobStream");
    T.FieldDefs().AddFieldDef("ID", TFieldType::ftInteger, 0, true);
    T.FieldDefs().AddFieldDef("DATA", TFieldType::ftBlob);
    T.IndexDefs().AddIndexDef("", "ID", ixPrimary | ixUnique);
    if (T.Exists()) T.DeleteTableFiles();
    T.CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 4096, -1, "", nullptr, "", "");
    T.Open();
    auto* Data = static_cast<TBlobField*>(T.FieldByName("DATA"));
    std::vector<uint8_t> Bytes(Piece);
    for (int R = 0; R < Rounds; ++R) {
      // Mixing R into the pattern gives the rounds different data. The buffer is refilled here
      // because the read loop below uses it as its destination.
      for (int I = 0; I < Piece; ++I) Bytes[I] = uint8_t(I * 7 + R);
      const auto T0 = benchclock::Clock::now();
      T.Append();
      T.FieldByName("ID")->SetAsInteger(R);
      {
        // The inner block destroys the stream before Post runs. 10,485,760 / 4,096 makes 2,560
        // writes with no remainder.
        auto W = T.CreateBlobStream(Data, TBlobStreamMode::bmWrite);
        for (int Done = 0; Done < Total; Done += Piece) W->WriteBuffer(Bytes.data(), Piece);
      }
      T.Post();
      Writes.push_back(benchclock::Since(T0));

      const auto T1 = benchclock::Clock::now();
      int64_t Read = 0;
      {
        auto S = T.CreateBlobStream(Data, TBlobStreamMode::bmRead);
        while (const int64_t N = S->Read(Bytes.data(), Piece)) Read += N;
      }
      Reads.push_back(benchclock::Since(T1));
      // Compares the byte count, not the contents.
      if (Read != Total) {
        std::fprintf(stderr, "read %lld of %d bytes\n", static_cast<long long>(Read), Total);
        return 1;
      }
    }
    T.Close();
    T.DeleteTableFiles();
  }
  // The block above has already destroyed the table, so it does not outlive the component layer.
  ShutdownComponentLayer();
  const double W = benchclock::Median(Writes), R = benchclock::Median(Reads);
  std::printf("write 10 MB in 4 KB pieces and post: %.1f ms (%.0f MB/s)\n", W * 1000, 10 / W);
  std::printf("read 10 MB in 4 KB pieces:           %.1f ms (%.0f MB/s)\n", R * 1000, 10 / R);
  return 0;
}
