/*
 * Checks TDataFile's on-disk format and its rules at run time: a 512-byte header, 768-byte field
 * definitions, then records of one fixed length. The fixture's Create writes a table file, and the
 * tests either reopen it through TDataFile or read the raw bytes, patch them and write them back
 * to see which error code or log text results. A record starts with 25 bytes of its own, then
 * holds a flag byte and a value for each field, so the first field's value lies at offset 26. The
 * clock, the engine's signature and its size limits are shared by the whole process, so a test
 * that changes one puts it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/storage/DataEngine.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/EngineCrypto.h"
#include "engine/storage/tests/TableFilesTestUtil.h"
#include "engine/support/Clock.h"

namespace peldan {
namespace {

using namespace tabletest;

constexpr uint8_t String = 1, Date = 2, Blob = 3, Boolean = 4, SmallInt = 5, Integer = 6, Float = 7,
                  Bcd = 8, Bytes = 9, Time = 10, Timestamp = 11, Word = 12, VarBytes = 15,
                  LargeInt = 18;

// Pins the time, so that the last-updated stamp in the header can be compared with a known value.
struct TFixedClock : TOSClock {
  uint32_t TickCount() override { return 0; }
  double UtcDateTime() override { return 45000.5; }  // 2023-03-15 12:00 UTC
};

// Copies through memcpy because header fields lie at odd offsets such as 25 and 29, where a cast
// pointer would be misaligned. There is no bounds check: At + 4 must not pass the end of B, so
// callers first assert the size of what they read.
uint32_t U32(const std::vector<uint8_t>& B, size_t At) {
  uint32_t V;
  std::memcpy(&V, B.data() + At, 4);
  return V;
}
uint16_t U16(const std::vector<uint8_t>& B, size_t At) {
  uint16_t V;
  std::memcpy(&V, B.data() + At, 2);
  return V;
}

// gtest builds a new fixture object for each test, so each one starts with its own file name and
// its own stub owner. TDataFile objects are locals of the test bodies and are gone before the
// destructor here deletes the file.
class DataFileTest : public ::testing::Test {
 protected:
  ~DataFileTest() override { DeleteIfExists(FName); }
  const std::string& Name() const { return FName; }

  // Creates the table's data file with the fields and closes it.
  void Create(const std::vector<TFieldDefinition>& Fields, const TDataTableSettings& S = {}) {
    TDataFile F(&Owner, TestFilesInMemory);
    F.FileName = Name();
    F.CreateFile();
    F.SetTableSettings(S);
    // SetDefinitions also works out the record length and the BLOB field count, which the header
    // stores along with the field count. It therefore has to come before WriteHeader.
    F.SetDefinitions(Fields.data(), Fields.size());
    F.WriteHeader(false);
    F.WriteDefinitions();
    F.CloseFile();
  }

  // Appends records holding one Integer each (at offset 26) through the page cache.
  static void AppendIntegers(TDataFile& F, std::initializer_list<int32_t> Values) {
    // An ASSERT that fails in here only returns from this helper; the calling test goes on, with
    // fewer records than it asked for.
    for (int32_t V : Values) {
      TBuffer* B = nullptr;
      // Asking for the number just past the last record appends a slot instead of reading one.
      // NextRecordNo moves up with each append, so the loop fills consecutive slots.
      ASSERT_TRUE(F.GetBuffer(nullptr, 0, B, kDirectionNone, false, int32_t(F.NextRecordNo())));
      auto* R = static_cast<TRecord*>(B);
      R->SetStatus(0);
      R->SetRecordID(F.NextRecordID());
      // Byte 25 is the first field's flag byte and the value follows it at 26, so this helper only
      // suits tables whose first field is an Integer.
      R->Data()[25] = 1;
      std::memcpy(R->Data() + 26, &V, 4);
      // The bytes were written straight through Data(), past the setters, so the buffer has to be
      // told that it changed before it is released.
      R->MarkDirty();
      F.IncRecordCount();
      F.ReleaseBuffer(B);
    }
    // Records go to the file first and the header after them, so the header on disk does not count
    // records that are not there yet.
    F.FlushBuffers(false);
    F.WriteHeader(false);
  }

  std::string FName = FreshName(".dat");
  TStubOwner Owner;
};

TEST_F(DataFileTest, FreshTableHasTheExactHeaderAndDefinitions) {
  TFixedClock Clock;
  // The clock lives on this test's stack. It is taken out again right after Create, ahead of the
  // first ASSERT, since an early return would otherwise leave the process with a dangling pointer.
  TOSClock* Old = SetOSClock(&Clock);
  auto Fields = Layout({Field("CaseNo", Integer), Field("Debtor", String, 40)});
  Fields[1].UnusedSlot[0] = 0xAB;  // must never reach the file
  Create(Fields, {.LocaleID = 0, .UserMajorVersion = 3, .Description = "Loan cases"});
  SetOSClock(Old);

  const auto B = ReadAll(Name());
  ASSERT_EQ(B.size(), 512u + 2 * 768u);
  // The first four bytes count header writes, and Create calls WriteHeader once.
  EXPECT_EQ(U32(B, 0), 1u) << "one header write";
  EXPECT_EQ(B[8], 6);
  const TEngineDigest Signature = DigestOfText(DefaultEngineSignature);
  EXPECT_EQ(0, std::memcmp(B.data() + 9, Signature.data(), 16));
  EXPECT_EQ(U32(B, 25), 0u);   // no free slot
  EXPECT_EQ(U32(B, 29), 1u);   // first record number
  EXPECT_EQ(U16(B, 45), 72u);  // 25 + (4 + 1) + (41 + 1), a multiple of 8
  EXPECT_EQ(U16(B, 47), 2u);
  EXPECT_EQ(U16(B, 49), 0u);
  double Updated;
  std::memcpy(&Updated, B.data() + 63, 8);
  // The stamp is stored as local time less LastUpdatedBias, which makes it negative for this date.
  // Adding the bias back gives a day number that may differ from 45000.5 by the zone's offset;
  // that is always under one day, hence the tolerance of 1.0.
  EXPECT_LT(Updated, 0.0);
  EXPECT_LE(std::fabs(Updated + LastUpdatedBias - 45000.5), 1.0) << "local time of the clock";
  // The description is stored as a length byte followed by its text: 10 for "Loan cases".
  EXPECT_EQ(B[71], 10);
  EXPECT_EQ(0, std::memcmp(B.data() + 72, "Loan cases", 10));
  EXPECT_EQ(U16(B, 193), 3u);
  EXPECT_EQ(B[197], 1) << "written as an ordinary header write";
  for (size_t I = 198; I < 512; ++I) ASSERT_EQ(B[I], 0) << I;

  // The second definition starts after the header and one definition, at 512 + 768 = 1280.
  const size_t D2 = 512 + 768;
  EXPECT_EQ(U16(B, D2), 2u);
  EXPECT_EQ(B[D2 + 2], 6);
  EXPECT_EQ(0, std::memcmp(B.data() + D2 + 3, "Debtor", 6));
  EXPECT_EQ(B[D2 + 164], String);
  EXPECT_EQ(U16(B, D2 + 166), 40u);
  // The physical size is one more than the 40 declared. The flag byte is not part of it.
  EXPECT_EQ(U16(B, D2 + 169), 41u);
  // A field's offset names its flag byte, not its value: 25 record bytes plus the Integer's 1 + 4
  // give 30, so Debtor's text starts at 31.
  EXPECT_EQ(U16(B, D2 + 172), 30u);
  EXPECT_EQ(U32(B, D2 + 481), 0u) << "the old pointer slot is written as 0";
}

// One field type with the bytes its value takes in a record; Physical leaves out the flag byte.
struct TSizeCase {
  uint8_t Type, SubType;
  uint16_t Size;
  uint32_t Physical;
};

TEST_F(DataFileTest, PhysicalSizesOffsetsAndRecordLengthOfAMixedFieldList) {
  // A plain String takes its size plus one byte, so 10 gives 11. With subtype 32 each character
  // takes two bytes, so 5 gives 2 * 5 + 1 = 11 as well.
  const TSizeCase Cases[] = {
      {String, 0, 10, 11}, {String, 32, 5, 11},   {Date, 0, 0, 4},     {Blob, 0, 0, 8},
      {Boolean, 0, 0, 2},  {SmallInt, 0, 0, 2},   {Integer, 0, 0, 4},  {Float, 0, 0, 8},
      {Bcd, 0, 0, 34},     {Bytes, 0, 16, 16},    {Time, 0, 0, 4},     {Timestamp, 0, 0, 8},
      {Word, 0, 0, 2},     {VarBytes, 0, 20, 20}, {LargeInt, 0, 0, 8},
  };
  std::vector<TFieldDefinition> Fields;
  for (const TSizeCase& C : Cases) {
    TFieldDefinition D = Field("F" + std::to_string(Fields.size() + 1), C.Type, C.Size, C.SubType);
    EXPECT_EQ(FieldPhysicalSize(D), C.Physical) << int(C.Type) << "/" << int(C.SubType);
    Fields.push_back(D);
  }
  Fields = Layout(Fields);
  Create(Fields);
  {
    TDataFile F(&Owner, TestFilesInMemory);
    F.FileName = Name();
    F.OpenFile();
    // 25 header bytes, the 15 sizes above and a flag byte each: 182, rounded up to 8.
    EXPECT_EQ(F.RecordLength(), 184u);
    EXPECT_EQ(F.BlobFieldCount(), 1u);
    EXPECT_EQ(F.DataOffset(), 512u + 15u * 768u);
    EXPECT_NO_THROW(F.CheckHeader()) << "the offsets as laid out pass the product's own check";
  }
  // One field one byte off: the check finds it.
  Fields[7].Offset += 1;
  Create(Fields);
  TDataFile F(&Owner, TestFilesInMemory);
  F.FileName = Name();
  F.OpenFile();
  EXPECT_EQ(ErrorCodeOf([&] { F.CheckHeader(); }), PELDAN_HEADERCORRUPT);
}

// The open reads the header and the definitions of a table of up to 10 fields at once, and
// the rest of a wider table's after them: each side of the edge opens with every definition
// whole.
TEST_F(DataFileTest, DefinitionsOpenWholeOnEitherSideOfTheFirstRead) {
  // Ten definitions end at 512 + 10 * 768 = 8192, exactly the length of the first read; eleven are
  // the first count to need a second one. 42 ends on another round figure, 32768.
  for (const uint32_t Count : {1u, 10u, 11u, 42u, 300u}) {
    std::vector<TFieldDefinition> Fields;
    for (uint32_t I = 1; I <= Count; ++I) Fields.push_back(Field("F" + std::to_string(I), Integer));
    Create(Layout(Fields));
    {
      TDataFile F(&Owner, TestFilesInMemory);
      F.FileName = Name();
      F.OpenFile();
      AppendIntegers(F, {int32_t(Count)});
    }
    TDataFile F(&Owner, TestFilesInMemory);
    F.FileName = Name();
    F.OpenFile();
    EXPECT_EQ(F.DataOffset(), 512u + Count * 768u) << Count;
    EXPECT_NO_THROW(F.CheckHeader()) << Count;
    ASSERT_NE(F.DefinitionByPosition(Count), nullptr) << Count;
    EXPECT_EQ(F.DefinitionByPosition(1)->Name.Get(), "F1") << Count;
    EXPECT_EQ(F.DefinitionByPosition(Count)->Name.Get(), "F" + std::to_string(Count)) << Count;
    TBuffer* B = nullptr;
    ASSERT_TRUE(F.GetBuffer(nullptr, 0, B, kDirectionNone, false, 1));
    int32_t Back = 0;
    // The value was written through the offset that one open worked out and is read through
    // another's, so a wrong data offset or record length would show up here too.
    std::memcpy(&Back, B->Data() + 26, 4);
    EXPECT_EQ(Back, int32_t(Count));
    F.ReleaseBuffer(B);
  }
}

// A file cut inside definitions that reach past the opening read: the rest of them cannot be
// read whole, and the open refuses the file instead of taking what the buffer held before.
TEST_F(DataFileTest, DefinitionsCutPastTheFirstReadGiveHeaderCorrupt) {
  std::vector<TFieldDefinition> Fields;
  for (int I = 1; I <= 12; ++I) Fields.push_back(Field("F" + std::to_string(I), Integer));
  Create(Layout(Fields));
  const auto Whole = ReadAll(Name());
  ASSERT_EQ(Whole.size(), 512u + 12u * 768u);
  ASSERT_GT(Whole.size(), 8192u + 1u);
  // Twelve definitions end at 9728. The two cuts are one byte past the first read (8193) and one
  // byte short of whole (9727), the extremes of a partial second read.
  for (const size_t Size : {size_t(8192 + 1), Whole.size() - 1}) {
    SCOPED_TRACE(Size);
    WriteAll(Name(), std::vector<uint8_t>(Whole.begin(), Whole.begin() + long(Size)));
    TDataFile F(&Owner, TestFilesInMemory);
    F.FileName = Name();
    EXPECT_EQ(ErrorCodeOf([&] { F.OpenFile(); }), PELDAN_HEADERCORRUPT);
    EXPECT_FALSE(F.IsOpen());
  }
}

// Under the large limits the record count binds before the file size: the last record the engine
// can lock is the limit's, and a table holding that many refuses the next append untouched.
// A crash cut mark names records the file held before the cut: more than a file of this record
// length can hold is damage, not a loss to be repaired, even within the record limit.
TEST_F(DataFileTest, ACutMarkCountingMoreThanTheFileCanHoldIsNoPendingCut) {
  TDataEngine& E = GetEngine();
  Create(Layout({Field("Amount", Integer), Field("Name", String, 60)}));
  TDataFile F(&Owner, TestFilesInMemory);
  F.FileName = Name();
  F.OpenFile();
  // The records take 25 + 5 + 62 = 92 bytes, rounded up to 96. Room is how many of those fit
  // between the end of the definitions and the largest file size.
  const uint64_t Room = (E.MaxFileSize() - F.DataOffset()) / F.RecordLength();
  // Room has to be below the record limit, or Room + 1 could be refused for the record count and
  // the test would say nothing about the file size.
  ASSERT_LT(Room, uint64_t(E.MaxRecordCount()));
  // One TDataFile serves all four counts, so a refused mark must also displace the accepted one
  // set before it: after Room + 1 nothing may be pending, although Room was.
  for (const uint64_t Counted : {uint64_t{5}, Room, Room + 1, uint64_t(E.MaxRecordCount())}) {
    SCOPED_TRACE(Counted);
    F.SetPendingCut({.Pending = true, .CountedRecords = uint32_t(Counted)});
    EXPECT_EQ(F.PendingCut().Pending, Counted <= Room);
  }
}

TEST_F(DataFileTest, AppendingAtTheRecordLimitRaisesTableFullAndChangesNothing) {
  TDataEngine& E = GetEngine();
  // Switches the engine to the large limits for this test and restores the flag and lock file in
  // its destructor, which also runs when an ASSERT returns early. The const members take their
  // saved values before the constructor body changes anything.
  struct TLarge {
    TDataEngine& E;
    const bool Saved = E.LargeFileSupport;
    const std::string Lock = E.LockFileName;
    explicit TLarge(TDataEngine& Engine) : E(Engine) {
      E.LargeFileSupport = true;
      E.Activate("peldan.lck");
    }
    ~TLarge() {
      E.LargeFileSupport = Saved;
      E.Activate(Lock);
    }
  } Large(E);
  // Read only once Large exists, so that it is the limit under large file support.
  const uint32_t Max = E.MaxRecordCount();
  Create(Layout({Field("Amount", Integer)}));
  TDataFile F(&Owner, TestFilesInMemory);
  F.FileName = Name();
  F.OpenFile();
  // Max whole records fit within the file size, so the refusal below can only come from the record
  // count. The product is taken in 64 bits because it would overflow 32.
  ASSERT_LT(uint64_t(F.DataOffset()) + uint64_t(Max) * F.RecordLength(), E.MaxFileSize());
  // Makes the file object believe it holds Max - 1 records without writing them. NextRecordNo is
  // always one above this number.
  F.SetLastBufferNo(int32_t(Max - 1));
  EXPECT_EQ(ErrorCodeOf([&] { F.CheckMaxSize(); }), 0) << "the last lockable record still fits";
  EXPECT_TRUE(F.LockRecord(true, Max));
  EXPECT_TRUE(F.LockRecord(false, Max));
  EXPECT_FALSE(F.LockRecord(true, Max + 1));

  // Now the table counts as full, and asking for Max + 1 is an append. The refusal must hand out
  // no buffer, cache no page, leave the next number as it was and write nothing.
  F.SetLastBufferNo(int32_t(Max));
  const auto Before = ReadAll(Name());
  TBuffer* B = nullptr;
  EXPECT_EQ(
      ErrorCodeOf([&] { F.GetBuffer(nullptr, 0, B, kDirectionNone, false, int32_t(Max + 1)); }),
      PELDAN_TABLEFULL);
  EXPECT_EQ(B, nullptr);
  EXPECT_EQ(F.NextRecordNo(), Max + 1);
  EXPECT_EQ(F.CachedCount(), 0);
  EXPECT_EQ(ReadAll(Name()), Before);
}

TEST_F(DataFileTest, BlobFieldLimitAndRecordLengthLimitAreRefusedBeforeAnyChange) {
  TDataFile F(&Owner, TestFilesInMemory);
  F.FileName = Name();
  F.CreateFile();
  std::vector<TFieldDefinition> Blobs;
  for (int I = 0; I < 129; ++I) Blobs.push_back(Field("B" + std::to_string(I), Blob));
  Blobs = Layout(Blobs);
  // 129 is one above the limit of 128 BLOB fields. The field count stays 0, so the list is checked
  // before any of it is taken over.
  EXPECT_EQ(ErrorCodeOf([&] { F.SetDefinitions(Blobs.data(), 129); }), PELDAN_BLOBLIMIT);
  EXPECT_EQ(F.FieldCount(), 0u);
  EXPECT_EQ(ErrorCodeOf([&] { F.SetDefinitions(Blobs.data(), 128); }), 0);
  EXPECT_EQ(F.BlobFieldCount(), 128u);

  // 127 strings of 512 bytes: 25 + 127 * 514 = 65303 fits; one more does not.
  std::vector<TFieldDefinition> Wide;
  // Each string takes 512 + 1 bytes and a flag byte, 514 in all. The 128th brings the length to
  // 65817, more than the header's 16-bit record length can hold.
  for (int I = 0; I < 128; ++I) Wide.push_back(Field("S" + std::to_string(I), String, 512));
  Wide = Layout(Wide);
  EXPECT_EQ(ErrorCodeOf([&] { F.SetDefinitions(Wide.data(), 128); }), PELDAN_RECTOOBIG);
  EXPECT_EQ(F.FieldCount(), 128u) << "the accepted list stays";
  EXPECT_EQ(ErrorCodeOf([&] { F.SetDefinitions(Wide.data(), 127); }), 0);
  // 65303 rounded up to a multiple of 8.
  EXPECT_EQ(F.RecordLength(), 65304u);
  // The count is worked out afresh from each accepted list, so the 128 BLOBs of the earlier one do
  // not linger.
  EXPECT_EQ(F.BlobFieldCount(), 0u);
}

TEST_F(DataFileTest, RecordsRoundTripAndInUseSlotsCarryTheirOwnNumber) {
  Create(Layout({Field("Amount", Integer)}));
  {
    TDataFile F(&Owner, TestFilesInMemory);
    F.FileName = Name();
    F.OpenFile();
    AppendIntegers(F, {100, 200, 300});
    F.CloseFile();
  }
  auto B = ReadAll(Name());
  ASSERT_EQ(B.size(), 512u + 768u + 3u * 32u);
  // An Integer record takes 25 + 5 = 30 bytes, rounded up to 32, so record 2 starts one such
  // length after the definitions.
  const size_t Second = 512 + 768 + 32;
  EXPECT_EQ(U32(B, Second + 5), 2u) << "RecordID";
  // Wipes bytes 1-4 of record 2, which hold a record's own number, but leaves the RecordID at 5-8
  // alone. The read below can then show that neither is filled in or altered on the way in.
  std::memset(B.data() + Second + 1, 0, 4);  // own number lost on disk
  WriteAll(Name(), B);

  TDataFile F(&Owner, TestFilesInMemory);
  F.FileName = Name();
  F.OpenFile();
  F.CheckHeader();
  EXPECT_EQ(F.NextRecordNo(), 4u);
  EXPECT_EQ(F.RecordCount(), 3u);
  TBuffer* Buf = nullptr;
  ASSERT_TRUE(F.GetBuffer(nullptr, 0, Buf, kDirectionNone, false, 2));
  auto* R = static_cast<TRecord*>(Buf);
  int32_t V;
  std::memcpy(&V, R->Data() + 26, 4);
  EXPECT_EQ(V, 200);
  EXPECT_EQ(R->RecordID(), 2u);
  uint32_t Own;
  std::memcpy(&Own, R->Data() + 1, 4);
  // A cache cursor's table keeps other numbers there: the cursor stamps when it wants them.
  EXPECT_EQ(Own, 0u) << "an in-use slot read from disk keeps bytes 1-4 as stored";
  EXPECT_EQ(R->NextFree(), 0u) << "no free link in a record in use";
  EXPECT_FALSE(R->IsDirty());
  // Freeing it links it into the free chain.
  R->SetStatus(TRecord::FreeSlot);
  // The old head of the chain has to be taken before record 2 becomes the head; the other way
  // round the slot would link to itself. Here the chain was empty, so the link is 0, which ends
  // it.
  R->SetNextFree(F.FirstFreeRecord());
  F.SetFirstFreeRecord(2);
  EXPECT_EQ(R->NextFree(), 0u);
  // No MarkDirty was called: the record's setters mark it themselves, unlike a write through
  // Data().
  EXPECT_TRUE(R->IsDirty());
  F.ReleaseBuffer(Buf);
  // The table has three records, so 4 would be an append. 9 is neither an existing record nor the
  // next one, and it is refused instead of leaving a gap.
  EXPECT_EQ(ErrorCodeOf([&] { F.GetBuffer(nullptr, 0, Buf, kDirectionNone, false, 9); }),
            PELDAN_FILECORRUPT);
}

TEST_F(DataFileTest, CountersWrapFromTheLargestPositiveValueToOne) {
  TDataFile F(&Owner, TestFilesInMemory);
  F.FileName = Name();
  F.CreateFile();
  // One below the largest signed 32-bit value: the next number is that largest value, and the one
  // after it is 1, never 0 or a negative number.
  F.SetLastRecordID(2147483646);
  EXPECT_EQ(F.NextRecordID(), 2147483647u);
  EXPECT_EQ(F.NextRecordID(), 1u);
  EXPECT_EQ(F.NextBlobUpdateNo(), 1u);
  EXPECT_TRUE(F.HeaderChanged());
  // The record count is a header change too, or a flush would leave the old count on disk.
  F.WriteHeaderChanged(false);
  F.SetRecordCount(5);
  EXPECT_TRUE(F.HeaderChanged());
  F.WriteHeaderChanged(false);
  F.DecRecordCount();
  EXPECT_TRUE(F.HeaderChanged());
  EXPECT_EQ(F.RecordCount(), 4u);
  F.WriteHeaderChanged(false);
  F.SetRecordCount(4);
  EXPECT_FALSE(F.HeaderChanged()) << "an unchanged value is no change";
}

TEST_F(DataFileTest, SignatureAndVersionDecideWhetherAFileOpens) {
  Create(Layout({Field("Amount", Integer)}));
  const auto Original = ReadAll(Name());
  // Puts the given bytes in the file, opens them with a new TDataFile and returns the error code,
  // 0 when the open succeeds. A refusal must also name the table.
  auto Opens = [&](const std::vector<uint8_t>& Bytes) {
    WriteAll(Name(), Bytes);
    TDataFile F(&Owner, TestFilesInMemory);
    F.FileName = Name();
    std::string Table;
    uint16_t Code = ErrorCodeOf([&] { F.OpenFile(); }, &Table);
    EXPECT_FALSE(Code && F.IsOpen()) << "a refused file is left closed";
    if (Code) {
      EXPECT_EQ(Table, "Cases");
    }
    return Code;
  };
  EXPECT_EQ(Opens(Original), 0);

  auto Foreign = Original;
  // Byte 12 lies inside the 16-byte signature digest at 9 to 24.
  Foreign[12] ^= 0x55;
  EXPECT_EQ(Opens(Foreign), PELDAN_BADSIGNATURE);
  auto Older = Original;
  // Byte 8 is the format version, 6 in a current file. 5 is recognised as an older format, while 7
  // is not known at all and gets the same code as a foreign signature.
  Older[8] = 5;
  EXPECT_EQ(Opens(Older), PELDAN_OLDVERSION);
  auto Unknown = Original;
  Unknown[8] = 7;
  EXPECT_EQ(Opens(Unknown), PELDAN_BADSIGNATURE);

  // Made under the default signature, opened under a configured one.
  GetEngine().SetSignature("Tessary office signature");
  uint16_t Code = Opens(Original);
  GetEngine().SetSignature(DefaultEngineSignature);
  EXPECT_EQ(Code, 0);
}

TEST_F(DataFileTest, DamagedCountsAndSizesGiveHeaderCorrupt) {
  Create(Layout({Field("Amount", Integer)}));
  const auto Original = ReadAll(Name());
  // Returns the code of whichever step fails first, the open or the header check, so the cases
  // below do not tell which of the two noticed the damage.
  auto OpenAndCheck = [&](std::vector<uint8_t> Bytes) {
    WriteAll(Name(), Bytes);
    TDataFile F(&Owner, TestFilesInMemory);
    F.FileName = Name();
    return ErrorCodeOf([&] {
      F.OpenFile();
      F.CheckHeader();
    });
  };
  // Starts from a new copy of the original each time, so each file carries just the one damaged
  // value.
  auto Set16 = [&](size_t At, uint16_t V) {
    auto B = Original;
    std::memcpy(B.data() + At, &V, 2);
    return B;
  };
  EXPECT_EQ(OpenAndCheck(Set16(47, 1025)), PELDAN_HEADERCORRUPT) << "field count above 1024";
  // The file ends at 512 + 768 = 1280, while three definitions would need 2816 bytes.
  EXPECT_EQ(OpenAndCheck(Set16(47, 3)), PELDAN_HEADERCORRUPT) << "definitions past the end";
  auto Longer = Set16(47, 40);
  // 40 definitions need 512 + 40 * 768 = 31232 bytes. At 10000 the file fills the whole 8192-byte
  // first read, so the shortage only shows in the second.
  Longer.resize(10000);
  EXPECT_EQ(OpenAndCheck(Longer), PELDAN_HEADERCORRUPT) << "past the end, beyond the first read";
  EXPECT_EQ(OpenAndCheck(Set16(45, 0)), PELDAN_HEADERCORRUPT) << "record length 0";
  {
    // Opened for repair without the check: no slot of no size is read or appended.
    TDataFile F(&Owner, TestFilesInMemory);
    F.FileName = Name();
    // The file still holds what the last OpenAndCheck wrote, the header with record length 0, so
    // this block must stay right after that line. OpenFile alone accepts it.
    F.OpenFile();
    TBuffer* B = nullptr;
    // Record 1 is the next number and would be an append, which the length of 0 stops. Record 2
    // lies beyond that and is refused for its number.
    EXPECT_EQ(ErrorCodeOf([&] { F.GetBuffer(nullptr, 0, B, kDirectionNone, false, 1); }),
              PELDAN_HEADERCORRUPT);
    EXPECT_EQ(ErrorCodeOf([&] { F.GetBuffer(nullptr, 0, B, kDirectionNone, false, 2); }),
              PELDAN_FILECORRUPT);
  }
  EXPECT_EQ(OpenAndCheck(Set16(49, 1)), PELDAN_HEADERCORRUPT) << "BLOB count without BLOBs";
  EXPECT_EQ(OpenAndCheck(std::vector<uint8_t>(Original.begin(), Original.begin() + 100)),
            PELDAN_HEADERCORRUPT);
  auto NameTooLong = Original;
  NameTooLong[512 + 2] = 200;  // length prefix beyond the 60 bytes of room
  EXPECT_EQ(OpenAndCheck(NameTooLong), PELDAN_HEADERCORRUPT);
  auto Locale = Original;
  uint32_t Id = 0x7FFF1234;
  std::memcpy(Locale.data() + 189, &Id, 4);
  EXPECT_EQ(OpenAndCheck(Locale), PELDAN_CANNOTLOADLDDRV);
}

TEST_F(DataFileTest, TrailingPartialRecordFailsTheCheckAndRepairCutsIt) {
  Create(Layout({Field("Amount", Integer)}));
  {
    TDataFile F(&Owner, TestFilesInMemory);
    F.FileName = Name();
    F.OpenFile();
    AppendIntegers(F, {1, 2});
  }
  auto B = ReadAll(Name());
  const size_t Whole = B.size();
  // Two records of 32 bytes end at 1344; three more bytes cannot be a record.
  B.insert(B.end(), {9, 9, 9});
  WriteAll(Name(), B);

  TDataFile F(&Owner, TestFilesInMemory);
  F.FileName = Name();
  F.OpenFile();
  EXPECT_EQ(ErrorCodeOf([&] { F.CheckHeader(); }), PELDAN_HEADERCORRUPT);
  std::vector<std::string> Log;
  auto Collect = [&](const std::string& T) { Log.push_back(T); };
  // The second argument asks for a report only. With false the fault is repaired and the text
  // gains "error fixed", but the result is still false because a fault was found.
  EXPECT_FALSE(F.VerifyHeader(Collect, true));
  EXPECT_EQ(
      Log, std::vector<std::string>{"Physical records not aligned on even record size boundaries"});
  EXPECT_EQ(F.GetSize(), Whole + 3) << "verifying changes nothing";
  Log.clear();
  EXPECT_FALSE(F.VerifyHeader(Collect, false));
  EXPECT_EQ(Log, std::vector<std::string>{
                     "Physical records not aligned on even record size boundaries, error fixed"});
  EXPECT_EQ(F.GetSize(), Whole);
  EXPECT_EQ(F.NextRecordNo(), 3u);
  F.WriteHeader(false);
  F.WriteDefinitions();
  EXPECT_NO_THROW(F.CheckHeader());
}

TEST_F(DataFileTest, RepairGivesNamesThatPassTheChecksOnTheNextOpen) {
  // Create takes these names without complaint; CheckHeader and VerifyHeader are what judge them.
  // Names are compared without regard to case, so the last field repeats the first, and the later
  // one is renamed.
  auto Fields = Layout({Field("AMOUNT", Integer), Field("_7amount", Integer), Field("", Integer),
                        Field("Paid", Integer), Field("Due", Integer), Field("9Lives", Integer),
                        Field("amount", Integer)});
  Create(Fields);
  std::vector<std::string> Log;
  auto Collect = [&](const std::string& T) { Log.push_back(T); };
  {
    TDataFile F(&Owner, TestFilesInMemory);
    F.FileName = Name();
    F.OpenFile();
    EXPECT_EQ(ErrorCodeOf([&] { F.CheckHeader(); }), PELDAN_HEADERCORRUPT);
    EXPECT_FALSE(F.VerifyHeader(Collect, false));
    // Header and definitions are both written before this object goes away, so the open below
    // reads the repaired names from disk.
    F.WriteHeader(false);
    F.WriteDefinitions();
  }
  EXPECT_EQ(Log,
            (std::vector<std::string>{
                "Invalid field name (blank) for field # 3 in table header, error fixed",
                "Invalid field name (first character) for field 9Lives in table header, "
                "error fixed",
                "Invalid field name (duplicate) for field amount in table header, error fixed"}));
  TDataFile F(&Owner, TestFilesInMemory);
  F.FileName = Name();
  F.OpenFile();
  EXPECT_NO_THROW(F.CheckHeader());
  EXPECT_EQ(F.DefinitionByPosition(1)->Name.Get(), "AMOUNT");
  EXPECT_EQ(F.DefinitionByPosition(3)->Name.Get(), "Repaired_Fld3");
  EXPECT_EQ(F.DefinitionByPosition(6)->Name.Get(), "_9Lives");
  // The field's number goes in front of the name, giving 7amount; the leading digit calls for an
  // underscore, and as _7amount belongs to field 2, a further _1 makes it unique.
  EXPECT_EQ(F.DefinitionByPosition(7)->Name.Get(), "_7_1amount")
      << "not 7amount (no leading digit) and not _7amount (taken)";
  Log.clear();
  EXPECT_TRUE(F.VerifyHeader(Collect, true));
  EXPECT_TRUE(Log.empty());
}

TEST_F(DataFileTest, VerifyReportsDefinitionFaultsWithTheirTexts) {
  // The faults are put in after Layout, so offsets and sizes come from the fields as first
  // declared and each later change disagrees with them.
  auto Fields = Layout({Field("Name", String, 600), Field("Wide", String, 300, 32),
                        Field("Count", Integer), Field("Odd", 0), Field("Rate", Float)});
  Fields[2].Size = 4;  // an Integer has no declared size
  Fields[2].MinValue.Set("abc");
  // A valid maximum beside the invalid minimum: only the minimum may be reported.
  Fields[2].MaxValue.Set("12");
  Fields[4].Scale = 2;   // only BCD has decimals
  Fields[4].Offset = 7;  // not where the field lies
  Fields[2].FieldNo = 9;
  Fields[3].DefaultValue.Set("x");
  Fields[3].DataType = Blob;  // a BLOB takes no default
  Create(Fields);
  // These three header values are patched in the raw bytes after Create has written them. The
  // table is empty, so the next number should be 1 and the free chain 0, and Odd, now a BLOB,
  // should be counted.
  auto Bytes = ReadAll(Name());
  Bytes[29] = 5;  // NextRecordNo of an empty table
  Bytes[25] = 3;  // FirstFreeRecord
  Bytes[49] = 0;  // BlobFieldCount
  WriteAll(Name(), Bytes);
  std::vector<std::string> Log;
  TDataFile F(&Owner, TestFilesInMemory);
  F.FileName = Name();
  F.OpenFile();
  EXPECT_FALSE(F.VerifyHeader([&](const std::string& T) { Log.push_back(T); }, true));
  // Faults come out field by field in the order of the definitions, several for one field if need
  // be, and those of the table as a whole follow.
  EXPECT_EQ(Log, (std::vector<std::string>{
                     "Invalid field length for field Name in table header (600)",
                     "Invalid field length for field Wide in table header (300)",
                     "Invalid field length for field Count in table header",
                     "Invalid minimum value for field Count in table header",
                     "Invalid field number for field Count in table header",
                     "Invalid default value for field Odd in table header",
                     "Invalid field decimals for field Rate in table header",
                     "Invalid field offset for field Rate in table header",
                     "Invalid physical record length in table header",
                     "Physical record count not correct", "Invalid next free record pointer",
                     "Invalid BLOB field count in table header"}));
}

TEST_F(DataFileTest, EncryptedDefinitionsAndRecordsAreUnreadableWithoutThePassword) {
  Owner.Session.AddPassword("secret");
  TDataPassword* P = Owner.Session.FindPassword("secret");
  ASSERT_TRUE(P);
  // The owner holds this password while the table is made, and the settings store its digest in
  // the header.
  Owner.Password = P;
  Create(Layout({Field("Debtor", String, 20)}),
         {.Encrypted = true, .PasswordDigest = P->HeaderDigest()});
  {
    TDataFile F(&Owner, TestFilesInMemory);
    F.FileName = Name();
    F.OpenFile();
    TBuffer* B = nullptr;
    ASSERT_TRUE(F.GetBuffer(nullptr, 0, B, kDirectionNone, false, 1));
    std::memcpy(B->Data() + 26, "Yamada", 6);
    B->MarkDirty();
    F.ReleaseBuffer(B);
    F.FlushBuffers(false);
    F.WriteHeader(false);
  }
  const auto Bytes = ReadAll(Name());
  // Built from the whole byte range, not from a C string, so a zero byte does not end the search
  // early.
  const std::string Raw(Bytes.begin(), Bytes.end());
  EXPECT_EQ(Raw.find("Debtor"), std::string::npos);
  EXPECT_EQ(Raw.find("Yamada"), std::string::npos);

  // Forgets the current password but leaves it in the session, so the owner's next open has to
  // find it again from the digest in the header. Stranger was never given it.
  Owner.Password = nullptr;
  TStubOwner Stranger;
  TDataFile Other(&Stranger, TestFilesInMemory);
  Other.FileName = Name();
  EXPECT_EQ(ErrorCodeOf([&] { Other.OpenFile(); }), PELDAN_NOTSUFFTABLERIGHTS);

  TDataFile F(&Owner, TestFilesInMemory);
  F.FileName = Name();
  F.OpenFile();
  EXPECT_EQ(Owner.Password, P) << "found by the header's digest";
  F.CheckHeader();
  EXPECT_EQ(F.DefinitionByPosition(1)->Name.Get(), "Debtor");
  TBuffer* B = nullptr;
  ASSERT_TRUE(F.GetBuffer(nullptr, 0, B, kDirectionNone, false, 1));
  EXPECT_EQ(0, std::memcmp(B->Data() + 26, "Yamada", 6));
  F.ReleaseBuffer(B);
}

TEST_F(DataFileTest, FieldLookupsAnswerForTheSystemFields) {
  Create(Layout({Field("Amount", Integer), Field("Memo", Blob)}));
  TDataFile F(&Owner, TestFilesInMemory);
  F.FileName = Name();
  F.OpenFile();
  // Real positions start at 1 and 0 means not found; the system fields answer at the top of the
  // 16-bit range. Lookup ignores case.
  EXPECT_EQ(F.PositionByName("recordid"), 65535u);
  EXPECT_EQ(F.PositionByName("RECORDHASH"), 65534u);
  EXPECT_EQ(F.PositionByName("memo"), 2u);
  EXPECT_EQ(F.PositionByName("Nothing"), 0u);
  // A position above 65535 also answers with RecordID, whose value lies at offset 5 of the record.
  EXPECT_EQ(uint32_t(F.DefinitionByPosition(70000)->Offset), 5u);
  EXPECT_EQ(uint32_t(F.DefinitionByPosition(65534)->PhysicalSize), 16u);
  EXPECT_EQ(F.DefinitionByPosition(3), nullptr);
  ASSERT_NE(F.DefinitionByNumber(2), nullptr);
  EXPECT_EQ(F.LastFoundPosition(), 2u);
  EXPECT_EQ(F.DefinitionByName("RecordID")->DataType, Integer);
}

TEST_F(DataFileTest, RecordTableAndSemaphoreLocksConflictAcrossOpens) {
  Create(Layout({Field("Amount", Integer)}));
  // Both opens share one owner, yet their locks conflict: a lock belongs to the open file, not to
  // the owner.
  TDataFile A(&Owner, TestFilesInMemory), B(&Owner, TestFilesInMemory);
  A.FileName = B.FileName = Name();
  A.OpenFile();
  B.OpenFile();
  EXPECT_TRUE(A.LockRecord(true, 5));
  EXPECT_FALSE(B.LockRecord(true, 5));
  EXPECT_TRUE(B.LockRecord(true, 6));
  EXPECT_FALSE(B.LockTable(true)) << "the table range covers every record byte";
  EXPECT_TRUE(A.LockSemaphore(true, 1));
  EXPECT_TRUE(B.LockSemaphore(true, 1024)) << "semaphores lie below the table range";
  EXPECT_FALSE(B.LockSemaphore(true, 1));
  // Semaphores run from 1 to 1024 and records from 1, so 1025 and 0 are refused even though nobody
  // holds them.
  EXPECT_FALSE(A.LockSemaphore(true, 1025));
  EXPECT_FALSE(A.LockRecord(true, 0));
  EXPECT_TRUE(A.LockRecord(false, 5));
  EXPECT_TRUE(B.LockRecord(false, 6));
  // Both record locks are gone, but semaphores 1 and 1024 are still held, so this also shows that
  // they do not stand in the way of a table lock.
  EXPECT_TRUE(B.LockTable(true));
  EXPECT_TRUE(B.LockTable(false));
}

}  // namespace
}  // namespace peldan
