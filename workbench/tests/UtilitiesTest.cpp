/*
 * Tests the shared helpers for texts, paths, folders, version blocks, system names and control
 * states against real files, accounts and widgets. File tests work in a TempDir of their own, fill
 * it with Write and remove it at the end, so they do not depend on each other. Where a helper
 * might change the current folder, Cwd is compared before and after, since that folder is shared
 * by the whole process. Links, pipes and a sparse file are made on purpose, to show what the
 * folder helpers leave alone.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <filesystem>
#include <fstream>

#include "platform/settings/Registry.h"
#include "workbench/NumEdit.h"
#include "workbench/Utilities.h"
#include "workbench/tests/FormHarness.h"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    // A named, writable string is needed because mkdtemp replaces the X characters in place with
    // the name it has chosen.
    std::string tmpl = (fs::temp_directory_path() / "utilXXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const char* name) const { return path_ / name; }
  const fs::path& Path() const { return path_; }
  // With the default empty name the result is the folder with a trailing slash, since appending an
  // empty path adds a separator.
  QString Q(const char* name = "") const { return QString::fromStdString((path_ / name).string()); }

 private:
  fs::path path_;
};

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is written and closed at the end of this statement and
  // can be read at once.
  std::ofstream(p, std::ios::binary) << data;
}

std::string Cwd() {
  return fs::current_path().string();
}

}  // namespace

TEST(Utilities, AddPathDelimiters) {
  struct Case {
    const char* path;
    int mode;
    const char* expected;
  };
  // Mode 0 adds the delimiter in front, 1 at the end and 2 on both sides. One already there is not
  // doubled, and an empty path stays empty instead of turning into the root folder.
  const Case cases[] = {{"data", 0, "/data"},
                        {"data", 1, "data/"},
                        {"data", 2, "/data/"},
                        {"/data/", 0, "/data/"},
                        {"/data/", 1, "/data/"},
                        {"/data/", 2, "/data/"},
                        {"", 2, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(AddPathDelimiters(c.path, c.mode), c.expected) << c.path << c.mode;
}

TEST(Utilities, Texts) {
  EXPECT_EQ(RemoveAllText("a--b--c", "--"), "abc");
  // Taking out the inner ab of aabb leaves a new ab, which goes too.
  EXPECT_EQ(RemoveAllText("aabb", "ab"), "");  // removal repeats until none is left
  EXPECT_EQ(RemoveAllText("D:/Backup/BAK_I240105/", "/"), "D:BackupBAK_I240105");
  EXPECT_EQ(RemoveAllText("abc", ""), "abc");

  // An empty start mark means from the beginning of the text. If the end mark is not found, the
  // result is empty, not the rest of the text.
  EXPECT_EQ(TextBetween("2.0.0.0", "", "."), "2");
  EXPECT_EQ(TextBetween("2", "", "."), "");
  EXPECT_EQ(TextBetween("#11#2.1.0.0#12#x", "#11#", "#12#"), "2.1.0.0");
  EXPECT_EQ(TextBetween("#12#a#11#b", "#11#", "#12#"), "");  // end mark only before the start
  EXPECT_EQ(TextBetween("abc", "#11#", "c"), "");

  // Positions count from 1, so 2 starts at the b. A start of 0 acts like 1, and a count past the
  // end is cut off.
  EXPECT_EQ(TextCopy("abcdef", 2, 3), "bcd");
  EXPECT_EQ(TextCopy("abcdef", 0, 2), "ab");
  EXPECT_EQ(TextCopy("abcdef", 5, 10), "ef");
  EXPECT_EQ(TextCopy("abcdef", 7, 1), "");
  // Counts characters, not bytes: these four take 12 bytes in UTF-8.
  EXPECT_EQ(TextLength("テサリー"), 4);
}

TEST(Utilities, CopyFolderFilesSkipsNetExactlyAndKeepsTheCurrentFolder) {
  TempDir dir;
  Write(dir / "src/README.NET", "n");
  Write(dir / "src/readme.net", "r");
  Write(dir / "src/SinseiT13.dat", "data");
  Write(dir / "src/BAK.LZH", "lzh");
  Write(dir / "src/sub/inner.dat", "x");
  // Opening a pipe for reading waits for a writer, and there is none here, so a copy that did not
  // pass over it would hang the test.
  ASSERT_EQ(mkfifo((dir / "src/pipe").c_str(), 0600), 0);  // must not block the copy
  fs::create_directories(dir / "dst");
  // Longer than the new contents, so the size of 4 checked below also shows that no old bytes
  // remain behind them.
  Write(dir / "dst/SinseiT13.dat", "old contents");
  const std::string cwd = Cwd();

  ASSERT_TRUE(CopyFolderFiles(dir.Q("src"), dir.Q("dst")));
  // The case of the ending counts: .NET is left out and .net is copied.
  EXPECT_FALSE(fs::exists(dir / "dst/README.NET"));
  EXPECT_TRUE(fs::exists(dir / "dst/readme.net"));
  EXPECT_TRUE(fs::exists(dir / "dst/BAK.LZH"));
  EXPECT_EQ(fs::file_size(dir / "dst/SinseiT13.dat"), 4u);  // overwritten
  EXPECT_FALSE(fs::exists(dir / "dst/sub"));

  fs::create_directories(dir / "dst2");
  ASSERT_TRUE(CopyFolderFilesNoArchive(dir.Q("src"), dir.Q("dst2")));
  // This variant leaves out the .LZH archive as well, while the other rules stay the same.
  EXPECT_FALSE(fs::exists(dir / "dst2/BAK.LZH"));
  EXPECT_TRUE(fs::exists(dir / "dst2/readme.net"));

  // A missing target folder is an error, whereas a missing source folder, tried below, counts as
  // having nothing to copy.
  EXPECT_FALSE(CopyFolderFiles(dir.Q("src"), dir.Q("missing")));
  EXPECT_EQ(Cwd(), cwd);
  EXPECT_TRUE(CopyFolderFiles(dir.Q("dst/sub-none"), dir.Q("dst")));  // nothing to copy
}

TEST(Utilities, FolderFilesSizeCountsLow32BitsOfPlainFiles) {
  TempDir dir;
  Write(dir / "a", "abc");
  Write(dir / "b", "hello");
  Write(dir / "sub/c", "ignored");
  // 3 + 5 bytes; the file in the subfolder is not counted.
  EXPECT_EQ(FolderFilesSize(dir.Q()), 8);
  // A sparse file of 4 GiB + 5 bytes counts 5.
  { std::ofstream(dir / "big"); }
  // Just the low 32 bits of each file's size are added, so 4 GiB + 5 adds 5 and the sum becomes 8
  // + 5 = 13. Being sparse, the file takes hardly any disk space.
  fs::resize_file(dir / "big", (uint64_t{1} << 32) + 5);
  EXPECT_EQ(FolderFilesSize(dir.Q()), 13);
  EXPECT_EQ(FolderFilesSize(dir.Q("nothing")), 0);
}

TEST(Utilities, ClearFolderReadOnlyKeepsOtherPermissions) {
  TempDir dir;
  Write(dir / "t.dat", "x");
  fs::permissions(dir / "t.dat", fs::perms(0444));
  ClearFolderReadOnly(dir.Q());
  // From 0444 to 0644: write permission comes back for the owner alone, and the bits of group and
  // others stay as they were.
  EXPECT_EQ(fs::status(dir / "t.dat").permissions() & fs::perms::mask, fs::perms(0644));
}

TEST(Utilities, DeletionNeverFollowsLinks) {
  TempDir dir;
  Write(dir / "outside/keep.dat", "keep");
  Write(dir / "db/a.dat", "a");
  Write(dir / "db/sub/deeper/b.dat", "b");
  fs::create_directory_symlink(dir / "outside", dir / "db/sub/linkdir");
  fs::create_symlink(dir / "outside/keep.dat", dir / "db/linkfile");

  // Removes files and links directly in the folder, but leaves its subfolders and what they hold.
  DeleteFolderFiles(dir.Q("db"));
  EXPECT_FALSE(fs::exists(dir / "db/a.dat"));
  // symlink_status looks at the link itself. A plain exists would follow it to its target and
  // could not tell whether the link is gone.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "db/linkfile")));
  EXPECT_TRUE(fs::exists(dir / "db/sub/deeper/b.dat"));

  // Takes the whole tree including the link to the outside folder, whose contents must survive.
  DeleteFolderTree(dir.Q("db"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "db")));
  EXPECT_TRUE(fs::exists(dir / "outside/keep.dat"));

  // A link given as the folder goes as a link.
  fs::create_directory_symlink(dir / "outside", dir / "alias");
  DeleteFolderTree(dir.Q("alias"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "alias")));
  EXPECT_TRUE(fs::exists(dir / "outside/keep.dat"));
  // A folder that does not exist is passed over without an exception.
  DeleteFolderTree(dir.Q("never-was"));
}

TEST(Utilities, ParentFolder) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_directory_symlink(dir / "a/b", dir / "link");
  const std::string cwd = Cwd();
  // The temporary folder may itself be reached through a link, so the expected paths start from
  // its resolved form.
  const QString root = QString::fromStdString(fs::canonical(dir.Path()).string());
  EXPECT_EQ(ParentFolder(dir.Q("a/b")), root + "/a/");
  EXPECT_EQ(ParentFolder(dir.Q("a/b/")), root + "/a/");
  // The link lies directly in the temporary folder, but the parent is that of its target a/b.
  EXPECT_EQ(ParentFolder(dir.Q("link")), root + "/a/");  // as changing into it and then ".."
  EXPECT_EQ(ParentFolder("/"), "/");
  EXPECT_EQ(ParentFolder(dir.Q("missing")), "");
  EXPECT_EQ(Cwd(), cwd);
}

TEST(Utilities, VersionBlock) {
  EXPECT_EQ(ProgramVersionText(), TESSARY_FILE_VERSION);
  EXPECT_EQ(GetFileVersionText(ProgramFileName()), TESSARY_FILE_VERSION);
  EXPECT_EQ(GetFileMajorVersion(ProgramFileName()), 2);

  TempDir dir;
  // Built reversed so that the test program holds no second block.
  auto block = [](const std::string& version) {
    // Spelled backwards and turned round at run time, because the program's own file is searched
    // for this key above and must not hold the text a second time.
    std::string key = "=noisreVeliF\x01OFNI_NOISREV_YRASSET\x01";
    std::reverse(key.begin(), key.end());
    // The literal is split after \x7f because the E that follows is a hex digit and would be read
    // as part of the escape. The zero byte after the version ends it, so tail must not show up in
    // the result.
    return std::string(
               "\x7f"
               "ELF junk",
               9) +
           key + version + std::string(1, '\0') + "tail";
  };
  struct Case {
    const char* name;
    std::string contents;
    const char* text;
    int major;
  };
  const Case cases[] = {{"v2031", block("2.0.3.1"), "2.0.3.1", 2},
                        {"nonumber", block("abc.1"), "abc.1", 0},
                        {"nopoint", block("7"), "7", -1},
                        {"plain", "no version here", "", -1},
                        {"empty", "", "", -1}};
  for (const auto& c : cases) {
    Write(dir / c.name, c.contents);
    EXPECT_EQ(GetFileVersionText(dir.Q(c.name)), c.text) << c.name;
    EXPECT_EQ(GetFileMajorVersion(dir.Q(c.name)), c.major) << c.name;
  }
  EXPECT_EQ(GetFileMajorVersion(dir.Q("missing")), -1);
}

TEST(Utilities, SystemNames) {
  EXPECT_FALSE(GetPCName().isEmpty());
  // The name given must be this user's own; a user without an account entry gets the fallback.
  const QString user = GetLogonUserName();
  if (user != "UnKnownUserName") {
    // Looks the name up again and compares the user id, so no particular account name is expected.
    const passwd* entry = getpwnam(user.toLocal8Bit().constData());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->pw_uid, getuid());
  } else {
    EXPECT_EQ(getpwuid(getuid()), nullptr);
  }
  // Just root can take on another user's id, and the id must have no account entry for the
  // fallback to appear; otherwise this part is skipped.
  if (geteuid() == 0 && getpwuid(54321) == nullptr) {
    // The change of user happens in a child process, because a process that has given up root this
    // way cannot take it back for the remaining tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool ok = setuid(54321) == 0 && GetLogonUserName() == "UnKnownUserName";
      // _exit leaves without running the parent's exit handlers or flushing its copied output
      // buffers a second time. The exit status carries the result back.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(WindowsVersionNameOf(1, 4, 10), "Windows 98");
  EXPECT_EQ(WindowsVersionNameOf(2, 5, 1), "Windows XP");
  EXPECT_EQ(WindowsVersionNameOf(2, 10, 0), "不明");
  EXPECT_EQ(WindowsVersionName(), "不明");

  TempDir dir;
  TRegistry reg(dir.Q("reg.reg"));
  // Two different fallbacks are told apart: while the key is missing, the fields checked read
  // UnSuccesuful; once the key exists, each missing value checked gets its own UnKnown text.
  T_SYSTEM_REC none = GetWindowsRegInfo(&reg);
  EXPECT_EQ(none.ProductId, "UnSuccesuful");
  EXPECT_EQ(none.RegisteredOrganization, "UnSuccesuful");
  reg.WriteString("SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION", "ProductName", "Debian");
  T_SYSTEM_REC some = GetWindowsRegInfo(&reg);
  EXPECT_EQ(some.ProductName, "Debian");
  EXPECT_EQ(some.ProductId, "UnKnownProductID");
  EXPECT_EQ(some.RegisteredOwner, "UnKnownRegisteredOwner");
  EXPECT_EQ(some.RegisteredOrganization, "UnKnownRegisteredOrganization");
}

TEST(Utilities, EnableControlTreeColoursEditableControls) {
  QWidget form;
  auto* edit = new QLineEdit(&form);
  auto* num = new TNumEdit(&form);
  auto* label = new QLabel("x", &form);
  auto* group = new QGroupBox(&form);
  // Sits inside the group box, not directly on the form, so it shows that the whole tree is walked
  // and not just the first level.
  auto* combo = new QComboBox(group);
  const QColor window = form.style()->standardPalette().color(QPalette::Base);

  EnableControlTree(&form, false);
  for (QWidget* w : std::initializer_list<QWidget*>{&form, edit, num, label, group, combo})
    EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();
  // Just the controls that take input get the grey background; the label and the group box are
  // disabled without a check of their colour.
  for (QWidget* w : std::initializer_list<QWidget*>{edit, num, combo})
    EXPECT_EQ(w->palette().color(QPalette::Disabled, QPalette::Base), QColor(0xEB, 0xEB, 0xEB));

  EnableControlTree(&form, true);
  EXPECT_TRUE(combo->isEnabled());
  // Enabling again has to bring back the normal background, not leave the grey from before.
  EXPECT_EQ(num->palette().color(QPalette::Active, QPalette::Base), window);
}

TEST(Utilities, CellTextOrigin) {
  const QRect cell(10, 20, 100, 30);
  struct Case {
    QSize text;
    int alignment;
    QPoint origin;
  };
  // With a margin of 2 in a cell from x = 10 to 110, text 40 wide starts at 10 + 30 + 2 = 42 when
  // centred (0), at 12 on the left (1) and at 110 - 40 - 2 = 68 on the right (2). Its height of 10
  // puts it at y = 20 + 10 = 30. Text too wide or too high would start outside the cell, so it is
  // held at the left or top edge: 120 wide gives x = 10, and 40 high gives y = 20.
  const Case cases[] = {{{40, 10}, 0, {42, 30}},  {{40, 10}, 1, {12, 30}}, {{40, 10}, 2, {68, 30}},
                        {{120, 10}, 2, {10, 30}}, {{40, 30}, 1, {12, 20}}, {{40, 40}, 0, {42, 20}}};
  for (const auto& c : cases) EXPECT_EQ(CellTextOrigin(c.text, cell, 2, c.alignment), c.origin);
}
