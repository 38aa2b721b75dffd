// The server's bounds against clients that flood it, checked on a real pldsrvr process: frames
// that inflate far past any bound, alone and many at once, and connections that never log in.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/tests/LoopbackHarness.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/sql/QueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {
namespace {

using namespace testing_server;
using TBytes = std::vector<uint8_t>;

// The sanitizers' allocators keep freed memory in quarantine (ASan), so frames served and freed
// in turn still add up in the resident size, and write the shadow of a large block when they
// hand it out (ASan and TSan), so room taken for a frame costs memory before any byte of it has
// come: the resident size tells what the frames hold only with the plain allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeTellsWhatFramesHold = false;
#else
constexpr bool kResidentSizeTellsWhatFramesHold = true;
#endif

// A size a process's status gives in KiB, such as "VmHWM" (the peak resident size) or "VmSize"
// (the address space it holds).
long StatusKb(pid_t Pid, const std::string& Key) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
  for (std::string Line; std::getline(In, Line);)
    if (Line.rfind(Key + ":", 0) == 0) return std::stol(Line.substr(Key.size() + 1));
  return -1;
}

long PeakRssKb(pid_t Pid) {
  return StatusKb(Pid, "VmHWM");
}

// The private writable address space of a process, in KiB: what it has reserved that counts as
// committed memory. The allocator's per-thread regions are reserved unwritable, and only the part
// in use is writable, so a thread that starts one adds little.
long WritableKb(pid_t Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/maps");
  long Kb = 0;
  for (std::string Line; std::getline(In, Line);) {
    unsigned long Start = 0, End = 0;
    char Perms[5] = {};
    if (std::sscanf(Line.c_str(), "%lx-%lx %4s", &Start, &End, Perms) == 3 && Perms[1] == 'w' &&
        Perms[3] == 'p')
      Kb += static_cast<long>((End - Start) / 1024);
  }
  return In.eof() ? Kb : -1;
}

// Sets a process's peak resident size back to its present one.
bool ResetPeakRss(pid_t Pid) {
  std::ofstream Out("/proc/" + std::to_string(Pid) + "/clear_refs");
  Out << "5";
  Out.flush();
  return Out.good();
}

// One level-9 zlib stream of Bytes zeros, made piece by piece so the test never holds them.
TBytes ZeroStream(uint64_t Bytes) {
  z_stream S{};
  EXPECT_EQ(deflateInit(&S, 9), Z_OK);
  const TBytes Zeros(1u << 20, 0);
  TBytes Out;
  uint8_t Piece[1u << 16];
  uint64_t Left = Bytes;
  do {
    const auto N = static_cast<uInt>(std::min<uint64_t>(Left, Zeros.size()));
    Left -= N;
    S.next_in = const_cast<Bytef*>(Zeros.data());
    S.avail_in = N;
    do {
      S.next_out = Piece;
      S.avail_out = sizeof(Piece);
      deflate(&S, Left ? Z_NO_FLUSH : Z_FINISH);
      Out.insert(Out.end(), Piece, Piece + sizeof(Piece) - S.avail_out);
    } while (S.avail_out == 0);
  } while (Left);
  deflateEnd(&S);
  return Out;
}

// A request frame whose payload is Stream as it stands, marked compressed at level 9.
TBytes CompressedFrame(uint16_t Code, const TBytes& Stream) {
  const auto P = static_cast<uint32_t>(Stream.size());
  return testing::TRawFrame(GetEngine().SignatureDigest(), RoundUpFrameLength(FrameHeaderSize + P),
                            9, Code, P, Stream)
      .Bytes();
}

