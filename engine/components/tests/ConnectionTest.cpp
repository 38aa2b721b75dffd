/*
 * Checks the order of notifications when a connection opens and closes, and the routing of
 * exceptions to a replaceable sink. The connection test logs the virtual steps, the events and the
 * client callback into one list, so a single comparison proves their order. The sink test swaps a
 * process-wide handler, so it has to put the default back before it ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/components/Abort.h"
#include "engine/components/CustomConnection.h"
#include "engine/components/ExceptionSink.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {
namespace {

// A connection that only flips a flag and logs its steps. Log must be set before the first Open,
// as DoConnect writes through it unchecked.
class TTestConnection : public TCustomConnection {
 public:
  using TCustomConnection::TCustomConnection;
  std::vector<std::string>* Log = nullptr;

 protected:
  bool GetConnected() const override { return FUp; }
  void DoConnect() override {
    Log->push_back("connect");
    FUp = true;
  }
  void DoDisconnect() override {
    Log->push_back("disconnect");
    FUp = false;
  }

 private:
  bool FUp = false;
};

TEST(CustomConnectionTest, EventsAroundConnectAndDisconnect) {
  std::vector<std::string> Log;
  TTestConnection C(nullptr);
  C.Log = &Log;
  C.BeforeConnect = [&](TCustomConnection&) { Log.push_back("before connect"); };
  C.AfterConnect = [&](TCustomConnection&) { Log.push_back("after connect"); };
  C.BeforeDisconnect = [&](TCustomConnection&) { Log.push_back("before disconnect"); };
  C.AfterDisconnect = [&](TCustomConnection&) { Log.push_back("after disconnect"); };
  C.RegisterClient(nullptr, [&](TCustomConnection&, bool Up) {
    Log.push_back(Up ? "client up" : "client down");
  });
  EXPECT_EQ(C.DataSetCount(), 1);
  C.Open();
  C.Open();  // already connected: nothing
  EXPECT_TRUE(C.Connected());
  C.Close();
  // The client hears of the connection after it is up but of the disconnection before it goes
  // down, so it can still use it. The second Open adds no entry.
  EXPECT_EQ(Log, (std::vector<std::string>{"before connect", "connect", "client up",
                                           "after connect", "before disconnect", "client down",
                                           "disconnect", "after disconnect"}));
  C.UnRegisterClient(nullptr);
  EXPECT_EQ(C.DataSetCount(), 0);
}

TEST(ExceptionSinkTest, InstalledSinkGetsTheExceptionAndDefaultComesBack) {
  std::vector<std::string> Seen;
  SetDataSetExceptionSink([&](std::exception_ptr E) {
    try {
      std::rethrow_exception(E);
    } catch (const std::exception& X) {
      Seen.push_back(X.what());
    }
    // Thrown on purpose: HandleDataSetException must swallow it, or the test would end here.
    throw std::runtime_error("the sink's own failure goes no further");
  });
  try {
    throw EDatabaseError("from a handler");
  } catch (...) {
    HandleDataSetException(std::current_exception());
  }
  EXPECT_EQ(Seen, (std::vector<std::string>{"from a handler"}));
  // An empty function restores the default sink, which writes the message to stderr.
  SetDataSetExceptionSink({});
  testing::internal::CaptureStderr();
  try {
    Abort();
  } catch (...) {
    HandleDataSetException(std::current_exception());
  }
  try {
    throw EDatabaseError("shown");
  } catch (...) {
    HandleDataSetException(std::current_exception());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown\n");  // EAbort stays silent
}

}  // namespace
}  // namespace peldan
