#pragma once
// The program's entry: one copy per program file, the application title, the major version and
// its registry key, the data module, the main window and the message loop.
#include <QString>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace tessary {

class TDataModule1;
class TStartupEnvironment;

inline constexpr const char* kProgramTitle = "テサリー";
inline constexpr const char* kAlreadyRunningMessage = "「テサリー」は、既に起動されています。";
inline constexpr const char* kAbnormalEndMessage =
    "前回正常終了されなかったため起動できませんでした。再度このプログラムを起動して下さい。";
inline constexpr const char* kCannotStartMessage = "「テサリー」を起動できません。";

// Makes the main window after the data module; the window's creation fills the case list.
using TMainWindowFactory = std::function<std::unique_ptr<QWidget>(TDataModule1& Module)>;
void SetMainWindowFactory(TMainWindowFactory Factory);

// What tests put in place of the machine.
struct TProgramSeams {
  TStartupEnvironment* Environment = nullptr;  // null: the real one
  QString InstanceFolder;                      // empty: the per-user runtime folder
  QString ProgramFile;                         // empty: the running program's file
};

// The part of the file version before the first "." ("2.0.0.0" gives "2").
QString MajorVersionText(const QString& FileVersion);
// "Software\korv\Tessary_" followed by the major version text.
std::string RegKeyOf(const QString& MajorVersionText);

// Runs the program; the exit code of the message loop, 0 when the start-up ended the program.
// Creates the application object unless one exists.
int ProgramMain(int argc, char** argv, const TProgramSeams& Seams = {});

}  // namespace tessary
