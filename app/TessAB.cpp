/*
 * Builds the about dialog and fills it once, when it is constructed. The constructor lays out the
 * widgets at fixed positions, then FormCreate supplies the version text, the icon and one table
 * row for each machine that csconm_ returns for majorVersion_. After that the dialog only reacts:
 * the buttons through connected lambdas, keys through FormKeyDown, and the web link through
 * eventFilter, which calls Label5Click. The table is not read again while the dialog is open.
 */
#include "app/TessAB.h"

#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>

#include "app/DataModuleServices.h"
#include "app/FullWidth.h"
#include "app/MainIcon.h"
#include "app/MakerSettings.h"
#include "platform/desktop/ShellOpen.h"
#include "workbench/Fonts.h"
#include "workbench/Messages.h"
#include "workbench/Utilities.h"

namespace tessary {

// csconm_ is kept as a reference, so the table object must outlive the dialog. The widgets get the
// dialog or Panel1 as parent, and Qt deletes them with it.
TTessABF::TTessABF(ICSConMTable& CSConM, int32_t MajorVersion, QWidget* Parent)
    : TShellDialog(Parent, nullptr), csconm_(CSConM), majorVersion_(MajorVersion) {
  SetupForm(QStringLiteral("TessABF"), QStringLiteral("バージョン情報"), 325, 576);

  Panel1 = new QFrame(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameShape(QFrame::StyledPanel);
  Panel1->setGeometry(8, 8, 309, 150);
  Image1 = new QLabel(Panel1);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(16, 18, 48, 48);
  Label1 = new QLabel(QStringLiteral("テサリー"), Panel1);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(80, 14, 220, 32);
  QFont title = JapaneseFont(QStringLiteral("ＭＳ Ｐゴシック"), 18);
  title.setBold(true);
  Label1->setFont(title);
  LabelVer = new QLabel(QStringLiteral("Ｖｅｒ　１．０"), Panel1);
  LabelVer->setObjectName(QStringLiteral("LabelVer"));
  LabelVer->setGeometry(80, 50, 220, 20);
  auto* maker1 = new QLabel(QString::fromUtf8(maker::kMakerLine1), Panel1);
  maker1->setObjectName(QStringLiteral("MakerLabel1"));
  maker1->setGeometry(16, 90, 280, 20);
  auto* maker2 = new QLabel(QString::fromUtf8(maker::kMakerLine2), Panel1);
  maker2->setObjectName(QStringLiteral("MakerLabel2"));
  maker2->setGeometry(16, 114, 280, 20);

  Label2 = AddLabel(QStringLiteral("Label2"), QStringLiteral("ＵＲＬ"), 16, 168, 40, 20);
  Label5 = AddLabel(QStringLiteral("Label5"), QString::fromUtf8(maker::kProductPageUrl), 60, 168,
                    250, 20);
  Label5->setCursor(Qt::PointingHandCursor);
  Label5->setStyleSheet(QStringLiteral("color: blue; text-decoration: underline;"));
  // The contact lines are stacked 20 pixels apart from y = 196, while the heading below stands
  // fixed at y = 286. Four lines end at 276; a fifth would reach 296 and overlap the heading, so
  // more lines need the lower layout moved.
  int y = 196;
  int n = 0;
  for (const char* line : maker::kContactLines) {
    AddLabel(QStringLiteral("ContactLabel%1").arg(++n), QString::fromUtf8(line), 16, y, 293, 20);
    y += 20;
  }

  Label15 = AddLabel(QStringLiteral("Label15"), QStringLiteral("接続状況"), 16, 286, 120, 20);
  ListView2 = new QTableWidget(0, 3, this);
  ListView2->setObjectName(QStringLiteral("ListView2"));
  ListView2->setGeometry(16, 306, 293, 170);
  ListView2->setHorizontalHeaderLabels(
      {QStringLiteral("PC NAME"), QStringLiteral("C/S"), QStringLiteral("Version")});
  ListView2->horizontalHeader()->setMinimumSectionSize(20);
  ListView2->setColumnWidth(0, 85);
  ListView2->setColumnWidth(1, 36);
  ListView2->setColumnWidth(2, 70);
  ListView2->verticalHeader()->hide();
  ListView2->setShowGrid(true);
  ListView2->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView2->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListView2->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView2->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // These header items exist only because setHorizontalHeaderLabels created them; before that call
  // horizontalHeaderItem returns null. Their own alignment overrides the left default set above,
  // to match the centred cells of the two columns.
  for (int column : {1, 2})
    ListView2->horizontalHeaderItem(column)->setTextAlignment(Qt::AlignCenter);
  StaticText1 =
      AddLabel(QStringLiteral("StaticText1"),
               QStringLiteral("C/S区分　　Ｓ=単独or　　　Server　Ｃ=Client"), 16, 482, 293, 20);

  SBHint = MakeSpeedButton(this, QStringLiteral("SBHint"), QStringLiteral("ヘルプ(&H)"), QString(),
                           16, 530, 90, 30);
  SBHint->setProperty("HelpContext", 83);
  BitBtn1 = new QPushButton(QStringLiteral("閉じる(&C)"), this);
  BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
  BitBtn1->setGeometry(219, 530, 90, 30);
  // Push buttons in a QDialog are auto-default, so Enter could click this one by itself. Switching
  // that off leaves Enter to FormKeyDown.
  BitBtn1->setAutoDefault(false);

  connect(SBHint, &QPushButton::clicked, this, [this] { SBHintClick(); });
  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });

