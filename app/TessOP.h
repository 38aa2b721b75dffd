#pragma once
// The options dialog ("環境設定"): Western years in printed dates, the update check and a proxy
// server, kept in the registry section SETTING and copied into the shared row of Opcfg.
#include <functional>

#include "app/ShellDialog.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;

namespace tessary {

class IOpcfgTable;

class TTessOPF : public TShellDialog {
  Q_OBJECT

 public:
  explicit TTessOPF(IOpcfgTable& Opcfg, QWidget* Parent = nullptr, TRegistry* Registry = nullptr);

  QFrame* Panel1 = nullptr;
  QPushButton* BackBtn = nullptr;  // "閉じる(&C)"
  QPushButton* SetBtn = nullptr;   // "保存(&S)": enabled while there are unsaved changes
  QPushButton* SBHint = nullptr;   // "ヘルプ", help context 68
  QFrame* Panel90 = nullptr;
  QCheckBox* CheckBox5 = nullptr;   // SEIREKI
  QCheckBox* CheckBox20 = nullptr;  // UPDATEKANRI
  QCheckBox* CheckBox21 = nullptr;  // PROXY
  QFrame* Panel3 = nullptr;
  QLabel* Label7 = nullptr;
  QLineEdit* Edit3 = nullptr;  // proxy address
  QLabel* Label8 = nullptr;
  QLineEdit* Edit4 = nullptr;  // proxy port

  // The beep of a refused key (tests count it).
  std::function<void()> Beep;

  void FormCreate();
  void CheckBox5Click();
  // True when the key is discarded.
  bool Edit4KeyPress(QKeyEvent* Key);
  void SetBtnClick();
  void BackBtnClick() { Close(); }
  void SBHintClick() { ShowHelpOf(SBHint); }

 protected:
  bool FormCloseQuery(int& Result) override;
  bool FormKeyDown(QKeyEvent* Key) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  // The save of SetBtnClick without the close; false when a check or a write stopped it.
  bool Save();

  IOpcfgTable& opcfg_;
  bool seirekiAtOpen_ = false;
  bool updateKanriAtOpen_ = false;
  bool proxyAtOpen_ = false;
};

}  // namespace tessary
