/*
 * Checks the ways records move between tables: text export and import, binary streams, and the
 * cached updates that travel as a stream of changes. The usual path is to fill a table with small
 * helper calls, write it out, load the result into a second table and compare values read back
 * through a cursor. Older and damaged streams are built or altered byte by byte, so those tests
 * depend on the exact stream layout. The cached-update tests change a copy of the records held by
 * the source cursor and then load the saved changes into the source.
 */
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/storage/DataEngine.h"

namespace peldan {
namespace {

using namespace cursortest;

// A number, a name, a date, an amount and a memo.
TTableDefinition ItemTable() {
  // The list at the end names the primary key by field number, here 1 for ID. Tests that reorder
  // the fields must change it too.
  TTableDefinition T = AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 40),
                                 Def("DAY", dtDate), Def("AMOUNT", dtFloat), Def("QTY", dtInteger),
                                 Def("MEMO", dtBlob, 0, false, stMemo)},
                                {1});
  // Index 4 is QTY. The default of 7 shows up wherever a record is added or imported without a
  // quantity.
  T.Fields[4].DefaultValue.Set("7");
  return T;
}

class CursorTransferTest : public EditTest {
 protected:
  std::string PathOf(const std::string& Name) { return Dir / Name; }
  std::string ReadFile(const std::string& Name) {
    // Binary mode keeps CR LF as two bytes, so line ends can be compared exactly on every
    // platform.
    std::ifstream In(PathOf(Name), std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  }
  void WriteFile(const std::string& Name, const std::string& Text) {
    std::ofstream(PathOf(Name), std::ios::binary) << Text;
  }
  // The order of the names becomes the order of the columns in an export or import.
  std::vector<TFieldDefinition> FieldsOf(TDataCursor& C, std::initializer_list<const char*> Names) {
    std::vector<TFieldDefinition> Result;
    for (const char* N : Names) Result.push_back(*C.FindFieldDefinition(N));
    return Result;
  }
  uint32_t Export(TDataCursor& C, const std::vector<TFieldDefinition>& F, bool Headers = false) {
    return C.ExportTable(PathOf("out.txt"), ',', uint16_t(F.size()), F.data(), "yyyy-mm-dd",
                         "hh:mm:ss", '.', Headers);
  }
  // Exports go to out.txt and imports come from in.txt, so a round trip has to rename the file in
  // between.
  uint32_t Import(TDataCursor& C, const std::vector<TFieldDefinition>& F, bool Headers = false,
                  const std::string& Name = "in.txt") {
    return C.ImportTable(PathOf(Name), ',', uint16_t(F.size()), F.data(), "yyyy-mm-dd",
                         "hh:mm:ss", '.', Headers);
  }
  // A null Name leaves NAME as NULL, and QTY keeps its default unless NullQty is set. Days are
  // counted with 1 January of year 1 as day 1, so ID 1 gives 738001, which is 2021-07-30.
  void AddItem(TDataCursor& C, int32_t ID, const char* Name, double Amount, bool NullQty = false) {
    TRow R = NewRow(C);
    Put<int32_t>(C, R, "ID", ID);
    if (Name) PutText(C, R, "NAME", Name);
    Put<int32_t>(C, R, "DAY", 738000 + ID);
    Put<double>(C, R, "AMOUNT", Amount);
    if (NullQty) PutNull(C, R, "QTY");
    C.AppendRecord(R.data());
  }
  // Every record in key order, each as its fields' texts.
  std::vector<std::string> Rows(TDataCursor& C) {
    std::vector<std::string> Result;
    TRow R(C.RecordSize + 8u);
    C.SetToBegin();
    while (C.GetNextRecord(R.data()) == 0) {
      std::string Line;
      for (uint32_t No = 1; No <= C.GetFieldCount(); ++No) {
        const TFieldDefinition& D = *C.GetFieldDefinition(No);
        // Blob contents are not part of the comparison, so equal rows say nothing about the memos.
        if (D.DataType == dtBlob) continue;
        bool IsNull = false;
        // Zero-filled because the digest covers the whole physical size; bytes that a short value
        // does not write must not differ between two calls.
        std::vector<uint8_t> V(D.PhysicalSize + 8u, 0);
        C.GetField(No, R.data(), IsNull, V.data());
        Line += IsNull ? std::string("null") : Md5Hex(V.data(), D.PhysicalSize);
        Line += '|';
      }
      Result.push_back(Line);
    }
    return Result;
  }
  // Returns 0 when F raises nothing, and then leaves the output arguments untouched. Only the
  // engine's errors are caught; any other exception goes on to fail the test.
  static uint16_t Code(const std::function<void()>& F, std::string* Message = nullptr,
                       uint32_t* Line = nullptr, uint32_t* Column = nullptr) {
    try {
      F();
    } catch (const EPELDANEngineError& E) {
      if (Message) *Message = E.ErrorMessage;
      if (Line) *Line = E.ErrorLine;
      if (Column) *Column = E.ErrorColumn;
      return E.ErrorCode;
    }
    return 0;
  }
};

// ---- text export and import ----

TEST_F(CursorTransferTest, ExportWithHeadersAndNoRecordsWritesTheHeaderLineOnly) {
  TDataCursor* C = Make("Items", ItemTable());
  EXPECT_EQ(Export(*C, FieldsOf(*C, {"ID", "NAME"}), true), 0u);
  EXPECT_EQ(ReadFile("out.txt"), "ID,NAME\r\n");
  // An export without fields is an error even when a header line is asked for.
  EXPECT_EQ(Code([&] { C->ExportTable(PathOf("x.txt"), ',', 0, nullptr, "", "", '.', true); }),
            PELDAN_EXPORTERROR);
}

TEST_F(CursorTransferTest, ExportedValuesImportBackEqual) {
  TDataCursor* C = Make("Items", ItemTable());
  AddItem(*C, 1, "a\"b", 12.5);
  AddItem(*C, 2, nullptr, -3.25, true);
  std::vector<uint32_t> Progress;
  C->SetProgressCallback([&](uint16_t P) { Progress.push_back(P); });
  const auto F = FieldsOf(*C, {"ID", "NAME", "DAY", "AMOUNT", "QTY", "MEMO"});
  EXPECT_EQ(Export(*C, F), 2u);
  // A quote inside a string is doubled and the string is quoted, so a"b becomes "a""b". A NULL
  // gives an empty column: in the second line these are NAME, QTY and MEMO, and the last of them
  // accounts for the final comma.
  EXPECT_EQ(ReadFile("out.txt"),
            "1,\"a\"\"b\",2021-07-30,12.5,7,\r\n2,,2021-07-31,-3.25,,\r\n");
  EXPECT_EQ(Progress.front(), 0u);
  EXPECT_EQ(Progress.back(), 100u);

  TDataCursor* D = Make("Copy", ItemTable());
  std::filesystem::rename(PathOf("out.txt"), PathOf("in.txt"));
  EXPECT_EQ(Import(*D, F), 2u);
  // The NULL quantity comes back as the default 7.
  TRow R(D->RecordSize + 8u);
  D->SetToBegin();
  ASSERT_EQ(D->GetNextRecord(R.data()), 0);
  // 40 characters of NAME and the terminating zero.
  char Name[41] = {};
  bool IsNull = false;
  D->GetField(D->GetFieldNumber("NAME"), R.data(), IsNull, Name);
  EXPECT_STREQ(Name, "a\"b");
  ASSERT_EQ(D->GetNextRecord(R.data()), 0);
  D->GetField(D->GetFieldNumber("NAME"), R.data(), IsNull, Name);
  EXPECT_TRUE(IsNull);
  EXPECT_EQ(Get<int32_t>(*D, R.data(), "QTY"), 7);
  EXPECT_EQ(Get<double>(*D, R.data(), "AMOUNT"), -3.25);
  EXPECT_EQ(Get<int32_t>(*D, R.data(), "DAY"), 738002);
}

TEST_F(CursorTransferTest, ExportRefusesALineBreakInsideAString) {
  TDataCursor* C = Make("Items", ItemTable());
  AddItem(*C, 1, "two\r\nlines", 1);
  // Quoting does not help here: a string holding CR LF makes the whole export fail.
  EXPECT_EQ(Code([&] { Export(*C, FieldsOf(*C, {"ID", "NAME"})); }), PELDAN_EXPORTERROR);
}

TEST_F(CursorTransferTest, ImportReportsBadLinesWithLineAndColumn) {
  TDataCursor* C = Make("Items", ItemTable());
  const auto F = FieldsOf(*C, {"ID", "NAME"});
  struct TCase {
    std::string Text;
    std::string Message;
    uint32_t Line, Column;
  } Cases[] = {
      {"1,\"a\"\r\n2,\"b\",3\r\n", "Invalid number of fields in import data", 2, 7},
      {"11,a\nx,b\n", "Invalid expression x found  in import data", 2, 1},
      {"21,'abc\n", "Expected ' but instead found 'abc in import data", 1, 4},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Text);
    WriteFile("in.txt", K.Text);
    std::string Message;
    uint32_t Line = 0, Column = 0;
    EXPECT_EQ(Code([&] { Import(*C, F); }, &Message, &Line, &Column), PELDAN_IMPORTERROR);
    EXPECT_EQ(Message, K.Message);
    EXPECT_EQ(Line, K.Line);
    EXPECT_EQ(Column, K.Column);
  }
  WriteFile("in.txt", "ID,NOSUCH\r\n");
  // With no field list the header line decides the fields, so an unknown name there is the error.
  // Without headers as well, nothing says which fields to fill, and the code is a different one.
  EXPECT_EQ(Code([&] { Import(*C, {}, true); }), PELDAN_OUTOFRANGE);
  EXPECT_EQ(Code([&] { Import(*C, {}); }), PELDAN_IMPORTERROR);
}

