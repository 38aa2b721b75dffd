/*
 * Damages the files of two small tables on disk, or has a second process hold one of them, and
 * checks what RepairDamagedTable and SetAsideDamagedTable report and leave in the folder. The
 * fixture builds the tables through the component layer; the tests then read and change the files
 * directly, which needs the tables closed again. Sound looks at a table at cursor level, below the
 * components, so that a repair's own report is not the only evidence.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <filesystem>
#include <string>

#include "app/DamagedTables.h"
#include "engine/components/Field.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANTable.h"
#include "engine/components/Variant.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/PhysicalFile.h"
#include "engine/support/tests/OSTestSupport.h"

namespace tessary {
namespace {

using peldan::TFieldType;

// A disk that takes the writes to index files and keeps none of them, for its lifetime.
class TIndexWritesLost : public peldan::TFileFactory {
 public:
  // The factory in place before is remembered and put back by the destructor, so these objects
  // have to end in the reverse order of their making.
  TIndexWritesLost() : previous_(peldan::GetFileTable().SetFactory(this)) {}
  ~TIndexWritesLost() override { peldan::GetFileTable().SetFactory(previous_); }
  std::shared_ptr<peldan::TBaseFile> MakeFile(const std::string& Name, bool InMemory) override {
    // In-memory files and names that do not end in lower-case ".idx" get the ordinary file, so
    // table data still reaches the disk.
    if (InMemory || !QString::fromStdString(Name).endsWith(QStringLiteral(".idx")))
      return TFileFactory::MakeFile(Name, InMemory);
    return std::make_shared<TLostFile>(Name);
  }

 private:
  struct TLostFile : peldan::TPhysicalFile {
    using TPhysicalFile::TPhysicalFile;
    // Reporting the full Count makes the write look successful to the engine. Only Write is
    // replaced: reads still return what the disk holds, here the old damage.
    int64_t Write(uint32_t, const void*, uint32_t Count) override { return Count; }
  };
  peldan::TFileFactory* previous_;
};

// Two of the program's tables, cut down to their keys and a name: five cases, three rows each.
class DamagedTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peldan::InitComponentLayer();
    database = std::make_unique<peldan::TPELDANDatabase>(nullptr);
    database->SetDatabaseName("PELDANDatabase1");
    database->SetDirectory(dir.Path());
    // Folder() dereferences this component's handle, so the database has to be open before a test
    // calls it.
    database->Open();
    Create("SinseiT13", false);
    Create("SinseiT32", true);
  }
  void TearDown() override {
    // The database component goes before the layer it runs on is shut down.
    database.reset();
    peldan::ShutdownComponentLayer();
  }

  std::unique_ptr<peldan::TPELDANTable> Table(const std::string& Name) {
    auto T = std::make_unique<peldan::TPELDANTable>(nullptr);
    T->SetDatabaseName("PELDANDatabase1");
    T->SetTableName(Name + ".dat");
    return T;
  }
  // With Rows the unique key gets SEQNO as its third column; without it the three rows of one case
  // would share the key CODE;SEQ and the second would be refused.
  void Define(peldan::TPELDANTable& T, bool Rows) {
    auto& F = T.FieldDefs();
    F.AddFieldDef("CODE", TFieldType::ftSmallint, 0, true);
    F.AddFieldDef("SEQ", TFieldType::ftSmallint, 0, true);
    if (Rows) F.AddFieldDef("SEQNO", TFieldType::ftSmallint, 0, true);
    F.AddFieldDef("NAME", TFieldType::ftString, 40);
    T.IndexDefs().AddIndexDef("", Rows ? "CODE;SEQ;SEQNO" : "CODE;SEQ",
                              peldan::ixPrimary | peldan::ixUnique);
  }
  void Create(const std::string& Name, bool Rows) {
    auto T = Table(Name);
    Define(*T, Rows);
    T->CreateTableFromDefs(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "");
    T->Open();
    // SinseiT13 gets 5 rows and SinseiT32 gets 15. NAME spells out table and key, as in "SinseiT32
    // 4/2", so a lost or misplaced row shows in the text.
    for (int Seq = 0; Seq < 5; ++Seq)
      for (int No = 0; No < (Rows ? 3 : 1); ++No) {
        T->Append();
        T->FieldByName("CODE")->SetAsInteger(9999);
        T->FieldByName("SEQ")->SetAsInteger(Seq);
        if (Rows) T->FieldByName("SEQNO")->SetAsInteger(No);
        T->FieldByName("NAME")->SetAsString(Name + " " + std::to_string(Seq) + "/" +
                                            std::to_string(No));
        T->Post();
      }
    T->Close();
  }
  // Every NAME in key order.
  std::vector<std::string> Names(const std::string& Name) {
    auto T = Table(Name);
    T->Open();
    std::vector<std::string> Out;
    for (T->First(); !T->Eof(); T->Next()) Out.push_back(T->FieldByName("NAME")->AsString());
    T->Close();
    return Out;
  }
  peldan::TDataDirectory& Folder() {
    // A closed database or a handle of another kind would make this cast null.
    return *dynamic_cast<peldan::TDataDirectory*>(database->Handle());
  }
  QString Path(const std::string& File) { return QString::fromStdString(dir / File); }
  QByteArray Bytes(const std::string& File) {
    QFile F(Path(File));
    // A file that cannot be opened gives the same empty array as an empty file.
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
  }
  void Overwrite(const std::string& File, qint64 Offset, const QByteArray& With) {
    QFile F(Path(File));
    // ReadWrite opens without truncating, so the bytes outside the overwritten range stay as they
    // were.
    ASSERT_TRUE(F.open(QIODevice::ReadWrite));
    ASSERT_TRUE(F.seek(Offset));
    ASSERT_EQ(F.write(With), With.size());
  }
  bool Sound(const std::string& Name) {
    peldan::TDataCursor* C = peldan::TDataCursor::Create(&Folder());
    C->SetTableName(Name);
    // The check runs with exclusive access, so the tests close their tables before calling it.
    C->Exclusive = true;
    // The argument true asks for a check without a repair: the corrupt table below still fails a
    // second call.
    const bool Result = C->RepairTable(true);
    peldan::TDataCursor::Destroy(C);
    return Result;
  }

  peldan::ostest::TTempDir dir;
  std::unique_ptr<peldan::TPELDANDatabase> database;
  // A fixed time makes the names of the set-aside folders predictable.
  const QDateTime now{QDate(2024, 3, 1), QTime(10, 15, 0)};
};

TEST_F(DamagedTablesTest, CorruptIndexIsRebuiltAndKeysFindAgain) {
  const auto Before = Names("SinseiT13");
  const qint64 Size = Bytes("SinseiT13.idx").size();
  // The last 4096 bytes are overwritten next; a larger file means that its front, with the header,
  // stays intact.
  ASSERT_GT(Size, 4096);
  // Garbage over the first index page behind the header.
  Overwrite("SinseiT13.idx", Size - 4096, QByteArray(4096, '\x5A'));
  EXPECT_FALSE(Sound("SinseiT13"));
  {
    // The rebuild goes through but never reaches the disk: the table is not sound, so the
    // repair failed.
    TIndexWritesLost Lost;
    TDamageReport LostReport;
    EXPECT_EQ(RepairDamagedTable(Folder(), QStringLiteral("SinseiT13"), true, LostReport),
              TTableRepair::Failed);
  }
  // The ordinary factory is back here, so this reads the real disk and shows that the damage is
  // still there for the next repair.
  EXPECT_FALSE(Sound("SinseiT13"));

  TDamageReport Report;
  EXPECT_EQ(RepairDamagedTable(Folder(), QStringLiteral("SinseiT13"), true, Report),
            TTableRepair::Done);
  EXPECT_TRUE(Sound("SinseiT13"));
  EXPECT_EQ(Names("SinseiT13"), Before);
  auto T = Table("SinseiT13");
  T->Open();
  // Walking the table proves the order; this search proves that the rebuilt index leads a key to
  // its row.
  EXPECT_TRUE(T->FindByKeyValues({peldan::TVariant(9999), peldan::TVariant(3)}));
  EXPECT_EQ(T->FieldByName("NAME")->AsString(), "SinseiT13 3/0");
}

TEST_F(DamagedTablesTest, GarbageHeaderIsSetAsideWithItsBytesAndTheOtherTableKept) {
  const auto Cases = Names("SinseiT13");
  Overwrite("SinseiT32.dat", 0, QByteArray(64, '\xEE'));
  // Both files are read after the damage, because setting aside has to keep the damaged bytes
  // exactly. They also show that the failed repair before it changed nothing.
  const QByteArray Data = Bytes("SinseiT32.dat"), Index = Bytes("SinseiT32.idx");

  TDamageReport Report;
  EXPECT_EQ(RepairDamagedTable(Folder(), QStringLiteral("SinseiT32"), false, Report),
            TTableRepair::Failed);
  QString Saved;
  ASSERT_EQ(SetAsideDamagedTable(Folder(), QStringLiteral("SinseiT32"), now, Saved),
            TTableRepair::Done);
  // The name is built from now, and the path ends in a slash, so file names can be appended
  // directly.
  EXPECT_EQ(Saved, Path("DAMAGED_20240301_101500/"));
  QFile D(Saved + "SinseiT32.dat"), I(Saved + "SinseiT32.idx");
  ASSERT_TRUE(D.open(QIODevice::ReadOnly) && I.open(QIODevice::ReadOnly));
  EXPECT_EQ(D.readAll(), Data);
  EXPECT_EQ(I.readAll(), Index);
  EXPECT_FALSE(QFile::exists(Path("SinseiT32.dat")));
  EXPECT_FALSE(QFile::exists(Path("SinseiT32.idx")));
  EXPECT_EQ(Names("SinseiT13"), Cases);

  // A second table set aside in the same second gets a folder of its own.
  Create("SinseiT32", true);
  QString Again;
  // The lower-case name has to find the same table.
  ASSERT_EQ(SetAsideDamagedTable(Folder(), QStringLiteral("sinseit32"), now, Again),
            TTableRepair::Done);
  EXPECT_EQ(Again, Path("DAMAGED_20240301_101500_2/"));
}

TEST_F(DamagedTablesTest, TableHeldByAnotherProcessIsNotTouched) {
  const QByteArray Data = Bytes("SinseiT32.dat");
  // Two pipes order the processes: the child reports that the table is open, and the parent later
  // tells it to let go.
  int ToChild[2], ToParent[2];
  ASSERT_EQ(pipe(ToChild), 0);
  ASSERT_EQ(pipe(ToParent), 0);
  // Nothing of ours is open across the fork: the child's locks must be its own.
  database->Close();
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // A fresh engine, as a second program would have; it holds the table open until told.
    char Byte = 0;
    int Code = 0;
    try {
      database.reset();
      peldan::ShutdownComponentLayer();
      peldan::InitComponentLayer();
      peldan::TPELDANTable T(nullptr);
      T.SetDatabaseName(dir.Path());
      T.SetTableName("SinseiT32");
      T.Open();
      (void)!write(ToParent[1], "1", 1);
      (void)!read(ToChild[0], &Byte, 1);
      T.Close();
    } catch (...) {
      Code = 1;
    }
    // _exit keeps the child from running on into TearDown and the remaining tests with its copy of
    // the parent's state.
    _exit(Code);
  }
  // With the parent's copy of the write end closed, a child that fails before reporting leaves no
  // writer, so the read below returns 0 and fails instead of blocking.
  close(ToParent[1]);
  close(ToChild[0]);
  char Ready = 0;
  ASSERT_EQ(read(ToParent[0], &Ready, 1), 1) << "the second process opened the table";
  // Folder() needs an open database again; the child already holds the table by now.
  database->Open();

  TDamageReport Report;
  EXPECT_EQ(RepairDamagedTable(Folder(), QStringLiteral("SinseiT32"), false, Report),
            TTableRepair::InUse);
  QString Saved;
  EXPECT_EQ(SetAsideDamagedTable(Folder(), QStringLiteral("SinseiT32"), now, Saved),
            TTableRepair::InUse);
  EXPECT_EQ(Bytes("SinseiT32.dat"), Data);
  // A refused set-aside leaves no folder behind either.
  EXPECT_TRUE(QDir(Path("")).entryList({"DAMAGED_*"}, QDir::Dirs).isEmpty());

  (void)!write(ToChild[1], "x", 1);
  int Status = 0;
  waitpid(Child, &Status, 0);
  EXPECT_EQ(WEXITSTATUS(Status), 0);
}

}  // namespace
}  // namespace tessary
