/*
 * Builds a throwaway database around the backup dialog and gives tests the means to see what a
 * backup or restore did to it. SetUp brings up the table engine first, since the table helpers
 * work through it, then fills db_ with tables and loose files. Open() hands the dialog the fake
 * host, a file-backed registry and the seams, while message boxes, pickers, help and shell calls
 * go to recording or scripted services held as members. Tests judge the outcome from the files, by
 * comparing two Snapshot results with Differences, or from the rows, through CaseNames and
 * RowCount. TearDown unloads the libraries and shuts the engine down before it deletes the folder.
 */
#pragma once
// The backup dialog in a test: a database folder with small case tables and a few other
// files, a backup directory, a registry, scripted boxes and pickers, the real archiver
// libraries, and a fake of the data module and the main window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDate>
#include <QString>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/backup/ArchiverDll.h"
#include "app/backup/Cab32.h"
#include "app/backup/Lha32.h"
#include "app/backup/TessBUF.h"
#include "app/backup/tests/ArchiverTestSupport.h"
#include "engine/components/Field.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANFieldDefs.h"
#include "engine/components/PELDANIndexDefs.h"
#include "engine/components/PELDANTable.h"
#include "engine/storage/DataEngine.h"
#include "platform/desktop/FilePicker.h"
#include "platform/desktop/ShellOpen.h"
#include "platform/help/Help.h"
#include "platform/settings/Registry.h"
#include "workbench/Messages.h"
#include "workbench/ServiceScope.h"
#include "workbench/core/ShellServices.h"

namespace tessary::backup_test {

using FT = peldan::TFieldType;

// Returns a table that is set up but not open; the caller opens and closes it. It has no owner
// object, so the unique_ptr alone deletes it.
inline std::unique_ptr<peldan::TPELDANTable> TableIn(const fs::path& folder,
                                                     const std::string& name) {
  auto t = std::make_unique<peldan::TPELDANTable>(nullptr);
  t->SetDatabaseName(folder.string() + "/");
  t->SetTableName(name);
  return t;
}

// Creates the table without rows. A row found in it later was therefore added by someone else,
// such as CreateCases.
inline void CreateCSConM(const fs::path& folder) {
  auto t = TableIn(folder, "CSConM");
  auto& f = t->FieldDefs();
  f.Clear();
  f.AddFieldDef("VER", FT::ftInteger, 0, true);
  f.AddFieldDef("CODE", FT::ftInteger, 0, true);
  f.AddFieldDef("PCNAME", FT::ftString, 40);
  t->IndexDefs().Clear();
  t->IndexDefs().AddIndexDef("", "VER;CODE", peldan::ixPrimary | peldan::ixUnique);
  t->CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
}

// The NAME of every case, in key order.
inline std::vector<std::string> CaseNames(const fs::path& folder) {
  auto t = TableIn(folder, "SinseiT13");
  t->Open();
  std::vector<std::string> names;
  for (t->First(); !t->Eof(); t->Next()) names.push_back(t->FieldByName("NAME")->AsString());
  t->Close();
  return names;
}

// Counts by walking the table from first to last, so the number reflects the rows that can be
// read.
inline int RowCount(const fs::path& folder, const std::string& table) {
  auto t = TableIn(folder, table);
  t->Open();
  int n = 0;
  for (t->First(); !t->Eof(); t->Next()) ++n;
  t->Close();
  return n;
}

// Every case gets the CODE 9999, and the unique key is CODE;SEQ, so seq alone must differ from the
// cases already there.
inline void AddCase(const fs::path& folder, int seq, const std::string& name) {
  auto t = TableIn(folder, "SinseiT13");
  t->Open();
  t->Append();
  t->FieldByName("CODE")->SetAsInteger(9999);
  t->FieldByName("SEQ")->SetAsInteger(seq);
  t->FieldByName("NAME")->SetAsString(name);
  t->Post();
  t->Close();
}

// A file that cannot be opened reads as an empty text, so check that it exists when the difference
// matters.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text is on disk when the function returns.
inline void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Every file of a folder with its contents.
inline std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  // Only the top level is read. A subfolder appears as "<dir>", so a change inside it goes
  // unnoticed.
  for (const auto& e : fs::directory_iterator(folder))
    out[e.path().filename().string()] = e.is_regular_file() ? ReadFile(e.path()) : "<dir>";
  return out;
}