TEST_F(CursorTransferTest, ImportTakesHeadersLastLinesAndLinesAcrossPieces) {
  TDataCursor* C = Make("Items", ItemTable());
  // A header line, an empty line, a last line without a line break.
  WriteFile("in.txt", "NAME,ID\r\n\"x\",1\r\n\r\n\"y\",2");
  // The fields come from the header, here in an order unlike the table's. The empty line is
  // skipped and the unfinished last line still counts, which makes two records.
  EXPECT_EQ(Import(*C, {}, true), 2u);

  // A line break as the last byte of the first 65,536-byte piece, then as the CR of a CR LF
  // split between two pieces.
  for (size_t Break : {size_t(65535), size_t(65536)}) {
    SCOPED_TRACE(Break);
    TDataCursor* D = Make("Split" + std::to_string(Break), ItemTable());
    std::string Text;
    int32_t ID = 0;
    while (Text.size() < Break - 40) Text += std::to_string(++ID) + ",\"n\"\r\n";
    const std::string Last = std::to_string(++ID) + ",\"";
    // Pads the line so that its LF lands at index Break. The loop above stops 31 to 40 bytes short
    // of Break, and Last takes 6 of them, so 23 to 32 letters are added: the subtraction cannot
    // wrap below zero, and the name fits its 40 characters.
    Text += Last + std::string(Break - Text.size() - Last.size() - 2, 'z') + "\"\r\n";
    // With 65535 the LF is the last byte of the first piece; with 65536 the CR is that byte and
    // the LF opens the next piece.
    ASSERT_EQ(Text.size(), Break + 1);
    Text += std::to_string(++ID) + ",\"tail\"\n";
    WriteFile("in.txt", Text);
    // A split line break taken twice or missed would change the count, as would a lost "tail"
    // line.
    EXPECT_EQ(Import(*D, FieldsOf(*D, {"ID", "NAME"})), uint32_t(ID));
    EXPECT_EQ(D->GetRecordCount(), uint32_t(ID));
  }

  // A 200 KB line: the string is cut to its field.
  TDataCursor* L = Make("Long", ItemTable());
  WriteFile("in.txt", "1,\"" + std::string(200000, 'w') + "\"\r\n2,\"v\"\r\n");
  // The second record shows that reading goes on at the right place after the overlong line.
  EXPECT_EQ(Import(*L, FieldsOf(*L, {"ID", "NAME"})), 2u);
}

