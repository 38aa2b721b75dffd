#pragma once
// The case wizard in a test: scripted message boxes and date dialogs, a settings registry in a
// temporary folder, the in-memory case store, and the user's ways through pages and the grid.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/settings/Registry.h"
#include "workbench/CaseStore.h"
#include "workbench/Dravo50A.h"
#include "workbench/HistoryInputGrid.h"
#include "workbench/NumEdit.h"
#include "workbench/core/Utilities.h"
#include "workbench/tests/FormHarness.h"

namespace tessary::test {

namespace fs = std::filesystem;

inline TDate D(int y, int m, int d) {
  return EncodeDate(y, m, d);
}

inline std::unique_ptr<THistoryRow> Row(TDate date, int32_t borrowed, int32_t repaid, TFixed rate,
                                        int32_t order) {
  auto r = std::make_unique<THistoryRow>();
  r->Date = date;
  r->Borrowed = borrowed;
  r->Repaid = repaid;
  r->Rate = rate;
  r->InputOrder = order;
  return r;
}

class WizardTest : public ::testing::Test {
 protected:
  WizardTest() {
    std::string tmpl = (fs::temp_directory_path() / "wizardXXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    registry = std::make_unique<TRegistry>(QString::fromStdString((dir_ / "reg.reg").string()));
    savedWestern_ = UseWesternDates;
  }
  ~WizardTest() override {
    forms_.clear();
    registry.reset();
    UseWesternDates = savedWestern_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  TRegIniFile Ini() { return TRegIniFile(*registry, QString::fromStdString(RegKey)); }

  TDravo50AF& NewForm() {
    forms_.push_back(std::make_unique<TDravo50AF>(store, nullptr, registry.get()));
    TDravo50AF& f = *forms_.back();
    f.move(100, 40);
    test::ShowOffscreen(f);
    return f;
  }

  static int Page(TDravo50AF& f) { return f.CurrentPage(); }
  static void Next(TDravo50AF& f) { test::Click(f, "NextBtn"); }
  static void Prior(TDravo50AF& f) { test::Click(f, "PriorBtn"); }

  // A new case from page 0 to the history page with the given contract rate.
  void ToHistoryPage(TDravo50AF& f, long double rate) {
    f.RadioButton6->setChecked(true);
    Next(f);  // names
    f.LabeledEdit1->setText(QStringLiteral("甲金融株式会社"));
    f.LabeledEdit2->setText(QStringLiteral("山田太郎"));
    Next(f);  // start date
    Next(f);  // opening balance
    Next(f);  // basic terms
    f.NumEdit10->SetValue(rate);
    Next(f);  // history
    ASSERT_EQ(Page(f), TDravo50AF::PageHistory);
  }

  // Types one row into the history grid as the user does, committing it from the rate column.
  static void TypeRow(TDravo50AF& f, const char* date, const char* borrowed, const char* repaid,
                      const char* rate) {
    THistoryInputGrid* g = f.StringGrid2;
    auto target = [g]() -> QWidget* {
      return g->Editing() ? static_cast<QWidget*>(g->Editor()) : g;
    };
    for (const char* cell : {date, borrowed, repaid, rate}) {
      for (const char* c = cell; *c; ++c) QTest::keyClick(target(), *c);
      QTest::keyClick(target(), Qt::Key_Tab);
    }
  }

  static QString Cell(const TResultGrid& g, int col, int row) {
    return QString::fromStdString(g.Cell(col, row));
  }

  TScriptedServices services;
  TMemoryCaseStore store;
  std::unique_ptr<TRegistry> registry;

 private:
  fs::path dir_;
  bool savedWestern_ = false;
  std::vector<std::unique_ptr<TDravo50AF>> forms_;
};

}  // namespace tessary::test
