// The wizard's print buttons run the statement printing on the wizard's own controls and grid.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

#include "platform/settings/Registry.h"
#include "workbench/CaseStore.h"
#include "workbench/Dravo50A.h"
#include "workbench/NumEdit.h"
#include "workbench/PrintService.h"
#include "workbench/PrintStatement.h"
#include "workbench/tests/FormHarness.h"
#include "workbench/tests/PrintTestSupport.h"

using namespace tessary;
using namespace tessary::test;

namespace {

class WizardPrinting : public ::testing::Test {
 protected:
  WizardPrinting() {
    InstallStatementPrinting();
    form.LabeledEdit1->setText(QStringLiteral("甲金融株式会社"));
    form.LabeledEdit2->setText(QStringLiteral("乙野太郎"));
    form.LabeledEdit3->setText(QStringLiteral("第一回"));
    // One date, two sources: StatementDataOf takes StartDate from Tag and StartDateText from the
    // text, so both are set.
    form.Edit2->Tag = 45366;
    form.Edit2->setText(QStringLiteral("令和06年03月15日"));
    form.NumEdit1->SetValue(250000);
    // 50 rows with a start date and a remark: 45 + 5.
    const auto rows = MakeRecalcGrid(50);
    // The form owns its grid, so the rows are copied cell by cell; the row count goes first to
    // make room, and row 0 keeps the wizard's headings.
    form.Grid3.SetRowCount(rows->RowCount());
    for (int r = 1; r < rows->RowCount(); ++r)
      for (int c = 0; c < rows->ColCount(); ++c) form.Grid3.SetCell(c, r, rows->Cell(c, r));
  }
  // PrintHook is static and would outlast the fixture, so it is cleared for the tests that follow.
  ~WizardPrinting() override { TDravo50AF::PrintHook = nullptr; }

  TTempDir dir;
  QString pdf = dir.File("statement.pdf");
  TScriptedPrinterService printer{pdf};
  TPrinterServiceScope printerScope{printer};
  TScriptedServices services;
  TMemoryCaseStore store;
  TRegistry registry{dir.File("reg.reg")};
  // Declared last because it is built from store and the address of registry, and so is destroyed
  // before them.
  TDravo50AF form{store, nullptr, &registry};
};

}  // namespace

TEST_F(WizardPrinting, StatementDataComesFromTheWizardsControls) {
  const TStatementData data = StatementDataOf(form);
  EXPECT_EQ(data.CreditorName, QStringLiteral("甲金融株式会社"));
  EXPECT_EQ(data.DebtorName, QStringLiteral("乙野太郎"));
  EXPECT_EQ(data.Remark, QStringLiteral("第一回"));
  EXPECT_EQ(data.StartDate, 45366);
  EXPECT_EQ(data.StartDateText, QStringLiteral("令和06年03月15日"));
  EXPECT_EQ(data.OpeningBalance, 250000);
  // The data points at the form's own grid, so it must not outlive the form.
  EXPECT_EQ(data.Grid, &form.Grid3);
  EXPECT_EQ(StatementPageCount(data), 2);
}

TEST_F(WizardPrinting, PrintButtonPrintsAndPreviewButtonPreviews) {
  printer.Answer({});
  form.SpeedButton1->click();
  ASSERT_EQ(printer.Dialogs().size(), 1u);
  EXPECT_EQ(printer.Dialogs()[0].MaxPage, 2);
  EXPECT_EQ(PdfPages(pdf).size(), 2u);

  bool previewed = false;
  // Queued before the click, because the click runs the preview modally and returns after it
  // closes.
  WhenModal([&](QWidget* w) {
    auto* preview = dynamic_cast<TDraPRVF*>(w);
    ASSERT_NE(preview, nullptr);
    previewed = true;
    EXPECT_EQ(preview->TotalEdit->text(), QStringLiteral("2"));
    preview->SBClose->click();
  });
  form.SpeedButton5->click();
  EXPECT_TRUE(previewed);
  // Still the one dialog from the print button: closing the preview opens none.
  EXPECT_EQ(printer.Dialogs().size(), 1u);
}