// ---- streams ----

std::vector<uint8_t> Bytes(const std::string& Hex) {
  std::vector<uint8_t> Out;
  for (size_t I = 0; I + 1 < Hex.size(); I += 2) Out.push_back(uint8_t(std::stoi(Hex.substr(I, 2), nullptr, 16)));
  return Out;
}

// A stream written by hand, as an older engine wrote it.
class TStreamBuilder {
 public:
  // Every stream begins with the 16-byte signature digest, here that of the default signature,
  // followed by the version in 8 bytes.
  explicit TStreamBuilder(int64_t Version) {
    const auto& D = GetEngine().DefaultSignatureDigest();
    Out.assign(D.begin(), D.end());
    Add(Version);
  }
  // The width written is that of T, so callers name the type where a literal would otherwise be
  // stored as a 4-byte int. Bytes go out in the machine's own order.
  template <class T>
  void Add(T V) {
    const auto* P = reinterpret_cast<const uint8_t*>(&V);
    Out.insert(Out.end(), P, P + sizeof(T));
  }
  // One length byte comes before the characters, so a name can have at most 255 of them.
  void Name(const std::string& N) {
    Add<uint8_t>(uint8_t(N.size()));
    Out.insert(Out.end(), N.begin(), N.end());
  }
  std::vector<uint8_t> Out;
};

