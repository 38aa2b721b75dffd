#pragma once
// The frame both ends of a remote connection exchange: a 27-byte header and length-prefixed
// parameters, optionally compressed and enciphered. One TFrameBuffer serves for building a frame
// and for taking a received one apart; the client and the server use the same code.

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/DataEngine.h"

namespace peldan {

#pragma pack(push, 1)
struct TFrameHeader {
  uint8_t Signature[16];
  uint32_t TotalLength;  // whole frame as sent, a multiple of 8
  uint8_t Compression;   // level c, or c + 10 x the connection's level when they differ
  uint16_t Code;         // request code, or the result code of a reply
  uint32_t PayloadLength;
};
#pragma pack(pop)
static_assert(sizeof(TFrameHeader) == 27);

inline constexpr uint32_t FrameHeaderSize = sizeof(TFrameHeader);
// Bytes 0-19 (digest and length) stay plain so the receiver can check and size a frame.
inline constexpr uint32_t FrameCipherOffset = 20;
inline constexpr uint32_t MinFrameSize = 32;
inline constexpr uint32_t FrameBufferStep = 65536;
// The most one socket call moves.
inline constexpr uint32_t FrameChunkSize = 65536;
inline constexpr uint32_t DefaultMaxFrameSize = 256u * 1024 * 1024;
inline constexpr uint32_t DefaultMaxLoginFrameSize = 64u * 1024;
// Field and index definitions travel as their stored records.
inline constexpr uint32_t FrameDefinitionSize = 768;

// RoundUp(x, 8); x + 7 must not overflow (callers keep payloads below 4 GB - 34).
constexpr uint32_t RoundUpFrameLength(uint32_t X) {
  return (X + 7) & ~uint32_t{7};
}

// The level a payload of PayloadBytes goes out at on a connection of level Level to a peer of
// PeerVersion (0 while the peer's version is not known).
uint8_t ChooseFrameLevel(uint8_t Level, int64_t PeerVersion, uint32_t PayloadBytes);
// The header byte for a frame compressed at FrameLevel on a connection of level Level.
constexpr uint8_t CompressionByte(uint8_t FrameLevel, uint8_t Level) {
  return FrameLevel == Level ? FrameLevel : static_cast<uint8_t>(FrameLevel + 10 * Level);
}
// What a received compression byte says: the frame's own level and the sender's connection
// level (which a server answers with).
constexpr uint8_t FrameLevelOf(uint8_t Byte) {
  return Byte <= 9 ? Byte : Byte % 10;
}
constexpr uint8_t PeerLevelOf(uint8_t Byte) {
  return Byte <= 9 ? Byte : Byte / 10 > 9 ? 9 : static_cast<uint8_t>(Byte / 10);
}

// A frame cipher context keyed from a password's MD5 digest through the engine's cipher service.
TCryptoContext MakeFrameCipher(TDataEngine& Engine, std::string_view Password);

// The memory that received frames hold at once over every connection of a server: a frame
// takes room as its bytes arrive, and then for its decompressed payload, only while they fit.
// The first step of a frame (FrameBufferStep bytes, which every buffer keeps anyway) is always
// taken, so large frames pending never turn away logins, pings and ordinary requests. A frame
// reserves no room, in address space or commit, that the bound has not granted, and a large
// frame's bytes are not copied while it is received, so what the bound counts is what frames hold.
class TFrameMemoryBound {
 public:
  explicit TFrameMemoryBound(uint64_t Limit) : FLimit(Limit) {}
  bool Take(uint64_t Bytes);
  void TakeAlways(uint64_t Bytes) { FInUse.fetch_add(Bytes); }
  void Give(uint64_t Bytes) { FInUse.fetch_sub(Bytes); }
  uint64_t Limit() const { return FLimit; }
  uint64_t InUse() const { return FInUse.load(); }
  uint64_t Free() const {
    const uint64_t Used = FInUse.load();
    return Used < FLimit ? FLimit - Used : 0;
  }

