// Failed writes and syncs, and power cuts, through faulty disk files.
#include <gtest/gtest.h>

#include "engine/storage/EngineFile.h"
#include "engine/storage/tests/FaultyFiles.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan {
namespace {

using testing_faults::TFaultyFiles;
using testing_files::TTempFolder;

TEST(FaultyFiles, FailedWritesAndSyncsRaiseWithTheirCauseAndACutLosesUnsyncedBytes) {
  TTempFolder Dir;
  TFaultyFiles Faults;
  TEngineFile F;
  F.FileName = Dir / "cut.dat";
  F.CreateFile();
  F.WriteBuffer("abc", 3);
  F.FlushOS();
  F.WriteBuffer("def", 3);

  Faults.Plan.FailWriteAt = Faults.Plan.Writes + 1;
  try {
    F.WriteBuffer("ghi", 3);
    ADD_FAILURE() << "the write did not fail";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_WRITEERR);
    EXPECT_EQ(E.OSErrorCode, OSErrorFromErrno(EIO));
    EXPECT_EQ(E.ErrorTable, F.FileName);
  }
  Faults.Plan.FailSyncAt = Faults.Plan.Syncs + 1;
  try {
    F.FlushOS();
    ADD_FAILURE() << "the sync did not fail";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_WRITEERR);
    EXPECT_EQ(E.OSErrorCode, OSErrorFromErrno(EIO));
  }
  F.Seek(0, 1);
  F.WriteBuffer("x", 1);  // overwrites a synced byte: the cut puts it back
  Faults.PowerCut();
  F.CloseFile();

  TEngineFile Back;
  Back.FileName = F.FileName;
  Back.OpenFile();
  char Bytes[8] = {};
  EXPECT_EQ(Back.ReadBuffer(Bytes, 8, true), 3u);
  EXPECT_EQ(std::string(Bytes, 3), "abc");
}

}  // namespace
}  // namespace peldan
