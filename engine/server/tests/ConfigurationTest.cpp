/*
 * Checks the rules TConfiguration applies to its entries: how names are compared and sorted, how
 * patterns give rights, and how addresses, connection limits, passwords, events and folders are
 * handled. Most tests edit a configuration with an empty file name and query it directly; the one
 * on SetPassword saves and loads a real file. Several results depend on sort order, because rights
 * come from the first matching entry and not from the most specific one. One separate test covers
 * the password hash functions on their own.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/server/Configuration.h"
#include "engine/server/PasswordHash.h"
#include "engine/server/tests/ConfigTestUtil.h"
#include "engine/support/DateTime.h"

namespace peldan {
namespace {

using namespace testing_config;

// C is new for each test and never loaded, so it lacks the default Admin user; tests that need an
// administrator add one.
class ConfigurationTest : public ::testing::Test {
 protected:
  std::shared_ptr<TLogRecord> Log = std::make_shared<TLogRecord>();
  std::unique_ptr<TConfiguration> C = MakeConfig(Log);
};

TEST_F(ConfigurationTest, NamesAreCaseInsensitiveKeysSortedWithStarFirst) {
  ASSERT_TRUE(C->AddUser("Admin", "pw", "", true, 100));
  EXPECT_FALSE(C->AddUser("ADMIN", "pw", "", false, 100));
  EXPECT_TRUE(C->AddUser("bob", "pw", "", false, 100));
  EXPECT_TRUE(C->IsAdministrator("admin"));
  std::vector<std::string> Names;
  C->GetUserNames(Names);
  EXPECT_EQ(Names, (std::vector<std::string>{"Admin", "bob"}));

  bool DirFailed = true;
  ASSERT_TRUE(C->AddDatabase("Cases", "", "", DirFailed));
  EXPECT_FALSE(DirFailed);
  EXPECT_FALSE(C->AddDatabase("CASES", "", "", DirFailed));
  ASSERT_TRUE(C->AddDatabaseUser("cases", "writer", AllDatabaseRights));
  ASSERT_TRUE(C->AddDatabaseUser("cases", "*", DatabaseRightRead));
  EXPECT_FALSE(C->AddDatabaseUser("cases", "WRITER", 0));
  Names.clear();
  ASSERT_TRUE(C->GetDatabaseUserNames("Cases", Names));
  // "*" was added second but comes first, since its character code is below those of letters. The
  // rights lookup relies on this order.
  EXPECT_EQ(Names, (std::vector<std::string>{"*", "writer"}));
}

TEST_F(ConfigurationTest, FirstMatchingPatternDecidesRights) {
  bool DirFailed;
  ASSERT_TRUE(C->AddUser("Admin", "pw", "", true, 100));
  ASSERT_TRUE(C->AddDatabase("Cases", "", "", DirFailed));
  ASSERT_TRUE(C->AddDatabase("Other", "", "", DirFailed));
  ASSERT_TRUE(C->AddDatabaseUser("Cases", "writer", AllDatabaseRights));
  ASSERT_TRUE(C->AddDatabaseUser("Cases", "*", DatabaseRightRead));
  ASSERT_TRUE(C->AddDatabaseUser("Other", "w*", DatabaseRightInsert));
  ASSERT_TRUE(C->AddProcedure("Recalc", ""));
  ASSERT_TRUE(C->AddProcedureUser("Recalc", "clerk?", 0));
  ASSERT_TRUE(C->AddProcedureUser("Recalc", "c*", ProcedureRightExecute));

  // "writer" gets just read access to Cases although its own entry grants everything. An
  // administrator has all rights in Other without a matching entry, and an unknown database gives
  // 0.
  struct TCase {
    const char* User;
    const char* Database;
    uint32_t Rights;
  } Cases[] = {
      {"writer", "Cases", DatabaseRightRead},  // "*" sorts first and decides
      {"nobody", "Cases", DatabaseRightRead},
      {"writer", "Other", DatabaseRightInsert},
      {"nobody", "Other", 0},
      {"Admin", "Other", AllDatabaseRights},
      {"writer", "Missing", 0},
  };
  for (const auto& K : Cases)
    EXPECT_EQ(C->GetDatabaseRights(K.User, K.Database), K.Rights) << K.User << " " << K.Database;

  std::vector<std::string> Names;
  // With true, the list is limited to databases where the user has some right: "nobody" matches
  // "*" in Cases but not "w*" in Other.
  C->GetDatabaseNames("nobody", true, Names);
  EXPECT_EQ(Names, std::vector<std::string>{"Cases"});
  Names.clear();
  C->GetDatabaseNames("admin", true, Names);
  EXPECT_EQ(Names.size(), 2u);
  std::string Dir;
  // A user without rights is not told the directory; the administrator is.
  EXPECT_FALSE(C->GetDatabaseDirectory("nobody", "Other", Dir));
  EXPECT_TRUE(C->GetDatabaseDirectory("Admin", "Other", Dir));
  // An empty directory is the working folder.
  EXPECT_EQ(Dir, std::filesystem::current_path().string());

  EXPECT_TRUE(C->CanExecuteProcedure("clerk", "Recalc"));  // "c*" sorts before "clerk?"
  EXPECT_FALSE(C->CanExecuteProcedure("bob", "Recalc"));
  EXPECT_TRUE(C->CanExecuteProcedure("admin", "Recalc"));
  // Administrator status replaces the rights check, not the existence check.
  EXPECT_FALSE(C->CanExecuteProcedure("admin", "Missing"));
}

// Rights entries hold names, not links to user records, so deleting a user leaves them in place.
// Whoever is later added under that name, in any letter case, receives them.
TEST_F(ConfigurationTest, DeletedUsersRightsPassToNewUserOfThatName) {
  bool DirFailed;
  ASSERT_TRUE(C->AddUser("bob", "pw", "", false, 100));
  ASSERT_TRUE(C->AddDatabase("Cases", "", "", DirFailed));
  ASSERT_TRUE(C->AddDatabaseUser("Cases", "bob", DatabaseRightDrop));
  ASSERT_TRUE(C->DeleteUser("BOB"));
  EXPECT_FALSE(C->DeleteUser("bob"));
  ASSERT_TRUE(C->AddUser("Bob", "x", "", false, 100));
  EXPECT_EQ(C->GetDatabaseRights("Bob", "Cases"), DatabaseRightDrop);
}

TEST_F(ConfigurationTest, AddressLists) {
  struct TCase {
    std::vector<std::string> Allowed, Blocked;
    const char* Address;
    bool Expected;
  } Cases[] = {
      {{}, {}, "127.0.0.1", false},
      {{"*"}, {"*"}, "127.0.0.1", false},
      {{"*"}, {}, "127.0.0.1", true},
      {{"192.168.*", "10.*"}, {"10.0.0.9"}, "10.0.0.9", false},
      {{"192.168.*", "10.*"}, {"10.0.0.9"}, "10.0.0.8", true},
      {{"192.168.*"}, {}, "127.0.0.1", false},
  };
  for (const auto& K : Cases) {
    TConfigSettings S;
    std::vector<std::string> A, B;
    C->GetSettings(S, A, B);
    // Both lists are replaced, not extended, so a case inherits nothing from the one before. The
    // other settings are read first and passed back unchanged.
    C->ModifySettings(S, K.Allowed, K.Blocked);
    EXPECT_EQ(C->IsAddressAllowed(K.Address), K.Expected) << K.Address;
  }
}

// The count belongs to the user whatever the letter case, so "bob" and "BOB" share the limit of 2.
TEST_F(ConfigurationTest, UserConnectionLimit) {
  ASSERT_TRUE(C->AddUser("bob", "pw", "", false, 2));
  ASSERT_TRUE(C->AddUser("zero", "pw", "", false, 0));
  EXPECT_TRUE(C->AcquireUserConnection("bob"));
  EXPECT_TRUE(C->AcquireUserConnection("BOB"));
  EXPECT_FALSE(C->AcquireUserConnection("bob"));
  C->ReleaseUserConnection("bob");
  EXPECT_TRUE(C->AcquireUserConnection("bob"));
  C->ReleaseUserConnection("bob");
  C->ReleaseUserConnection("bob");
  C->ReleaseUserConnection("bob");  // at 0 it stays 0
  // Two were active and three were released. With the count held at 0, exactly two more fit; a
  // count that had dropped below 0 would let a third one in.
  EXPECT_TRUE(C->AcquireUserConnection("bob"));
  EXPECT_TRUE(C->AcquireUserConnection("bob"));
  EXPECT_FALSE(C->AcquireUserConnection("bob"));
  // A limit of 0 admits no connection; it does not mean unlimited.
  EXPECT_FALSE(C->AcquireUserConnection("zero"));
  EXPECT_FALSE(C->AcquireUserConnection("missing"));
  C->ReleaseUserConnection("missing");
}

TEST_F(ConfigurationTest, Passwords) {
  ASSERT_TRUE(C->AddUser("bob", "pw", "d", false, 100));
  ASSERT_TRUE(C->AddUser("ann", "pw", "", false, 100));
  ASSERT_TRUE(C->AddUser("empty", "", "", false, 100));
  // User names ignore case, while passwords must match exactly, including a trailing space. A user
  // stored with an empty password cannot log in, not even with an empty one.
  struct TCase {
    const char* User;
    std::string Password;
    bool Expected;
  } Cases[] = {
      {"bob", "pw", true}, {"BOB", "pw", true}, {"bob", "PW", false}, {"bob", "pw ", false},
      {"bob", "", false},  {"ann", "pw", true}, {"empty", "", false}, {"nobody", "pw", false},
  };
  for (const auto& K : Cases)
    EXPECT_EQ(C->CheckPassword(K.User, K.Password), K.Expected)
        << K.User << " '" << K.Password << "'";

  // Equal passwords store different hashes; nothing clear leaves through GetUser.
  auto Payload = C->WritePayload();
  // The hashes are located by their prefix, whose 2 is the iteration count from CheapSecrets.
  std::string Text(Payload.begin(), Payload.end());
  size_t First = Text.find("$pbkdf2-sha256$2$");
  ASSERT_NE(First, std::string::npos);
  size_t Second = Text.find("$pbkdf2-sha256$2$", First + 1);
  ASSERT_NE(Second, std::string::npos);
  // "bob" and "ann" share a password, so identical text here would reveal that to anyone reading
  // the file.
  EXPECT_NE(Text.substr(First, 89), Text.substr(Second, 89));
  // Starts as "x" to show that GetUser clears it and does not merely leave it alone.
  std::string Password = "x", Description;
  bool IsAdmin = true;
  uint16_t Max = 0;
  ASSERT_TRUE(C->GetUser("bob", Password, Description, IsAdmin, Max));
  EXPECT_EQ(Password, "");
  EXPECT_EQ(Description, "d");

  // A read-modify-write with the empty password keeps the login.
  ASSERT_TRUE(C->ModifyUser("bob", Password, "new", true, 7));
  EXPECT_TRUE(C->CheckPassword("bob", "pw"));
  EXPECT_TRUE(C->IsAdministrator("bob"));
  // Unlike ModifyUser with an empty password, this replaces the login, and the old password stops
  // working at once.
  ASSERT_TRUE(C->SetUserPassword("bob", "other"));
  EXPECT_FALSE(C->CheckPassword("bob", "pw"));
  EXPECT_TRUE(C->CheckPassword("bob", "other"));
  EXPECT_FALSE(C->SetUserPassword("nobody", "x"));

  // Stored as its first 255 bytes: the full 300 bytes no longer match.
  std::string Long(300, 'k');
  ASSERT_TRUE(C->AddUser("long", Long, "", false, 100));
  EXPECT_FALSE(C->CheckPassword("long", Long));
  EXPECT_TRUE(C->CheckPassword("long", Long.substr(0, 255)));
}

TEST(PasswordHashTest, FormAndIterations) {
  // The stored text carries its own iteration count, so verifying needs no setting. The prefix
  // checked next is 20 characters long, so H.substr(20) below is all that follows the count. Two
  // of the bad samples change nothing but that count, to 0 and to a number too large for 32 bits.
  std::string H = HashPassword("pw", DefaultPasswordHashIterations);
  EXPECT_EQ(H.rfind("$pbkdf2-sha256$4096$", 0), 0u);
  // Stays well under the 255 bytes that stored texts are cut to; a shortened hash would never
  // verify.
  EXPECT_LT(H.size(), 100u);
  EXPECT_TRUE(VerifyPassword("pw", H));
  EXPECT_FALSE(VerifyPassword("pW", H));
  // Malformed stored hashes never verify.
  for (std::string Bad : {std::string(), std::string("pw"), H.substr(0, H.size() - 1),
                          std::string("$pbkdf2-sha256$0$") + H.substr(20),
                          std::string("$pbkdf2-sha256$99999999999$") + H.substr(20)})
    EXPECT_FALSE(VerifyPassword("pw", Bad)) << Bad;
}

TEST_F(ConfigurationTest, ShortTextsNeverSplitADoubleByteCharacter) {
  // The double-byte character takes bytes 255 and 256. Cutting at 255 would keep its first half,
  // so the name ends at 254 instead. The description has single-byte characters and keeps the full
  // 255.
  std::string Name(254, 'a');
  Name += "\x82\xA0";  // a double-byte character across byte 255
  Name += "tail";
  ASSERT_TRUE(C->AddProcedure(Name, std::string(300, 'd')));
  std::vector<std::string> Names;
  // With false the list is not limited by rights: "x" is not a user here and still gets the name.
  C->GetProcedureNames("x", false, Names);
  ASSERT_EQ(Names.size(), 1u);
  EXPECT_EQ(Names[0], std::string(254, 'a'));
  std::string Description;
  ASSERT_TRUE(C->GetProcedure(Names[0], Description));
  EXPECT_EQ(Description.size(), 255u);
}

TEST_F(ConfigurationTest, SetPasswordIgnoringCaseKeepsKey) {
  TTempFolder Dir;
  auto A = MakeConfig(Log, Dir / "a.scf");
  // Set before the first edit, because that edit saves and the file is sealed with the current
  // password.
  A->SetPassword("Secret");
  ASSERT_TRUE(A->AddUser("bob", "pw", "", false, 100));
  A->SetPassword("SECRET");  // no change: a save now uses the old key
  ASSERT_TRUE(A->AddUser("ann", "pw", "", false, 100));
  auto B = MakeConfig(Log, Dir / "a.scf");
  B->SetPassword("Secret");
  EXPECT_TRUE(B->LoadFromFile());
  // "ann" was saved after the second SetPassword call, so loading her with "Secret" proves that
  // the key did not change. A new key would have made the load fail and log an entry.
  EXPECT_TRUE(B->CheckPassword("ann", "pw"));
  EXPECT_TRUE(Log->Entries.empty());
}

TEST_F(ConfigurationTest, EventRunStartIsTheScheduledTime) {
  TConfigEventSchedule Daily;
  Daily.RunKind = 2;
  // Times are fractions of a day, so this is 23:00.
  Daily.StartTime = 23.0 / 24;
  TConfigEventSchedule Hourly = Daily;
  Hourly.RunKind = 1;
  ASSERT_TRUE(C->AddEvent("daily", Daily));
  ASSERT_TRUE(C->AddEvent("hourly", Hourly));
  EXPECT_FALSE(C->AddEvent("DAILY", Daily));
  const TDateTime Now = 46000 + 0.5 / 24;  // 00:30
  // The replaced clock is global, so it is put back right after the two starts that depend on it.
  SetEngineClock([Now] { return Now; });
  ASSERT_TRUE(C->SetEventRunning("daily", true));
  ASSERT_TRUE(C->SetEventRunning("hourly", true));
  SetEngineClock(nullptr);
  TConfigEvent E;
  ASSERT_TRUE(C->GetEvent("daily", E));
  EXPECT_TRUE(E.Running);
  // At 00:30 on day 46000 today's 23:00 is still ahead, so the run belongs to 23:00 on day 45999.
  // The hourly event takes the current time instead.
  EXPECT_DOUBLE_EQ(E.RunStart, 45999 + 23.0 / 24);
  EXPECT_EQ(E.LastRun, 0);
  ASSERT_TRUE(C->SetEventCompleted("daily"));
  ASSERT_TRUE(C->GetEvent("daily", E));
  // The test clock is gone by now, so LastRun must come from the stored RunStart and not from the
  // moment of completion.
  EXPECT_DOUBLE_EQ(E.LastRun, 45999 + 23.0 / 24);
  ASSERT_TRUE(C->GetEvent("hourly", E));
  EXPECT_DOUBLE_EQ(E.RunStart, Now);
  // Modifying keeps LastRun.
  ASSERT_TRUE(C->ModifyEvent("daily", Hourly));
  ASSERT_TRUE(C->GetEvent("daily", E));
  // The new schedule did take effect, so the LastRun check below is not passing on an ignored
  // call.
  EXPECT_EQ(E.RunKind, 1);
  EXPECT_DOUBLE_EQ(E.LastRun, 45999 + 23.0 / 24);
  EXPECT_FALSE(C->SetEventRunning("missing", true));
}

TEST_F(ConfigurationTest, DatabaseFoldersAreCreatedOrReported) {
  TTempFolder Dir;
  bool DirFailed = false;
  std::string Deep = Dir / "a/b/c";
  ASSERT_TRUE(C->AddDatabase("Deep", "", Deep, DirFailed));
  EXPECT_TRUE(std::filesystem::is_directory(Deep));
  // A plain file in the way: the folder cannot be made.
  PutFile(Dir / "file", {1});
  // A refusal has two possible causes, and DirFailed tells them apart: true when the folder could
  // not be made, false when the name was the problem.
  EXPECT_FALSE(C->AddDatabase("Bad", "", Dir / "file/sub", DirFailed));
  EXPECT_TRUE(DirFailed);
  std::string Description, Directory;
  // The folder is tried before the entry is stored, so a failure leaves no entry behind, and a
  // failed change keeps the old directory.
  EXPECT_FALSE(C->GetDatabase("Bad", Description, Directory));
  EXPECT_FALSE(C->ModifyDatabase("Deep", "x", Dir / "file/sub", DirFailed));
  EXPECT_TRUE(DirFailed);
  ASSERT_TRUE(C->GetDatabase("deep", Description, Directory));
  EXPECT_EQ(Directory, Deep);
  EXPECT_FALSE(C->ModifyDatabase("missing", "x", "", DirFailed));
  // DirFailed was true from the call before, so it is reset on every call and not just set on
  // failure.
  EXPECT_FALSE(DirFailed);

  TConfigSettings S;
  std::vector<std::string> A, B;
  C->GetSettings(S, A, B);
  // These are the values of a configuration that was never loaded.
  EXPECT_EQ(S.MaxConnections, 5);
  EXPECT_EQ(S.ConnectionTimeout, 300);
  // Two levels are missing, and EnsureTempFolder must leave both in place.
  S.TempFolder = Dir / "tmp/x";
  C->ModifySettings(S, A, B);
  EXPECT_TRUE(C->EnsureTempFolder());
  EXPECT_TRUE(std::filesystem::is_directory(Dir / "tmp/x"));
}

}  // namespace
}  // namespace peldan