class ServerBounds : public testing_loopback::TLoopbackTest {
 protected:
  // The harness's files written again after a test changed what goes into them.
  void Rewrite() {
    std::filesystem::remove(Loop.ConfigFile());
    Loop.WriteFiles();
  }
  std::unique_ptr<TTestClient> Client(const std::string& Identity, uint32_t Token) {
    auto C = std::make_unique<TTestClient>(GetEngine(), Loop.EncryptionPassword);
    EXPECT_TRUE(C->Connect(Loop.MainPort));
    EXPECT_EQ(C->ConnectParams(false, 43000, Identity, Token), 0);
    EXPECT_EQ(C->Login("writer", Loop.PasswordOf("writer")), 0);
    return C;
  }
  // An uncompressed session-parameters request of exactly Total bytes, the rest of it one filler
  // parameter; made in place, so the test holds it once.
  static TBytes LargeRequest(uint32_t Total) {
    TBytes Frame(Total, 0);
    TBytes Payload;
    for (const TBytes& P : {U8(0), U8(0), U8(15), U16(100), U8(0), U16(20)})
      testing::AddRawParam(Payload, P.data(), uint32_t(P.size()));
    const uint32_t PayloadLength = Total - FrameHeaderSize;
    const uint32_t Filler = PayloadLength - uint32_t(Payload.size()) - 4;
    TFrameHeader H{};
    std::memcpy(H.Signature, GetEngine().SignatureDigest().data(), sizeof(H.Signature));
    H.TotalLength = Total;
    H.Code = REQUEST_SESSIONPARAMS;
    H.PayloadLength = PayloadLength;
    std::memcpy(Frame.data(), &H, FrameHeaderSize);
    std::memcpy(Frame.data() + FrameHeaderSize, Payload.data(), Payload.size());
    std::memcpy(Frame.data() + FrameHeaderSize + Payload.size(), &Filler, 4);
    return Frame;
  }
  // A new user is served: a ping is taken, then a request answered.
  void ExpectServed() {
    auto C = Client("after", 99);
    EXPECT_TRUE(C->Send(REQUEST_PING));
    EXPECT_EQ(C->SessionParams(), 0);
  }
  // The rows a statement gives (-1 without a result), run on a handle of its own; raises the
  // engine's error.
  static int64_t Rows(TDataDirectory* Folder, const std::string& SQL) {
    TQueryStatement* S = TQueryStatement::Create(Folder);
    try {
      S->PrepareStatement(SQL, 1, 1);
      TDataCursor* C = nullptr;
      std::string Plan;
      S->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
      const int64_t N = C ? int64_t(C->GetRecordCount()) : -1;
      TQueryStatement::Destroy(S);
      return N;
    } catch (...) {
      TQueryStatement::Destroy(S);
      throw;
    }
  }
  // The error a preparation on S raises (0 when it is prepared), and its message.
  static uint16_t PrepareError(TQueryStatement* S, const std::string& SQL,
                               std::string* Message = nullptr) {
    try {
      S->PrepareStatement(SQL, 1, 1);
    } catch (const EPELDANEngineError& E) {
      if (Message) *Message = E.what();
      return E.ErrorCode;
    }
    return 0;
  }
  static TDataDirectory* Folder(TDataSession& S) {
    return dynamic_cast<TDataDirectory*>(S.OpenDataDirectory("main"));
  }
  // Table t of one row, id 1, made by the writer; the server runs statements of remote folders.
  void StartWithTable() {
    InstallSQLEngine();
    ASSERT_TRUE(Loop.Start());
    auto Writer = Loop.Session("writer");
    Rows(Folder(*Writer), "CREATE TABLE t (id INTEGER)");
    Rows(Folder(*Writer), "INSERT INTO t VALUES (1)");
  }
  // SELECT over t whose IN list holds 1 and Items - 1 values no row has (7 digits each).
  static std::string InList(int Items, const char* Select = "SELECT id FROM t") {
    std::string SQL = std::string(Select) + " WHERE id IN (1";
    for (int I = 1; I < Items; ++I) SQL += "," + std::to_string(1000000 + I);
    return SQL + ")";
  }
  static std::string UnionChain(int Operands) {
    std::string SQL = "SELECT id FROM t";
    for (int I = 1; I < Operands; ++I) SQL += " UNION ALL SELECT id FROM t";
    return SQL;
  }
};

TEST_F(ServerBounds, AGibibyteBombIsRefusedAloneAndEightAtOnce) {
  ASSERT_TRUE(Loop.Start());
  // The default bounds: 256 MiB a frame, 1 GiB for all frames at once.
  const TBytes Bomb = ZeroStream(uint64_t{1} << 30);
  ASSERT_LT(Bomb.size(), 2u << 20);
  const TBytes Frame = CompressedFrame(REQUEST_SESSIONPARAMS, Bomb);
  const long Before = PeakRssKb(Loop.Pid());
  ASSERT_GT(Before, 0);

  auto Bystander = Client("bystander", 1);
  {
    auto C = Client("one", 2);
    ASSERT_TRUE(C->Peer().SendBytes(Frame));
    EXPECT_EQ(C->ReceiveReply(30000), -1);
    EXPECT_TRUE(C->Peer().SeesClose());
  }
  std::vector<std::unique_ptr<TTestClient>> Eight;
  for (uint32_t I = 0; I < 8; ++I) Eight.push_back(Client("eight" + std::to_string(I), 10 + I));
  std::vector<std::thread> Senders;
  std::vector<int> Replies(Eight.size(), 0);
  for (std::size_t I = 0; I < Eight.size(); ++I)
    Senders.emplace_back([&, I] {
      Eight[I]->Peer().SendBytes(Frame);
      Replies[I] = Eight[I]->ReceiveReply(60000);
    });
  for (std::thread& T : Senders) T.join();
  for (std::size_t I = 0; I < Eight.size(); ++I) {
    EXPECT_EQ(Replies[I], -1) << I;
    EXPECT_TRUE(Eight[I]->Peer().SeesClose()) << I;
  }

  EXPECT_TRUE(Loop.Running());
  EXPECT_EQ(Bystander->SessionParams(), 0);
  ExpectServed();
  // No output of the bombs was ever held: far below the bound, near the compressed frames.
  EXPECT_LT(PeakRssKb(Loop.Pid()) - Before, 64 * 1024);
}

