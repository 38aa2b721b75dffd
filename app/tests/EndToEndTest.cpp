// The real start-up in this process, twice, with its own home folder: a case typed in through
// the main window and the wizard's keys is found again by the second start and recalculates to
// the same cells.
#include <QApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/DataModule.h"
#include "app/ProgramMain.h"
#include "app/Tessary01.h"
#include "app/TessaryG.h"
#include "app/tests/GlobalsGuard.h"
#include "app/tests/WizardDriver.h"
#include "engine/components/PELDANEngine.h"
#include "engine/support/tests/OSTestSupport.h"
#include "workbench/Dravo50A.h"
#include "workbench/HistoryInputGrid.h"
#include "workbench/NumEdit.h"
#include "workbench/tests/FormHarness.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Runs the program's start-up and message loop; `work` runs on the main window once it is
// shown and ends by closing it.
int RunProgram(const QString& instanceFolder, const std::function<void(TTessary01F&)>& work) {
  // Queued now and run once ProgramMain's message loop turns. The lambda holds work by reference,
  // so it has to run before RunProgram returns.
  QTimer::singleShot(0, [&] {
    QCoreApplication::processEvents();  // the window's first show runs first
    TTessary01F* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* m = dynamic_cast<TTessary01F*>(w)) window = m;
    if (!window) {
      ADD_FAILURE() << "no main window";
      // ADD_FAILURE does not stop anything by itself; without the exit the message loop would go
      // on and the test would hang.
      QApplication::exit(1);
      return;
    }
    work(*window);
    // A failed ASSERT inside work returns from that lambda alone, so the window is still closed
    // and the loop can end.
    window->close();
  });
  char name[] = "Tessary2";
  char* argv[] = {name, nullptr};
  TProgramSeams seams;
  seams.InstanceFolder = instanceFolder;
  return ProgramMain(1, argv, seams);
}

// Files of the folder this process still holds open.
int OpenFilesBelow(const std::string& folder) {
  int count = 0;
  // On Linux each entry here is a symbolic link named after an open descriptor and pointing at its
  // file.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // With an error code, an entry that is gone by the time it is read is skipped instead of
    // throwing.
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(folder, 0) == 0) ++count;
  }
  return count;
}

