#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <cstdint>
#include <functional>

#include "app/backup/ArchiveFile.h"
#include "app/backup/tests/BackupFixture.h"
#include "engine/storage/EngineErrors.h"
#include "workbench/tests/FormHarness.h"

namespace tessary::backup_test {
namespace {

const QString kOverlap = QStringLiteral(
    "既存の引直計算ﾃﾞｰﾀﾍﾞｰｽと、指定したﾊﾞｯｸｱｯﾌﾟ先のﾃﾞｨﾚｸﾄﾘ\r\n及びﾌｫﾙﾀﾞ名が重複します。\r\n"
    "何れかを変更して下さい。");
const QString kNoSpace = QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ先のディスク容量が足りません。");
const QString kBackupFailed = QStringLiteral("ﾊﾞｯｸｱｯﾌﾟに失敗しました。\r\n");
const QString kArchiveRestoreFailed = QStringLiteral(
    "ﾊﾞｯｸｱｯﾌﾟの復元に失敗しました。\r\n復元には[UNLHA32.DLL]が必要です。\r\n"
    "[UNLHA32.DLL]を使用して、かつエラーが出る場合は、\r\n"
    "データベースファイルが破損している可能性があります。\r\n"
    "コルヴァンの引直計算サポートに修復を依頼して下さい。");
const QString kInUse = QStringLiteral(
    "他のパソコンがデータベースを使用中のため復元できません。\r\n"
    "全てのパソコンでテサリーを終了してから実行して下さい。");

constexpr uint64_t GiB = 1ull << 30;

bool HasTool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

TEST_F(BackupTest, OpeningShowsTheLastBackupAndTheDefaults) {
  const struct {
    const char* date;
    const char* label;
  } cases[] = {{nullptr, "なし"}, {"20231201", "2023/12/01"}, {"20231301", ""}};
  for (const auto& c : cases) {
    if (c.date) SetReg("DATE", QString::fromLatin1(c.date));
    auto form = Open();
    EXPECT_EQ(form->BackDateLabel->text(), QString::fromUtf8(c.label)) << c.label;
    EXPECT_EQ(form->FolderNameEdit->text(), QStringLiteral("BAK_I240105"));
    EXPECT_EQ(form->DirName1Edit->text(), Q(root_ / "data", "/"));
    EXPECT_EQ(form->DirName2Edit->text(), Q(root_ / "data", "/"));
    EXPECT_EQ(form->PageControl1->currentWidget(), form->BackUpTab);
    EXPECT_FALSE(form->RadioGroup1->isEnabled());
  }
  SetReg("BackDir", Q(bak_, "/"));
  SetReg("BackFld", QStringLiteral("BAK_I231201"));
  EXPECT_EQ(Open()->DirName2Edit->text(), Q(bak_, "/BAK_I231201/"));
}

TEST_F(BackupTest, FailedChecksWriteNothing) {
  const fs::path data = root_ / "data";
  const struct {
    QString dir, folder, message;
  } cases[] = {
      {QString(), QStringLiteral("B"), QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ先のﾃﾞｨﾚｸﾄﾘを入力して下さい。")},
      {Q(bak_), QString(), QStringLiteral("ﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞ名を入力して下さい。")},
      {Q(data, "/"), QStringLiteral("DB"), kOverlap},
      // The database folder below the target would move away with an overwrite.
      {Q(root_), QStringLiteral("data"), kOverlap},
      {Q(bak_), QStringLiteral("dra_temp"),
       QStringLiteral("引直計算ﾃﾝﾎﾟﾗﾘｰﾌｫﾙﾀﾞにﾊﾞｯｸｱｯﾌﾟすることはできません。")},
      {Q(root_ / "nowhere"), QStringLiteral("B"),
       QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ先のﾃﾞｨﾚｸﾄﾘが存在しません。")},
  };
  const auto before = Snapshot(db_);
  for (const auto& c : cases) {
    messages_.Clear();
    auto form = Open();
    form->DirName1Edit->setText(c.dir);
    form->FolderNameEdit->setText(c.folder);
    form->SaveBtnClick();
    ASSERT_EQ(messages_.Shown().size(), 1u) << c.message.toStdString();
    EXPECT_EQ(messages_.LastText(), c.message);
    EXPECT_EQ(messages_.Shown()[0].icon, TMsgIcon::Warning);
    EXPECT_TRUE(form->SaveBtn->isEnabled());
  }
  EXPECT_TRUE(Names(bak_).empty());
  EXPECT_EQ(Names(root_ / "data"), std::vector<std::string>{"db"});
  EXPECT_EQ(Differences(Snapshot(db_), before), std::vector<std::string>{});
  EXPECT_EQ(Reg("DATE"), QStringLiteral("<none>"));
}

TEST_F(BackupTest, FreeSpaceMustHoldTheFolderAndTwoMillionBytes) {
  const struct {
    uint64_t size, free;
    bool proceeds;
  } cases[] = {{1000, 1000 + 2000000, true},
               {1000, 1000 + 1999999, false},
               {5 * GiB, 6 * GiB, true},
               {5 * GiB, 4 * GiB, false}};
  int n = 0;
  for (const auto& c : cases) {
    messages_.Clear();
    seams_.FolderSize = [&](const QString&) { return c.size; };
    seams_.FreeBytes = [&](const QString&) { return std::optional<uint64_t>(c.free); };
    const QString folder = QStringLiteral("B%1").arg(n++);
    const QString last = Backup(folder);
    EXPECT_EQ(last == kNoSpace, !c.proceeds) << last.toStdString();
    EXPECT_EQ(fs::exists(bak_ / folder.toStdString()), c.proceeds);
  }
  // A volume that cannot tell its free space does not stop the backup.
  messages_.Clear();
  seams_.FreeBytes = [](const QString&) { return std::optional<uint64_t>(); };
  EXPECT_EQ(Backup(QStringLiteral("unknown")), QStringLiteral("保存が完了しました。"));
}

TEST_F(BackupTest, PlainBackupCopiesTheFolderAndOverwriteKeepsThePrevious) {
  fs::create_directories(bak_ / "DRA_TEMP");
  WriteFile(bak_ / "DRA_TEMP" / "older.txt", "older");
  fs::create_directories(bak_ / "BAK_I240105");
  WriteFile(bak_ / "BAK_I240105" / "previous.txt", "previous");

  messages_.Answer(TMsgResult::Ok);
  auto form = Open();
  form->DirName1Edit->setText(Q(bak_));  // without the trailing "/"
  form->SaveBtnClick();
  ASSERT_GE(messages_.Shown().size(), 2u) << messages_.LastText().toStdString();
  EXPECT_EQ(messages_.Shown()[0].text,
            QStringLiteral("BAK_I240105 ﾌｫﾙﾀﾞ は既に存在します。\r\n上書きしますか？"));
  EXPECT_EQ(messages_.Shown()[0].defaultButton, TMsgResult::Cancel) << "Enter keeps the backup";
  EXPECT_EQ(messages_.LastText(), QStringLiteral("保存が完了しました。"));
  EXPECT_EQ(messages_.Shown().back().icon, TMsgIcon::Information);

  EXPECT_EQ(Names(bak_ / "DRA_TEMP"), std::vector<std::string>{"previous.txt"});
  std::vector<std::string> expected;
  for (const std::string& name : Names(db_))
    if (name != "x.NET" && name != "DBCreate.ini" && name != LockName()) expected.push_back(name);
  ASSERT_TRUE(fs::exists(db_ / LockName()));
  EXPECT_EQ(Names(bak_ / "BAK_I240105"), expected) << "no .NET, lock file or DBCreate.ini";
  for (const std::string& name : expected)
    EXPECT_EQ(ReadFile(bak_ / "BAK_I240105" / name), ReadFile(db_ / name)) << name;

  EXPECT_EQ(Reg("DATE"), QStringLiteral("20240105"));
  EXPECT_EQ(Reg("BackDir"), Q(bak_));
  EXPECT_EQ(Reg("BackFld"), QStringLiteral("BAK_I240105"));
  EXPECT_EQ(form->BackDateLabel->text(), QStringLiteral("2024/01/05"));
  EXPECT_FALSE(form->Message1Label->isHidden());
  EXPECT_FALSE(form->SaveBtn->isEnabled());
  EXPECT_TRUE(form->BusyBar->isHidden());
  EXPECT_TRUE(form->PageControl1->isEnabled());
}

TEST_F(BackupTest, ArchiveBackupHoldsOnlyTheArchiveThatOtherToolsExtract) {
  const struct {
    int kind;
    const char* file;
    const char* tool;
    const char* extract;
  } cases[] = {{0, "BAK_I240105.LZH", "lha", "lha xq"},
               {1, "BAK_I240105.CAB", "cabextract", "cabextract -q"}};
  for (const auto& c : cases) {
    messages_.Clear();
    fs::remove_all(bak_ / "BAK_I240105");
    EXPECT_EQ(Backup(QStringLiteral("BAK_I240105"), c.kind),
              QStringLiteral("保存が完了しました。"));
    EXPECT_EQ(Names(bak_ / "BAK_I240105"), std::vector<std::string>{c.file});
    if (!HasTool(c.tool)) continue;
    const fs::path out = root_ / c.tool;
    fs::create_directories(out);
    ASSERT_EQ(std::system(("cd " + Quoted(out) + " && " + c.extract + " " +
                           Quoted(bak_ / "BAK_I240105" / c.file) + " >/dev/null")
                              .c_str()),
              0);
    EXPECT_EQ(Names(out),
              (std::vector<std::string>{"CSConM.dat", "CSConM.idx", "SinseiT13.dat",
                                        "SinseiT13.idx", "SinseiT32.dat", "SinseiT32.idx"}));
    for (const std::string& name : Names(out))
      EXPECT_EQ(ReadFile(out / name), ReadFile(db_ / name)) << c.tool << " " << name;
  }
}

TEST_F(BackupTest, AFailedBackupKeepsTheDateOfTheLastOne) {
  SetReg("DATE", QStringLiteral("20231201"));
  const fs::path empty = root_ / "nolibs";
  fs::create_directories(empty);
  const struct {
    int kind;
    bool noLibraries;
    const char* reason;
  } cases[] = {{0, true, "UNLHA32.DLL"}, {1, true, "CAB32.DLL"}, {-1, false, "note.txt"}};
  int n = 0;
  for (const auto& c : cases) {
    messages_.Clear();
    FreeLhaDll();
    FreeCabDll();
    SetArchiverLibraryFolder(c.noLibraries ? empty.string()
                                           : fs::path(UNLHA32_LIBRARY).parent_path().string());
    seams_.Fail = [&](TBackupStep s) { return !c.noLibraries && s == TBackupStep::CopyToBackup; };
    if (!c.noLibraries) fs::permissions(db_ / "note.txt", fs::perms::none);
    const QString last = Backup(QStringLiteral("F%1").arg(n++), c.kind);
    EXPECT_TRUE(last.startsWith(kBackupFailed)) << last.toStdString();
    EXPECT_GT(last.size(), kBackupFailed.size()) << "the reason follows";
    EXPECT_EQ(Reg("DATE"), QStringLiteral("20231201"));
  }
  fs::permissions(db_ / "note.txt", fs::perms::owner_all);
}

// Backup, change the database, restore: the cases of the backup come back.
class RestoreTest : public BackupTest {
 protected:
  void ChangeDatabase() {
    AddCase(db_, 7, "added later");
    fs::remove(db_ / "old.LZH");
    host_.caseList.clear();
  }
  std::unique_ptr<TTessBUF> RestoreForm(const QString& text, bool archive) {
    auto form = Open();
    form->PageControl1->setCurrentWidget(form->OpenTab);
    form->DirName2Edit->setText(text);
    form->CheckBox2->setChecked(archive);
    form->CheckBox2Click();
    return form;
  }
  const std::vector<std::string> original_ = {"case 0", "case 1", "case 2"};
};

TEST_F(RestoreTest, FolderRestoreBringsBackTheCasesAndEmptiesTheMachineList) {
  ASSERT_EQ(Backup(QStringLiteral("BAK_I240105")), QStringLiteral("保存が完了しました。"));
  ChangeDatabase();
  const std::string setupLock = ReadFile(db_ / "DBCreate.ini");
  messages_.Clear();
  messages_.Answer(TMsgResult::Ok);
  auto form = RestoreForm(Q(bak_, "/BAK_I240105"), false);
  EXPECT_TRUE(form->OpenBtn->isEnabled());
  form->OpenBtnClick();
  EXPECT_EQ(messages_.LastText(), QStringLiteral("復元が完了しました。"));
  EXPECT_EQ(form->result(), QDialog::Accepted);
  EXPECT_EQ(CaseNames(db_), original_);
  EXPECT_EQ(host_.caseList, original_);
  EXPECT_EQ(RowCount(db_, "CSConM"), 0);
  EXPECT_EQ(host_.deletes, 1);
  EXPECT_FALSE(fs::exists(db_ / "old.LZH")) << "a folder restore copies no archive";
  EXPECT_EQ(ReadFile(db_ / "DBCreate.ini"), setupLock);
  EXPECT_FALSE(fs::exists(root_ / "data" / "DRA_TEMP"));
}

TEST_F(RestoreTest, ACabBackupRestoresThroughItsLibrary) {
  ASSERT_EQ(Backup(QStringLiteral("BAK_I240105"), 1), QStringLiteral("保存が完了しました。"));
  ChangeDatabase();
  messages_.Clear();
  auto form = RestoreForm(Q(bak_, "/BAK_I240105/BAK_I240105.CAB"), true);
  ASSERT_TRUE(form->OpenBtn->isEnabled());
  form->OpenBtnClick();
  EXPECT_EQ(messages_.LastText(), QStringLiteral("復元が完了しました。"));
  EXPECT_EQ(CaseNames(db_), original_);
  EXPECT_EQ(Names(root_ / "data"), std::vector<std::string>{"db"});
}

TEST_F(RestoreTest, ArchiveRestoreFindsTheArchiveInItsFolder) {
  ASSERT_EQ(Backup(QStringLiteral("BAK_I240105"), 0), QStringLiteral("保存が完了しました。"));
  ChangeDatabase();
  messages_.Clear();
  auto form = RestoreForm(Q(bak_, "/BAK_I240105/"), true);
  EXPECT_EQ(form->DirName2Edit->text(), Q(bak_, "/BAK_I240105/BAK_I240105.LZH"));
  EXPECT_EQ(form->DirName2Edit->toolTip(), form->DirName2Edit->text());
  ASSERT_TRUE(form->OpenBtn->isEnabled());
  form->OpenBtnClick();
  EXPECT_EQ(messages_.LastText(), QStringLiteral("復元が完了しました。"));
  EXPECT_EQ(form->result(), QDialog::Accepted);
  EXPECT_EQ(CaseNames(db_), original_);
  EXPECT_EQ(RowCount(db_, "CSConM"), 0);
  EXPECT_TRUE(fs::exists(db_ / "x.NET"));
  std::vector<std::string> left = Names(root_ / "data");
  EXPECT_EQ(left, std::vector<std::string>{"db"}) << "no staging or temporary folder remains";

  // Without the archive in the folder the button stays off.
  auto other = RestoreForm(Q(root_ / "data", "/"), true);
  EXPECT_FALSE(other->OpenBtn->isEnabled());
  EXPECT_EQ(other->DirName2Edit->text(), Q(root_ / "data", "/"));
}

TEST_F(RestoreTest, FailedCopyBackKeepsTheSavedFilesAndNamesThem) {
  ASSERT_EQ(Backup(QStringLiteral("BAK_I240105")), QStringLiteral("保存が完了しました。"));
  ChangeDatabase();
  const auto before = Snapshot(db_);
  const std::string temp = (root_ / "data" / "DRA_TEMP").string() + "/";
  const struct { bool copyBackFails; } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    messages_.Clear();
    messages_.Answer(TMsgResult::Ok);
    seams_.Fail = [&](TBackupStep s) {
      return s == TBackupStep::CopyIntoDatabase || (c.copyBackFails && s == TBackupStep::CopyBack);
    };
    auto form = RestoreForm(Q(bak_, "/BAK_I240105/"), false);
    form->OpenBtnClick();
    QString expected = QStringLiteral("ﾊﾞｯｸｱｯﾌﾟの復元に失敗しました。");
    if (c.copyBackFails)
      expected += QStringLiteral("\r\n元のデータは「%1」に残しています。")
                      .arg(QString::fromStdString(temp));
    EXPECT_EQ(messages_.LastText(), expected);
    EXPECT_EQ(form->result(), QDialog::Rejected);
    EXPECT_EQ(fs::exists(temp), c.copyBackFails);
    if (c.copyBackFails) {
      auto saved = Snapshot(temp);
      for (const auto& [name, text] : before)
        if (name != "DBCreate.ini" && name != "x.NET" && name != LockName()) {
          EXPECT_TRUE(saved[name] == text) << name;
        }
    } else {
      EXPECT_EQ(Differences(Snapshot(db_), before), std::vector<std::string>{});
    }
  }
  // The next restore leaves that folder alone and changes nothing.
  const auto saved = Snapshot(temp);
  const auto now = Snapshot(db_);
  messages_.Clear();
  messages_.Answer(TMsgResult::Ok);
  seams_.Fail = nullptr;
  RestoreForm(Q(bak_, "/BAK_I240105/"), false)->OpenBtnClick();
  EXPECT_TRUE(messages_.LastText().contains(QString::fromStdString(temp)));
  EXPECT_EQ(Differences(Snapshot(temp), saved), std::vector<std::string>{});
  EXPECT_EQ(Differences(Snapshot(db_), now), std::vector<std::string>{});
}

TEST_F(RestoreTest, RefusedRestoresChangeNothing) {
  ASSERT_EQ(Backup(QStringLiteral("BAK_I240105")), QStringLiteral("保存が完了しました。"));
  const auto before = Snapshot(db_);
  const fs::path data = root_ / "data";
  fs::create_directories(data / "DRA_TEMP" / "x");
  WriteFile(data / "DRA_TEMP" / "x" / "SinseiT13.dat", "t");
  fs::create_directories(bak_ / "empty");
  const struct {
    QString text, message;
    bool lan;
  } cases[] = {
      {QString(), QStringLiteral("復元するﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞを入力して下さい。"), false},
      {Q(bak_, "/empty"), QStringLiteral("指定されたﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞにはＤＢファイルがありません。"),
       false},
      {Q(db_),
       QStringLiteral("既存の引直計算ﾃﾞｰﾀﾍﾞｰｽと、復元するﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞが重複します。\r\n"
                      "このﾌｫﾙﾀﾞを復元することはできません。"),
       false},
      {Q(data, "/DRA_TEMP/x"), QStringLiteral("引直計算ﾃﾝﾎﾟﾗﾘｰﾌｫﾙﾀﾞから復元することはできません。"),
       false},
      {Q(bak_, "/BAK_I240105"), QStringLiteral("データの復元はサーバー機で行って下さい。"), true},
  };
  for (const auto& c : cases) {
    messages_.Clear();
    host_.lanClient = c.lan;
    auto form = RestoreForm(c.text, false);
    form->OpenBtn->setEnabled(true);
    form->OpenBtnClick();
    EXPECT_EQ(messages_.LastText(), c.message);
    EXPECT_EQ(messages_.Shown().size(), 1u);
  }
  // Cancelled at the question.
  host_.lanClient = false;
  messages_.Clear();
  messages_.Answer(TMsgResult::Cancel);
  RestoreForm(Q(bak_, "/BAK_I240105"), false)->OpenBtnClick();
  EXPECT_EQ(messages_.Shown().size(), 1u);
  EXPECT_EQ(Differences(Snapshot(db_), before), std::vector<std::string>{});
  EXPECT_EQ(host_.creates, 0);
}

// Writes a level-0 LZH archive of stored entries, names as given.
void WriteStoredLzh(const fs::path& file,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
  auto crc16 = [](const std::string& data) {
    uint16_t crc = 0;
    for (unsigned char ch : data) {
      crc ^= ch;
      for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
  };
  std::string out;
  for (const auto& [name, data] : entries) {
    std::string h;
    h += "-lh0-";
    auto le32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) h += char(v >> (8 * i));
    };
    le32(uint32_t(data.size()));
    le32(uint32_t(data.size()));
    le32(0x58210000);  // a DOS time in 2024
    h += char(0x20);
    h += char(0);
    h += char(name.size());
    h += name;
    const uint16_t crc = crc16(data);
    h += char(crc & 0xff);
    h += char(crc >> 8);
    unsigned sum = 0;
    for (unsigned char ch : h) sum += ch;
    out += char(h.size());
    out += char(sum & 0xff);
    out += h;
    out += data;
  }
  out += char(0);
  WriteFile(file, out);
}

// Each crafted restore is refused with its own reason, before the database folder changes and
// without leaving a staging folder.
TEST_F(RestoreTest, CraftedBackupsAreRefusedWithTheirReason) {
  using TEntries = std::vector<std::pair<std::string, std::string>>;
  TEntries tables;
  for (const char* name :
       {"SinseiT13.dat", "SinseiT13.idx", "SinseiT32.dat", "SinseiT32.idx", "CSConM.dat"})
    tables.push_back({name, ReadFile(db_ / name)});
  auto with = [&](TEntries extra) {
    TEntries all = tables;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // A ceiling of 1 MiB and an index file grown by 2 MiB of zeros, packed by a real backup of
  // each kind: the bomb in small.
  registry_->WriteInteger(QString::fromStdString(RegKey) + QStringLiteral("\\BACKUP"),
                          QStringLiteral("RestoreLimitMB"), 1);
  const std::string index = ReadFile(db_ / "SinseiT13.idx");
  WriteFile(db_ / "SinseiT13.idx", index + std::string(2 << 20, '\0'));
  ASSERT_EQ(Backup(QStringLiteral("BOMB_L"), 0), QStringLiteral("保存が完了しました。"));
  ASSERT_EQ(Backup(QStringLiteral("BOMB_C"), 1), QStringLiteral("保存が完了しました。"));
  WriteFile(db_ / "SinseiT13.idx", index);
  std::string damaged = tables[2].second;  // the header of SinseiT32
  for (size_t i = 0; i < 64 && i < damaged.size(); ++i) damaged[i] = char(~damaged[i]);

  struct Case {
    std::string what;
    std::function<fs::path()> make;
    QString reason;
  };
  std::vector<Case> cases;
  // Cut at each entry boundary: whole headers, no end mark.
  for (size_t n = 1; n <= tables.size(); ++n)
    cases.push_back({"cut after " + std::to_string(n),
                     [&, n] {
                       const fs::path a = bak_ / "cut.LZH";
                       WriteStoredLzh(a, TEntries(tables.begin(), tables.begin() + long(n)));
                       fs::resize_file(a, fs::file_size(a) - 1);
                       return a;
                     },
                     QStringLiteral("書庫が壊れています。")});
  const struct {
    const char* what;
    TEntries entries;
    QString reason;
  } lzh[] = {
      {"only SinseiT13", TEntries(tables.begin(), tables.begin() + 2),
       QStringLiteral("ﾊﾞｯｸｱｯﾌﾟに必要なファイルがありません。(SinseiT32.dat)")},
      {"an extra file", with({{"run.sh", "#!/bin/sh"}}),
       QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ以外のファイルが含まれています。(run.sh)")},
      {"a table twice", with({{"SINSEIT13.DAT", tables[0].second}}),
       QStringLiteral("同じ名前のファイルが重複しています。")},
      {"traversal", with({{"../x.dat", "outside"}}),
       QStringLiteral("安全に展開できないファイルです。(../x.dat)")},
      {"control characters", with({{"a\x1b[2J\nb.dat", "x"}}),
       QStringLiteral("安全に展開できないファイルです。")},
      {"damaged table header",
       {tables[0], tables[1], {"SinseiT32.dat", damaged}, tables[3], tables[4]},
       QStringLiteral("ﾃｰﾌﾞﾙ【SinseiT32】が破損しています。")},
  };
  // A BLOB file of blanks beside the program's own backup: no table has BLOB fields, so no sound
  // backup holds one, whatever its size.
  for (const char* table : {"SinseiT13", "SinseiT32", "CSConM", "Opcfg"}) {
    const std::string name = std::string(table) + ".blb";
    cases.push_back({"a BLOB file " + name,
                     [&, name] {
                       const fs::path a = bak_ / "blob.LZH";
                       WriteStoredLzh(a, with({{name, std::string(1 << 16, ' ')}}));
                       return a;
                     },
                     QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ以外のファイルが含まれています。(%1)")
                         .arg(QString::fromStdString(name))});
  }
  for (const auto& c : lzh)
    cases.push_back({c.what,
                     [&] {
                       const fs::path a = bak_ / "crafted.LZH";
                       WriteStoredLzh(a, c.entries);
                       return a;
                     },
                     c.reason});
  cases.push_back({"10,000 extra files",
                   [&] {
                     TEntries many = tables;
                     for (int i = 0; i < 10000; ++i)
                       many.push_back({"j" + std::to_string(i) + ".dat", "j"});
                     const fs::path a = bak_ / "many.LZH";
                     WriteStoredLzh(a, many);
                     return a;
                   },
                   QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ以外のファイルが含まれています。(j0.dat)")});
  cases.push_back({"not an archive",
                   [&] {
                     WriteFile(bak_ / "junk.LZH", "not an archive at all");
                     return bak_ / "junk.LZH";
                   },
                   QStringLiteral("書庫が壊れています。")});
  for (const char* bomb : {"BOMB_L/BOMB_L.LZH", "BOMB_C/BOMB_C.CAB"})
    cases.push_back({bomb, [&, bomb] { return bak_ / bomb; },
                     QStringLiteral("展開するサイズが上限を超えています。")});

  const auto before = Snapshot(db_);
  for (const Case& c : cases) {
    messages_.Clear();
    auto form = RestoreForm(Q(c.make()), true);
    ASSERT_TRUE(form->OpenBtn->isEnabled()) << c.what;
    form->OpenBtnClick();
    const QString shown = messages_.LastText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("ﾊﾞｯｸｱｯﾌﾟの復元に失敗しました。\r\n")))
        << c.what << ": " << shown.toStdString();
    EXPECT_TRUE(shown.contains(c.reason)) << c.what << ": " << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("UNLHA32.DLL"))) << c.what;
    EXPECT_EQ(form->result(), QDialog::Rejected);
    EXPECT_EQ(Differences(Snapshot(db_), before), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(Names(root_ / "data"), std::vector<std::string>{"db"}) << c.what;
    EXPECT_FALSE(fs::exists(root_ / "x.dat"));
    EXPECT_FALSE(fs::exists(bak_ / "x.dat"));
  }

  // The library's message about itself only when it is really missing.
  FreeLhaDll();
  SetArchiverLibraryFolder((root_ / "nowhere").string());
  messages_.Clear();
  auto form = RestoreForm(Q(bak_, "/BOMB_L/BOMB_L.LZH"), true);
  form->OpenBtnClick();
  EXPECT_EQ(messages_.LastText(), kArchiveRestoreFailed);
  EXPECT_EQ(Differences(Snapshot(db_), before), std::vector<std::string>{});
}

// The folder restore takes the same files under the same limits: the table files only, all of
// the required ones, sound, within the ceiling.
TEST_F(RestoreTest, FolderRestoreTakesOnlyWholeSoundBackups) {
  ASSERT_EQ(Backup(QStringLiteral("BAK_I240105")), QStringLiteral("保存が完了しました。"));
  const fs::path good = bak_ / "BAK_I240105";
  ASSERT_TRUE(fs::exists(good / "note.txt")) << "a plain backup copies other files too";
  const auto before = Snapshot(db_);
  const struct {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    QString reason;
  } cases[] = {
      {"no history rows", [](const fs::path& f) { fs::remove(f / "SinseiT32.idx"); },
       QStringLiteral("ﾊﾞｯｸｱｯﾌﾟに必要なファイルがありません。(SinseiT32.idx)")},
      {"damaged table",
       [](const fs::path& f) {
         std::string t = ReadFile(f / "CSConM.dat");
         for (size_t i = 0; i < 64; ++i) t[i] = char(~t[i]);
         WriteFile(f / "CSConM.dat", t);
       },
       QStringLiteral("ﾃｰﾌﾞﾙ【CSConM】が破損しています。")},
      // Opens cleanly: only the verify finds it.
      {"a byte of the last case flipped",
       [](const fs::path& f) {
         std::string t = ReadFile(f / "SinseiT13.dat");
         const auto U16 = [&](size_t at) {
           return size_t(uint8_t(t[at]) | uint8_t(t[at + 1]) << 8);
         };
         const size_t length = U16(45), first = 512 + U16(47) * 768;
         size_t last = t.size() - length;
         while (last > first && t[last] != 0) last -= length;  // the last record in use
         ASSERT_GE(last, first) << "no case to damage";
         t[last + 12] = char(t[last + 12] ^ 0x5A);  // within its checksum
         WriteFile(f / "SinseiT13.dat", t);
       },
       QStringLiteral("ﾃｰﾌﾞﾙ【SinseiT13】が破損しています。")},
      {"past the ceiling",
       [&](const fs::path& f) {
         fs::resize_file(f / "SinseiT13.idx", fs::file_size(f / "SinseiT13.idx") + (1 << 20));
         registry_->WriteInteger(QString::fromStdString(RegKey) + QStringLiteral("\\BACKUP"),
                                 QStringLiteral("RestoreLimitMB"), 1);
       },
       QStringLiteral("上限 1048576 バイト")},
      {"no room",
       [&](const fs::path&) {
         seams_.FreeBytes = [](const QString&) { return std::optional<uint64_t>(1000); };
       },
       QStringLiteral("ディスク容量が足りません。")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path copy = bak_ / ("BAK_" + std::to_string(n++));
    fs::copy(good, copy);
    c.spoil(copy);
    messages_.Clear();
    messages_.Answer(TMsgResult::Ok);
    auto form = RestoreForm(Q(copy, "/"), false);
    form->OpenBtnClick();
    EXPECT_TRUE(messages_.LastText().contains(c.reason))
        << c.what << ": " << messages_.LastText().toStdString();
    EXPECT_EQ(Differences(Snapshot(db_), before), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(Names(root_ / "data"), std::vector<std::string>{"db"}) << c.what;
  }
  // A sound one brings the tables alone: the other files of the backup stay out, and so does a
  // BLOB file, which none of the tables has.
  seams_.FreeBytes = nullptr;
  ChangeDatabase();
  fs::remove(db_ / "note.txt");
  WriteFile(good / "Opcfg.blb", std::string(4096, ' '));
  messages_.Clear();
  messages_.Answer(TMsgResult::Ok);
  RestoreForm(Q(good, "/"), false)->OpenBtnClick();
  EXPECT_EQ(messages_.LastText(), QStringLiteral("復元が完了しました。"));
  EXPECT_EQ(CaseNames(db_), original_);
  EXPECT_FALSE(fs::exists(db_ / "note.txt"));
  EXPECT_FALSE(fs::exists(db_ / "Opcfg.blb"));
}

// A child process that holds SinseiT13 open until told to go.
class THolder {
 public:
  explicit THolder(const fs::path& db, bool write) {
    if (pipe(toChild_) != 0 || pipe(toParent_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild_[1]);
      close(toParent_[0]);
      int code = 0;
      try {
        if (!write) {
          auto t = TableIn(db, "SinseiT13");
          t->Open();
          Signal(1);
          Wait();
          t->Close();
        } else {
          // Writes rows while the parent backs up: each write waits out the backup's lock
          // (the engine retries for many seconds by default).
          for (int i = 0; i < 200; ++i) {
            AddCase(db, 100 + i, "written " + std::to_string(i));
            if (i == 0) Signal(1);
          }
        }
      } catch (const std::exception& e) {
        code = 3;
      }
      _exit(code);
    }
    close(toChild_[0]);
    close(toParent_[1]);
    int v = 0;
    if (read(toParent_[0], &v, sizeof v) != sizeof v) v = -1;
    ready_ = v == 1;
  }
  ~THolder() { Finish(); }
  bool Ready() const { return ready_; }
  // Lets the child go; its exit code.
  int Finish() {
    if (pid_ <= 0) return status_;
    int go = 1;
    // A writer child reads nothing and may be gone already: no SIGPIPE for the test.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    (void)!write(toChild_[1], &go, sizeof go);
    sigaction(SIGPIPE, &previous, nullptr);
    close(toChild_[1]);
    close(toParent_[0]);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    return status_;
  }

 private:
  void Signal(int v) { (void)!::write(toParent_[1], &v, sizeof v); }
  void Wait() {
    int v = 0;
    (void)!read(toChild_[0], &v, sizeof v);
  }
  int toChild_[2] = {-1, -1}, toParent_[2] = {-1, -1};
  pid_t pid_ = -1;
  int status_ = -1;
  bool ready_ = false;
};

TEST_F(RestoreTest, ATableInUseElsewhereStopsTheRestore) {
  ASSERT_EQ(Backup(QStringLiteral("BAK_I240105"), 0), QStringLiteral("保存が完了しました。"));
  ASSERT_EQ(Backup(QStringLiteral("plain")), QStringLiteral("保存が完了しました。"));
  ChangeDatabase();
  const auto before = Snapshot(db_);
  peldan::ShutdownComponentLayer();
  peldan::InitComponentLayer();
  THolder holder(db_, false);
  ASSERT_TRUE(holder.Ready());
  for (bool archive : {false, true}) {
    messages_.Clear();
    messages_.Answer(TMsgResult::Ok);
    auto form = RestoreForm(Q(bak_, archive ? "/BAK_I240105/" : "/plain/"), archive);
    ASSERT_TRUE(form->OpenBtn->isEnabled());
    form->OpenBtnClick();
    EXPECT_EQ(messages_.LastText(), kInUse) << archive;
    EXPECT_EQ(Differences(Snapshot(db_), before), std::vector<std::string>{}) << archive;
    EXPECT_EQ(Names(root_ / "data"), std::vector<std::string>{"db"});
  }
  EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(BackupTest, AWriterInAnotherProcessWaitsForTheBackup) {
  // Lock files opened before the fork would be shared with the child, and so would their
  // locks: the component layer starts afresh so that both sides open their own.
  peldan::ShutdownComponentLayer();
  peldan::InitComponentLayer();
  THolder writer(db_, true);
  ASSERT_TRUE(writer.Ready());
  EXPECT_EQ(Backup(QStringLiteral("BAK_I240105")), QStringLiteral("保存が完了しました。"));
  EXPECT_EQ(writer.Finish(), 0) << "every write succeeded";
  // The copy is whole: its tables open and read to the end.
  const fs::path copy = bak_ / "BAK_I240105";
  const auto names = CaseNames(copy);
  EXPECT_GE(names.size(), 4u);
  auto t = TableIn(copy, "SinseiT13");
  t->Open();
  EXPECT_EQ(t->RecordCount(), int(names.size()));
  t->Close();
  EXPECT_EQ(CaseNames(db_).size(), 203u);
}

TEST_F(BackupTest, TheDialogDrivenLikeAUser) {
  auto form = Open();
  test::ShowOffscreen(*form);
  // Pickers fill the directory and the restore folder.
  picker_.Answer(Q(bak_));
  test::Click(*form, QStringLiteral("Browse1Btn"));
  EXPECT_EQ(form->DirName1Edit->text(), Q(bak_, "/"));
  test::Click(*form, QStringLiteral("CheckBox1"));
  EXPECT_TRUE(form->RadioGroup1->isEnabled());
  test::Click(*form, QStringLiteral("RadioItemCab"));
  EXPECT_TRUE(form->Label2->text().contains(QStringLiteral("【CAB32.DLL】")));
  EXPECT_TRUE(form->Label4->text().contains(QStringLiteral("「BAK****.CAB」")));
  test::Click(*form, QStringLiteral("RadioItemLzh"));
  test::Click(*form, QStringLiteral("SaveBtn"));
  EXPECT_EQ(messages_.LastText(), QStringLiteral("保存が完了しました。"));
  EXPECT_EQ(Names(bak_ / "BAK_I240105"), std::vector<std::string>{"BAK_I240105.LZH"});

  test::Click(*form, QStringLiteral("SBHint"));
  form->PageControl1->setCurrentWidget(form->OpenTab);
  test::Click(*form, QStringLiteral("SBHint"));
  EXPECT_EQ(help_.calls,
            (std::vector<QString>{QStringLiteral("context 70"), QStringLiteral("context 98")}));

  picker_.Answer(Q(bak_ / "BAK_I240105"));
  test::Click(*form, QStringLiteral("Browse2Btn"));
  EXPECT_EQ(form->DirName2Edit->text(), Q(bak_, "/BAK_I240105/"));
  EXPECT_FALSE(form->OpenBtn->isEnabled()) << "no tables in an archive backup's folder";
  test::Click(*form, QStringLiteral("CheckBox2"));
  EXPECT_TRUE(form->OpenBtn->isEnabled());
  picker_.Answer(Q(bak_ / "BAK_I240105" / "BAK_I240105.LZH"));
  test::Click(*form, QStringLiteral("Browse2Btn"));
  EXPECT_EQ(picker_.Questions().back().kind, QStringLiteral("file"));
  EXPECT_TRUE(form->OpenBtn->isEnabled());

  // Enter and Down move on, Up back; nothing else happens.
  test::FocusOn(form->CheckBox2);
  test::Key(form->CheckBox2, Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), form->DirName2Edit);
  test::Key(form->DirName2Edit, Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget(), form->CheckBox2);
  test::Key(form->CheckBox2, Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), form->DirName2Edit);
  test::Key(form->DirName2Edit, Qt::Key_F1);
  EXPECT_TRUE(form->isVisible());

  QTest::mouseClick(form->Edit1, Qt::LeftButton);
  ASSERT_EQ(shell_.urls.size(), 1u);
  EXPECT_EQ(shell_.urls[0].scheme(), QStringLiteral("mailto"));
  EXPECT_TRUE(shell_.urls[0].toString().contains(QStringLiteral("subject=【重要】データ修復依頼")));
  // No mail program: the user is told.
  shell_.result = false;
  messages_.Clear();
  QTest::mouseClick(form->Edit1, Qt::LeftButton);
  EXPECT_EQ(messages_.LastText(), QString::fromUtf8(kMailerFailed));
  shell_.result = true;

  messages_.Clear();
  test::Click(*form, QStringLiteral("OpenBtn"));
  EXPECT_EQ(messages_.LastText(), QStringLiteral("復元が完了しました。"));
  EXPECT_FALSE(form->isVisible());
}

TEST_F(BackupTest, Picture) {
  auto form = Open();
  test::ShowOffscreen(*form);
  form->CheckBox1->setChecked(true);
  form->CheckBox1Click();
  const char* tmp = std::getenv("TESSARY_TEST_TMP");
  const fs::path dir = tmp && *tmp ? fs::path(tmp) : fs::temp_directory_path();
  fs::create_directories(dir);
  const QImage image = test::Grab(*form);
  EXPECT_EQ(image.width(), 463 * image.devicePixelRatio());
  image.save(QString::fromStdString((dir / "TessBUF.png").string()));
  form->PageControl1->setCurrentWidget(form->OpenTab);
  test::Grab(*form).save(QString::fromStdString((dir / "TessBUF-restore.png").string()));
}

}  // namespace
}  // namespace tessary::backup_test
