#pragma once
// Tests of the engine, session and database components: the component layer made fresh for
// every test, and a temporary folder to open as a database.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANSession.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/tests/OSTestSupport.h"

namespace peldan {

class ComponentLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { InitComponentLayer(); }
  void TearDown() override { ShutdownComponentLayer(); }

  TPELDANEngine& Engine() { return *EngineInstance(); }
  TPELDANSession& Default() { return *GetDefaultSession(); }
};

// The message of the database error Call raises; empty when it raises none.
inline std::string ErrorText(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EDatabaseError& E) {
    return E.what();
  }
  return {};
}

// Reads one int from a pipe; -1 when the other side went away.
inline int ReadInt(int Fd) {
  int V = -1;
  return read(Fd, &V, sizeof V) == sizeof V ? V : -1;
}

inline void WriteInt(int Fd, int V) {
  ASSERT_EQ(write(Fd, &V, sizeof V), ssize_t(sizeof V));
}

}  // namespace peldan