 private:
  const uint64_t FLimit;
  std::atomic<uint64_t> FInUse{0};
};

// The bytes of one frame buffer. Room is not written before bytes are: a large block takes
// memory from the system only as far as they reach.
class TFrameBytes {
 public:
  explicit TFrameBytes(std::size_t Size = 0) { Resize(Size); }
  ~TFrameBytes() { Free(); }
  TFrameBytes(const TFrameBytes&) = delete;
  TFrameBytes& operator=(const TFrameBytes&) = delete;
  // Keeps the bytes. Room is taken ahead in doublings, so a buffer built up piece by piece is
  // copied about once, as a vector's would be. std::bad_alloc when the system refuses.
  void Resize(std::size_t Size);
  // Room for exactly Capacity bytes, keeping the bytes held: a large block grows in place or has
  // its pages moved, never copied. std::bad_alloc when the system refuses.
  void Reach(std::size_t Capacity);
  // Drops the bytes and the room past the first Size bytes.
  void Trim(std::size_t Size);
  void swap(TFrameBytes& Other) noexcept;
  uint8_t* data() { return FBytes; }
  const uint8_t* data() const { return FBytes; }
  std::size_t size() const { return FSize; }
  std::size_t capacity() const { return FCapacity; }

 private:
  void Free();
  uint8_t* FBytes = nullptr;
  std::size_t FSize = 0;
  std::size_t FCapacity = 0;
};

class TFrameBuffer {
 public:
  explicit TFrameBuffer(TDataEngine& Engine, TFrameMemoryBound* Bound = nullptr);
  ~TFrameBuffer();
  TFrameBuffer(const TFrameBuffer&) = delete;
  TFrameBuffer& operator=(const TFrameBuffer&) = delete;

  TDataEngine& Engine() const { return FEngine; }

  // The largest frame this end accepts, and so the most a received payload may inflate to.
  uint32_t MaxFrameSize = DefaultMaxFrameSize;

  // Building: Begin, the parameters, then Finish.
  void Begin(uint16_t Code);
  void SetCode(uint16_t Code) { FHeader.Code = Code; }
  void AppendParam(const void* Data, uint32_t Length);
  void AppendU8(uint8_t Value) { AppendParam(&Value, 1); }
  void AppendU16(uint16_t Value) { AppendParam(&Value, 2); }
  void AppendU32(uint32_t Value) { AppendParam(&Value, 4); }
  void AppendI32(int32_t Value) { AppendParam(&Value, 4); }
  void AppendI64(int64_t Value) { AppendParam(&Value, 8); }
  void AppendBool(bool Value) { AppendU8(Value ? 1 : 0); }
  void AppendDouble(double Value) { AppendParam(&Value, 8); }
  void AppendVersion(int64_t Version) { AppendI64(Version); }
  void AppendHandle(uint32_t Handle) { AppendU32(Handle); }
  void AppendDefinition(const void* Definition) { AppendParam(Definition, FrameDefinitionSize); }
  // Cut to MaxLength bytes without splitting a double-byte character.
  void AppendText(std::string_view Text, uint32_t MaxLength = MaxShortStringLength);
  // Completes the frame: level, compression, header, zero padding, then the cipher over bytes 20
  // onwards unless Cipher is null (plain frames). Level is the connection's level.
  void Finish(uint8_t Level, int64_t PeerVersion, TCryptoContext* Cipher);

  // The frame as it is to be sent, or as it was received.
  const uint8_t* Data() const { return FData.data(); }
  uint8_t* Data() { return FData.data(); }
  uint32_t FrameLength() const { return FFrameLength; }
  // The header of the last finished frame, or the corrected header of the last processed one.
  const TFrameHeader& Header() const { return FHeader; }
  uint16_t Code() const { return FHeader.Code; }