// Sets an environment variable for the scope.
class TEnvScope {
 public:
  TEnvScope(const char* name, const std::string& value) : name_(name) {
    // Copied into a string at once, because setenv may invalidate the pointer getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~TEnvScope() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the scope; string literals do.
  const char* name_;
  // Empty means the variable was not set, which is different from set to an empty text and is
  // undone with unsetenv.
  std::optional<std::string> old_;
};

// Types one row into the history grid as the user does: each cell, then Tab.
void TypeRow(TDravo50AF& f, const char* date, const char* borrowed, const char* repaid,
             const char* rate) {
  THistoryInputGrid* g = f.StringGrid2;
  // Asked again for each key: the first character typed into a cell can open the editor, and the
  // following ones have to go there.
  auto target = [g]() -> QWidget* { return g->Editing() ? static_cast<QWidget*>(g->Editor()) : g; };
  for (const char* cell : {date, borrowed, repaid, rate}) {
    // An empty text sends no characters, just the Tab below, so the cell stays blank and the
    // columns stay in step.
    for (const char* c = cell; *c; ++c) QTest::keyClick(target(), *c);
    QTest::keyClick(target(), Qt::Key_Tab);
  }
}

std::vector<std::string> Cells(const TResultGrid& g) {
  std::vector<std::string> cells;
  // Row by row, so two lists are equal only if the cells also stand in the same places.
  for (int r = 0; r < g.RowCount(); ++r)
    for (int c = 0; c < g.ColCount(); ++c) cells.push_back(g.Cell(c, r));
  return cells;
}

TEST(EndToEnd, ACaseTypedInIsFoundAndRecalculatedAlikeAfterARestart) {
  ASSERT_EQ(peldan::EngineInstance(), nullptr);
  test::TGlobalsGuard globals;
  peldan::ostest::TTempDir home;
  // The variables are declared after the folder and so are restored before it is removed.
  TEnvScope homeScope("HOME", home.Path());
  TEnvScope config("XDG_CONFIG_HOME", home / "config");
  TEnvScope data("XDG_DATA_HOME", home / "data");
  unsetenv("TESSARY_APP_DIR");
  const QString instances = QString::fromStdString(home / "run");
  // Below XDG_DATA_HOME as set above; used to look for table files from outside the program.
  const std::string tables = home / "data/korv/tessary/TessaryDB";
  test::TScriptedServices services;
  // As the program's main() does.
  SetMainWindowFactory([](TDataModule1& module) -> std::unique_ptr<QWidget> {
    return TTessary01F::FromDataModule(module);
  });
  struct TFactoryReset {
    // A destructor does this so that the factory is also reset when an ASSERT leaves the test
    // early.
    ~TFactoryReset() { SetMainWindowFactory(nullptr); }
  } factoryReset;

  // Filled during the first run and compared in the second, so it lives outside both.
  std::vector<std::string> typedCells;
  const int first = RunProgram(instances, [&](TTessary01F& w) {
    EXPECT_EQ(w.ListView1->rowCount(), 0);
    test::WithWizard(w.AddBtn1, [&](TDravo50AF& z) {
      ASSERT_EQ(z.CurrentPage(), TDravo50AF::PageNames);
      z.LabeledEdit1->setText(QStringLiteral("甲金融株式会社"));
      z.LabeledEdit2->setText(QStringLiteral("山田太郎"));
      for (int i = 0; i < 3; ++i) z.NextBtn->click();  // start date, opening balance, terms
      ASSERT_EQ(z.CurrentPage(), TDravo50AF::PageTerms);
      // Long double, the literal's L suffix keeping 29.2 from being rounded to double first.
      z.NumEdit10->SetValue(29.2L);
      z.NextBtn->click();
      ASSERT_EQ(z.CurrentPage(), TDravo50AF::PageHistory);
      test::FocusOn(z.StringGrid2);
      TypeRow(z, "060401", "500000", "", "29.2");
      TypeRow(z, "060501", "", "20000", "");
      TypeRow(z, "060601", "", "20000", "");
      TypeRow(z, "060701", "100000", "", "");
      TypeRow(z, "060801", "", "30000", "");
      // Five typed rows must give five history rows, with no extra one for the blank line the last
      // Tab may reach.
      ASSERT_EQ(z.HistoryRows.size(), 5u);
      z.NextBtn->click();
      ASSERT_EQ(z.CurrentPage(), TDravo50AF::PageLender);
      z.NextBtn->click();
      ASSERT_EQ(z.CurrentPage(), TDravo50AF::PageRecalc);
      typedCells = Cells(z.Grid3);
      // Next on the last page finishes the wizard; the case then appears in the list.
      z.NextBtn->click();
    });
    // ASSERT, because item(0, 0) would be null in an empty list.
    ASSERT_EQ(w.ListView1->rowCount(), 1);
    EXPECT_EQ(w.ListView1->item(0, 0)->text(), "甲金融株式会社");
    EXPECT_EQ(w.ListView1->item(0, 2)->text(), "5");
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(peldan::EngineInstance(), nullptr) << "the engine is stopped";
  EXPECT_EQ(OpenFilesBelow(tables), 0) << "no table file stays open";
  // More than 55 cells, so that the comparison after the restart cannot pass on two empty grids.
  ASSERT_GT(typedCells.size(), 5u * 11u);
  for (const char* table : {"SinseiT13", "SinseiT32", "CSConM", "Opcfg"})
    EXPECT_TRUE(fs::exists(tables + "/" + table + ".dat")) << table;

  // Same home and same instance folder: whatever this run shows can come from nothing but the
  // files the first one left.
  const int second = RunProgram(instances, [&](TTessary01F& w) {
    ASSERT_EQ(w.ListView1->rowCount(), 1);
    EXPECT_EQ(w.ListView1->item(0, 1)->text(), "山田太郎");
    // The row is selected first because RefBtn1 works on an existing case.
    w.ListView1->selectRow(0);
    test::WithWizard(w.RefBtn1, [&](TDravo50AF& z) {
      // A stored case opens on the lender page, past the names, terms and history pages, so one
      // Next reaches the recalculation.
      ASSERT_EQ(z.CurrentPage(), TDravo50AF::PageLender);
      z.NextBtn->click();
      ASSERT_EQ(z.CurrentPage(), TDravo50AF::PageRecalc);
      EXPECT_EQ(Cells(z.Grid3), typedCells);
      z.NextBtn->click();
    });
  });
  EXPECT_EQ(second, 0);
  // The scripted services span both runs, so this covers messages from either start.
  EXPECT_TRUE(services.messages.Shown().empty()) << services.messages.LastText().toStdString();
  EXPECT_EQ(OpenFilesBelow(tables), 0);
}

}  // namespace
}  // namespace tessary
