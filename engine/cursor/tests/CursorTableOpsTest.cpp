/*
 * Checks creating, replacing, deleting and renaming tables through a cursor, and reading a table's
 * stored header. The tests work on real files in the fixture's temporary folder and judge the
 * outcome by error code and by the presence or bytes of those files. Several refusals are proven
 * by comparing the files before and after the call, so a refused operation that still changed a
 * byte is caught. Patching a closed table's header in place produces the foreign signature and the
 * other version numbers that the later tests need.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

// A file that cannot be opened yields an empty string, not an error, so a missing file and an
// empty one look the same to the comparisons below.
std::string FileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Opening for both reading and writing keeps the contents and creates no file, so the bytes are
// overwritten where they lie. A patch that stays within the file leaves its length unchanged.
void PatchFile(const std::string& Path, std::streamoff At, const void* Bytes, size_t Count) {
  std::fstream F(Path, std::ios::in | std::ios::out | std::ios::binary);
  F.seekp(At);
  F.write(static_cast<const char*>(Bytes), std::streamsize(Count));
}

class CursorTableOpsTest : public CursorTest {
 protected:
  // A closed exclusive cursor naming the table, ready to create it.
  TDataCursor* Creator(const std::string& Name) {
    TDataCursor* C = CursorOn(Name, false);
    // CreateTable is refused with PELDAN_NEEDEXCLACCESS unless this is set first. The caller
    // destroys the returned cursor.
    C->Exclusive = true;
    return C;
  }
  // T is taken by value because CreateTable writes adjusted sizes back into the definition it
  // gets; the caller's own definition stays as it was.
  void Create(const std::string& Name, TTableDefinition T) {
    TDataCursor* C = Creator(Name);
    C->CreateTable(T);
    TDataCursor::Destroy(C);
  }
  std::vector<std::string> TableFiles(const std::string& Name) {
    std::vector<std::string> Bytes;
    // The order matters to callers: element 0 is the data file, 1 the index file and 2 the blob
    // file, which is an empty string when the table has none.
    for (const char* Ext : {".dat", ".idx", ".blb"}) Bytes.push_back(FileBytes(Dir / (Name + Ext)));
    return Bytes;
  }
};

TEST_F(CursorTableOpsTest, TheFourApplicationTablesAreCreated) {
  struct TExpected {
    const char* Name;
    TTableDefinition Definition;
    uint16_t RecordLength;
    uint16_t PrimaryKeyLength;
  };
  const TExpected Tables[] = {{"SinseiT13", SinseiT13(), 336, 6},
                              {"SinseiT32", SinseiT32(), 64, 9},
                              {"CSConM", CSConM(), 128, 10},
                              {"Opcfg", Opcfg(), 104, 5}};
  for (const TExpected& E : Tables) {
    Create(E.Name, E.Definition);
    EXPECT_FALSE(Folder->FindOpenTable(E.Name)) << E.Name << " is not left open";
    EXPECT_FALSE(std::filesystem::exists(Dir / (std::string(E.Name) + ".blb"))) << E.Name;
    // The full-text parameter page follows the header and definitions.
    EXPECT_EQ(std::filesystem::file_size(Dir / (std::string(E.Name) + ".idx")), 25088u + 4096u);

    TDataCursor* C = CursorOn(E.Name, false);
    EXPECT_EQ(C->GetRecordSize(), E.RecordLength) << E.Name;
    EXPECT_EQ(C->GetIndexPageSize(), 4096u) << E.Name;
    EXPECT_EQ(C->GetUserMajorVersion(), 1);
    C->Open();
    EXPECT_EQ(C->GetIndexDefinition(0).KeyLength(), E.PrimaryKeyLength) << E.Name;
    // The primary index is definition 0 but is left out of this count, so a table without further
    // indexes reports 0.
    EXPECT_EQ(C->Table->GetIndexCount(), 0);
    EXPECT_EQ(C->GetLastAutoIncValue(), 0u) << "-1 starts the counter at 0";
    EXPECT_EQ(C->GetTextDataRootPage(), 1u);
    TPage* Page = C->GetFirstTextPage();
    ASSERT_NE(Page, nullptr);
    EXPECT_EQ(Page->GetPageKind(), pkTextParams);
    // The page is handed back while the cursor it came from still exists.
    C->ReleaseIndexPage(Page);
    const auto& Fields = E.Definition.Fields;
    ASSERT_EQ(C->FieldCount, Fields.size());
    // Field numbers start at 1 and the vector at 0, hence the I - 1 below.
    for (uint32_t I = 1; I <= Fields.size(); ++I) {
      const TFieldDefinition* D = C->GetFieldDefinition(I);
      EXPECT_EQ(D->Name.Get(), Fields[I - 1].Name.Get());
      EXPECT_EQ(D->DataType, Fields[I - 1].DataType);
      EXPECT_EQ(D->Required, Fields[I - 1].Required);
    }
    TDataCursor::Destroy(C);
  }
  TDataCursor* C = CursorOn("SinseiT13");
  EXPECT_TRUE(C->Table->HasDefaultPrimaryIndex() == false);
  std::vector<uint16_t> Offsets;
  for (const char* F : {"CODE", "SEQ", "NAME", "GYOSYA_NAME", "BIKO", "START_DAY", "CHECKBOX"})
    Offsets.push_back(uint16_t(C->FindFieldDefinition(F)->Offset));
  // A field takes one byte beside its value. BIKO starts at 115 and has a physical size of 161, so
  // 115 + 1 + 161 = 277, which is where START_DAY begins.
  EXPECT_EQ(Offsets, (std::vector<uint16_t>{25, 28, 31, 73, 115, 277, 329}));
  EXPECT_EQ(uint16_t(C->FindFieldDefinition("BIKO")->PhysicalSize), 161);
  TDataCursor::Destroy(C);
  C = CursorOn("Opcfg");
  EXPECT_TRUE(C->Table->HasDefaultPrimaryIndex());
  TDataCursor::Destroy(C);
}

TEST_F(CursorTableOpsTest, AnExistingTableIsReplacedOnlyWhenAsked) {
  TTableDefinition WithBlob = SinseiT32();
  WithBlob.Fields.push_back(Def("MEMO", dtBlob, 0, false, stMemo));
  WithBlob.Fields.back().FieldNo = 8;
  Create("Cases", WithBlob);
  const auto Before = TableFiles("Cases");
  // Without this check a missing blob file would read as empty both times, and the comparison
  // below would prove nothing about it.
  ASSERT_FALSE(Before[2].empty());
  TDataCursor* C = Creator("Cases");
  TTableDefinition T = SinseiT13();
  EXPECT_EQ(ErrorCodeOf([&] { C->CreateTable(T); }), PELDAN_TABLEEXISTS);
  // A refused creation leaves the cursor closed, so the same cursor can try again with Overwrite
  // set.
  EXPECT_FALSE(C->Active);
  EXPECT_EQ(TableFiles("Cases"), Before);
  T.Overwrite = true;
  // Reopen leaves the cursor open on the new table, which lets the field count and record size
  // below be read without a separate Open.
  T.Reopen = true;
  C->CreateTable(T);
  EXPECT_TRUE(C->Active);
  EXPECT_EQ(C->FieldCount, 16);
  EXPECT_EQ(C->RecordSize, 336);
  C->Close();
  EXPECT_NE(TableFiles("Cases")[0], Before[0]);
  TDataCursor::Destroy(C);
}

TEST_F(CursorTableOpsTest, RefusedCreationsWriteNothing) {
  TDataCursor* C = CursorOn("New", false);
  TTableDefinition T = SinseiT13();
  // Each refusal is cleared before the next one is provoked, so every error has a single cause: no
  // exclusive access, then a read-only cursor, then a field size of 513.
  EXPECT_EQ(ErrorCodeOf([&] { C->CreateTable(T); }), PELDAN_NEEDEXCLACCESS);
  C->Exclusive = true;
  C->ReadOnly = true;
  EXPECT_EQ(ErrorCodeOf([&] { C->CreateTable(T); }), PELDAN_OSEACCES);
  C->ReadOnly = false;
  T.Fields[2].Size = 513;
  EXPECT_EQ(ErrorCodeOf([&] { C->CreateTable(T); }), PELDAN_INVALIDFLDTYPE);
  EXPECT_FALSE(std::filesystem::exists(Dir / "New.dat"));
  // Sizes are rounded up to multiples of 8 before they are checked.
  T = SinseiT13();
  // 1017 and 57 are the smallest sizes that round up to 1024 and 64: 127 * 8 + 1 and 7 * 8 + 1.
  T.IndexPageSize = 1017;
  T.BlobBlockSize = 57;
  C->CreateTable(T);
  EXPECT_EQ(C->GetIndexPageSize(), 1024u);
  EXPECT_EQ(C->GetBlobBlockSize(), 64u);
  // The rounded size is also written back into the caller's definition.
  EXPECT_EQ(T.IndexPageSize, 1024u);
  TDataCursor::Destroy(C);
}

TEST_F(CursorTableOpsTest, DeleteAndRenameWorkOnTablesOfThisEngineOnly) {
  Create("Cases", SinseiT32());
  Create("Foreign", SinseiT32());
  // The 16 bytes from offset 9 of the data file are the header's signature. Replacing them makes
  // the table foreign while the rest of it stays intact.
  PatchFile(Dir / "Foreign.dat", 9, "0123456789abcdef", 16);
  const auto Foreign = TableFiles("Foreign");
  TDataCursor* C = CursorOn("Foreign", false);
  // Two lambdas have two different types; wrapping both in std::function gives the list a single
  // element type.
  for (auto Operation : {std::function<void()>([&] { C->DeleteTable(); }),
                         std::function<void()>([&] { C->RenameTable("Other"); })}) {
    // The message is checked as well as the code, so the exception is caught here and not through
    // ErrorCodeOf.
    try {
      Operation();
      ADD_FAILURE() << "a foreign table was changed";
    } catch (const EPELDANEngineError& E) {
      EXPECT_EQ(E.ErrorCode, PELDAN_BADSIGNATURE);
      EXPECT_NE(std::string(E.what()).find("The table or backup file 'Foreign' is not valid"),
                std::string::npos)
          << E.what();
    }
    EXPECT_EQ(TableFiles("Foreign"), Foreign);
  }

  C->SetTableName("Cases");
  C->Open();
  EXPECT_EQ(ErrorCodeOf([&] { C->DeleteTable(); }), PELDAN_TABLEOPEN);
  C->Close();
  C->RenameTable("Renamed");
  // Renaming changes the files but not the cursor, which still names the old table. SetTableName
  // must follow before the cursor can work on the renamed one.
  EXPECT_EQ(C->TableName, "Cases");
  EXPECT_FALSE(std::filesystem::exists(Dir / "Cases.dat"));
  EXPECT_TRUE(std::filesystem::exists(Dir / "Renamed.idx"));
  C->SetTableName("Renamed");
  C->DeleteTable();
  EXPECT_FALSE(std::filesystem::exists(Dir / "Renamed.dat"));
  EXPECT_FALSE(std::filesystem::exists(Dir / "Renamed.idx"));
  EXPECT_EQ(ErrorCodeOf([&] { C->DeleteTable(); }), PELDAN_OSENOENT);
  TDataCursor::Destroy(C);
}

TEST_F(CursorTableOpsTest, ATableOpenInAnotherProcessIsNeitherDeletedNorRenamed) {
  Create("Cases", SinseiT32());
  const auto Before = TableFiles("Cases");
  // The child opens the table after the fork, with files of its own.
  TChild Child([&](int In, int Out) {
    TDataSession S(GetEngine());
    TDataDirectory F(&S, Dir.Path(), "Cases");
    TDataTable* T = F.OpenTable("Cases", "", false, false, false, false, false, true);
    // Sent only once the table is open, so the parent cannot try its delete too early. The child
    // then holds the table until it reads "close"; any other line ends it with 1, which the parent
    // sees in Wait.
    TChild::WriteLine(Out, "open");
    if (TChild::ReadLine(In) != "close") return 1;
    F.CloseTable(T, true, false, false, false);
    return 0;
  });
  ASSERT_EQ(Child.Receive(), "open");
  TDataCursor* C = CursorOn("Cases", false);
  EXPECT_EQ(ErrorCodeOf([&] { C->DeleteTable(); }), PELDAN_OSEACCES);
  EXPECT_EQ(ErrorCodeOf([&] { C->RenameTable("Other"); }), PELDAN_OSEACCES);
  EXPECT_EQ(TableFiles("Cases"), Before);
  EXPECT_FALSE(std::filesystem::exists(Dir / "Other.dat"));
  Child.Send("close");
  // Waiting for the child's end guarantees that its files are closed before the delete is tried
  // again.
  EXPECT_EQ(Child.Wait(), 0);
  C->DeleteTable();
  EXPECT_FALSE(std::filesystem::exists(Dir / "Cases.dat"));
  TDataCursor::Destroy(C);
}

TEST_F(CursorTableOpsTest, HeaderIsReadAsStored) {
  Create("Cases", SinseiT32());
  TDataCursor* C = CursorOn("Cases", false);
  uint8_t Header[512];
  // The old text shows that the password is cleared for an unencrypted table, not left untouched.
  std::string Password = "left over";
  C->ReadTableHeader(Header, Password);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Header), 512),
            FileBytes(Dir / "Cases.dat").substr(0, 512));
  EXPECT_EQ(Password, "");
  C->Open();
  uint8_t Open[512];
  C->ReadTableHeader(Open, Password);
  EXPECT_EQ(std::memcmp(Open, &C->Table->GetDataHeader(), 512), 0);
  C->Close();

  const uint8_t Nine = 9, Three = 3;
  // Byte 8 is the version. The table must be closed here, as the patch goes to the file behind the
  // cursor's back.
  PatchFile(Dir / "Cases.dat", 8, &Nine, 1);
  EXPECT_EQ(ErrorCodeOf([&] { C->ReadTableHeader(Header, Password); }), PELDAN_BADSIGNATURE);
  EXPECT_EQ(ErrorCodeOf([&] { C->GetLocaleID(); }), PELDAN_BADSIGNATURE);
  // An older version byte: the bytes are read in the older layout and translated.
  PatchFile(Dir / "Cases.dat", 8, &Three, 1);
  C->ReadTableHeader(Header, Password);
  TDataFileHeader Older;
  std::memcpy(&Older, Header, 512);
  // EXPECT_EQ binds its operands by reference; the unary plus hands it a promoted copy of the
  // member.
  EXPECT_EQ(+Older.Version, 3);
  EXPECT_EQ(+Older.IndexPageSize, 4096u);
  TDataCursor::Destroy(C);
}

TEST_F(CursorTableOpsTest, EncryptedHeaderAsksForTheMissingPassword) {
  TTableDefinition T = SinseiT32();
  T.Encrypted = true;
  T.Password = "open sesame";
  Create("Secret", T);
  // With no passwords left in the session, the header can be opened only by asking the callback.
  Session.RemoveAllPasswords();
  struct TAsk {
    int Calls = 0;
    std::vector<std::string> Answers;
  } Ask;
  Session.SetOnPassword(&Ask, [](void* Data, TDataSession& S) {
    auto* A = static_cast<TAsk*>(Data);
    // Returning false ends the asking. Calls therefore counts the answers handed out, not the
    // times the callback ran: with one wrong answer it stays at 1.
    if (A->Calls >= int(A->Answers.size())) return false;
    S.AddPassword(A->Answers[size_t(A->Calls++)]);
    return true;
  });
  TDataCursor* C = CursorOn("Secret", false);
  uint8_t Header[512];
  std::string Password;
  // A wrong answer is asked again; no answer at all is 10498 and nothing is deleted.
  Ask.Answers = {"wrong"};
  EXPECT_EQ(ErrorCodeOf([&] { C->DeleteTable(); }), PELDAN_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(Ask.Calls, 1);
  EXPECT_TRUE(std::filesystem::exists(Dir / "Secret.dat"));
  Ask = {0, {"still wrong", "open sesame"}};
  C->ReadTableHeader(Header, Password, 4);
  EXPECT_EQ(Ask.Calls, 2);
  // The last argument of the read limits the password to 4 characters, so "open sesame" comes back
  // as "open".
  EXPECT_EQ(Password, "open");
  EXPECT_EQ(Header[172], 1);
  // Ask is a local that the session points to, so the callback is removed before it goes out of
  // scope.
  Session.SetOnPassword(nullptr, nullptr);
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
