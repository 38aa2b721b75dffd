// File lists built before packing.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "app/backup/ArchiverErrors.h"
#include "app/backup/Filters.h"
#include "app/backup/tests/ArchiverTestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// No archiver library is involved: file lists are built from real files in a temporary folder.
class Filters : public ::testing::Test {
 protected:
  void SetUp() override { root_ = backup_test::MakeTempFolder(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Creates the folders in between, so "sub/deep.dat" works directly. The path returned is the
  // form in which the lists are expected to name the file.
  std::string Touch(const std::string& relative) {
    const fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  }
  // Sets a file's last-write time to a local wall-clock time.
  static void SetLocalTime(const std::string& file, int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime work out whether daylight saving time applied on that day.
    tm.tm_isdst = -1;
    // Access and write time are set together; utimensat expects them in this order.
    const timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  // Changes the caller's options, because BuildFileList resets the switches it has dealt with.
  // Passing the same object again therefore starts from different settings.
  TFileList Build(TArchiverOptions& o, const TArchiverValues& files, const std::string& base = "",
                  std::vector<std::string>* notices = nullptr) {
    bool abort = false;
    TArchiverProgressEvent event;
    // Without a notices list the event stays empty, so most tests also cover the path with no
    // listener.
    if (notices)
      event = [notices](TArchiveFile*, int state, ArcExtractingInfoEx* eis, bool&) {
        // Every file announced while the list is built carries this one state.
        EXPECT_EQ(state, 2053);
        notices->push_back(eis->SourceFileName);
      };
    return BuildFileList(o, base, files, abort, event, nullptr);
  }
  fs::path root_;
};

// Masks ignore case, so "*.dat" finds Opcfg.DAT. Left out are the hidden file, the one in the
// subfolder and notes.txt. The result is sorted across both patterns, which puts CSConM.idx first,
// and it keeps the doubled slash.
TEST_F(Filters, DoubledSlashPatternsListEachFileOnceSorted) {
  const std::string db = root_.string();
  for (const char* f : {"SinseiT32.dat", "SinseiT13.dat", "CSConM.idx", "Opcfg.DAT",
                        "SinseiT13.idx", "notes.txt", ".hidden.dat", "sub/deep.dat"})
    Touch(f);
  TArchiverOptions o;
  o.r = 0;
  // The files were just created and lie after this date, so it filters nothing out. It is set to
  // show that it is cleared afterwards.
  o.jo = "240101";
  const TFileList list = Build(o, {std::vector<std::string>{db + "//*.dat", db + "//*.idx"}});
  const TFileList expected = {db + "//CSConM.idx", db + "//Opcfg.DAT", db + "//SinseiT13.dat",
                              db + "//SinseiT13.idx", db + "//SinseiT32.dat"};
  EXPECT_EQ(list, expected);
  // Prepared for packing the list as it stands.
  EXPECT_EQ(o.r, -1);
  EXPECT_EQ(o.p, 1);
  EXPECT_EQ(o.jo, kAbsentText);
  EXPECT_EQ(o.job, kAbsentText);
}

// The end date covers its whole day: with job at 240131 a file from 23:59:59 is in, and one from a
// second later is out. The times are local, as SetLocalTime writes them.
TEST_F(Filters, LastWriteRangeIncludesBothWholeDays) {
  struct Case {
    const char* name;
    int y, mo, d, h, mi, s;
    bool in;
  };
  const Case cases[] = {
      {"before.dat", 2023, 12, 31, 23, 59, 59, false},
      {"first.dat", 2024, 1, 1, 0, 0, 0, true},
      {"last.dat", 2024, 1, 31, 23, 59, 59, true},
      {"after.dat", 2024, 2, 1, 0, 0, 0, false},
  };
  for (const Case& c : cases) SetLocalTime(Touch(c.name), c.y, c.mo, c.d, c.h, c.mi, c.s);
  TArchiverOptions o;
  o.jo = "240101";
  o.job = "240131";
  EXPECT_EQ(Build(o, {root_.string() + "/*.dat"}),
            (TFileList{root_.string() + "/first.dat", root_.string() + "/last.dat"}));
}

// a.dat is matched by all three patterns but is listed and announced once. The exclusion ignores
// case, so B.DAT removes b.dat, and an excluded file is not announced.
TEST_F(Filters, ExclusionsAndOverlapsNotifyOncePerListedFile) {
  const std::string db = root_.string();
  for (const char* f : {"a.dat", "b.dat", "a.idx"}) Touch(f);
  TArchiverOptions o;
  o.jx = {db + "/B.DAT"};
  std::vector<std::string> notices;
  const TFileList list = Build(o, {db + "/*.dat", db + "/a*", db + "/a.dat"}, "", &notices);
  EXPECT_EQ(list, (TFileList{db + "/a.dat", db + "/a.idx"}));
  EXPECT_EQ(notices, (std::vector<std::string>{db + "/a.dat", db + "/a.idx"}));
}

TEST_F(Filters, RecursionFollowsRAndP) {
  const std::string db = root_.string();
  for (const char* f : {"a.dat", "sub/a.dat", "sub/b.dat", "sub/inner/a.dat", ".cfg/a.dat"})
    Touch(f);
  // The link leads back to its own parent. Entering it would list the same files again under
  // loop/.
  fs::create_directory_symlink(root_, root_ / "loop");  // never entered
  struct Case {
    int r, p;
    std::string pattern;
    TFileList expected;
  };
  // With r at 1 a plain name is looked for in every folder below, hidden ones included. Adding p
  // at 1 pins a plain name to its own folder, while a wildcard such as b* still descends. Naming a
  // folder lists its contents with r at 2 and nothing with r at 1.
  const Case cases[] = {
      {-1, -1, db + "/*.dat", {db + "/a.dat"}},
      {1,
       -1,
       db + "/a.dat",
       {db + "/.cfg/a.dat", db + "/a.dat", db + "/sub/a.dat", db + "/sub/inner/a.dat"}},
      {1, 1, db + "/a.dat", {db + "/a.dat"}},
      {1, 1, db + "/b*", {db + "/sub/b.dat"}},
      {2, -1, db + "/sub", {db + "/sub/a.dat", db + "/sub/b.dat", db + "/sub/inner/a.dat"}},
      {1, -1, db + "/sub", {}},
  };
  for (const Case& c : cases) {
    TArchiverOptions o;
    o.r = c.r;
    o.p = c.p;
    EXPECT_EQ(Build(o, {c.pattern}), c.expected) << c.r << " " << c.p << " " << c.pattern;
  }
}

TEST_F(Filters, RelativePatternsResolveAgainstTheBaseWithoutChangingTheCurrentFolder) {
  Touch("db/a.dat");
  Touch("db/A.dat");  // a different file here, kept beside a.dat
  Touch("db/.h.dat");
  const fs::path cwd = fs::current_path();
  TArchiverOptions o;
  // A relative pattern gives relative names. Two names that differ only in case both stay, and the
  // hidden file is missing because a is not set.
  EXPECT_EQ(Build(o, {"*.dat"}, (root_ / "db").string()), (TFileList{"A.dat", "a.dat"}));
  EXPECT_EQ(fs::current_path(), cwd);
  TArchiverOptions hidden;
  // The switch that brings in hidden files; the same folder now also yields .h.dat.
  hidden.a = 1;
  EXPECT_EQ(Build(hidden, {"*.*"}, (root_ / "db").string()),
            (TFileList{".h.dat", "A.dat", "a.dat"}));
  // jf -2: names relative to the base folder, which counts as a file in its parent.
  TArchiverOptions rel;
  rel.jf = -2;
  Touch("db/b.dat");
  // Without a closing slash the base is taken as an entry of root_, so the name keeps its "db/"
  // part. The same call with "db/" gives plain "b.dat".
  EXPECT_EQ(Build(rel, {(root_ / "db/b.dat").string()}, (root_ / "db").string()),
            (TFileList{"db/b.dat"}));
  EXPECT_EQ(Build(rel, {(root_ / "db/b.dat").string()}, (root_ / "db/").string()),
            (TFileList{"b.dat"}));
  // No file arguments at all: every file of the base folder; an empty one: nothing.
  EXPECT_EQ(Build(o, {}, (root_ / "db").string()), (TFileList{"A.dat", "a.dat", "b.dat"}));
  EXPECT_EQ(Build(o, {""}, (root_ / "db").string()), TFileList{});
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_EQ(Build(o, {(root_ / "missing/*.dat").string()}), TFileList{});
}

// The listener asks to stop at the first file. That file stays in the list, the other two and the
// whole second pattern are skipped, and the request comes back to the caller through abort.
TEST_F(Filters, AbortStopsTheScan) {
  for (const char* f : {"a.dat", "b.dat", "c.dat"}) Touch(f);
  TArchiverOptions o;
  bool abort = false;
  int calls = 0;
  const TArchiverProgressEvent stop = [&](TArchiveFile*, int, ArcExtractingInfoEx*, bool& a) {
    ++calls;
    a = true;
  };
  const TFileList list = BuildFileList(o, "", {root_.string() + "/*.dat", root_.string() + "/*"},
                                       abort, stop, nullptr);
  EXPECT_TRUE(abort);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(list.size(), 1u);
}

// The window is how far ahead a two-digit year may lie. From 2024 with 50, 73 becomes 2073 and 74
// becomes 1974. With a window of 0 the year stays in the current century: 5 becomes 2005.
TEST(FilterDates, TwoDigitYearsAndTextForms) {
  struct Year {
    int yy, current, window, year;
  };
  for (const Year& y : {Year{80, 2024, 50, 1980}, Year{73, 2024, 50, 2073},
                        Year{24, 2024, 50, 2024}, Year{74, 2024, 50, 1974}, Year{5, 2024, 0, 2005}})
    EXPECT_EQ(ExpandTwoDigitYear(y.yy, y.current, y.window), y.year) << y.yy;

  const TFilterDateTime day = ParseFilterDateTime("20240131", "000000");
  // The value counts seconds and midnight falls on a multiple of 86400, so no time zone offset has
  // crept in.
  EXPECT_EQ(day % 86400, 0);
  struct Text {
    const char* text;
    const char* defaultTime;
    TFilterDateTime expected;
  };
  // A date alone takes the default time: 235959 adds 86399 seconds. A time in the text wins over
  // the default, so 120000 adds 43200. A leading "l" is skipped, and a text too short to hold a
  // date counts as no date, 0.
  const Text texts[] = {
      {"20240131", "235959", day + 86399},
      {"l20240131", "000000", day},
      {"20240131120000", "235959", day + 43200},
      {"", "000000", 0},
      {"\0", "000000", 0},
      {"2024013", "000000", 0},
      {"l", "000000", 0},
  };
  for (const Text& t : texts)
    EXPECT_EQ(ParseFilterDateTime(t.text, t.defaultTime), t.expected) << t.text;
  EXPECT_EQ(ParseFilterDateTime(kAbsentText, "000000"), 0);
  // These have the right length but the wrong content: a letter, 30 February, month 13, hour 25.
  // They raise an error instead of passing as no date.
  for (const char* bad : {"2024013x", "20240230", "20241301", "20240131250000", "l2024013x"})
    EXPECT_THROW(ParseFilterDateTime(bad, "000000"), EArchiver) << bad;
}

// The mask has to cover the whole name, so x.dat.bak does not fit "*.dat". A closing ".*" also
// accepts a name with no dot, as with README. "?" stands for exactly one character, not one byte,
// which is why it takes "あ".
TEST(FilterMasks, OwnWildcardRule) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  };
  const Case cases[] = {
      {"SinseiT13.dat", "*.DAT", true},
      {"README", "*.*", true},
      {"README", "READ*.*", true},
      {"a.b.c", "*.c", true},
      {"あ.dat", "?.dat", true},
      {"ab.dat", "?.dat", false},
      {"ac", "a?c", false},
      {"abc", "a*c*", true},
      {"x.idx", "*.dat", false},
      {"x.dat.bak", "*.dat", false},
      {"", "*", true},
      {"a", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
  // The separator is dropped after a normal folder but kept when it is doubled or is the root
  // itself. JoinPath adds a slash only where none is present, so both forms can be split and
  // joined again without change: "/db//" with "a" gives "/db//a".
  EXPECT_EQ(ExtractFolderPart("/db//*.dat"), "/db//");
  EXPECT_EQ(ExtractFolderPart("/db/*.dat"), "/db");
  EXPECT_EQ(ExtractFolderPart("/x"), "/");
  EXPECT_EQ(ExtractFolderPart("x"), "");
  EXPECT_EQ(JoinPath("/db//", "a"), "/db//a");
  EXPECT_EQ(JoinPath("/db", "a"), "/db/a");
  EXPECT_EQ(JoinPath("", "a"), "a");
}

}  // namespace
}  // namespace tessary
