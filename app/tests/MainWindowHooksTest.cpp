// The main window's part in error handling and the update check: its creation makes the global
// exception handler the program's sink (until it goes), and its first showing sends the request.
#include <QCoreApplication>
#include <QThread>
#include <chrono>

#include "app/Tessary01.h"
#include "app/UpdateCheck.h"
#include "app/tests/CaseTables.h"
#include "app/tests/FakeUpdateService.h"
#include "app/tests/ShellFixture.h"
#include "engine/storage/EngineErrors.h"
#include "workbench/core/ExceptionSink.h"

namespace tessary {
namespace {

class MainWindowHooksTest : public test::ShellTest {
 protected:
  MainWindowHooksTest() {
    peldan::InitComponentLayer();
    tables = std::make_unique<test::TCaseTables>(db.Path());
    tables->Create();
  }
  ~MainWindowHooksTest() override {
    window.reset();
    tables.reset();
    peldan::ShutdownComponentLayer();
  }
  TTessary01F& Window() {
    window = std::make_unique<TTessary01F>(TMainWindowData{
        tables->store, tables->database, tables->csconm, opcfg, machines, role, registry.get()});
    return *window;
  }

  peldan::ostest::TTempDir db;
  std::unique_ptr<test::TCaseTables> tables;
  test::TFakeOpcfg opcfg;
  test::TFakeCSConM machines;
  test::TFakeFolderRole role;
  std::unique_ptr<TTessary01F> window;
};

TEST_F(MainWindowHooksTest, TheWindowInstallsTheHandlerForItsLifetime) {
  peldan::TEngineErrorContext C;
  C.ErrorCode = peldan::PELDAN_KEYVIOL;
  const peldan::EPELDANEngineError Duplicate(C, "duplicate");
  Window();
  HandleException(std::make_exception_ptr(Duplicate));
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.Shown()[0].icon, TMsgIcon::Information);

  window.reset();
  services.messages.Clear();
  HandleException(std::make_exception_ptr(Duplicate));
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.Shown()[0].icon, TMsgIcon::Error);
}

TEST_F(MainWindowHooksTest, FirstShowSendsTheUpdateRequest) {
  test::TFakeService Service({{0, "30#11#2.3.0.0"}});
  const QString Versions = QStringLiteral("Software\\korv\\TessaryVer\\CONST");
  registry->WriteString(Versions, QStringLiteral("UpdateHost"), QStringLiteral("127.0.0.1"));
  registry->WriteInteger(Versions, QStringLiteral("UpdatePort"), Service.port);
  TTessary01F& w = Window();
  w.FormShow();
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (registry->ReadString(Versions, QStringLiteral("Version")) != QStringLiteral("2.3.0.0") &&
         std::chrono::steady_clock::now() < Deadline) {
    QCoreApplication::processEvents();
    QThread::msleep(5);
  }
  EXPECT_EQ(registry->ReadString(Versions, QStringLiteral("Version")), QStringLiteral("2.3.0.0"));
  ASSERT_EQ(Service.Requests().size(), 1u);
  EXPECT_TRUE(Service.Requests()[0].startsWith("3#01#TESSARY#02#"));
  // A second showing in the same run sends nothing more.
  w.FormShow();
  QThread::msleep(50);
  EXPECT_EQ(Service.Requests().size(), 1u);
}

}  // namespace
}  // namespace tessary
