/*
 * Tests the helpers around the archivers: reducing stored names to a base name, replacing and
 * opening files, collecting messages in a caller's buffer, converting names and times, and handing
 * out handles. Tests that touch the disk work in a folder of their own from TempFolder and remove
 * it as their last step. Table-driven checks print the name or pattern concerned, so a mismatch
 * can be traced to its row.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/archivers/ArchiverApi.h"
#include "platform/archivers/ArchiverOutput.h"
#include "platform/archivers/ArchiverText.h"
#include "platform/archivers/SafeFile.h"

namespace tessary::archivers {
namespace {

namespace fs = std::filesystem;

fs::path TempFolder() {
  const char* root = std::getenv("TESSARY_TEST_TMP");
  const fs::path base = root && *root ? fs::path(root) : fs::temp_directory_path();
  fs::create_directories(base);
  std::string pattern = (base / "archXXXXXX").string();
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns a path.
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SafeBaseName, RefusesEverythingThatCouldLeaveTheFolder) {
  struct Case {
    const char* name;
    const char* base;  // null: refused
  };
  // Both kinds of slash separate folders. A ".." part is refused wherever it stands, and a name
  // that ends in a slash has no base name left.
  const Case cases[] = {
      {"a.dat", "a.dat"},      {"dir/sub/a.dat", "a.dat"},
      {"dir\\a.dat", "a.dat"}, {"./a.dat", "a.dat"},
      {"", nullptr},           {".", nullptr},
      {"..", nullptr},         {"../evil.dat", nullptr},
      {"a/../../x", nullptr},  {"a\\..\\x", nullptr},
      {"/tmp/x", nullptr},     {"\\x", nullptr},
      {"C:x", nullptr},        {"c:\\x", nullptr},
      {"dir/", nullptr},       {"dir/.", nullptr},
      {"a/..", nullptr},
  };
  for (const Case& c : cases) {
    std::string base;
    EXPECT_EQ(SafeBaseName(c.name, base), c.base != nullptr) << c.name;
    if (c.base) {
      EXPECT_EQ(base, c.base) << c.name;
    }
  }
  std::string base;
  // The explicit length of 3 keeps the NUL inside the name; a plain literal would end at "a".
  EXPECT_FALSE(SafeBaseName(std::string_view("a\0b", 3), base));
}

TEST(ReplaceFile, CommitReplacesAndDiscardLeavesNothing) {
  const fs::path dir = TempFolder();
  std::ofstream(dir / "a.dat") << "old";
  TFolderHandle folder;
  ASSERT_TRUE(folder.Open(dir.string()));
  {
    TReplaceFile f;
    ASSERT_TRUE(f.Create(folder, "a.dat"));
    ASSERT_TRUE(f.Write("new", 3));
    EXPECT_EQ(ReadText(dir / "a.dat"), "old");  // untouched until committed
    // The time handed to Commit must become the file's modification time, which stat confirms
    // below.
    const timespec t{1700000000, 0};
    ASSERT_TRUE(f.Commit(&t));
  }
  EXPECT_EQ(ReadText(dir / "a.dat"), "new");
  struct stat st {};
  ASSERT_EQ(stat((dir / "a.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  {
    // Leaves its scope without Commit. The listing at the end shows that neither b.dat nor a
    // temporary file stays behind.
    TReplaceFile f;
    ASSERT_TRUE(f.Create(folder, "b.dat"));
    ASSERT_TRUE(f.Write("partial", 7));
  }
  // A link in the folder is replaced itself, never written through.
  fs::create_symlink(dir / "a.dat", dir / "link.dat");
  {
    TReplaceFile f;
    ASSERT_TRUE(f.Create(folder, "link.dat"));
    ASSERT_TRUE(f.Write("x", 1));
    ASSERT_TRUE(f.Commit(nullptr));
  }
  // Had the write gone through the link, this file would now hold "x".
  EXPECT_EQ(ReadText(dir / "a.dat"), "new");
  EXPECT_FALSE(fs::is_symlink(dir / "link.dat"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.dat", "link.dat"}));
  fs::remove_all(dir);
}

TEST(ReplaceFile, OpenRegularFileRefusesFoldersAndPipes) {
  const fs::path dir = TempFolder();
  // Opening a pipe for reading normally waits for a writer, so a blocking open would hang this
  // test instead of failing it.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct stat st {};
  EXPECT_EQ(OpenRegularFile(dir.string(), st), -1);
  EXPECT_EQ(OpenRegularFile((dir / "pipe").string(), st), -1);
  std::ofstream(dir / "f") << "abc";
  const int fd = OpenRegularFile((dir / "f").string(), st);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(st.st_size, 3);
  close(fd);
  fs::remove_all(dir);
}

TEST(ArchiverOutput, KeepsTheBufferTerminatedAndWholeCharacters) {
  char buf[12];
  // Filled with a visible byte, so the empty string below proves that the constructor writes the
  // terminator.
  std::memset(buf, 'x', sizeof buf);
  TArchiverOutput out(buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  // "書庫" is 6 bytes; 11 fit, so the cut falls inside the next character.
  EXPECT_EQ(out.Fail(ARCHIVER_ERROR_DAMAGED, "a.dat"), ARCHIVER_ERROR_DAMAGED);
  // Three characters take 9 bytes. The fourth would need bytes 10 to 12, but one of the 12 belongs
  // to the terminator, so it is dropped whole; Text() still has the full message.
  EXPECT_EQ(std::string(buf), "書庫が");
  EXPECT_EQ(out.Text(), "書庫が壊れています。(a.dat)\n");
  // A null buffer with a size and a real buffer of size 0 must both be accepted; the text is
  // collected even when nothing can be copied out.
  TArchiverOutput none(nullptr, 100);
  none.AddLine("x");
  TArchiverOutput empty(buf, 0);
  empty.AddLine("y");
  EXPECT_EQ(empty.Text(), "y\n");
}

TEST(ArchiverText, WildcardsNamesAndTimes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // An empty pattern matches any name, "*.*" also takes a name without a dot, and case is ignored.
  // "?" stands for one character, not one byte: "表" is 3 bytes in UTF-8.
  const Case cases[] = {
      {"", "a.dat", true},        {"*", "a.dat", true},
      {"*.*", "noext", true},     {"*.DAT", "a.dat", true},
      {"*.dat", "a.idx", false},  {"a?c", "abc", true},
      {"?.dat", "表.dat", true},  {"SinseiT13.dat", "sinseit13.DAT", true},
      {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchWild(c.pattern, c.name), c.match) << c.pattern;

  std::string cp, back;
  ASSERT_TRUE(Utf8ToCp932("表ソ.dat", cp));
  // The second byte of both characters is 0x5C, the code of a backslash, so code that scans CP932
  // bytewise would see separators here.
  EXPECT_EQ(cp, "\x95\x5C\x83\x5C.dat");
  ASSERT_TRUE(Cp932ToUtf8(cp, back));
  EXPECT_EQ(back, "表ソ.dat");
  EXPECT_FALSE(Utf8ToCp932("\xF0\x9F\x98\x80", cp));  // no CP932 form
  EXPECT_EQ(PrintableName("a\x81"), "a\\x81");

  uint16_t date = 0, time = 0;
  UnixToDosTime(1700000000, date, time);
  // DOS times count in steps of two seconds, so the round trip is exact only because this time is
  // even.
  EXPECT_EQ(DosToUnixTime(date, time), 1700000000);
  // File times count 100 ns steps from 1601; this is the Unix epoch on that scale.
  EXPECT_EQ(UnixToFileTime(0), 116444736000000000u);
}

TEST(ArchiverText, ResponseFileGivesOneNameALine) {
  const fs::path dir = TempFolder();
  // Covers quotes to strip, a blank line to skip and a last line without a line end.
  std::ofstream(dir / "list", std::ios::binary) << "\"/db/a b.dat\"\r\n\r\n\"x.idx\"\r\nplain";
  std::vector<std::string> names;
  ASSERT_TRUE(ReadResponseFile((dir / "list").string(), names));
  EXPECT_EQ(names, (std::vector<std::string>{"/db/a b.dat", "x.idx", "plain"}));
  EXPECT_FALSE(ReadResponseFile((dir / "missing").string(), names));
  fs::remove_all(dir);
}

TEST(ArchiverText, HandlesAreCheckedAndNeverReused) {
  THandleTable<int> table;
  const ArcHandle a = table.Add(std::make_unique<int>(1));
  EXPECT_NE(a, 0u);
  EXPECT_EQ(*table.Find(a), 1);
  EXPECT_EQ(table.Find(a + 1), nullptr);
  EXPECT_TRUE(table.Remove(a));
  EXPECT_FALSE(table.Remove(a));
  // A handle kept after its removal must not come to mean a newer object.
  EXPECT_NE(table.Add(std::make_unique<int>(2)), a);
}

}  // namespace
}  // namespace tessary::archivers
