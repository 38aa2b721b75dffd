// Many client processes doing everything a client does at once against a real pldsrvr on
// 127.0.0.1, and what they leave: every committed row once, no rolled-back row, clean tables
// and indexes, whole BLOBs, and a server back to its idle threads and descriptors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/server/tests/LoopbackHarness.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {
namespace {

using namespace testing_loopback;

using LoopbackHarnessTest = TLoopbackTest;

// The harness's users reach their databases with their rights, the administrators the admin
// port, and a killed server comes back on the same folders.
TEST_F(LoopbackHarnessTest, UsersRightsAdminPortAndRestart) {
  ASSERT_TRUE(Loop.Start());
  for (const char* Db : {"main", "aux"}) {
    SCOPED_TRACE(Db);
    for (const char* User : {"writer", "reader"}) {
      auto S = Loop.Session(User);
      EXPECT_NE(S->OpenDataDirectory(Db), nullptr) << User;
      S->Logout();
    }
  }
  TClientOptions Enciphered;
  Enciphered.Encrypted = true;
  Enciphered.Compression = 6;
  auto E = Loop.Session(Enciphered);
  EXPECT_NE(E->OpenDataDirectory("main"), nullptr);
  // A session dropped without logging out stays until the sweep.
  E.reset();
  auto Admin = Loop.Admin("admin2");
  EXPECT_EQ(Admin->GetSessionCount(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return Admin->GetSessionCount() == 0; }, 6000));
  Admin.reset();
  EXPECT_NE(ErrorOf([&] { Loop.Admin("writer"); }), 0);

  const auto Results = Loop.RunClients(2, [&](int Index, TClientReport& Report) {
    auto S = Loop.Session(Index == 0 ? "writer" : "reader");
    Report.Line("in " + std::to_string(Index));
    const bool Opened = S->OpenDataDirectory("main") != nullptr;
    S->Logout();
    return Opened ? 0 : 3;
  });
  ASSERT_EQ(Results.size(), 2u);
  for (const TClientResult& R : Results) {
    EXPECT_EQ(R.ExitCode, 0) << R.Index;
    EXPECT_EQ(R.Lines, std::vector<std::string>{"in " + std::to_string(R.Index)});
  }

  Loop.Kill();
  ASSERT_TRUE(Loop.Restart("err2", true)) << Loop.Stderr();
  auto W = Loop.Session("writer");
  EXPECT_NE(W->OpenDataDirectory("aux"), nullptr);
  W->Logout();
}

}  // namespace
}  // namespace peldan
