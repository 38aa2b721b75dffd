#pragma once
// Fixture of the cursor tests: a fresh database folder with its session, tables made through the
// storage layer, and cursors on them.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/KeyPrimaryIndex.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/tests/FolderTestFixture.h"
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

class CursorTest : public testing_sharing::FolderTest {
 protected:
  // A table made and closed again.
  void MakeTable(const std::string& Name, const TTableCreation& Creation) {
    TDataTable* T = Folder->CreateTable(Name, false, Creation);
    Folder->CloseTable(T, true, false, false, false);
  }
  // The integers written below the cursor, each record with its key in the primary index, as
  // the cursor's own appends leave them: a walk takes an empty primary index beside counted
  // records for damage.
  void MakeIntegerTable(const std::string& Name, std::initializer_list<int32_t> Values) {
    FolderTest::MakeIntegerTable(Name, Values);
    KeyPrimaryIndex(Name);
  }
  void KeyPrimaryIndex(const std::string& Name) { cursortest::KeyPrimaryIndex(*Folder, Name); }
  // A cursor of the folder naming the table, opened unless told otherwise.
  TDataCursor* CursorOn(const std::string& Name, bool Open = true, TDataDirectory* On = nullptr) {
    TDataCursor* C = TDataCursor::Create(On ? On : Folder.get());
    C->SetTableName(Name);
    if (Open) C->Open();
    return C;
  }
};

}  // namespace peldan::cursortest
