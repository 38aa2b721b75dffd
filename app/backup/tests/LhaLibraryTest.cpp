// The real LHA library through the binding: a backup of a real database folder packs what
// lha (lhasa) reads back byte for byte, and the restore's command line extracts it.
#include <cstdlib>
#include <fstream>

#include "app/backup/ArchiveFile.h"
#include "app/backup/tests/ArchiverTestSupport.h"
#include "engine/storage/tests/SharingTableUtil.h"

namespace tessary {
namespace {

using backup_test::ArchiverFixture;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LhaLibrary : public ArchiverFixture {
 protected:
  void SetUp() override {
    ArchiverFixture::SetUp();
    InstallLha(UNLHA32_LIBRARY);
    db_ = root_ / "db";
    fs::create_directories(db_);
    // The program's four tables, each a data and an index file.
    {
      peldan::TDataSession session(peldan::GetEngine());
      peldan::TDataDirectory folder(&session, db_.string(), "Cases");
      int32_t v = 0;
      for (const char* name : {"SinseiT13", "SinseiT32", "CSConM", "Opcfg"}) {
        peldan::TDataTable* t =
            folder.CreateTable(name, false, peldan::testing_sharing::IntegerTable());
        for (int i = 0; i < 500; ++i) peldan::testing_sharing::AppendInteger(*t, v++);
        folder.CloseTable(t, true, false, false, false);
      }
    }
    std::string random(300 * 1024, '\0'), text;
    uint32_t seed = 1;
    for (char& c : random) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    for (int i = 0; text.size() < 2 * 1024 * 1024; ++i)
      text += "第" + std::to_string(i) + "回 返済 " + std::to_string(i * 7919 % 100000) + " 円\r\n";
    std::ofstream(db_ / "Random.dat", std::ios::binary) << random;
    std::ofstream(db_ / "Text.idx", std::ios::binary) << text;
  }

  std::vector<std::string> TableFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(db_)) {
      const std::string ext = e.path().extension();
      if (ext == ".dat" || ext == ".idx") names.push_back(e.path().filename());
    }
    return names;
  }

  fs::path db_;
};

TEST_F(LhaLibrary, BackupIsReadByLhaAndRestoredByOurReader) {
  ASSERT_EQ(TableFiles().size(), 10u);
  fs::create_directories(root_ / "BAK_I240105");
  const std::string archive = (root_ / "BAK_I240105" / "BAK_I240105.LZH").string();
  {
    TArchiveFile a;
    a.SetFileName(archive);
    a.SetOutputSize(8192);
    backup_test::SetBackupOptions(a.Options());
    const std::string dir = db_.string() + "/";
    const std::vector<std::string> patterns = {dir + "/*.dat", dir + "/*.idx", dir + "/*.blb"};
    ASSERT_EQ(a.PackFiles(nullptr, nullptr, "", {patterns}), 0) << a.OutputText();
  }

  // Listed through the binding: the text entry shrank to under half.
  {
    TArchiveFile a;
    a.SetFileName(archive);
    const ArcHandle h = a.Archiver()->OpenArchive(nullptr, archive, 0);
    ASSERT_NE(h, 0u);
    ArcEntryInfoEx info{};
    int count = 0;
    for (int r = a.Archiver()->FindFirst(h, &info, "*"); r == 0;
         r = a.Archiver()->FindNext(h, &info), ++count)
      if (std::string(info.Info.FileName) == "Text.idx") {
        EXPECT_STREQ(info.Info.Method, "-lh5-");
        // Copied out of the packed record: a reference into it would be misaligned.
        const uint64_t packed = info.CompressedSize64, original = info.OriginalSize64;
        EXPECT_LT(packed * 2, original);
      }
    EXPECT_EQ(count, 10);
    a.Archiver()->CloseArchive(h);
  }

  if (std::system("command -v lha >/dev/null 2>&1") == 0) {
    const std::string q = "'" + root_.string() + "'";
    fs::create_directories(root_ / "lha");
    EXPECT_EQ(std::system(("lha l " + q + "/BAK_I240105/BAK_I240105.LZH >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("cd " + q + "/lha && lha xq ../BAK_I240105/BAK_I240105.LZH").c_str()),
              0);
    for (const std::string& name : TableFiles())
      EXPECT_EQ(std::system(("cmp -s " + q + "/lha/" + name + " " + q + "/db/" + name).c_str()), 0)
          << name;
  }

  // The restore's switches, into an emptied folder.
  const fs::path restored = root_ / "restored";
  fs::create_directories(restored);
  std::ofstream(restored / "SinseiT13.dat") << "stale";
  TArchiveFile b;
  b.SetFileName(archive);
  b.SetOutputSize(8192);
  TArchiverOptions& o = b.Options();
  backup_test::SetRestoreOptions(o);
  ASSERT_EQ(b.ExtractFiles(nullptr, &o, restored.string(), {""}), 0) << b.OutputText();
  for (const std::string& name : TableFiles())
    EXPECT_EQ(ReadAll(restored / name), ReadAll(db_ / name)) << name;

  // The restored tables open and hold their rows.
  peldan::TDataSession session(peldan::GetEngine());
  peldan::TDataDirectory folder(&session, restored.string(), "Cases");
  peldan::TDataTable* t =
      folder.OpenTable("SinseiT32", "", false, false, false, false, false, true);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(peldan::testing_sharing::ReadInteger(*t, 1), 500);
  folder.CloseTable(t, true, false, false, false);
}

TEST_F(LhaLibrary, UnknownSwitchIsRefusedWithItsMessage) {
  TArchiveFile a;
  a.SetFileName((root_ / "x.LZH").string());
  a.SetOutputSize(8192);
  a.Options().jso = 1;
  a.Options().UserOptions = "-jq1";
  EXPECT_EQ(a.PackFiles(nullptr, nullptr, "", {db_.string() + "/*.dat"}), 0x8001);
  EXPECT_EQ(a.OutputText(), "コマンドラインが正しくありません。(-jq1)\n");
  EXPECT_FALSE(fs::exists(root_ / "x.LZH"));
}

}  // namespace
}  // namespace tessary
