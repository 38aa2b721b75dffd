// BLOBs through a cursor: a 10 MB BLOB written with its record and read back, stored as is and
// compressed at level 6; and appending memo records whose words go into the full-text index.
//
// Usage: bench_BlobBench [memo records] [folder]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/DataTypes.h"
#include "bench/BenchClock.h"

namespace {

using namespace peldan;
using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point Start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
}

// Starts from the empty definition so that members not set here have defined values. The field
// number is left to the caller, as it depends on the place in the table.
TFieldDefinition Field(const char* Name, uint8_t Type, uint16_t Size, uint8_t SubType = 0,
                       uint8_t Compression = 0) {
  TFieldDefinition D = EmptyFieldDefinition();
  D.Name.Set(Name);
  D.DataType = Type;
  D.SubType = SubType;
  D.Size = Size;
  D.Compression = Compression;
  return D;
}

// ID, a memo in the full-text index, and a binary BLOB.
TTableDefinition MemoTable(uint8_t Compression) {
  TTableDefinition T;
  T.BlobBlockSize = 4096;
  T.Fields = {Field("ID", dtInteger, 0), Field("MEMO", dtBlob, 0, stMemo),
              Field("DATA", dtBlob, 0, 0, Compression)};
  // Field numbers count from 1, so ID is 1, MEMO 2 and DATA 3. The index definitions below refer
  // to these numbers and must follow when the fields are reordered.
  for (size_t I = 0; I < T.Fields.size(); ++I) T.Fields[I].FieldNo = uint16_t(I + 1);
  T.Indexes[0].SetFieldNumber(1, 1);
  T.Indexes[kTextIndexSlot].SetFieldNumber(1, 2);
  return T;
}

// The table is made through an exclusive cursor, which is then destroyed. The measured work runs
// on a second cursor that does not ask for exclusive use. The caller destroys the cursor returned.
TDataCursor* Create(TDataDirectory& Folder, const std::string& Name, uint8_t Compression) {
  TDataCursor* C = TDataCursor::Create(&Folder);
  C->SetTableName(Name);
  C->Exclusive = true;
  TTableDefinition T = MemoTable(Compression);
  C->CreateTable(T);
  TDataCursor::Destroy(C);
  C = TDataCursor::Create(&Folder);
  C->SetTableName(Name);
  C->Open();
  return C;
}

// Writes the whole text from offset 0 into the row's BLOB field. The row itself is not stored
// here, so the caller appends it afterwards.
void PutBytes(TDataCursor& C, std::vector<uint8_t>& Row, uint32_t Field, const std::string& Text) {
  C.OpenBlob(Field, Row.data(), TDataCursor::BlobWriteMode);
  C.PutBlob(Field, Row.data(), false, 0, uint32_t(Text.size()), Text.data());
}

// Each level gets a table of its own, Big0 or Big6, so the BLOB file size printed belongs to that
// level alone.
void RoundTrip(TDataDirectory& Folder, uint8_t Level, const std::string& Big) {
  TDataCursor* C = Create(Folder, "Big" + std::to_string(Level), Level);
  const uint32_t Data = C->GetFieldNumber("DATA");
  std::vector<uint8_t> Row(C->RecordSize, 0);
  C->SetDefaultValues(Row.data());
  const int32_t ID = 1;
  C->SetField(C->GetFieldNumber("ID"), Row.data(), false, false, &ID);
  // Creating the table and filling the other fields stay outside the time; the BLOB and the append
  // of its record are inside.
  auto Start = Clock::now();
  PutBytes(*C, Row, Data, Big);
  C->AppendRecord(Row.data());
  const double Write = MillisSince(Start);
  Start = Clock::now();
  C->SetToBegin();
  C->GetNextRecord(Row.data());
  // Opening for reading returns the BLOB's length, which sizes the buffer before the copy.
  const uint32_t Size = C->OpenBlob(Data, Row.data(), TDataCursor::BlobReadMode);
  std::string Back(Size, '\0');
  C->GetBlob(Data, Row.data(), false, 0, Size, Back.data());
  C->FreeBlob(Data, Row.data());
  const double Read = MillisSince(Start);
  // The comparison runs after the clock has stopped. A mismatch is only printed and does not
  // change the exit code.
  std::printf("10 MB BLOB, level %d: write %.1f ms, read %.1f ms, BLOB file %llu bytes%s\n", Level,
              Write, Read, static_cast<unsigned long long>(C->GetBlobFileSize()),
              Back == Big ? "" : " (MISMATCH)");
  TDataCursor::Destroy(C);
}

}  // namespace

int main(int argc, char** argv) {
  const int Records = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string Dir = benchclock::BenchFolder(argc, argv, 2, "blobbench-").string() + "/";
  GetEngine().Activate("peldan.lck");
  {
    // The inner scope ends the folder and then the session before the files are removed below.
    TDataSession Session(GetEngine());
    TDataDirectory Folder(&Session, Dir, "Bench");

    // The fixed seed gives the same bytes and words on each run, so figures can be compared
    // between runs.
    std::mt19937 Random(11);
    // 10 << 20 is 10485760 bytes. Of each 8192, the first 4096 repeat the letters a to w and the
    // other 4096 are random.
    std::string Big(10u << 20, '\0');
    // Half text-like, half random: compression has work to do and something to gain.
    for (size_t I = 0; I < Big.size(); ++I)
      Big[I] = char(I % 8192 < 4096 ? 'a' + I % 23 : Random() & 0xFF);
    RoundTrip(Folder, 0, Big);
    RoundTrip(Folder, 6, Big);

    static const char* Words[] = {"loan",   "repayment", "interest", "balance", "creditor",
                                  "debtor", "history",   "statute",  "rate",    "overpaid",
                                  "the",    "of",        "a",        "case",    "contract"};
    TDataCursor* C = Create(Folder, "Memos", 0);
    const uint32_t Memo = C->GetFieldNumber("MEMO");
    const uint32_t IDField = C->GetFieldNumber("ID");
    std::vector<uint8_t> Row(C->RecordSize, 0);
    // Building the text falls inside the time, so the figure per record includes it.
    auto Start = Clock::now();
    for (int32_t N = 1; N <= Records; ++N) {
      // One row buffer serves all records, so it goes back to the defaults before the new ID and
      // memo are set.
      C->SetDefaultValues(Row.data());
      C->SetField(IDField, Row.data(), false, false, &N);
      std::string Text;
      for (int W = 0; W < 40; ++W) {
        Text += Words[Random() % std::size(Words)];
        // A number and a full stop follow words 7, 14, 21, 28 and 35, so the index also meets
        // digits and punctuation.
        Text += (W % 7 == 6) ? std::to_string(Random() % 1000) + ". " : " ";
      }
      PutBytes(*C, Row, Memo, Text);
      C->AppendRecord(Row.data(), false);
    }
    const double Ms = MillisSince(Start);
    // Milliseconds times 1000 over the record count gives microseconds each: 2500 ms for 10000
    // records is 250 us.
    std::printf(
        "%d memo records of 40 words, full-text indexed: %.0f ms (%.1f us a record), "
        "index file %llu bytes\n",
        Records, Ms, Ms * 1000 / Records, static_cast<unsigned long long>(C->GetIndexFileSize()));
    // The cursor works on Folder, so it is destroyed while Folder still exists.
    TDataCursor::Destroy(C);
  }
  std::filesystem::remove_all(Dir);
  return 0;
}
