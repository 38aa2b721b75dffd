#pragma once
// A pldsrvr process on 127.0.0.1 serving the database "Cases" out of a temporary folder, and a
// local session on the same folder to read back what remote cursors did.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/server/ClientServer.h"
#include "engine/server/Configuration.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan::testing_pldsrvr {

class TServerProcessTest : public ::testing::Test {
 protected:
  static constexpr const char* Admin = "Tessera-9";

  // The users of "Cases" and their rights; every one has the password "secret".
  virtual std::map<std::string, uint32_t> Users() const { return {{"alice", AllDatabaseRights}}; }
  // Lines added to the server's settings file.
  virtual std::string ExtraSettings() const { return {}; }

  void SetUp() override {
    InstallClientServer();
    Dir = Folder.Path();
    std::filesystem::create_directories(Dir / "cases");
    SaveConfiguration();
    WriteFile(Path("server.conf"),
              "MainAddress=127.0.0.1\nMainPort=0\nAdminAddress=127.0.0.1\nAdminPort=0\n"
              "PasswordHashIterations=2\nPortFile=ports\nLogFile=server.log\n"
              "DefaultAdminPassword=" +
                  std::string(Admin) + "\n" + ExtraSettings(),
              0600);
    LocalSession = std::make_unique<TDataSession>(GetEngine());
    Local = std::make_unique<TDataDirectory>(LocalSession.get(), Path("cases"), "Cases");
  }
  void TearDown() override {
    for (TDataCursor* C : Cursors) TDataCursor::Destroy(C);
    Cursors.clear();
    Local.reset();
    LocalSession.reset();
    if (Server.Running()) {
      Server.Signal(SIGTERM);
      EXPECT_EQ(Server.Wait(), 0);
    }
  }

  std::string Path(const std::string& Name) const { return (Dir / Name).string(); }

  // Dead sessions are swept each second and expire after two.
  void SaveConfiguration() {
    TConfigSecrets Secrets;
    Secrets.PasswordHashIterations = 2;
    Secrets.AdminPassword = Admin;
    TConfiguration C(Secrets);
    C.SetFileName(Path("pldsrvr.scf"));
    C.SetPassword(Secrets.ConfigurationPassword);
    ASSERT_TRUE(C.LoadFromFile());
    TConfigSettings Settings;
    std::vector<std::string> Allowed, Blocked;
    C.GetSettings(Settings, Allowed, Blocked);
    Settings.MaxConnections = 64;
    Settings.DeadSessionSweepPeriod = 1;
    Settings.DeadSessionExpiry = 2;
    C.ModifySettings(Settings, Allowed, Blocked);
    bool Failed = false;
    C.AddDatabase("Cases", "", Path("cases"), Failed);
    ASSERT_FALSE(Failed);
    for (const auto& [User, Rights] : Users()) {
      ASSERT_TRUE(C.AddUser(User, "secret", "", false, 64));
      ASSERT_TRUE(C.AddDatabaseUser("Cases", User, Rights));
    }
    ASSERT_TRUE(C.SaveToFile());
  }

  void StartServer() {
    ASSERT_TRUE(Server.Start({PLDSRVR_PROGRAM, "--config", Path("server.conf")}, Path("err")));
    ASSERT_TRUE(ReadPorts(Path("ports"), MainPort, AdminPort)) << ReadFile(Path("err"));
  }

  std::unique_ptr<TDataSession> Session(const std::string& User = "alice") const {
    auto S = std::make_unique<TDataSession>(GetEngine());
    S->SetSessionType(TSessionType::stRemote);
    S->RemoteAddress = "127.0.0.1";
    S->RemotePort = MainPort;
    S->RemoteUser = User;
    S->RemotePassword = "secret";
    S->RemoteTimeout = 30;
    S->Connect();
    S->Login();
    return S;
  }
  // Freed with its session.
  static TDataDirectory& Open(TDataSession& S) {
    auto* D = dynamic_cast<TDataDirectory*>(S.OpenDataDirectory("Cases"));
    EXPECT_NE(D, nullptr);
    return *D;
  }

  testing_files::TTempFolder Folder;
  std::filesystem::path Dir;
  TProcess Server;
  uint16_t MainPort = 0, AdminPort = 0;
  std::unique_ptr<TDataSession> LocalSession;
  std::unique_ptr<TDataDirectory> Local;
  // Local cursors destroyed at the end of the test.
  std::vector<TDataCursor*> Cursors;
};

}  // namespace peldan::testing_pldsrvr
