#pragma once
// The database-folder dialog ("ﾃﾞｰﾀﾍﾞｰｽﾌｫﾙﾀﾞｰの指定"): the local default folder or a shared
// folder of another computer, registered in DBPath.ini for the next start.
#include <functional>

#include "app/ShellDialog.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace tessary {

class IDatabaseFolderRole;

class TTessALF : public TShellDialog {
  Q_OBJECT

 public:
  explicit TTessALF(IDatabaseFolderRole& Folder, QWidget* Parent = nullptr,
                    TRegistry* Registry = nullptr);

  QPushButton* SB01 = nullptr;    // "閉じる(&C)"
  QPushButton* SB03 = nullptr;    // "登録(&S)"
  QPushButton* SBHint = nullptr;  // "ヘルプ", help context 42
  QGroupBox* RadioGroup1 = nullptr;
  QRadioButton* RadioItem0 = nullptr;   // this computer
  QRadioButton* RadioItem1 = nullptr;   // another computer
  QPushButton* SpeedButton3 = nullptr;  // "参照(&B)..."
  QLabel* Label2 = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* Edit1 = nullptr;  // the folder that will be registered

  // The folder picked with the browse button (holding "SinseiT13.dat"), without a trailing "/".
  QString ChosenFolder;
  // The user chose a folder other than the one in use.
  bool FolderChanged = false;
  // Ends the program after a change has been registered.
  std::function<void()> Terminate;

  int ItemIndex() const;
  // Selects an item as a click does (RadioGroup1Click runs).
  void SetItemIndex(int Index);

  void FormCreate();
  void InitFolderChoice();
  void RadioGroup1Click();
  void SpeedButton3Click();
  void SB03Click();
  void SB01Click() { Close(); }
  void SBHintClick() { ShowHelpOf(SBHint); }

  // "SinseiT13.dat" directly in the folder, its name compared ignoring ASCII case.
  static bool HoldsCaseTable(const QString& Folder);

 protected:
  bool FormCloseQuery(int& Result) override;
  bool FormKeyDown(QKeyEvent* Key) override;
  // Only keys that reach the dialog itself: it has no key preview.
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  // The registration of SB03Click without the close; false when DBPath.ini was not written.
  bool Register();
  QString LocalFolder();

  IDatabaseFolderRole& folder_;
};

}  // namespace tessary