TEST_F(ServerBounds, FramesTogetherStayWithinTheMemoryBound) {
  // Each request inflates to 24 MiB, below the frame bound; eight at once would need 192 MiB.
  Loop.ExtraSettings = "MaxFrameSize=33554432\nMaxFrameMemory=67108864\n";
  Rewrite();
  ASSERT_TRUE(Loop.Start());
  TBytes Payload;
  for (const TBytes& P : {U8(0), U8(0), U8(15), U16(100), U8(0), U16(20)})
    testing::AddRawParam(Payload, P.data(), uint32_t(P.size()));
  const TBytes Filler(24u << 20, 0);
  testing::AddRawParam(Payload, Filler.data(), uint32_t(Filler.size()));
  const TBytes Stream =
      GetEngine().CompressBuffer(Payload.data(), static_cast<uint32_t>(Payload.size()), 9);
  const TBytes Frame = CompressedFrame(REQUEST_SESSIONPARAMS, Stream);
  const long Before = PeakRssKb(Loop.Pid());

  // Alone, such a request is served.
  auto Alone = Client("alone", 1);
  ASSERT_TRUE(Alone->Peer().SendBytes(Frame));
  EXPECT_EQ(Alone->ReceiveReply(30000), 0);

  std::vector<std::unique_ptr<TTestClient>> Eight;
  for (uint32_t I = 0; I < 8; ++I) Eight.push_back(Client("eight" + std::to_string(I), 10 + I));
  std::vector<std::thread> Senders;
  std::vector<int> Replies(Eight.size(), 0);
  for (int Round = 0; Round < 3; ++Round) {
    Senders.clear();
    for (std::size_t I = 0; I < Eight.size(); ++I)
      Senders.emplace_back([&, I] {
        if (Replies[I] == 0 && Eight[I]->Peer().SendBytes(Frame))
          Replies[I] = Eight[I]->ReceiveReply(60000);
        else
          Replies[I] = -1;
      });
    for (std::thread& T : Senders) T.join();
  }
  // Each was either served or refused and closed; the server serves on.
  for (std::size_t I = 0; I < Eight.size(); ++I)
    if (Replies[I] != 0) {
      EXPECT_TRUE(Eight[I]->Peer().SeesClose()) << I;
    }
  ExpectServed();
  if (kResidentSizeTellsWhatFramesHold)
    EXPECT_LT(PeakRssKb(Loop.Pid()) - Before, 64 * 1024 + 16 * 1024);
}