// The files whose contents differ between two snapshots, the engine's lock file aside (the
// engine keeps its own records there).
inline std::vector<std::string> Differences(const std::map<std::string, std::string>& a,
                                            const std::map<std::string, std::string>& b) {
  // The name is asked of the engine, so this needs the component layer to be running.
  const std::string lock = peldan::GetEngine().LockFileName;
  std::vector<std::string> out;
  // This pass finds files that were changed or removed, the next one files that were added. No
  // name can turn up twice, since the second pass takes only names missing from a.
  for (const auto& [name, text] : a)
    if (name != lock && (!b.count(name) || b.at(name) != text)) out.push_back(name);
  for (const auto& [name, text] : b)
    if (name != lock && !a.count(name)) out.push_back(name);
  return out;
}

inline std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> out;
  // A missing folder gives an empty list instead of an exception.
  if (fs::exists(folder))
    for (const auto& e : fs::directory_iterator(folder))
      out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to be comparable with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// The data module and the main window as the dialog sees them.
class TFakeBackupHost : public IBackupHost {
 public:
  QString DBDir() override { return dbDir; }
  bool IsLanClient() override { return lanClient; }
  // Deletes the real table files and counts the call, so a test can check both the effect and the
  // number of calls.
  void DeleteCSConMTable() override {
    TableIn(dbDir.toStdString(), "CSConM")->DeleteTableFiles();
    ++deletes;
  }
  void CreateTables() override {
    // Thrown before anything is created or counted, so creates stays unchanged on this path.
    if (createFails) throw std::runtime_error("create failed");
    // An existing table is kept with its rows; only a missing one is built anew, and empty. The
    // call counts either way.
    if (!fs::exists(fs::path(dbDir.toStdString()) / "CSConM.dat"))
      CreateCSConM(dbDir.toStdString());
    ++creates;
  }
  // Rereads the names from disk, so caseList shows what the tables held at the last refresh and
  // stays empty until the first one.
  void RefreshCaseList() override { caseList = CaseNames(dbDir.toStdString()); }

  QString dbDir;
  bool lanClient = false;
  bool createFails = false;
  int deletes = 0, creates = 0;
  std::vector<std::string> caseList;
};

using TPickerScope = TServiceScope<IFilePicker, &SetFilePicker>;
using THelpScope = TServiceScope<IHelpService, &SetHelpService>;
using TShellOpenScope = TServiceScope<IShellOpen, &SetShellOpen>;

