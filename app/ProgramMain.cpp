/*
 * Starts the program step by step and takes it down in reverse. ProgramMain first settles whether
 * this copy may run, then sets the version and RegKey globals, brings up the component layer, the
 * data module and the main window, and runs the message loop. The order of its local objects
 * matters, because every way out destroys them in the opposite order. SetMainWindowFactory has to
 * be called beforehand, or a start that gets as far as the window ends with 1.
 */
#include "app/ProgramMain.h"

#include <QApplication>
#include <QFileInfo>
#include <QWidget>
#include <exception>

#include "app/DataModule.h"
#include "app/TessaryApplication.h"
#include "app/TessaryG.h"
#include "engine/components/PELDANEngine.h"
#include "engine/server/ClientServer.h"
#include "platform/instance/SingleInstance.h"
#include "workbench/Fonts.h"
#include "workbench/Messages.h"
#include "workbench/ScreenFit.h"
#include "workbench/Translations.h"
#include "workbench/Utilities.h"

namespace tessary {

namespace {

TMainWindowFactory& Factory() {
  static TMainWindowFactory F;
  return F;
}

// Puts the window in front of the others, restored when it was minimised.
void BringToFront(QWidget& Window) {
  if (Window.isMinimized()) Window.showNormal();
  Window.raise();
  Window.activateWindow();
}

}  // namespace

void SetMainWindowFactory(TMainWindowFactory F) {
  Factory() = std::move(F);
}

QString MajorVersionText(const QString& FileVersion) {
  return TextBetween(FileVersion, QString(), QStringLiteral("."));
}

std::string RegKeyOf(const QString& MajorVersionText) {
  return "Software\\korv\\Tessary_" + MajorVersionText.toStdString();
}

int ProgramMain(int argc, char** argv, const TProgramSeams& Seams) {
  // Declared first so that it is destroyed last, after the main window and the data module.
  std::unique_ptr<QApplication> OwnApp;
  if (!QApplication::instance()) {
    OwnApp = std::make_unique<TTessaryApplication>(argc, argv);
    InstallJapaneseTranslations();
    InstallFontSubstitutions();
    InstallQtMessageService();
    InstallScreenFit();
  }

  const QString ProgramFile = Seams.ProgramFile.isEmpty() ? ProgramFileName() : Seams.ProgramFile;
  TSingleInstance Instance(QFileInfo(ProgramFile).fileName(), Seams.InstanceFolder);
  switch (Instance.Start()) {
    case TSingleInstance::TState::Running:
      break;
    case TSingleInstance::TState::AlreadyRunning:
      ShowWarning(QString::fromUtf8(kAlreadyRunningMessage));
      Instance.AskRunningToFront();
      return 0;
    case TSingleInstance::TState::AbnormalEnd:
      ShowWarning(QString::fromUtf8(kAbnormalEndMessage));
      return 0;
    case TSingleInstance::TState::Failed:
      ShowWarning(QString::fromUtf8(kCannotStartMessage));
      return 0;
  }

  QApplication::setApplicationDisplayName(QString::fromUtf8(kProgramTitle));
  QString Version = GetFileVersionText(ProgramFile);
  if (Version.isEmpty()) Version = ProgramVersionText();
  const QString Major = MajorVersionText(Version);
  // A text that is no number gives 0 here, while RegKeyOf still uses the text itself.
  MajorVersion = Major.toInt();
  RegKey = RegKeyOf(Major);

  QApplication::setOverrideCursor(Qt::WaitCursor);
  struct TCursor {
    bool Set = true;
    void Restore() {
      // Override cursors form a stack, so a second restore could take off one that somebody else
      // set; Set lets this one come off once.
      if (Set) QApplication::restoreOverrideCursor();
      Set = false;
    }
    ~TCursor() { Restore(); }
  } Cursor;

  // Remote sessions reach their server through the client link installed here.
  peldan::InstallClientServer();
  // A layer that already exists belongs to the caller and is left running at the end.
  const bool OwnLayer = !peldan::EngineInstance();
  if (OwnLayer) peldan::InitComponentLayer();
  struct TLayer {
    bool Own;
    ~TLayer() {
      if (Own) peldan::ShutdownComponentLayer();
    }
  } Layer{OwnLayer};

  int Result = 0;
  {
    auto Module = std::make_unique<TDataModule1>(Seams.Environment);
    DataModule1 = Module.get();
    try {
      if (!Module->DataModuleCreate(Module.get())) return 0;
    } catch (const std::exception& E) {
      ShowError(QString::fromUtf8(E.what()));
      // Without a database folder there is nothing the main window could show.
      if (DBDir.isEmpty()) return 0;
    }
    // Declared after Module, so on each way out the window goes before the data module it was
    // given.
    std::unique_ptr<QWidget> Main = Factory() ? Factory()(*Module) : nullptr;
    if (!Main) return 1;
    QWidget* Window = Main.get();
    QObject::connect(&Instance, &TSingleInstance::FrontRequested, Window,
                     [Window] { BringToFront(*Window); });
    Main->show();
    // The message loop blocks until the program ends, so the wait cursor has to go before it.
    Cursor.Restore();
    Result = QApplication::exec();
    Main.reset();
  }
  Instance.Release();
  return Result;
}

}  // namespace tessary
