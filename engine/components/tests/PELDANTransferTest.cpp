/*
 * Sends rows and BLOB bytes through the dataset's export, import, stream and BLOB calls on tables
 * in a temporary folder, then compares what comes back with what went in. SetUp creates the
 * tables, Bind opens a dataset on one of them, and Fill adds the sample rows. The transfer calls
 * work on the dataset's own cursor, so Bind has to come first. Expected failures are caught as
 * engine errors and checked by code, where a code still at zero means nothing was thrown.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/components/Field.h"
#include "engine/components/MemoryStream.h"
#include "engine/components/tests/ComponentLayerFixture.h"
#include "engine/components/tests/CursorDataSet.h"

namespace peldan {
namespace {

// CASES and COPY share one structure; DOCS carries a BLOB.
class PELDANTransferTest : public ComponentLayerTest {
 protected:
  ostest::TTempDir Dir;

  void SetUp() override {
    ComponentLayerTest::SetUp();
    TPELDANFieldDefs Fields{nullptr};
    TPELDANIndexDefs Indexes{nullptr};
    Fields.AddFieldDefNumbered(1, "CODE", TFieldType::ftSmallint, 0, true);
    Fields.AddFieldDefNumbered(2, "SEQ", TFieldType::ftSmallint, 0, true);
    Fields.AddFieldDefNumbered(3, "NAME", TFieldType::ftString, 20);
    // CODE alone may repeat: the sample rows 1;1 and 1;2 differ only in SEQ. DOCS has both key
    // fields too, so it can take the same index definitions.
    Indexes.AddIndexDef("", "CODE;SEQ", ixPrimary | ixUnique);
    TPELDANFieldDefs Docs{nullptr};
    Docs.AddFieldDefNumbered(1, "CODE", TFieldType::ftSmallint, 0, true);
    Docs.AddFieldDefNumbered(2, "SEQ", TFieldType::ftSmallint, 0, true);
    Docs.AddFieldDefNumbered(3, "MEMO", TFieldType::ftBlob);
    Default().KeepConnections = false;
    TPELDANDatabase* D = Default().OpenDatabase(Dir.Path());
    // The tables are created through the open database's handle, so this work has to finish before
    // CloseDatabase.
    auto& Folder = *dynamic_cast<TDataDirectory*>(D->Handle());
    CreateTableFrom(Folder, "CASES", Fields, Indexes);
    CreateTableFrom(Folder, "COPY", Fields, Indexes);
    CreateTableFrom(Folder, "DOCS", Docs, Indexes);
    Default().CloseDatabase(D);
    Default().KeepConnections = true;
  }

  void Bind(TCursorDataSet& DS, const char* Table) {
    DS.SetDatabaseName(Dir.Path());
    DS.TableName = Table;
    DS.Open();
  }

  static void Fill(TDataSet& DS) {
    const struct {
      int Code, Seq;
      const char* Name;
    } Rows[] = {{1, 1, "山田"}, {1, 2, "a,\"b\""}, {2, 1, ""}};
    for (const auto& R : Rows) {
      DS.Append();
      DS.FieldByName("CODE")->SetAsInteger(R.Code);
      DS.FieldByName("SEQ")->SetAsInteger(R.Seq);
      // An empty literal means the field is never assigned, which leaves NAME null in row 2;1. The
      // other names bring non-ASCII text, and a comma with quotes that the text format has to
      // escape.
      if (*R.Name) DS.FieldByName("NAME")->SetAsString(R.Name);
      DS.Post();
    }
  }

  // Walks the dataset from the first record and leaves it at the end. The last part keeps a null
  // apart from an empty string: row 1;2 becomes 1|2|a,"b"|set, while row 2;1 ends in null.
  static std::vector<std::string> Rows(TDataSet& DS) {
    std::vector<std::string> Out;
    DS.First();
    while (!DS.Eof()) {
      Out.push_back(DS.FieldByName("CODE")->AsString() + "|" + DS.FieldByName("SEQ")->AsString() +
                    "|" + DS.FieldByName("NAME")->AsString() + "|" +
                    (DS.FieldByName("NAME")->IsNull() ? "null" : "set"));
      DS.Next();
    }
    return Out;
  }

  // Binary mode keeps line endings as they are on disk. A file that can't be opened yields an
  // empty string, not an error.
  static std::string ReadFile(const std::string& Path) {
    std::ifstream F(Path, std::ios::binary);
    std::stringstream S;
    S << F.rdbuf();
    return S.str();
  }
};

TEST_F(PELDANTransferTest, ImportOfAnExportGivesTheSameRows) {
  TCursorDataSet Cases(nullptr), Copy(nullptr);
  Bind(Cases, "CASES");
  Bind(Copy, "COPY");
  Fill(Cases);
  const std::string A = Dir.Path() + "/cases.txt", B = Dir.Path() + "/copy.txt";
  Cases.ExportToFile(*Cases.Cursor(), A, ',', true, nullptr, "yyyy/mm/dd", "hh:nn:ss", '.');
  Copy.ImportFromFile(*Copy.Cursor(), A, ',', true, nullptr, "yyyy/mm/dd", "hh:nn:ss", '.');
  EXPECT_EQ(Rows(Copy), Rows(Cases));
  EXPECT_EQ(Copy.RecordCount(), 3) << "the dataset sees the imported records";
  Copy.ExportToFile(*Copy.Cursor(), B, ',', true, nullptr, "yyyy/mm/dd", "hh:nn:ss", '.');
  // Comparing the two files byte for byte also covers quoting and layout, which Rows can't show.
  EXPECT_EQ(ReadFile(B), ReadFile(A));
  // This also rules out the comparison above passing on two empty strings.
  EXPECT_NE(ReadFile(A).find("CODE"), std::string::npos) << "headers written";
}

TEST_F(PELDANTransferTest, AFieldListNamingAMissingFieldRaises9985) {
  TCursorDataSet Cases(nullptr);
  Bind(Cases, "CASES");
  Fill(Cases);
  const std::string Out = Dir.Path() + "/out.txt";
  const std::vector<std::string> Names{"CODE", "NOPE"};
  // Export goes first because its check that no file exists would fail once the import pass has
  // written its input there.
  for (bool Import : {false, true}) {
    SCOPED_TRACE(Import ? "import" : "export");
    // The temporary stream is destroyed at the end of this statement, so the line is flushed and
    // the file closed before the import opens it. Key 1;9 is not among the filled rows.
    if (Import) std::ofstream(Out) << "1,9,x\n";
    uint16_t Code = 0;
    std::string Message;
    try {
      if (Import)
        Cases.ImportFromFile(*Cases.Cursor(), Out, ',', false, &Names, "", "", '.');
      else
        Cases.ExportToFile(*Cases.Cursor(), Out, ',', false, &Names, "", "", '.');
    } catch (const EPELDANEngineError& E) {
      Code = E.ErrorCode;
      Message = E.what();
    }
    EXPECT_EQ(Code, PELDAN_OUTOFRANGE);
    EXPECT_NE(Message.find("Invalid field number or name 'NOPE' specified for the table 'CASES'"),
              std::string::npos)
        << Message;
    if (!Import) {
      EXPECT_FALSE(std::filesystem::exists(Out)) << "no file written";
    }
    EXPECT_EQ(Cases.RecordCount(), 3) << "nothing imported";
  }
}

TEST_F(PELDANTransferTest, StreamsRoundTripAndATruncatedOneRaises11312) {
  TCursorDataSet Cases(nullptr), Copy(nullptr);
  Bind(Cases, "CASES");
  Bind(Copy, "COPY");
  Fill(Cases);
  TMemoryStream S;
  // These leftover bytes precede the save. The load below reads the same stream and must still
  // give exactly the rows of CASES.
  S.WriteBuffer("stale", 5);
  Cases.SaveRecordsToStream(*Cases.Cursor(), S);
  ASSERT_GT(S.Size(), 5);
  Copy.LoadRecordsFromStream(*Copy.Cursor(), S);
  EXPECT_EQ(Rows(Copy), Rows(Cases));

  std::vector<uint8_t> Bytes = S.Bytes();
  // A stream of 100 bytes would be cut to 99, 50 and 3. The size check above guarantees more than
  // 5 bytes, so each cut really is shorter than the whole.
  for (size_t Cut : {Bytes.size() - 1, Bytes.size() / 2, size_t(3)}) {
    SCOPED_TRACE(Cut);
    // Into an empty table, so that only the cut can fail the load.
    Copy.First();
    while (!Copy.Eof()) Copy.Delete();
    TMemoryStream T;
    T.WriteBuffer(Bytes.data(), static_cast<int64_t>(Cut));
    uint16_t Code = 0;
    try {
      Copy.LoadRecordsFromStream(*Copy.Cursor(), T);
    } catch (const EPELDANEngineError& E) {
      Code = E.ErrorCode;
    }
    EXPECT_EQ(Code, PELDAN_LOADSTREAMERROR);
    // The failed load has to leave the dataset browsing, since the next round walks and deletes
    // its records.
    EXPECT_EQ(Copy.State(), TDataSetState::dsBrowse);
  }
}

TEST_F(PELDANTransferTest, BlobDataReadsBackAndIsCopiedOnAppend) {
  TCursorDataSet Docs(nullptr);
  Bind(Docs, "DOCS");
  std::vector<uint8_t> Data(5000);
  // The cast keeps the low eight bits, so byte 37 holds 259 - 256 = 3. The pattern repeats only
  // every 256 bytes, which makes shifted or missing blocks likely to show.
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<uint8_t>(I * 7);
  const int MemoNo = Docs.FieldByName("MEMO")->FieldNo();

  Docs.Append();
  Docs.FieldByName("CODE")->SetAsInteger(1);
  Docs.FieldByName("SEQ")->SetAsInteger(1);
  TDataCursor& C = *Docs.Cursor();
  C.OpenBlob(MemoNo, Docs.ActiveBuffer(), TDataCursor::BlobWriteMode);
  C.PutBlob(MemoNo, Docs.ActiveBuffer(), false, 0, static_cast<uint32_t>(Data.size()), Data.data());
  Docs.Post();

  // Starts with the wrong size and filler bytes, so the comparison passes only if the call
  // replaces the whole vector.
  std::vector<uint8_t> Read(3, 0xEE);
  EXPECT_EQ(Docs.GetBlobFieldData(MemoNo, Read), static_cast<int64_t>(Data.size()));
  EXPECT_EQ(Read, Data);
  // Read twice: the first read gave its BLOB back.
  std::vector<uint8_t> Again;
  EXPECT_EQ(Docs.GetBlobFieldData(MemoNo, Again), static_cast<int64_t>(Data.size()));

  Docs.SetCopyOnAppend(true);
  Docs.Append();
  std::vector<uint8_t> Copied;
  EXPECT_EQ(Docs.GetBlobFieldData(MemoNo, Copied), static_cast<int64_t>(Data.size()));
  EXPECT_EQ(Copied, Data);
  // Key 1;1 is already taken by the first record, so the copy needs its own SEQ before it is
  // posted.
  Docs.FieldByName("SEQ")->SetAsInteger(2);
  Docs.Post();
  // A cancelled copy leaves nothing behind.
  Docs.Append();
  Docs.Cancel();
  Docs.Close();

  // Reopening the table makes the checks below read what was stored, not what the earlier session
  // still held.
  Bind(Docs, "DOCS");
  ASSERT_EQ(Docs.RecordCount(), 2);
  Docs.Last();
  EXPECT_EQ(Docs.FieldByName("SEQ")->AsInteger(), 2);
  std::vector<uint8_t> Stored;
  EXPECT_EQ(Docs.GetBlobFieldData(MemoNo, Stored), static_cast<int64_t>(Data.size()));
  EXPECT_EQ(Stored, Data);
  Docs.First();
  std::vector<uint8_t> Original;
  EXPECT_EQ(Docs.GetBlobFieldData(MemoNo, Original), static_cast<int64_t>(Data.size()));
  EXPECT_EQ(Original, Data) << "the copy did not share the original's blocks";
}

}  // namespace
}  // namespace peldan