TEST_F(CursorTransferTest, EmptyTableStream) {
  TDataCursor* C = Make("SinseiT32", SinseiT32());
  std::vector<uint8_t> S;
  C->SaveToStream(S, TDataCursor::StreamPlain);
  // 16 bytes of signature, 8 of version and 2 for the number of fields leave 71 for the field
  // descriptors; no record follows.
  ASSERT_EQ(S.size(), 97u);
  // The version, least significant byte first: 0xA7F8 is 43000, on the same scale as the 40100 and
  // 41700 of the hand-made streams below.
  EXPECT_EQ(std::vector<uint8_t>(S.begin() + 16, S.begin() + 24),
            Bytes("F8A7000000000000"));
  std::vector<uint16_t> Progress;
  C->SetProgressCallback([&](uint16_t P) { Progress.push_back(P); });
  C->LoadFromStream(S.data(), int64_t(S.size()), TDataCursor::StreamPlain);
  EXPECT_EQ(C->GetRecordCount(), 0u);
  // The end must be reported exactly once, even though there is no record to count.
  EXPECT_EQ(std::count(Progress.begin(), Progress.end(), 100), 1);
}

TEST_F(CursorTransferTest, StreamsCarryRecordsAndBlobsBetweenTables) {
  TDataCursor* C = Make("Items", ItemTable());
  AddItem(*C, 1, "one", 1.5);
  AddItem(*C, 2, nullptr, 2.5, true);
  {
    TRow R = NewRow(*C);
    Put<int32_t>(*C, R, "ID", 3);
    const uint32_t Memo = C->GetFieldNumber("MEMO");
    const std::string Text(3000, 'm');
    // The blob is opened and filled against the record buffer before AppendRecord stores that
    // record.
    C->OpenBlob(Memo, R.data(), TDataCursor::BlobWriteMode);
    C->PutBlob(Memo, R.data(), false, 0, uint32_t(Text.size()), Text.data());
    C->AppendRecord(R.data());
  }
  std::vector<uint8_t> S;
  C->SaveToStream(S, TDataCursor::StreamPlain);

  // The copy's fields stand in another order, and its QTY is a Float.
  TTableDefinition T = AppTable({Def("QTY", dtFloat), Def("MEMO", dtBlob, 0, false, stMemo),
                                 Def("AMOUNT", dtFloat), Def("DAY", dtDate),
                                 Def("NAME", dtString, 20), Def("ID", dtInteger, 0, true)},
                                {6});
  TDataCursor* D = Make("Copy", T);
  // Fields are matched by name, not by position, and values are converted to the type of the
  // receiving field: the integer 7 arrives as 7.0.
  D->LoadFromStream(S.data(), int64_t(S.size()), TDataCursor::StreamPlain);
  ASSERT_EQ(D->GetRecordCount(), 3u);
  TRow R(D->RecordSize + 8u);
  D->SetToBegin();
  ASSERT_EQ(D->GetNextRecord(R.data()), 0);
  EXPECT_EQ(Get<double>(*D, R.data(), "QTY"), 7.0);
  EXPECT_EQ(Get<double>(*D, R.data(), "AMOUNT"), 1.5);
  // Two steps on from the first record lead to ID 3, the one with the memo.
  D->GetNextRecord(R.data());
  D->GetNextRecord(R.data());
  const uint32_t Memo = D->GetFieldNumber("MEMO");
  const uint32_t Size = D->OpenBlob(Memo, R.data(), TDataCursor::BlobReadMode);
  std::string Text(Size, '\0');
  D->GetBlob(Memo, R.data(), false, 0, Size, Text.data());
  // Each blob opened on a record buffer is released again once it has been read.
  D->FreeBlob(Memo, R.data());
  EXPECT_EQ(Text, std::string(3000, 'm'));

  // A field the table lacks.
  TDataCursor* E = Make("Other", SinseiT32());
  // NAME, DAY and the others have no counterpart here, and the load is refused, not carried out
  // with those fields left out.
  EXPECT_EQ(Code([&] { E->LoadFromStream(S.data(), int64_t(S.size()), 0); }),
            PELDAN_OUTOFRANGE);
}

