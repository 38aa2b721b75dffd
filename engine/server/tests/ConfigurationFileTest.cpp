/*
 * Checks what TConfiguration writes to disk and what it accepts back, including cut files, older
 * layouts, failing file operations and a killed process. A sealed file is a plain 8-byte version
 * header followed by a payload that is compressed and then encrypted. SealedFile builds one from
 * the bytes of a TPayload and OpenedPayload takes one apart, so tests can work on the bytes
 * without the class. The usual pattern is to edit through one object, which saves by itself, and
 * then load the same path through a second object.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/server/Configuration.h"
#include "engine/server/PasswordHash.h"
#include "engine/server/tests/ConfigTestUtil.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineCrypto.h"
#include "engine/support/Keys.h"

namespace peldan {
namespace {

using namespace testing_config;

const char* const CorruptMessage = "Configuration file corrupted or invalid, server not started";

// Payloads as an older or foreign writer would lay them out.
struct TPayload {
  std::vector<uint8_t> Bytes;
  // Affects just the Text calls made after it is set. Length prefixes and numbers stay plain even
  // then.
  bool Scrambled = false;
  TPayload& U8(uint8_t V) {
    Bytes.push_back(V);
    return *this;
  }
  // Low byte first: U16(300) appends 0x2C and then 0x01. U32 builds on this, low half first.
  TPayload& U16(uint16_t V) { return U8(V & 0xFF).U8(V >> 8); }
  TPayload& U32(uint32_t V) { return U16(V & 0xFFFF).U16(V >> 16); }
  // Length replaces the written prefix without changing the bytes that follow, and UINT32_MAX
  // means the real size. S is a copy because scrambling changes it in place.
  TPayload& Text(std::string S, uint32_t Length = UINT32_MAX) {
    U32(Length == UINT32_MAX ? static_cast<uint32_t>(S.size()) : Length);
    if (Scrambled && !S.empty())
      ScrambleBuffer(reinterpret_cast<uint8_t*>(S.data()), static_cast<uint16_t>(S.size()),
                     LegacyScrambleLow, LegacyScrambleHigh);
    Bytes.insert(Bytes.end(), S.begin(), S.end());
    return *this;
  }
  // Sections 1-9: "*" allowed, nothing blocked, the usual numbers.
  TPayload& Settings() {
    return U32(1).Text("*").U32(0).U8(0).U16(5).U16(300).U16(30).U16(43200).U16(64).Text("/tmp");
  }
};

// Writes the version as 8 bytes, lowest first: 40500 is 0x9E34 and becomes 34 9E followed by six
// zero bytes.
std::vector<uint8_t> Header(int64_t Version) {
  std::vector<uint8_t> Out(8);
  for (int I = 0; I < 8; ++I)
    Out[I] = static_cast<uint8_t>(static_cast<uint64_t>(Version) >> (8 * I));
  return Out;
}

// The key is 16 bytes of the password's digest. A new context is made on each call, so sealing and
// opening never share cipher state.
TCryptoContext CipherFor(const std::string& Password) {
  TEngineDigest Key = DigestOfText(Password);
  return GetEngine().InitCrypto(Key.data(), 16);
}

// Compression has to come before encryption, since the reader undoes the steps in reverse. The
// header is added last and stays plain, because the version must be known before the body can be
// interpreted. The default password is the one a configuration uses when SetPassword was not
// called.
std::vector<uint8_t> SealedFile(int64_t Version, const std::vector<uint8_t>& Payload,
                                const std::string& Password = "quartzbloom") {
  auto Packed =
      GetEngine().CompressBuffer(Payload.data(), static_cast<uint32_t>(Payload.size()), 9);
  auto Cipher = CipherFor(Password);
  GetEngine().EncryptBuffer(Cipher, Packed.data(), static_cast<uint32_t>(Packed.size()));
  auto Out = Header(Version);
  Out.insert(Out.end(), Packed.begin(), Packed.end());
  return Out;
}

// File is a copy because decryption works in place. It must hold at least the 8 header bytes,
// otherwise the unsigned size - 8 would wrap.
std::vector<uint8_t> OpenedPayload(std::vector<uint8_t> File) {
  auto Cipher = CipherFor("quartzbloom");
  GetEngine().DecryptBuffer(Cipher, File.data() + 8, static_cast<uint32_t>(File.size() - 8));
  return GetEngine().DecompressBuffer(File.data() + 8, static_cast<uint32_t>(File.size() - 8));
}

// Text built from a plain literal ends at its first zero byte, so patterns containing zeros are
// passed as std::string with an explicit length.
bool Contains(const std::vector<uint8_t>& Bytes, std::string_view Text) {
  return std::search(Bytes.begin(), Bytes.end(), Text.begin(), Text.end()) != Bytes.end();
}

std::vector<std::string> UserNames(const TConfiguration& C) {
  std::vector<std::string> Names;
  C.GetUserNames(Names);
  return Names;
}

// Dir is declared first because File and Backup are initialised from it. Log is shared by every
// configuration a test opens, so tests that count messages clear it first.
class ConfigurationFileTest : public ::testing::Test {
 protected:
  TTempFolder Dir;
  std::string File = Dir / "pldsrvr.scf";
  std::string Backup = Dir / "pldsrvr.scb";
  std::shared_ptr<TLogRecord> Log = std::make_shared<TLogRecord>();
  // Creates a fresh object on the same path, much like a server restart. It does not read the
  // file; LoadFromFile does.
  std::unique_ptr<TConfiguration> Open(std::shared_ptr<TConfigFileOps> Ops = {}) {
    return MakeConfig(Log, File, std::move(Ops));
  }
};

TEST_F(ConfigurationFileTest, MissingFileGivesDefaultsAndNoFile) {
  auto C = Open();
  ASSERT_TRUE(C->LoadFromFile());
  EXPECT_EQ(UserNames(*C), std::vector<std::string>{"Admin"});
  EXPECT_TRUE(C->CheckPassword("Admin", "KXRopel"));
  EXPECT_TRUE(C->IsAdministrator("Admin"));
  EXPECT_TRUE(C->IsAddressAllowed("10.1.2.3"));
  // The built-in defaults do not count as a change, so loading alone leaves nothing to save.
  EXPECT_FALSE(C->Modified());
  EXPECT_TRUE(Log->Entries.empty());
  EXPECT_FALSE(std::filesystem::exists(File));
}

TEST_F(ConfigurationFileTest, RoundTripKeepsEntriesButNotRunState) {
  auto C = Open();
  ASSERT_TRUE(C->LoadFromFile());
  bool DirFailed;
  ASSERT_TRUE(C->AddUser("bob", "pw", "clerk", false, 3));
  ASSERT_TRUE(C->AcquireUserConnection("bob"));
  ASSERT_TRUE(C->AddDatabase("Cases", "all cases", Dir / "cases", DirFailed));
  ASSERT_TRUE(C->AddDatabaseUser("Cases", "b*", DatabaseRightRead | DatabaseRightBackup));
  ASSERT_TRUE(C->AddProcedure("Recalc", "nightly"));
  ASSERT_TRUE(C->AddProcedureUser("Recalc", "bob", ProcedureRightExecute));
  TConfigEventSchedule S;
  S.Description = "weekly";
  S.RunKind = 3;
  S.StartDate = 45000;
  S.StartTime = 0.25;
  S.Interval = 2;
  S.WeekDays = {true, true, false, false, false, false, true};
  S.MonthDay = 33;
  S.OrdinalWeekDay = 4;
  S.Months[11] = true;
  ASSERT_TRUE(C->AddEvent("Sweep", S));
  // The first run is completed, which sets LastRun, and the second is left running. The saved
  // configuration therefore has a past run to keep and a current one to forget.
  ASSERT_TRUE(C->SetEventRunning("Sweep", true));
  ASSERT_TRUE(C->SetEventCompleted("Sweep"));
  ASSERT_TRUE(C->SetEventRunning("Sweep", true));
  TConfigSettings Settings;
  std::vector<std::string> A, B;
  C->GetSettings(Settings, A, B);
  Settings.LoginsDenied = true;
  Settings.DeadSessionExpiry = 7;
  C->ModifySettings(Settings, {"127.*", "10.*"}, {"10.0.0.1"});
  // Each edit above saved itself, so nothing is pending and no failure was logged.
  EXPECT_FALSE(C->Modified());
  EXPECT_TRUE(Log->Entries.empty());
  EXPECT_EQ(std::filesystem::status(File).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto D = Open();
  ASSERT_TRUE(D->LoadFromFile());
  // Equal although C still has a running event and an open connection, so neither is part of the
  // payload.
  EXPECT_EQ(D->WritePayload(), C->WritePayload());
  EXPECT_TRUE(D->CheckPassword("bob", "pw"));
  EXPECT_EQ(D->GetDatabaseRights("bob", "cases"), DatabaseRightRead | DatabaseRightBackup);
  EXPECT_TRUE(D->CanExecuteProcedure("bob", "recalc"));
  EXPECT_TRUE(D->AcquireUserConnection("bob"));  // 0 active after loading
  TConfigEvent E, Before;
  ASSERT_TRUE(D->GetEvent("sweep", E));
  ASSERT_TRUE(C->GetEvent("sweep", Before));
  EXPECT_NE(E.LastRun, 0);
  EXPECT_EQ(E.LastRun, Before.LastRun);
  EXPECT_FALSE(E.Running);
  EXPECT_EQ(E.RunStart, 0);
  EXPECT_EQ(E.Months, S.Months);
  EXPECT_EQ(E.WeekDays, S.WeekDays);
  EXPECT_FALSE(D->IsAddressAllowed("10.0.0.1"));
  EXPECT_TRUE(D->IsAddressAllowed("10.0.0.2"));

  // Interval bytes 2-3 copy the Sunday and Monday flags.
  auto Payload = OpenedPayload(FileBytes(File));
  // The pattern is a 4-byte length of 6, the text "weekly" and the run kind 3, which makes 4 + 6 +
  // 1 = 11 bytes. The explicit size keeps the zeros in the length.
  std::string Pattern = std::string("\x06\0\0\0weekly\x03", 11);
  auto At = std::search(Payload.begin(), Payload.end(), Pattern.begin(), Pattern.end());
  ASSERT_NE(At, Payload.end());
  // Interval starts 32 bytes after the run kind. Its low byte is the 2 set above, and the two flag
  // bytes are 1 because WeekDays[0] and WeekDays[1] are true. Reading all four bytes as one number
  // would therefore not give 2.
  size_t Interval = static_cast<size_t>(At - Payload.begin()) + Pattern.size() + 32;
  EXPECT_EQ(Payload[Interval], 2);
  EXPECT_EQ(Payload[Interval + 2], 1);
  EXPECT_EQ(Payload[Interval + 3], 1);
  // Only hashes on disk.
  EXPECT_FALSE(Contains(Payload, "KXRopel"));
  // The two letters alone could turn up by chance, so the search includes the 4-byte length that
  // would precede a stored clear password.
  EXPECT_FALSE(Contains(Payload, std::string("\x02\0\0\0pw", 6)));
  EXPECT_TRUE(Contains(Payload, "$pbkdf2-sha256$"));
}

TEST_F(ConfigurationFileTest, BackupHoldsTheFileBeforeTheLastSave) {
  auto C = Open();
  ASSERT_TRUE(C->LoadFromFile());
  ASSERT_TRUE(C->AddUser("a", "pw", "", false, 1));
  auto First = FileBytes(File);
  ASSERT_TRUE(C->AddUser("b", "pw", "", false, 1));
  // The backup must equal the previous file byte for byte, not merely load to the same contents.
  EXPECT_EQ(FileBytes(Backup), First);
  EXPECT_NE(FileBytes(File), First);
}

// The cipher works on blocks of 8 bytes and leaves a shorter tail as it was. The test lengthens a
// description until the compressed payload has 3 bytes left over, then compares the file with the
// unencrypted form.
TEST_F(ConfigurationFileTest, TrailingPartialBlockStaysPlain) {
  auto C = Open();
  ASSERT_TRUE(C->LoadFromFile());
  std::string Description;
  ASSERT_TRUE(C->AddProcedure("x", Description));
  for (int I = 0; I < 200; ++I) {
    auto Payload = C->WritePayload();
    auto Packed =
        GetEngine().CompressBuffer(Payload.data(), static_cast<uint32_t>(Payload.size()), 9);
    if (Packed.size() % 8 == 3) {
      // Passing the description it already has changes nothing in the payload but still saves, so
      // the file corresponds to Packed.
      ASSERT_TRUE(C->ModifyProcedure("x", Description));  // saves the same payload
      auto Bytes = FileBytes(File);
      ASSERT_EQ(Bytes.size(), 8 + Packed.size());
      // The last 3 bytes match the compressed data, while the first full block after the 8-byte
      // header does not, which shows that encryption did take place.
      EXPECT_TRUE(std::equal(Packed.end() - 3, Packed.end(), Bytes.end() - 3));
      EXPECT_FALSE(std::equal(Packed.begin(), Packed.begin() + 8, Bytes.begin() + 8));
      return;
    }
    // Steps through the alphabet by 7 (a, h, o, v, c and so on), which visits all 26 letters
    // before repeating. The compressed size thus varies instead of staying flat as it might for
    // one repeated letter.
    Description += static_cast<char>('a' + I * 7 % 26);
    ASSERT_TRUE(C->ModifyProcedure("x", Description));
  }
  FAIL() << "no payload of 8k + 3 bytes found";
}

TEST_F(ConfigurationFileTest, OlderLayouts) {
  // 4.04: no procedures section; the same bytes as 4.05 run short.
  TPayload P404;
  P404.Settings().U32(1).Text("bob").Text("Bob").Text("pw").Text("d").U8(0);
  P404.U32(1).Text("Cases").Text("C:\\data\\cases").U32(1).Text("*").U32(1);
  // Read as 40400, this zero is the event count and the file is complete. Read as 40500, it is the
  // procedure count, and the event count that should follow is missing.
  P404.U32(0);
  struct TCase {
    int64_t Version;
    bool Loads;
  } Cases[] = {{40400, true}, {40500, false}};
  for (const auto& K : Cases) {
    PutFile(File, SealedFile(K.Version, P404.Bytes));
    Log->Entries.clear();
    auto C = Open();
    EXPECT_EQ(C->LoadFromFile(), K.Loads) << K.Version;
    EXPECT_EQ(Log->Entries.size(), K.Loads ? 0u : 1u);
  }

  // 4.08: the user record has no connection limit; databases and procedures no description.
  TPayload P408;
  P408.Settings().U32(1).Text("bob").Text("").Text("pw").Text("d").U8(1);
  P408.U32(1).Text("Cases").Text("C:\\data").U32(0);
  P408.U32(1).Text("Recalc").U32(1).Text("bob").U32(1);
  P408.U32(0);
  PutFile(File, SealedFile(40800, P408.Bytes));
  auto C = Open();
  ASSERT_TRUE(C->LoadFromFile());
  std::string Password, Description, Directory;
  bool IsAdmin = false;
  uint16_t Max = 0;
  ASSERT_TRUE(C->GetUser("bob", Password, Description, IsAdmin, Max));
  // A record without a connection limit gets 100.
  EXPECT_EQ(Max, 100);
  EXPECT_TRUE(IsAdmin);
  ASSERT_TRUE(C->GetDatabase("Cases", Description, Directory));
  // Backslashes become slashes on loading; the drive letter is kept.
  EXPECT_EQ(Directory, "C:/data");
  EXPECT_TRUE(C->CanExecuteProcedure("bob", "Recalc"));

  // Clear passwords from such a file log in, and the first save leaves only hashes.
  EXPECT_TRUE(C->CheckPassword("bob", "pw"));
  EXPECT_FALSE(C->CheckPassword("bob", "PW"));
  // The configuration counts as modified although no edit was made, so the old file is due to be
  // rewritten. Once it has been saved and loaded again, nothing is left to convert and D is
  // unmodified.
  EXPECT_TRUE(C->Modified());
  ASSERT_TRUE(C->SaveToFile());
  auto Saved = OpenedPayload(FileBytes(File));
  EXPECT_FALSE(Contains(Saved, std::string("\x02\0\0\0pw", 6)));
  EXPECT_TRUE(Contains(Saved, "$pbkdf2-sha256$"));
  auto D = Open();
  ASSERT_TRUE(D->LoadFromFile());
  EXPECT_FALSE(D->Modified());
  EXPECT_TRUE(D->CheckPassword("bob", "pw"));

  // Before 4.00: plain body, scrambled texts, one rights byte, no procedures or events.
  TPayload Legacy;
  // Must be set before the first Text call, or the earlier texts would be written plain.
  Legacy.Scrambled = true;
  Legacy.Settings().U32(2).Text("ann").Text("Ann").Text("secret").Text("").U8(0);
  Legacy.Text("ann").Text("").Text("x").Text("").U8(0);  // repeated name: dropped
  Legacy.U32(1).Text("Cases").Text("D:\\cases").U32(1).Text("ann").U8(0x81);
  // This layout has no compression or encryption, so the payload follows the header directly and
  // SealedFile is not used.
  auto Old = Header(30000);
  Old.insert(Old.end(), Legacy.Bytes.begin(), Legacy.Bytes.end());
  PutFile(File, Old);
  auto L = Open();
  ASSERT_TRUE(L->LoadFromFile());
  EXPECT_EQ(UserNames(*L), std::vector<std::string>{"ann"});
  // The first of the two records named "ann" wins, so the password is "secret" and not "x".
  EXPECT_TRUE(L->CheckPassword("ann", "secret"));
  EXPECT_EQ(L->GetDatabaseRights("ann", "cases"), 0x81u);
  ASSERT_TRUE(L->GetDatabase("Cases", Description, Directory));
  EXPECT_EQ(Directory, "D:/cases");
}

// A bad file must be refused as a whole, with one log entry, no partly loaded contents and no
// write to either file.
TEST_F(ConfigurationFileTest, DamagedFilesFailClosed) {
  {
    auto C = Open();
    ASSERT_TRUE(C->LoadFromFile());
    ASSERT_TRUE(C->AddUser("bob", "pw", "", false, 1));
    // The second save is what creates the backup, which the loop below needs in order to show that
    // it stays untouched.
    ASSERT_TRUE(C->AddUser("carol", "pw", "", false, 1));
  }
  const auto Good = FileBytes(File);
  const auto GoodBackup = FileBytes(Backup);
  TPayload Long;
  // Valid in layout apart from the user name of 300 bytes, which is over the 255 that stored texts
  // are limited to. The three zeros are the database, procedure and event counts.
  Long.Settings().U32(1).Text(std::string(300, 'x'), 300).Text("").Text("pw").Text("").U8(0).U16(1);
  Long.U32(0).U32(0).U32(0);

  std::vector<std::pair<std::string, std::vector<uint8_t>>> Cases;
  Cases.emplace_back("other password", SealedFile(43000, OpenedPayload(Good), "another"));
  Cases.emplace_back("text of 300", SealedFile(43000, Long.Bytes));
  // Covers every shorter length, from 0 up to one byte less than the good file. An empty file
  // counts as damaged, unlike a missing one, which gives the defaults.
  for (size_t N = 0; N < Good.size(); ++N)
    Cases.emplace_back("cut at " + std::to_string(N),
                       std::vector<uint8_t>(Good.begin(), Good.begin() + static_cast<long>(N)));
  for (const auto& [Name, Bytes] : Cases) {
    PutFile(File, Bytes);
    Log->Entries.clear();
    auto C = Open();
    EXPECT_FALSE(C->LoadFromFile()) << Name;
    ASSERT_EQ(Log->Entries.size(), 1u) << Name;
    EXPECT_EQ(Log->Entries[0].first, ConfigLogCategory);
    EXPECT_EQ(Log->Entries[0].second, CorruptMessage);
    // A failed load must not fall back to the defaults: they include an administrator with a
    // built-in password and allow addresses, so damage to the file would open the server.
    EXPECT_TRUE(UserNames(*C).empty()) << Name;
    EXPECT_FALSE(C->IsAddressAllowed("127.0.0.1"));
    EXPECT_FALSE(C->Modified());
    EXPECT_EQ(FileBytes(File), Bytes) << Name;
    // The intact backup is neither loaded in place of the damaged file nor overwritten.
    EXPECT_EQ(FileBytes(Backup), GoodBackup) << Name;
  }
}

// Fails the N-th fallible step of a save with EIO.
class TFaultOps : public TConfigFileOps {
 public:
  // At 0 nothing fails, because Calls is already 1 when first compared.
  int FailAt = 0;
  int Calls = 0;
  // Just the call numbered FailAt fails; later ones work again, so any cleanup after the failure
  // runs normally. errno is set because the logged message is built from it.
  bool Fail() {
    if (++Calls != FailAt) return false;
    errno = EIO;
    return true;
  }
  bool ReadAll(const std::string& P, std::vector<uint8_t>& D) override {
    return !Fail() && TConfigFileOps::ReadAll(P, D);
  }
  int Create(const std::string& P) override { return Fail() ? -1 : TConfigFileOps::Create(P); }
  bool Write(int Fd, const uint8_t* D, size_t S) override {
    // A failing write leaves half its bytes behind, as a full disk would.
    if (Fail()) {
      TConfigFileOps::Write(Fd, D, S / 2);
      // Set again because the partial write may have changed errno.
      errno = EIO;
      return false;
    }
    return TConfigFileOps::Write(Fd, D, S);
  }
  bool Sync(int Fd) override { return !Fail() && TConfigFileOps::Sync(Fd); }
  // The descriptor is closed even when failure is reported, so the test does not leak it. errno is
  // set afterwards because the real close could overwrite it.
  bool Close(int Fd) override {
    bool Failed = Fail();
    TConfigFileOps::Close(Fd);
    if (Failed) errno = EIO;
    return !Failed;
  }
  bool Rename(const std::string& F, const std::string& T) override {
    return !Fail() && TConfigFileOps::Rename(F, T);
  }
  bool SyncFolder(const std::string& F) override {
    return !Fail() && TConfigFileOps::SyncFolder(F);
  }
};

// Each round makes the next step of one save fail, starting with the first. The loop ends when
// FailAt lies beyond the last step and the save goes through without a log entry.
TEST_F(ConfigurationFileTest, FailedSaveAtAnyStepLeavesALoadableFile) {
  for (int Step = 1;; ++Step) {
    // Without this, "old" would still exist from the round before and adding it again would be
    // refused.
    std::filesystem::remove(File);
    {
      auto C = Open();
      ASSERT_TRUE(C->LoadFromFile());
      ASSERT_TRUE(C->AddUser("old", "pw", "", false, 1));
    }
    auto Ops = std::make_shared<TFaultOps>();
    auto C = Open(Ops);
    ASSERT_TRUE(C->LoadFromFile());
    Ops->FailAt = Step;
    // Loading goes through the same operations, so counting restarts here and Step refers to the
    // save alone.
    Ops->Calls = 0;
    Log->Entries.clear();
    // The edit succeeds in memory even when the save fails. The failure shows in the log and in
    // Modified, not in the return value.
    ASSERT_TRUE(C->AddUser("new", "pw", "", false, 1));
    bool Failed = !Log->Entries.empty();
    if (Failed) {
      ASSERT_EQ(Log->Entries.size(), 1u);
      EXPECT_EQ(Log->Entries[0].second,
                "Server could not save configuration file to disk - " + std::string(strerror(EIO)));
      EXPECT_TRUE(C->Modified());
    }
    auto D = Open();
    ASSERT_TRUE(D->LoadFromFile()) << "step " << Step;
    auto Names = UserNames(*D);
    // Both results are valid, depending on whether the failing step came before or after the new
    // file took its place. A mixture or an unreadable file is not.
    EXPECT_TRUE(Names == (std::vector<std::string>{"Admin", "old"}) ||
                Names == (std::vector<std::string>{"Admin", "new", "old"}))
        << "step " << Step;
    if (!Failed) break;
    // Stops the test if saving keeps failing, since the loop has no other bound.
    ASSERT_LT(Step, 50);
  }
}

// Root writes into a read-only folder: as root the case runs in a child that takes an
// unprivileged user first, and reports through its exit code (its failures print as they
// happen). Skipped only where the user cannot be changed.
TEST_F(ConfigurationFileTest, ReadOnlyFolderKeepsChangeInMemory) {
  // Kept as a lambda so that the same checks can run in this process or in the child.
  auto Run = [&] {
    auto C = Open();
    ASSERT_TRUE(C->LoadFromFile());
    ASSERT_TRUE(C->AddUser("a", "pw", "", false, 1));
    chmod(Dir.Path().c_str(), 0500);
    Log->Entries.clear();
    EXPECT_TRUE(C->AddUser("b", "pw", "", false, 1));
    // Write permission returns before the ASSERT below, which leaves the lambda on failure, so the
    // folder is not left locked.
    chmod(Dir.Path().c_str(), 0700);
    ASSERT_EQ(Log->Entries.size(), 1u);
    EXPECT_EQ(Log->Entries[0].second, "Server could not save configuration file to disk - " +
                                          std::string(strerror(EACCES)));
    EXPECT_TRUE(C->Modified());
    EXPECT_TRUE(C->CheckPassword("b", "pw"));
  };
  if (geteuid() != 0) return Run();
  constexpr uid_t Nobody = 65534;
  // Differs from the 0 and 1 that the child uses for its test result, so the parent can tell a
  // skip from a failure.
  constexpr int CannotDrop = 77;
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // The order matters: chown and the group changes need root, so setuid comes last. access then
    // confirms that the new user can write to the folder, since otherwise the first save would
    // fail for the wrong reason.
    if (chown(Dir.Path().c_str(), Nobody, Nobody) != 0 || setgroups(0, nullptr) != 0 ||
        setgid(Nobody) != 0 || setuid(Nobody) != 0 || access(Dir.Path().c_str(), W_OK) != 0)
      _exit(CannotDrop);
    Run();
    // Failures recorded in the child exist in its own memory, so just the exit code reaches the
    // parent. _exit skips destructors and exit handlers, leaving the fixture and the rest of the
    // test run to the parent.
    _exit(HasFailure() ? 1 : 0);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status)) << "status " << Status;
  if (WEXITSTATUS(Status) == CannotDrop) GTEST_SKIP() << "cannot run as an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "the child's failures are printed above";
}

// Four threads add 10 procedures each while opening and closing connections of one user. A save
// that wrote stale contents last would leave fewer than 40 names in the file.
TEST_F(ConfigurationFileTest, ConcurrentChangesAllReachTheFile) {
  auto C = Open();
  ASSERT_TRUE(C->LoadFromFile());
  ASSERT_TRUE(C->AddUser("shared", "pw", "", false, 8));
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&C, T] {
      for (int I = 0; I < 10; ++I) {
        if (C->AcquireUserConnection("shared")) C->ReleaseUserConnection("shared");
        C->AddProcedure("p" + std::to_string(T) + "_" + std::to_string(I), "");
      }
    });
  for (auto& T : Threads) T.join();
  auto D = Open();
  ASSERT_TRUE(D->LoadFromFile());
  std::vector<std::string> Names;
  D->GetProcedureNames("Admin", false, Names);
  EXPECT_EQ(Names.size(), 40u);
  // Eight successes followed by a refusal show that the count is back at exactly 0 after the
  // threads' paired calls.
  for (int I = 0; I < 8; ++I) EXPECT_TRUE(C->AcquireUserConnection("shared"));
  EXPECT_FALSE(C->AcquireUserConnection("shared"));
}

TEST_F(ConfigurationFileTest, KilledMidSaveLeavesALoadableFile) {
  {
    auto C = Open();
    ASSERT_TRUE(C->LoadFromFile());
    ASSERT_TRUE(C->AddUser("seed", "pw", "", false, 1));
  }
  // The same file carries over from round to round, so each child starts from whatever the last
  // kill left behind.
  for (int Round = 0; Round < 12; ++Round) {
    pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      auto C = MakeConfig(std::make_shared<TLogRecord>(), File);
      // A load failure ends the child by exit, not by signal, and the WIFSIGNALED check below then
      // reports code 3.
      if (!C->LoadFromFile()) _exit(3);
      // Saves without end until the kill. The round is part of the name so that additions are not
      // refused as duplicates of earlier rounds.
      for (int I = 0;; ++I)
        C->AddProcedure("p" + std::to_string(Round) + "_" + std::to_string(I), "");
    }
    // The wait grows from 5 to 38 ms over the 12 rounds, so the kills land at different points of
    // the work. SIGKILL cannot be caught, so the child gets no chance to clean up.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + Round * 3));
    kill(Child, SIGKILL);
    int Status = 0;
    waitpid(Child, &Status, 0);
    ASSERT_TRUE(WIFSIGNALED(Status)) << "child exited " << WEXITSTATUS(Status);
    auto D = Open();
    ASSERT_TRUE(D->LoadFromFile()) << "round " << Round;
    EXPECT_TRUE(D->CheckPassword("seed", "pw"));
  }
}

}  // namespace
}  // namespace peldan
