/*
 * Tests an index file against a small table of five fields: opening, header checks, index
 * definitions, verification and repair, page allocation and the size limit. The fixture first sets
 * up a data file with its page size and fields, since the index file judges key lengths and pages
 * by them, and then an index file beside it. Slot 0 holds the primary index, slots 1 to 30 the
 * secondary ones and slot 31 the text index. Tests alter that state through calls, loaded images
 * or raw bytes in the file, often reopen it with a new object, and compare the engine error codes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/DataEngine.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexFile.h"
#include "engine/storage/tests/TableFilesTestUtil.h"

namespace peldan {
namespace {

// The engine error code a call raises, 0 when it raises none.
uint16_t ErrorCodeOf(const std::function<void()>& Call, std::string* Detail = nullptr) {
  // Other exception types pass through and fail the test. Detail is written just when an engine
  // error is caught, so after a call that succeeds it still holds the text of an earlier failure.
  try {
    Call();
  } catch (const EPELDANEngineError& E) {
    // Parts that the error leaves empty keep their separators: an error naming the table alone
    // gives "||Cases".
    if (Detail) *Detail = E.ErrorField + "|" + E.ErrorIndex + "|" + E.ErrorTable;
    return E.ErrorCode;
  }
  return 0;
}

// Key sizes of the table's fields, as the data file's definitions below give them.
const std::map<uint16_t, uint16_t> KeySizes = {{1, 41}, {2, 4}, {3, 8}, {4, 8}, {5, 401}};

// Field numbers count from 1 in this order, so Name is 1, Amount 2, Notes 3, Picture 4 and Wide 5.
// KeySizes uses the same numbers, and a string takes one byte more than its length there: 40 gives
// 41 and 400 gives 401. A change to this layout has to be made in KeySizes too.
std::vector<TFieldDefinition> TableFields() {
  using tabletest::Field;
  return tabletest::Layout({Field("Name", 1, 40), Field("Amount", 6), Field("Notes", 3, 0, 22),
                            Field("Picture", 3), Field("Wide", 1, 400)});
}

// A secondary index on the table's fields, its key length as the fields give it.
TIndexDefinition Secondary(std::string_view Name, std::vector<uint16_t> FieldNumbers,
                           bool Unique = false, uint8_t Compression = icFull) {
  // The definition is only built here, not checked, so tests can also use it for ones that the
  // index file must refuse. A field number absent from KeySizes makes at() throw.
  TIndexDefinition D;
  D.SetName(Name);
  // A key that is not unique carries 4 bytes more. For fields 1 and 2 this gives 4 + 42 + 5 = 51;
  // for a unique index on field 2 it gives 5.
  uint32_t L = Unique ? 0 : 4;
  int J = 0;
  for (uint16_t F : FieldNumbers) {
    // Key positions count from 1, hence the increment before use; J ends as the number of fields.
    D.SetFieldNumber(++J, F);
    L += F == kRecordIDField ? 5 : F == kRecordHashField ? 17 : KeySizes.at(F) + 1;
  }
  D.SetFieldCount(uint8_t(J));
  D.SetKeyLength(uint16_t(L));
  D.SetUnique(Unique);
  D.SetCompression(Compression);
  return D;
}

// The members are destroyed in reverse order, so the index file goes before the data file and the
// owner whose addresses it was given. Keep Owner first and File after Data.
struct IndexFileTest : ::testing::Test {
  tabletest::TStubOwner Owner;
  TDataFile Data{&Owner, true};
  std::unique_ptr<TIndexFile> File;
  std::string Name;

  // The page size of 1024 set here is what the numbers in the tests rest on, such as the file
  // sizes and the longest key. The primary index is in place before the text index is added, and
  // the closing Save gives each test a complete file on disk.
  void SetUp() override {
    Data.FileName = tabletest::FreshName(".dat");
    Data.CreateFile();
    Data.SetTableSettings({.IndexPageSize = 1024});
    const auto Fields = TableFields();
    Data.SetDefinitions(Fields.data(), Fields.size());
    Data.WriteHeader(false);
    Data.WriteDefinitions();
    Name = tabletest::FreshName(".idx");
    MakeFile();
    File->SetIndexDefinition(kTextIndexSlot, EmptyTextIndex());
    Save();
  }
  // A new index file under Name holding the default primary index only.
  void MakeFile() {
    // Assigning destroys the previous object, so a test that calls this again closes and deletes
    // the old file first.
    File = std::make_unique<TIndexFile>(&Owner, &Data, true);
    File->FileName = Name;
    File->CreateFile();
    TIndexDefinition Primary;
    Primary.MakeDefaultPrimary();
    File->SetPrimaryIndexDefinition(Primary);
  }
  void TearDown() override {
    File->CloseFile();
    File->DeleteFile();
    Data.CloseFile();
    tabletest::DeleteIfExists(Data.FileName);
  }
  // From here on the table is enciphered with a password of the session.
  void Encrypt() {
    // The password has to be in the session before it can be found, and found before its digest
    // can go into the settings.
    Owner.Session.AddPassword("pw");
    Owner.Password = Owner.Session.FindPassword("pw");
    // The argument is a whole settings object, so the page size is stated again; left out, it
    // would be passed with its default value.
    Data.SetTableSettings({.Encrypted = true,
                           .PasswordDigest = Owner.Password->HeaderDigest(),
                           .IndexPageSize = 1024});
  }
  void Save() {
    File->FlushBuffers(false);
    File->WriteHeader(true);
    File->WriteDefinitions(true);
  }
  void Reopen() {
    // What a test reads after this comes from the file, because a new object replaces the one that
    // held the values in memory. The save in front means that a test which damaged the file by
    // Poke cannot use this to look at the damage in the header or definitions: they would be
    // written over.
    Save();
    File->CloseFile();
    File = std::make_unique<TIndexFile>(&Owner, &Data, true);
    File->FileName = Name;
    File->OpenFile();
  }
  // Reads the bytes as they stand in the file, past the header and definitions held in memory. For
  // an enciphered table they come back enciphered.
  std::vector<uint8_t> Raw(uint64_t Offset, uint32_t Count) {
    std::vector<uint8_t> Bytes(Count);
    File->Seek(0, int64_t(Offset));
    File->ReadBuffer(Bytes.data(), Count);
    return Bytes;
  }
  // Writes to the file alone: the header and definitions that File holds in memory do not change,
  // so the effect shows when the file is opened again.
  void Poke(uint64_t Offset, std::vector<uint8_t> Bytes) {
    File->Seek(0, int64_t(Offset));
    File->WriteBuffer(Bytes.data(), uint32_t(Bytes.size()));
  }
  // Closes without saving, unlike Reopen, so that bytes changed by Poke are still there when the
  // new object opens the file. File is left holding that new object even when the open raises, and
  // callers go on using it.
  uint16_t OpenError() {
    File->CloseFile();
    File = std::make_unique<TIndexFile>(&Owner, &Data, true);
    File->FileName = Name;
    return ErrorCodeOf([&] { File->OpenFile(); });
  }
  // Copies each slot by value, empty ones included, so the result can be compared with the
  // definitions after a later change.
  std::vector<TIndexDefinition> Definitions() {
    std::vector<TIndexDefinition> All;
    for (int S = 0; S < int(kIndexSlotCount); ++S) All.push_back(File->GetIndexDefinition(S));
    return All;
  }
  // With VerifyOnly false the call also repairs what it reports. Valid tells whether the
  // definitions were found in order, so it is false after a repair as well; a second run shows
  // whether the repair held.
  std::vector<std::string> Verify(bool VerifyOnly, bool* Valid = nullptr) {
    std::vector<std::string> Lines;
    bool V = File->VerifyHeader([&](const std::string& L) { Lines.push_back(L); }, VerifyOnly);
    if (Valid) *Valid = V;
    return Lines;
  }
};

TEST_F(IndexFileTest, TableWithTheBuiltInPrimaryIndexOnly) {
  Reopen();
  EXPECT_EQ(File->GetSize(), kIndexDataOffset);
  EXPECT_TRUE(File->HasDefaultPrimaryIndex());
  const TIndexDefinition& P = File->GetIndexDefinition(0);
  EXPECT_EQ(P.KeyLength(), 5);
  EXPECT_TRUE(P.Unique());
  EXPECT_EQ(P.FieldCount(), 1);
  // The count covers secondary indexes only; the primary index and the text index are both present
  // here.
  EXPECT_EQ(File->GetIndexCount(), 0);
  for (int S = 0; S < int(kIndexSlotCount); ++S) {
    EXPECT_EQ(File->GetRootPage(S), 0u);
    EXPECT_EQ(File->GetDataRootPage(S), 0u);
  }
  // Pages are numbered from 1, so an index file without pages has 1 as its next page. With no
  // freed page waiting, GetFreePage gives that same number.
  EXPECT_EQ(File->GetNextPage(), 1u);
  EXPECT_EQ(File->GetFreePage(), 1u);
  EXPECT_EQ(ErrorCodeOf([&] { File->CheckHeader(); }), 0);
  bool Valid = false;
  EXPECT_TRUE(Verify(true, &Valid).empty());
  EXPECT_TRUE(Valid);
}

TEST_F(IndexFileTest, HeaderAndDefinitionsSurviveReopeningAndAreEncipheredWhenAsked) {
  Encrypt();
  File->AddIndexDefinition(Secondary("ByName", {1, 2}));
  File->SetRootPage(1, 0);
  // Saving and opening again must move the change counter by exactly one, although pages, header
  // and definitions are written in separate calls.
  const uint32_t Before = File->GetChangeCount();
  Reopen();
  EXPECT_EQ(File->GetChangeCount(), Before + 1);
  EXPECT_EQ(File->GetIndexCount(), 1);
  EXPECT_EQ(File->GetIndexDefinition(1), Secondary("ByName", {1, 2}));
  EXPECT_EQ(File->GetIndexDefinition(31), EmptyTextIndex());
  // Neither the header's version nor the index name stands in the file in the clear.
  std::vector<uint8_t> Head = Raw(0, 512), Defs = Raw(512 + 768, 8);
  EXPECT_NE(Head[8], 6);
  EXPECT_NE(std::string(Defs.begin() + 1, Defs.begin() + 7), "ByName");
  // Another process's header write is seen through the change counter.
  EXPECT_FALSE(File->RefreshHeaderChanged());
  // A second object on the same file stands in for the other process. It has to mark a change
  // before it writes the header, so that File finds a counter different from the one it read.
  TIndexFile Other(&Owner, &Data, true);
  Other.FileName = Name;
  Other.OpenFile();
  Other.MarkChanged();
  Other.WriteHeader(false);
  EXPECT_TRUE(File->RefreshHeaderChanged());
  Other.CloseFile();
}

TEST_F(IndexFileTest, OpeningRejectsForeignOldAndDamagedFiles) {
  struct TCase {
    const char* What;
    uint64_t Offset;
    uint8_t Value;
    uint16_t Code;
  };
  // Each case changes a single header byte. The version in use is 6, so 5 counts as old and 7 as
  // unknown; byte 33 is the number of secondary indexes, where 30 is the highest allowed.
  const TCase Cases[] = {
      {"older table version", 8, 5, PELDAN_OLDVERSION},
      {"unknown version", 8, 7, PELDAN_BADSIGNATURE},
      {"foreign signature", 12, 0x55, PELDAN_BADSIGNATURE},
      {"31 secondary indexes", 33, 31, PELDAN_HEADERCORRUPT},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Save();
    // The old byte is kept and put back after the rejected open, and the file must then open
    // again. That proves the one byte caused the error. It also needs an object whose open was
    // refused to accept Poke still.
    const std::vector<uint8_t> Old = Raw(C.Offset, 1);
    Poke(C.Offset, {C.Value});
    EXPECT_EQ(OpenError(), C.Code);
    Poke(C.Offset, Old);
    EXPECT_EQ(OpenError(), 0);
  }
  // Shorter than its definition area.
  File->Seek(0, 20000);
  // A write of no bytes is used to cut the file at the current position. The header and slots 0 to
  // 31 need 512 + 32 * 768 = 25088 bytes, so at 20000 some of the definitions are gone.
  File->WriteBuffer(nullptr, 0);
  // Reopen would not do here, since its save would write the header and definitions again before
  // the file is opened.
  File->CloseFile();
  File = std::make_unique<TIndexFile>(&Owner, &Data, true);
  File->FileName = Name;
  EXPECT_EQ(tabletest::ErrorCodeOf([&] { File->OpenFile(); }), PELDAN_READERR);
}

TEST_F(IndexFileTest, FilesOfTheDefaultSignatureOpenUnderAnotherConfiguredOne) {
  // The engine is shared by the tests of the process, so the configured signature is kept here and
  // must be set again before the test ends.
  TDataEngine& E = GetEngine();
  const std::string Configured = E.EngineSignature();
  Save();
  E.SetSignature("Another signature");
  // OpenError does not save, so the header it opens is still the one written before the signature
  // changed.
  EXPECT_EQ(OpenError(), 0);
  // A file made under the other signature is foreign to an engine of the default one.
  TIndexFile Made(&Owner, &Data, true);
  Made.FileName = "signed-" + Name;
  Made.CreateFile();
  Made.WriteHeader(true);
  Made.WriteDefinitions(true);
  Made.CloseFile();
  E.SetSignature(Configured);
  TIndexFile Opened(&Owner, &Data, true);
  Opened.FileName = Made.FileName;
  EXPECT_EQ(ErrorCodeOf([&] { Opened.OpenFile(); }), PELDAN_BADSIGNATURE);
  // TearDown knows only the fixture's own files, so this extra one is removed here, after a close
  // even though its open was refused.
  Opened.CloseFile();
  Opened.DeleteFile();
}

TEST_F(IndexFileTest, DefinitionOperationsCheckNamesLimitsAndFieldsBeforeChanging) {
  // The blanks and lower case matter for the cases below: "ABC" must clash with this name, because
  // names are compared without regard to case or surrounding blanks.
  File->AddIndexDefinition(Secondary(" abc ", {1}));
  std::string Detail;
  struct TCase {
    TIndexDefinition Definition;
    uint16_t Code;
  };
  const TCase Cases[] = {
      {Secondary("", {1}), PELDAN_INDEXNAMEREQUIRED},
      {Secondary("  ", {1}), PELDAN_INDEXNAMEREQUIRED},
      {Secondary("1st", {1}), PELDAN_INVALIDINDEXNAME},
      {Secondary("-x", {1}), PELDAN_INVALIDINDEXNAME},
      {Secondary("ABC", {2}), PELDAN_INDEXEXISTS},
      {Secondary("Pic", {2, 4}), PELDAN_SEARCHCOLREQD},
  };
  // Taken after the first index was added, so a refused call must leave that one index and the
  // empty slots exactly as they were.
  const auto Before = Definitions();
  for (const auto& C : Cases) {
    EXPECT_EQ(ErrorCodeOf([&] { File->AddIndexDefinition(C.Definition); }, &Detail), C.Code)
        << C.Definition.Name();
    EXPECT_EQ(Definitions(), Before);
    EXPECT_EQ(File->GetIndexCount(), 1);
  }
  // ErrorCodeOf overwrites Detail at each failure, so it now holds that of the last case, where
  // field 4, Picture, cannot be searched: field, index and table.
  EXPECT_EQ(Detail, "Picture|Pic|Cases");
  // Names in other scripts begin an index name as letters do.
  File->AddIndexDefinition(Secondary("\x8A\xBF\x8E\x9A", {2}));
  EXPECT_TRUE(File->IndexNameExists("  \x8A\xBF\x8E\x9A"));
  EXPECT_TRUE(File->IndexNameExists("ABC"));
  EXPECT_FALSE(File->IndexNameExists("ABD"));

  // Two indexes exist already, so counting from 3 fills the secondary slots exactly to 30, and the
  // next one must hit the limit.
  for (int I = 3; I <= kMaxSecondaryIndexes; ++I)
    File->AddIndexDefinition(Secondary("Ix" + std::to_string(I), {2}));
  const auto Full = Definitions();
  EXPECT_EQ(ErrorCodeOf([&] { File->AddIndexDefinition(Secondary("Ix31", {2})); }),
            PELDAN_INDEXLIMIT);
  EXPECT_EQ(Definitions(), Full);
  EXPECT_EQ(File->GetIndexCount(), 30);

  // Removing one keeps the other 29 in their order, roots moving with them.
  for (int S = 1; S <= 30; ++S) File->SetRootPage(S, 0);
  File->DeleteIndexDefinition(5, true);
  EXPECT_EQ(File->GetIndexCount(), 29);
  // With slot 5 removed, slots 1 to 4 stay and the later ones move down by one: slot 5 now holds
  // the old 6, and slot 29 the old 30. Slot 30 must be left empty and not keep a second copy.
  for (int S = 1; S <= 29; ++S)
    EXPECT_EQ(File->GetIndexDefinition(S), Full[S < 5 ? S : S + 1]) << S;
  EXPECT_TRUE(File->GetIndexDefinition(30).IsEmpty());

  // A user primary index cannot be defined twice; deleting it restores the built-in one.
  File->SetPrimaryIndexDefinition(Secondary("", {2}, true));
  EXPECT_FALSE(File->HasDefaultPrimaryIndex());
  EXPECT_EQ(ErrorCodeOf([&] { File->SetPrimaryIndexDefinition(Secondary("", {1}, true)); }),
            PELDAN_PRIMARYKEYREDEFINE);
  File->DeleteIndexDefinition(0, false);
  EXPECT_TRUE(File->HasDefaultPrimaryIndex());
  // The built-in primary index is back at this point, so the refusal comes from the number of
  // fields and not from a second definition of the primary index.
  TIndexDefinition TooMany = Secondary("", {2}, true);
  TooMany.SetFieldCount(129);
  EXPECT_EQ(ErrorCodeOf([&] { File->SetPrimaryIndexDefinition(TooMany); }), PELDAN_INDEXLIMIT);
}

// Each case makes one thing wrong in a header that has just passed, so an error can come from that
// damage alone.
TEST_F(IndexFileTest, CheckHeaderRejectsEveryInconsistency) {
  File->AddIndexDefinition(Secondary("ByName", {1, 2}));
  File->AddIndexDefinition(Secondary("ByAmount", {2}, true, icNone));
  // The highest valid page number is now 3, which makes 4 the first number beyond the pages in the
  // cases below.
  for (int I = 0; I < 3; ++I) File->IncBlockCount();  // three pages
  ASSERT_EQ(ErrorCodeOf([&] { File->CheckHeader(); }), 0);
  const auto Good = Definitions();
  // Builds a damage step that edits a copy of the slot's definition and loads its bytes back.
  // Loading skips the checks of AddIndexDefinition, which would refuse such a definition. Slot and
  // Edit are captured by value because the step runs long after Change has returned.
  auto Change = [&](int Slot, const std::function<void(TIndexDefinition&)>& Edit) {
    return [Slot, Edit](TIndexFile& F) {
      TIndexDefinition D = F.GetIndexDefinition(Slot);
      Edit(D);
      F.LoadDefinitionImage(Slot, D.Bytes.data());
    };
  };
  struct TCase {
    const char* What;
    std::function<void(TIndexFile&)> Damage;
  };
  // For the gap, ByName uses key positions 1 and 2, so filling position 4 leaves position 3 empty
  // between them. In the case of equal names, " BYNAME" in slot 2 meets "ByName" in slot 1.
  const TCase Cases[] = {
      {"free page beyond the pages", [](TIndexFile& F) { F.SetFreePage(4); }},
      {"root beyond the pages", [](TIndexFile& F) { F.SetRootPage(2, 4); }},
      {"data root beyond the pages", [](TIndexFile& F) { F.SetDataRootPage(31, 9); }},
      {"named primary index", Change(0, [](TIndexDefinition& D) { D.SetName("P"); })},
      {"primary index not unique", Change(0, [](TIndexDefinition& D) { D.SetUnique(false); })},
      {"name beginning with a digit", Change(1, [](TIndexDefinition& D) { D.SetName("9x"); })},
      {"names equal but for case and blanks",
       Change(2, [](TIndexDefinition& D) { D.SetName(" BYNAME"); })},
      {"no key fields", Change(2, [](TIndexDefinition& D) { D.SetFieldCount(0); })},
      {"gap in the key fields", Change(1, [](TIndexDefinition& D) { D.SetFieldNumber(4, 1); })},
      {"field the table lacks", Change(2, [](TIndexDefinition& D) { D.SetFieldNumber(1, 9); })},
      {"BLOB key field", Change(2, [](TIndexDefinition& D) { D.SetFieldNumber(1, 3); })},
      {"key length not the fields' sum",
       Change(1, [](TIndexDefinition& D) { D.SetKeyLength(D.KeyLength() + 1); })},
      {"key longer than a third of the page", Change(2,
                                                     [](TIndexDefinition& D) {
                                                       // The length is set to the right sum for field 5 in
                                                       // this unique index, 401 + 1 = 402, so that only the
                                                       // page limit is broken: (1024 - 13) div 3 = 337.
                                                       D.SetFieldNumber(1, 5);
                                                       D.SetKeyLength(402);
                                                     })},
      {"text index renamed", Change(31, [](TIndexDefinition& D) { D.SetName("Text"); })},
      {"text index on a number", Change(31,
                                        [](TIndexDefinition& D) {
                                          D.SetFieldNumber(1, 2);
                                          D.SetFieldCount(1);
                                        })},
  };
  for (const auto& C : Cases) {
    C.Damage(*File);
    EXPECT_EQ(ErrorCodeOf([&] { File->CheckHeader(); }), PELDAN_HEADERCORRUPT) << C.What;
    // Restores all definitions and the three page pointers that the cases touch, so that damage
    // does not carry over to the next case. A new case that changes another header value needs its
    // own reset here.
    for (int S = 0; S < int(kIndexSlotCount); ++S)
      File->LoadDefinitionImage(S, Good[size_t(S)].Bytes.data());
    File->SetFreePage(0);
    File->SetRootPage(2, 0);
    File->SetDataRootPage(31, 0);
  }
  // The text index may hold strings and memos.
  Change(31, [](TIndexDefinition& D) {
    D.SetFieldNumber(1, 1);
    D.SetFieldNumber(2, 3);
    D.SetFieldCount(2);
  })(*File);
  // The edit left the key length alone and the header still passes, so the text index is not held
  // to the sum of its fields as the others are.
  EXPECT_EQ(ErrorCodeOf([&] { File->CheckHeader(); }), 0);
}

TEST_F(IndexFileTest, VerifyReportsWithoutChangingAndRepairFixesDefinitions) {
  File->AddIndexDefinition(Secondary("ByName", {1}));
  File->AddIndexDefinition(Secondary("Wide", {2}));
  File->AddIndexDefinition(Secondary("Amounts", {2}));
  File->AddIndexDefinition(Secondary("Last", {1, 2}));
  Save();
  // Like the damage steps of the CheckHeader test, this loads the edited bytes unchecked. It also
  // leaves no mark of a change, which the DefinitionsChanged check after the first Verify relies
  // on.
  auto Edit = [&](int Slot, const std::function<void(TIndexDefinition&)>& Change) {
    TIndexDefinition D = File->GetIndexDefinition(Slot);
    Change(D);
    File->LoadDefinitionImage(Slot, D.Bytes.data());
  };
  Edit(1, [](TIndexDefinition& D) { D.SetName("1stName"); });
  // Over-long: three wide strings make 1206 bytes, above (1024 - 13) div 3.
  Edit(2, [](TIndexDefinition& D) {
    // Each wide field takes 401 + 1 bytes, and 3 * 402 = 1206 is the size in the message. It
    // counts the fields alone, without the 4 bytes that a key that is not unique adds.
    for (int J = 1; J <= 3; ++J) D.SetFieldNumber(J, 5);
    D.SetFieldCount(3);
  });
  Edit(3, [](TIndexDefinition& D) {
    // The name now equals "Last" in slot 4 apart from case and the blank. Position 2 is set to no
    // field and position 3 to a field the table lacks, while position 1 keeps field 2.
    D.SetName("LAST ");
    D.SetFieldNumber(2, 0);
    D.SetFieldNumber(3, 9);
  });
  // The fields 1 and 2 of this index need 42 + 5 + 4 = 51 bytes.
  Edit(4, [](TIndexDefinition& D) { D.SetKeyLength(3); });
  Edit(31, [](TIndexDefinition& D) { D.SetNoKeyStatistics(false); });
  File->SetFreePage(7);
  // Writing the header clears its mark of a change, so HeaderChanged can show afterwards that
  // Verify set none.
  File->WriteHeader(false);

  const auto Before = Definitions();
  const auto Header = File->HeaderImage();
  bool Valid = true;
  const std::vector<std::string> Expected = {
      "Invalid free index page pointer",
      "Invalid index name for index 1stName",
      "Invalid key size of 1206 for index Wide",
      "Duplicate index name for index LAST ",
      "Invalid field number 0 in index LAST ",
      "Invalid field number 9 in index LAST ",
      "Duplicate index name for index Last",
      "Invalid key size of 3 for index Last",
      "Invalid index definition for index Sys Text",
  };
  // A run that only verifies reports both indexes of the equal name, slot 3 and slot 4, because
  // neither gets renamed on the way.
  EXPECT_EQ(Verify(true, &Valid), Expected);
  EXPECT_FALSE(Valid);
  EXPECT_EQ(Definitions(), Before);
  EXPECT_EQ(File->HeaderImage(), Header);
  EXPECT_FALSE(File->HeaderChanged());
  EXPECT_FALSE(File->DefinitionsChanged());

  // One line fewer than before: slot 3 is renamed to "_LAST " before slot 4 is looked at, so
  // "Last" no longer has a duplicate. The later messages about slot 3 already carry its new name.
  const std::vector<std::string> Repaired = {
      "Invalid free index page pointer, error fixed",
      "Invalid index name for index 1stName, error fixed",
      "Invalid key size of 1206 for index Wide, error fixed and index removed",
      "Duplicate index name for index LAST , error fixed",
      "Invalid field number 0 in index _LAST , error fixed and field removed from index",
      "Invalid field number 9 in index _LAST , error fixed and field removed from index",
      "Invalid key size of 3 for index Last, error fixed",
      "Invalid index definition for index Sys Text, error fixed",
  };
  EXPECT_EQ(Verify(false, &Valid), Repaired);
  EXPECT_FALSE(Valid);
  // Of the four secondary indexes Wide was removed, so the two after it moved down: "_LAST " is
  // now in slot 2 and "Last" in slot 3.
  EXPECT_EQ(File->GetIndexCount(), 3);
  EXPECT_EQ(File->GetIndexDefinition(1).Name(), "_1stName");
  EXPECT_EQ(File->GetIndexDefinition(2).Name(), "_LAST ");
  EXPECT_EQ(File->GetIndexDefinition(2).FieldNumber(1), 2);
  EXPECT_EQ(File->GetIndexDefinition(2).FieldNumber(2), 0);
  // Field 2 alone is left, so the length is worked out anew as 4 + 1 for the field and 4 for an
  // index that is not unique.
  EXPECT_EQ(File->GetIndexDefinition(2).KeyLength(), 5 + 4);
  EXPECT_EQ(File->GetIndexDefinition(3).Name(), "Last");
  EXPECT_EQ(File->GetIndexDefinition(3).KeyLength(), 42 + 5 + 4);
  EXPECT_TRUE(File->GetIndexDefinition(31).NoKeyStatistics());
  EXPECT_TRUE(File->HeaderChanged());
  EXPECT_TRUE(File->DefinitionsChanged());
  // Only the free page pointer is left to the rebuild.
  File->SetFreePage(0);
  EXPECT_EQ(ErrorCodeOf([&] { File->CheckHeader(); }), 0);
  EXPECT_TRUE(Verify(true, &Valid).empty());
  EXPECT_TRUE(Valid);
}

TEST_F(IndexFileTest, RepairCutsLongNamesAndRestoresABrokenPrimaryIndex) {
  File->AddIndexDefinition(Secondary("Short", {1}));
  TIndexDefinition D = File->GetIndexDefinition(1);
  std::string Long(70, 'N');
  // The length byte and the characters are written directly into the definition, giving a stored
  // name of 70 characters where a repaired one keeps 60.
  D.Bytes[0] = 70;
  std::copy(Long.begin(), Long.end(), D.Bytes.begin() + 1);
  // The length byte ran into the key length: the stored bytes stay as they are.
  D.SetKeyLength(46);
  File->LoadDefinitionImage(1, D.Bytes.data());
  TIndexDefinition P = File->GetIndexDefinition(0);
  // A primary index whose first key position names no field; the repair replaces it by the
  // built-in one.
  P.SetFieldNumber(1, 0);
  File->LoadDefinitionImage(0, P.Bytes.data());
  EXPECT_EQ(ErrorCodeOf([&] { File->CheckHeader(); }), PELDAN_HEADERCORRUPT);
  std::vector<std::string> Lines = Verify(false);
  // The lines are read by index below, so the test must stop here if there are fewer than two. The
  // primary index is reported first because it is in slot 0.
  ASSERT_GE(Lines.size(), 2u);
  EXPECT_EQ(Lines[0], "Invalid primary index definition, error fixed");
  EXPECT_EQ(Lines[1],
            "Invalid index name (too long) for index " + std::string(60, 'N') + ", error fixed");
  EXPECT_TRUE(File->HasDefaultPrimaryIndex());
  EXPECT_EQ(File->GetIndexDefinition(0).KeyLength(), 5);
  EXPECT_EQ(File->GetIndexDefinition(1).Name(), std::string(60, 'N'));
}

TEST_F(IndexFileTest, PagesComeFromTheFreeChainAndSurviveTheCache) {
  // Enciphering is switched on before any page exists, so the pages below also pass through it
  // when written and read again.
  Encrypt();
  File->AddIndexDefinition(Secondary("ByName", {1}, false, icFull));
  Save();
  Reopen();
  std::vector<uint32_t> Numbers;
  for (int I = 0; I < 3; ++I) {
    TPage* Page = File->AllocPage(nullptr, 1);
    ASSERT_NE(Page, nullptr);
    EXPECT_EQ(Page->KeyLength(), 46);
    EXPECT_EQ(Page->Compression(), icFull);
    Page->SetPageKind(pkLeaf);
    std::vector<uint8_t> Key(46, 0);
    for (uint32_t N = 0; N < 20;) {
      Key[1] = uint8_t('A' + I);
      Key[2] = uint8_t(N);
      Key[45] = uint8_t(N);
      Page->InsertEntry(Key.data(), N);
      Page->SetEntryReference(N, 100 * uint32_t(I) + N);
      Page->UpdatePackedSize(N, true);
    }
    Numbers.push_back(uint32_t(Page->BufferNo()));
    File->ReleaseBuffer(Page);
  }
  EXPECT_EQ(Numbers, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(File->GetNextPage(), 4u);
  TBuffer* B = nullptr;
  ASSERT_TRUE(File->GetBuffer(nullptr, 1, B, kDirectionNone, false, 2));
  // The freed page goes to the head of the free chain, so its number becomes the free page
  // pointer. The buffer is still held during the call and is released after it.
  File->FreePage(*static_cast<TPage*>(B));
  File->ReleaseBuffer(B);
  EXPECT_EQ(File->GetFreePage(), 2u);
  Reopen();
  // Freeing does not shrink the file: page 2 keeps its 1024 bytes and waits in the chain.
  EXPECT_EQ(File->GetSize(), kIndexDataOffset + 3 * 1024);
  ASSERT_TRUE(File->GetBuffer(nullptr, 1, B, kDirectionNone, false, 3));
  auto* Page = static_cast<TPage*>(B);
  ASSERT_EQ(Page->GetKeyCount(), 20);
  EXPECT_EQ(Page->GetEntryReference(7), 207u);
  EXPECT_EQ(Page->GetEntryKey(7)[1], 'C');
  EXPECT_EQ(Page->GetPackedSize(), Page->CalcPackedSize());
  File->ReleaseBuffer(B);
  // The freed page is taken again before the file grows.
  TPage* Again = File->AllocPage(nullptr, 1);
  EXPECT_EQ(Again->BufferNo(), 2);
  EXPECT_EQ(Again->GetKeyCount(), 0);
  // The chain is used up, so GetFreePage gives the next new page number again, 4 after three
  // pages.
  EXPECT_EQ(File->GetFreePage(), 4u);
  File->ReleaseBuffer(Again);
  // A chain that leads into a page in use is damage, not a page to take.
  File->SetFreePage(3);
  EXPECT_EQ(ErrorCodeOf([&] { File->AllocPage(nullptr, 1); }), PELDAN_INDEXCORRUPT);
  EXPECT_EQ(File->GetFreePage(), 3u);
  File->SetFreePage(0);
}

TEST_F(IndexFileTest, ADamagedPageRaisesOnEveryReadThroughTheCache) {
  File->AddIndexDefinition(Secondary("ByName", {1}));
  // The page is released at once and written by the save in Reopen; the new object then starts
  // without it in memory, so the damaged bytes are really read from the file.
  File->ReleaseBuffer(File->AllocPage(nullptr, 1));
  Reopen();
  Poke(kIndexDataOffset, {pkLeaf, 200, 0});  // 200 entries cannot fit a page of 1024 bytes
  // The second round shows that the first failure did not leave the page in the cache as a good
  // one. Either call may raise, and B is released whenever it was set, so that no hold on the
  // buffer remains.
  for (int Read = 0; Read < 2; ++Read) {
    TBuffer* B = nullptr;
    EXPECT_EQ(ErrorCodeOf([&] {
                File->GetBuffer(nullptr, 1, B, kDirectionNone, false, 1);
                static_cast<TPage*>(B)->GetKeyCount();
              }),
              PELDAN_INDEXCORRUPT);
    if (B) File->ReleaseBuffer(B);
  }
}

// A page size read from a damaged data header that no page can have is header damage: no page
// of it is ever taken, neither from the file nor on its own.
TEST_F(IndexFileTest, APageSizeNoPageCanHaveIsHeaderDamage) {
  File->AddIndexDefinition(Secondary("ByName", {1}));
  File->ReleaseBuffer(File->AllocPage(nullptr, 1));
  Save();
  // The first size is 128 * 1048576 = 134217728 bytes. It and 65544 exceed 65536, while 1000 and
  // 1028 lie below it and are refused for their values, not for their bulk.
  for (const uint32_t Size : {uint32_t(128) << 20, 65544u, 1000u, 1028u}) {
    SCOPED_TRACE(Size);
    Data.SetIndexPageSize(Size, false);
    // Opening must succeed even with such a page size: the error is due only when a page is taken.
    Reopen();
    EXPECT_EQ(ErrorCodeOf([&] { TPage Alone(File.get()); }), PELDAN_HEADERCORRUPT);
    // Past every unit's size not even the area a read gathers in is taken.
    if (Size > 65536) {
      TBuffer* B = nullptr;
      EXPECT_EQ(ErrorCodeOf([&] { File->GetBuffer(nullptr, 1, B, kDirectionNone, false, 1); }),
                PELDAN_HEADERCORRUPT);
      EXPECT_EQ(B, nullptr);
      EXPECT_EQ(ErrorCodeOf([&] { File->ReleaseBuffer(File->AllocPage(nullptr, 1)); }),
                PELDAN_HEADERCORRUPT);
    }
    // The valid size is set again so that the next round and TearDown do not work with the damaged
    // one.
    Data.SetIndexPageSize(1024, false);
  }
}

// A new file in memory writes only the slots in use at first: the area reads back whole, its
// empty slots zero, and so after later writes that drop an index.
TEST_F(IndexFileTest, TheDefinitionAreaOfANewFileInMemoryReadsBackWhole) {
  // SetUp has already saved its file, so a new one is made to have a file whose definition area
  // was not written yet.
  File->CloseFile();
  File->DeleteFile();
  MakeFile();
  File->AddIndexDefinition(Secondary("ByName", {1, 2}));
  File->AddIndexDefinition(Secondary("ByAmount", {2}));
  File->SetIndexDefinition(kTextIndexSlot, EmptyTextIndex());
  // Works out the whole area from the definitions File holds at the moment of the call: the
  // primary index, the secondary ones up to the count and the text index, with zeros elsewhere.
  // Called again after the deletion, it therefore expects slot 2 to be zero.
  auto Expected = [&] {
    std::vector<uint8_t> Area(kIndexDefinitionAreaSize, 0);
    for (int S = 0; S < int(kIndexSlotCount); ++S)
      if (S <= File->GetIndexCount() || S == kTextIndexSlot)
        std::memcpy(&Area[size_t(S) * kIndexDefinitionSize],
                    File->GetIndexDefinition(S).Bytes.data(), kIndexDefinitionSize);
    return Area;
  };
  // A page beyond the area before the first write leaves the empty slots zero as well.
  Poke(kIndexDataOffset + 100, {7, 7});
  Save();
  EXPECT_EQ(Raw(kIndexFileHeaderSize, kIndexDefinitionAreaSize), Expected());
  const std::vector<TIndexDefinition> Written = Definitions();
  Reopen();
  EXPECT_EQ(Definitions(), Written);
  // Slot 2 was written with ByAmount by the earlier saves, so the next one must put zeros over it
  // in the file and not merely skip the unused slot.
  File->DeleteIndexDefinition(2, true);
  Save();
  EXPECT_EQ(File->GetIndexCount(), 1);
  EXPECT_EQ(Raw(kIndexFileHeaderSize, kIndexDefinitionAreaSize), Expected());
  EXPECT_EQ(Raw(kIndexDataOffset + 100, 2), (std::vector<uint8_t>{7, 7}));
}

TEST_F(IndexFileTest, InitHeaderDropsThePagesAndKeepsTheDefinitions) {
  File->AddIndexDefinition(Secondary("ByName", {1}));
  for (int I = 0; I < 2; ++I) File->ReleaseBuffer(File->AllocPage(nullptr, 1));
  // Root 2 is set so that the reset to 0 below can be seen; page 2 exists, since two were
  // allocated.
  File->SetRootPage(1, 2);
  Save();
  // The file is cut back to its header and definitions at once, but the new header is still only
  // in memory: HeaderChanged stays true until it is written.
  File->InitHeader();
  EXPECT_EQ(File->GetSize(), kIndexDataOffset);
  EXPECT_EQ(File->GetRootPage(1), 0u);
  EXPECT_EQ(File->GetNextPage(), 1u);
  EXPECT_EQ(File->GetChangeCount(), 0u);
  EXPECT_TRUE(File->HeaderChanged());
  EXPECT_EQ(File->GetIndexDefinition(1), Secondary("ByName", {1}));
}

TEST_F(IndexFileTest, AppendingBeyondTheFileSizeLimitRaisesTableFull) {
  std::array<uint8_t, 512> Header = File->HeaderImage();
  // Page n starts at kIndexDataOffset + (n - 1) * 1024. With this number as the next page, that
  // page would end kIndexDataOffset bytes after the last full page size within the limit, and so
  // beyond it.
  const uint32_t Next = uint32_t(GetEngine().MaxFileSize() / 1024);
  // The next page number takes header bytes 29 to 32, lowest byte first: 0x12345678 would be
  // stored as 78 56 34 12. Only the header image says that the file is this large, so the test
  // needs no such file.
  for (int I = 0; I < 4; ++I) Header[29 + I] = uint8_t(Next >> (8 * I));
  File->LoadHeaderImage(Header.data());
  std::string Detail;
  EXPECT_EQ(ErrorCodeOf([&] { File->CheckMaxSize(); }, &Detail), PELDAN_TABLEFULL);
  EXPECT_EQ(Detail, "||Cases");
  EXPECT_EQ(ErrorCodeOf([&] { File->RaiseCorrupt(); }, &Detail), PELDAN_INDEXCORRUPT);
}

}  // namespace
}  // namespace peldan