TEST_F(CursorTransferTest, EveryTruncationOfAStreamIsRefused) {
  TDataCursor* C = Make("Items", ItemTable());
  std::vector<uint8_t> S;
  C->SaveToStream(S, TDataCursor::StreamWithHeaders);
  // Cut right after the descriptors, a stream is whole: it holds no records.
  const size_t Descriptors = S.size();
  // The stream of the empty table gave the length of the descriptors; saving again replaces S with
  // the same descriptors followed by one record.
  AddItem(*C, 1, "one", 1.5);
  C->SaveToStream(S, TDataCursor::StreamWithHeaders);
  std::string Message;
  TDataCursor* D = Make("Copy", ItemTable());
  // The last field's NULL byte, then a byte of the value before it.
  EXPECT_EQ(Code([&] { D->LoadFromStream(S.data(), int64_t(S.size()) - 1, 1); }, &Message),
            PELDAN_LOADSTREAMERROR);
  EXPECT_EQ(Message, "Invalid NULL byte in stream data");
  EXPECT_EQ(Code([&] { D->LoadFromStream(S.data(), int64_t(S.size()) - 2, 1); }, &Message),
            PELDAN_LOADSTREAMERROR);
  EXPECT_EQ(Message, "Invalid data value in stream data");
  for (size_t Cut = 1; Cut < S.size(); ++Cut) {
    // At this length the stream ends cleanly before its first record, so it would load without
    // error.
    if (Cut == Descriptors) continue;
    std::vector<uint8_t> Part(S.begin(), S.begin() + Cut);
    const uint16_t Got = Code([&] { D->LoadFromStream(Part.data(), int64_t(Cut), 1); });
    EXPECT_EQ(Got, PELDAN_LOADSTREAMERROR) << Cut;
  }
  // Another signature.
  std::vector<uint8_t> Bad = S;
  // One flipped bit in the first byte of the digest is enough for the stream to be refused.
  Bad[0] ^= 1;
  EXPECT_EQ(Code([&] { D->LoadFromStream(Bad.data(), int64_t(Bad.size()), 1); }, &Message),
            PELDAN_LOADSTREAMERROR);
  EXPECT_EQ(Message, "Invalid signature in stream data");
}

// The bounded form of the stream fuzz target: damaged streams load or raise the engine's error.
TEST_F(CursorTransferTest, DamagedStreamsGiveEngineErrors) {
  TDataCursor* C = Make("Items", ItemTable());
  for (int32_t ID = 1; ID <= 4; ++ID) AddItem(*C, ID, "name", ID);
  std::vector<uint8_t> S;
  C->SaveToStream(S, TDataCursor::StreamWithHeaders);
  TDataCursor* D = Make("Copy", ItemTable());
  // No fields, and a byte after them: no record can be read from it.
  TStreamBuilder NoFields(TDataCursor::StreamVersion);
  NoFields.Add<uint16_t>(0);
  NoFields.Add<uint8_t>(1);
  EXPECT_EQ(Code([&] { D->LoadFromStream(NoFields.Out.data(), int64_t(NoFields.Out.size()), 0); }),
            PELDAN_LOADSTREAMERROR);
  // A fixed seed gives the same damage in each run, so a failing round can be repeated.
  std::mt19937 Random(36);
  for (int Round = 0; Round < 400; ++Round) {
    std::vector<uint8_t> Damaged = S;
    // Up to three bytes are changed, all past the 16-byte signature; damage there would end the
    // load before the rest of the stream was read.
    for (int I = 0; I < 3; ++I)
      Damaged[16 + Random() % (Damaged.size() - 16)] = uint8_t(Random());
    // The stream was saved with headers, so reading it in another mode shifts every later value
    // and adds a further kind of damage.
    const uint8_t Mode = uint8_t(Random() % 3);
    try {
      D->LoadFromStream(Damaged.data(), int64_t(Damaged.size()), Mode);
    } catch (const EPELDANEngineError&) {
    }
  }
}

