/*
 * Tests the cabinet writer and reader against each other, against the external tools cabextract
 * and gcab, and against deliberate damage. WriteCab and ExtractBytes carry the data through most
 * tests: the first announces the sizes and then streams the bytes, the second gathers what the
 * reader hands out. EdgeFiles supplies sizes around the block limits. The damage test edits single
 * fields of a good archive at fixed offsets, so it depends on the header layout that CabWriter
 * produces.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/archivers/cab/CabFormat.h"
#include "platform/archivers/cab/CabReader.h"
#include "platform/archivers/cab/CabWriter.h"
#include "platform/archivers/cab/tests/CabTestSupport.h"

namespace tessary::cab {
namespace {

using namespace tessary::cab_test;

// A file to pack, with the content expected back.
struct NamedBytes {
  std::string name;
  Bytes bytes;
};

// 2024-01-31 23:59:58 as DOS date and time.
constexpr uint16_t kDate = ((2024 - 1980) << 9) | (1 << 5) | 31;
// DOS time stores seconds halved, so 29 means 58 and an odd second could not be kept.
constexpr uint16_t kTime = (23 << 11) | (59 << 5) | 29;

// Entries are announced with their sizes before any data, and the data then follows in the same
// order with no marks between files. The function must return void because ASSERT_GE leaves it
// with a plain return.
void WriteCab(const fs::path& path, const std::vector<NamedBytes>& files) {
  std::vector<CabWriteEntry> entries;
  for (const NamedBytes& f : files)
    entries.push_back(
        {f.name, static_cast<uint32_t>(f.bytes.size()), kDate, kTime, kAttribArchive});
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  CabWriter w(fd, std::move(entries));
  for (const NamedBytes& f : files) w.AddData(f.bytes.data(), f.bytes.size());
  w.Finish();
  close(fd);
}

// The reader delivers an entry in pieces of its own choosing; they are joined here. An empty entry
// gives an empty vector.
Bytes ExtractBytes(CabReader& r, const CabEntry& e) {
  Bytes out;
  r.Extract(e, [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

// Sizes sit one below, at and one above 8192 and 32768, the latter being the most one MSZIP block
// can hold. Each size is also the seed, so the random files differ and mixed-up data is noticed.
std::vector<NamedBytes> EdgeFiles() {
  std::vector<NamedBytes> files;
  for (size_t n : {0, 1, 8191, 8192, 8193, 32767, 32768, 32769})
    files.push_back(
        {"size" + std::to_string(n) + ".dat", RandomBytes(n, static_cast<uint32_t>(n))});
  files.push_back({"same.dat", Bytes(100000, 'A')});
  files.push_back({"text.txt", TextBytes(300000)});
  return files;
}

TEST(CabFormat, EdgeSizesRoundTripAloneAndTogether) {
  TempFolder dir;
  const std::vector<NamedBytes> files = EdgeFiles();
  // Each file alone puts its size on a block boundary; all together moves it off one.
  std::vector<std::vector<NamedBytes>> sets;
  for (const NamedBytes& f : files) sets.push_back({f});
  sets.push_back(files);
  for (const auto& set : sets) {
    const fs::path cab = dir / "t.cab";
    // WriteCab truncates, so one path serves every set.
    WriteCab(cab, set);
    CabReader r(OpenCabFile(cab));
    ASSERT_EQ(r.Entries().size(), set.size());
    // Backwards as well, so the decoder has to start its folder again.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t k = 0; k < set.size(); ++k) {
        // The second pass runs from the last entry to the first: with 10 files, k = 0 gives 9 and
        // k = 9 gives 0.
        const size_t i = pass ? set.size() - 1 - k : k;
        const CabEntry& e = r.Entries()[i];
        EXPECT_EQ(e.name, set[i].name);
        EXPECT_EQ(e.size, set[i].bytes.size());
        EXPECT_EQ(e.date, kDate);
        EXPECT_EQ(e.time, kTime);
        EXPECT_STREQ(r.Method(e), "MSZIP");
        EXPECT_EQ(ExtractBytes(r, e), set[i].bytes) << e.name;
      }
    }
  }
}

TEST(CabFormat, TextShrinksAndRandomDoesNotGrowMuch) {
  TempFolder dir;
  const fs::path cab = dir / "t.cab";
  WriteCab(cab, {{"text.txt", TextBytes(2'000'000)}, {"random.bin", RandomBytes(300'000)}});
  CabReader r(OpenCabFile(cab));
  // The file also holds headers, so the entries' compressed sizes together must stay below its
  // length.
  EXPECT_LT(r.CompressedSize(r.Entries()[0]) + r.CompressedSize(r.Entries()[1]),
            fs::file_size(cab));
  // Raw input is 2300000 bytes. Allowing 1300000 leaves the random part its full size and requires
  // the text to shrink to about half.
  EXPECT_LT(fs::file_size(cab), 300'000 + 1'000'000u);
}

TEST(CabFormat, ExternalReadersAcceptOurArchive) {
  if (!HaveTool("cabextract") || !HaveTool("gcab")) GTEST_SKIP() << "cabextract or gcab missing";
  // The edge sizes together, and an archive with no data blocks at all.
  for (const std::vector<NamedBytes>& files :
       {EdgeFiles(), std::vector<NamedBytes>{{"empty.dat", {}}}}) {
    TempFolder dir;
    const fs::path cab = dir / "ours.cab";
    WriteCab(cab, files);
    std::string out;
    EXPECT_EQ(RunTool("cabextract -t " + Quote(cab), &out), 0) << out;
    // The tool's text is searched as well, so a reported failure counts even if the exit status is
    // 0.
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    fs::create_directory(dir / "g");
    ASSERT_EQ(RunTool("gcab -x -C " + Quote(dir / "g") + " " + Quote(cab), &out), 0) << out;
    fs::create_directory(dir / "c");
    ASSERT_EQ(RunTool("cabextract -q -d " + Quote(dir / "c") + " " + Quote(cab), &out), 0) << out;
    for (const NamedBytes& f : files) {
      EXPECT_EQ(ReadBytes(dir / "g" / f.name), f.bytes) << f.name;
      EXPECT_EQ(ReadBytes(dir / "c" / f.name), f.bytes) << f.name;
      // ReadBytes gives an empty result for a file that does not exist, so a missing empty file
      // would pass the comparison above. This check tells the two apart.
      EXPECT_TRUE(fs::exists(dir / "c" / f.name)) << f.name;
    }
  }
}

TEST(CabFormat, ReadsWhatGcabWrote) {
  if (!HaveTool("gcab")) GTEST_SKIP() << "gcab missing";
  TempFolder dir;
  fs::create_directory(dir / "in");
  const std::vector<NamedBytes> files = EdgeFiles();
  std::string names;
  for (const NamedBytes& f : files) {
    WriteBytes(dir / "in" / f.name, f.bytes);
    // The names go into the shell command unquoted, which works because those of EdgeFiles hold no
    // blanks or special characters.
    names += " " + f.name;
  }
  // With "-z" gcab compresses, without it the data is stored, so both methods are read.
  for (const char* flag : {"-z", ""}) {
    const fs::path cab = dir / "theirs.cab";
    // Removed so that the second round cannot read the first round's archive.
    fs::remove(cab);
    std::string out;
    ASSERT_EQ(
        RunTool("cd " + Quote(dir / "in") + " && gcab -c " + flag + " " + Quote(cab) + names, &out),
        0)
        << out;
    CabReader r(OpenCabFile(cab));
    ASSERT_EQ(r.Entries().size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(r.Entries()[i].name, files[i].name);
      EXPECT_STREQ(r.Method(r.Entries()[i]), *flag ? "MSZIP" : "NONE");
      EXPECT_EQ(ExtractBytes(r, r.Entries()[i]), files[i].bytes) << files[i].name << flag;
    }
  }
}

// A small archive to damage: two files, three blocks.
Bytes SampleCab(const fs::path& dir) {
  // The 70000 bytes fill two blocks of 32768 and leave 4464 for the third.
  WriteCab(dir / "s.cab", {{"a.dat", TextBytes(40000)}, {"b.dat", RandomBytes(30000)}});
  return ReadBytes(dir / "s.cab");
}

TEST(CabFormat, DamagedArchivesAreRefused) {
  TempFolder dir;
  const Bytes good = SampleCab(dir.path());
  // The offsets count on a header without optional fields, so the folder record starts at byte 36
  // with the position of its first data block. Byte 16 holds the position of the first file
  // record.
  const uint32_t firstBlock = GetU32(&good[36]);
  const uint32_t filesAt = GetU32(&good[16]);
  struct Case {
    const char* what;
    // Changes a fresh copy of the good archive in place.
    std::function<void(Bytes&)> damage;
  };
  const Case cases[] = {
      {"bad signature", [](Bytes& b) { b[0] = 'X'; }},
      {"cut off", [](Bytes& b) { b.resize(b.size() - 100); }},
      {"cut in the header", [](Bytes& b) { b.resize(20); }},
      {"cut off, total to match",
       [](Bytes& b) {
         b.resize(b.size() - 100);
         // With the total corrected, the missing 100 bytes must be noticed by a later check than
         // the comparison of lengths.
         PutU32(&b[8], static_cast<uint32_t>(b.size()));
       }},
      {"bad block checksum", [&](Bytes& b) { b[firstBlock + 20] ^= 1; }},
      {"checksum field changed", [&](Bytes& b) { b[firstBlock] ^= 1; }},
      {"size claims 4 GB", [&](Bytes& b) { PutU32(&b[filesAt], 0xFFFFFFFFu); }},
      {"offset past the folder", [&](Bytes& b) { PutU32(&b[filesAt + 4], 0x7FFFFFF0u); }},
      {"folder out of range", [&](Bytes& b) { PutU16(&b[filesAt + 8], 3); }},
      {"spans cabinets", [&](Bytes& b) { PutU16(&b[filesAt + 8], 0xFFFD); }},
      {"set of cabinets", [](Bytes& b) { PutU16(&b[30], kFlagNextCabinet); }},
      {"block count too high", [](Bytes& b) { PutU16(&b[40], 0xFFFF); }},
      {"block past the end", [&](Bytes& b) { PutU16(&b[firstBlock + 4], 0xFFFF); }},
      {"block output too large", [&](Bytes& b) { PutU16(&b[firstBlock + 6], 40000); }},
      {"no CK",
       [&](Bytes& b) {
         b[firstBlock + 8] = 'X';
         // A checksum of 0 means none was stored. Without this the changed byte would be caught as
         // a checksum error and the test for "CK" never reached.
         PutU32(&b[firstBlock], 0);
       }},
      {"deflate garbage",
       [&](Bytes& b) {
         // Starts at 10, past the 8-byte block header and the two bytes "CK". A first byte of 0xFF
         // selects the reserved deflate block type, which no decoder may accept.
         for (int i = 10; i < 40; ++i) b[firstBlock + i] = 0xFF;
         PutU32(&b[firstBlock], 0);
       }},
      {"name without end",
       [&](Bytes& b) {
         // The name starts 16 bytes into the record, so the cut leaves "a.da" with no closing
         // zero.
         b.resize(filesAt + 20);
         PutU32(&b[8], b.size());
       }},
      {"unknown method", [](Bytes& b) { PutU16(&b[42], 3); }},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    c.damage(bad);
    bool refused = false;
    try {
      // Some damage shows when the archive is opened and some not until its data is decoded, so
      // both steps are inside the try.
      CabReader r(CabMemory(bad.data(), bad.size()));
      for (const CabEntry& e : r.Entries()) ExtractBytes(r, e);
    } catch (const CabError& e) {
      refused = true;
      EXPECT_EQ(e.Code(), ARCHIVER_ERROR_DAMAGED) << c.what;
      EXPECT_NE(std::string(e.what()), "") << c.what;
    }
    // Separate from the catch, since an archive read without complaint would otherwise pass in
    // silence.
    EXPECT_TRUE(refused) << c.what;
  }
}

TEST(CabFormat, WriterRefusesWhatTheFormatCannotHold) {
  TempFolder dir;
  const int fd = open((dir / "w.cab").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // One name of 257 bytes is too long, 65536 entries overflow a 16-bit count, and two sizes of
  // 4294967295 add up to more than 32 bits can hold. All three fail in the constructor, before any
  // data.
  EXPECT_THROW(CabWriter(fd, {{std::string(257, 'n'), 1, 0, 0, 0}}), CabError);
  EXPECT_THROW(CabWriter(fd, std::vector<CabWriteEntry>(65536, {"x", 0, 0, 0, 0})), CabError);
  EXPECT_THROW(CabWriter(fd, {{"a", 0xFFFFFFFFu, 0, 0, 0}, {"b", 0xFFFFFFFFu, 0, 0, 0}}), CabError);
  {
    // The data must be exactly what the entries announced.
    CabWriter w(fd, {{"a", 3, 0, 0, 0}});
    const uint8_t two[2] = {1, 2};
    w.AddData(two, 2);
    // Two of three bytes came, so the end is refused. Another two would make four, which is
    // refused as well.
    EXPECT_THROW(w.Finish(), CabError);
    EXPECT_THROW(w.AddData(two, 2), CabError);
  }
  close(fd);
}

}  // namespace
}  // namespace tessary::cab
