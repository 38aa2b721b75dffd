// Loading the archiver libraries and binding their entries.
#include <spawn.h>
#include <sys/wait.h>

#include "app/backup/ArchiverErrors.h"
#include "app/backup/tests/ArchiverTestSupport.h"
#include "workbench/Utilities.h"

// POSIX leaves it to the program to declare this variable. The last test copies the environment
// from it for its child process.
extern char** environ;

namespace tessary {
namespace {

using backup_test::ArchiverFixture;
namespace fs = std::filesystem;

// Nothing is installed up front, since several tests depend on a library being absent, replaced or
// of the wrong kind.
class ArchiverDll : public ArchiverFixture {};

// The library folder exists but is empty, so the constructors themselves throw. The messages give
// the DLL name a user would look for, not the file name opened here.
TEST_F(ArchiverDll, MissingLibraryNamesWhatTheUserMustInstall) {
  try {
    TLha32 lha;
    FAIL() << "loaded";
  } catch (const ENoArchiverDLL& e) {
    EXPECT_STREQ(e.what(), "LHA 形式書庫 を扱うには UNLHA32.DLL が 必要です。");
  }
  try {
    TCab32 cab;
    FAIL() << "loaded";
  } catch (const ENoArchiverDLL& e) {
    EXPECT_STREQ(e.what(), "CAB 形式書庫 を扱うには CAB32.DLL が 必要です。");
  }
}

TEST_F(ArchiverDll, FindNextBeforeLoadingNamesTheProgramItself) {
  // The library is present, so the error below comes from its not being loaded, not from its
  // absence.
  InstallLha();
  ArcEntryInfoEx info{};
  try {
    // No TLha32 has been built, and that is what loads the library. FindNext does not load it on
    // its own, so the message has no library path to give and falls back to the program file.
    LhaDll().FindNext(1, &info);
    FAIL() << "bound";
  } catch (const EEntryNotFound& e) {
    EXPECT_EQ(e.what(),
              ProgramFileName().toStdString() + " に UnlhaFindNext のエントリが見つかりません。");
  }
  EXPECT_FALSE(LhaDll().IsLoaded());
}

TEST_F(ArchiverDll, MissingRequiredEntryNamesTheLibraryFile) {
  // The CAB library under the LHA name exports nothing with the prefix "Unlha".
  fs::copy_file(ARCHIVER_STUB_CAB, libs_ / "libunlha32.so");
  try {
    TLha32().OpenArchive(nullptr, "x", 0);
    FAIL() << "bound";
  } catch (const EEntryNotFound& e) {
    // The file did load, so the message gives its full path and the first entry that could not be
    // found.
    EXPECT_EQ(e.what(), (libs_ / "libunlha32.so").string() +
                            " に UnlhaOpenArchive のエントリが見つかりません。");
  }
}

// The lean stub lacks the extended data, so all three times fall back to the one DOS time and the
// sizes to 1000 and 600. The full stub gives three distinct times and a size of 5000000000, which
// would not survive a 32-bit field.
TEST_F(ArchiverDll, ListingFillsTheExtensionWithFallbacks) {
  struct Case {
    const char* stub;
    uint64_t write, access, create;
    uint64_t size, compressed;
  };
  // 2024-01-31 23:59:58 as 100 ns units since 1601.
  const uint64_t dos = (1706745598ull + 11644473600ull) * 10'000'000;
  const Case cases[] = {
      {ARCHIVER_STUB_LHA_LEAN, dos, dos, dos, 1000, 600},
      {ARCHIVER_STUB_LHA, 111, 222, 333, 5000000000, 4000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stub);
    // The loaded library has to go before its file is swapped, or the next round would still run
    // the previous stub. The old file is removed because copy_file fails on an existing target.
    FreeLhaDll();
    fs::remove(libs_ / "libunlha32.so");
    InstallLha(c.stub);
    TLha32 lha;
    // The stub accepts a file as an archive by its content, here the text "Unlha".
    const ArcHandle h = lha.OpenArchive(nullptr, MakeArchive("a.LZH", "Unlha"), 0);
    ASSERT_NE(h, 0u);
    ArcEntryInfoEx info{};
    ASSERT_EQ(lha.FindFirst(h, &info, "*"), 0);
    EXPECT_STREQ(info.Info.FileName, "a.dat");
    // Copied out first: the packed fields are unaligned.
    const uint64_t times[] = {info.WriteTime, info.AccessTime, info.CreateTime};
    const uint64_t sizes[] = {info.OriginalSize64, info.CompressedSize64};
    EXPECT_EQ(times[0], c.write);
    EXPECT_EQ(times[1], c.access);
    EXPECT_EQ(times[2], c.create);
    EXPECT_EQ(sizes[0], c.size);
    EXPECT_EQ(sizes[1], c.compressed);
    ASSERT_EQ(lha.FindNext(h, &info), 0);
    EXPECT_STREQ(info.Info.FileName, "b.idx");
    // The listing holds two entries; any non-zero result marks its end.
    EXPECT_NE(lha.FindNext(h, &info), 0);
    EXPECT_EQ(lha.CloseArchive(h), 0);
  }
  EXPECT_EQ(DosDateTimeToFileTime(0, 0), 0u);  // month 0: no date
}

// An empty output string means that the library is given no buffer at all, rather than one of
// length 0.
TEST_F(ArchiverDll, OutputSizeZeroPassesNoBuffer) {
  InstallLha();
  std::string none;
  TLha32 lha;
  TArchiverOptions o;
  o.jso = 1;
  lha.Pack(nullptr, "a.LZH", o, "", {"f"}, false, none);
  EXPECT_EQ(Log(), "Command|u -+ -jso1  \"a.LZH\" \"f\" |no buffer\n");
}

TEST_F(ArchiverDll, LibraryErrorsPassThroughUnchanged) {
  InstallLha();
  TLha32 lha;
  // This works only after the TLha32 above has loaded the library, because the setter looks for a
  // copy already in memory.
  SetStubResult(0x8005);
  std::string out(32, '\0');
  TArchiverOptions o;
  o.jso = 1;
  // 0x8005 is 32773, the number in the stub's text. It comes back positive and raises no
  // exception.
  EXPECT_EQ(lha.Pack(nullptr, "a.LZH", o, "", {"f"}, false, out), 0x8005);
  EXPECT_STREQ(out.c_str(), "stub result 32773");
}

// Run in a child whose loader search path holds a copy of the library: the binding must
// not find it there, since it only opens the program's own folder.
TEST_F(ArchiverDll, CopyOnTheLoaderSearchPathIsNeverLoaded) {
  // The test runs itself a second time. The parent skips this branch and starts a child with the
  // marker set; the child does the real check here.
  if (std::getenv("ARCHIVER_SEARCH_PATH_CHILD")) {
    SetArchiverLibraryFolder("");  // the program's folder, which holds no library
    // Opening the bare name must succeed first. If the loader could not find the copy, the refusal
    // below would prove nothing.
    void* planted = dlopen("libunlha32.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(planted, nullptr) << "the copy is not on the search path";
    // Closed again so that the copy is not still in memory when the binding is tried.
    dlclose(planted);
    EXPECT_THROW(TLha32(), ENoArchiverDLL);
    return;
  }
  // Puts the copy into libs_, the folder the child gets as its search path.
  InstallLha();
  ASSERT_FALSE(
      fs::exists(fs::path(ProgramFileName().toStdString()).parent_path() / "libunlha32.so"));
  const std::string self = ProgramFileName().toStdString();
  std::string filter = "--gtest_filter=ArchiverDll.CopyOnTheLoaderSearchPathIsNeverLoaded";
  std::string path = "LD_LIBRARY_PATH=" + libs_.string();
  std::string marker = "ARCHIVER_SEARCH_PATH_CHILD=1";
  // A changed search path has to be in place when a process starts, because the loader reads it
  // then; hence a child with its own environment.
  std::vector<char*> env;
  // An inherited search path is left out, so the entry added below is the only one.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env.push_back(*e);
  // The vector holds bare pointers into path and marker, so both strings must live until the spawn
  // is done.
  env.push_back(path.data());
  env.push_back(marker.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so 0 means that the child was started.
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has meaning only after a normal exit, so that is asserted first. A failed
  // expectation in the child shows up as a non-zero status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tessary
