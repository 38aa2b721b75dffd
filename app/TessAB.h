#pragma once
// The about box ("バージョン情報"): title, version, the maker's web page and contact block, and the
// machines that use the database folder with their role and version.
#include <cstdint>

#include "app/ShellDialog.h"

class QFrame;
class QLabel;
class QTableWidget;

namespace tessary {

class ICSConMTable;

class TTessABF : public TShellDialog {
  Q_OBJECT

 public:
  TTessABF(ICSConMTable& CSConM, int32_t MajorVersion, QWidget* Parent = nullptr);

  QFrame* Panel1 = nullptr;
  QLabel* Label1 = nullptr;    // "テサリー"
  QLabel* LabelVer = nullptr;  // the version in full-width characters
  QLabel* Image1 = nullptr;    // the program's icon
  QLabel* Label2 = nullptr;    // "ＵＲＬ"
  QLabel* Label5 = nullptr;    // the web page; a click opens it
  QLabel* Label15 = nullptr;   // "接続状況"
  QTableWidget* ListView2 = nullptr;
  QLabel* StaticText1 = nullptr;
  QPushButton* SBHint = nullptr;   // "ヘルプ", help context 83
  QPushButton* BitBtn1 = nullptr;  // "閉じる(&C)"

  void FormCreate();
  void BitBtn1Click() { Close(); }
  void Label5Click();
  void SBHintClick() { ShowHelpOf(SBHint); }

 protected:
  bool FormKeyDown(QKeyEvent* Key) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  QLabel* AddLabel(const QString& Name, const QString& Text, int X, int Y, int W, int H);
  ICSConMTable& csconm_;
  int32_t majorVersion_;
};

}  // namespace tessary