TEST_F(CursorTransferTest, OlderStreamsAndOtherSignaturesLoad) {
  TDataCursor* C = Make("SinseiT32", SinseiT32());
  // Each descriptor is a type byte, the size, one more byte and the name. Names starting with S
  // are two-byte integers and the others four-byte ones; Narrow selects the one-byte sizes of the
  // older layout.
  const auto Fields = [](TStreamBuilder& B, bool Narrow) {
    B.Add<uint16_t>(4);
    for (const char* N : {"SEQ", "CODE", "SEQNO", "KARIIRE"}) {
      B.Add<uint8_t>(N[0] == 'S' ? dtSmallInt : dtInteger);
      if (Narrow)
        B.Add<uint8_t>(N[0] == 'S' ? 2 : 4);
      else
        B.Add<uint16_t>(N[0] == 'S' ? 2 : 4);
      B.Add<uint8_t>(0);
      B.Name(N);
    }
  };
  // 4.01: one-byte sizes.
  TStreamBuilder Old(40100);
  Fields(Old, true);
  // A 1 before each value says that one follows. The values stand in the order of the descriptors
  // above, not in that of the table.
  Old.Add<uint8_t>(1), Old.Add<int16_t>(5), Old.Add<uint8_t>(1), Old.Add<int32_t>(9999);
  Old.Add<uint8_t>(1), Old.Add<int16_t>(1);
  Old.Add<uint8_t>(1), Old.Add<int32_t>(500);
  // Signed by an engine with the default text, loaded by one with another.
  const std::string Saved = GetEngine().EngineSignature();
  GetEngine().SetSignature("ANOTHERSIG");
  // Code turns an engine error into a number, so the signature is put back before the result is
  // checked. The engine is shared, and a signature left behind would reach later tests.
  const uint16_t Got = Code([&] { C->LoadFromStream(Old.Out.data(), int64_t(Old.Out.size()), 0); });
  GetEngine().SetSignature(Saved);
  EXPECT_EQ(Got, 0);
  EXPECT_EQ(C->GetRecordCount(), 1u);

  // 4.17 with record headers: no hashes in the stream, computed on loading.
  TStreamBuilder V417(41700);
  Fields(V417, false);
  // The record header takes 9 bytes here, 4 + 4 + 1, and the 77 in its second number is the record
  // ID expected below.
  V417.Add<uint32_t>(9), V417.Add<uint32_t>(77), V417.Add<uint8_t>(0);
  V417.Add<uint8_t>(1), V417.Add<int16_t>(6), V417.Add<uint8_t>(1), V417.Add<int32_t>(9999);
  V417.Add<uint8_t>(1), V417.Add<int16_t>(2);
  V417.Add<uint8_t>(1), V417.Add<int32_t>(600);
  C->LoadFromStream(V417.Out.data(), int64_t(V417.Out.size()), TDataCursor::StreamWithHeaders);
  // Loading adds to the records already present, so the one from the first stream is still there.
  ASSERT_EQ(C->GetRecordCount(), 2u);
  for (const auto& [Slot, Row] : RecordsInUse(*C)) {
    const auto Hash = C->ComputeRecordHash(Row.data());
    // The hash occupies the 16 bytes from offset 9 of a stored record, right after the 9 header
    // bytes that the stream did carry.
    EXPECT_EQ(std::memcmp(Row.data() + 9, Hash.data(), 16), 0) << Slot;
    if (Slot == 2) {
      EXPECT_EQ(TDataCursor::GetRecordID(Row.data()), 77u);
    }
  }
}

// ---- cached updates ----

class CachedUpdatesTest : public CursorTransferTest {
 protected:
  TDataCursor* Source = nullptr;
  void SetUp() override {
    Source = Make("Items", ItemTable());
    for (int32_t ID = 1; ID <= 5; ++ID) AddItem(*Source, ID, "n", ID * 1.0);
    // The cache cursor is filled from the source only now, after the five records have been added,
    // so both start out equal.
    Source->RefreshCacheCursor();
  }
  TDataCursor& Cache() { return *Source->GetCacheCursor(); }
  // Stands on the record of ID through the primary index.
  TRow Find(TDataCursor& C, int32_t ID) {
    // Only the one key field is set, matching the field count of 1 in the search. A missing record
    // fails the test here and hands back a buffer with no record in it.
    TRow K = NewRow(C);
    Put<int32_t>(C, K, "ID", ID);
    TRow R(C.RecordSize + 8u);
    EXPECT_TRUE(C.Find(false, K.data(), 1, false, 0, R.data())) << ID;
    return R;
  }
  void Change(TDataCursor& C, int32_t ID, double Amount) {
    TRow R = Find(C, ID);
    // The edit has to begin on the record as it was read, before the buffer is changed.
    C.BeginRecordEdit(R.data());
    Put<double>(C, R, "AMOUNT", Amount);
    C.ModifyRecord(R.data());
  }
  void Remove(TDataCursor& C, int32_t ID) {
    TRow R = Find(C, ID);
    C.BeginRecordEdit(R.data());
    C.DeleteRecord(R.data());
  }
  // The changes are saved from the cache and loaded into the source in the same mode. Saving does
  // not use them up, so a test can call this more than once.
  void Apply() {
    std::vector<uint8_t> S;
    Cache().SaveToStream(S, TDataCursor::StreamCachedChanges);
    Source->LoadFromStream(S.data(), int64_t(S.size()), TDataCursor::StreamCachedChanges);
  }
};

