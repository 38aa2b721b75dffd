#pragma once
// A fresh database folder with its session, for the tests that make tables through the folder.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/tests/SharingTableUtil.h"

namespace peldan::testing_sharing {

class FolderTest : public ::testing::Test {
 protected:
  TEngineLockSettings Settings;
  TSharingTempFolder Dir;
  TDataSession Session{GetEngine()};
  std::unique_ptr<TDataDirectory> Folder = NewFolder();

  std::unique_ptr<TDataDirectory> NewFolder() {
    return std::make_unique<TDataDirectory>(&Session, Dir.Path(), "Cases");
  }
  // A table with the given integers, closed again.
  void MakeIntegerTable(const std::string& Name, std::initializer_list<int32_t> Values) {
    TDataTable* T = Folder->CreateTable(Name, false, IntegerTable());
    for (int32_t V : Values) AppendInteger(*T, V);
    Folder->CloseTable(T, true, false, false, false);
  }
  static TDataTable* OpenShared(TDataDirectory& F, const std::string& Name) {
    return F.OpenTable(Name, "", false, false, false, false, false, true);
  }
};

}  // namespace peldan::testing_sharing
