// The about box: the version line, the machines of this major version and the web page.
#include <QLabel>
#include <QTableWidget>

#include "app/MakerSettings.h"
#include "app/TessAB.h"
#include "app/tests/ShellFixture.h"

namespace tessary {
namespace {

using test::ShellTest;

class AboutTest : public ShellTest {
 protected:
  // The form reads its rows while it is being constructed, so a test must fill csconm.rows before
  // calling this. A second call would destroy the earlier form and leave the reference it returned
  // dangling.
  TTessABF& Open() {
    form = std::make_unique<TTessABF>(csconm, 2);
    test::ShowOffscreen(*form);
    return *form;
  }
  // Declared before form, so it is destroyed after the form that was built on it.
  test::TFakeCSConM csconm;
  std::unique_ptr<TTessABF> form;
};

TEST_F(AboutTest, VersionLineAndMachinesOfThisMajorVersion) {
  // One of the three rows belongs to major version 1 and must not be listed. The flag in the
  // fourth place becomes the letter in the second column: false gives S, true gives C.
  csconm.rows = {{1, 5, QStringLiteral("OLDPC"), false, QStringLiteral("1.0.0.0")},
                 {2, 7, QStringLiteral("SERVER"), false, QStringLiteral("2.0.0.0")},
                 {2, 9, QStringLiteral("CLIENT"), true, QStringLiteral("2.0.0.1")}};
  TTessABF& f = Open();
  EXPECT_EQ(f.windowTitle(), QStringLiteral("バージョン情報"));
  EXPECT_EQ(f.size(), QSize(325, 576));
  // The build's version 2.0.0.0.
  EXPECT_EQ(f.LabelVer->text(), QStringLiteral("Ｖｅｒ　２．０．０．０"));
  EXPECT_FALSE(f.Image1->pixmap().isNull());
  // The table is asked once, with the number given to the constructor.
  EXPECT_EQ(csconm.asked, std::vector<int32_t>{2});
  QTableWidget* list = f.ListView2;
  ASSERT_EQ(list->rowCount(), 2);
  const QString expected[2][3] = {{"SERVER", "S", "2.0.0.0"}, {"CLIENT", "C", "2.0.0.1"}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(list->item(r, c)->text(), expected[r][c]) << r << c;
  EXPECT_EQ(list->horizontalHeaderItem(0)->text(), QStringLiteral("PC NAME"));
  EXPECT_EQ(list->columnWidth(1), 36);
  EXPECT_EQ(list->item(0, 1)->textAlignment(), int(Qt::AlignCenter));
}

TEST_F(AboutTest, WebPageHelpAndKeys) {
  TTessABF& f = Open();
  EXPECT_EQ(f.Label5->text(), QString::fromUtf8(maker::kProductPageUrl));
  QTest::mouseClick(f.Label5, Qt::LeftButton);
  ASSERT_EQ(shell.urls.size(), 1u);
  EXPECT_EQ(shell.urls[0], QUrl(QString::fromUtf8(maker::kProductPageUrl)));
  EXPECT_TRUE(services.messages.Shown().empty());

  // From here the fake shell refuses to open the page, which must produce a warning instead of
  // silence.
  shell.result = false;
  QTest::mouseClick(f.Label5, Qt::LeftButton);
  EXPECT_EQ(services.messages.LastText(),
            QStringLiteral("ﾌﾞﾗｳｻﾞｿﾌﾄ起動に失敗しました。\r\n\r\nError = 2"));
  EXPECT_EQ(services.messages.Shown().back().icon, TMsgIcon::Warning);

  test::Click(f, "SBHint");
  EXPECT_EQ(help.calls, std::vector<QString>{QStringLiteral("context 83")});
  // Return in the list moves the focus to the button and leaves the form open; F1 on the button
  // then closes it.
  test::FocusOn(f.ListView2);
  test::Key(f.ListView2, Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), f.BitBtn1);
  EXPECT_TRUE(f.isVisible());
  test::Key(f.BitBtn1, Qt::Key_F1);
  EXPECT_FALSE(f.isVisible());
}

TEST_F(AboutTest, ATableErrorLeavesTheListEmpty) {
  // Throws from inside the form's constructor. Were the error not caught there, the form could not
  // be built and the test would end at that point.
  struct TFailing : ICSConMTable {
    std::vector<TCSConMRow> RowsOfVersion(int32_t) override {
      throw std::runtime_error("PELDAN Engine Error # 11013 CSConM");
    }
  } failing;
  TTessABF f(failing, 2);
  EXPECT_EQ(f.ListView2->rowCount(), 0);
  EXPECT_EQ(services.messages.LastText(), QStringLiteral("PELDAN Engine Error # 11013 CSConM"));
}

}  // namespace
}  // namespace tessary
