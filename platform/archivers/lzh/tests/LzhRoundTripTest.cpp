/*
 * Runs files through the archive commands and the handle API and compares what comes back from our
 * own extraction, from the listing and, where it is installed, from the separate lha program. The
 * tests share the fixture's folder dir_, and List reads an archive back through the open, find and
 * close sequence. The wide window test goes around the commands and joins PackLzh, BuildHeader,
 * ReadEntries and ExtractEntry by hand, since the entries listed from the commands here are -lh0-
 * or -lh5-.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/archivers/ArchiverText.h"
#include "platform/archivers/lzh/LzhArchive.h"
#include "platform/archivers/lzh/LzhEncoder.h"
#include "platform/archivers/lzh/tests/LzhTestSupport.h"

namespace tessary::lzh::test {
namespace {

struct TListed {
  std::string method;
  uint32_t original, packed;
};

// Walks the entries from UnlhaFindFirst until a find call returns nonzero. Names are the keys, so
// two entries with the same name would count as one in size().
std::map<std::string, TListed> List(const std::string& archive) {
  std::map<std::string, TListed> entries;
  const ArcHandle h = UnlhaOpenArchive(nullptr, archive.c_str(), 0);
  EXPECT_NE(h, 0u);
  ArcEntryInfo info;
  for (int r = UnlhaFindFirst(h, "*", &info); r == 0; r = UnlhaFindNext(h, &info))
    entries[info.FileName] = {info.Method, info.OriginalSize, info.CompressedSize};
  EXPECT_EQ(UnlhaCloseArchive(h), 0);
  return entries;
}

// The shell's command -v exits with 0 when the program is on the PATH.
bool HaveLha() {
  return std::system("command -v lha >/dev/null 2>&1") == 0;
}

TEST_F(LzhFixture, EdgeSizesRoundTripThroughOurReaderAndLha) {
  std::map<std::string, Bytes> files = {
      {"zero.dat", {}},
      {"one.dat", {'x'}},
      {"repeated.dat", Bytes(100000, 0xAB)},
      {"random.bin", RandomBytes(300 * 1024, 7)},
      {"text.txt", TextBytes(2 * 1024 * 1024, 11)},
  };
  // Sizes one below, at and one above 8192, the -lh5- window (2^13), and 32768, where an
  // off-by-one in buffer handling would show.
  for (const size_t n : {8191, 8192, 8193, 32767, 32768, 32769})
    files["edge" + std::to_string(n) + ".idx"] = TextBytes(n, static_cast<uint32_t>(n));
  fs::create_directories(dir_ / "src");
  std::string line = "u -+ -c0 -m0 -n1 -p1 -jso1  \"" + Path("BAK.LZH") + "\"";
  for (const auto& [name, data] : files) {
    WriteBytes(dir_ / "src" / name, data);
    line += " \"" + Path("src/" + name) + "\"";
  }
  const TCommandResult packed = RunUnlha(line + " ");
  ASSERT_EQ(packed.result, 0) << packed.output;

  const auto listed = List(Path("BAK.LZH"));
  ASSERT_EQ(listed.size(), files.size());
  // Data that packing does not shrink is stored as it is, so random.bin keeps its 300 * 1024 =
  // 307200 bytes.
  EXPECT_EQ(listed.at("zero.dat").method, "-lh0-");
  EXPECT_EQ(listed.at("one.dat").method, "-lh0-");
  EXPECT_EQ(listed.at("random.bin").method, "-lh0-");
  EXPECT_EQ(listed.at("random.bin").packed, 300u * 1024);
  EXPECT_EQ(listed.at("repeated.dat").method, "-lh5-");
  EXPECT_LT(listed.at("repeated.dat").packed, 1000u);
  EXPECT_EQ(listed.at("text.txt").method, "-lh5-");
  EXPECT_LT(listed.at("text.txt").packed, files["text.txt"].size() / 2);

  // This run comes before ours/ is created and must fail; its result is checked further down,
  // after the second run with the folder in place.
  const TCommandResult extracted = RunUnlha("x -+ -c1 -m1 -n1 -x0 -jse0 -jso1  \"" +
                                            Path("BAK.LZH") + "\" \"" + Path("ours/") + "\" ");
  fs::create_directories(dir_ / "ours");
  ASSERT_EQ(RunUnlha("x -+ -c1 -m1 -n1 -x0 -jse0 -jso1  \"" + Path("BAK.LZH") + "\" \"" +
                     Path("ours/") + "\" ")
                .result,
            0);
  EXPECT_EQ(extracted.result, ARCHIVER_ERROR_IO) << "a missing destination is not created";
  struct stat st {};
  ASSERT_EQ(stat(Path("src/text.txt").c_str(), &st), 0);
  // The time of text.txt stands for all the sources, which were written moments apart; the 5
  // seconds of tolerance below cover that gap and any rounding of stored times.
  const time_t modified = st.st_mtim.tv_sec;
  for (const auto& [name, data] : files) {
    EXPECT_EQ(ReadBytes(dir_ / "ours" / name), data) << name;
    ASSERT_EQ(stat(Path("ours/" + name).c_str(), &st), 0);
    EXPECT_NEAR(static_cast<double>(st.st_mtim.tv_sec), static_cast<double>(modified), 5) << name;
  }

  // The skip ends the test here, but the checks above have already run and a failure among them
  // still counts.
  if (!HaveLha()) GTEST_SKIP() << "lha (lhasa) is not installed";
  fs::create_directories(dir_ / "lha");
  const std::string q = "'" + dir_.string() + "'";
  ASSERT_EQ(std::system(("lha l " + q + "/BAK.LZH > " + q + "/list.txt").c_str()), 0);
  const Bytes list = ReadBytes(dir_ / "list.txt");
  const std::string listText(list.begin(), list.end());
  for (const auto& [name, data] : files) EXPECT_NE(listText.find(name), std::string::npos) << name;
  // The cd lasts only for this shell, so the test process keeps its working directory.
  ASSERT_EQ(std::system(("cd " + q + "/lha && lha xq ../BAK.LZH").c_str()), 0);
  for (const auto& [name, data] : files)
    EXPECT_EQ(std::system(("cmp -s " + q + "/lha/" + name + " " + q + "/src/" + name).c_str()), 0)
        << name;
}

// -lh6- and -lh7- differ from -lh5- only in the window; matches reaching far back check it.
TEST_F(LzhFixture, WideWindowMethodsUnpack) {
  // 20000 random bytes, 30000 of text and the same random bytes again: the second copy starts
  // 50000 bytes after the first. The 65536-byte window of -lh7- (2^16) reaches that far, the 32768
  // bytes of -lh6- (2^15) do not, so there the far matches have to come from the text.
  Bytes data = RandomBytes(20000, 3);
  const Bytes again = data, text = TextBytes(30000, 5);
  data.insert(data.end(), text.begin(), text.end());
  data.insert(data.end(), again.begin(), again.end());  // 50 KB back
  for (const auto& [method, bits] : {std::pair{TMethod::Lh6, 15}, {TMethod::Lh7, 16}}) {
    size_t at = 0;
    Bytes packed;
    const TPackResult r = PackLzh(
        bits,
        [&](uint8_t* out, size_t n) -> ptrdiff_t {
          n = std::min(n, data.size() - at);
          std::memcpy(out, data.data() + at, n);
          at += n;
          return static_cast<ptrdiff_t>(n);
        },
        UINT64_MAX,
        [&](const uint8_t* p, size_t n) {
          packed.insert(packed.end(), p, p + n);
          return true;
        });
    ASSERT_TRUE(r.shrunk);
    Bytes archive = BuildHeader("wide.dat", method, static_cast<uint32_t>(packed.size()),
                                static_cast<uint32_t>(data.size()), 1700000000, r.crc);
    archive.insert(archive.end(), packed.begin(), packed.end());
    archive.push_back(0);
    TMemorySource source(archive.data(), archive.size());
    std::vector<TLzhEntry> entries;
    ASSERT_EQ(ReadEntries(source, entries), ARCHIVER_OK);
    ASSERT_EQ(entries.size(), 1u);
    Bytes out;
    EXPECT_EQ(ExtractEntry(source, entries[0],
                           [&](const uint8_t* p, size_t n) {
                             out.insert(out.end(), p, p + n);
                             return true;
                           }),
              ARCHIVER_OK);
    EXPECT_EQ(out, data) << bits;
    // The same stream read with a narrower window loses the far matches.
    entries[0].method = TMethod::Lh5;
    // The sink keeps accepting data, so a failure can come only from reading the stream, not from
    // an early stop.
    EXPECT_NE(ExtractEntry(source, entries[0], [](const uint8_t*, size_t) { return true; }),
              ARCHIVER_OK);
  }
}

TEST_F(LzhFixture, UpdateKeepsNewerEntriesUnlessTimesAreIgnored) {
  WriteBytes(dir_ / "a.dat", TextBytes(5000, 1));
  WriteBytes(dir_ / "b.dat", TextBytes(6000, 2));
  const std::string arc = "\"" + Path("u.LZH") + "\"";
  ASSERT_EQ(
      RunUnlha("u -jso1 " + arc + " \"" + Path("a.dat") + "\" \"" + Path("b.dat") + "\"").result,
      0);
  // Same times, new content: -c0 keeps the archive's copy, -c1 replaces it.
  struct stat st {};
  // The time is saved before the file is overwritten and then put back, so that only the content
  // differs from the archived entry.
  ASSERT_EQ(stat(Path("a.dat").c_str(), &st), 0);
  WriteBytes(dir_ / "a.dat", TextBytes(7000, 3));
  const struct timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("a.dat").c_str(), times, 0), 0);
  WriteBytes(dir_ / "c.dat", {'c'});
  // A relative name is taken from the base folder.
  ASSERT_EQ(RunUnlha("u -c0 -jso1 " + arc + " \"" + Path("") + "/\" \"a.dat\" \"c.dat\"").result,
            0);
  auto listed = List(Path("u.LZH"));
  // c.dat is new to the archive, so -c0 adds it; a.dat has an equal, not a newer, time and stays
  // at 5000 bytes.
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.at("a.dat").original, 5000u);
  EXPECT_EQ(listed.at("c.dat").original, 1u);
  ASSERT_EQ(RunUnlha("u -c1 -jso1 " + arc + " \"" + Path("a.dat") + "\"").result, 0);
  listed = List(Path("u.LZH"));
  EXPECT_EQ(listed.at("a.dat").original, 7000u);
  // The update named only a.dat; b.dat must be carried over into the updated archive.
  EXPECT_EQ(listed.at("b.dat").original, 6000u);
  // Only the archive is left in the folder: no temporary file stays behind.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".arc"), std::string::npos);
}

TEST_F(LzhFixture, ListingMemoryExtractionAndChecks) {
  const Bytes a = TextBytes(20000, 9), b = {'1', '2', '3', '4', '5'};
  // In CP932 this character is 0x95 0x5C, and 0x5C alone is a backslash; code that looked for
  // separators byte by byte would split the name.
  WriteBytes(dir_ / "表.dat", a);
  WriteBytes(dir_ / "b.idx", b);
  const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("表.dat").c_str(), times, 0), 0);
  const std::string arc = Path("l.LZH");
  ASSERT_EQ(RunUnlha("u -jso1 \"" + arc + "\" \"" + Path("表.dat") + "\" \"" + Path("b.idx") + "\"")
                .result,
            0);

  const ArcHandle h = UnlhaOpenArchive(nullptr, arc.c_str(), 0x800002);
  ASSERT_NE(h, 0u);
  ArcEntryInfo info;
  // The pattern matches without regard to case.
  ASSERT_EQ(UnlhaFindFirst(h, "*.DAT", &info), 0);
  EXPECT_STREQ(info.FileName, "表.dat");
  EXPECT_STREQ(info.Method, "-lh5-");
  EXPECT_EQ(info.OriginalSize, a.size());
  uint16_t date = 0, time = 0;
  archivers::UnixToDosTime(1700000000, date, time);
  EXPECT_EQ(info.DosDate, date);
  EXPECT_EQ(info.DosTime, time);
  uint64_t fileTime = 0;
  // The getters report on the entry the last find call stopped at and return 1; once a find has
  // failed, as below, there is no such entry and they return 0.
  EXPECT_EQ(UnlhaGetWriteTimeEx(h, &fileTime), 1);
  EXPECT_EQ(fileTime, archivers::UnixToFileTime(1700000000));
  int64_t size = 0;
  EXPECT_EQ(UnlhaGetCompressedSizeEx(h, &size), 1);
  EXPECT_EQ(size, info.CompressedSize);
  EXPECT_EQ(UnlhaFindNext(h, &info), -1);  // b.idx does not match
  EXPECT_EQ(UnlhaGetOriginalSizeEx(h, &size), 0);
  // A new UnlhaFindFirst starts again from the first entry, even after the search ran out.
  EXPECT_EQ(UnlhaFindFirst(h, "", &info), 0);
  EXPECT_EQ(UnlhaFindNext(h, &info), 0);
  EXPECT_STREQ(info.FileName, "b.idx");
  EXPECT_EQ(UnlhaCloseArchive(h), 0);
  // A closed or forged handle finds nothing.
  EXPECT_EQ(UnlhaFindFirst(h, "*", &info), -1);
  EXPECT_EQ(UnlhaCloseArchive(h), -1);
  EXPECT_EQ(UnlhaGetWriteTimeEx(h + 100, &fileTime), 0);

  uint8_t buffer[32] = {};
  uint32_t written = 0;
  uint16_t attributes = 0;
  // There is no command letter here: UnlhaExtractMem takes only the switches, the archive and the
  // name.
  const std::string line = " -+ -jso1  \"" + arc + "\" \"b.idx\" ";
  EXPECT_EQ(UnlhaExtractMem(nullptr, line.c_str(), buffer, sizeof buffer, &fileTime, &attributes,
                            &written),
            0);
  EXPECT_EQ(Bytes(buffer, buffer + written), b);
  EXPECT_EQ(attributes, 0x20);
  // A buffer too small for the entry is not an error: 3 of the 5 bytes are written and counted.
  // The time and attribute pointers may be null.
  EXPECT_EQ(UnlhaExtractMem(nullptr, line.c_str(), buffer, 3, nullptr, nullptr, &written), 0);
  EXPECT_EQ(written, 3u);
  EXPECT_NE(UnlhaExtractMem(nullptr, (" -jso1 \"" + arc + "\" \"none\"").c_str(), buffer,
                            sizeof buffer, nullptr, nullptr, &written),
            0);

  WriteBytes(dir_ / "plain.txt", {'n', 'o'});
  EXPECT_EQ(UnlhaCheckArchive(arc.c_str(), 16), 1);
  EXPECT_EQ(UnlhaCheckArchive(arc.c_str(), 2), 1);
  EXPECT_EQ(UnlhaCheckArchive(Path("plain.txt").c_str(), 0), 0);
  EXPECT_EQ(UnlhaCheckArchive(Path("missing").c_str(), 0), 0);
  EXPECT_EQ(UnlhaGetArchiveType(arc.c_str()), 1);
  EXPECT_EQ(UnlhaGetArchiveType(Path("plain.txt").c_str()), 0);
  // An archive without entries is its end mark alone; an empty file is none.
  WriteBytes(dir_ / "end.LZH", {0});
  WriteBytes(dir_ / "empty.LZH", {});
  EXPECT_EQ(UnlhaGetArchiveType(Path("end.LZH").c_str()), 1);
  EXPECT_EQ(UnlhaGetArchiveType(Path("empty.LZH").c_str()), 0);
  // A failed open returns 0 instead of a handle, which is why the tests above compare the handle
  // with 0.
  EXPECT_EQ(UnlhaOpenArchive(nullptr, Path("plain.txt").c_str(), 0), 0u);

  // A flipped data byte passes the header checks but not the full one.
  Bytes damaged = ReadBytes(arc);
  damaged[60] ^= 0x40;  // inside the first entry's packed data
  WriteBytes(dir_ / "d.LZH", damaged);
  // Mode 1 stops at the headers, while mode 2 also checks the data of the entries.
  EXPECT_EQ(UnlhaCheckArchive(Path("d.LZH").c_str(), 1), 1);
  EXPECT_EQ(UnlhaCheckArchive(Path("d.LZH").c_str(), 2), 0);
}

}  // namespace
}  // namespace tessary::lzh::test
