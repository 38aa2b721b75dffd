// The archive component: kinds, packing through file lists, extraction and progress.
#include <fstream>

#include "app/backup/ArchiveFile.h"
#include "app/backup/ArchiverErrors.h"
#include "app/backup/tests/ArchiverTestSupport.h"

namespace tessary {
namespace {

using backup_test::ArchiverFixture;
namespace fs = std::filesystem;

// Runs TArchiveFile against stub archiver libraries and judges it by what reaches them. Each test
// names an archive, sets options, packs or extracts, then compares the command line, the result
// code and the stubs' call log with what is expected. Setting the name selects the archiver, so it
// comes before packing or extracting. The tests share a small folder of table files made afresh in
// SetUp, whose names decide what the file patterns pick up.
class ArchiveFile : public ArchiverFixture {
 protected:
  void SetUp() override {
    ArchiverFixture::SetUp();
    InstallLha();
    InstallCab();
    db_ = (root_ / "db").string();
    fs::create_directories(db_);
    // The names cover three cases for the pack test: two SinseiT13 files that match its patterns,
    // CSConM.dat, which matches *.dat but is excluded, and notes.txt, which matches nothing.
    for (const char* f : {"SinseiT13.dat", "SinseiT13.idx", "CSConM.dat", "notes.txt"})
      std::ofstream(db_ + "/" + f) << "x";
  }
  std::string db_;
};

TEST_F(ArchiveFile, FileNameSelectsTheKindByExtension) {
  TArchiveFile a;
  EXPECT_EQ(a.FileName(), kAbsentText);
  EXPECT_EQ(a.ArchiverType(), atAutoDetect);
  a.SetFileName("x.LZH");
  EXPECT_EQ(a.ArchiverType(), atLha);
  EXPECT_NE(dynamic_cast<TLha32*>(a.Archiver()), nullptr);
  a.SetFileName("x.Cab");
  EXPECT_EQ(a.ArchiverType(), atCab);
  TArchiver* cab = a.Archiver();
  EXPECT_NE(dynamic_cast<TCab32*>(cab), nullptr);
  try {
    a.SetFileName("x.zip");
    FAIL() << "accepted";
  } catch (const EArchiver& e) {
    EXPECT_STREQ(e.what(), "書庫の形式を特定できませんでした。");
  }
  // A refused name must leave the previous one in place, so the component still describes the CAB
  // archive.
  EXPECT_EQ(a.FileName(), "x.Cab");
  a.SetFileName("x.txt");
  EXPECT_EQ(a.FileName(), "x.txt");
  EXPECT_EQ(a.ArchiverType(), atCab);
  // Unlike .zip, .txt is accepted but selects nothing: the kind stays CAB and the same archiver
  // object is kept, not a new one.
  EXPECT_EQ(a.Archiver(), cab);
}

TEST_F(ArchiveFile, MissingLibraryKeepsEverything) {
  fs::remove(libs_ / "libcab32.so");
  TArchiveFile a;
  // Loads a working archiver first, so the failed switch to CAB has an earlier name and kind to
  // preserve.
  a.SetFileName("x.LZH");
  try {
    a.SetFileName("x.CAB");
    FAIL() << "loaded";
  } catch (const ENoArchiverDLL& e) {
    EXPECT_STREQ(e.what(), "CAB 形式書庫 を扱うには CAB32.DLL が 必要です。");
  }
  EXPECT_EQ(a.FileName(), "x.LZH");
  EXPECT_EQ(a.ArchiverType(), atLha);
}

TEST_F(ArchiveFile, DetectsByContentForExeAndAutoDetect) {
  TArchiveFile a;
  EXPECT_EQ(a.DetectArchiverType(MakeArchive("l.exe", "Unlha"), true), atLha);
  EXPECT_EQ(a.DetectArchiverType(MakeArchive("c.exe", "Cab"), true), atCab);
  EXPECT_EQ(a.DetectArchiverType(MakeArchive("n.exe", "none"), true), atNone);
  // A file that does not exist gives atNone here, not an exception.
  EXPECT_EQ(a.DetectArchiverType(root_.string() + "/missing.exe", false), atNone);

  // An unknown extension leaves the kind to be found by content when packing.
  a.SetFileName(MakeArchive("auto.bin", "Unlha"));
  EXPECT_EQ(a.ArchiverType(), atAutoDetect);
  a.Options().jso = 1;
  a.Options().PackFilter = pfArchiver;
  EXPECT_EQ(a.PackFiles(nullptr, nullptr, "", {"f"}), 0);
  // The kind found by content is stored: atAutoDetect before packing, atLha after it.
  EXPECT_EQ(a.ArchiverType(), atLha);

  TArchiveFile unknown;
  unknown.SetFileName(MakeArchive("u.bin", "none"));
  // Pass 0 packs and pass 1 extracts. ADD_FAILURE, unlike FAIL, does not leave the test, so
  // extraction is still tried when packing fails to throw.
  for (int op = 0; op < 2; ++op) {
    try {
      op == 0 ? unknown.PackFiles(nullptr, nullptr, "", {"f"})
              : unknown.ExtractFiles(nullptr, nullptr, db_, {""});
      ADD_FAILURE() << "no error";
    } catch (const EArchiver& e) {
      EXPECT_STREQ(e.what(), "書庫の形式を判別できません。");
    }
  }
}

TEST_F(ArchiveFile, BackupPacksTheListedTableFilesWithAPrivateCopy) {
  TArchiveFile a;
  a.SetFileName(root_.string() + "/BAK_I240105.LZH");
  a.SetOutputSize(8192);
  backup_test::SetBackupOptions(a.Options());
  a.Options().jx = {db_ + "//CSConM.*"};  // written as the patterns are
  const std::vector<std::string> patterns = {db_ + "//*.dat", db_ + "//*.idx", db_ + "//*.blb"};
  EXPECT_EQ(a.PackFiles(nullptr, nullptr, "", {patterns}), 0);
  // *.dat finds SinseiT13.dat and CSConM.dat, the exclusion drops the second, *.idx adds
  // SinseiT13.idx and *.blb adds nothing, which leaves two names. The exclusion shows only as the
  // absent file, not as a switch, and the names keep the "//" of their patterns.
  EXPECT_EQ(a.CommandLine(), "u -+ -c0 -m0 -n1 -p1 -jso1  \"" + root_.string() +
                                 "/BAK_I240105.LZH\" \"" + db_ + "//SinseiT13.dat\" \"" + db_ +
                                 "//SinseiT13.idx\" ");
  EXPECT_EQ(a.OutputText(), "stub result 0");
  // The component's own options are untouched by the listing.
  EXPECT_EQ(a.Options().p, -1);
  EXPECT_EQ(a.Options().jx.size(), 1u);
  // No OnProgress: no owner window reaches the library.
  EXPECT_EQ(Log().find("SetOwnerWindowEx"), std::string::npos);

  // Nothing matches: 0, an empty output and no library call.
  const std::string before = Log();
  EXPECT_EQ(a.PackFiles(nullptr, nullptr, "", {db_ + "/*.none"}), 0);
  EXPECT_EQ(a.OutputText(), "");
  EXPECT_EQ(Log(), before);
}

TEST_F(ArchiveFile, RestoreExtractsIntoTheDatabaseFolder) {
  TArchiveFile a;
  a.SetFileName("/b/BAK_I240105.LZH");
  a.SetOutputSize(8192);
  TArchiverOptions& o = a.Options();
  backup_test::SetRestoreOptions(o);
  EXPECT_EQ(a.ExtractFiles(nullptr, &o, db_, {""}), 0);
  // db_ has no trailing slash; the component adds it to the target folder.
  EXPECT_EQ(a.CommandLine(),
            "x -+ -c1 -m1 -n1 -x0 -jse0 -jso1  \"/b/BAK_I240105.LZH\" \"" + db_ + "/\" ");
}

TEST_F(ArchiveFile, ProgressReachesTheCallerAndAbortStops) {
  TArchiveFile a;
  a.SetFileName("/b/x.LZH");
  a.Options().jso = 1;
  std::vector<int> states;
  int abortAt = 0;
  a.OnProgress = [&](TArchiveFile* sender, int state, ArcExtractingInfoEx*, bool& abort) {
    EXPECT_EQ(sender, &a);
    states.push_back(state);
    // Counts the current notice too, as the state is pushed first. With abortAt at 0 the test
    // never matches, so the first run goes through.
    if (static_cast<int>(states.size()) == abortAt) abort = true;
  };
  // Listing notices, then the library's own notice through the attached callback.
  EXPECT_EQ(a.PackFiles(nullptr, nullptr, "", {db_ + "/*.dat"}), 0);
  // Nothing is excluded here, so both .dat files are listed, one notice each, and the library's
  // notice is the third. The abort positions below rely on this order.
  EXPECT_EQ(states, (std::vector<int>{2053, 2053, ARCHIVER_STATE_BEGIN}));
  EXPECT_NE(Log().find("SetOwnerWindowEx|callback\nCommand|u -+ -n1 -p1 -jso1 "),
            std::string::npos);
  EXPECT_NE(Log().find("KillOwnerWindowEx"), std::string::npos);
  // The owner window is attached only for the duration of the call.
  EXPECT_FALSE(a.Archiver()->HasOwnerWindow());

  // Aborted while listing: 32800 and the library never runs.
  states.clear();
  // The position is compared with the size of states, so states has to be emptied before each run;
  // otherwise the count would go on from 3 and never equal 1.
  abortAt = 1;
  const size_t commands = Log().size();
  EXPECT_EQ(a.PackFiles(nullptr, nullptr, "", {db_ + "/*.dat"}), 32800);
  EXPECT_EQ(Log().size(), commands);
  // Aborted from the library's callback: the library's cancel result.
  states.clear();
  abortAt = 3;
  // Both kinds of abort return 32800, so the result alone does not tell a caller whether the
  // library had started.
  EXPECT_EQ(a.PackFiles(nullptr, nullptr, "", {db_ + "/*.dat"}), 32800);
}

TEST_F(ArchiveFile, UnsafeNameIsRefusedBeforeTheLibrarySeesAnything) {
  TArchiveFile a;
  a.SetFileName("/b/x.LZH");
  a.Options().jso = 1;
  a.Options().PackFilter = pfArchiver;
  // With a handler set, a run would attach an owner window and log it. The empty log below
  // therefore shows that names are checked before even that step.
  a.OnProgress = [](TArchiveFile*, int, ArcExtractingInfoEx*, bool&) {};
  // Names are placed between double quotes on the command line, so a quote inside one would end
  // the argument early.
  EXPECT_THROW(a.PackFiles(nullptr, nullptr, "", {"a\"b"}), EArchiver);
  EXPECT_THROW(a.ExtractFiles(nullptr, nullptr, "/d\"", {""}), EArchiver);
  EXPECT_EQ(Log(), "");
}

TEST(ArchiverOptions, AssignToCopiesEveryProperty) {
  TArchiverOptions from;
  from.a = 1;
  from.gw = 2;
  from.w = "/w";
  from.jo = "240101";
  from.job = "240131";
  from.jz = "";
  from.gr = "r";
  from.jx = {"*.bak", "*.tmp"};
  from.UserOptions = "-u";
  from.UserFileList = "list";
  from.PackFilter = pfArchiver;
  from.ResFileName = "/tmp/res";
  from.ResFileUsage = ResFileUse(ruOnUpdate);
  TArchiverOptions to;
  // The values differ between neighbouring fields, such as jo and job, so a mixed-up assignment
  // would show.
  from.AssignTo(to);
  EXPECT_EQ(to.a, 1);
  EXPECT_EQ(to.gw, 2);
  EXPECT_EQ(to.w, "/w");
  EXPECT_EQ(to.jo, "240101");
  EXPECT_EQ(to.job, "240131");
  EXPECT_EQ(to.jz, "");
  EXPECT_EQ(to.gr, "r");
  EXPECT_EQ(to.jx, from.jx);
  EXPECT_EQ(to.UserOptions, "-u");
  EXPECT_EQ(to.UserFileList, "list");
  EXPECT_EQ(to.PackFilter, pfArchiver);
  EXPECT_EQ(to.ResFileName, "/tmp/res");
  EXPECT_EQ(to.ResFileUsage, ResFileUse(ruOnUpdate));
  // Needs a fresh object, since the copy has already overwritten the defaults in the target.
  EXPECT_EQ(TArchiverOptions().ResFileUsage, 7);
}

}  // namespace
}  // namespace tessary
