// The wizard's bulk buttons opening the bulk dialogs on its history.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDateEdit>
#include <QPushButton>
#include <QRadioButton>
#include <filesystem>
#include <memory>

#include "platform/settings/Registry.h"
#include "workbench/BulkTools.h"
#include "workbench/CaseStore.h"
#include "workbench/Dravo50A.h"
#include "workbench/Dravo50AA.h"
#include "workbench/Dravo50AB.h"
#include "workbench/Dravo50AC.h"
#include "workbench/HistoryInputGrid.h"
#include "workbench/NumEdit.h"
#include "workbench/core/Utilities.h"
#include "workbench/tests/FormHarness.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Fixture with a shown wizard on an in-memory case store and a registry file in its own temporary
// folder, with the bulk tools installed.
class BulkToolsWizard : public ::testing::Test {
 protected:
  BulkToolsWizard() {
    std::string tmpl = (fs::temp_directory_path() / "bulkXXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    dir_ = mkdtemp(tmpl.data());
    registry_ = std::make_unique<TRegistry>(QString::fromStdString((dir_ / "reg.reg").string()));
    form = std::make_unique<TDravo50AF>(store_, nullptr, registry_.get());
    form->move(100, 40);
    test::ShowOffscreen(*form);
    InstallBulkTools();
  }
  ~BulkToolsWizard() override {
    // The hook is static and would outlive this fixture, so it is cleared for the tests that
    // follow.
    TDravo50AF::BulkToolHook = nullptr;
    // The form refers to the registry and the store, which are declared after it and would be
    // destroyed before it by default; it is therefore released here first. The folder goes last,
    // with an error code so that a failed removal does not throw from the destructor.
    form.reset();
    registry_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The history page of a new case at 29.2 % with two repayments.
  void ToHistory() {
    form->RadioButton6->setChecked(true);
    for (int page = 0; page < 4; ++page) test::Click(*form, "NextBtn");
    // The wizard does not leave the terms page while the rate is zero.
    form->NumEdit10->SetValue(29.2L);
    test::Click(*form, "NextBtn");
    ASSERT_EQ(form->CurrentPage(), TDravo50AF::PageHistory);
    for (int m : {1, 2}) {
      form->HistoryRows.push_back(
          std::make_unique<THistoryRow>(THistoryRow{EncodeDate(2024, m, 10), m, 0, 10000, 292000}));
    }
    // The rows were pushed straight into the list, so the grid and the totals have to be brought
    // up to date by hand.
    form->HistoryPage->Input.FillGridRows();
    form->HistoryPage->Input.UpdateTotals();
  }

  test::TScriptedServices services;
  std::unique_ptr<TDravo50AF> form;

 private:
  fs::path dir_;
  std::unique_ptr<TRegistry> registry_;
  TMemoryCaseStore store_;
};

TEST_F(BulkToolsWizard, ButtonsOpenTheDialogsPlacedOnTheWizard) {
  ToHistory();
  struct Case {
    const char* button;
    QString dialog;
  };
  const Case cases[] = {{"SpeedButton6", "Dravo50AAF"},
                        {"SpeedButton7", "Dravo50ABF"},
                        {"SpeedButton3", "Dravo50ACF"}};
  for (const Case& c : cases) {
    QString opened;
    QRect frame;
    // Must be set up before the click: the click opens a modal dialog and returns only when that
    // has closed.
    test::WhenModal([&](QWidget* modal) {
      opened = modal->objectName();
      frame = modal->frameGeometry();
      modal->close();
    });
    test::Click(*form, c.button);
    EXPECT_EQ(opened, c.dialog);
    EXPECT_EQ(frame.right(), form->frameGeometry().right()) << c.button;
    // Right edges line up, and the dialog's bottom edge sits 30 pixels above the wizard's.
    EXPECT_EQ(frame.bottom(), form->frameGeometry().bottom() - 30) << c.button;
  }
  EXPECT_TRUE(services.messages.Shown().empty());
}

TEST_F(BulkToolsWizard, GeneratedRowsReachTheGridAndTotals) {
  ToHistory();
  test::WhenModal([](QWidget* modal) {
    auto* f = qobject_cast<TDravo50ABF*>(modal);
    ASSERT_NE(f, nullptr);
    // The dates start from the wizard's first and last rows.
    EXPECT_EQ(f->DateTimePicker1->date(), QDate(2024, 1, 10));
    EXPECT_EQ(f->DateTimePicker2->date(), QDate(2024, 2, 10));
    f->DateTimePicker1->setDate(QDate(2024, 3, 25));
    f->DateTimePicker2->setDate(QDate(2024, 5, 25));
    f->ComboBox1->setCurrentIndex(0);
    f->NumEdit1->SetValue(30000);
    f->CheckBox2->setChecked(true);
    test::Click(*f, "SBSave");
  });
  test::Click(*form, "SpeedButton7");
  // The two typed rows are kept and March to May adds three. 25 May 2024 is a Saturday, so the
  // last one is dated Monday the 27th.
  ASSERT_EQ(form->HistoryRows.size(), 5u);
  const THistoryInput& input = form->HistoryPage->Input;
  EXPECT_EQ(input.Cell(1, 3), "24/03/25");
  EXPECT_EQ(input.Cell(1, 5), "24/05/27");
  EXPECT_EQ(input.Cell(3, 5), "30,000");
  EXPECT_EQ(input.Cell(4, 5), "29.200%");
  EXPECT_EQ(form->HistoryRows[4]->Rate, 292000);
  EXPECT_EQ(form->NumEdit5->Value(), 20000 + 3 * 30000);

  // Range deletion of grid rows 1 and 2, then the rate from row 2 on.
  test::WhenModal([](QWidget* modal) {
    auto* f = qobject_cast<TDravo50ACF*>(modal);
    ASSERT_NE(f, nullptr);
    // Grid rows 1 and 2 are the typed repayments, so the three generated ones remain, 90,000 in
    // all.
    f->NumEdit3->SetValue(1);
    f->NumEdit1->SetValue(2);
    test::Click(*f, "SBSave");
  });
  test::Click(*form, "SpeedButton3");
  ASSERT_EQ(form->HistoryRows.size(), 3u);
  EXPECT_EQ(input.Cell(1, 1), "24/03/25");
  EXPECT_EQ(form->NumEdit5->Value(), 90000);

  test::WhenModal([](QWidget* modal) {
    auto* f = qobject_cast<TDravo50AAF*>(modal);
    ASSERT_NE(f, nullptr);
    f->NumEdit1->SetValue(18);
    f->NumEdit3->SetValue(2);
    test::Click(*f, "SBSave");
  });
  test::Click(*form, "SpeedButton6");
  // Row 1 lies before the chosen row 2 and keeps 29.2 %, while index 2, grid row 3, takes the 18
  // %.
  EXPECT_EQ(form->HistoryRows[0]->Rate, 292000);
  EXPECT_EQ(form->HistoryRows[2]->Rate, 180000);
  EXPECT_EQ(input.Cell(4, 3), "18.000%");
  EXPECT_TRUE(services.messages.Shown().empty());
}

}  // namespace
}  // namespace tessary