TEST_F(CachedUpdatesTest, ChangesInTheCacheReachTheTable) {
  EXPECT_EQ(Rows(Cache()), Rows(*Source));
  AddItem(Cache(), 10, "new", 10);
  AddItem(Cache(), 11, "gone", 11);
  // A record both added and removed in the cache must leave no trace in the table.
  Remove(Cache(), 11);
  Change(Cache(), 2, 22);
  Remove(Cache(), 4);
  // The cache's buffers dropped and read again keep the source's record numbers.
  Cache().FlushBuffers(true, false, true, true, true);
  Cache().ResetBuffers(true, true, false);
  Cache().Resynchronize();
  std::vector<uint8_t> S;
  // An extra save whose result is dropped; the changes must still be there for Apply.
  Cache().SaveToStream(S, TDataCursor::StreamCachedChanges);
  Apply();
  EXPECT_EQ(Rows(*Source), Rows(Cache()));
  // Five records, plus ID 10, less ID 4.
  EXPECT_EQ(Source->GetRecordCount(), 5u);
  ExpectCensus(*Source);
}

TEST_F(CachedUpdatesTest, AChangeInTheTableMeanwhileGoesToTheCallback) {
  Change(Cache(), 3, 33);
  // The same record is changed on both sides, so the table no longer holds the version the cache
  // started from.
  Change(*Source, 3, 300);
  std::vector<std::pair<uint16_t, bool>> Calls;
  Source->SetUpdateErrorCallback(
      [&](uint8_t*, uint8_t Operation, bool Retry, const std::exception_ptr& E, uint8_t& Action) {
        // 1 stands for a modification; the next test sees 0 for an insertion.
        EXPECT_EQ(Operation, 1);
        Calls.push_back({Code([&] { std::rethrow_exception(E); }), Retry});
        // Action 2 asks for another try, which fails again and comes back with Retry set. Action 3
        // then gives the change up without an error, so the table keeps its 300.
        Action = Retry ? 3 : 2;
      });
  Apply();
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0], std::make_pair(PELDAN_KEYORRECDELETED, false));
  EXPECT_EQ(Calls[1], std::make_pair(PELDAN_KEYORRECDELETED, true));
  EXPECT_EQ(Get<double>(*Source, Find(*Source, 3).data(), "AMOUNT"), 300.0);

  // Without a callback the error is raised.
  Source->SetUpdateErrorCallback(nullptr);
  // The cache still holds the rejected change, so applying it again meets the same conflict.
  EXPECT_EQ(Code([&] { Apply(); }), PELDAN_KEYORRECDELETED);
}

TEST_F(CachedUpdatesTest, RetryAppliesTheRecordOnceMore) {
  AddItem(Cache(), 20, "dup", 20);
  // The same key appears in the table first: the insert fails until the callback clears it.
  AddItem(*Source, 20, "first", 1);
  TDataCursor* Other = CursorOn("Items");
  int Calls = 0;
  Source->SetUpdateErrorCallback(
      [&](uint8_t*, uint8_t Operation, bool, const std::exception_ptr&, uint8_t& Action) {
        EXPECT_EQ(Operation, 0);
        ++Calls;
        // The callback runs in the middle of Source's load, so the blocking record is removed
        // through a second cursor, and Source itself is not moved.
        Remove(*Other, 20);
        Action = 2;
      });
  Apply();
  EXPECT_EQ(Calls, 1);
  // 20.0 is the cached record's amount; the record that stood in its way had 1.
  EXPECT_EQ(Get<double>(*Source, Find(*Source, 20).data(), "AMOUNT"), 20.0);
}

}  // namespace
}  // namespace peldan