  // Has to follow the creation of the widgets, because FormCreate writes through LabelVer, Image1
  // and ListView2, which are null until then.
  FormCreate();
  PreviewKeys();
}

// The label is a child of the dialog, so X and Y count from the dialog's corner. Labels inside
// Panel1 are built by hand because their positions count from the panel.
QLabel* TTessABF::AddLabel(const QString& Name, const QString& Text, int X, int Y, int W, int H) {
  auto* l = new QLabel(Text, this);
  l->setObjectName(Name);
  l->setGeometry(X, Y, W, H);
  return l;
}

void TTessABF::FormCreate() {
  const QString version = ProgramVersionText();
  // With an empty version text the label keeps the wording given in the constructor.
  if (!version.isEmpty()) LabelVer->setText(ToFullWidth(QStringLiteral("Ver ") + version));
  Image1->setPixmap(MainIconPixmap(48));

  // Emptying the table first means a second run of FormCreate would replace the rows instead of
  // doubling them.
  ListView2->setRowCount(0);
  RunHandler([this] {
    for (const TCSConMRow& row : csconm_.RowsOfVersion(majorVersion_)) {
      // The row count before the insertion is the index of the new last row, so rows keep the
      // order in which RowsOfVersion gives them.
      const int r = ListView2->rowCount();
      ListView2->insertRow(r);
      ListView2->setItem(r, 0, new QTableWidgetItem(row.PCNAME));
      // S covers both a standalone machine and a server, as the legend in StaticText1 says; only a
      // client is shown as C.
      const QString kind = row.CS_KUBUN ? QStringLiteral("C") : QStringLiteral("S");
      for (auto [column, text] : {std::pair{1, kind}, std::pair{2, row.VERSION}}) {
        auto* item = new QTableWidgetItem(text);
        item->setTextAlignment(Qt::AlignCenter);
        ListView2->setItem(r, column, item);
      }
    }
  });
}

void TTessABF::Label5Click() {
  if (!ShellOpen().OpenUrl(QUrl(QString::fromUtf8(maker::kProductPageUrl))))
    ShowWarning(QStringLiteral("ﾌﾞﾗｳｻﾞｿﾌﾄ起動に失敗しました。\r\n\r\nError = 2"));
}

bool TTessABF::FormKeyDown(QKeyEvent* Key) {
  return DialogKeys(Key, BitBtn1, nullptr, true);
}

// QLabel has no clicked signal, so the release of a mouse button over Label5 stands in for one.
// Returning true ends that event here; the rest must go on to TShellDialog, or its own filtering
// would stop working.
bool TTessABF::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == Label5 && Event->type() == QEvent::MouseButtonRelease) {
    RunHandler([this] { Label5Click(); });
    return true;
  }
  return TShellDialog::eventFilter(Watched, Event);
}

}  // namespace tessary
