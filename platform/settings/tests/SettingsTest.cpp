/*
 * Checks the registry, its ini view and the ini files against real files in temporary folders.
 * Many checks write in one forked process and read in another, so a value can only pass through
 * the file. Others feed hand-written or damaged text to the readers, or let several writers
 * compete for the lock. The children report through their exit status, as a failed expectation
 * inside them would not reach the parent's test result.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <cstdlib>
#include <filesystem>

#include "platform/settings/IniFile.h"
#include "platform/settings/Registry.h"

using namespace tessary;

// Found by gtest through argument-dependent lookup, so it must stand in the global namespace like
// QString and not in the unnamed one below.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace {

// Owns a fresh folder and deletes it with its contents at the end of the scope, so tests do not
// see each other's files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "settingsXXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  QString File(const char* name) const {
    return QString::fromStdString((std::filesystem::path(path_) / name).string());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const QString kKey = QStringLiteral("Software\\korv\\Tessary_2");

// Runs `body` in a child process and waits for it; returns its exit status.
template <class F>
int InChild(F body) {
  const pid_t pid = fork();
  // _exit skips the destructors of the objects copied by fork; with a normal exit path the child
  // could delete the TempDir that the parent still uses.
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which differs from both 0 for success and 1 for failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Registry, TypedValuesRoundTripAndKeepTheirType) {
  TempDir dir;
  const QString file = dir.File("reg.reg");
  {
    // The inner scope ends the writing object, so the reads below use a new one on the same file.
    TRegistry reg(file);
    ASSERT_TRUE(reg.WriteString(kKey + "\\SETTING", "SEIREKI", "YES"));
    ASSERT_TRUE(reg.WriteInteger(kKey + "\\SETTING", "PROXY_PORT", 8080));
    ASSERT_TRUE(reg.WriteInteger(kKey + "\\CONST", "UP_KAKUNIN_DAY", -5));
    // Covers non-ASCII text and the characters that the file has to escape: quotes, a backslash
    // and a line break.
    ASSERT_TRUE(reg.WriteString(kKey + "\\CONST", "DBPath", "/data/テサリー \"x\"\\y\nz/"));
  }
  TRegistry reg(file);
  EXPECT_EQ(reg.ReadString(kKey + "\\SETTING", "SEIREKI"), QString("YES"));
  EXPECT_EQ(reg.ReadInteger(kKey + "\\SETTING", "PROXY_PORT"), 8080);
  EXPECT_EQ(reg.ReadInteger(kKey + "\\CONST", "UP_KAKUNIN_DAY"), -5);
  EXPECT_EQ(reg.ReadString(kKey + "\\CONST", "DBPath"), QString("/data/テサリー \"x\"\\y\nz/"));
  // The registry refuses reads of the other type.
  EXPECT_EQ(reg.ReadInteger(kKey + "\\SETTING", "SEIREKI"), std::nullopt);
  // 8080 is stored as a dword and is not turned into text here; only TRegIniFile converts.
  EXPECT_EQ(reg.ReadString(kKey + "\\SETTING", "PROXY_PORT"), std::nullopt);
  EXPECT_EQ(reg.GetDataType(kKey + "\\SETTING", "PROXY_PORT"), TRegDataType::Integer);
  EXPECT_EQ(reg.GetDataType(kKey + "\\SETTING", "nothing"), TRegDataType::None);
  // A line break is refused in a key, since headers are not escaped, but accepted in a value name,
  // which is quoted and escaped.
  EXPECT_FALSE(reg.WriteString(kKey + "\\SET\nTING", "a", "b"));
  EXPECT_FALSE(reg.KeyExists("\n"));
  ASSERT_TRUE(reg.WriteString(kKey, "odd \"name\"\n=", "v"));
  EXPECT_EQ(TRegistry(file).ReadString(kKey, "odd \"name\"\n="), QString("v"));
}

// Each side in its own process, so the value can only have come through the file.
TEST(Registry, BackslashesAndQuotesRoundTripThroughTheFile) {
  TempDir dir;
  const QString file = dir.File("reg.reg");
  const QString path = QStringLiteral("C:\\data\\y");
  // Ends in a backslash followed by a quote, which would close the text too early if the two were
  // not escaped separately.
  const QString quoted = QStringLiteral("say \"hi\" \\\"");
  const QString name = QStringLiteral("odd\\name");
  ASSERT_EQ(InChild([&] {
              TRegistry reg(file);
              return reg.WriteString(kKey + "\\CONST", "DBPath", path) &&
                     reg.WriteString(kKey + "\\CONST", "Quoted", quoted) &&
                     reg.WriteString(kKey + "\\CONST", name, "v");
            }),
            0);
  // The count of 3 shows that the escaped names did not split or merge and that the key marker is
  // not listed.
  ASSERT_EQ(InChild([&] {
              TRegistry reg(file);
              return reg.ReadString(kKey + "\\CONST", "DBPath") == path &&
                     reg.ReadString(kKey + "\\CONST", "Quoted") == quoted &&
                     reg.ReadString(kKey + "\\CONST", name) == QString("v") &&
                     reg.GetValueNames(kKey + "\\CONST").size() == 3;
            }),
            0);
  QFile raw(file);
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(raw.readAll());
  EXPECT_TRUE(text.contains(QStringLiteral("[Software\\korv\\Tessary_2\\CONST]\n")))
      << text.toStdString();
  // Looks at the raw bytes: each backslash of the path is doubled in the file, while the header
  // above keeps single ones.
  EXPECT_TRUE(text.contains(QStringLiteral("\"DBPath\"=\"C:\\\\data\\\\y\"\n")))
      << text.toStdString();

  const QString ini = dir.File("DBPath.ini");
  // The ini format has no escapes, so the same path has to survive as it stands.
  ASSERT_EQ(InChild([&] { return TIniFile(ini).WriteString("PELDAN", "PELDANDatabase1", path); }),
            0);
  ASSERT_EQ(
      InChild([&] { return TIniFile(ini).ReadString("PELDAN", "PELDANDatabase1", "") == path; }),
      0);
}

TEST(Registry, NamesIgnoreCaseAndKeysNest) {
  TempDir dir;
  TRegistry reg(dir.File("reg.reg"));
  // The outer backslashes are dropped, so this names the same key as the reads below.
  ASSERT_TRUE(reg.WriteString("\\Software\\korv\\Tessary_2\\SETTING\\", "Seireki", "YES"));
  EXPECT_EQ(reg.ReadString("SOFTWARE\\KORV\\tessary_2\\setting", "SEIREKI"), QString("YES"));
  ASSERT_TRUE(reg.WriteString(kKey + "\\setting", "SEIREKI", "NO"));  // overwrites, no second value
  // The first spelling, "Seireki", stays although the later write used capitals.
  EXPECT_EQ(reg.GetValueNames(kKey + "\\SETTING"), QStringList{"Seireki"});
  EXPECT_EQ(reg.ReadString(kKey + "\\SETTING", "seireki"), QString("NO"));

  // This key has no values, so only its bare header in the file can make it exist.
  ASSERT_TRUE(reg.CreateKey(kKey + "\\BACKUP"));
  ASSERT_TRUE(reg.WriteInteger("Software\\korv\\TessaryVer\\CONST", "CSKubun", 1));
  EXPECT_TRUE(reg.KeyExists(kKey + "\\BACKUP"));
  // No value was written to this key itself; it exists through the keys below it.
  EXPECT_TRUE(reg.KeyExists("software\\korv"));
  EXPECT_FALSE(reg.KeyExists(kKey + "\\CALENDAR"));
  QStringList keys = reg.GetKeyNames("Software\\korv");
  // Sorting frees the check from the order of the listing. 'V' comes before '_' in character
  // order, so "TessaryVer" is expected first.
  keys.sort();
  EXPECT_EQ(keys, (QStringList{"TessaryVer", "Tessary_2"}));

  // Only keys below this one were stored, so the delete works through its children. The sibling
  // "TessaryVer" shares the first letters but must stay.
  ASSERT_TRUE(reg.DeleteKey(kKey));
  EXPECT_FALSE(reg.KeyExists(kKey + "\\SETTING"));
  EXPECT_FALSE(reg.KeyExists(kKey));
  EXPECT_EQ(reg.ReadInteger("Software\\korv\\TessaryVer\\CONST", "CSKubun"), 1);
}

TEST(Registry, IniViewDefaultsAndLenientNumbers) {
  TempDir dir;
  TRegistry reg(dir.File("reg.reg"));
  TRegIniFile ini(reg, kKey);
  // The file does not exist yet, so these reads must all give the defaults passed in.
  EXPECT_EQ(ini.ReadString("SETTING", "SEIREKI", "NO"), "NO");
  EXPECT_EQ(ini.ReadInteger("SETTING", "PROXY_PORT", 80), 80);
  EXPECT_EQ(ini.ReadInteger("CALENDAR", "INPUT", 1), 1);
  EXPECT_FALSE(ini.ReadBool("CALENDAR", "MON_CALENDAR", false));

  // Text with a leading blank still counts as a number through the ini view; the "x" written next
  // does not, and gives 80 again.
  ASSERT_TRUE(ini.WriteString("SETTING", "PROXY_PORT", " 3128"));
  EXPECT_EQ(ini.ReadInteger("SETTING", "PROXY_PORT", 80), 3128);
  ASSERT_TRUE(ini.WriteString("SETTING", "PROXY_PORT", "x"));
  EXPECT_EQ(ini.ReadInteger("SETTING", "PROXY_PORT", 80), 80);
  ASSERT_TRUE(ini.WriteInteger("CALENDAR", "INPUT", 2));
  // The other direction: a stored integer is readable as decimal text.
  EXPECT_EQ(ini.ReadString("CALENDAR", "INPUT", ""), "2");
  ASSERT_TRUE(ini.WriteBool("CALENDAR", "MON_CALENDAR", true));
  EXPECT_TRUE(ini.ReadBool("CALENDAR", "MON_CALENDAR", false));
  ASSERT_TRUE(ini.EraseSection("CALENDAR"));
  // Gives the default 1 and not the 2 written before, so the section is really gone.
  EXPECT_EQ(ini.ReadInteger("CALENDAR", "INPUT", 1), 1);
}

TEST(Registry, DefaultFileFollowsXdgConfigHome) {
  TempDir dir;
  const char* old = getenv("XDG_CONFIG_HOME");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  // Has to be set before the TRegistry is built, as the constructor works out the default file
  // name.
  setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  {
    TRegistry reg;
    EXPECT_TRUE(reg.FileName().startsWith(QString::fromStdString(dir.Path())));
    ASSERT_TRUE(reg.WriteString(kKey + "\\CONST", "DefaultDir", "/srv"));
  }
  // The "korv" folder did not exist before; the constructor makes it.
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/korv/registry.reg"));
  // A variable that was not set is removed again and not left as an empty one, so later tests find
  // the environment as it was.
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

TEST(Registry, DamagedFileReadsWhatItCanAndNeverCrashes) {
  TempDir dir;
  const QString file = dir.File("reg.reg");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Each bad line must be skipped alone: text before any section, a header without its bracket, an
  // unterminated value and the digits "zz", which are not hexadecimal. The good lines after them
  // still load, with 0000000a giving 10.
  f.write(
      "garbage\n[\n\"a\"=\"unterminated\n[Software\\k]\n\"n\"=dword:zz\n\"ok\"=dword:"
      "0000000a\n\"s\"=\"t\"\n");
  f.close();
  TRegistry reg(file);
  EXPECT_EQ(reg.ReadInteger("Software\\k", "ok"), 10);
  EXPECT_EQ(reg.ReadString("Software\\k", "s"), QString("t"));
  EXPECT_FALSE(reg.ValueExists("Software\\k", "n"));
}

TEST(Registry, WritesFromTwoProcessesBothSurvive) {
  TempDir dir;
  const QString file = dir.File("reg.reg");
  {
    TRegistry reg(file);
    ASSERT_TRUE(reg.WriteString(kKey + "\\SETTING", "SEIREKI", "NO"));
  }
  // Built before the child writes, so the reads after it show whether this object picks up changes
  // made elsewhere.
  TRegistry parent(file);
  EXPECT_EQ(parent.ReadString(kKey + "\\SETTING", "SEIREKI"),
            QString("NO"));  // cached before the child writes
  ASSERT_EQ(InChild([&] {
              TRegistry reg(file);
              return reg.ReadString(kKey + "\\SETTING", "SEIREKI") == QString("NO") &&
                     reg.WriteString(kKey + "\\SETTING", "SEIREKI", "YES") &&
                     reg.WriteInteger(kKey + "\\SETTING", "PROXY_PORT", 8080);
            }),
            0);
  // Passes because a read loads the file again and does not answer from the earlier "NO".
  EXPECT_EQ(parent.ReadString(kKey + "\\SETTING", "SEIREKI"), QString("YES"));
  EXPECT_EQ(parent.ReadInteger(kKey + "\\SETTING", "PROXY_PORT"), 8080);
  // The parent's own write merges with the child's instead of replacing the file.
  ASSERT_TRUE(parent.WriteString(kKey + "\\SETTING", "UPDATEKANRI", "YES"));
  // The child's PROXY_PORT must still be there after the parent's write, which loads the file
  // under the lock before saving.
  ASSERT_EQ(InChild([&] {
              TRegistry reg(file);
              return reg.ReadString(kKey + "\\SETTING", "UPDATEKANRI") == QString("YES") &&
                     reg.ReadInteger(kKey + "\\SETTING", "PROXY_PORT") == 8080;
            }),
            0);
}

TEST(Registry, ConcurrentWritersLoseNothing) {
  TempDir dir;
  const QString file = dir.File("reg.reg");
  // 3 writers with 15 values each make 45 separate saves of one file. The number w * 100 + i
  // differs for every pair, so the last one is 214 and a mixed-up value would show.
  constexpr int kWriters = 3, kValues = 15;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // All children are started before the first wait, so that their writes can overlap.
    const pid_t pid = fork();
    if (pid == 0) {
      TRegistry reg(file);
      bool ok = true;
      // The write stands before "&& ok", so it is carried out even after an earlier one failed.
      for (int i = 0; i < kValues; ++i)
        ok = reg.WriteInteger(kKey + QString("\\W%1").arg(w), QString("V%1").arg(i), w * 100 + i) &&
             ok;
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A writer that could not get the lock in time returns false and shows up here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TRegistry reg(file);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kValues; ++i)
      EXPECT_EQ(reg.ReadInteger(kKey + QString("\\W%1").arg(w), QString("V%1").arg(i)),
                w * 100 + i);
}

TEST(IniFile, DbPathAndDbCreateRoundTripAcrossProcesses) {
  TempDir dir;
  const QString dbPath = dir.File("DBPath.ini");
  ASSERT_EQ(InChild([&] {
              TIniFile ini(dbPath);
              return ini.WriteString("PELDAN", "PELDANDatabase1", "/srv/テサリー DB/");
            }),
            0);
  TIniFile ini(dbPath);
  // Found although both names are in another case than the stored ones.
  EXPECT_EQ(ini.ReadString("peldan", "peldandatabase1", ""), "/srv/テサリー DB/");
  QFile raw(dbPath);
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  // Fixes the exact layout: header, one line per value in the spelling it was written with, and an
  // empty line after the section.
  EXPECT_EQ(QString::fromUtf8(raw.readAll()), "[PELDAN]\nPELDANDatabase1=/srv/テサリー DB/\n\n");

  const QString dbCreate = dir.File("DBCreate.ini");
  TIniFile lock(dbCreate);
  ASSERT_TRUE(lock.WriteString("CONST", "DBCreate", "PC-01"));
  ASSERT_EQ(InChild([&] {
              TIniFile other(dbCreate);
              // DeleteKey is true only if a value was removed, so the child's status proves both
              // the read and the delete.
              return other.ReadString("CONST", "DBCreate", "") == "PC-01" &&
                     other.DeleteKey("CONST", "DBCreate");
            }),
            0);
  // The object was built before the delete and still gives the default, as it holds no copy of the
  // value.
  EXPECT_EQ(lock.ReadString("CONST", "DBCreate", "none"), "none");
}

TEST(IniFile, HandWrittenFileAndDefaults) {
  TempDir dir;
  const QString file = dir.File("x.ini");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Mixes a comment, CRLF line ends, blanks around the name and value, a second "=" and a line
  // without one.
  f.write("; comment\r\n[PELDAN]\r\n  PELDANDatabase1 = C:/a=b \r\nbroken line\r\n[Empty]\r\n");
  f.close();
  TIniFile ini(file);
  EXPECT_EQ(ini.ReadString("PELDAN", "PELDANDatabase1", ""), "C:/a=b");
  EXPECT_EQ(ini.ReadString("PELDAN", "missing", "dflt"), "dflt");
  // The value exists but is not a number, so the default 7 comes back.
  EXPECT_EQ(ini.ReadInteger("PELDAN", "PELDANDatabase1", 7), 7);
  // Names the line format cannot carry are refused.
  EXPECT_FALSE(ini.WriteString("PELDAN", "a=b", "x"));
  EXPECT_FALSE(ini.WriteString("PEL]DAN", "a", "x"));
  EXPECT_FALSE(ini.WriteString("PELDAN", "[x", "x"));
  EXPECT_TRUE(ini.ValueExists("PELDAN", "peldandatabase1"));
  ASSERT_TRUE(ini.WriteString("PELDAN", "multi", "a\nb"));
  // Read through a new object, so the space in place of the line break comes from the file.
  EXPECT_EQ(TIniFile(file).ReadString("PELDAN", "multi", ""), "a b");
  // Also checks that erasing ignores case; afterwards no value is left to make the section exist.
  ASSERT_TRUE(ini.EraseSection("peldan"));
  EXPECT_FALSE(ini.SectionExists("PELDAN"));
}
