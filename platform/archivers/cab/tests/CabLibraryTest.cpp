// "libcab32.so" through its exported entries, loaded as the program loads it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include "platform/archivers/ArchiverApi.h"
#include "platform/archivers/cab/CabFormat.h"
#include "platform/archivers/cab/CabReader.h"
#include "platform/archivers/cab/CabWriter.h"
#include "platform/archivers/cab/tests/CabTestSupport.h"

namespace tessary::cab {
namespace {

using namespace tessary::cab_test;

// Loads the library once for the suite and gives each test its own temporary folder and output
// text. Tests call the library through Entry, or through Command when they need the message too.
class CabLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves functions at loading, so a missing one fails here and not in the middle of
    // a test. RTLD_LOCAL keeps the library's symbols from serving other modules loaded later.
    lib_ = dlopen(CAB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  // Finds an exported function by name. The cast checks nothing, so T must match the real
  // signature. The failure is an EXPECT because an ASSERT cannot be used in a function that
  // returns a value.
  template <typename T>
  static T Entry(const char* name) {
    void* p = dlsym(lib_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<T>(p);
  }

  // Runs the main entry; the output buffer's text in out_.
  int Command(const std::string& line) {
    char buf[8192];
    // Filling the buffer first shows whether the library writes its own text and closing zero; a
    // zeroed buffer would look like an empty message either way.
    std::memset(buf, 'x', sizeof buf);
    const int rc = Entry<ArcCommandProc>("Cab")(nullptr, line.c_str(), buf, sizeof buf);
    out_ = buf;
    return rc;
  }

  // Paths below the folder at any depth, relative to it and with subfolders counted as names.
  // Comparing two such sets shows a stray or temporary file anywhere inside.
  std::set<std::string> List(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      names.insert(fs::relative(e.path(), folder).string());
    return names;
  }

  // Static because SetUpTestSuite runs without a test object.
  static void* lib_;
  TempFolder dir_;
  std::string out_;
};

void* CabLibrary::lib_ = nullptr;

// Follows one archive through its life: packed, listed, checked, extracted whole and by name, then
// read into memory. Later steps use the archive and the files of the earlier ones, so the packing
// and opening are asserted and end the test when they fail.
TEST_F(CabLibrary, PacksListsAndExtractsAFolder) {
  fs::create_directories(dir_ / "db");
  fs::create_directories(dir_ / "bak");
  // The set covers an empty file, sizes at and one past 32768, a name outside ASCII and one that
  // starts like a switch.
  const std::vector<std::pair<std::string, Bytes>> files = {{"SinseiT13.dat", TextBytes(70000)},
                                                            {"SinseiT13.idx", RandomBytes(8193)},
                                                            {"empty.blb", {}},
                                                            {"利息計算.dat", TextBytes(32768)},
                                                            {"-dash.dat", Bytes(32769, 7)}};
  std::string line = "-a -i  \"" + (dir_ / "bak/BAK.CAB").string() + "\"";
  for (const auto& [name, bytes] : files) {
    WriteBytes(dir_ / "db" / name, bytes);
    // The "./" changes the path but not the base name, so the entry is still stored as
    // "-dash.dat".
    const std::string shown = name[0] == '-' ? "./" + name : name;
    line += " \"" + (dir_ / "db").string() + "//" + shown + "\"";
  }
  // 2024-01-31 23:59:58 local time, as the entry's DOS time must show.
  struct tm t {};
  // Years count from 1900 and months from 0, so 124 and 0 mean January 2024.
  t.tm_year = 124, t.tm_mon = 0, t.tm_mday = 31, t.tm_hour = 23, t.tm_min = 59, t.tm_sec = 58;
  // Lets mktime work out whether daylight saving applies in the zone of the machine.
  t.tm_isdst = -1;
  const time_t when = mktime(&t);
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  // Must come before packing, which reads the time from the file.
  utimensat(AT_FDCWD, (dir_ / "db/SinseiT13.dat").c_str(), times, 0);

  ASSERT_EQ(Command(line + " "), 0) << out_;
  // Leaving out progress with -i does not silence the list of files.
  EXPECT_NE(out_.find("SinseiT13.idx"), std::string::npos);
  const fs::path cab = dir_ / "bak/BAK.CAB";
  EXPECT_EQ(List(dir_ / "bak"), std::set<std::string>{"BAK.CAB"});  // no temporary left
  if (HaveTool("cabextract")) {
    std::string text;
    EXPECT_EQ(RunTool("cabextract -t " + Quote(cab), &text), 0) << text;
  }
  // Names are stored as CP932 base names.
  {
    // Read with CabReader to see the raw stored bytes. The library's own listing further down
    // returns the same name in UTF-8.
    CabReader r(OpenCabFile(cab));
    EXPECT_EQ(r.Entries()[3].name, "\x97\x98\x91\xa7\x8c\x76\x8e\x5a.dat");
  }

  // Listing with the extension entries.
  const ArcHandle h = Entry<ArcOpenArchiveProc>("CabOpenArchive")(nullptr, cab.c_str(), 0);
  ASSERT_NE(h, 0u);
  ArcEntryInfo info;
  std::vector<std::string> names;
  // A return of 0 means info holds an entry. CabFindNext takes no pattern and goes on with the one
  // given to CabFindFirst.
  for (int rc = Entry<ArcFindFirstProc>("CabFindFirst")(h, "*.dat", &info); rc == 0;
       rc = Entry<ArcFindNextProc>("CabFindNext")(h, &info)) {
    names.push_back(info.FileName);
    EXPECT_STREQ(info.Method, "MSZIP");
    // The details are checked on the first hit alone, the file whose time was set above.
    if (names.size() == 1) {
      EXPECT_EQ(info.OriginalSize, 70000u);
      EXPECT_LT(info.CompressedSize, 70000u);
      EXPECT_EQ(info.DosDate, ((2024 - 1980) << 9) | (1 << 5) | 31);
      EXPECT_EQ(info.DosTime, (23 << 11) | (59 << 5) | 29);
      uint64_t ft = 0;
      EXPECT_EQ(Entry<ArcGetFileTimeExProc>("CabGetWriteTimeEx")(h, &ft), 1);
      // FILETIME counts steps of 100 ns from 1601, which lies 11644473600 seconds before the Unix
      // epoch. The match is exact because 58 is even and survives the two-second step of DOS time.
      EXPECT_EQ(ft, (uint64_t(when) + 11644473600ull) * 10000000ull);
      int64_t size = 0;
      EXPECT_EQ(Entry<ArcGetSizeExProc>("CabGetOriginalSizeEx")(h, &size), 1);
      EXPECT_EQ(size, 70000);
    }
  }
  // Three of the five entries match, in the order they were packed.
  EXPECT_EQ(names, (std::vector<std::string>{"SinseiT13.dat", "利息計算.dat", "-dash.dat"}));
  EXPECT_EQ(Entry<ArcCloseArchiveProc>("CabCloseArchive")(h), 0);
  // A closed or forged handle finds nothing.
  EXPECT_NE(Entry<ArcFindFirstProc>("CabFindFirst")(h, "*", &info), 0);
  // Closing twice is reported as an error and does no harm.
  EXPECT_NE(Entry<ArcCloseArchiveProc>("CabCloseArchive")(h), 0);
  // The null result pointer is harmless here, as the unknown handle is turned down.
  EXPECT_EQ(Entry<ArcGetFileTimeExProc>("CabGetWriteTimeEx")(h + 100, nullptr), 0);

  EXPECT_EQ(Entry<ArcCheckArchiveProc>("CabCheckArchive")(cab.c_str(), 0), 1);
  EXPECT_EQ(Entry<ArcGetArchiveTypeProc>("CabGetArchiveType")(cab.c_str()), 1);
  // An empty file is not taken for a cabinet.
  EXPECT_EQ(Entry<ArcGetArchiveTypeProc>("CabGetArchiveType")((dir_ / "db/empty.blb").c_str()), 0);
  EXPECT_EQ(Entry<ArcOpenArchiveProc>("CabOpenArchive")(nullptr, "/nonexistent", 0), 0u);

  // Extraction replaces what is there.
  fs::create_directories(dir_ / "out");
  // Five old bytes under a name that is about to be extracted; none of them may remain.
  WriteBytes(dir_ / "out/SinseiT13.dat", Bytes(5, 1));
  ASSERT_EQ(Command("-x -o -i \"" + cab.string() + "\" \"" + (dir_ / "out").string() + "/\" "), 0)
      << out_;
  for (const auto& [name, bytes] : files) EXPECT_EQ(ReadBytes(dir_ / "out" / name), bytes) << name;
  // The count shows that nothing besides the packed files was left behind.
  EXPECT_EQ(List(dir_ / "out").size(), files.size());

  // Named entries only.
  fs::create_directories(dir_ / "one");
  ASSERT_EQ(
      Command("-x -q \"" + cab.string() + "\" \"" + (dir_ / "one").string() + "/\" \"*.IDX\""), 0)
      << out_;
  // The pattern is in capitals and the entry is not, so matching ignores case.
  EXPECT_EQ(List(dir_ / "one"), std::set<std::string>{"SinseiT13.idx"});
  // With -q the buffer still gets its closing zero, but no text.
  EXPECT_EQ(out_, "");

  // One entry into memory, and a buffer too small for it.
  Bytes buf(70000);
  uint32_t written = 0;
  uint64_t ft = 0;
  const std::string mem = " -i \"" + cab.string() + "\" \"sinseit13.dat\"";
  EXPECT_EQ(Entry<ArcExtractMemProc>("CabExtractMem")(nullptr, mem.c_str(), buf.data(), 70000, &ft,
                                                      nullptr, &written),
            0);
  EXPECT_EQ(written, 70000u);
  EXPECT_EQ(buf, files[0].second);
  EXPECT_NE(ft, 0u);
  // A name the program wrote with "./" in front, so it could not pass for a switch.
  const std::string dash = " \"" + cab.string() + "\" \"./-dash.dat\" ";
  EXPECT_EQ(Entry<ArcExtractMemProc>("CabExtractMem")(nullptr, dash.c_str(), buf.data(), 70000,
                                                      nullptr, nullptr, &written),
            0);
  EXPECT_EQ(written, 32769u);
  // One byte short is a failure, not a cut-off result, and the size reported back falls to 0.
  EXPECT_NE(Entry<ArcExtractMemProc>("CabExtractMem")(nullptr, mem.c_str(), buf.data(), 69999,
                                                      nullptr, nullptr, &written),
            0);
  EXPECT_EQ(written, 0u);
}

// Packs with different ways of naming files and compares the names that end up in the archive.
TEST_F(CabLibrary, WildcardsFoldersAndResponseFilesName) {
  fs::create_directories(dir_ / "src/sub");
  WriteBytes(dir_ / "src/a.dat", Bytes(10, 1));
  WriteBytes(dir_ / "src/b.TXT", Bytes(20, 2));
  WriteBytes(dir_ / "src/sub/c.dat", Bytes(30, 3));
  // A response file with a quoted name and a CRLF line end, neither of which may become part of
  // the name.
  std::ofstream(dir_ / "list") << "\"" << (dir_ / "src/b.TXT").string() << "\"\r\n";
  struct Case {
    std::string switches, args;
    // Expected entries. A set, because the order of packing is not under test.
    std::set<std::string> names;
  };
  const std::string src = (dir_ / "src").string();
  const Case cases[] = {
      {"", "\"" + src + "/*.DAT\"", {"a.dat"}},
      {"-r", "\"" + src + "/*.dat\"", {"a.dat", "c.dat"}},
      {"", "\"" + src + "\"", {"a.dat", "b.TXT"}},
      {"-r", "\"" + src + "\"", {"a.dat", "b.TXT", "c.dat"}},
      {"", "\"@" + (dir_ / "list").string() + "\"", {"b.TXT"}},
      // Relative names are taken from the base folder.
      {"", "\"" + src + "/sub/\" \"c.dat\"", {"c.dat"}},
  };
  for (const Case& c : cases) {
    const std::string line =
        "-a " + c.switches + " \"" + (dir_ / "t.cab").string() + "\" " + c.args;
    ASSERT_EQ(Command(line), 0) << line << out_;
    // All rows pack to the same path. The row after the one with "c.dat" expects no such entry, so
    // a pack that added to the old archive would fail.
    CabReader r(OpenCabFile(dir_ / "t.cab"));
    std::set<std::string> names;
    for (const CabEntry& e : r.Entries()) names.insert(e.name);
    EXPECT_EQ(names, c.names) << line;
  }
}

// Each failure must return the right code and a message that holds the given text, usually the
// switch or file at fault.
TEST_F(CabLibrary, BadCommandsAndMissingFilesGiveACodeAndAMessage) {
  WriteBytes(dir_ / "a.dat", Bytes(3, 1));
  fs::create_directories(dir_ / "x");
  // Same base name as the file above but other content, for the row with two clashing inputs.
  WriteBytes(dir_ / "x/a.dat", Bytes(4, 2));
  // A pipe is neither read as an archive nor packed: opening it would wait for a writer.
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  const std::string pipe = "\"" + (dir_ / "pipe").string() + "\"";
  const std::string cab = "\"" + (dir_ / "t.cab").string() + "\"";
  const std::string a = "\"" + (dir_ / "a.dat").string() + "\"";
  struct Case {
    std::string line;
    int code;
    // Text the message must contain; empty where the code and a message of any wording are enough.
    std::string named;
  };
  const Case cases[] = {
      {"-a -jso1 " + cab + " " + a, ARCHIVER_ERROR_COMMAND_LINE, "-jso1"},
      {"-l " + cab, ARCHIVER_ERROR_COMMAND_LINE, "-l"},
      {"", ARCHIVER_ERROR_COMMAND_LINE, ""},
      {"-a " + cab + " \"" + (dir_ / "missing.dat").string() + "\"", ARCHIVER_ERROR_IO,
       "missing.dat"},
      // Two files of one base name would overwrite each other at extraction.
      {"-a " + cab + " " + a + " \"" + (dir_ / "x/a.dat").string() + "\"",
       ARCHIVER_ERROR_COMMAND_LINE, "a.dat"},
      {"-x \"" + (dir_ / "none.cab").string() + "\" \"" + dir_.path().string() + "/\"",
       ARCHIVER_ERROR_IO, "none.cab"},
      {"-x " + a + " \"" + dir_.path().string() + "/\"", ARCHIVER_ERROR_DAMAGED, ""},
      {"-x " + pipe + " \"" + dir_.path().string() + "/\"", ARCHIVER_ERROR_IO, "pipe"},
      {"-a " + cab + " " + pipe, ARCHIVER_ERROR_IO, "pipe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Command(c.line), c.code) << c.line;
    // Checked on its own, since an empty expected text would also be found in an empty message.
    EXPECT_NE(out_, "") << c.line;
    EXPECT_NE(out_.find(c.named), std::string::npos) << c.line << "\n" << out_;
  }
  // A failed pack leaves neither an archive nor a temporary file.
  EXPECT_FALSE(fs::exists(dir_ / "t.cab"));
  // The four are "a.dat", "x", "x/a.dat" and "pipe", all made by the test itself.
  EXPECT_EQ(List(dir_.path()).size(), 4u);
  // A buffer of 0 bytes and none at all are both accepted.
  EXPECT_EQ(Entry<ArcCommandProc>("Cab")(nullptr, "-z", nullptr, 0), ARCHIVER_ERROR_COMMAND_LINE);
}

// Writes a cabinet whose entries carry the given stored names and attributes.
void CraftCab(const fs::path& path, const std::vector<std::pair<std::string, uint16_t>>& names) {
  // Uses CabWriter directly, because packing through the library stores base names and could not
  // produce the names needed here.
  std::vector<CabWriteEntry> entries;
  // Each entry announces 4 bytes, the length of "evil" written for it below.
  for (const auto& [name, attribs] : names) entries.push_back({name, 4, 0x5821, 0, attribs});
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  CabWriter w(fd, std::move(entries));
  for (size_t i = 0; i < names.size(); ++i) w.AddData(reinterpret_cast<const uint8_t*>("evil"), 4);
  w.Finish();
  close(fd);
}

// Extracts archives with hostile names, then damaged ones, and compares the folder tree before and
// after. The order matters: the rows that must fail run while the link and "keep.dat" are still
// untouched, and the archive that succeeds comes after them.
TEST_F(CabLibrary, CraftedArchivesWriteNothingOutsideTheDestination) {
  // The destination sits one level down, so a file that climbs out with "../" lands in parent and
  // shows up in its listing.
  const fs::path parent = dir_ / "p";
  const fs::path dest = parent / "dest";
  fs::create_directories(dest);
  WriteBytes(dest / "keep.dat", Bytes(9, 9));
  // A link in the destination is replaced, never followed.
  fs::create_symlink(dir_ / "target.dat", dest / "link.dat");
  // Taken after the link is made, as the link belongs to the expected state.
  const auto before = List(parent);
  struct Case {
    std::string name;
    uint16_t attribs;
    int code;
  };
  const Case cases[] = {
      {"../evil.dat", kAttribArchive, ARCHIVER_ERROR_UNSAFE_ENTRY},
      {(dir_ / "abs.dat").string(), kAttribArchive, ARCHIVER_ERROR_UNSAFE_ENTRY},
      {"a/../../x", kAttribArchive, ARCHIVER_ERROR_UNSAFE_ENTRY},
      {"..\\evil.dat", kAttribArchive, ARCHIVER_ERROR_UNSAFE_ENTRY},
      {"C:evil.dat", kAttribArchive, ARCHIVER_ERROR_UNSAFE_ENTRY},
      {"..", kAttribArchive, ARCHIVER_ERROR_UNSAFE_ENTRY},
      {"sub/", kAttribArchive, ARCHIVER_ERROR_UNSAFE_ENTRY},
      {"dir", 0x10 | kAttribArchive, ARCHIVER_ERROR_UNSAFE_ENTRY},
      // Not CP932: a lead byte with no trail byte.
      {"\x82", kAttribArchive, ARCHIVER_ERROR_UNSAFE_ENTRY},
      {"a\x1b[2J\nb.dat", kAttribArchive, ARCHIVER_ERROR_UNSAFE_ENTRY},
      {"x\x7f.dat", kAttribArchive, ARCHIVER_ERROR_UNSAFE_ENTRY},
      // Marked UTF-8 but not: a stray continuation, an overlong "/", a surrogate.
      {"x\x80.dat", kAttribArchive | kAttribNameIsUtf, ARCHIVER_ERROR_UNSAFE_ENTRY},
      {"..\xc0\xafx", kAttribArchive | kAttribNameIsUtf, ARCHIVER_ERROR_UNSAFE_ENTRY},
      {"\xed\xa0\x80.dat", kAttribArchive | kAttribNameIsUtf, ARCHIVER_ERROR_UNSAFE_ENTRY},
  };
  const fs::path cab = dir_ / "c.cab";
  for (const Case& c : cases) {
    // One entry per archive, so the result can be blamed on that name.
    CraftCab(cab, {{c.name, c.attribs}});
    EXPECT_EQ(Command("-x \"" + cab.string() + "\" \"" + dest.string() + "/\""), c.code) << c.name;
    // The text asked for says that the entry cannot be extracted safely.
    EXPECT_NE(out_.find("安全に展開できない"), std::string::npos) << c.name << out_;
    EXPECT_EQ(List(parent), before) << c.name;
    // The absolute path points outside parent, where the comparison of listings would not see it.
    EXPECT_FALSE(fs::exists(dir_ / "abs.dat")) << c.name;
    // The name with an escape sequence is reported too, but in a form that cannot drive a
    // terminal.
    EXPECT_EQ(out_.find('\x1b'), std::string::npos) << "a control character reaches the message";
  }
  // Every name is checked before the first file is written.
  CraftCab(cab, {{"first.dat", kAttribArchive}, {"../evil.dat", kAttribArchive}});
  EXPECT_EQ(Command("-x \"" + cab.string() + "\" \"" + dest.string() + "/\""),
            ARCHIVER_ERROR_UNSAFE_ENTRY);
  // "first.dat" is harmless and comes first, so it would be here if names were checked one at a
  // time.
  EXPECT_EQ(List(parent), before);
  // A path inside the archive is flattened to its base name.
  CraftCab(cab, {{"sub\\x.dat", kAttribArchive}, {"link.dat", kAttribArchive}});
  ASSERT_EQ(Command("-x \"" + cab.string() + "\" \"" + dest.string() + "/\""), 0) << out_;
  EXPECT_EQ(ReadBytes(dest / "x.dat"), Bytes({'e', 'v', 'i', 'l'}));
  // The link gave way to a regular file. Its target never existed, so writing through the link
  // would have created "target.dat", which the next line rules out.
  EXPECT_FALSE(fs::is_symlink(dest / "link.dat"));
  EXPECT_FALSE(fs::exists(dir_ / "target.dat"));

  // Damaged archives: the existing file stays as it was and no partial file is left.
  struct Damage {
    const char* what;
    // Edits the bytes of a freshly made archive before they are written back.
    std::function<void(Bytes&)> apply;
  };
  const Damage damages[] = {
      {"block checksum", [](Bytes& b) { b[GetU32(&b[36]) + 10] ^= 0x55; }},
      {"size claims 4 GB", [](Bytes& b) { PutU32(&b[GetU32(&b[16])], 0xFFFFFFFFu); }},
      {"cut-off block", [](Bytes& b) { b.resize(b.size() - 3); }},
  };
  for (const Damage& d : damages) {
    CraftCab(cab, {{"keep.dat", kAttribArchive}});
    Bytes bytes = ReadBytes(cab);
    d.apply(bytes);
    WriteBytes(cab, bytes);
    // Taken anew, since the successful extraction above added "x.dat".
    const auto beforeDamaged = List(parent);
    EXPECT_EQ(Command("-x \"" + cab.string() + "\" \"" + dest.string() + "/\""),
              ARCHIVER_ERROR_DAMAGED)
        << d.what;
    EXPECT_NE(out_.find("書庫が壊れています"), std::string::npos) << d.what << out_;
    // The old content of nine bytes must survive, so new data may not go straight into the
    // existing file.
    EXPECT_EQ(ReadBytes(dest / "keep.dat"), Bytes(9, 9)) << d.what;
    EXPECT_EQ(List(parent), beforeDamaged) << d.what;
  }
}

// The two files hold 1 + 1048576 = 1048577 bytes, one more than the first limit and exactly the
// second.
TEST_F(CabLibrary, ExtractionStopsAtTheCeilingBeforeWritingAnything) {
  WriteBytes(dir_ / "zeros.dat", Bytes(1 << 20, 0));
  WriteBytes(dir_ / "small.dat", {'s'});
  const fs::path cab = dir_ / "b.cab";
  ASSERT_EQ(Command("-a \"" + cab.string() + "\" \"" + (dir_ / "small.dat").string() + "\" \"" +
                    (dir_ / "zeros.dat").string() + "\""),
            0)
      << out_;
  // A mebibyte of zeros packs to less than a 64th of its size, so the length of the archive says
  // nothing about what comes out.
  EXPECT_LT(fs::file_size(cab), 16384u);
  const fs::path dest = dir_ / "dest";
  fs::create_directories(dest);
  const auto setLimit = Entry<ArcSetExtractLimitProc>("CabSetExtractLimit");
  // The setter returns the previous limit. It is put back at the end because the library stays
  // loaded for the other tests.
  const uint64_t old = setLimit(1 << 20);
  EXPECT_EQ(Command("-x \"" + cab.string() + "\" \"" + dest.string() + "/\""),
            ARCHIVER_ERROR_TOO_LARGE);
  // The message states the limit in bytes.
  EXPECT_NE(out_.find("上限 1048576"), std::string::npos) << out_;
  // "small.dat" comes first and would fit by itself; the folder stays empty because the total is
  // judged before writing.
  EXPECT_TRUE(fs::is_empty(dest));
  // A total equal to the limit is allowed.
  setLimit((1 << 20) + 1);
  EXPECT_EQ(Command("-x \"" + cab.string() + "\" \"" + dest.string() + "/\""), 0) << out_;
  EXPECT_EQ(fs::file_size(dest / "zeros.dat"), 1u << 20);
  setLimit(old);
}

}  // namespace
}  // namespace tessary::cab
