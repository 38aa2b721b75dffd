/*
 * Drives the frame receiver, sender and listener over real loopback sockets, with raw byte frames
 * on one end and the code under test on the other. TLoopback builds one connected pair, and a test
 * then sends well-formed, damaged, late or merged bytes through the client and checks what
 * ReceiveFrame answers on the server end. Calls that would block are put on a std::async thread,
 * whose future must finish before the sockets and buffers it refers to are gone. The last part
 * builds golden frames as fuzz inputs and passes stored and randomly damaged ones to
 * RunFrameFuzzInput, without a socket.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/RequestCodes.h"
#include "engine/server/Socket.h"
#include "engine/server/fuzz/FrameFuzzInput.h"
#include "engine/server/tests/RawPeer.h"
#include "engine/storage/EngineCrypto.h"

namespace peldan {
namespace {

using testing::TRawFrame;
using testing::TRawPeer;
using TClock = std::chrono::steady_clock;

// Repeatable bytes in which nearby 512-byte blocks differ, so a piece that is lost, repeated or
// moved shows up in a comparison. Byte 1 is 7, while byte 513 is 6: 513 * 7 is 3591, whose low
// byte is 7, and 513 >> 9 is 1, so 7 ^ 1 gives 6.
std::vector<uint8_t> Sample(std::size_t N) {
  std::vector<uint8_t> V(N);
  for (std::size_t I = 0; I < N; ++I) V[I] = static_cast<uint8_t>((I * 7) ^ (I >> 9));
  return V;
}

// A listener on a port the system picks, and the server end of one connection to it.
struct TLoopback {
  TSocketListener Listener;
  TSocketConnection Server;
  TRawPeer Client;

  // Connect can come before Accept on one thread because the kernel finishes the handshake in the
  // listen queue. The checks are EXPECT and not ASSERT, since ASSERT returns from its function and
  // a constructor does not allow that.
  explicit TLoopback(TDataEngine& E) : Client(E) {
    EXPECT_TRUE(Listener.Listen("127.0.0.1", 0));
    EXPECT_NE(Listener.Port(), 0);
    EXPECT_TRUE(Client.Connect(Listener.Port()));
    Server = Listener.Accept(5000);
    EXPECT_TRUE(Server.Valid());
  }
};

TEST(SocketTest, HostileFramesFailOnlyTheirConnection) {
  TDataEngine E;
  E.SetSignature("CASESERVER");  // the default digest must still be accepted
  const TEngineDigest Sig = E.SignatureDigest();
  const TEngineDigest Default = E.DefaultSignatureDigest();
  const TEngineDigest Foreign = DigestOfText("SOMEONE ELSE");
  // A valid total is a multiple of 8 from 32 up, and the payload length lies between total - 34
  // and total - 27, which leaves 0 to 7 bytes of padding. A total of 40 thus takes 6 to 13 payload
  // bytes and 14 is refused; a total of 48 takes 14 to 21 and 12 is refused.
  struct TCase {
    const char* Name;
    // The last number in a case, where given, is how many bytes really go out, so a frame can
    // claim 64 and stop at 50.
    TRawFrame Frame;
    TReceiveOutcome Outcome;
  } Cases[] = {
      {"empty frame", {Sig, 32}, ReceiveComplete},
      {"default signature", {Default, 32}, ReceiveComplete},
      {"foreign signature", {Foreign, 32}, ReceiveFailure},
      {"total 0xFFFFFFF8", {Sig, 0xFFFFFFF8, 0, 0, 0, {}, 32}, ReceiveFailure},
      {"total 31", {Sig, 31}, ReceiveFailure},
      {"total 33", {Sig, 33}, ReceiveFailure},
      {"total 36", {Sig, 36}, ReceiveFailure},
      {"total 0", {Sig, 0}, ReceiveFailure},
      {"payload above total - 27", {Sig, 40, 0, 0, 14}, ReceiveFailure},
      {"payload below total - 34", {Sig, 48, 0, 0, 12}, ReceiveFailure},
      {"body cut short", {Sig, 64, 0, 0, 30, std::vector<uint8_t>(30, 1), 50}, ReceiveFailure},
      {"header cut short", {Sig, 32, 0, 0, 0, {}, 10}, ReceiveFailure},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new connection for each case, because a refused frame leaves its stream at no known frame
    // boundary.
    TLoopback L(E);
    TFrameBuffer Frame(E);
    Frame.MaxFrameSize = DefaultMaxLoginFrameSize;
    ASSERT_TRUE(L.Client.SendBytes(C.Frame.Bytes()));
    L.Client.Connection().Shutdown();  // a short frame then meets the end, not the timeout
    TReceiveOptions O;
    O.TimeoutMs = 5000;
    EXPECT_EQ(ReceiveFrame(L.Server, Frame, O), C.Outcome);
    // Holds for the case that claims nearly 4 GiB too: the buffer must not grow to a claimed
    // length before that length has been checked.
    EXPECT_LE(Frame.Capacity(), DefaultMaxLoginFrameSize);
  }
}

TEST(SocketTest, StalledAndSilentPeers) {
  TDataEngine E;
  TReceiveOptions O;
  // Short, because the first two blocks wait it out in full; the third raises it.
  O.TimeoutMs = 300;
  {
    // Nothing at all: a timeout, and the connection stays usable.
    TLoopback L(E);
    TFrameBuffer Frame(E);
    // With no byte read, the stream still stands at a frame boundary, which is why this is a
    // timeout and not a failure, and the ping sent next can be read.
    EXPECT_EQ(ReceiveFrame(L.Server, Frame, O), ReceiveTimeout);
    ASSERT_TRUE(L.Client.SendFrame(REQUEST_PING, {}));
    EXPECT_EQ(ReceiveFrame(L.Server, Frame, O), ReceiveComplete);
    EXPECT_EQ(Frame.Code(), REQUEST_PING);
  }
  {
    // 20 bytes, then silence with the connection open: dropped once the timeout has passed.
    TLoopback L(E);
    TFrameBuffer Frame(E);
    ASSERT_TRUE(L.Client.SendBytes(TRawFrame{E.SignatureDigest(), 64, 0, 0, 0, {}, 20}.Bytes()));
    const auto Start = TClock::now();
    EXPECT_EQ(ReceiveFrame(L.Server, Frame, O), ReceiveFailure);
    const auto Took = TClock::now() - Start;
    // The lower limit sits under the 300 ms timeout to allow for clock and timer rounding. It
    // shows that the receiver waited for the rest and did not fail at the short read.
    EXPECT_GE(Took, std::chrono::milliseconds(250));
    EXPECT_LT(Took, std::chrono::seconds(5));
  }
  {
    // A frame that trickles in, cut inside its lead and inside its body: read whole.
    TLoopback L(E);
    TFrameBuffer Frame(E);
    const std::vector<uint8_t> Bytes = TRawFrame{E.SignatureDigest(), 32, 0, REQUEST_PING}.Bytes();
    ASSERT_EQ(Bytes.size(), 32u);
    // The sender needs its own thread, as this one is inside ReceiveFrame while the pieces arrive.
    // The pauses make it likely that each piece is met by a separate read.
    auto Sender = std::async(std::launch::async, [&] {
      bool Sent = true;
      for (auto [From, To] : {std::pair{0, 10}, {10, 25}, {25, 32}}) {
        Sent = Sent && L.Client.SendBytes({Bytes.begin() + From, Bytes.begin() + To});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return Sent;
    });
    // Well above the 150 ms of pauses, so a slow machine does not turn the trickle into a timeout.
    O.TimeoutMs = 5000;
    EXPECT_EQ(ReceiveFrame(L.Server, Frame, O), ReceiveComplete);
    EXPECT_EQ(Frame.Code(), REQUEST_PING);
    EXPECT_TRUE(Sender.get());
  }
}

// Frames that arrive together, and bytes behind a frame, are read once and kept for the next
// read: none is lost or handed out twice, whichever call asks next.
TEST(SocketTest, BytesReadBeyondAFrameWaitForTheNextRead) {
  TDataEngine E;
  TReceiveOptions O;
  O.TimeoutMs = 5000;
  TLoopback L(E);
  TFrameBuffer Frame(E);
  // Three frames in one write, the middle one with a body larger than one read takes ahead.
  const auto Big = Sample(3 * TSocketConnection::AheadSize);
  std::vector<uint8_t> Bytes;
  // The middle total is header plus body rounded up to a multiple of 8, as the receiver demands.
  for (const TRawFrame& F :
       {TRawFrame{E.SignatureDigest(), 32, 0, REQUEST_PING},
        TRawFrame{E.SignatureDigest(), uint32_t(FrameHeaderSize + Big.size() + 7) / 8 * 8, 0,
                  REQUEST_PUTBLOB, uint32_t(Big.size()), Big},
        TRawFrame{E.SignatureDigest(), 32, 0, REQUEST_PING}}) {
    const auto B = F.Bytes();
    Bytes.insert(Bytes.end(), B.begin(), B.end());
  }
  Bytes.push_back(0x5A);  // a byte that belongs to no frame
  ASSERT_TRUE(L.Client.SendBytes(Bytes));
  for (uint16_t Code : {REQUEST_PING, REQUEST_PUTBLOB, REQUEST_PING}) {
    ASSERT_EQ(ReceiveFrame(L.Server, Frame, O), ReceiveComplete);
    EXPECT_EQ(Frame.Code(), Code);
  }
  // The stray byte, read ahead with the last frame, is still there for the raw calls.
  EXPECT_EQ(L.Server.WaitForData(0), 1);
  uint8_t Byte = 0;
  EXPECT_EQ(L.Server.TryReceive(&Byte, 1), 1);
  EXPECT_EQ(Byte, 0x5A);
  // The stray byte has been handed out once and the connection is still open, so the answer is
  // "nothing yet" and not an end.
  EXPECT_EQ(L.Server.TryReceive(&Byte, 1), TSocketConnection::NothingYet);
  // A frame after that is read as ever.
  ASSERT_TRUE(L.Client.SendFrame(REQUEST_PING, {}));
  EXPECT_EQ(ReceiveFrame(L.Server, Frame, O), ReceiveComplete);
  EXPECT_EQ(Frame.Code(), REQUEST_PING);
}

// Five frames that each nearly fill a quarter of the bound arrive together, every one a doubling
// past its first step before any is whole: four fit whole, the one that does not is refused, and
// what it held goes back at once for the last.
TEST(SocketTest, FramesArrivingTogetherAreTakenAsFarAsTheBoundHoldsThemWhole) {
  TDataEngine E;
  TFrameMemoryBound Bound(2u << 20);
  // 524,280 bytes, so four whole frames take 2,097,120 of the bound's 2,097,152 and leave just 32.
  const uint32_t Total = (512u << 10) - 8;
  const std::vector<uint8_t> Bytes =
      TRawFrame(E.SignatureDigest(), Total, 0, REQUEST_PUTBLOB, Total - FrameHeaderSize).Bytes();
  const std::size_t Head = 100 << 10;  // holds two steps, 128 KiB, and waits for more
  // Held by pointer, since the threads keep raw pointers to the elements while the vectors grow.
  // Outcomes is declared last and so destroyed first: its futures wait for their threads before
  // the buffers, links and bound go.
  std::vector<std::unique_ptr<TLoopback>> Links;
  std::vector<std::unique_ptr<TFrameBuffer>> Frames;
  std::vector<std::future<TReceiveOutcome>> Outcomes;
  for (int I = 0; I < 5; ++I) {
    Links.push_back(std::make_unique<TLoopback>(E));
    Frames.push_back(std::make_unique<TFrameBuffer>(E, &Bound));
    ASSERT_TRUE(Links.back()->Client.Connection().Send(Bytes.data(), Head, 5000));
    Outcomes.push_back(
        std::async(std::launch::async, [L = Links.back().get(), F = Frames.back().get()] {
          TReceiveOptions O;
          O.TimeoutMs = 10000;
          const TReceiveOutcome R = ReceiveFrame(L->Server, *F, O);
          // Without this, sending the rest of a refused frame could wait out its timeout on a peer
          // that no longer reads.
          if (R != ReceiveComplete) L->Server.Shutdown();
          return R;
        }));
  }
  const auto Deadline = TClock::now() + std::chrono::seconds(5);
  // The rest may be sent only once all five hold 128 KiB. Otherwise the room left for each frame,
  // and so which one is refused, would depend on thread timing.
  while (Bound.InUse() < 5 * (128u << 10) && TClock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Bound.InUse(), 5 * (128u << 10));
  // Whole frames keep their room, as requests being served do, while the next ones come.
  const TReceiveOutcome Expected[] = {ReceiveComplete, ReceiveComplete, ReceiveComplete,
                                      ReceiveFailure, ReceiveComplete};
  // One frame is finished before the next is fed, which fixes the order. With three whole and two
  // at 128 KiB, 1,834,984 bytes are in use. Completing the fourth would need 2,228,192, over the
  // bound, so it is refused and its 131,072 go back. The fifth then brings the total to 2,097,120,
  // which fits.
  for (int I = 0; I < 5; ++I) {
    // The result is left unchecked because the refused link may be shut down before its bytes are
    // through.
    Links[I]->Client.Connection().Send(Bytes.data() + Head, Bytes.size() - Head, 5000);
    EXPECT_EQ(+Outcomes[I].get(), +Expected[I]) << I;
  }
  // The refused frame's buffer object still exists here, so its room was given back by the failure
  // and not by its destructor.
  EXPECT_EQ(Bound.InUse(), 4u * Total);
  Frames.clear();
  EXPECT_EQ(Bound.InUse(), 0u);
}

TEST(SocketTest, SendToAPeerThatStopsReadingGivesUp) {
  TDataEngine E;
  TLoopback L(E);
  // Far more than loopback buffers hold; the peer never reads.
  const std::vector<uint8_t> Flood(32 * 1024 * 1024, 7);
  const auto Start = TClock::now();
  // Once the socket buffers on both ends are full no more can be written, and Send must return
  // false instead of blocking on.
  EXPECT_FALSE(L.Server.Send(Flood.data(), Flood.size(), 300));
  EXPECT_LT(TClock::now() - Start, std::chrono::seconds(20));
}

TEST(SocketTest, MegabyteRoundTripWithCipherAndCompression) {
  TDataEngine E;
  // One context for each end, from the same password: the two threads do not share one, and each
  // must decipher what the other enciphered.
  TCryptoContext ClientCipher = MakeFrameCipher(E, "shared secret");
  TCryptoContext ServerCipher = MakeFrameCipher(E, "shared secret");
  TLoopback L(E);
  const auto Payload = Sample(1024 * 1024);
  uint32_t LastProgress = 0;

  // The server echoes the request's parameter back at the level the client announced.
  auto Server = std::async(std::launch::async, [&] {
    TFrameBuffer Frame(E);
    TReceiveOptions O;
    O.TimeoutMs = 10000;
    O.Cipher = &ServerCipher;
    if (ReceiveFrame(L.Server, Frame, O) != ReceiveComplete) return false;
    // Parameter and level are taken out before Reset, because the same buffer then carries the
    // reply.
    const std::vector<uint8_t> Got = Frame.ReadBytes();
    const uint8_t Level = Frame.PeerLevel();
    Frame.Reset();
    Frame.Begin(0);
    Frame.AppendParam(Got.data(), uint32_t(Got.size()));
    Frame.Finish(Level, PeldanEngineVersion, &ServerCipher);
    return SendFrame(L.Server, Frame, 10000);
  });

  TFrameBuffer& Frame = L.Client.Frame();
  Frame.Begin(REQUEST_PUTBLOB);
  Frame.AppendParam(Payload.data(), uint32_t(Payload.size()));
  Frame.Finish(6, PeldanEngineVersion, &ClientCipher);
  // Proves that compression took effect, so the trip does not pass with plain data.
  ASSERT_LT(Frame.FrameLength(), Payload.size());
  ASSERT_TRUE(SendFrame(L.Client.Connection(), Frame, 10000));
  TReceiveOptions O;
  O.TimeoutMs = 10000;
  O.Cipher = &ClientCipher;
  O.Progress = [&](uint32_t Received, uint32_t Total) {
    // LastProgress starts at 0, so the first report must already count some bytes and each later
    // one must count more.
    EXPECT_GT(Received, LastProgress);
    EXPECT_LE(Received, Total);
    LastProgress = Received;
  };
  ASSERT_EQ(ReceiveFrame(L.Client.Connection(), Frame, O), ReceiveComplete);
  EXPECT_TRUE(Server.get());
  EXPECT_EQ(Frame.Code(), 0);
  // The level went from the client's Finish through PeerLevel on the server into the reply.
  EXPECT_EQ(Frame.FrameLevel(), 6);
  EXPECT_EQ(Frame.ReadBytes(), Payload);
  EXPECT_GT(LastProgress, 0u);
  EXPECT_EQ(L.Server.PeerAddress(), "127.0.0.1");
}

TEST(SocketTest, ShutdownFromAnotherThreadWakesBlockedCalls) {
  TDataEngine E;
  TLoopback L(E);
  auto Receiver = std::async(std::launch::async, [&] {
    TFrameBuffer Frame(E);
    TReceiveOptions O;
    // Longer than the 10 seconds waited below, so a result within that time comes from Shutdown
    // and not from the timeout.
    O.TimeoutMs = 30000;
    return ReceiveFrame(L.Server, Frame, O);
  });
  // Gives the other thread time to be blocked in the call before it is woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  L.Server.Shutdown();
  ASSERT_EQ(Receiver.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(Receiver.get(), ReceiveFailure);

  auto Acceptor = std::async(std::launch::async, [&] { return L.Listener.Accept(30000).Valid(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  L.Listener.Shutdown();
  ASSERT_EQ(Acceptor.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(Acceptor.get());
}

TEST(SocketTest, ConnectFailuresAreReported) {
  TSocketListener Closed;
  ASSERT_TRUE(Closed.Listen("127.0.0.1", 0));
  // The system picked this port and it is closed again right after, so the connect below should
  // find no listener there.
  const uint16_t Port = Closed.Port();
  Closed.Close();
  TSocketConnection C;
  EXPECT_FALSE(C.Connect("127.0.0.1", std::to_string(Port), 2000));
  EXPECT_NE(C.LastError(), 0);
  TSocketListener Bad;
  // An IPv4 octet ends at 255, so 300 cannot be parsed as an address.
  EXPECT_FALSE(Bad.Listen("300.1.1.1", 0));
}

// Golden frames as fuzz inputs (flag byte, then the bytes on the wire).
std::vector<std::pair<std::string, std::vector<uint8_t>>> GoldenInputs() {
  static TDataEngine E;
  TCryptoContext Cipher = MakeFrameCipher(E, FrameFuzzPassword);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> Out;
  auto Add = [&](std::string Name, uint8_t Flags, const std::vector<uint8_t>& Wire) {
    std::vector<uint8_t> In{Flags};
    In.insert(In.end(), Wire.begin(), Wire.end());
    Out.emplace_back(std::move(Name), std::move(In));
  };
  // Payload counts the parameter's 4-byte length prefix, so the data is 4 bytes shorter, and below
  // 4 there is no parameter. "total40" passes 9: 5 data bytes plus 4, and 27 + 9 = 36 rounds up to
  // 40.
  auto Build = [&](std::string Name, uint8_t Level, uint32_t Payload, bool Ciphered) {
    TFrameBuffer F(E);
    F.Begin(REQUEST_GETBLOB);
    if (Payload >= 4) {
      const auto Data = Sample(Payload - 4);
      F.AppendParam(Data.data(), uint32_t(Data.size()));
    }
    F.Finish(Level, PeldanEngineVersion, Ciphered ? &Cipher : nullptr);
    Add(std::move(Name), Ciphered ? 1 : 0, {F.Data(), F.Data() + F.FrameLength()});
  };
  Build("empty", 0, 0, false);
  Build("empty_ciphered", 0, 0, true);
  Build("total40", 0, 9, false);
  Build("total40_ciphered", 0, 9, true);
  Build("level6_16", 6, 16, false);
  Build("level6_500", 6, 500, false);
  Build("level6_2000", 6, 2000, false);
  Build("level1_500", 1, 500, false);
  Build("level6_2000_ciphered", 6, 2000, true);
  Build("level9_40000_ciphered", 9, 40000, true);
  TFrameBuffer F(E);
  F.Begin(REQUEST_STARTTRANS);
  // The count must match the number of names appended after it.
  F.AppendU32(2);
  F.AppendText("Loans");
  F.AppendText("Payments");
  F.Finish(0, PeldanEngineVersion, nullptr);
  Add("count", 0, {F.Data(), F.Data() + F.FrameLength()});
  BeginInvalidRequestReply(F, PeldanEngineVersion);
  F.Finish(0, PeldanEngineVersion, nullptr);
  Add("invalid_request_reply", 0, {F.Data(), F.Data() + F.FrameLength()});
  const TEngineDigest Sig = E.SignatureDigest();
  Add("huge_total_login", 2, TRawFrame{Sig, 0xFFFFFFF8, 0, 0, 0, {}, 32}.Bytes());
  Add("total33", 0, TRawFrame{Sig, 33}.Bytes());
  // The frame's own lengths agree; only the count inside is false, claiming 1,073,741,824 items
  // with no item behind it.
  Add("count_0x40000000", 0, [&] {
    std::vector<uint8_t> P;
    const uint32_t Count = 0x40000000;
    testing::AddRawParam(P, &Count, 4);
    return TRawFrame{Sig, RoundUpFrameLength(27 + uint32_t(P.size())), 0, 0, uint32_t(P.size()), P}
        .Bytes();
  }());
  // 256 KiB of zeros pack into a small frame, so the size on the wire says little about the size
  // after expansion.
  const std::vector<uint8_t> Zeros(256 * 1024, 0);
  const auto Bomb = E.CompressBuffer(Zeros.data(), uint32_t(Zeros.size()), 9);
  Add("bomb_login", 2,
      TRawFrame{Sig, RoundUpFrameLength(27 + uint32_t(Bomb.size())), 9, 0, uint32_t(Bomb.size()),
                Bomb}
          .Bytes());
  return Out;
}

// The fuzzer's corpus through the same path the fuzzer drives. TESSARY_WRITE_FRAME_CORPUS=1
// writes the golden frames into it first.
TEST(SocketTest, FrameFuzzCorpusReplays) {
  namespace fs = std::filesystem;
  const fs::path Corpus = FRAME_FUZZ_CORPUS;
  // Any value switches writing on, even "0". Files of the same name are overwritten and other
  // corpus files stay.
  if (std::getenv("TESSARY_WRITE_FRAME_CORPUS")) {
    fs::create_directories(Corpus);
    for (const auto& [Name, Bytes] : GoldenInputs())
      std::ofstream(Corpus / Name, std::ios::binary)
          .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
  }
  ASSERT_TRUE(fs::is_directory(Corpus));
  int Files = 0, Complete = 0;
  for (const auto& Entry : fs::directory_iterator(Corpus)) {
    std::ifstream In(Entry.path(), std::ios::binary);
    const std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), {});
    Complete += RunFrameFuzzInput(Bytes.data(), Bytes.size()) == ReceiveComplete;
    ++Files;
  }
  // Lower limits, not exact counts, so the corpus can grow, yet an empty or wholly rejected one
  // does not pass.
  EXPECT_GE(Files, 8);
  EXPECT_GE(Complete, 4);
}

// Bounded random damage of golden frames: every outcome is an answer, never a crash.
TEST(SocketTest, MutatedFramesNeverCrash) {
  TDataEngine E;
  TCryptoContext Cipher = MakeFrameCipher(E, FrameFuzzPassword);
  std::vector<std::vector<uint8_t>> Seeds;
  for (uint8_t Level : {0, 6}) {
    for (bool Ciphered : {false, true}) {
      TFrameBuffer F(E);
      F.Begin(REQUEST_STARTTRANS);
      F.AppendU32(3);
      for (const char* Name : {"Loans", "Payments", "Cases"}) F.AppendText(Name);
      const auto Blob = Sample(3000);
      F.AppendParam(Blob.data(), uint32_t(Blob.size()));
      F.Finish(Level, PeldanEngineVersion, Ciphered ? &Cipher : nullptr);
      std::vector<uint8_t> Input{uint8_t(Ciphered ? 1 : 0)};
      Input.insert(Input.end(), F.Data(), F.Data() + F.FrameLength());
      // Each seed must be read whole before it is damaged; otherwise the rounds would start from
      // frames that are refused anyway.
      ASSERT_EQ(RunFrameFuzzInput(Input.data(), Input.size()), ReceiveComplete);
      Seeds.push_back(Input);
    }
  }
  // Text that is not a number gives 0 from atoi, and then no round runs.
  const int Rounds = std::getenv("TESSARY_FRAME_FUZZ_ROUNDS")
                         ? std::atoi(std::getenv("TESSARY_FRAME_FUZZ_ROUNDS"))
                         : 400;
  // A fixed start makes every run produce the same inputs, so a crash can be repeated. The
  // unsigned product wraps, which is well defined.
  uint32_t State = 12345;
  auto Next = [&] { return State = State * 1103515245u + 12345u; };
  for (int R = 0; R < Rounds; ++R) {
    std::vector<uint8_t> In = Seeds[Next() % Seeds.size()];
    const int Flips = 1 + Next() % 4;
    // Indexes start at 1, so the flag byte keeps its value. The XOR value is 1 to 255, so no
    // single flip leaves its byte unchanged.
    for (int I = 0; I < Flips; ++I) In[1 + Next() % (In.size() - 1)] ^= uint8_t(1 + Next() % 255);
    // About one input in four is cut to between 1 byte and its full length, so the flag byte
    // remains.
    if (Next() % 4 == 0) In.resize(1 + Next() % In.size());
    RunFrameFuzzInput(In.data(), In.size());
  }
}

}  // namespace
}  // namespace peldan
