// Command lines of the LHA and CAB archivers, as the libraries receive them.
#include <fstream>
#include <sstream>

#include "app/backup/ArchiverErrors.h"
#include "app/backup/CmdOpt.h"
#include "app/backup/tests/ArchiverTestSupport.h"
#include "platform/archivers/ArchiverCommandLine.h"

namespace tessary {
namespace {

using backup_test::ArchiverFixture;
namespace fs = std::filesystem;

// Both stub libraries are in place before a test body runs, so a wrapper such as TLha32 can be
// built on the first line of a test. The tests then compare two views of one call: LastCommandLine
// as the wrapper built it, and Log() as the library recorded it.
class ArchiverCommandLine : public ArchiverFixture {
 protected:
  void SetUp() override {
    // The base must run first: it creates libs_, the folder both installs copy into, and frees any
    // library an earlier test left loaded.
    ArchiverFixture::SetUp();
    InstallLha();
    InstallCab();
  }
  // The length of this string is the buffer size offered to the library, which is why the log
  // reads "buffer 64". The library writes a NUL-terminated text into it, so compare it through
  // c_str(), not as a whole string.
  std::string output_ = std::string(64, '\0');
};

// Packing demands jso and extracting demands jse as well. Both are checked before the library gets
// a command, which the empty log at the end confirms.
TEST_F(ArchiverCommandLine, LhaPackNeedsJsoAndNeverCallsTheLibraryWithout) {
  TLha32 lha;
  TArchiverOptions o;
  try {
    lha.Pack(nullptr, "/b/x.LZH", o, "", {"/db/a.dat"}, false, output_);
    // FAIL() records the failure and returns from the test. It throws nothing, so the catch below
    // sees only the wrapper's own error.
    FAIL() << "no error";
  } catch (const EArchiver& e) {
    EXPECT_STREQ(e.what(), "jso オプションが設定されていません。");
  }
  TArchiverOptions x;
  // With jso set, the check gets past it and complains about jse instead.
  x.jso = 1;
  try {
    lha.Extract(nullptr, "/b/x.LZH", x, "/db", {""}, false, output_);
    FAIL() << "no error";
  } catch (const EArchiver& e) {
    EXPECT_STREQ(e.what(), "jse オプションが設定されていません。");
  }
  EXPECT_EQ(Log(), "");
}

// A line is the command, the switches, the user options, the archive, the base folder and the
// names. The user options stand between two blanks of their own, so leaving them empty gives the
// double blank before the archive name.
TEST_F(ArchiverCommandLine, LhaLinesAreExact) {
  TLha32 lha;
  TArchiverOptions pack;
  pack.jso = 1;
  // An empty base adds no folder argument, and the doubled slash in the name is passed on as it
  // stands.
  EXPECT_EQ(lha.Pack(nullptr, "/b/x.LZH", pack, "", {"/db//a.dat"}, false, output_), 0);
  EXPECT_EQ(lha.LastCommandLine, "u -+ -jso1  \"/b/x.LZH\" \"/db//a.dat\" ");
  EXPECT_EQ(Log(), "Command|" + lha.LastCommandLine + "|buffer 64\n");
  EXPECT_STREQ(output_.c_str(), "stub result 0");

  TArchiverOptions x;
  // Switches come out in the wrapper's order, not in the order of assignment: jso is set last here
  // and x before it, yet the line runs c, m, n, x, jse, jso. A value of 0 is still written, as in
  // -x0.
  x.c = x.m = x.n = 1;
  x.x = x.jse = 0;
  x.jso = 1;
  // The base "/db" gains a closing slash, and the single empty name adds no argument.
  lha.Extract(nullptr, "/b/x.LZH", x, "/db", {""}, false, output_);
  EXPECT_EQ(lha.LastCommandLine, "x -+ -c1 -m1 -n1 -x0 -jse0 -jso1  \"/b/x.LZH\" \"/db/\" ");

  // Text switches: an empty text is the quoted switch alone, the absent marker nothing.
  TArchiverOptions t;
  t.jso = 1;
  t.jz = "";
  t.jo = "240101";
  t.w = "/tmp/work";
  // Each mask becomes a switch of its own. The empty second mask is dropped, unlike the empty jz,
  // which still yields "-jz".
  t.jx = {"*.bak", ""};
  t.UserOptions = "-gw3";
  t.UserFileList = "tail";
  // A nested list is flattened into the names around it and its empty entry is skipped, so "a",
  // {"b", ""} ends as "a" "b". UserOptions and UserFileList go in unquoted.
  lha.Pack(nullptr, "x.LZH", t, "/base", {"a", std::vector<std::string>{"b", ""}}, false, output_);
  EXPECT_EQ(lha.LastCommandLine,
            "u -+ \"-w/tmp/work/\" \"-jo240101\" -jso1 \"-jx*.bak\" \"-jz\" -gw3 \"x.LZH\" "
            "\"/base/\" \"a\" \"b\" tail");
}

// The in-memory line carries no command letter and so starts with a blank, while the
// self-extractor uses "s". Neither call needs jse, though Extract does.
TEST_F(ArchiverCommandLine, MemoryExtractionSfxAndCheckReachTheirEntries) {
  TLha32 lha;
  TArchiverOptions o;
  o.jso = 1;
  uint8_t buffer[8] = {};
  uint32_t written = 0;
  EXPECT_EQ(lha.ExtractMem(nullptr, "a.LZH", o, "t.dat", buffer, sizeof buffer, &written), 0);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(lha.MakeSfx(nullptr, "a.LZH", o, "/base", output_), 0);
  // The two numbers reach the library as one flag value: 16 and 2 arrive as 18.
  EXPECT_EQ(lha.CheckArchive("a.LZH", 16, 2), 0);
  EXPECT_EQ(Log(),
            "ExtractMem| -+ -jso1  \"a.LZH\" \"t.dat\" |8\n"
            "Command|s -+ -jso1  \"a.LZH\" \"/base/\" |buffer 64\n"
            "CheckArchive|a.LZH|18\n");
}

TEST_F(ArchiverCommandLine, CabLinesAreExact) {
  TCab32 cab;
  TArchiverOptions o;
  // The CAB line marks its command with a dash, and packing works with default options, since jso
  // is not demanded here.
  EXPECT_EQ(cab.Pack(nullptr, "/b/x.CAB", o, "/db", {"a.dat"}, false, output_), 0);
  EXPECT_EQ(cab.LastCommandLine, "-a  \"/b/x.CAB\" \"/db/\" \"a.dat\" ");
  o.c = 1;
  o.n = 1;
  o.r = 1;
  o.w = "/w";
  o.x = 0;
  o.ji = 1;
  o.UserOptions = "-u";
  const fs::path cwd = fs::current_path();
  // Extract turns a relative CAB name into a full path, so the current folder decides the result.
  // Pack leaves such a name alone, as "a.CAB" in the owner window test shows.
  fs::current_path(root_);
  cab.Extract(nullptr, "rel.CAB", o, "/out/", {""}, false, output_);
  // The current folder belongs to the whole process, so it is put back before the expectations and
  // before other tests run.
  fs::current_path(cwd);
  EXPECT_EQ(cab.LastCommandLine,
            "-x -o -i -r \"-h/w/\" -j -q -u \"" + (root_ / "rel.CAB").string() + "\" \"/out/\" ");
  try {
    cab.RemoveItems(nullptr, "/b/x.CAB", o, "", {"a"}, false, output_);
    FAIL() << "no error";
  } catch (const EArchiver& e) {
    EXPECT_STREQ(e.what(), "この形式の書庫ではファイルの削除をサポートしておりません。");
  }
  const std::string log = Log("libcab32.so");
  // The first extract record is also the last command in the log, so nothing was sent after it.
  EXPECT_EQ(log.find("Command|-x "), log.rfind("Command|"));  // the removal never ran
}

// While a window is attached, n is forced to 1 even though the caller asked for 0. The same
// options object gives -n0 again once the window is released, so the override does not stick to
// the caller's options.
TEST_F(ArchiverCommandLine, AttachedOwnerWindowForcesQuietSwitches) {
  // Only the address matters: it serves as the window handle.
  int window = 0;
  TLha32 lha;
  TArchiverOptions o;
  o.jso = 1;
  o.n = 0;
  EXPECT_EQ(lha.SetOwnerWindow(&window, nullptr), 1);
  lha.Pack(&window, "a.LZH", o, "", {"f"}, false, output_);
  EXPECT_EQ(lha.LastCommandLine, "u -+ -n1 -jso1  \"a.LZH\" \"f\" ");
  EXPECT_EQ(lha.KillOwnerWindow(&window), 1);
  lha.Pack(&window, "a.LZH", o, "", {"f"}, false, output_);
  EXPECT_EQ(lha.LastCommandLine, "u -+ -n0 -jso1  \"a.LZH\" \"f\" ");

  TCab32 cab;
  cab.SetOwnerWindow(&window, nullptr);
  // No switch is set in these options, so the -i on the line comes from the attached window alone.
  cab.Pack(&window, "a.CAB", TArchiverOptions(), "", {"f"}, false, output_);
  EXPECT_EQ(cab.LastCommandLine, "-a -i  \"a.CAB\" \"f\" ");
  cab.KillOwnerWindow(&window);
}

// A response file needs a usage that covers packing and a name that is neither empty nor absent.
// When one is missing, the names go on the command line.
TEST_F(ArchiverCommandLine, ResponseFileOnlyWhenAskedForAndNamed) {
  const std::string res = (root_ / "list.txt").string();
  struct Case {
    TResFileUsage usage;
    std::string name;
    bool written;
  };
  const Case cases[] = {
      {ResFileUse(ruOnPack), res, true},
      {ResFileUse(ruOnUnpack), res, false},
      {ResFileUse(ruOnPack), "", false},
      {ResFileUse(ruOnPack), kAbsentText, false},
  };
  TLha32 lha;
  for (const Case& c : cases) {
    // The first case leaves a file behind. Without this removal, the later cases would find it and
    // seem to have written one.
    fs::remove(res);
    TArchiverOptions o;
    o.jso = 1;
    o.ResFileUsage = c.usage;
    o.ResFileName = c.name;
    lha.Pack(nullptr, "a.LZH", o, "", {std::vector<std::string>{"/d/x y", "-z"}}, true, output_);
    SCOPED_TRACE(lha.LastCommandLine);
    EXPECT_EQ(fs::exists(res), c.written);
    if (c.written) {
      // The whole list shrinks to one quoted "@" argument.
      EXPECT_EQ(lha.LastCommandLine, "u -+ -jso1  \"a.LZH\" \"@" + res + "\" ");
      std::ifstream in(res, std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      // Inside the file the names are quoted, one to a line with CR LF, and "-z" stays as it is.
      // On the command line the same name becomes "./-z".
      EXPECT_EQ(content.str(), "\"/d/x y\"\r\n\"-z\"\r\n");
    } else {
      EXPECT_EQ(lha.LastCommandLine, "u -+ -jso1  \"a.LZH\" \"/d/x y\" \"./-z\" ");
    }
  }
  // The flag off: names on the line even when everything else asks for a file.
  fs::remove(res);
  TArchiverOptions o;
  o.jso = 1;
  o.ResFileName = res;
  lha.Pack(nullptr, "a.LZH", o, "", {"f"}, false, output_);
  EXPECT_FALSE(fs::exists(res));
}

// Each case puts a bad character, or an empty archive name, in one place and expects the refusal
// to quote the offending text. A quote is the worst of them: the third case would close its own
// argument and add a switch.
TEST_F(ArchiverCommandLine, UnsafeNamesAreRefusedBeforeTheLibraryIsCalled) {
  struct Case {
    // The text expected between the brackets of the message. For the base "/d\"" it ends in a
    // slash, so the folder is completed before it is checked.
    std::string archive, base, file, resFile, shown;
  };
  const Case cases[] = {
      {"a\".LZH", "", "f", "", "a\".LZH"},
      {"a.LZH", "/d\"", "f", "", "/d\"/"},
      {"a.LZH", "", "f\" -jso0 \"", "", "f\" -jso0 \""},
      {"a.LZH", "", "line\nbreak", "", "line\nbreak"},
      {"a.LZH", "", "tab\tname", "", "tab\tname"},
      {"", "", "f", "", ""},
      {"a.LZH", "", "f\"", (root_ / "r.txt").string(), "f\""},
  };
  TLha32 lha;
  for (const Case& c : cases) {
    TArchiverOptions o;
    o.jso = 1;
    o.ResFileName = c.resFile;
    try {
      lha.Pack(nullptr, c.archive, o, c.base, {c.file}, true, output_);
      ADD_FAILURE() << "accepted " << c.file;
    } catch (const EArchiver& e) {
      EXPECT_EQ(e.what(), "ファイル名に使用できない文字が含まれています。(" + c.shown + ")");
    }
  }
  // The last case names a response file, and the refusal must come before that file is created.
  EXPECT_FALSE(fs::exists(root_ / "r.txt"));
  EXPECT_EQ(Log(), "");
}

// A name that starts with "-" or "@" gets "./" in front, the archive name included, so it cannot
// be read as a switch or as a response file. "a b" comes back as one argument thanks to its
// quotes, and the double blank yields no empty argument.
TEST_F(ArchiverCommandLine, NamesNeverBecomeSwitchesWhenTheLineIsSplit) {
  TLha32 lha;
  TArchiverOptions o;
  o.jso = 1;
  lha.Pack(nullptr, "-n1.LZH", o, "", {"-jso0 x", "@list", "a b"}, false, output_);
  const std::vector<std::string> args = SplitArchiverCommandLine(lha.LastCommandLine);
  const std::vector<std::string> expected = {"u",         "-+",      "-jso1", "./-n1.LZH",
                                             "./-jso0 x", "./@list", "a b"};
  EXPECT_EQ(args, expected);
}

TEST(CmdOpt, SwitchFormsAndNameConversion) {
  TCmdOpt b;
  b.AddIntSwitch("c", 0);
  // -1 means unset and adds nothing, whereas the 0 above is a real value.
  b.AddIntSwitch("m", -1);
  b.AddTextSwitch(" jo", "x");  // a leading blank stands for "no dash"
  // From here on a text switch puts a blank between its name and its value: "-gr v" rather than
  // "-grv".
  b.QuoteValueOnly = true;
  b.AddTextSwitch("gr", "v");
  b.AddTextSwitch("jz", kAbsentText);
  b.AddDirSwitch("w", "");
  b.NameConverter = [](const std::string& n) { return "conv/" + n; };
  // The result counts the names added: the empty one is skipped, which leaves 2 of 3. The
  // converter runs on each name before it is quoted.
  EXPECT_EQ(b.AddFileArgs("", {"a", "", std::vector<std::string>{"b"}}), 2);
  EXPECT_EQ(b.CmdLine, " -c0 \"jox\" \"-gr v\" \"conv/a\" \"conv/b\"");
  // The null pointer ends the array. A null array in place of one adds no strings.
  const char* const array[] = {"p", "q", nullptr};
  EXPECT_EQ(TCmdOpt::ValuesToStrings(
                {TArchiverValue::FromArray(array), TArchiverValue::FromArray(nullptr)}),
            (std::vector<std::string>{"p", "q"}));
}

}  // namespace
}  // namespace tessary