  // Receiving: begins a frame of Total bytes that the receiver has already bounded, with room
  // for its first Room bytes (all of it by default), and gives back what the previous frame
  // held; null when the memory bound cannot take it.
  uint8_t* Reserve(uint32_t Total, uint32_t Room = UINT32_MAX);
  // More room for the frame being received, up to its Total; null when the bound cannot take
  // it, and then the frame is given up and what it held given back at once. The bytes received
  // stay where they are.
  uint8_t* Extend(uint32_t Room);
  uint32_t Room() const { return FRoom; }
  // Takes a received frame apart: deciphers it unless Cipher is null, checks the payload length
  // against the total, decompresses and corrects the header. A damaged frame, or one whose
  // payload inflates past MaxFrameSize or the memory bound, raises 15002.
  void Process(TCryptoContext* Cipher);
  uint8_t FrameLevel() const { return FFrameLevel; }
  uint8_t PeerLevel() const { return FPeerLevel; }

  // Reading: each reader raises 15002 when the parameter runs past the frame or does not fit.
  uint32_t ReadParam(void* Dest, uint32_t Capacity);
  std::vector<uint8_t> ReadBytes();
  uint8_t ReadU8() { return ReadFixed<uint8_t>(); }
  uint16_t ReadU16() { return ReadFixed<uint16_t>(); }
  uint32_t ReadU32() { return ReadFixed<uint32_t>(); }
  int32_t ReadI32() { return ReadFixed<int32_t>(); }
  int64_t ReadI64() { return ReadFixed<int64_t>(); }
  bool ReadBool() { return ReadU8() != 0; }
  double ReadDouble() { return ReadFixed<double>(); }
  int64_t ReadVersion() { return ReadI64(); }
  uint32_t ReadHandle() { return ReadU32(); }
  void ReadDefinition(void* Definition);
  std::string ReadText(uint32_t MaxLength = MaxShortStringLength);
  // A u32 count of items of at least MinItemSize bytes each; refused with 11308 unless that
  // many items could fit in what is left of the frame, so no count makes a reader allocate
  // more than the frame holds.
  uint32_t ReadCount(uint32_t MinItemSize);
  uint32_t BytesLeft() const { return FPos < FEnd ? FEnd - FPos : 0; }

  // After each exchange: back to one step of memory, nothing pending.
  void Reset();
  std::size_t Capacity() const { return FData.size(); }
  // The room taken from the system, in address space and commit.
  std::size_t Reserved() const { return FData.capacity(); }

 private:
  template <class T>
  T ReadFixed() {
    T Value{};
    if (ReadParam(&Value, sizeof(T)) != sizeof(T)) FEngine.RaiseError(PELDAN_UNCOMPRESS);
    return Value;
  }
  void Grow(std::size_t Size);
  void GiveBack();
  // Gives the frame being received up, and what it held back.
  void Refuse();
  // Takes from the bound what holding Bytes in all needs beyond what is held.
  bool Hold(uint64_t Bytes);

  TDataEngine& FEngine;
  TFrameMemoryBound* FBound;
  // What this buffer has taken from FBound.
  uint64_t FHeld = 0;
  TFrameBytes FData;
  TFrameHeader FHeader{};
  uint32_t FPos = FrameHeaderSize;  // write position while building, read position after
  uint32_t FEnd = FrameHeaderSize;  // end of the payload to read
  uint32_t FFrameLength = 0;
  // Bytes of the frame being received that the buffer has room for.
  uint32_t FRoom = 0;
  uint8_t FFrameLevel = 0;
  uint8_t FPeerLevel = 0;
};

// Error replies -------------------------------------------------------------------------------

// Begins the reply of a failed request: the engine error's code and context, or 11279 with the
// message of any other exception; line and column go to peers of 4.09 or later.
void BeginErrorReply(TFrameBuffer& Reply, std::exception_ptr Error, int64_t PeerVersion);
// The reply to a request that names no live object or no known code: 11308, context empty.
void BeginInvalidRequestReply(TFrameBuffer& Reply, int64_t PeerVersion);
// Raises a reply's result code locally with the server's context texts and ServerName.
[[noreturn]] void RaiseRemoteError(TFrameBuffer& Reply, std::string_view ServerName,
                                   int64_t ServerVersion);
// Raises when the reply's result code is not 0.
void CheckResponseError(TFrameBuffer& Reply, std::string_view ServerName, int64_t ServerVersion);

}  // namespace peldan
