/*
 * Checks the wire format of frames in memory, with no socket. One TFrameBuffer builds a frame with
 * Begin, the Append calls and Finish; its bytes are copied into a second buffer, where Process
 * undoes cipher and compression, and the Read calls must then take the parameters in the order
 * they were appended. Malformed frames are put together by hand through TRawFrame instead, because
 * Finish writes consistent lengths. The remaining tests cover how buffers grow, the memory bound
 * they share, error replies and the table of request names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/server/Frame.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/tests/RawPeer.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan {
namespace {

using testing::AddRawParam;
using testing::TRawFrame;
using testing_files::ErrorCodeOf;

// Compressible bytes, so a compressed frame is visibly smaller.
std::vector<uint8_t> Sample(std::size_t N) {
  // The index runs 0 to 6, so the literal's closing zero is not used. Adding I / 512 shifts the
  // letters by one every 512 bytes, so a block that lands in the wrong place does not compare
  // equal.
  std::vector<uint8_t> V(N);
  for (std::size_t I = 0; I < N; ++I) V[I] = static_cast<uint8_t>("frames "[I % 7] + (I / 512));
  return V;
}

// Copies a finished frame into a receiving buffer as the socket layer would, and processes it.
void Deliver(const TFrameBuffer& From, TFrameBuffer& To, TCryptoContext* Cipher = nullptr) {
  // Reserve has to come first, as it supplies the destination. It gives nullptr when a shared
  // bound refuses the room, so callers pass frames whose wire bytes fit.
  std::memcpy(To.Reserve(From.FrameLength()), From.Data(), From.FrameLength());
  // The cipher must match the one given to Finish, nullptr for a plain frame. Errors in the
  // payload's length or its compressed stream surface here, before a parameter is read.
  To.Process(Cipher);
}

// Delivers hand-made bytes without a cipher, so the tests can set lengths that disagree with each
// other.
void DeliverRaw(const std::vector<uint8_t>& Bytes, TFrameBuffer& To) {
  std::memcpy(To.Reserve(static_cast<uint32_t>(Bytes.size())), Bytes.data(), Bytes.size());
  To.Process(nullptr);
}

TEST(FrameTest, EmptyRequestAndCipherSpan) {
  TDataEngine E;
  TCryptoContext Cipher = MakeFrameCipher(E, "secret");
  // Payload 0 gives Total 32 and one cipher block (20-27); payload 9 gives Total 40 and two
  // blocks (20-35). The last 4 bytes stay plain either way.
  for (uint32_t ParamBytes : {0u, 5u}) {
    // Both buffers get identical content, so a difference between them can come only from the
    // cipher.
    TFrameBuffer Plain(E), Ciphered(E);
    for (TFrameBuffer* F : {&Plain, &Ciphered}) {
      F->Begin(REQUEST_PING);
      if (ParamBytes) F->AppendParam("abcde", ParamBytes);
    }
    Plain.Finish(0, PeldanEngineVersion, nullptr);
    Ciphered.Finish(0, PeldanEngineVersion, &Cipher);
    const uint32_t Total = ParamBytes ? 40 : 32;
    ASSERT_EQ(Plain.FrameLength(), Total);
    ASSERT_EQ(Ciphered.FrameLength(), Total);
    // A parameter is preceded by its 4-byte length, hence 4 + 5 = 9. An empty request has no
    // payload at all.
    EXPECT_EQ(uint32_t(Plain.Header().PayloadLength), ParamBytes ? 9u : 0u);
    // Bytes 0 to 19 stay readable without the key. The compression byte at offset 20 is the first
    // one enciphered.
    EXPECT_EQ(std::memcmp(Plain.Data(), Ciphered.Data(), 20), 0);
    // Total - 24 is what remains without the 20 plain bytes in front and the 4 behind: 8 bytes for
    // 32, 16 for 40.
    EXPECT_NE(std::memcmp(Plain.Data() + 20, Ciphered.Data() + 20, Total - 24), 0);
    // Each enciphered block differs from its plain form (chained from a zero vector).
    for (uint32_t Block = 20; Block + 8 <= Total; Block += 8)
      EXPECT_NE(std::memcmp(Plain.Data() + Block, Ciphered.Data() + Block, 8), 0) << Block;
    EXPECT_EQ(std::memcmp(Plain.Data() + Total - 4, Ciphered.Data() + Total - 4, 4), 0);
    // The padding is zeroed, not left over from earlier buffer content. With Total 40 and payload
    // 9 it is bytes 36 to 39.
    for (uint32_t I = FrameHeaderSize + uint32_t(Plain.Header().PayloadLength); I < Total; ++I)
      EXPECT_EQ(Plain.Data()[I], 0) << "pad byte " << I;

    TFrameBuffer In(E);
    Deliver(Ciphered, In, &Cipher);
    EXPECT_EQ(In.Code(), REQUEST_PING);
    // Processing drops the padding from the header's total: a frame of 40 with payload 9 then says
    // 36.
    EXPECT_EQ(uint32_t(In.Header().TotalLength),
              FrameHeaderSize + uint32_t(In.Header().PayloadLength));
  }
}

TEST(FrameTest, CompressionByteByLevelPeerAndPayload) {
  TDataEngine E;
  // The rows sit on the boundaries. At level 6 towards a 43000 peer, payload 16 gives 60, 17 to
  // 1024 give 61, and from 1025 the byte is the bare level. Peers 41000 and 0 get the bare level
  // even for 16 bytes, while 41100 already gets the two-digit form.
  struct TCase {
    uint8_t Level;
    int64_t PeerVersion;
    uint32_t Payload;
    uint8_t Byte;
  } Cases[] = {
      {6, 43000, 16, 60},  {6, 43000, 17, 61},  {6, 43000, 500, 61}, {6, 43000, 1024, 61},
      {6, 43000, 1025, 6}, {6, 43000, 2000, 6}, {1, 43000, 500, 1},  {6, 41000, 16, 6},
      {6, 41000, 500, 6},  {0, 43000, 2000, 0}, {6, 0, 16, 6},       {9, 41100, 10, 90},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(::testing::Message() << int(C.Level) << " " << C.PeerVersion << " " << C.Payload);
    // The parameter's length prefix takes 4 bytes of the payload, so 12 sample bytes make the
    // boundary case of 16.
    const auto Data = Sample(C.Payload - 4);
    TFrameBuffer Out(E), In(E);
    Out.Begin(REQUEST_GETBLOB);
    Out.AppendParam(Data.data(), static_cast<uint32_t>(Data.size()));
    Out.Finish(C.Level, C.PeerVersion, nullptr);
    EXPECT_EQ(Out.Data()[20], C.Byte);
    Deliver(Out, In);
    EXPECT_EQ(In.FrameLevel(), FrameLevelOf(C.Byte));
    // The receiver learns the sender's level even from a short frame: byte 61 still announces 6.
    EXPECT_EQ(In.PeerLevel(), C.Level);
    // After Process the header gives the inflated size, also for frames that travelled compressed.
    EXPECT_EQ(uint32_t(In.Header().PayloadLength), C.Payload);
    EXPECT_EQ(In.ReadBytes(), Data);
    EXPECT_EQ(In.BytesLeft(), 0u);
  }
}

TEST(FrameTest, ServerAnswersWithTheLevelTheClientAnnounced) {
  TDataEngine E;
  // A client at level 6 sends byte 61 for a short payload; the server's reply then follows the
  // level-6 rules. Byte 5 makes the level 5.
  for (auto [Byte, Level] : {std::pair<uint8_t, uint8_t>{61, 6}, {5, 5}, {60, 6}, {0, 0}}) {
    EXPECT_EQ(PeerLevelOf(Byte), Level) << int(Byte);
    TFrameBuffer Reply(E);
    Reply.Begin(0);
    // With the length prefix this is a payload of 2000, above the 1024 boundary, so the reply's
    // byte is the level itself and can be compared directly.
    const auto Data = Sample(1996);
    Reply.AppendParam(Data.data(), 1996);
    Reply.Finish(PeerLevelOf(Byte), PeldanEngineVersion, nullptr);
    EXPECT_EQ(Reply.Data()[20], Level);
  }
}

TEST(FrameTest, TypedParametersRoundTrip) {
  TDataEngine E;
  TFrameBuffer Out(E), In(E);
  uint8_t Definition[FrameDefinitionSize];
  for (uint32_t I = 0; I < FrameDefinitionSize; ++I) Definition[I] = static_cast<uint8_t>(I * 3);
  // 254 plain bytes then a double-byte character: cut before the character, not through it.
  const std::string Long = std::string(254, 'a') + "\x82\xA0" + "tail";
  Out.Begin(REQUEST_LOGIN);
  Out.AppendU8(200);
  Out.AppendU16(54321);
  Out.AppendU32(0xDEADBEEF);
  Out.AppendI32(-5);
  Out.AppendI64(-1234567890123LL);
  Out.AppendBool(true);
  Out.AppendText("user");
  Out.AppendText(Long);
  Out.AppendVersion(43000);
  Out.AppendHandle(77);
  Out.AppendDefinition(Definition);
  Out.AppendDouble(45000.25);
  // An empty text still occupies a parameter of length 0. As the last one, it shows that reading
  // it succeeds while the next read finds nothing left.
  Out.AppendText("");
  Out.Finish(0, PeldanEngineVersion, nullptr);
  Deliver(Out, In);
  EXPECT_EQ(In.ReadU8(), 200);
  EXPECT_EQ(In.ReadU16(), 54321);
  EXPECT_EQ(In.ReadU32(), 0xDEADBEEFu);
  EXPECT_EQ(In.ReadI32(), -5);
  EXPECT_EQ(In.ReadI64(), -1234567890123LL);
  EXPECT_TRUE(In.ReadBool());
  EXPECT_EQ(In.ReadText(), "user");
  // One more byte would have kept \x82 without its second half.
  EXPECT_EQ(In.ReadText(), std::string(254, 'a'));
  EXPECT_EQ(In.ReadVersion(), 43000);
  EXPECT_EQ(In.ReadHandle(), 77u);
  uint8_t Back[FrameDefinitionSize];
  In.ReadDefinition(Back);
  EXPECT_EQ(std::memcmp(Back, Definition, FrameDefinitionSize), 0);
  // 45000.25 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(In.ReadDouble(), 45000.25);
  EXPECT_EQ(In.ReadText(), "");
  EXPECT_EQ(ErrorCodeOf([&] { In.ReadU8(); }), PELDAN_UNCOMPRESS);
}

TEST(FrameTest, ParameterBounds) {
  TDataEngine E;
  TFrameBuffer In(E);
  const TEngineDigest Sig = E.SignatureDigest();
  // One parameter whose length ends exactly at the payload's end, then the same length plus one.
  for (uint32_t Extra : {0u, 1u}) {
    std::vector<uint8_t> Payload;
    AddRawParam(Payload, "xyz", 3);
    const uint32_t Announced = 3 + Extra;
    // Overwrites the length prefix only; the payload stays 7 bytes. With Extra 1 the prefix claims
    // 4 bytes where 3 follow. The frame's own lengths still agree, so the error comes from the
    // read and not from the delivery.
    std::memcpy(Payload.data(), &Announced, 4);
    const uint32_t P = static_cast<uint32_t>(Payload.size());
    DeliverRaw(TRawFrame{Sig, RoundUpFrameLength(27 + P), 0, 0, P, Payload}.Bytes(), In);
    uint8_t Dest[8];
    if (Extra == 0)
      EXPECT_EQ(In.ReadParam(Dest, sizeof(Dest)), 3u);
    else
      EXPECT_EQ(ErrorCodeOf([&] { In.ReadParam(Dest, sizeof(Dest)); }), PELDAN_UNCOMPRESS);
  }
  // A parameter longer than its destination, a fixed-width value of the wrong width, a text
  // longer than allowed: refused without touching the destination's neighbours.
  std::vector<uint8_t> Payload;
  AddRawParam(Payload, "0123456789", 10);
  const uint32_t P = static_cast<uint32_t>(Payload.size());
  const auto Bytes = TRawFrame{Sig, RoundUpFrameLength(27 + P), 0, 0, P, Payload}.Bytes();
  // Guard lies directly behind Dest, so a copy that ran past four bytes would change Guard[0].
  struct {
    uint8_t Dest[4];
    uint8_t Guard[4];
  } Target{{}, {9, 9, 9, 9}};
  DeliverRaw(Bytes, In);
  EXPECT_EQ(ErrorCodeOf([&] { In.ReadParam(Target.Dest, 4); }), PELDAN_UNCOMPRESS);
  EXPECT_EQ(Target.Guard[0], 9);
  for (const std::function<void()>& Read : std::vector<std::function<void()>>{
           [&] { In.ReadI64(); }, [&] { In.ReadText(5); }, [&] { In.ReadCount(1); }}) {
    // Delivering again puts the read position back at the first parameter, so one refused read
    // cannot influence the next.
    DeliverRaw(Bytes, In);
    EXPECT_EQ(ErrorCodeOf(Read), PELDAN_UNCOMPRESS);
  }
  DeliverRaw(Bytes, In);
  // The limit is inclusive: ten characters pass a limit of 10.
  EXPECT_EQ(In.ReadText(10), "0123456789");
}

TEST(FrameTest, CountsBoundedByTheFrame) {
  TDataEngine E;
  TFrameBuffer Out(E), In(E);
  // 0x40000000 names claimed in a 100-byte frame: refused before anything is sized by it.
  Out.Begin(REQUEST_STARTTRANS);
  Out.AppendU32(0x40000000);
  Out.AppendText("name");
  Out.AppendText(std::string(50, 'n'));
  Out.Finish(0, PeldanEngineVersion, nullptr);
  // 27 header bytes plus parameters of 8, 8 and 54 make 97, rounded up to 104.
  ASSERT_LE(Out.FrameLength(), 104u);
  Deliver(Out, In);
  // A name needs at least its 4-byte length, so the 62 bytes left after the count could hold 15
  // names at most. The error differs from that of a bad parameter length.
  EXPECT_EQ(ErrorCodeOf([&] { In.ReadCount(4); }), PELDAN_REMOTEINVREQUEST);
  EXPECT_LE(In.Capacity(), FrameBufferStep);
  // Two names do fit.
  Out.Begin(REQUEST_STARTTRANS);
  Out.AppendU32(2);
  Out.AppendText("a");
  Out.AppendText("b");
  Out.Finish(0, PeldanEngineVersion, nullptr);
  Deliver(Out, In);
  // Two names need at least 8 bytes and 10 are left.
  EXPECT_EQ(In.ReadCount(4), 2u);
  EXPECT_EQ(In.ReadText(), "a");
  EXPECT_EQ(In.ReadText(), "b");
}

TEST(FrameTest, DamagedFramesRaise15002) {
  TDataEngine E;
  TFrameBuffer In(E);
  // Must be set before the deliveries, since the limit also applies to what a payload inflates to.
  In.MaxFrameSize = DefaultMaxLoginFrameSize;
  const TEngineDigest Sig = E.SignatureDigest();
  // 1 KB of zlib stream that inflates to about 1 MB, far past the 64 KiB limit.
  const std::vector<uint8_t> Zeros(1024 * 1024, 0);
  const std::vector<uint8_t> Bomb = E.CompressBuffer(Zeros.data(), uint32_t(Zeros.size()), 9);
  // The compressed form has to be well below the limit, or the frame could be refused for its own
  // size and the inflation would go untested.
  ASSERT_LE(Bomb.size(), 1100u);
  const uint32_t BombTotal = RoundUpFrameLength(27 + uint32_t(Bomb.size()));
  const std::vector<uint8_t> Garbage(40, 0xAB);
  // Rounding to 8 lets Total 40 carry payloads of 6 to 13 and Total 48 those of 14 to 21, so 14
  // and 12 fall just outside. 0xFFFFFFF0 + 27 wraps to 11 in 32 bits, so a check by plain addition
  // would let it through. The garbage frame has correct lengths (67 rounded to 72), leaving only
  // its stream wrong.
  struct TCase {
    const char* Name;
    TRawFrame Frame;
  } Cases[] = {
      {"inflates past the limit", {Sig, BombTotal, 9, 0, uint32_t(Bomb.size()), Bomb}},
      {"not a zlib stream", {Sig, 72, 1, 0, 40, Garbage}},
      {"payload above Total - 27", {Sig, 40, 0, 0, 14}},
      {"payload below Total - 34", {Sig, 48, 0, 0, 12}},
      {"payload far past the frame", {Sig, 32, 0, 0, 0xFFFFFFF0}},
  };
  // All cases go through the same buffer, so a refused frame must leave it usable for the next.
  for (const TCase& C : Cases) {
    EXPECT_EQ(ErrorCodeOf([&] { DeliverRaw(C.Frame.Bytes(), In); }), PELDAN_UNCOMPRESS) << C.Name;
    EXPECT_LE(In.Capacity(), DefaultMaxLoginFrameSize + FrameBufferStep) << C.Name;
  }
}

// Received frames hold their bytes, then their inflated payloads, against one bound that every
// connection shares; each gives back what it held when it is reset or goes.
TEST(FrameTest, ReceivedFramesShareOneMemoryBound) {
  TDataEngine E;
  // Declared before the buffers that point to it, so it outlives them and can take back their
  // share.
  TFrameMemoryBound Bound(1u << 20);
  TFrameBuffer Out(E);
  Out.Begin(REQUEST_PUTBLOB);
  // One inflated payload of 600 KiB fits into the 1 MiB bound, two do not.
  const auto Big = Sample(600 * 1024);
  Out.AppendParam(Big.data(), uint32_t(Big.size()));
  Out.Finish(9, PeldanEngineVersion, nullptr);
  ASSERT_LT(Out.FrameLength(), 64u * 1024);

  auto A = std::make_unique<TFrameBuffer>(E, &Bound);
  TFrameBuffer B(E, &Bound);
  Deliver(Out, *A);
  EXPECT_EQ(A->ReadBytes(), Big);
  const uint64_t Held = Bound.InUse();
  EXPECT_GE(Held, Big.size());
  // Leaves room for the second frame's wire bytes, so the refusal below can only come from
  // inflating it.
  EXPECT_LT(Held, Bound.Limit() - Out.FrameLength());
  // The same frame fits as it arrives, but not inflated beside the first.
  EXPECT_EQ(ErrorCodeOf([&] { Deliver(Out, B); }), PELDAN_UNCOMPRESS);
  // A failed Process does not release the received bytes; they count against the bound until
  // Reset.
  EXPECT_EQ(Bound.InUse(), Held + Out.FrameLength());
  B.Reset();
  EXPECT_EQ(Bound.InUse(), Held);
  // A frame larger than all of the bound is never taken in.
  EXPECT_EQ(B.Reserve(Bound.Limit() + 8), nullptr);
  EXPECT_EQ(Bound.InUse(), Held);
  A.reset();
  EXPECT_EQ(Bound.InUse(), 0u);
  // With the first buffer gone, the frame refused before now fits, in the same buffer.
  Deliver(Out, B);
  EXPECT_EQ(B.ReadBytes(), Big);
  B.Reset();
  EXPECT_EQ(Bound.InUse(), 0u);
}

// A frame being received holds only the room the bound has granted, and its bytes stay as the
// room grows: each step's bytes are still there when the frame is complete.
TEST(FrameTest, RoomOfAFrameBeingReceivedGrowsAsTheBoundGrantsIt) {
  TDataEngine E;
  TFrameMemoryBound Bound(64u << 20);
  TFrameBuffer F(E, &Bound);
  for (const uint32_t Total : {3u << 20, (3u << 20) - 100 * 1024}) {
    SCOPED_TRACE(Total);
    // The second argument is the room granted at first; the full total is not charged yet.
    uint8_t* Data = F.Reserve(Total, FrameBufferStep);
    ASSERT_NE(Data, nullptr);
    EXPECT_EQ(Bound.InUse(), FrameBufferStep);
    EXPECT_EQ(F.Reserved(), FrameBufferStep);
    uint32_t Got = 0;
    for (uint32_t Room = FrameBufferStep;;) {
      // Got carries on from the previous step and earlier bytes are not written again, so they
      // survive only if Extend keeps them.
      for (; Got < Room; ++Got) Data[Got] = static_cast<uint8_t>(Got * 7 + Got / 4096);
      if (Room == Total) break;
      Room = std::min(Total, Room * 2);
      // The pointer is taken anew because growing may move the bytes.
      Data = F.Extend(Room);
      ASSERT_NE(Data, nullptr);
      EXPECT_EQ(Bound.InUse(), Room);
      // The buffer may round its room up, but by less than one step.
      EXPECT_LT(F.Reserved(), std::size_t{Room} + FrameBufferStep) << Room;
    }
    uint32_t Kept = 0;
    while (Kept < Total && Data[Kept] == static_cast<uint8_t>(Kept * 7 + Kept / 4096)) ++Kept;
    // Kept stops at the first wrong byte, so a failure shows where the content was lost.
    EXPECT_EQ(Kept, Total);
    F.Reset();
    EXPECT_EQ(Bound.InUse(), 0u);
  }
}

TEST(FrameTest, BufferGrowsInStepsAndIsCutBack) {
  TDataEngine E;
  TFrameBuffer F(E);
  EXPECT_EQ(F.Capacity(), FrameBufferStep);
  F.Begin(REQUEST_PUTBLOB);
  const auto Big = Sample(1000000);
  F.AppendParam(Big.data(), uint32_t(Big.size()));
  EXPECT_EQ(F.Capacity() % FrameBufferStep, 0u);
  // 1000000 data bytes, 4 for the length and 27 for the header.
  EXPECT_GE(F.Capacity(), 1000031u);
  F.Finish(0, PeldanEngineVersion, nullptr);
  F.Reset();
  EXPECT_EQ(F.Capacity(), FrameBufferStep);
}

TEST(FrameTest, ErrorReplies) {
  TDataEngine E;
  TFrameBuffer Reply(E), In(E);
  // Called on the spot to keep the raised error as an exception_ptr, which outlives the handler
  // and can be sent again for each peer version.
  auto EngineError = [&] {
    try {
      E.RaiseError(PELDAN_KEYVIOL, {.User = "kato",
                                    .Database = "Cases",
                                    .Table = "/srv/db/Loans.dat",
                                    .Index = "ByDate",
                                    .Line = 3,
                                    .Column = 14});
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr{};
  }();
  struct TRaised {
    uint16_t Code = 0;
    std::string Server, User, Table, Index, Message;
    uint32_t Line = 0, Column = 0;
  };
  // Builds the reply, delivers it and lets CheckResponseError raise it again on the client's side.
  // If nothing is raised, Code stays 0 and the caller's comparison fails.
  auto RoundTrip = [&](std::exception_ptr Error, int64_t Version) {
    BeginErrorReply(Reply, Error, Version);
    Reply.Finish(0, Version, nullptr);
    Deliver(Reply, In);
    TRaised R;
    try {
      CheckResponseError(In, "CaseServer", Version);
    } catch (const EPELDANEngineError& X) {
      R = {X.ErrorCode,  X.ErrorServer,  X.ErrorUser, X.ErrorTable,
           X.ErrorIndex, X.ErrorMessage, X.ErrorLine, X.ErrorColumn};
    }
    // Nothing may be left over, which shows that writer and reader agree on the fields for this
    // version.
    EXPECT_EQ(In.BytesLeft(), 0u);
    return R;
  };
  TRaised R = RoundTrip(EngineError, PeldanEngineVersion);
  EXPECT_EQ(R.Code, PELDAN_KEYVIOL);
  // The name is the one the client passed in; the raised error did not set a server.
  EXPECT_EQ(R.Server, "CaseServer");
  EXPECT_EQ(R.User, "kato");
  EXPECT_EQ(R.Table, "Loans");  // no folder, no table-file extension
  EXPECT_EQ(R.Index, "ByDate");
  EXPECT_EQ(R.Line, 3u);
  EXPECT_EQ(R.Column, 14u);
  // A 4.08 peer neither gets nor reads line and column.
  R = RoundTrip(EngineError, 40800);
  EXPECT_EQ(R.Code, PELDAN_KEYVIOL);
  EXPECT_EQ(R.Line, 0u);

  // An exception foreign to the engine travels under a general code, with its text kept inside the
  // message.
  R = RoundTrip(std::make_exception_ptr(std::runtime_error("disk on fire")), PeldanEngineVersion);
  EXPECT_EQ(R.Code, PELDAN_REMOTEUNKNOWN);
  EXPECT_EQ(R.User, "");
  EXPECT_NE(R.Message.find("disk on fire"), std::string::npos);

  BeginInvalidRequestReply(Reply, PeldanEngineVersion);
  Reply.Finish(0, PeldanEngineVersion, nullptr);
  Deliver(Reply, In);
  EXPECT_EQ(In.Code(), PELDAN_REMOTEINVREQUEST);
  // Read by hand to pin the layout itself: eight empty texts, then line and column as zeros.
  for (int I = 0; I < 8; ++I) EXPECT_EQ(In.ReadText(), "");
  EXPECT_EQ(In.ReadU32(), 0u);
  EXPECT_EQ(In.ReadU32(), 0u);
  EXPECT_EQ(In.BytesLeft(), 0u);
}

TEST(FrameTest, RequestNames) {
  EXPECT_EQ(RequestCodeCount, 153);
  EXPECT_EQ(GetRequestName(REQUEST_CONNECTPARAMS), "REQUEST_CONNECTPARAMS");
  EXPECT_EQ(GetRequestName(131), "REQUEST_BACKUP");
  EXPECT_EQ(GetRequestName(1181), "REQUEST_GETADMINTHREADCACHESIZE");
  EXPECT_EQ(GetRequestName(1360), "REQUEST_DELETERECORDBLOCK");
  for (uint16_t Unnamed : {uint16_t{2}, uint16_t{840}, uint16_t{1361}, uint16_t{65535}})
    EXPECT_EQ(GetRequestName(Unnamed), "") << Unnamed;
  int Named = 0;
  // The counter is wider than a code because a uint16_t would wrap at 65535 and the loop would not
  // end. Going through all codes also catches a name given to a wrong number.
  for (uint32_t C = 0; C <= 65535; ++C) Named += !GetRequestName(uint16_t(C)).empty();
  EXPECT_EQ(Named, 153);
}

}  // namespace
}  // namespace peldan
