// The kinds of damage a crash, a bad disk or a careless copy leaves in the files of a case
// table, each on both case tables, met by the program's real start: no case is hidden, lost or
// changed without the user being told, the files as they were are kept, every intact case is
// listed and reads back exactly, and the next start has nothing more to say.
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <functional>
#include <set>

#include "app/ApplicationTables.h"
#include "app/TableCaseStore.h"
#include "app/Tessary01.h"
#include "app/tests/CaseTables.h"
#include "app/tests/StartupFixture.h"
#include "engine/components/Field.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANQuery.h"
#include "engine/components/PELDANTable.h"
#include "engine/storage/EngineErrors.h"
#include "workbench/Dravo50A.h"

namespace tessary {
namespace {

using test::RefusedElsewhere;

constexpr int kCases = 12;
constexpr int kRows = 3;
constexpr int kNotApplicable = -2;

QByteArray ReadAll(const QString& Path) {
  QFile F(Path);
  return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
}

void WriteAll(const QString& Path, const QByteArray& Bytes) {
  QFile F(Path);
  ASSERT_TRUE(F.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(F.write(Bytes), Bytes.size());
}

uint16_t Read16(const QByteArray& B, int At) {
  return uint16_t(uint8_t(B[At]) | uint8_t(B[At + 1]) << 8);
}

uint32_t Read32(const QByteArray& B, int At) {
  return uint32_t(Read16(B, At)) | uint32_t(Read16(B, At + 2)) << 16;
}

// Where physical record Slot (from 1) of a data file starts, from the file's own header.
int RecordStart(const QByteArray& Data, int Slot) {
  return 512 + 768 * Read16(Data, 47) + (Slot - 1) * Read16(Data, 45);
}

enum class TOutcome {
  Silent,     // mended without a word: no case changed
  Reindexed,  // the indexes were built again
  Repaired,   // a record was mended in place and its case is named
  Salvaged    // the table was made anew with every whole record
};

struct TDamage {
  const char* name;
  const char* extension;
  // Damages the file's bytes (an empty result deletes it); the case whose record it hits, -1,
  // or kNotApplicable where the table has nothing of the kind.
  std::function<int(QByteArray&, bool History)> apply;
  TOutcome outcome;
};

const std::vector<TDamage>& Damages() {
  static const std::vector<TDamage> List = {
      {"signature", ".dat",
       [](QByteArray& B, bool) {
         B.replace(9, 16, QByteArray(16, '\xA5'));
         return -1;
       },
       TOutcome::Salvaged},
      {"version", ".dat",
       [](QByteArray& B, bool) {
         B[8] = 5;
         return -1;
       },
       TOutcome::Salvaged},
      {"index file deleted", ".idx",
       [](QByteArray& B, bool) {
         B.clear();
         return -1;
       },
       TOutcome::Silent},
      {"index file truncated", ".idx",
       [](QByteArray& B, bool) {
         B.truncate(700);
         return -1;
       },
       TOutcome::Silent},
      // A start day, or a repayment's third byte (a balance of -16,777,216).
      {"record bytes flipped", ".dat",
       [](QByteArray& B, bool History) {
         const int Slot = 5;
         B[RecordStart(B, Slot) + (History ? 47 : 278)] ^= '\xFF';
         return History ? (Slot - 1) / kRows : Slot - 1;
       },
       TOutcome::Repaired},
      {"index bytes flipped", ".idx",
       [](QByteArray& B, bool) {
         const int Page = int(B.size()) - 4096;
         for (int I = 0; I < 20; ++I) B[Page + 13 + 7 * I] ^= '\x5A';
         return -1;
       },
       TOutcome::Reindexed},
      // The write the kept journal holds was finished: the flag alone puts nothing back.
      {"journal flag", ".dat",
       [](QByteArray& B, bool) {
         B[4] = 1;
         return -1;
       },
       TOutcome::Silent},
      {"root page 0", ".idx",
       [](QByteArray& B, bool) {
         B.replace(34, 4, QByteArray(4, '\0'));
         return -1;
       },
       TOutcome::Reindexed},
      // The first two entries of the primary index's root leaf lead to each other's records.
      {"index entries crossed", ".idx",
       [](QByteArray& B, bool) {
         EXPECT_EQ(B[512 + 129], 0) << "a leaf of whole entries";
         const int Page = 25088 + (Read32(B, 34) - 1) * 4096;
         EXPECT_EQ(B[Page], 3) << "a root leaf";
         const int Entry = Read16(B, 512 + 61) + 4;
         const int First = Page + 13 + Entry - 4;
         const QByteArray Ref = B.mid(First, 4);
         B.replace(First, 4, B.mid(First + Entry, 4));
         B.replace(First + Entry, 4, Ref);
         return -1;
       },
       TOutcome::Reindexed},
      // A damage the engine's repair cannot mend.
      {"text field of no size", ".dat",
       [](QByteArray& B, bool) {
         for (int F = 0; F < Read16(B, 47); ++F)
           if (B[512 + 768 * F + 164] == 1) {
             B[512 + 768 * F + 166] = 0;
             B[512 + 768 * F + 167] = 0;
             return -1;
           }
         return kNotApplicable;
       },
       TOutcome::Salvaged},
      // The repair names the field "Repaired_Fld3": only the program's definition names it again.
      {"field name lost", ".dat",
       [](QByteArray& B, bool) {
         B[512 + 768 * 2 + 2] = 0;
         return -1;
       },
       TOutcome::Salvaged},
      // The repair cuts the text field to the engine's limit, which the program's records do not
      // have.
      {"text field past the limit", ".dat",
       [](QByteArray& B, bool) {
         for (int F = 0; F < Read16(B, 47); ++F)
           if (B[512 + 768 * F + 164] == 1) {
             B[512 + 768 * F + 166] = char(600 & 0xFF);
             B[512 + 768 * F + 167] = char(600 >> 8);
             return -1;
           }
         return kNotApplicable;
       },
       TOutcome::Salvaged},
      {"header block", ".dat",
       [](QByteArray& B, bool) {
         B.replace(512, 512, QByteArray(512, '\x5A'));
         return -1;
       },
       TOutcome::Salvaged},
  };
  return List;
}

struct TLoss;

class CaseTableDamageTest : public test::StartupTest,
                            public ::testing::WithParamInterface<std::tuple<int, const char*>> {
 protected:
  ~CaseTableDamageTest() override { window.reset(); }

  // The program's start: the data module's set-up, then the main window, whose creation mends
  // what the set-up met and fills the list; errors queued by the handler run too.
  TTessary01F& Start() {
    window.reset();
    EXPECT_TRUE(Create());
    DataModule1 = module.get();
    window = TTessary01F::FromDataModule(*module);
    for (int I = 0; I < 10; ++I) QCoreApplication::processEvents();
    return *window;
  }
  TTableCaseStore Store() {
    return TTableCaseStore(*module->PELDANDatabase1, *module->SinseiT13, *module->SinseiT32);
  }
  // The program started on a folder of its own, where it stored Cases cases of Rows history rows
  // each.
  void StartWithCasesOnANewFolder(int Cases, int Rows) {
    window.reset();
    module.reset();
    if (!DBDir.isEmpty() && DBDir.startsWith(root)) QDir(DBDir).removeRecursively();
    messages.Clear();
    Start();
    for (int Seq = 0; Seq < Cases; ++Seq) {
      TStoredCase C = test::MakeCase(Seq, Rows);
      Store().AddCase(C);
    }
  }
  QStringList Texts() const {
    QStringList T;
    for (const auto& S : messages.Shown()) T << S.text;
    return T;
  }
  QStringList DamagedFolders() const {
    return QDir(DBDir).entryList({QStringLiteral("DAMAGED_*")}, QDir::Dirs, QDir::Name);
  }
  std::set<int32_t> Listed() const {
    std::set<int32_t> Seqs;
    for (int R = 0; R < window->ListView1->rowCount(); ++R) {
      Seqs.insert(window->CaseRecordOf(R).Seq);
      EXPECT_EQ(window->ListView1->item(R, 1)->text().toStdString(),
                "債務者" + std::to_string(window->CaseRecordOf(R).Seq));
    }
    return Seqs;
  }

  void Lose(const TLoss& C);

  std::unique_ptr<TTessary01F> window;
};

TEST_P(CaseTableDamageTest, EveryCaseIsListedOrNamedAndTheFilesAreKept) {
  const TDamage& Damage = Damages()[size_t(std::get<0>(GetParam()))];
  const QString Table = QString::fromUtf8(std::get<1>(GetParam()));
  const bool History = Table == QStringLiteral("SinseiT32");
  SCOPED_TRACE(Damage.name);

  Start();
  ASSERT_TRUE(messages.Shown().empty()) << messages.LastText().toStdString();
  for (int Seq = 0; Seq < kCases; ++Seq) {
    TStoredCase C = test::MakeCase(Seq, kRows);
    Store().AddCase(C);
  }
  window.reset();
  module.reset();

  const QString File = DBDir + Table + QLatin1String(Damage.extension);
  QByteArray Bytes = ReadAll(File);
  ASSERT_FALSE(Bytes.isEmpty());
  const int Hit = Damage.apply(Bytes, History);
  if (Hit == kNotApplicable) GTEST_SKIP() << "no such field in " << Table.toStdString();
  if (Bytes.isEmpty())
    ASSERT_TRUE(QFile::remove(File));
  else
    WriteAll(File, Bytes);

  TTessary01F& W = Start();
  const QStringList Shown = Texts();
  const QString All = Shown.join(QStringLiteral("\n---\n"));
  SCOPED_TRACE(All.toStdString());

  // Every case is listed, the damaged one too; the intact ones read back exactly.
  std::set<int32_t> Expected;
  for (int Seq = 0; Seq < kCases; ++Seq) Expected.insert(Seq);
  EXPECT_EQ(Listed(), Expected);
  EXPECT_EQ(W.ListView1->rowCount(), kCases);
  for (int Seq = 0; Seq < kCases; ++Seq) {
    if (Seq == Hit) continue;
    EXPECT_EQ(Store().LoadCase(CaseCode, Seq), test::MakeCase(Seq, kRows)) << Seq;
  }

  // What the user is told, and what is kept.
  const QStringList Folders = DamagedFolders();
  switch (Damage.outcome) {
    case TOutcome::Silent:
      EXPECT_TRUE(Shown.isEmpty());
      EXPECT_TRUE(Folders.isEmpty());
      break;
    case TOutcome::Reindexed:
      ASSERT_EQ(Shown.size(), 1);
      EXPECT_TRUE(Shown[0].endsWith(QStringLiteral("該当ファイルのインデックスを再構築します。")));
      break;
    case TOutcome::Repaired: {
      ASSERT_EQ(Shown.size(), 2);
      EXPECT_TRUE(Shown[0].startsWith(QStringLiteral("PELDAN Engine Error # 8962 ")));
      EXPECT_TRUE(Shown[1].startsWith(
          QStringLiteral(
              "次の事案のデータが破損していたため修復しました。内容を確認して下さい。\r\n"
              "事案番号：%1　債務者：債務者%"
              "1\r\n\r\n修復前のファイルは次のフォルダに保存しました。")
              .arg(Hit)));
      break;
    }
    case TOutcome::Salvaged: {
      ASSERT_EQ(Shown.size(), 2);
      EXPECT_TRUE(Shown[0].endsWith(QStringLiteral("該当ファイルを再作成します。")));
      ASSERT_EQ(Folders.size(), 1);
      EXPECT_EQ(Shown[1],
                QStringLiteral("修復できなかったファイルを次のフォルダに保存しました。\r\n") +
                    DBDir + Folders[0] + QStringLiteral("/\r\n") +
                    QStringLiteral("読み取れたレコード%1件を新しいファイルに移しました。"
                                   "移せなかったレコードは0件です。")
                        .arg(History ? kCases * kRows : kCases));
      break;
    }
  }
  if (Damage.outcome != TOutcome::Silent) {
    ASSERT_EQ(Folders.size(), 1);
    // As it was: the engine's open may already have stamped the header's counter and time of
    // the last write, never its version, signature or anything behind the header.
    const QByteArray Kept =
        ReadAll(DBDir + Folders[0] + u'/' + Table + QLatin1String(Damage.extension));
    EXPECT_EQ(Kept.mid(8, 17), Bytes.mid(8, 17)) << "version and signature as they were";
    EXPECT_EQ(Kept.mid(512), Bytes.mid(512)) << "the damaged file as it was";
  }

  // A case added now is stored and listed like the others; the next start finds nothing to
  // mend.
  TStoredCase Added = test::MakeCase(kCases, kRows);
  Store().AddCase(Added);
  EXPECT_EQ(Added.Header.Seq, kCases);
  Expected.insert(kCases);
  messages.Clear();
  Start();
  EXPECT_TRUE(messages.Shown().empty()) << messages.LastText().toStdString();
  EXPECT_EQ(Listed(), Expected);
  EXPECT_EQ(Store().LoadCase(CaseCode, kCases), Added);
  EXPECT_EQ(DamagedFolders(), Folders);
}

// A case table's data file cut short (its last records gone, as a power cut leaves appends that
// never reached the disk), cut to its header or to nothing, 512 bytes of it zeroed, or deleted
// (its index file left) lost cases or rows: the user is told which cases, and where the files
// are kept, or that the backup is the way back; never an empty or shorter list, nor a count of
// 0 lost, without a word.
struct TLoss {
  const char* table;
  // Cut: of the data file's records left, 0 deletes the file. Zeroed: where the 512 bytes
  // zeroed start, in percent of the records (100: the file's last 512 bytes).
  int percent;
  bool noIndex = false;  // its index file deleted too
  // ZeroedFree: the slots of the case deleted beforehand zeroed, and nothing else.
  enum TKind { Cut, HeaderOnly, Emptied, Zeroed, ZeroedFree } kind = Cut;
  int cases = kCases;
  int rows = kRows;
  int deleted = -1;              // a case deleted before the damage
  bool openedElsewhere = false;  // another process opens the damaged table before the start
  bool badSignature = false;     // the data file's signature damaged too: the table made anew
};

// Slots in use of a data file's bytes that hold no field at all: a row of NULLs.
int EmptyRows(const QByteArray& Data) {
  int Empty = 0;
  const int Length = Read16(Data, 45);
  for (int At = RecordStart(Data, 1); Length > 0 && At + Length <= Data.size(); At += Length) {
    if (Data[At] == 1) continue;
    const QByteArray Fields = Data.mid(At + 25, Length - 25);
    if (Fields.count('\0') == Fields.size()) ++Empty;
  }
  return Empty;
}

void CaseTableDamageTest::Lose(const TLoss& C) {
  {
    const QString Table = QString::fromLatin1(C.table);
    const bool History = Table == QStringLiteral("SinseiT32");
    SCOPED_TRACE(std::string(C.table) + " " + std::to_string(C.percent) + "% kind " +
                 std::to_string(C.kind) + (C.noIndex ? " without its index" : ""));
    // Each loss on a folder of its own.
    StartWithCasesOnANewFolder(C.cases, C.rows);
    if (C.deleted >= 0) ASSERT_TRUE(Store().DeleteCase(CaseCode, C.deleted));
    window.reset();
    module.reset();

    const QString File = DBDir + Table + QStringLiteral(".dat");
    QByteArray Bytes = ReadAll(File);
    ASSERT_FALSE(Bytes.isEmpty());
    // Case Seq is slot Seq + 1, its history rows slots Seq * kRows + 1 ...
    auto CaseOfSlot = [&](int Slot) { return History ? (Slot - 1) / C.rows : Slot - 1; };
    const int Records = RecordStart(Bytes, 1);
    const int Length = Read16(Bytes, 45);
    const int Slots = (int(Bytes.size()) - Records) / Length;
    std::set<int32_t> Lost;
    int RowsLost = 0;
    QByteArray Damaged;
    switch (C.kind) {
      case TLoss::Cut: {
        // The file cut within its records, percent of them left: the slots left whole; a record
        // cut anywhere is lost.
        const int Left = Records + (int(Bytes.size()) - Records) * C.percent / 100;
        const int Whole = (Left - Records) / Length;
        for (int Slot = Whole + 1; Slot <= Slots; ++Slot, ++RowsLost) Lost.insert(CaseOfSlot(Slot));
        Damaged = Bytes.left(Left);
        break;
      }
      case TLoss::HeaderOnly:
      case TLoss::Emptied:
        for (int Slot = 1; Slot <= Slots; ++Slot, ++RowsLost) Lost.insert(CaseOfSlot(Slot));
        Damaged = C.kind == TLoss::HeaderOnly ? Bytes.left(Records) : QByteArray();
        break;
      case TLoss::Zeroed: {
        const int Size = int(Bytes.size());
        const int At = C.percent == 100 ? Size - 512 : Records + (Size - Records) * C.percent / 100;
        ASSERT_GE(At, Records) << "a block of records";
        Damaged = Bytes;
        Damaged.replace(At, std::min(512, Size - At), QByteArray(std::min(512, Size - At), '\0'));
        // Every record whose bytes the zeros changed, its key or not.
        for (int Slot = 1; Slot <= Slots; ++Slot)
          if (Damaged.mid(RecordStart(Bytes, Slot), Length) !=
                  Bytes.mid(RecordStart(Bytes, Slot), Length) &&
              CaseOfSlot(Slot) != C.deleted)
            Lost.insert(CaseOfSlot(Slot));
        break;
      }
      case TLoss::ZeroedFree: {
        Damaged = Bytes;
        for (int Slot = 1; Slot <= Slots; ++Slot)
          if (CaseOfSlot(Slot) == C.deleted)
            Damaged.replace(RecordStart(Bytes, Slot), Length, QByteArray(Length, '\0'));
        ASSERT_NE(Damaged, Bytes);
        break;
      }
    }
    const bool Deleted = C.kind == TLoss::Cut && C.percent == 0;
    if (Deleted) {
      ASSERT_TRUE(QFile::remove(File));
    } else {
      ASSERT_EQ(Lost.empty(), C.kind == TLoss::ZeroedFree);
      if (C.badSignature) Damaged.replace(9, 16, QByteArray(16, '\xA5'));
      WriteAll(File, Damaged);
      if (C.noIndex) ASSERT_TRUE(QFile::remove(DBDir + Table + QStringLiteral(".idx")));
    }
    if (C.openedElsewhere) EXPECT_TRUE(RefusedElsewhere(DBDir, Table));

    Start();
    const QStringList Shown = Texts();
    SCOPED_TRACE(Shown.join(QStringLiteral("\n---\n")).toStdString());
    std::set<int32_t> Expected;
    for (int Seq = 0; Seq < C.cases; ++Seq)
      if (Seq != C.deleted && (History || (!Deleted && !Lost.count(Seq)))) Expected.insert(Seq);
    EXPECT_EQ(Listed(), Expected);
    for (const int32_t Seq : Expected)
      if (!Lost.count(Seq)) EXPECT_EQ(Store().LoadCase(CaseCode, Seq), test::MakeCase(Seq, C.rows));
    // A repair keeps no zeroed slot as a row.
    if (!Deleted) EXPECT_EQ(EmptyRows(ReadAll(File)), 0);
    if (C.kind == TLoss::ZeroedFree) {
      // Only free slots were hit: no case and no row is told as lost.
      for (const QString& Text : Shown) {
        EXPECT_FALSE(Text.contains(QStringLiteral("復元できませんでした"))) << Text.toStdString();
        EXPECT_FALSE(Text.contains(QStringLiteral("修復しました"))) << Text.toStdString();
      }
    } else if (Deleted) {
      ASSERT_EQ(Shown.size(), 1);
      EXPECT_TRUE(Shown[0].contains(QStringLiteral("【%1】").arg(Table)));
      EXPECT_TRUE(Shown[0].contains(QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ")));
    } else {
      ASSERT_EQ(Shown.size(), 2);
      EXPECT_TRUE(Shown[0].startsWith(QStringLiteral("PELDAN Engine Error # ")));
      const QStringList Folders = DamagedFolders();
      ASSERT_EQ(Folders.size(), 1);
      // Each case that lost a record by its number, with its debtor as far as it can still be
      // read: as lost, or as mended when a zeroed record kept its key.
      const QString Mended =
          QStringLiteral("次の事案のデータが破損していたため修復しました。内容を確認して下さい。");
      const QString Gone =
          QStringLiteral("次の事案のデータは破損していたため復元できませんでした。");
      QStringList Parts = Shown[1].split(QStringLiteral("\r\n\r\n"));
      ASSERT_GE(Parts.size(), 2);
      const QString Kept = Parts.takeLast();
      std::set<int32_t> Named;
      for (const QString& Part : Parts) {
        QStringList Lines = Part.split(QStringLiteral("\r\n"));
        const QString Heading = Lines.takeFirst();
        EXPECT_TRUE(Heading == Gone || (Heading == Mended && C.kind == TLoss::Zeroed))
            << Heading.toStdString();
        for (const QString& Line : Lines) {
          const QStringList Fields = Line.split(QStringLiteral("　債務者："));
          ASSERT_EQ(Fields.size(), 2) << Line.toStdString();
          const int32_t Seq = Fields[0].mid(5).toInt();
          Named.insert(Seq);
          EXPECT_TRUE(Fields[1] == QStringLiteral("債務者%1").arg(Seq) ||
                      (!History && Fields[1] == QStringLiteral("（読み取れません）")))
              << Line.toStdString();
        }
      }
      EXPECT_EQ(Named, Lost);
      const QString Folder = DBDir + Folders[0] + u'/';
      if (Kept.startsWith(QStringLiteral("修復できなかった"))) {
        // Made anew: the rows carried over and the rows lost, which a file cut to nothing
        // counts from its old index, and one without its index from its old header.
        const int Rows = History ? C.cases * C.rows : C.cases;
        EXPECT_EQ(Kept,
                  QStringLiteral("修復できなかったファイルを次のフォルダに保存しました。\r\n") +
                      Folder +
                      QStringLiteral("\r\n読み取れたレコード%1件を新しいファイルに移しました。"
                                     "移せなかったレコードは%2件です。")
                          .arg(Rows - RowsLost)
                          .arg(RowsLost));
        EXPECT_GT(RowsLost, 0);
      } else {
        EXPECT_EQ(Kept,
                  QStringLiteral("修復前のファイルは次のフォルダに保存しました。\r\n") + Folder);
      }
    }
    // The next start has nothing more to say.
    messages.Clear();
    Start();
    EXPECT_TRUE(messages.Shown().empty()) << messages.LastText().toStdString();
    EXPECT_EQ(Listed(), Expected);
  }
}

// 512 bytes zeroed inside the history table's records, at its middle block, its last block and
// three other places, and the history or case table cut to its header or to nothing: every
// case that lost a record is named, each from the keys the old index still held.
TEST_F(CaseTableDamageTest, ZeroedBlocksAndFilesCutToNothingNameEveryCaseThatLostARecord) {
  const TLoss Cases[] = {
      {"SinseiT32", 50, false, TLoss::Zeroed, 40}, {"SinseiT32", 100, false, TLoss::Zeroed, 40},
      {"SinseiT32", 45, false, TLoss::Zeroed, 40}, {"SinseiT32", 65, false, TLoss::Zeroed, 40},
      {"SinseiT32", 80, false, TLoss::Zeroed, 40}, {"SinseiT32", 0, false, TLoss::Emptied},
      {"SinseiT13", 0, false, TLoss::Emptied},     {"SinseiT13", 0, false, TLoss::HeaderOnly},
      {"SinseiT13", 0, true, TLoss::HeaderOnly},
  };
  for (const TLoss& C : Cases) Lose(C);
}

TEST_F(CaseTableDamageTest, CaseTableCutToThreeQuartersOfItsRecords) {
  Lose({"SinseiT13", 75});
}
TEST_F(CaseTableDamageTest, CaseTableCutWithinItsLastRecord) {
  Lose({"SinseiT13", 99});
}
TEST_F(CaseTableDamageTest, HistoryTableCutToThreeQuartersOfItsRecords) {
  Lose({"SinseiT32", 75});
}
TEST_F(CaseTableDamageTest, HistoryTableCutWithinItsLastRecord) {
  Lose({"SinseiT32", 99});
}
TEST_F(CaseTableDamageTest, CaseTableCutWithItsIndexFileGone) {
  Lose({"SinseiT13", 75, true});
}
TEST_F(CaseTableDamageTest, CaseTableDataFileDeleted) {
  Lose({"SinseiT13", 0});
}
TEST_F(CaseTableDamageTest, HistoryTableDataFileDeleted) {
  Lose({"SinseiT32", 0});
}

// Another process (the SQL shell, say) opened the cut table before the program started: it cut
// the file and was refused; the program still names every case that lost a record, by the keys
// the old index kept, and the tables work afterwards.
TEST_F(CaseTableDamageTest, CutTablesOpenedFirstByAnotherProcessNameEveryLostCase) {
  TLoss Cases[] = {{"SinseiT13", 50}, {"SinseiT32", 60}};
  for (TLoss& C : Cases) {
    C.openedElsewhere = true;
    Lose(C);
  }
}

// Five cases of 49 rows, one deleted earlier: a block zeroed over rows names exactly the cases
// whose rows it hit; zeros over the deleted case's free slots alone lose nothing and tell no
// loss. No zeroed slot stays behind as a row of NULLs.
TEST_F(CaseTableDamageTest, ZeroedHistorySlotsOverRowsAndOverFreeSlots) {
  TLoss Cases[] = {{"SinseiT32", 50, false, TLoss::Zeroed, 5},
                   {"SinseiT32", 0, false, TLoss::ZeroedFree, 5}};
  for (TLoss& C : Cases) {
    C.rows = 49;
    C.deleted = 1;
    Lose(C);
  }
}

// A case table cut short, its index file gone and its signature damaged: the table is made anew
// from the records there, and the records lost are counted from the old header.
TEST_F(CaseTableDamageTest, CaseTableCutWithoutIndexAndSignatureIsMadeAnewCountingTheLost) {
  TLoss C{"SinseiT13", 75, true};
  C.badSignature = true;
  Lose(C);
}

// The tables beside the case tables: the shared settings table, its header damaged, is made
// anew with its row all the same; a stray journal flag on it or on the machines' table (whose
// journal every start writes and keeps) puts nothing back and says nothing. The rest of the
// start goes on, and the next one has nothing to say.
TEST_F(CaseTableDamageTest, DamagedSettingsAndMachineTables) {
  const struct {
    const char* table;
    std::function<void(QByteArray&)> damage;
    bool madeAnew;
  } Cases[] = {
      {"Opcfg", [](QByteArray& B) { B.replace(9, 16, QByteArray(16, '\xA5')); }, true},
      {"Opcfg", [](QByteArray& B) { B[4] = 1; }, false},
      {"CSConM", [](QByteArray& B) { B[4] = 1; }, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.table) + (C.madeAnew ? " signature" : " journal flag"));
    messages.Clear();
    Start();
    window.reset();
    module.reset();
    const QString File = DBDir + QString::fromLatin1(C.table) + QStringLiteral(".dat");
    QByteArray Bytes = ReadAll(File);
    ASSERT_FALSE(Bytes.isEmpty());
    C.damage(Bytes);
    WriteAll(File, Bytes);

    messages.Clear();
    Start();
    const QStringList Shown = Texts();
    if (C.madeAnew) {
      ASSERT_EQ(Shown.size(), 2) << Shown.join(u'|').toStdString();
      EXPECT_TRUE(Shown[0].contains(QStringLiteral("'Opcfg'")));
      EXPECT_TRUE(Shown[1].endsWith(QStringLiteral(
          "読み取れたレコード1件を新しいファイルに移しました。移せなかったレコードは0件です。")));
    } else {
      EXPECT_TRUE(Shown.isEmpty()) << Shown.join(u'|').toStdString();
    }
    EXPECT_TRUE(module->FirstSettingsRow().has_value());
    EXPECT_EQ(window->ListView1->rowCount(), 0);

    messages.Clear();
    Start();
    EXPECT_TRUE(messages.Shown().empty()) << messages.LastText().toStdString();
  }
}

// The history table cut short by a crash of another process, which marked it for its repair,
// while a case is being changed: 完了 never throws the input away. On a client the user is told
// to start the program on the server and the wizard stays as it was, with no retry that cannot
// succeed; on the machine that repairs, the repair runs as at start, names the case that lost
// rows, and the case is stored.
TEST_F(CaseTableDamageTest, ASaveMeetingACutHistoryTableRepairsItAndStoresTheCase) {
  constexpr int Cases = 4, Rows = 3;
  Start();
  for (int Seq = 0; Seq < Cases; ++Seq) {
    TStoredCase C = test::MakeCase(Seq, Rows);
    Store().AddCase(C);
  }
  TTableCaseStore WizardStore = Store();
  TDravo50AF Wizard(WizardStore, nullptr, &module->Registry());
  Wizard.CaseRecord.Seq = 1;
  ASSERT_TRUE(LoadCase(Wizard, Wizard.CaseRecord));
  Wizard.RadioButton4->setChecked(true);
  Wizard.LabeledEdit3->setText(QStringLiteral("変更した備考"));
  Wizard.GotoPage(TDravo50AF::PageRecalc);

  // The last case's last two rows gone.
  const QString File = DBDir + QStringLiteral("SinseiT32.dat");
  const QByteArray Bytes = ReadAll(File);
  WriteAll(File, Bytes.left(RecordStart(Bytes, Cases * Rows - 1)));
  ASSERT_TRUE(RefusedElsewhere(DBDir, QStringLiteral("SinseiT32")));

  const QString Cut = QStringLiteral(
      "前回の異常終了でﾃｰﾌﾞﾙ【SinseiT32】のデータファイルの末尾が失われたため、使用できません。");
  IsLanClient = true;
  messages.Clear();
  Wizard.NextBtn->click();
  QStringList Shown = Texts();
  SCOPED_TRACE(Shown.join(QStringLiteral("\n---\n")).toStdString());
  ASSERT_EQ(Shown.size(), 2);
  EXPECT_TRUE(
      Shown[0].endsWith(Cut + QStringLiteral("\r\nサーバー機でテサリーを起動して下さい。")));
  EXPECT_TRUE(Shown[1].startsWith(
      QStringLiteral("事案を保存できませんでした。入力内容はそのまま残っています。")));
  EXPECT_TRUE(messages.Shown()[1].captions.isEmpty()) << "no 再試行";
  EXPECT_EQ(Wizard.result(), 0);
  EXPECT_EQ(Wizard.CurrentPage(), TDravo50AF::PageRecalc);
  EXPECT_EQ(Wizard.LabeledEdit3->text(), QStringLiteral("変更した備考"));
  EXPECT_EQ(Wizard.HistoryRows.size(), size_t(Rows));

  IsLanClient = false;
  messages.Clear();
  Wizard.NextBtn->click();
  Shown = Texts();
  SCOPED_TRACE(Shown.join(QStringLiteral("\n---\n")).toStdString());
  ASSERT_EQ(Shown.size(), 2);
  EXPECT_TRUE(Shown[0].endsWith(Cut + QStringLiteral("\r\n該当ファイルを修復します。")));
  EXPECT_TRUE(Shown[1].startsWith(
      QStringLiteral("次の事案のデータは破損していたため復元できませんでした。\r\n"
                     "事案番号：3　債務者：債務者3\r\n\r\n")));
  for (const QString& Text : Shown) EXPECT_FALSE(Text.contains(QStringLiteral("REPAIR TABLE")));
  EXPECT_EQ(Wizard.result(), mrYes);
  TStoredCase Changed = test::MakeCase(1, Rows);
  Changed.Header.Biko = "変更した備考";
  EXPECT_EQ(Store().LoadCase(CaseCode, 1), Changed);
  for (int Seq : {0, 2}) EXPECT_EQ(Store().LoadCase(CaseCode, Seq), test::MakeCase(Seq, Rows));
  EXPECT_EQ(Store().LoadCase(CaseCode, 3)->Rows.size(), size_t(Rows - 2));
}

// The case being changed is the one the repair of a cut case table loses: 完了 tells it was lost
// to the damage (no other machine deleted it) and stores the input as a new case on the user's
// word.
TEST_F(CaseTableDamageTest, ASaveWhoseCaseTheRepairLostTellsTheDamageAndStoresItAsNew) {
  constexpr int Cases = 4, Rows = 3;
  Start();
  for (int Seq = 0; Seq < Cases; ++Seq) {
    TStoredCase C = test::MakeCase(Seq, Rows);
    Store().AddCase(C);
  }
  TTableCaseStore WizardStore = Store();
  TDravo50AF Wizard(WizardStore, nullptr, &module->Registry());
  Wizard.CaseRecord.Seq = Cases - 1;
  ASSERT_TRUE(LoadCase(Wizard, Wizard.CaseRecord));
  Wizard.RadioButton4->setChecked(true);
  Wizard.LabeledEdit3->setText(QStringLiteral("変更した備考"));
  Wizard.GotoPage(TDravo50AF::PageRecalc);

  // The last case's record, in the file's last slot, gone.
  const QString File = DBDir + QStringLiteral("SinseiT13.dat");
  const QByteArray Bytes = ReadAll(File);
  WriteAll(File, Bytes.left(RecordStart(Bytes, Cases)));
  ASSERT_TRUE(RefusedElsewhere(DBDir, QStringLiteral("SinseiT13")));

  messages.Clear();
  messages.Answer(TMsgResult::Ok).Answer(TMsgResult::Ok).Answer(TMsgResult::Yes);
  Wizard.NextBtn->click();
  const auto& Shown = messages.Shown();
  SCOPED_TRACE(Texts().join(QStringLiteral("\n---\n")).toStdString());
  ASSERT_EQ(Shown.size(), 3u);
  EXPECT_TRUE(Shown[1].text.contains(QStringLiteral("事案番号：%1　").arg(Cases - 1)));
  EXPECT_EQ(Shown[2].text, QString::fromUtf8(kCaseLostToRepair));
  EXPECT_EQ(Shown[2].captions, (QStringList{"別の事案として保存(&S)", "キャンセル(&C)"}));
  EXPECT_EQ(Wizard.result(), mrYes);
  const std::optional<TStoredCase> Stored = Store().LoadCase(CaseCode, Wizard.CaseRecord.Seq);
  ASSERT_TRUE(Stored);
  EXPECT_EQ(Stored->Header.Biko, "変更した備考");
  EXPECT_EQ(Stored->Header.Name, "債務者3");
  EXPECT_EQ(Stored->Rows.size(), size_t(Rows));
}

// Name, type and size of each field: as a table's file gives them, or as the program defines
// the table.
using TFieldList = std::vector<std::tuple<std::string, int, int>>;

TFieldList StoredFields(const QString& Folder, const char* Table) {
  peldan::TPELDANTable T(nullptr);
  T.SetDatabaseName(Folder.toStdString());
  T.SetTableName(Table);
  T.Open();
  TFieldList Fields;
  for (peldan::TField* F : T.Fields())
    Fields.emplace_back(F->FieldName(), int(F->DataType()), F->Size());
  T.Close();
  return Fields;
}

TFieldList DefinedFields(const char* Table) {
  peldan::TPELDANTable T(nullptr);
  DefinitionOf(Table)(T);
  TFieldList Fields;
  for (int I = 0; I < T.FieldDefs().Count(); ++I) {
    const auto& D = *T.FieldDefs().Items(I);
    Fields.emplace_back(std::string(D.Name()), int(D.DataType()), int(D.Size()));
  }
  return Fields;
}

// 512 zero bytes at each 512-byte step of a case table's header, over its field definitions
// too: a repair may give a field it cannot read another name. After the start every case reads
// back whole or is named, the table has the program's fields again, and the next start has
// nothing more to say.
TEST_F(CaseTableDamageTest, ZeroedBlocksOfTheHeaderLeaveTheProgramsFieldsAndEveryCaseWholeOrNamed) {
  constexpr int Cases = 4, Rows = 3;
  for (const char* Table : {"SinseiT32", "SinseiT13"}) {
    const int Header = 512 + 768 * int(DefinedFields(Table).size());
    for (int At = 0; At < Header; At += 512) {
      SCOPED_TRACE(std::string(Table) + " at " + std::to_string(At));
      StartWithCasesOnANewFolder(Cases, Rows);
      window.reset();
      module.reset();
      const QString File = DBDir + QLatin1String(Table) + QStringLiteral(".dat");
      QByteArray Bytes = ReadAll(File);
      ASSERT_GT(Bytes.size(), Header);
      Bytes.replace(At, 512, QByteArray(512, '\0'));
      WriteAll(File, Bytes);

      Start();
      const QString Told = Texts().join(QStringLiteral("\n---\n"));
      SCOPED_TRACE(Told.toStdString());
      EXPECT_FALSE(Told.contains(QStringLiteral("REPAIR TABLE")));
      for (int Seq = 0; Seq < Cases; ++Seq) {
        std::optional<TStoredCase> Read;
        try {
          Read = Store().LoadCase(CaseCode, Seq);
        } catch (const std::exception& E) {
          ADD_FAILURE() << "case " << Seq << ": " << E.what();
        }
        if (Read != test::MakeCase(Seq, Rows)) {
          EXPECT_TRUE(Told.contains(QStringLiteral("事案番号：%1　").arg(Seq)))
              << "case " << Seq << " changed without a word";
        }
      }
      for (const char* Each : {"SinseiT13", "SinseiT32"})
        EXPECT_EQ(StoredFields(DBDir, Each), DefinedFields(Each)) << Each;

      messages.Clear();
      Start();
      EXPECT_TRUE(messages.Shown().empty()) << messages.LastText().toStdString();
    }
  }
}

// Runs statements on the folder as the SQL shell would, between two starts of the program.
void RunStatements(const QString& Folder, const QStringList& Statements) {
  for (const QString& Statement : Statements) {
    peldan::TPELDANQuery Q(nullptr);
    Q.SetDatabaseName(Folder.toStdString());
    Q.SetSQL(Statement.toStdString());
    Q.Execute();
    Q.Close();
  }
}

int RowsOf(const QString& Folder, const char* Table) {
  peldan::TPELDANTable T(nullptr);
  T.SetDatabaseName(Folder.toStdString());
  T.SetTableName(Table);
  T.Open();
  const int Rows = T.RecordCount();
  T.Close();
  return Rows;
}

// Sound tables whose fields are not quite the program's: one more field (a newer version of the
// program on the same folder, or a support person's statement), a wider remark, a field of the
// program's name of another type, a newer table whose own added field a repair renamed. No
// table made anew from the program's definition could take their rows, so the start leaves them
// as they are: no box at either start, every row kept and every case read back whole.
TEST_F(CaseTableDamageTest, SoundTablesOfOtherFieldsAreUsedAsTheyAre) {
  constexpr int Cases = 4, Rows = 3;
  const struct {
    const char* name;
    QStringList statements;
    int lostName = -1;  // the history table's field whose name is lost before a repair
  } Alterations[] = {
      {"one more field and a wider remark",
       {QStringLiteral("ALTER TABLE SinseiT32 ADD MEMO VARCHAR(20)"),
        QStringLiteral("ALTER TABLE SinseiT13 REDEFINE BIKO VARCHAR(250)"),
        QStringLiteral("ALTER TABLE CSConM ADD NOTE VARCHAR(20)")}},
      {"a field of another type",
       {QStringLiteral("ALTER TABLE SinseiT13 REDEFINE KEISAN_KIND INTEGER")}},
      {"an added field renamed by a repair",
       {QStringLiteral("ALTER TABLE SinseiT32 ADD MEMO VARCHAR(20)")},
       7},
  };
  for (const auto& A : Alterations) {
    SCOPED_TRACE(A.name);
    StartWithCasesOnANewFolder(Cases, Rows);
    window.reset();
    module.reset();
    RunStatements(DBDir, {QStringLiteral("INSERT INTO CSConM (VER, CODE, PCNAME) "
                                         "VALUES (1, 77, 'OLDPC')")});
    RunStatements(DBDir, A.statements);
    if (A.lostName >= 0) {
      const QString File = DBDir + QStringLiteral("SinseiT32.dat");
      QByteArray Bytes = ReadAll(File);
      Bytes[512 + 768 * A.lostName + 2] = 0;
      WriteAll(File, Bytes);
      RunStatements(DBDir, {QStringLiteral("REPAIR TABLE SinseiT32")});
      ASSERT_EQ(std::get<0>(StoredFields(DBDir, "SinseiT32")[size_t(A.lostName)]),
                "Repaired_Fld" + std::to_string(A.lostName + 1));
    }
    const TFieldList Altered[] = {StoredFields(DBDir, "SinseiT13"),
                                  StoredFields(DBDir, "SinseiT32"), StoredFields(DBDir, "CSConM")};
    const int Machines = RowsOf(DBDir, "CSConM");
    const QStringList Kept = DamagedFolders();  // the shell's repair keeps its own copy

    for (int Round = 0; Round < 2; ++Round) {
      messages.Clear();
      Start();
      EXPECT_TRUE(messages.Shown().empty()) << messages.LastText().toStdString();
      EXPECT_EQ(DamagedFolders(), Kept);
      EXPECT_EQ(window->ListView1->rowCount(), Cases);
      for (int Seq = 0; Seq < Cases; ++Seq)
        EXPECT_EQ(Store().LoadCase(CaseCode, Seq), test::MakeCase(Seq, Rows)) << Seq;
      EXPECT_EQ(RowsOf(DBDir, "SinseiT32"), Cases * Rows);
      EXPECT_GE(RowsOf(DBDir, "CSConM"), Machines);
      window.reset();
      module.reset();
      EXPECT_EQ(StoredFields(DBDir, "SinseiT13"), Altered[0]);
      EXPECT_EQ(StoredFields(DBDir, "SinseiT32"), Altered[1]);
      EXPECT_EQ(StoredFields(DBDir, "CSConM"), Altered[2]);
    }
    // A case stored now is kept like the others.
    Start();
    TStoredCase Added = test::MakeCase(Cases, Rows);
    Store().AddCase(Added);
    EXPECT_EQ(Store().LoadCase(CaseCode, Cases), Added);
  }
}

// A header whose field name was lost, repaired before the start by the SQL shell's statement:
// the start finds the name the repair gave and makes the table anew from the program's
// definition with every row.
TEST_F(CaseTableDamageTest, AFieldTheShellsRepairRenamedIsNamedAgainAtTheStart) {
  constexpr int Cases = 4, Rows = 3;
  for (const char* Table : {"SinseiT13", "SinseiT32"}) {
    SCOPED_TRACE(Table);
    StartWithCasesOnANewFolder(Cases, Rows);
    window.reset();
    module.reset();
    const QString File = DBDir + QLatin1String(Table) + QStringLiteral(".dat");
    QByteArray Bytes = ReadAll(File);
    Bytes[512 + 768 * 2 + 2] = 0;
    WriteAll(File, Bytes);
    RunStatements(DBDir, {QStringLiteral("REPAIR TABLE %1").arg(QLatin1String(Table))});
    ASSERT_EQ(std::get<0>(StoredFields(DBDir, Table)[2]), "Repaired_Fld3");

    messages.Clear();
    Start();
    const QStringList Shown = Texts();
    ASSERT_EQ(Shown.size(), 2) << Shown.join(u'|').toStdString();
    EXPECT_TRUE(Shown[1].endsWith(
        QStringLiteral("読み取れたレコード%1件を新しいファイルに移しました。"
                       "移せなかったレコードは0件です。")
            .arg(QLatin1String(Table) == QLatin1String("SinseiT32") ? Cases * Rows : Cases)));
    for (int Seq = 0; Seq < Cases; ++Seq)
      EXPECT_EQ(Store().LoadCase(CaseCode, Seq), test::MakeCase(Seq, Rows)) << Seq;
    window.reset();
    module.reset();
    EXPECT_EQ(StoredFields(DBDir, Table), DefinedFields(Table));
    messages.Clear();
    Start();
    EXPECT_TRUE(messages.Shown().empty()) << messages.LastText().toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, CaseTableDamageTest,
                         ::testing::Combine(::testing::Range(0, int(Damages().size())),
                                            ::testing::Values("SinseiT13", "SinseiT32")),
                         [](const auto& Info) {
                           std::string Name = Damages()[size_t(std::get<0>(Info.param))].name;
                           for (char& C : Name)
                             if (C == ' ') C = '_';
                           return Name + "_" + std::get<1>(Info.param);
                         });

}  // namespace
}  // namespace tessary
