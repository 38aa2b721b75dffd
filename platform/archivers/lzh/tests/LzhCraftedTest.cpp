/*
 * Feeds hand-made LZH archives and command lines to the command entry point and checks the result
 * code, the message and what lands on disk. Small builders put entries together byte by byte; the
 * tests then damage chosen fields and reseal the header CRC where the fault should be met further
 * in. The extraction ceiling is state shared by the whole library, so the test that changes it
 * restores it through a scope object.
 */
#include <sys/stat.h>

#include <functional>

#include "platform/archivers/lzh/LhaCommand.h"
#include "platform/archivers/lzh/LzhFormat.h"
#include "platform/archivers/lzh/tests/LzhTestSupport.h"

namespace tessary::lzh::test {
namespace {

// One stored entry with a right CRC.
Bytes StoredEntry(const std::string& name, const Bytes& data, TMethod method = TMethod::Stored) {
  Bytes e = BuildHeader(name, method, static_cast<uint32_t>(data.size()),
                        static_cast<uint32_t>(data.size()), 1700000000,
                        Crc16(0, data.data(), data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

// A level-0 or level-1 entry, stored; level 1 carries the extended headers given.
Bytes OldEntry(int level, const std::string& name, const Bytes& data, uint16_t dosDate,
               uint16_t dosTime, const std::vector<Bytes>& extended = {}) {
  // The first two bytes are placeholders for the header size and checksum, which can be filled in
  // only once the base header is complete.
  Bytes h = {0, 0, '-', 'l', 'h', '0', '-'};
  size_t packed = data.size();
  // In level 1 the packed size also covers the extended headers: each adds its own bytes and a
  // two-byte size field. Two headers of 5 bytes and 1 byte of data give 1 + 7 + 7 = 15.
  for (const Bytes& e : extended) packed += e.size() + 2;
  for (const uint32_t v : {static_cast<uint32_t>(packed), static_cast<uint32_t>(data.size())})
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
  for (const uint16_t v : {dosTime, dosDate}) {
    h.push_back(static_cast<uint8_t>(v));
    h.push_back(static_cast<uint8_t>(v >> 8));
  }
  h.push_back(0x20);
  h.push_back(static_cast<uint8_t>(level));
  // The header size set below is a single byte and comes to 22 + name length in level 0 and 25 +
  // name length in level 1, so names must stay within 233 and 230 bytes.
  h.push_back(static_cast<uint8_t>(name.size()));
  h.insert(h.end(), name.begin(), name.end());
  const uint16_t crc = Crc16(0, data.data(), data.size());
  h.push_back(static_cast<uint8_t>(crc));
  h.push_back(static_cast<uint8_t>(crc >> 8));
  if (level == 1) h.push_back('M');
  // Each extended header: its size, then type and data (the size counts the next size).
  Bytes tail;
  // Runs one pass more than there are extended headers; the last one writes a size of 0, which
  // ends the chain.
  for (size_t i = 0; i <= extended.size(); ++i) {
    const size_t size = i < extended.size() ? extended[i].size() + 2 : 0;
    // The first size field closes the base header and so falls under its size and checksum; each
    // later one follows the extended header before it, in tail.
    Bytes& to = i == 0 ? h : tail;
    if (level == 1) {
      to.push_back(static_cast<uint8_t>(size));
      to.push_back(static_cast<uint8_t>(size >> 8));
    }
    if (i < extended.size()) tail.insert(tail.end(), extended[i].begin(), extended[i].end());
  }
  // The size leaves out the two leading bytes: 34 for the 12-byte name dir\zero.dat in level 0.
  // Size and checksum must be computed before tail and data are appended, since neither covers
  // those.
  h[0] = static_cast<uint8_t>(h.size() - 2);
  uint8_t sum = 0;
  for (size_t i = 2; i < h.size(); ++i) sum = static_cast<uint8_t>(sum + h[i]);
  h[1] = sum;
  h.insert(h.end(), tail.begin(), tail.end());
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

Bytes Archive(std::initializer_list<Bytes> entries) {
  Bytes a;
  for (const Bytes& e : entries) a.insert(a.end(), e.begin(), e.end());
  a.push_back(0);
  return a;
}

// Overwrites four existing bytes, low byte first. The tests use offset 7 for the packed size and
// 11 for the original size.
void SetU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rewrites the header CRC after a field was changed on purpose.
void ResealHeader(Bytes& b, size_t headerSize) {
  // The CRC covers the whole header including its own two bytes, which count as zero, so they are
  // cleared before it is computed.
  b[27] = b[28] = 0;
  const uint16_t crc = Crc16(0, b.data(), headerSize);
  b[27] = static_cast<uint8_t>(crc);
  b[28] = static_cast<uint8_t>(crc >> 8);
}

class LzhCrafted : public LzhFixture {
 protected:
  // A real -lh5- archive of one text file, as the base of damaged ones.
  Bytes PackedText(size_t& headerSize) {
    WriteBytes(dir_ / "text.txt", TextBytes(100000, 4));
    EXPECT_EQ(RunUnlha("u -jso1 \"" + Path("t.LZH") + "\" \"" + Path("text.txt") + "\"").result, 0);
    fs::remove(dir_ / "text.txt");
    Bytes a = ReadBytes(dir_ / "t.LZH");
    fs::remove(dir_ / "t.LZH");
    // The first two bytes of this header are its full size, low byte first; the packed data starts
    // at that offset.
    headerSize = a[0] | (a[1] << 8);
    return a;
  }
};

TEST_F(LzhCrafted, UnsafeOrDamagedArchivesWriteNothingAnywhere) {
  size_t hs = 0;
  const Bytes text = PackedText(hs);
  const Bytes good = StoredEntry("good.dat", {'o', 'k'});
  struct Case {
    const char* what;
    int result;
    const char* named;  // what the message names
    std::function<Bytes()> make;
  };
  const Case cases[] = {
      {"parent", ARCHIVER_ERROR_UNSAFE_ENTRY, "../evil.dat",
       [&] {
         // The harmless entry comes first: dest stays empty only if the names of all entries are
         // checked before the first one is written.
         return Archive({good, StoredEntry("../evil.dat", {'x'})});
       }},
      {"absolute", ARCHIVER_ERROR_UNSAFE_ENTRY, "/tmp/x",
       [&] { return Archive({StoredEntry("/tmp/x", {'x'})}); }},
      {"inner parent", ARCHIVER_ERROR_UNSAFE_ENTRY, "a/../../x",
       [&] { return Archive({StoredEntry("a/../../x", {'x'})}); }},
      {"drive", ARCHIVER_ERROR_UNSAFE_ENTRY, "C:x",
       [&] { return Archive({StoredEntry("C:x", {'x'})}); }},
      {"link", ARCHIVER_ERROR_UNSAFE_ENTRY, "link|/etc/passwd",
       [&] {
         // A link is stored as a directory entry whose name holds the target after a bar.
         return Archive({good, StoredEntry("link|/etc/passwd", {}, TMethod::Directory)});
       }},
      {"4 GB packed", ARCHIVER_ERROR_DAMAGED, "",
       [&] {
         Bytes a = Archive({StoredEntry("big.dat", {'x'})});
         // Both sizes now claim 4294967295 bytes where one is present. The CRC is resealed so that
         // the size itself is what gets refused.
         SetU32(a, 7, 0xFFFFFFFF);
         SetU32(a, 11, 0xFFFFFFFF);
         ResealHeader(a, a[0]);
         return a;
       }},
      // More than the data holds (kept under any disk's free space, which is checked first).
      {"original past the data", ARCHIVER_ERROR_DAMAGED, "text.txt",
       [&] {
         Bytes a = text;
         // The text is 100000 bytes long, so the data runs out halfway to the claimed 200000.
         SetU32(a, 11, 200000);
         ResealHeader(a, hs);
         return a;
       }},
      {"cut-off block", ARCHIVER_ERROR_DAMAGED, "text.txt",
       [&] {
         // Keeps 300 packed bytes and corrects the packed size to match, so headers and end mark
         // agree and the fault appears only while unpacking.
         Bytes a(text.begin(), text.begin() + static_cast<long>(hs + 300));
         SetU32(a, 7, 300);
         ResealHeader(a, hs);
         a.push_back(0);
         return a;
       }},
      {"cut-off file", ARCHIVER_ERROR_DAMAGED, "",
       [&] { return Bytes(text.begin(), text.begin() + static_cast<long>(hs + 300)); }},
      {"bad CRC", ARCHIVER_ERROR_DAMAGED, "crc.dat",
       [&] {
         Bytes a = Archive({StoredEntry("crc.dat", {'a', 'b', 'c'})});
         // The last byte is the end mark, so size - 2 is the final data byte: 'c' becomes 'b' and
         // the stored CRC no longer matches.
         a[a.size() - 2] ^= 1;
         return a;
       }},
      {"bad packed data", ARCHIVER_ERROR_DAMAGED, "text.txt",
       [&] {
         Bytes a = text;
         a[hs + 500] ^= 0x10;
         return a;
       }},
      {"bad header CRC", ARCHIVER_ERROR_DAMAGED, "",
       [&] {
         Bytes a = Archive({StoredEntry("name.dat", {'x'})});
         a[35] ^= 1;  // inside the name
         return a;
       }},
      {"short header", ARCHIVER_ERROR_DAMAGED, "",
       [] {
         return Bytes{30, 0, '-', 'l', 'h'};
       }},
      // Cut at an entry boundary: every header is whole, only the end mark tells.
      {"no end mark", ARCHIVER_ERROR_DAMAGED, "",
       [&] {
         Bytes a = Archive({good, StoredEntry("second.dat", {'2'})});
         a.pop_back();
         return a;
       }},
      {"control characters", ARCHIVER_ERROR_UNSAFE_ENTRY, "a\\x1B[2J\\x0Ab.dat",
       [&] {
         // Control bytes must appear in the message as text, not raw: 0x1B is expected as \x1B and
         // the line feed as \x0A.
         return Archive({good, StoredEntry("a\x1b[2J\nb.dat", {'x'})});
       }},
      {"delete character", ARCHIVER_ERROR_UNSAFE_ENTRY, "\\x7F",
       [&] { return Archive({StoredEntry("x\x7f.dat", {'x'})}); }},
      {"not CP932", ARCHIVER_ERROR_UNSAFE_ENTRY, "\\x",
       [&] { return Archive({StoredEntry("x\x81\x20.dat", {'x'})}); }},
  };
  fs::create_directories(dir_ / "dest");
  for (const Case& c : cases) {
    WriteBytes(dir_ / "c.LZH", c.make());
    const auto before = Listing(dir_);
    // The file may already exist on the machine; the test asks only that the run does not change
    // whether it does.
    const bool tmpX = fs::exists("/tmp/x");
    const TCommandResult r = RunUnlha("x -+ -c1 -m1 -n1 -x0 -jse0 -jso1  \"" + Path("c.LZH") +
                                      "\" \"" + Path("dest/") + "\" ");
    EXPECT_EQ(r.result, c.result) << c.what << ": " << r.output;
    // A case without a name of its own expects the message to name the archive.
    EXPECT_NE(r.output.find(*c.named ? c.named : "c.LZH)"), std::string::npos)
        << c.what << ": " << r.output;
    EXPECT_EQ(Listing(dir_), before) << c.what;
    EXPECT_TRUE(fs::is_empty(dir_ / "dest")) << c.what;
    EXPECT_EQ(fs::exists("/tmp/x"), tmpX);
  }
}

// Restores the library's ceiling when a test ends.
struct TLimitScope {
  // The setter returns the ceiling it replaces. Without the restore, later tests in the same
  // process would run under this one's limit.
  explicit TLimitScope(uint64_t bytes) : old(UnlhaSetExtractLimit(bytes)) {}
  ~TLimitScope() { UnlhaSetExtractLimit(old); }
  uint64_t old;
};

TEST_F(LzhCrafted, ExtractionStopsAtTheCeilingBeforeWritingAnything) {
  // A bomb in small: 1 MiB of zeros packs into a few hundred bytes.
  WriteBytes(dir_ / "zeros.dat", Bytes(1 << 20, 0));
  WriteBytes(dir_ / "small.dat", {'s'});
  ASSERT_EQ(RunUnlha("u -jso1 \"" + Path("b.LZH") + "\" \"" + Path("small.dat") + "\" \"" +
                     Path("zeros.dat") + "\"")
                .result,
            0);
  EXPECT_LT(fs::file_size(dir_ / "b.LZH"), 4096u);
  fs::create_directories(dir_ / "dest");
  const std::string extract = "x -jse0 -jso1 \"" + Path("b.LZH") + "\" \"" + Path("dest/") + "\"";
  {
    // The declared total counts: one byte short of both entries refuses even the first.
    TLimitScope limit((1 << 20) + 1 - 1);
    // The entries declare 1048576 + 1 = 1048577 bytes against a ceiling of 1048576.
    const TCommandResult r = RunUnlha(extract);
    EXPECT_EQ(r.result, ARCHIVER_ERROR_TOO_LARGE) << r.output;
    EXPECT_NE(r.output.find("上限 1048576"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_empty(dir_ / "dest"));
  }
  {
    // A total equal to the ceiling is allowed.
    TLimitScope limit((1 << 20) + 1);
    EXPECT_EQ(RunUnlha(extract).result, 0);
    EXPECT_EQ(fs::file_size(dir_ / "dest" / "zeros.dat"), 1u << 20);
  }
}

TEST_F(LzhCrafted, OlderHeaderLevelsAreRead) {
  // DOS format: the date holds years since 1980, month and day, the time hours, minutes and
  // two-second units, so these mean 29 February 2020, 13:05:08.
  const uint16_t date = ((2020 - 1980) << 9) | (2 << 5) | 29, time = (13 << 11) | (5 << 5) | 4;
  // Type 0x02 is a folder name in which 0xFF is the separator; type 0x54, below, is a Unix time,
  // low byte first: 0x6553F100 = 1700000000.
  const Bytes folder = {0x02, 's', 'u', 'b', 0xFF};
  const Bytes unixTime = {0x54, 0x00, 0xF1, 0x53, 0x65};  // 1700000000
  WriteBytes(dir_ / "old.LZH",
             Archive({OldEntry(0, "dir\\zero.dat", {'0', '0'}, date, time),
                      OldEntry(1, "one.dat", {'1'}, date, time, {folder, unixTime})}));
  fs::create_directories(dir_ / "dest");
  const TCommandResult r =
      RunUnlha("x -jse0 -jso1 \"" + Path("old.LZH") + "\" \"" + Path("dest/") + "\"");
  ASSERT_EQ(r.result, 0) << r.output;
  // The x command leaves out the folder parts: dir\zero.dat and sub/one.dat both land directly in
  // dest.
  EXPECT_EQ(ReadBytes(dir_ / "dest" / "zero.dat"), (Bytes{'0', '0'}));
  EXPECT_EQ(ReadBytes(dir_ / "dest" / "one.dat"), (Bytes{'1'}));
  struct stat st {};
  ASSERT_EQ(stat(Path("dest/one.dat").c_str(), &st), 0);
  // The Unix time header wins over the DOS date in the same entry.
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  const ArcHandle h = UnlhaOpenArchive(nullptr, Path("old.LZH").c_str(), 0);
  ArcEntryInfo info;
  ASSERT_EQ(UnlhaFindFirst(h, "*", &info), 0);
  EXPECT_EQ(info.DosDate, date);
  EXPECT_EQ(info.DosTime, time);
  ASSERT_EQ(UnlhaFindNext(h, &info), 0);
  // The folder header is put in front of the name, with 0xFF turned into a slash.
  EXPECT_STREQ(info.FileName, "sub/one.dat");
  UnlhaCloseArchive(h);

  // A folder header that climbs out is refused like a name that does.
  WriteBytes(dir_ / "up.LZH",
             Archive({OldEntry(1, "x.dat", {'x'}, date, time, {{0x02, '.', '.', 0xFF}})}));
  EXPECT_EQ(RunUnlha("x -jse0 -jso1 \"" + Path("up.LZH") + "\" \"" + Path("dest/") + "\"").result,
            ARCHIVER_ERROR_UNSAFE_ENTRY);
  // A wrong checksum of the base header.
  Bytes bad = Archive({OldEntry(0, "a.dat", {'a'}, date, time)});
  bad[1] ^= 1;
  WriteBytes(dir_ / "bad.LZH", bad);
  EXPECT_EQ(RunUnlha("x -jse0 -jso1 \"" + Path("bad.LZH") + "\" \"" + Path("dest/") + "\"").result,
            ARCHIVER_ERROR_DAMAGED);
}

TEST_F(LzhCrafted, CommandLinesOutsideTheContractAreRefused) {
  WriteBytes(dir_ / "f.dat", {'f'});
  const std::string arc = "\"" + Path("a.LZH") + "\"";
  const std::string file = "\"" + Path("f.dat") + "\"";
  struct Case {
    std::string line;
    int result;
    const char* named;
  };
  const Case cases[] = {
      {"", ARCHIVER_ERROR_COMMAND_LINE, "コマンドがありません"},
      {"a -jso1 " + arc + " " + file, ARCHIVER_ERROR_COMMAND_LINE, "(a)"},
      {"e " + arc, ARCHIVER_ERROR_COMMAND_LINE, "(e)"},
      {"u -q " + arc + " " + file, ARCHIVER_ERROR_COMMAND_LINE, "(-q)"},
      {"u -+ \"-jz\" " + arc + " " + file, ARCHIVER_ERROR_COMMAND_LINE, "(-jz)"},
      {"u -c1x " + arc + " " + file, ARCHIVER_ERROR_COMMAND_LINE, "(-c1x)"},
      {"u -jso123 " + arc + " " + file, ARCHIVER_ERROR_COMMAND_LINE, "(-jso123)"},
      {"u -jso1", ARCHIVER_ERROR_COMMAND_LINE, "書庫名"},
      {"u -jso1 " + arc, ARCHIVER_ERROR_COMMAND_LINE, "ファイル名"},
      {"u -jso1 " + arc + " \"" + Path("none.dat") + "\"", ARCHIVER_ERROR_IO, "none.dat"},
      {"u -jso1 " + arc + " \"" + Path("") + "\"", ARCHIVER_ERROR_COMMAND_LINE, ""},
      {"u -jso1 " + arc + " \"@" + Path("nolist") + "\"", ARCHIVER_ERROR_IO, "nolist"},
      {"x -jse0 -jso1 \"" + Path("none.LZH") + "\"", ARCHIVER_ERROR_IO, "none.LZH"},
  };
  for (const Case& c : cases) {
    const TCommandResult r = RunUnlha(c.line);
    EXPECT_EQ(r.result, c.result) << c.line << ": " << r.output;
    EXPECT_NE(r.output.find(c.named), std::string::npos) << c.line << ": " << r.output;
  }
  // None of the refused lines may leave an archive behind, although many of them name a.LZH.
  EXPECT_FALSE(fs::exists(dir_ / "a.LZH"));
  EXPECT_EQ(Unlha(nullptr, nullptr, nullptr, 0), ARCHIVER_ERROR_COMMAND_LINE);

  // Every switch the program emits, a base folder and a response file are understood.
  std::ofstream(dir_ / "list", std::ios::binary) << "\"f.dat\"\r\n";
  TLhaCommandLine cmd;
  archivers::TArchiverOutput out(nullptr, 0);
  ASSERT_EQ(ParseLhaCommandLine("U -+ -a1 -c1 -m0 -n1 -p1 -r2 -x0 -jse0 -jso1 -a " + arc + " \"" +
                                    Path("") + "/\" \"./-n1\" \"@" + Path("list") + "\" ",
                                true, cmd, out),
            0)
      << out.Text();
  EXPECT_EQ(cmd.command, 'u');
  EXPECT_EQ(cmd.compareTimes, 0);
  EXPECT_EQ(cmd.archive, Path("a.LZH"));
  // The trailing slash marks this argument as the base folder rather than a file name.
  EXPECT_EQ(cmd.base, Path("") + "/");
  // The leading ./ keeps -n1 from being read as a switch, and @list is replaced by the names
  // inside that file, without their quotes and line ends.
  EXPECT_EQ(cmd.names, (std::vector<std::string>{"./-n1", "f.dat"}));
  ASSERT_EQ(RunUnlha("u -jso1 " + arc + " \"" + Path("") + "/\" \"@" + Path("list") + "\"").result,
            0);
  EXPECT_TRUE(fs::exists(dir_ / "a.LZH"));
}

}  // namespace
}  // namespace tessary::lzh::test
