// Every dialog as the user sees it: grabbed offscreen (kept as PNG files for a look), each
// caption's characters drawn by the dialog's own font, and Ctrl+P printing one page.
#include <QAbstractButton>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPrinter>
#include <QRadioButton>
#include <QTableWidget>
#include <functional>

#include "app/NE24.h"
#include "app/TessAB.h"
#include "app/TessAL.h"
#include "app/TessOP.h"
#include "app/tests/ShellFixture.h"
#include "workbench/DraPrv.h"
#include "workbench/PrintService.h"
#include "workbench/ScreenPrint.h"
#include "workbench/tests/PrintTestSupport.h"

namespace tessary {
namespace {

using test::ShellTest;

// The texts a widget shows.
QStringList Captions(QWidget* w) {
  QStringList texts;
  // The checks are independent and not an else chain, so a widget adds a text for each one it
  // passes; a widget that passes none gives an empty list.
  if (w->isWindow()) texts << w->windowTitle();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) texts << b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) texts << l->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) texts << g->title();
  if (auto* e = qobject_cast<QLineEdit*>(w)) texts << e->text();
  if (auto* t = qobject_cast<QTableWidget*>(w)) {
    // Header items and cells are used without a null check: a table in a tested dialog needs an
    // item in each header and cell, as Qt returns null for one never set.
    for (int c = 0; c < t->columnCount(); ++c) texts << t->horizontalHeaderItem(c)->text();
    for (int r = 0; r < t->rowCount(); ++r)
      for (int c = 0; c < t->columnCount(); ++c) texts << t->item(r, c)->text();
  }
  return texts;
}

// Holds the fakes the dialogs are built on and the two checks the tests share. CheckPicture has to
// run before CheckPrint, since it is what shows the dialog.
class DialogPicturesTest : public ShellTest {
 protected:
  DialogPicturesTest() {
    role.appDir = Folder(QStringLiteral("korv/tessary"));
    role.dbDir = role.appDir + QStringLiteral("TessaryDB/");
    csconm.rows = {{2, 1, QStringLiteral("SERVER-PC"), false, QStringLiteral("2.0.0.0")},
                   {2, 2, QStringLiteral("CLIENT-PC"), true, QStringLiteral("2.0.0.1")}};
    SetScreenPrintDate(QDate(2026, 12, 14));
  }
  // The print date outlives the fixture, so it is set back to a null date and cannot reach later
  // tests.
  ~DialogPicturesTest() override { SetScreenPrintDate(QDate()); }

  // Every caption of the dialog drawn by the dialog's CJK font; the picture kept.
  void CheckPicture(QDialog& d, const QString& name) {
    test::ShowOffscreen(d);
    const QImage picture = test::Grab(d);
    // A failed ASSERT leaves this helper alone; the calling test goes on.
    ASSERT_FALSE(picture.isNull());
    const QString folder =
        qEnvironmentVariable("TESSARY_TEST_TMP", QDir::tempPath()) + QStringLiteral("/dialogs");
    QDir().mkpath(folder);
    // The file is for looking at; no check compares it.
    picture.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));

    QList<QWidget*> widgets = d.findChildren<QWidget*>();
    // findChildren leaves out the dialog itself, whose window title has to be checked too.
    widgets.prepend(&d);
    int checked = 0;
    for (QWidget* w : widgets) {
      // Each widget is measured with its own font, so one that departs from the dialog's font is
      // still tested with what it draws with.
      const QFontMetrics metrics(w->font());
      for (const QString& text : Captions(w)) {
        // UCS-4 makes a character outside the basic plane one value instead of two surrogates,
        // which no font would contain.
        for (char32_t c : text.toUcs4()) {
          if (c == U' ' || c == U'\n') continue;
          EXPECT_TRUE(metrics.inFontUcs4(c))
              << name.toStdString() << " " << w->objectName().toStdString() << ": U+" << std::hex
              << static_cast<uint32_t>(c) << " in " << text.toStdString();
          ++checked;
        }
      }
    }
    // Keeps the loop from passing without having looked at any real text.
    EXPECT_GT(checked, 20);
    // QFontInfo names the font actually matched, while the QFont would just repeat the family
    // asked for.
    EXPECT_TRUE(QFontInfo(d.font()).family().contains(QStringLiteral("CJK")))
        << QFontInfo(d.font()).family().toStdString();
  }

  // Ctrl+P on the control: the preview, then one page on the printer.
  void CheckPrint(QWidget* control, const QString& caption) {
    test::TTempDir dir;
    const QString pdf = dir.File("screen.pdf");
    TScriptedPrinterService printer(pdf);
    TPrinterServiceScope scope(printer);
    printer.Answer({});
    bool previewed = false;
    // Must be set up before the key is sent: Ctrl+P opens a modal preview, and the test gets no
    // turn until that closes. The filter accepts nothing but the preview, which makes the
    // static_cast in the handler valid.
    test::WhenModal(
        [&](QWidget* w) {
          previewed = true;
          static_cast<TDraPRVF*>(w)->PrintBtn->click();
        },
        5000, [](QWidget* w) { return dynamic_cast<TDraPRVF*>(w) != nullptr; });
    test::FocusOn(control);
    test::Key(control, Qt::Key_P, Qt::ControlModifier);
    EXPECT_TRUE(previewed);
    EXPECT_EQ(test::PdfPages(pdf).size(), 1u);
    EXPECT_EQ(printer.Printer().docName(), caption + QStringLiteral("画面の印刷"));
    // The pointer to the printed form must be cleared once printing is over.
    EXPECT_EQ(ScreenPrintForm, nullptr);
  }

  test::TFakeOpcfg opcfg;
  test::TFakeCSConM csconm;
  test::TFakeFolderRole role;
};

TEST_F(DialogPicturesTest, Options) {
  TTessOPF f(opcfg, nullptr, registry.get());
  f.CheckBox21->setChecked(true);
  f.Edit3->setText(QStringLiteral("proxy.example"));
  CheckPicture(f, QStringLiteral("TessOPF"));
}

TEST_F(DialogPicturesTest, DatabaseFolder) {
  TTessALF f(role, nullptr, registry.get());
  CheckPicture(f, QStringLiteral("TessALF"));
  CheckPrint(f.RadioItem1, f.windowTitle());
  // Printing must leave the dialog open.
  EXPECT_TRUE(f.isVisible());
}

TEST_F(DialogPicturesTest, About) {
  TTessABF f(csconm, 2);
  CheckPicture(f, QStringLiteral("TessABF"));
  CheckPrint(f.BitBtn1, QStringLiteral("バージョン情報"));
}

TEST_F(DialogPicturesTest, DateInputSettings) {
  TNEN4F f(nullptr, registry.get());
  // The field starts without this text; Captions reads line edits, so the era characters are
  // checked against the font as well.
  f.Test1Edit->setText(QStringLiteral("令和08年12月14日"));
  CheckPicture(f, QStringLiteral("NEN4F"));
  CheckPrint(f.RadioButton2, QStringLiteral("日付入力方式の設定"));
}

}  // namespace
}  // namespace tessary