// Each service is declared directly before the scope that installs it. Members are destroyed in
// reverse order, so a scope goes before the service it refers to; keep the pairs in this order.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peldan::InitComponentLayer();
    // A library still loaded from an earlier test would be used in place of the one in the folder
    // set below.
    FreeLhaDll();
    FreeCabDll();
    root_ = MakeTempFolder();
    db_ = root_ / "data" / "db";
    bak_ = root_ / "bak";
    fs::create_directories(db_);
    fs::create_directories(bak_);
    // Both libraries are looked for in the folder that holds the LHA one.
    SetArchiverLibraryFolder(fs::path(UNLHA32_LIBRARY).parent_path().string());
    // RegKey is shared by the whole program, so its value is kept here and put back in TearDown.
    savedRegKey_ = RegKey;
    RegKey = "Software\\korv\\Tessary_2";
    registry_ = std::make_unique<TRegistry>(QString::fromStdString((root_ / "reg.reg").string()));
    // The dialog is given its database folder with a closing slash.
    host_.dbDir = QString::fromStdString(db_.string() + "/");
    // A fixed day, so that no result depends on when the tests run.
    seams_.Today = [] { return QDate(2024, 1, 5); };

    CreateCases(db_, {"case 0", "case 1", "case 2"});
    // Loose files next to the tables, for checking what a backup takes and what a restore leaves
    // alone. old.LZH holds plain text and is an archive by name only.
    WriteFile(db_ / "note.txt", "kept");
    WriteFile(db_ / "x.NET", "network");
    WriteFile(db_ / "old.LZH", "an archive");
    WriteFile(db_ / "DBCreate.ini", "[CREATE]");
  }
  void TearDown() override {
    FreeLhaDll();
    FreeCabDll();
    SetArchiverLibraryFolder("");
    RegKey = savedRegKey_;
    // The registry keeps its data in a file under root_, so it is closed before that folder is
    // removed.
    registry_.reset();
    peldan::ShutdownComponentLayer();
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the teardown.
    fs::remove_all(root_, ec);
  }

  static std::string LockName() { return peldan::GetEngine().LockFileName; }

  // Takes the folder as an argument, so a test can build a second database elsewhere with other
  // names.
  static void CreateCases(const fs::path& folder, const std::vector<std::string>& names) {
    auto t = TableIn(folder, "SinseiT13");
    auto& f = t->FieldDefs();
    f.Clear();
    f.AddFieldDef("CODE", FT::ftSmallint, 0, true);
    f.AddFieldDef("SEQ", FT::ftSmallint, 0, true);
    f.AddFieldDef("NAME", FT::ftString, 40);
    t->IndexDefs().Clear();
    t->IndexDefs().AddIndexDef("", "CODE;SEQ", peldan::ixPrimary | peldan::ixUnique);
    t->CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
    // SEQ is the position in the list: three names give the keys 9999;0, 9999;1 and 9999;2, so
    // reading in key order returns them as passed.
    for (size_t i = 0; i < names.size(); ++i) AddCase(folder, int(i), names[i]);
    // The history rows: a restore refuses a backup without them.
    auto rows = TableIn(folder, "SinseiT32");
    auto& r = rows->FieldDefs();
    r.Clear();
    r.AddFieldDef("CODE", FT::ftSmallint, 0, true);
    r.AddFieldDef("ROW", FT::ftSmallint, 0, true);
    rows->IndexDefs().Clear();
    rows->IndexDefs().AddIndexDef("", "CODE;ROW", peldan::ixPrimary | peldan::ixUnique);
    rows->CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
    CreateCSConM(folder);
    auto m = TableIn(folder, "CSConM");
    m->Open();
    m->Append();
    // One known row. CreateCSConM adds none, so this row tells the original table from one rebuilt
    // by the host.
    m->FieldByName("VER")->SetAsInteger(2);
    m->FieldByName("CODE")->SetAsInteger(7);
    m->Post();
    m->Close();
  }

  // Each call makes a new dialog on the same host and registry, so settings saved by one are there
  // for the next.
  std::unique_ptr<TTessBUF> Open() {
    return std::make_unique<TTessBUF>(host_, nullptr, registry_.get(), seams_);
  }
  QString Reg(const char* name) {
    return registry_
        ->ReadString(QString::fromStdString(RegKey) + QStringLiteral("\\BACKUP"),
                     QString::fromLatin1(name))
        .value_or(QStringLiteral("<none>"));
  }
  void SetReg(const char* name, const QString& value) {
    registry_->WriteString(QString::fromStdString(RegKey) + QStringLiteral("\\BACKUP"),
                           QString::fromLatin1(name), value);
  }
  static QString Q(const fs::path& p, const char* tail = "") {
    return QString::fromStdString(p.string() + tail);
  }

  // A backup through the dialog; the message shown last.
  QString Backup(const QString& folder, int kind = -1) {
    auto form = Open();
    form->DirName1Edit->setText(Q(bak_, "/"));
    form->FolderNameEdit->setText(folder);
    // The default of -1 leaves the archive type as the dialog opened with it. 0 picks LZH and any
    // higher number CAB, after ticking the box.
    if (kind >= 0) {
      form->CheckBox1->setChecked(true);
      (kind == 0 ? form->RadioItemLzh : form->RadioItemCab)->setChecked(true);
    }
    form->SaveBtnClick();
    return messages_.LastText();
  }

  fs::path root_, db_, bak_;
  TFakeBackupHost host_;
  TBackupSeams seams_;
  std::unique_ptr<TRegistry> registry_;
  TRecordingMessageService messages_;
  TMessageServiceScope messageScope_{messages_};
  TScriptedFilePicker picker_;
  TPickerScope pickerScope_{picker_};
  TRecordingHelpService help_;
  THelpScope helpScope_{help_};
  TRecordingShellOpen shell_;
  TShellOpenScope shellScope_{shell_};

 private:
  std::string savedRegKey_;
};

}  // namespace tessary::backup_test
