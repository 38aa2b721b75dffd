#pragma once
// A pldsrvr process on 127.0.0.1 serving the database "Cases" out of a temporary folder, and a
// local session on the same folder to read back what remote cursors did. The process is the
// loopback harness's, configured with this fixture's users.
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
#include "engine/server/pldsrvr/HostSettings.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/server/tests/LoopbackHarness.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan::testing_pldsrvr {

class TServerProcessTest : public ::testing::Test {
 protected:
  static constexpr const char* Admin = "Tessera-9";

  TServerProcessTest() : Loop(Folder.Path()) {}

  // The users of "Cases" and their rights; every one has the password "secret".
  virtual std::map<std::string, uint32_t> Users() const { return {{"alice", AllDatabaseRights}}; }
  // Lines added to the server's settings file.
  virtual std::string ExtraSettings() const { return {}; }

  void SetUp() override {
    InstallClientServer();
    Dir = Folder.Path();
    Loop.AdminPassword = Admin;
    // Clients of these tests log in with the shipped frame key.
    Loop.EncryptionPassword = DefaultEncryptionPassword;
    Loop.ConfigPassword = DefaultConfigPassword;
    Loop.MaxConnections = 64;
    Loop.MainThreadCacheSize = 10;
    Loop.ExtraSettings = ExtraSettings();
    Loop.Users.clear();
    testing_loopback::TLoopbackDatabase Cases{"Cases", "cases", {}};
    for (const auto& [User, Rights] : Users()) {
      Loop.Users.push_back({User, "secret"});
      Cases.Rights.emplace_back(User, Rights);
    }
    Loop.Databases = {Cases};
    Loop.WriteFiles();
    LocalSession = std::make_unique<TDataSession>(GetEngine());
    Local = std::make_unique<TDataDirectory>(LocalSession.get(), Path("cases"), "Cases");
  }
  void TearDown() override {
    for (TDataCursor* C : Cursors) TDataCursor::Destroy(C);
    Cursors.clear();
    Local.reset();
    LocalSession.reset();
    if (Server.Running()) {
      EXPECT_EQ(Loop.Stop(), 0) << Loop.Stderr();
    }
  }

  std::string Path(const std::string& Name) const { return Loop.Path(Name); }

  void StartServer() { ASSERT_TRUE(Loop.Start()); }

  std::unique_ptr<TDataSession> Session(const std::string& User = "alice") const {
    return Loop.Session(User);
  }
  // Freed with its session.
  static TDataDirectory& Open(TDataSession& S) {
    auto* D = dynamic_cast<TDataDirectory*>(S.OpenDataDirectory("Cases"));
    EXPECT_NE(D, nullptr);
    return *D;
  }

  testing_files::TTempFolder Folder;
  testing_loopback::TLoopbackHarness Loop;
  std::filesystem::path Dir;
  TProcess& Server = Loop.Process();
  uint16_t& MainPort = Loop.MainPort;
  uint16_t& AdminPort = Loop.AdminPort;
  std::unique_ptr<TDataSession> LocalSession;
  std::unique_ptr<TDataDirectory> Local;
  // Local cursors destroyed at the end of the test.
  std::vector<TDataCursor*> Cursors;
};

}  // namespace peldan::testing_pldsrvr
