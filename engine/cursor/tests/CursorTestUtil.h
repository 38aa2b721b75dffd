#pragma once
// Fixture of the cursor tests: a fresh database folder with its session, tables made through the
// storage layer, and cursors on them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/tests/SharingTableUtil.h"

namespace peldan::cursortest {

using tabletest::Field;
using tabletest::Layout;
using testing_sharing::AppendInteger;
using testing_sharing::ErrorCodeOf;
using testing_sharing::IntegerTable;
using testing_sharing::TChild;
using testing_sharing::TEngineLockSettings;
using testing_sharing::TSharingTempFolder;

class CursorTest : public ::testing::Test {
 protected:
  TEngineLockSettings Settings;
  TSharingTempFolder Dir;
  TDataSession Session{GetEngine()};
  std::unique_ptr<TDataDirectory> Folder = NewFolder();

  std::unique_ptr<TDataDirectory> NewFolder() {
    return std::make_unique<TDataDirectory>(&Session, Dir.Path(), "Cases");
  }
  // A table made and closed again.
  void MakeTable(const std::string& Name, const TTableCreation& Creation) {
    TDataTable* T = Folder->CreateTable(Name, false, Creation);
    Folder->CloseTable(T, true, false, false, false);
  }
  void MakeIntegerTable(const std::string& Name, std::initializer_list<int32_t> Values) {
    TDataTable* T = Folder->CreateTable(Name, false, IntegerTable());
    for (int32_t V : Values) AppendInteger(*T, V);
    Folder->CloseTable(T, true, false, false, false);
  }
  // A cursor of the folder naming the table, opened unless told otherwise.
  TDataCursor* CursorOn(const std::string& Name, bool Open = true, TDataDirectory* On = nullptr) {
    TDataCursor* C = TDataCursor::Create(On ? On : Folder.get());
    C->SetTableName(Name);
    if (Open) C->Open();
    return C;
  }
};

}  // namespace peldan::cursortest
