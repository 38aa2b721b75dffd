/*
 * Holds the process-wide factory for cursors' remote sides, empty until one is installed.
 */
#include "engine/cursor/CursorRemote.h"

#include <utility>

namespace peldan {

namespace {

TCursorRemoteFactory& Factory() {
  // Constructed on first call, so static initialisers elsewhere can already install one.
  static TCursorRemoteFactory Installed;
  return Installed;
}

}  // namespace

void SetCursorRemoteFactory(TCursorRemoteFactory NewFactory) {
  Factory() = std::move(NewFactory);
}

const TCursorRemoteFactory& GetCursorRemoteFactory() {
  return Factory();
}

}  // namespace peldan
