/*
 * Checks a session's own state first (defaults, private folder, passwords, shared folders), then
 * its remote side, where a recording fake stands in for the server. Each test builds its sessions
 * on the engine from GetEngine(), so engine-wide counts are compared with a starting value, not
 * with zero. The folder and remote link factories belong to the TDataSession class, not to one
 * session, so a test that installs one sets it back to null before it ends. Remote tests compare
 * the recorded requests as one ordered list, which also catches extra or missing calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "engine/storage/DataSession.h"
#include "engine/storage/tests/TableFilesTestUtil.h"
#include "engine/support/OS.h"

namespace peldan {
namespace {

using namespace tabletest;

TEST(DataSessionTest, DefaultsAndProgressStep) {
  TDataSession S(GetEngine());
  EXPECT_EQ(S.SessionType(), TSessionType::stLocal);
  EXPECT_EQ(S.ProgressSteps(), 20u);
  EXPECT_EQ(S.LockRetryCount(), 15u);
  EXPECT_EQ(S.LockWaitTime(), 100u);
  EXPECT_EQ(S.LockProtocol(), TLockProtocol::lpPessimistic);
  EXPECT_FALSE(S.ForceBufferFlush());
  EXPECT_FALSE(S.StrictChangeDetection());
  EXPECT_EQ(S.RemoteAddress, "127.0.0.1");
  EXPECT_EQ(S.RemotePort, 12005);
  EXPECT_EQ(S.RemoteTimeout, 300u);
  EXPECT_EQ(S.RemotePingInterval(), 60u);
  EXPECT_EQ(S.RemoteEncryptionPassword(), "quartzbloom");
  EXPECT_EQ(S.PrivateDir(), GetTempDirectory());
  EXPECT_EQ(S.GetRemoteServerName(), "") << "local sessions name no server";

  // The step is 100 divided by the count in whole numbers: 20 gives 5, 3 gives 33, and 200 gives
  // 0. A count of 0 must not reach the division and gives 100.
  const std::pair<uint16_t, uint16_t> Steps[] = {{0, 100}, {20, 5}, {3, 33}, {1, 100}, {200, 0}};
  for (auto [Count, Step] : Steps) {
    S.SetProgressSteps(Count);
    EXPECT_EQ(S.GetProgressStep(), Step) << Count;
  }
}

TEST(DataSessionTest, PrivateFolderIsStoredAsAFullPath) {
  ostest::TTempDir Folder;
  TDataSession S(GetEngine());
  S.SetPrivateDir(Folder.Path() + "/work/../priv");
  EXPECT_EQ(S.GetPrivateDir(), Folder.Path() + "/priv/");
  // An empty folder is stored as it is, and only GetPrivateDir() falls back to the temporary
  // directory.
  S.SetPrivateDir("");
  EXPECT_EQ(S.PrivateDir(), "");
  EXPECT_EQ(S.GetPrivateDir(), GetTempDirectory());
  S.SetPrivateDir("relative");
  EXPECT_EQ(S.GetPrivateDir(), AddTrailingBackslash(GetWorkingDirectory()) + "relative/");
}

TEST(DataSessionTest, PasswordsMoveBetweenActiveAndRemoved) {
  TDataSession S(GetEngine());
  S.AddPassword("alpha");
  // Neither the repeated text nor the empty one adds an entry, so the count below stays at 1.
  S.AddPassword("alpha");
  S.AddPassword("");
  EXPECT_EQ(S.PasswordCount(), 1u);
  // This pointer is used again after the password is removed, so removal may take the object off
  // the active list but must not free it.
  TDataPassword* First = S.FindPassword("alpha");
  ASSERT_TRUE(First);
  EXPECT_FALSE(S.PasswordExists("ALPHA")) << "texts compare exactly";
  S.RemovePassword("alpha");
  EXPECT_FALSE(S.PasswordExists("alpha"));
  S.AddPassword("alpha");
  EXPECT_EQ(S.FindPassword("alpha"), First) << "the removed object comes back";

  S.AddPassword("beta");
  const auto Digest = S.FindPassword("beta")->HeaderDigest();
  uint8_t Stored[16];
  std::copy(Digest.begin(), Digest.end(), Stored);
  EXPECT_EQ(S.FindPasswordByDigest(Stored), S.FindPassword("beta"));
  // One flipped bit in the 16 bytes is enough for the lookup to find nothing.
  Stored[0] ^= 1;
  EXPECT_EQ(S.FindPasswordByDigest(Stored), nullptr);
  S.RemoveAllPasswords();
  EXPECT_EQ(S.PasswordCount(), 0u);

  EXPECT_FALSE(S.DoPassword()) << "nobody to ask";
  S.SetOnPassword(nullptr, [](void*, TDataSession& Asked) {
    Asked.AddPassword("gamma");
    return true;
  });
  EXPECT_TRUE(S.DoPassword());
  EXPECT_TRUE(S.PasswordExists("gamma"));
  EXPECT_EQ(First->Text(), "alpha") << "removed passwords live as long as the session";
}

TEST(DataSessionTest, FoldersAreSharedByFolderTextIgnoringCase) {
  ostest::TTempDir Folder;
  TDataSession S(GetEngine());
  std::string Upper = Folder.Path();
  std::transform(Upper.begin(), Upper.end(), Upper.begin(),
                 [](unsigned char C) { return char(std::toupper(C)); });
  TSessionFolder* A = S.OpenDataDirectory(Folder.Path());
  // The upper-case path finds the folder opened above although the name differs, because the third
  // argument is false. The last argument still takes effect on that existing folder: it now keeps
  // its tables open.
  TSessionFolder* B = S.OpenDataDirectory("Cases", Upper, false, true);
  EXPECT_EQ(A, B);
  EXPECT_EQ(A->UseCount, 2u);
  EXPECT_TRUE(A->KeepTablesOpen);
  // The first open decides the stored path, so the upper-case text does not replace it.
  EXPECT_EQ(A->FolderPath, Folder.Path() + "/");
  TSessionFolder* Named = S.OpenDataDirectory("Other", Folder.Path(), true);
  EXPECT_NE(Named, A) << "compared by name as well";
  S.CloseDataDirectory(Named);
  // A was opened twice, so the first close only lowers its use count and the folder stays listed
  // until the second.
  S.CloseDataDirectory(A);
  EXPECT_EQ(S.Folders().size(), 1u);
  S.CloseDataDirectory(A);
  EXPECT_TRUE(S.Folders().empty());

  // The name alone, in whatever case, selects the in-memory folder, and the path passed with it is
  // dropped.
  TSessionFolder* M = S.OpenDataDirectory("memory", "ignored");
  EXPECT_TRUE(M->InMemory);
  EXPECT_EQ(M->FolderPath, "Memory");
  TSessionFolder* W = S.OpenDataDirectory("");
  EXPECT_EQ(W->FolderPath, AddTrailingBackslash(GetWorkingDirectory()));
}

TEST(DataSessionTest, FolderFactoryMakesTheFolderObjects) {
  struct TCountingFolder : TSessionFolder {
    explicit TCountingFolder(int& Closed) : Closed(Closed) {}
    void CloseFolder() override { ++Closed; }
    int& Closed;
  };
  int Closed = 0;
  // The factory holds a reference to the local Closed, so it must be uninstalled before this test
  // returns.
  TDataSession::SetFolderFactory([&](TDataSession&, const std::string&, const std::string&, bool) {
    return std::make_unique<TCountingFolder>(Closed);
  });
  {
    TDataSession S(GetEngine());
    TSessionFolder* F = S.OpenDataDirectory("Memory");
    EXPECT_NE(dynamic_cast<TCountingFolder*>(F), nullptr);
    S.CloseDataDirectory(F);
    EXPECT_EQ(Closed, 1);
    // Left open on purpose, so that the second count can only come from the session's destructor.
    S.OpenDataDirectory("Memory");
  }
  EXPECT_EQ(Closed, 2) << "a session closes the folders still open";
  TDataSession::SetFolderFactory(nullptr);
}

// Stands in for the server connection and starts out connected. Parameter sends are counted apart
// from Requests, and Disconnect() leaves no entry there.
struct TFakeRemote : TSessionRemote {
  bool IsConnected = true;
  int ParamsSent = 0;
  std::vector<std::string> Requests;
  bool Connected() override { return IsConnected; }
  void Connect() override {
    IsConnected = true;
    Requests.push_back("connect");
  }
  void Disconnect() override { IsConnected = false; }
  void Login() override { Requests.push_back("login"); }
  void Logout() override { Requests.push_back("logout"); }
  void PingChanged() override { Requests.push_back("ping"); }
  void SendSessionParams() override { ++ParamsSent; }
  void AddPassword(const std::string& T) override { Requests.push_back("add " + T); }
  void RemovePassword(const std::string& T) override { Requests.push_back("remove " + T); }
  void RemoveAllPasswords() override { Requests.push_back("remove all"); }
  std::unique_ptr<TSessionFolder> OpenFolder(const std::string& Name, bool) override {
    Requests.push_back("open " + Name);
    // The folder goes back without a name. The session fills in DatabaseName, which is how the
    // later close request can say "Cases".
    return std::make_unique<TSessionFolder>();
  }
  void CloseFolder(TSessionFolder& F) override { Requests.push_back("close " + F.DatabaseName); }
};

TEST(DataSessionTest, ConnectedRemoteSessionResendsSettingsAndKeepsItsCipherSettings) {
  TDataSession S(GetEngine());
  S.SetSessionType(TSessionType::stRemote);
  S.RemoteHost = "office-server";
  EXPECT_EQ(S.GetRemoteServerName(), "office-server");
  auto Link = std::make_unique<TFakeRemote>();
  // The session owns the link after the move, so this pointer is good only while S lives.
  TFakeRemote* R = Link.get();
  S.SetRemoteLink(std::move(Link));

  S.SetLockWaitTime(100);
  EXPECT_EQ(R->ParamsSent, 0) << "an unchanged value sends nothing";
  S.SetLockWaitTime(250);
  S.SetForceBufferFlush(true);
  S.SetLockProtocol(TLockProtocol::lpOptimistic);
  EXPECT_EQ(R->ParamsSent, 3);

  // While the link is connected, these three setters change nothing: encryption, password and
  // session type keep their values. Encryption can be switched on further down, once the link
  // reports itself disconnected.
  S.SetRemoteEncryption(true);
  S.SetRemoteEncryptionPassword("changed");
  S.SetSessionType(TSessionType::stLocal);
  EXPECT_FALSE(S.RemoteEncryption());
  EXPECT_EQ(S.RemoteEncryptionPassword(), "quartzbloom");
  EXPECT_TRUE(S.IsRemote());

  S.AddPassword("pw");
  EXPECT_EQ(S.PasswordCount(), 0u) << "a remote session's passwords live on the server";
  TSessionFolder* A = S.OpenDataDirectory("Cases");
  // The server is asked to open "CASES" before the session matches it to the folder it already
  // has, hence two open requests for one object. Its two closes send a single request, at the last
  // use.
  TSessionFolder* B = S.OpenDataDirectory("CASES");
  EXPECT_EQ(A, B);
  S.CloseDataDirectory(A);
  S.CloseDataDirectory(A);
  EXPECT_EQ(R->Requests,
            (std::vector<std::string>{"add pw", "open Cases", "open CASES", "close Cases"}));

  R->IsConnected = false;
  S.SetRemoteEncryption(true);
  EXPECT_TRUE(S.RemoteEncryption());
}

TEST(DataSessionTest, RemoteLinkComesFromTheInstalledFactory) {
  {
    TDataSession S(GetEngine());
    S.SetSessionType(TSessionType::stRemote);
    S.RemoteAddress = "10.0.0.9";
    try {
      S.Connect();
      ADD_FAILURE() << "no client layer, no connection";
    } catch (const EPELDANEngineError& E) {
      EXPECT_EQ(E.ErrorCode, PELDAN_REMOTECONNECT);
      EXPECT_EQ(E.ErrorServer, "10.0.0.9");
    }
    S.Logout();  // nothing to leave: no raise
  }
  TFakeRemote* Made = nullptr;
  int Calls = 0;
  TDataSession::SetSessionRemoteFactory([&](TDataSession&) {
    ++Calls;
    auto Link = std::make_unique<TFakeRemote>();
    // The fake must start disconnected here, or Connect() would have no reason to record
    // "connect".
    Link->IsConnected = false;
    Made = Link.get();
    return Link;
  });
  {
    TDataSession S(GetEngine());
    S.SetSessionType(TSessionType::stRemote);
    S.SetRemotePing(true);  // no link yet: only stored
    S.Connect();
    S.Login();
    S.SetRemotePingInterval(60);  // unchanged
    // Of the three ping settings only this one reaches the link: the first came before a link
    // existed, and 60 is already the default interval.
    S.SetRemotePingInterval(90);
    S.Logout();
    EXPECT_EQ(Calls, 1) << "one link per session";
    ASSERT_NE(Made, nullptr);
    EXPECT_EQ(Made->Requests, (std::vector<std::string>{"connect", "login", "ping", "logout"}));
    EXPECT_TRUE(S.RemotePing());
  }
  TDataSession::SetSessionRemoteFactory(nullptr);
}

TEST(DataSessionTest, EngineKeepsTheSessionsItMakes) {
  TDataEngine& E = GetEngine();
  const size_t Before = E.SessionCount();
  TDataSession* S = CreateDataSession(E);
  EXPECT_EQ(E.SessionCount(), Before + 1);
  EXPECT_EQ(&S->Engine(), &E);
  // The engine owns sessions made by CreateDataSession, so S is invalid after this call.
  E.FreeSession(S);
  EXPECT_EQ(E.SessionCount(), Before);
}

}  // namespace
}  // namespace peldan
