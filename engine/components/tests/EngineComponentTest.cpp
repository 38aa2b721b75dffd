/*
 * Tests the engine component and its sessions against the engine objects behind them. Settings are
 * written through the components and read back there and on the engine object or session handle,
 * to show when a value is passed on, clamped, ignored or refused. Opening a session also starts
 * the engine and the default session; closing it frees the engine session it made, but not one it
 * was attached to. Some settings are locked while the engine or session is active, so the tests
 * write those first.
 */
#include <cstdlib>

#include "engine/components/tests/ComponentLayerFixture.h"
#include "engine/storage/DataEngine.h"

namespace peldan {
namespace {

using EngineComponentTest = ComponentLayerTest;

TEST_F(EngineComponentTest, SettingsAreClampedOrIgnored) {
  TPELDANEngine& E = Engine();
  // One row drives one setting through member pointers: its setter, its getter and the field of
  // the engine object that must receive the value.
  struct TCase {
    void (TPELDANEngine::*Set)(int32_t);
    int32_t (TPELDANEngine::*Get)() const;
    int32_t TDataEngine::*Field;
    int32_t Written, Read;
  };
  // The first three values lie below their minimum and are raised to it, for example 1000 to
  // 32768; 100000 is within range and stays.
  const TCase Cases[] = {
      {&TPELDANEngine::SetMaxTableIndexBufferSize, &TPELDANEngine::MaxTableIndexBufferSize,
       &TDataEngine::MaxTableIndexBufferSize, 1000, 32768},
      {&TPELDANEngine::SetMaxTableBlobBufferCount, &TPELDANEngine::MaxTableBlobBufferCount,
       &TDataEngine::MaxTableBlobBufferCount, 5, 32},
      {&TPELDANEngine::SetMaxTableDataBufferCount, &TPELDANEngine::MaxTableDataBufferCount,
       &TDataEngine::MaxTableDataBufferCount, 3, 16},
      {&TPELDANEngine::SetMaxTableDataBufferSize, &TPELDANEngine::MaxTableDataBufferSize,
       &TDataEngine::MaxTableDataBufferSize, 100000, 100000},
  };
  for (const TCase& C : Cases) {
    (E.*C.Set)(C.Written);
    EXPECT_EQ((E.*C.Get)(), C.Read) << C.Written;
    EXPECT_EQ(E.Engine().*C.Field, C.Read) << "the engine object receives it";
  }
  E.SetTableFilterIndexThreshhold(50);
  // 150 is ignored instead of being cut to a limit, so the earlier 50 remains.
  E.SetTableFilterIndexThreshhold(150);
  EXPECT_EQ(E.TableFilterIndexThreshhold(), 50);
  E.SetTableMaxReadLockCount(0);
  EXPECT_EQ(E.TableMaxReadLockCount(), 100);

  // A missing leading dot is added; ".tmpb" already has one and is kept.
  E.SetTableDataExtension("dt");
  EXPECT_EQ(E.TableDataExtension(), ".dt");
  EXPECT_EQ(E.Engine().TableDataExtension, ".dt");
  E.SetExtension(TPELDANEngine::exBlobTemp, ".tmpb");
  EXPECT_EQ(E.Engine().TableBlobTempExtension, ".tmpb");

  E.SetDefaults();
  EXPECT_EQ(E.Engine().TableDataExtension, ".dat");
  EXPECT_EQ(E.MaxTableIndexBufferSize(), 65536);
  EXPECT_EQ(E.ServerConfigFileName(), "pldsrvr.scf");
  EXPECT_EQ(E.EngineSignature(), DefaultEngineSignature);
}

TEST_F(EngineComponentTest, SettingsRefuseChangeWhileActive) {
  TPELDANEngine& E = Engine();
  std::vector<std::string> Log;
  E.OnStartup = [&](TPELDANEngine&) { Log.push_back("startup"); };
  E.OnShutdown = [&](TPELDANEngine&) { Log.push_back("shutdown"); };
  E.SetActive(true);
  EXPECT_TRUE(E.Engine().Active());
  EXPECT_EQ(ErrorText([&] { E.SetLockFileName("other.lck"); }),
            "Cannot perform this operation when the engine is active");
  EXPECT_EQ(ErrorText([&] { E.SetMaxTableDataBufferCount(100); }),
            "Cannot perform this operation when the engine is active");
  E.SetLockFileName("peldan.lck");  // unchanged: no error
  EXPECT_EQ(ErrorText([&] { E.FilterRecordCounts = false; }), "");
  EXPECT_EQ(E.LockFileName(), "peldan.lck");
  E.SetActive(false);
  E.SetLockFileName("other.lck");
  EXPECT_EQ(E.LockFileName(), "other.lck");
  EXPECT_EQ(Log, (std::vector<std::string>{"startup", "shutdown"}));
}

TEST_F(EngineComponentTest, OneEngineComponentWithTwoReferences) {
  // Create() hands out the existing object with one more reference beside the fixture's own. A
  // further call is refused, and Release() drops the extra reference without destroying the
  // object.
  TPELDANEngine* Second = TPELDANEngine::Create();
  EXPECT_EQ(Second, EngineInstance());
  EXPECT_EQ(ErrorText([] { TPELDANEngine::Create(); }), "An engine component already exists");
  Second->Release();
  EXPECT_EQ(EngineInstance(), Second) << "the layer's own reference keeps it";
}

TEST_F(EngineComponentTest, FindsSessionsByName) {
  TPELDANEngine& E = Engine();
  EXPECT_EQ(E.FindSession(""), GetDefaultSession());
  EXPECT_EQ(E.FindSession("default"), GetDefaultSession());
  EXPECT_EQ(DefaultSessionInstance()->SessionName(), "Default");
  EXPECT_EQ(E.FindSession("nosuch"), nullptr);
  EXPECT_EQ(ErrorText([&] { E.GetSession("nosuch"); }), "Session name 'nosuch' is not valid");
  // Numbers are given out from 0, lowest free first: once 0 is released it comes back although 1
  // is still taken. Releasing -1 has no effect.
  EXPECT_EQ(E.AllocSessionNumber(), 0);
  EXPECT_EQ(E.AllocSessionNumber(), 1);
  E.ReleaseSessionNumber(0);
  E.ReleaseSessionNumber(-1);
  EXPECT_EQ(E.AllocSessionNumber(), 0);
}

TEST_F(EngineComponentTest, EventsInstallAndRemoveEngineHooks) {
  TPELDANEngine& E = Engine();
  const uint8_t Data[] = {1, 2, 3};
  int Calls = 0;
  // The handler fills the output with the level, three bytes of 7, so the result proves that
  // length, level and output buffer pass through. It captures Calls by reference and is removed
  // before that local ends.
  E.SetOnCompress([&](TPELDANEngine& Sender, const uint8_t*, uint32_t N, uint8_t Level,
                      std::vector<uint8_t>& Out) {
    EXPECT_EQ(&Sender, &E);
    ++Calls;
    Out.assign(N, Level);
  });
  EXPECT_EQ(E.Engine().CompressBuffer(Data, 3, 7), (std::vector<uint8_t>{7, 7, 7}));
  E.SetOnCompress({});
  auto Z = E.Engine().CompressBuffer(Data, 3, 7);
  EXPECT_EQ(E.Engine().DecompressBuffer(Z.data(), uint32_t(Z.size())),
            (std::vector<uint8_t>{1, 2, 3}))
      << "zlib again once the event is cleared";
  EXPECT_EQ(Calls, 1);

  E.SetOnTextIndexFilter([](TPELDANEngine&, const std::string& Table, const std::string& Field,
                            std::string& Text) { Text = Table + "." + Field + ":" + Text; });
  EXPECT_EQ(E.Engine().DoTextIndexFilter("Cases", "Memo", "abc"), "Cases.Memo:abc");
  E.SetDefaults();
  EXPECT_EQ(E.Engine().DoTextIndexFilter("Cases", "Memo", "abc"), "abc");
}

TEST_F(EngineComponentTest, EngineErrorsReachTheCallerUnchanged) {
  try {
    GetEngine().RaiseError(PELDAN_KEYVIOL, TErrorArgs{.Table = "Cases", .Index = "ByName"});
    FAIL() << "no error";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, 9729);
    EXPECT_EQ(E.ErrorTable, "Cases");
    EXPECT_EQ(E.ErrorIndex, "ByName");
    EXPECT_EQ(std::string(E.what()),
              "PELDAN Engine Error # 9729 Duplicate key found in the index 'ByName' of the "
              "table 'Cases'");
  }
}

// ---- sessions

using SessionComponentTest = ComponentLayerTest;

TEST_F(SessionComponentTest, SettingsWithTheirRules) {
  TPELDANSession S(nullptr);
  S.SetSessionName("Work");
  // Too small a timeout or ping interval is raised to the minimum, 10 to 60 and 5 to 30. Progress
  // steps of 150 leave 20 standing, while 0 is a valid setting.
  S.SetRemoteTimeout(10);
  EXPECT_EQ(S.RemoteTimeout(), 60);
  S.SetRemotePingInterval(5);
  EXPECT_EQ(S.RemotePingInterval(), 30);
  S.SetProgressSteps(150);
  EXPECT_EQ(S.ProgressSteps(), 20);
  S.SetProgressSteps(0);
  EXPECT_EQ(S.ProgressSteps(), 0);
  EXPECT_EQ(S.RemoteEncryptionPassword(), DefaultPeerPassword);

  // Set while closed, the wait time reaches the engine session at Open(); afterwards the setter
  // passes it on directly. The host and the session name, by contrast, are fixed while the session
  // is active.
  S.SetLockWaitTime(250);
  S.Open();
  ASSERT_NE(S.Handle(), nullptr);
  EXPECT_EQ(S.Handle()->LockWaitTime(), 250);
  EXPECT_EQ(S.Handle()->ProgressSteps(), 0);
  S.SetLockWaitTime(10);
  EXPECT_EQ(S.Handle()->LockWaitTime(), 10) << "reaches the engine session at once";
  EXPECT_EQ(ErrorText([&] { S.SetRemoteHost("srv"); }),
            "Cannot perform this operation on an active session");
  EXPECT_EQ(ErrorText([&] { S.SetSessionName("Other"); }),
            "Cannot perform this operation on an active session");
  S.SetRemoteTimeout(120);
  EXPECT_EQ(S.Handle()->RemoteTimeout, 120);
}

TEST_F(SessionComponentTest, StartingStartsDefaultAndNamesTheEngineSession) {
  TPELDANSession Work(nullptr);
  Work.SetSessionName("Work");
  TPELDANSession Other(nullptr);
  EXPECT_EQ(ErrorText([&] { Other.SetSessionName("work"); }), "Session name 'work' already exists");
  Work.SetSessionName("Work");  // its own name: nothing happens
  EXPECT_EQ(ErrorText([&] { Other.Open(); }), "Session name is missing");
  EXPECT_FALSE(Other.Active());

  Work.Open();
  EXPECT_TRUE(Engine().Active());
  EXPECT_TRUE(Default().Active());
  EXPECT_EQ(Work.Handle()->SessionName.rfind("Work_", 0), 0u);
  EXPECT_NE(Work.Handle()->SessionName, Default().Handle()->SessionName);
  const size_t Before = GetEngine().SessionCount();
  Work.Close();
  EXPECT_TRUE(Default().Active());
  EXPECT_EQ(GetEngine().SessionCount(), Before - 1) << "the engine session is freed";
}

TEST_F(SessionComponentTest, AutomaticNamesCountPerProcess) {
  // Two owners are needed because one owner accepts a single auto-session; a second one is refused
  // in the constructor.
  TComponent Form1(nullptr), Form2(nullptr);
  auto* A = new TPELDANSession(&Form1);
  A->SetName("Session1");
  A->SetAutoSessionName(true);
  EXPECT_EQ(A->SessionName(), "Session1_1");
  EXPECT_EQ(ErrorText([&] { A->SetSessionName("Manual"); }),
            "Session1: Cannot perform this operation on the active auto-session");
  auto* B = new TPELDANSession(&Form2);
  B->SetName("Session1");
  B->SetAutoSessionName(true);
  // The number is counted across owners, so the same component name gives "Session1_1" and then
  // "Session1_2". Renaming the component rebuilds the session name but keeps its number.
  EXPECT_EQ(B->SessionName(), "Session1_2");
  auto* D = new TPELDANDatabase(&Form1);
  EXPECT_EQ(D->Session(), A) << "a database placed beside an auto-session uses it";

  EXPECT_EQ(ErrorText([&] { new TPELDANSession(&Form1); }), "This auto-session already exists");
  A->SetName("Renamed");
  EXPECT_EQ(A->SessionName(), "Renamed_1");
}

TEST_F(SessionComponentTest, PasswordsAndPrivateFolder) {
  const char* Saved = std::getenv("TMPDIR");
  // Copied at once because setenv may overwrite the text that getenv points to. The variable is
  // put back as soon as Open() has used it, or removed if it was not set.
  std::string Keep = Saved ? Saved : "";
  setenv("TMPDIR", "/x", 1);
  TPELDANSession S(nullptr);
  S.SetSessionName("Work");
  EXPECT_EQ(ErrorText([&] { S.AddPassword("kaiketsu"); }),
            "Cannot perform this operation on an inactive session");
  S.Open();
  EXPECT_EQ(S.Handle()->GetPrivateDir(), "/x/");
  if (Saved)
    setenv("TMPDIR", Keep.c_str(), 1);
  else
    unsetenv("TMPDIR");
  S.AddPassword("kaiketsu");
  EXPECT_TRUE(S.Handle()->PasswordExists("kaiketsu"));
  S.RemoveAllPasswords();
  EXPECT_FALSE(S.Handle()->PasswordExists("kaiketsu"));

  // Without a handler or dialog nobody is asked: the answer is no.
  EXPECT_FALSE(S.Handle()->DoPassword());
  int Asked = 0;
  // PasswordDialog is shared by all sessions, and this one captures locals of the test, so it is
  // cleared after use.
  TPELDANSession::PasswordDialog = [&](TPELDANSession& Sender) {
    EXPECT_EQ(&Sender, &S);
    return ++Asked > 0;
  };
  EXPECT_TRUE(S.Handle()->DoPassword());
  TPELDANSession::PasswordDialog = nullptr;
  EXPECT_EQ(Asked, 1);
  std::string User = "admin", Password = "pw";
  EXPECT_FALSE(S.RemoteLogin(User, Password));
  // Continue arrives as true here, so a handler that leaves it alone accepts the login. The user
  // name it writes is cut from 300 characters to 255.
  S.OnRemoteLogin = [](TPELDANSession&, std::string& U, std::string&, bool& Continue) {
    EXPECT_TRUE(Continue);
    U = std::string(300, 'u');
  };
  EXPECT_TRUE(S.RemoteLogin(User, Password));
  EXPECT_EQ(User.size(), 255u);
  S.OnPassword = [](TPELDANSession& Sender, bool& Continue) {
    Sender.AddPassword("kaiketsu");
    Continue = true;
  };
  EXPECT_TRUE(S.Handle()->DoPassword());
  EXPECT_TRUE(S.Handle()->PasswordExists("kaiketsu"));
}

TEST_F(SessionComponentTest, RemoteSessionCannotStartWithoutAClient) {
  TPELDANSession S(nullptr);
  S.SetSessionName("Remote");
  S.SetSessionType(TSessionType::stRemote);
  S.SetRemoteHost("db.example");
  // Stays empty if Open() throws nothing, which the check below catches. The text is also searched
  // for the peer password, which must not appear in the message.
  std::string Text;
  try {
    S.Open();
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_REMOTECONNECT);
    Text = E.what();
  }
  EXPECT_FALSE(Text.empty());
  EXPECT_EQ(Text.find(DefaultPeerPassword), std::string::npos);
  EXPECT_FALSE(S.Active());

  // The engine is stopped before its type is changed, and the type is set back to client at the
  // end.
  Engine().SetActive(false);
  Engine().SetEngineType(TEngineComponentType::etServer);
  EXPECT_EQ(ErrorText([&] { S.Open(); }),
            "Cannot activate a remote session with the server engine");
  Engine().SetEngineType(TEngineComponentType::etClient);
}

TEST_F(SessionComponentTest, AttachedEngineSessionIsOnlyBorrowed) {
  Default().Open();
  TDataSession* Own = CreateDataSession(GetEngine());
  Own->SessionName = "Server_7";
  Own->SetLockRetryCount(3);
  {
    // The block ends S while Own is still in use, so the later read of Own shows that an attached
    // session is not freed with the component. The test made it and frees it itself.
    TPELDANSession S(nullptr);
    S.AttachEngineSession(Own);
    EXPECT_TRUE(S.Active());
    EXPECT_EQ(S.SessionName(), "Server_7");
    EXPECT_EQ(S.LockRetryCount(), 3);
  }
  EXPECT_EQ(Own->SessionName, "Server_7") << "still alive";
  GetEngine().FreeSession(Own);
}

}  // namespace
}  // namespace peldan