TEST_F(ServerBounds, LargeFramesThatStallOrTrickleHoldOnlyWhatTheySent) {
  // The defaults: 256 MiB a frame, 1 GiB for all frames at once, 300 s to send one.
  ASSERT_TRUE(Loop.Start());
  // The first 20 bytes of a request: the digest and a total length of MaxFrameSize.
  TBytes Lead(20);
  std::memcpy(Lead.data(), GetEngine().SignatureDigest().data(), 16);
  const uint32_t Declared = DefaultMaxFrameSize;
  std::memcpy(Lead.data() + 16, &Declared, 4);
  struct TCase {
    const char* Name;
    bool Trickle;  // the body follows at 1 KB a second
  };
  for (const TCase& Case : {TCase{"stalled", false}, TCase{"trickling", true}}) {
    SCOPED_TRACE(Case.Name);
    auto Before = Client("before", 1);
    const long Peak = PeakRssKb(Loop.Pid());
    ASSERT_GT(Peak, 0);
    std::vector<std::unique_ptr<TTestClient>> Four;
    for (uint32_t I = 0; I < 4; ++I) Four.push_back(Client("large" + std::to_string(I), 10 + I));
    for (auto& L : Four) ASSERT_TRUE(L->Peer().SendBytes(Lead));
    std::atomic<bool> Done{false};
    std::thread Trickler([&] {
      const TBytes Kilobyte(1024, 0x5A);
      for (int Tenth = 0; Case.Trickle && Tenth < 300 && !Done; ++Tenth) {
        if (Tenth % 10 == 0)
          for (auto& L : Four) L->Peer().SendBytes(Kilobyte);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // Long enough for the server to have taken whatever it takes for the four headers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // A client logged in before is served, and so is a new user, at once.
    EXPECT_TRUE(Before->Send(REQUEST_PING));
    EXPECT_EQ(Before->SessionParams(), 0);
    const auto Start = std::chrono::steady_clock::now();
    ExpectServed();
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
    EXPECT_TRUE(Loop.Running());
    // What the server holds for them is what they sent, not what they declared.
    if (kResidentSizeTellsWhatFramesHold) EXPECT_LT(PeakRssKb(Loop.Pid()) - Peak, 64 * 1024);
    Done = true;
    Trickler.join();
  }
}

TEST_F(ServerBounds, StalledHeadersReserveNoAddressSpaceBeyondWhatTheBoundGrants) {
  // Sixteen headers declaring the largest frame would reserve 1.5 GiB; the bound grants 192 MiB.
  // Blocks this large come from address space of their own, never from a thread's allocator
  // region (64 MiB at most), so the limit below meets every one of them.
  constexpr uint32_t MaxFrame = 96u << 20;
  constexpr uint64_t MaxMemory = 192u << 20;
  Loop.ExtraSettings = "MaxFrameSize=" + std::to_string(MaxFrame) +
                       "\nMaxFrameMemory=" + std::to_string(MaxMemory) + "\n";
  Rewrite();
  ASSERT_TRUE(Loop.Start());
  TBytes Lead(20);
  std::memcpy(Lead.data(), GetEngine().SignatureDigest().data(), 16);
  std::memcpy(Lead.data() + 16, &MaxFrame, 4);
  std::vector<std::unique_ptr<TTestClient>> Stalled;
  for (uint32_t I = 0; I < 16; ++I) Stalled.push_back(Client("stalled" + std::to_string(I), I));
  auto Other = Client("other", 99);
  const TBytes Request = LargeRequest(MaxFrame / 2);
  ASSERT_EQ(Other->SessionParams(), 0);
  // What the server holds with every connection logged in, and the most it may hold besides:
  // its bound and a margin for serving a request.
  const long Before = StatusKb(Loop.Pid(), "VmSize");
  const long WritableBefore = WritableKb(Loop.Pid());
  ASSERT_GT(Before, 0);
  ASSERT_GT(WritableBefore, 0);
  rlimit Old{};
  // The sanitizers reserve terabytes of shadow at start-up and take blocks from regions of their
  // own: the address space tells what frames hold only with the plain allocator.
  const bool Limited = kResidentSizeTellsWhatFramesHold;
  if (Limited) {
    // Less than the request of half a frame beyond the bound: headers that each took a whole
    // frame would leave it no room.
    const rlimit AddressSpace{rlim_t(Before) * 1024 + MaxMemory + (32u << 20), RLIM_INFINITY};
    ASSERT_EQ(::prlimit(Loop.Pid(), RLIMIT_AS, nullptr, &Old), 0);
    ASSERT_EQ(::prlimit(Loop.Pid(), RLIMIT_AS, &AddressSpace, nullptr), 0);
  }

  for (auto& S : Stalled) ASSERT_TRUE(S->Peer().SendBytes(Lead));
  // Long enough for the server to have taken whatever it takes for the sixteen headers.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  if (Limited) {
    EXPECT_LT(WritableKb(Loop.Pid()) - WritableBefore, 16 * 2 * 1024);
    // Beside them, a thread may have started an allocator region or two.
    EXPECT_LT(StatusKb(Loop.Pid(), "VmSize") - Before, 16 * 2 * 1024 + 128 * 1024);
  }
  // Meanwhile another user's request of half the largest frame is answered, and within the limit.
  ASSERT_TRUE(Other->Peer().SendBytes(Request));
  EXPECT_EQ(Other->ReceiveReply(30000), 0);
  // None of the stalled was cut off for want of memory: each still waits for the rest of its frame.
  for (std::size_t I = 0; I < Stalled.size(); ++I)
    EXPECT_FALSE(Stalled[I]->Peer().SeesClose(0)) << I;
  EXPECT_TRUE(Loop.Running());
  if (Limited) {
    ASSERT_EQ(::prlimit(Loop.Pid(), RLIMIT_AS, &Old, nullptr), 0);
  }
}

TEST_F(ServerBounds, AStatementPastTheMemoryBoundIsRefusedWhileOthersAreServed) {
  // Statements of a remote folder reach the server through the SQL engine's factory.
  InstallSQLEngine();
  ASSERT_TRUE(Loop.Start());
  // A user with the read right alone prepares; a writer works beside it.
  auto Reader = Loop.Session("reader");
  auto Writer = Loop.Session("writer");
  TDataDirectory* ReaderFolder = Folder(*Reader);
  TDataDirectory* WriterFolder = Folder(*Writer);
  ASSERT_TRUE(ReaderFolder && WriterFolder);
  Rows(WriterFolder, "CREATE TABLE t (id INTEGER)");
  Rows(WriterFolder, "INSERT INTO t VALUES (1)");
  ASSERT_EQ(Rows(ReaderFolder, "SELECT id FROM t"), 1);

  const std::string Large = InList(800000), Chain = UnionChain(30000);
  const long Before = StatusKb(Loop.Pid(), "VmRSS");
  ASSERT_GT(Before, 0);
  for (const std::string* SQL : {&Large, &Chain}) {
    std::atomic<bool> Done{false};
    int Served = 0;
    std::thread Beside([&] {
      for (int I = 0; I < 2000 && !Done; ++I) {
        if (Rows(WriterFolder, "SELECT id FROM t") == 1) ++Served;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    TQueryStatement* S = TQueryStatement::Create(ReaderFolder);
    std::string Message;
    const uint16_t Code = PrepareError(S, *SQL, &Message);
    Done = true;
    Beside.join();
    EXPECT_EQ(Code, PELDAN_SQLPARSE);
    EXPECT_NE(Message.find("Statement too large to prepare (more than 268435456 bytes of memory)"),
              std::string::npos)
        << Message;
    EXPECT_GT(Served, 0);
    // The session goes on: its handle prepares the next statement.
    S->PrepareStatement("SELECT id FROM t", 1, 1);
    TQueryStatement::Destroy(S);
  }
  EXPECT_EQ(Rows(ReaderFolder, "SELECT id FROM t"), 1);
  EXPECT_EQ(Rows(WriterFolder, "SELECT id FROM t"), 1);
  EXPECT_TRUE(Loop.Running());
  // What the refused statements took went back.
  if (kResidentSizeTellsWhatFramesHold)
    EXPECT_LT(StatusKb(Loop.Pid(), "VmRSS") - Before, 64 * 1024);
}

// Statements run by a server whose address space is bounded a few hundred MiB above what it
// holds with its users logged in.
class ServerMemory : public ServerBounds {
 protected:
  void SetUp() override {
    ServerBounds::SetUp();
    // Statements of a remote folder reach the server through the SQL engine's factory.
    InstallSQLEngine();
    ASSERT_TRUE(Loop.Start());
    Reader = Loop.Session("reader");
    Writer = Loop.Session("writer");
    ReaderFolder = Folder(*Reader);
    WriterFolder = Folder(*Writer);
    ASSERT_TRUE(ReaderFolder && WriterFolder);
  }
  void TearDown() override {
    if (Limited) ::prlimit(Loop.Pid(), RLIMIT_AS, &Old, nullptr);
    Reader.reset();
    Writer.reset();
    ServerBounds::TearDown();
  }
  // Bounds the server's address space at Margin above what it holds now. The sanitizers reserve
  // terabytes of shadow at start-up: only the plain allocator can run under such a bound.
  bool LimitAddressSpace(uint64_t Margin) {
    if (!kResidentSizeTellsWhatFramesHold) return false;
    const long Now = StatusKb(Loop.Pid(), "VmSize");
    EXPECT_GT(Now, 0);
    const rlimit AddressSpace{rlim_t(Now) * 1024 + Margin, RLIM_INFINITY};
    EXPECT_EQ(::prlimit(Loop.Pid(), RLIMIT_AS, nullptr, &Old), 0);
    Limited = ::prlimit(Loop.Pid(), RLIMIT_AS, &AddressSpace, nullptr) == 0;
    return Limited;
  }
  // The table t of one row, and g of Count rows.
  void MakeTables(int Count) {
    Rows(WriterFolder, "CREATE TABLE t (id INTEGER)");
    Rows(WriterFolder, "INSERT INTO t VALUES (1)");
    Rows(WriterFolder, "CREATE TABLE g (v INTEGER)");
    for (int I = 0; I < Count; ++I)
      Rows(WriterFolder, "INSERT INTO g VALUES (" + std::to_string(I) + ")");
  }

  std::unique_ptr<TDataSession> Reader, Writer;
  TDataDirectory* ReaderFolder = nullptr;
  TDataDirectory* WriterFolder = nullptr;
  rlimit Old{};
  bool Limited = false;
};

TEST_F(ServerMemory, LargeStatementsThatFitTheAddressSpaceAreServed) {
  MakeTables(200);
  if (!LimitAddressSpace(384u << 20)) GTEST_SKIP() << "the address space tells nothing here";
  // An IN list of some 45 MiB and a join of 40,000 rows, each three times over.
  const std::string Large = InList(100000);
  for (int Round = 0; Round < 3; ++Round) {
    SCOPED_TRACE(Round);
    EXPECT_EQ(Rows(ReaderFolder, Large), 1);
    EXPECT_EQ(Rows(ReaderFolder, "SELECT a.v, b.v FROM g a, g b"), 40000);
    EXPECT_EQ(Rows(WriterFolder, "SELECT id FROM t"), 1);
  }
  EXPECT_TRUE(Loop.Running());
}

TEST_F(ServerMemory, AStatementThatRunsOutOfMemoryFailsAloneAndGivesItBack) {
  MakeTables(400);
  if (!LimitAddressSpace(512u << 20)) GTEST_SKIP() << "the address space tells nothing here";
  const long Before = StatusKb(Loop.Pid(), "VmRSS");
  ASSERT_GT(Before, 0);
  const std::string Fits = InList(100000);
  const auto ExpectOutOfMemory = [](const std::function<void()>& Run) {
    uint16_t Code = 0;
    std::string Message;
    try {
      Run();
    } catch (const EPELDANEngineError& E) {
      Code = E.ErrorCode;
      Message = E.what();
    }
    EXPECT_EQ(Code, PELDAN_OSENOMEM) << Message;
    EXPECT_NE(Message.find("insufficient operating system memory"), std::string::npos) << Message;
  };
  // Statements of some 90 MiB each, prepared one beside another on new handles until one of
  // them finds no memory left; then a join whose result would take gigabytes.
  {
    const std::string Large = InList(200000);
    std::vector<TQueryStatement*> Held;
    ExpectOutOfMemory([&] {
      for (int I = 0; I < 16; ++I) {
        Held.push_back(TQueryStatement::Create(ReaderFolder));
        Held.back()->PrepareStatement(Large, 1, 1);
      }
    });
    EXPECT_GE(Held.size(), 2u);
    for (TQueryStatement* S : Held) TQueryStatement::Destroy(S);
  }
  // The join's statement stays prepared, as a client keeps it to run again; only the rows of
  // its failed run go.
  TQueryStatement* Join = TQueryStatement::Create(ReaderFolder);
  Join->PrepareStatement("SELECT a.v, b.v, c.v FROM g a, g b, g c", 1, 1);
  ExpectOutOfMemory([&] {
    TDataCursor* C = nullptr;
    std::string Plan;
    Join->ExecuteStatement(C, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
  });
  // The server lives, and what the failed requests took went back at once: another user is
  // served, and so is the next large statement, again and again (what a statement that ran
  // freed stays with the allocator for the next, inside the same address space).
  EXPECT_TRUE(Loop.Running());
  EXPECT_LT(StatusKb(Loop.Pid(), "VmRSS") - Before, 64 * 1024);
  EXPECT_EQ(Rows(WriterFolder, "SELECT id FROM t"), 1);
  for (int Round = 0; Round < 3; ++Round) EXPECT_EQ(Rows(ReaderFolder, Fits), 1) << Round;
  EXPECT_EQ(Rows(ReaderFolder, "SELECT a.v, b.v FROM g a, g b"), 160000);
  TQueryStatement::Destroy(Join);
}

// A statement just inside the bound of one statement (an IN list item takes about 420 bytes) is
// prepared and runs, through the server, as the read-only user.
TEST_F(ServerBounds, AStatementJustInsideTheMemoryBoundIsPreparedAndRuns) {
  StartWithTable();
  auto Reader = Loop.Session("reader");
  EXPECT_EQ(Rows(Folder(*Reader), InList(580000)), 1);
  EXPECT_TRUE(Loop.Running());
}

// An expression filter of a remote cursor, read from the client's tree, filters on the server.
TEST_F(ServerBounds, ARemoteExpressionFilterOfAThousandItemsFilters) {
  StartWithTable();
  auto Writer = Loop.Session("writer");
  Rows(Folder(*Writer), "INSERT INTO t VALUES (2)");
  Rows(Folder(*Writer), "INSERT INTO t VALUES (3)");
  auto Reader = Loop.Session("reader");
  TDataCursor* C = TDataCursor::Create(Folder(*Reader));
  C->SetTableName("t");
  C->Open();
  std::string Text = "id IN (3";
  for (int I = 1; I < 1000; ++I) Text += "," + std::to_string(1000000 + I);
  Text += ")";
  TFilter* F = C->AddFilter(Text, nullptr, nullptr, nullptr, false, false, true, false, false);
  C->ActivateFilter(F);
  EXPECT_EQ(C->GetRecordCount(), 1u);
  C->DropFilter(F);
  EXPECT_EQ(C->GetRecordCount(), 3u);
  TDataCursor::Destroy(C);
}

// What all sessions' prepared statements and remote filters hold is bounded across the server,
// under an address-space limit that leaves room for little more than the bound: statements on
// many handles and sessions are refused once it is reached, the server serves on, and what a
// refused or freed statement held is taken again by the next.
TEST_F(ServerBounds, StatementsAndFiltersTogetherStayWithinTheServersBound) {
  constexpr uint64_t Bound = 128u << 20;
  Loop.ExtraSettings = "MaxPreparedMemory=" + std::to_string(Bound) + "\n";
  Rewrite();
  StartWithTable();
  std::vector<std::unique_ptr<TDataSession>> Readers;
  for (int I = 0; I < 4; ++I) Readers.push_back(Loop.Session("reader"));
  auto Witness = Loop.Session("reader");
  ASSERT_EQ(Rows(Folder(*Witness), "SELECT id FROM t"), 1);
  // An IN list of 50,000 items is counted at about 20 MiB: six fit in the bound.
  const std::string Large = InList(50000);
  const long Before = StatusKb(Loop.Pid(), "VmSize");
  ASSERT_GT(Before, 0);
  rlimit Old{};
  // The sanitizers reserve terabytes of shadow at start-up: the limit holds only without them.
  const bool Limited = kResidentSizeTellsWhatFramesHold;
  if (Limited) {
    // The bound, a new allocator region for each session's worker, and a margin: forty such
    // statements (800 MiB) would not fit.
    const rlimit AddressSpace{rlim_t(Before) * 1024 + Bound + (6 * 64u << 20), RLIM_INFINITY};
    ASSERT_EQ(::prlimit(Loop.Pid(), RLIMIT_AS, nullptr, &Old), 0);
    ASSERT_EQ(::prlimit(Loop.Pid(), RLIMIT_AS, &AddressSpace, nullptr), 0);
  }

  // A filter past the bound is refused, and a small one works.
  auto Filter = [&](TDataSession& S, const std::string& Text, std::string* Message) {
    TDataCursor* C = TDataCursor::Create(Folder(S));
    C->SetTableName("t");
    C->Open();
    int64_t Count = -1;
    try {
      TFilter* F = C->AddFilter(Text, nullptr, nullptr, nullptr, false, false, true, false, false);
      C->ActivateFilter(F);
      Count = C->GetRecordCount();
    } catch (const EPELDANEngineError& E) {
      Count = -int64_t(E.ErrorCode);
      *Message = E.what();
    }
    TDataCursor::Destroy(C);
    return Count;
  };
  std::string LargeFilter = "id IN (1";
  for (int I = 1; I < 400000; ++I) LargeFilter += "," + std::to_string(1000000 + I);
  LargeFilter += ")";
  std::string Message;
  EXPECT_EQ(Filter(*Readers[0], LargeFilter, &Message), -int64_t(PELDAN_SQLPARSE));
  EXPECT_NE(Message.find("Expression refused for want of memory (the server's prepared "
                         "statements and filters would hold more than 134217728 bytes)"),
            std::string::npos)
      << Message;

  // Ten handles on each of four sessions, taken in turn.
  std::vector<TQueryStatement*> Handles;
  int Prepared = 0, Refused = 0;
  for (int I = 0; I < 40; ++I) {
    TQueryStatement* S = TQueryStatement::Create(Folder(*Readers[I % 4]));
    Handles.push_back(S);
    Message.clear();
    const uint16_t Code = PrepareError(S, Large, &Message);
    if (Code == 0) {
      ++Prepared;
      EXPECT_EQ(Refused, 0) << "prepared after a refusal: " << I;
    } else {
      ++Refused;
      EXPECT_EQ(Code, PELDAN_SQLPARSE) << I;
      EXPECT_NE(Message.find("Statement refused for want of memory"), std::string::npos) << Message;
    }
  }
  EXPECT_GE(Prepared, 4);
  EXPECT_LE(Prepared, 6);
  EXPECT_TRUE(Loop.Running());
  // Meanwhile a small statement and a small filter are served, and a new user too.
  EXPECT_EQ(Rows(Folder(*Witness), "SELECT id FROM t WHERE id IN (1, 2, 3)"), 1);
  EXPECT_EQ(Filter(*Witness, "id IN (1, 2, 3)", &Message), 1) << Message;
  ExpectServed();

  // The statements prepared give their part back as their handles go: the next takes it.
  for (TQueryStatement* S : Handles) TQueryStatement::Destroy(S);
  Handles.clear();
  Readers.clear();
  auto Again = Loop.Session("reader");
  EXPECT_EQ(Rows(Folder(*Again), Large), 1);
  EXPECT_TRUE(Loop.Running());
  if (Limited) {
    ASSERT_EQ(::prlimit(Loop.Pid(), RLIMIT_AS, &Old, nullptr), 0);
  }
}

// Requests of hundreds of MiB, several at once: each case needs about a GiB in the server, so
// these run alone (a ctest entry of their own).
class ServerLargeRequests : public ServerBounds {};

// A statement refused while it is prepared gives what it took back to the system, also when it
// is the only one its session sends, and when several sessions send one at once.
TEST_F(ServerLargeRequests, RefusedStatementsGiveTheirMemoryBackAlone) {
  StartWithTable();
  struct TCase {
    const char* Name;
    std::string SQL;
    int Sessions;  // at once, each its own
  };
  const TCase Cases[] = {
      {"UNION ALL chain", UnionChain(30000), 1},
      // Its nodes are freed while the refusal unwinds: it gives back what it took at its peak.
      {"IN list", InList(700000), 1},
      {"IN list, four sessions at once", InList(700000), 4},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const long Before = StatusKb(Loop.Pid(), "VmRSS");
    ASSERT_GT(Before, 0);
    std::vector<uint16_t> Codes(Case.Sessions, 0);
    std::vector<std::thread> Sessions;
    for (int I = 0; I < Case.Sessions; ++I)
      Sessions.emplace_back([&, I] {
        auto Reader = Loop.Session("reader");
        TQueryStatement* S = TQueryStatement::Create(Folder(*Reader));
        Codes[I] = PrepareError(S, Case.SQL);
        TQueryStatement::Destroy(S);
        Reader->Logout();
      });
    for (std::thread& T : Sessions) T.join();
    for (int I = 0; I < Case.Sessions; ++I) EXPECT_EQ(Codes[I], PELDAN_SQLPARSE) << I;
    EXPECT_TRUE(Loop.Running());
    if (kResidentSizeTellsWhatFramesHold)
      EXPECT_LT(StatusKb(Loop.Pid(), "VmRSS") - Before, 48 * 1024);
  }
}

TEST_F(ServerLargeRequests, RequestsArrivingTogetherAreServedAsFarAsTheBoundHoldsThem) {
  // The defaults: 256 MiB a frame, 1 GiB for all frames at once.
  ASSERT_TRUE(Loop.Start());
  struct TCase {
    const char* Name;
    int Clients;
    uint32_t Total;
    uint32_t SentFirst;  // by every client before any sends the rest
    int Served;          // at least
  };
  const TCase Cases[] = {
      // Seven fit together, not eight.
      {"8 x 130 MiB, 100 MiB first", 8, 130u << 20, 100u << 20, 7},
      // Four just fit together.
      {"4 x 255.9 MiB at once", 4, DefaultMaxFrameSize - 100 * 1024, 0, 4},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<std::unique_ptr<TTestClient>> Clients;
    for (int I = 0; I < Case.Clients; ++I)
      Clients.push_back(Client("large" + std::to_string(I), 20 + I));
    ASSERT_TRUE(ResetPeakRss(Loop.Pid()));
    const long Before = PeakRssKb(Loop.Pid());
    ASSERT_GT(Before, 0);
    {
      const TBytes Request = LargeRequest(Case.Total);
      std::latch FirstSent(Case.Clients);
      std::vector<int> Replies(Clients.size(), -1);
      std::vector<std::thread> Senders;
      for (std::size_t I = 0; I < Clients.size(); ++I)
        Senders.emplace_back([&, I] {
          TSocketConnection& C = Clients[I]->Peer().Connection();
          const bool First = C.Send(Request.data(), Case.SentFirst, 30000);
          FirstSent.arrive_and_wait();
          if (First && C.Send(Request.data() + Case.SentFirst, Case.Total - Case.SentFirst, 30000))
            Replies[I] = Clients[I]->ReceiveReply(60000);
        });
      for (std::thread& T : Senders) T.join();
      int Served = 0;
      for (std::size_t I = 0; I < Clients.size(); ++I) {
        if (Replies[I] == 0)
          ++Served;
        else
          EXPECT_TRUE(Clients[I]->Peer().SeesClose()) << I;  // refused: its connection closed
      }
      EXPECT_GE(Served, Case.Served);
    }
    // What the requests held at once, copies included, stayed within the bound (the sanitizers'
    // realloc always moves a block, so a frame's room held twice while it grows).
    if (kResidentSizeTellsWhatFramesHold)
      EXPECT_LT(PeakRssKb(Loop.Pid()) - Before, (1024 + 48) * 1024);
    ExpectServed();
  }
}

TEST_F(ServerBounds, ConnectionsThatNeverLogInLockNoUserOut) {
  // The defaults: five connections, 32 waiting to log in.
  Loop.MaxConnections = 5;
  Rewrite();
  ASSERT_TRUE(Loop.Start());
  std::vector<std::unique_ptr<TTestClient>> Strangers;
  for (uint32_t I = 0; I < 20; ++I) {
    Strangers.push_back(std::make_unique<TTestClient>(GetEngine(), Loop.EncryptionPassword));
    ASSERT_TRUE(Strangers.back()->Connect(Loop.MainPort));
    EXPECT_EQ(Strangers.back()->ConnectParams(false, 43000, "stranger", I), 0);
  }
  for (int I = 0; I < 20; ++I) {
    Strangers.push_back(std::make_unique<TTestClient>(GetEngine(), Loop.EncryptionPassword));
    ASSERT_TRUE(Strangers.back()->Connect(Loop.MainPort));
  }
  // Every one of MaxConnections users logs in while they stay (each within the client's
  // 30-second timeout; in practice at once), and only the next is refused with 11282.
  std::vector<std::unique_ptr<TDataSession>> Users;
  for (int I = 0; I < 5; ++I) {
    EXPECT_EQ(testing_loopback::ErrorOf([&] { Users.push_back(Loop.Session()); }), 0) << I;
  }
  EXPECT_EQ(testing_loopback::ErrorOf([&] { Loop.Session(); }), PELDAN_REMOTEMAXCONNECT);
  EXPECT_TRUE(Loop.Running());
}

}  // namespace
}  // namespace peldan
