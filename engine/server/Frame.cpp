#include "engine/server/Frame.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/server/RequestCodes.h"
#include "engine/storage/EngineCrypto.h"
#include "engine/support/CodePage.h"

namespace peldan {

static_assert(std::endian::native == std::endian::little, "frames are little-endian");

namespace {

// Largest payload whose frame length still fits a u32.
constexpr uint32_t MaxPayloadBytes = UINT32_MAX - FrameHeaderSize - 7;

// A table name as the client shows it: no folder, no table-file extension.
std::string TableBaseName(TDataEngine& Engine, std::string_view Table) {
  const auto Slash = Table.find_last_of('/');
  if (Slash != std::string_view::npos) Table.remove_prefix(Slash + 1);
  for (const std::string* Ext : {&Engine.TableDataExtension, &Engine.TableIndexExtension,
                                 &Engine.TableBlobExtension, &Engine.TableDataTempExtension,
                                 &Engine.TableIndexTempExtension, &Engine.TableBlobTempExtension}) {
    if (!Ext->empty() && Table.size() > Ext->size() && Table.ends_with(*Ext)) {
      Table.remove_suffix(Ext->size());
      break;
    }
  }
  return std::string(Table);
}

void AppendContext(TFrameBuffer& Reply, const TEngineErrorContext& C, int64_t PeerVersion) {
  for (const std::string* Text :
       {&C.User, &C.Database, &C.Table, &C.Field, &C.Index, &C.Message, &C.Procedure, &C.Event})
    Reply.AppendText(*Text);
  if (PeerVersion >= VersionErrorLineColumn) {
    Reply.AppendU32(C.Line);
    Reply.AppendU32(C.Column);
  }
}

}  // namespace

uint8_t ChooseFrameLevel(uint8_t Level, int64_t PeerVersion, uint32_t PayloadBytes) {
  if (Level == 0 || PeerVersion < VersionSmallPayloadCompression) return Level;
  if (PayloadBytes <= 16) return 0;
  if (PayloadBytes <= 1024) return 1;
  return Level;
}

TCryptoContext MakeFrameCipher(TDataEngine& Engine, std::string_view Password) {
  const TEngineDigest Key = DigestOfText(Password);
  return Engine.InitCrypto(Key.data(), static_cast<uint32_t>(Key.size()));
}

bool TFrameMemoryBound::Take(uint64_t Bytes) {
  uint64_t Used = FInUse.load();
  do {
    if (Bytes > FLimit || Used > FLimit - Bytes) return false;
  } while (!FInUse.compare_exchange_weak(Used, Used + Bytes));
  return true;
}

// Frame bytes ----------------------------------------------------------------------------------

void TFrameBytes::Free() {
  std::free(FBytes);
  FBytes = nullptr;
  FCapacity = 0;
}

void TFrameBytes::Resize(std::size_t Size) {
  if (Size > FCapacity) {
    const std::size_t Capacity = std::max(Size, FCapacity * 2);
    void* Bytes = std::realloc(FBytes, Capacity);
    if (!Bytes) throw std::bad_alloc();
    FBytes = static_cast<uint8_t*>(Bytes);
    FCapacity = Capacity;
  }
  FSize = Size;
}

void TFrameBytes::Reach(std::size_t Capacity) {
  if (Capacity <= FCapacity) return;
  // A large block grows where it stands or has its pages moved by the system, never copied.
  void* Bytes = std::realloc(FBytes, Capacity);
  if (!Bytes) throw std::bad_alloc();
  FBytes = static_cast<uint8_t*>(Bytes);
  FCapacity = Capacity;
}

void TFrameBytes::Trim(std::size_t Size) {
  if (Size == 0) {
    Free();
  } else if (Size < FCapacity) {
    // Shrinking keeps the block where it is; should the system refuse, it stays as it was.
    if (void* Bytes = std::realloc(FBytes, Size)) {
      FBytes = static_cast<uint8_t*>(Bytes);
      FCapacity = Size;
    }
  }
  FSize = std::min(FSize, Size);
}

void TFrameBytes::swap(TFrameBytes& Other) noexcept {
  std::swap(FBytes, Other.FBytes);
  std::swap(FSize, Other.FSize);
  std::swap(FCapacity, Other.FCapacity);
}

// Frame buffer ---------------------------------------------------------------------------------

TFrameBuffer::TFrameBuffer(TDataEngine& Engine, TFrameMemoryBound* Bound)
    : FEngine(Engine), FBound(Bound), FData(FrameBufferStep) {}

TFrameBuffer::~TFrameBuffer() {
  GiveBack();
}

void TFrameBuffer::GiveBack() {
  if (FBound && FHeld) FBound->Give(FHeld);
  FHeld = 0;
}

void TFrameBuffer::Grow(std::size_t Size) {
  if (Size <= FData.size()) return;
  FData.Resize((Size + FrameBufferStep - 1) / FrameBufferStep * FrameBufferStep);
}

void TFrameBuffer::Begin(uint16_t Code) {
  FHeader = {};
  FHeader.Code = Code;
  FPos = FEnd = FrameHeaderSize;
  FFrameLength = 0;
  Grow(FrameHeaderSize);
}

void TFrameBuffer::AppendParam(const void* Data, uint32_t Length) {
  const uint64_t End = uint64_t{FPos} + 4 + Length;
  if (End - FrameHeaderSize > MaxPayloadBytes) FEngine.RaiseError(PELDAN_COMPRESS);
  Grow(End);
  std::memcpy(FData.data() + FPos, &Length, 4);
  if (Length) std::memcpy(FData.data() + FPos + 4, Data, Length);
  FPos = static_cast<uint32_t>(End);
  FHeader.PayloadLength = FPos - FrameHeaderSize;
}

void TFrameBuffer::AppendText(std::string_view Text, uint32_t MaxLength) {
  Text = Text.substr(0, CutToByteWidth(Text, MaxLength));
  AppendParam(Text.data(), static_cast<uint32_t>(Text.size()));
}

void TFrameBuffer::Finish(uint8_t Level, int64_t PeerVersion, TCryptoContext* Cipher) {
  uint32_t Payload = FPos - FrameHeaderSize;
  const uint8_t FrameLevel = ChooseFrameLevel(Level, PeerVersion, Payload);
  if (FrameLevel != 0) {
    std::vector<uint8_t> Packed =
        FEngine.CompressBuffer(FData.data() + FrameHeaderSize, Payload, FrameLevel);
    if (Packed.size() > MaxPayloadBytes) FEngine.RaiseError(PELDAN_COMPRESS);
    Payload = static_cast<uint32_t>(Packed.size());
    Grow(FrameHeaderSize + std::size_t{Payload});
    if (Payload) std::memcpy(FData.data() + FrameHeaderSize, Packed.data(), Payload);
  }
  const uint32_t Total = RoundUpFrameLength(FrameHeaderSize + Payload);
  Grow(Total);
  // Pad bytes carry no meaning; zeros keep earlier frames' bytes from leaving the process.
  std::memset(FData.data() + FrameHeaderSize + Payload, 0, Total - FrameHeaderSize - Payload);

  const TEngineDigest& Digest = FEngine.SignatureDigest();
  std::memcpy(FHeader.Signature, Digest.data(), sizeof(FHeader.Signature));
  FHeader.TotalLength = Total;
  FHeader.Compression = CompressionByte(FrameLevel, Level);
  FHeader.PayloadLength = Payload;
  std::memcpy(FData.data(), &FHeader, FrameHeaderSize);
  FFrameLength = Total;
  if (Cipher)
    FEngine.EncryptBuffer(*Cipher, FData.data() + FrameCipherOffset, Total - FrameCipherOffset);
}

bool TFrameBuffer::Hold(uint64_t Bytes) {
  if (!FBound || Bytes <= FHeld) return true;
  // Within the first step the room is always there; past it the bound must have it.
  const uint64_t Always =
      FHeld < FrameBufferStep ? std::min<uint64_t>(Bytes, FrameBufferStep) - FHeld : 0;
  const uint64_t Asked = Bytes - FHeld - Always;
  if (Asked && !FBound->Take(Asked)) return false;
  if (Always) FBound->TakeAlways(Always);
  FHeld = Bytes;
  return true;
}

uint8_t* TFrameBuffer::Reserve(uint32_t Total, uint32_t Room) {
  // Frames in a row without a Reset between them (those of a callback wait) each hold only
  // their own room, in the bound and in memory.
  GiveBack();
  FData.Trim(FrameBufferStep);
  FData.Resize(FrameBufferStep);
  FFrameLength = FRoom = 0;
  FPos = FEnd = FrameHeaderSize;
  // A frame larger than all of the bound could never be completed.
  if (FBound && Total > FBound->Limit()) return nullptr;
  FFrameLength = Total;
  return Extend(Room);
}

uint8_t* TFrameBuffer::Extend(uint32_t Room) {
  Room = std::min(Room, FFrameLength);
  if (Room <= FRoom) return FData.data();
  if (!Hold(Room)) {
    Refuse();
    return nullptr;
  }
  // Only room the bound has granted is taken, in address space and commit as in memory: a header
  // alone, however large it says its frame is, reserves nothing past the first step. The room is
  // never written before its bytes arrive, so it takes memory only as they come.
  try {
    FData.Reach((uint64_t{Room} + FrameBufferStep - 1) / FrameBufferStep * FrameBufferStep);
  } catch (...) {
    Refuse();
    throw;
  }
  Grow(Room);
  FRoom = Room;
  return FData.data();
}

void TFrameBuffer::Refuse() {
  // What the frame holds goes back now, for the frames that do fit.
  GiveBack();
  FData.Trim(FrameBufferStep);
  FFrameLength = FRoom = 0;
}

void TFrameBuffer::Process(TCryptoContext* Cipher) {
  uint32_t Total = 0;
  std::memcpy(&Total, FData.data() + 16, 4);
  // The receiver bounds the length before it reads; this guards callers that fill the buffer
  // some other way.
  if (Total < MinFrameSize || Total % 8 != 0 || Total > FRoom || Total != FFrameLength)
    FEngine.RaiseError(PELDAN_UNCOMPRESS);
  if (Cipher)
    FEngine.DecryptBuffer(*Cipher, FData.data() + FrameCipherOffset, Total - FrameCipherOffset);
  std::memcpy(&FHeader, FData.data(), FrameHeaderSize);
  const uint32_t Payload = FHeader.PayloadLength;
  if (Payload > Total - FrameHeaderSize || RoundUpFrameLength(FrameHeaderSize + Payload) != Total)
    FEngine.RaiseError(PELDAN_UNCOMPRESS);

  FFrameLevel = FrameLevelOf(FHeader.Compression);
  FPeerLevel = PeerLevelOf(FHeader.Compression);
  uint32_t Plain = Payload;
  if (FFrameLevel != 0) {
    uint64_t Room = MaxFrameSize > FrameHeaderSize ? MaxFrameSize - FrameHeaderSize : 0;
    // A stream that cannot fit beside the frames already held is refused as soon as it passes
    // what is free, not only once it passes the frame bound; one step is always there.
    if (FBound)
      Room = std::min<uint64_t>(
          Room, std::max<uint64_t>(FBound->Free(), FrameBufferStep - FrameHeaderSize));
    // The payload is inflated straight into a buffer of its final size, which replaces the
    // received one.
    TFrameBytes Unpacked;
    uint64_t Taken = 0;
    try {
      FEngine.DecompressInto(
          FData.data() + FrameHeaderSize, Payload, static_cast<uint32_t>(Room), [&](uint32_t Size) {
            const std::size_t Bytes = (FrameHeaderSize + std::size_t{Size} + FrameBufferStep - 1) /
                                      FrameBufferStep * FrameBufferStep;
            if (FBound && Bytes <= FrameBufferStep)
              FBound->TakeAlways(Bytes);
            else if (FBound && !FBound->Take(Bytes))
              FEngine.RaiseError(PELDAN_UNCOMPRESS);
            Taken = FBound ? Bytes : 0;
            Unpacked.Resize(Bytes);
            Plain = Size;
            return Unpacked.data() + FrameHeaderSize;
          });
    } catch (...) {
      if (FBound && Taken) FBound->Give(Taken);
      throw;
    }
    FData.swap(Unpacked);
    GiveBack();
    FHeld = Taken;
  }
  FHeader.PayloadLength = Plain;
  FHeader.TotalLength = FrameHeaderSize + Plain;
  std::memcpy(FData.data(), &FHeader, FrameHeaderSize);
  FPos = FrameHeaderSize;
  FEnd = FHeader.TotalLength;
}

uint32_t TFrameBuffer::ReadParam(void* Dest, uint32_t Capacity) {
  if (BytesLeft() < 4) FEngine.RaiseError(PELDAN_UNCOMPRESS);
  uint32_t Length = 0;
  std::memcpy(&Length, FData.data() + FPos, 4);
  if (Length > BytesLeft() - 4 || Length > Capacity) FEngine.RaiseError(PELDAN_UNCOMPRESS);
  if (Length) std::memcpy(Dest, FData.data() + FPos + 4, Length);
  FPos += 4 + Length;
  return Length;
}

std::vector<uint8_t> TFrameBuffer::ReadBytes() {
  if (BytesLeft() < 4) FEngine.RaiseError(PELDAN_UNCOMPRESS);
  uint32_t Length = 0;
  std::memcpy(&Length, FData.data() + FPos, 4);
  // Checked before sizing: the allocation never passes what the frame holds.
  if (Length > BytesLeft() - 4) FEngine.RaiseError(PELDAN_UNCOMPRESS);
  std::vector<uint8_t> Out(FData.data() + FPos + 4, FData.data() + FPos + 4 + Length);
  FPos += 4 + Length;
  return Out;
}

void TFrameBuffer::ReadDefinition(void* Definition) {
  if (ReadParam(Definition, FrameDefinitionSize) != FrameDefinitionSize)
    FEngine.RaiseError(PELDAN_UNCOMPRESS);
}

std::string TFrameBuffer::ReadText(uint32_t MaxLength) {
  if (BytesLeft() < 4) FEngine.RaiseError(PELDAN_UNCOMPRESS);
  uint32_t Length = 0;
  std::memcpy(&Length, FData.data() + FPos, 4);
  if (Length > BytesLeft() - 4 || Length > MaxLength) FEngine.RaiseError(PELDAN_UNCOMPRESS);
  std::string Text(reinterpret_cast<const char*>(FData.data() + FPos + 4), Length);
  FPos += 4 + Length;
  return Text;
}

uint32_t TFrameBuffer::ReadCount(uint32_t MinItemSize) {
  const uint32_t Count = ReadU32();
  if (uint64_t{Count} * std::max<uint32_t>(MinItemSize, 1) > BytesLeft())
    FEngine.RaiseError(PELDAN_REMOTEINVREQUEST);
  return Count;
}

void TFrameBuffer::Reset() {
  FData.Trim(FrameBufferStep);
  FData.Resize(FrameBufferStep);
  GiveBack();
  FHeader = {};
  FPos = FEnd = FrameHeaderSize;
  FFrameLength = FRoom = 0;
}

// Error replies -------------------------------------------------------------------------------

void BeginErrorReply(TFrameBuffer& Reply, std::exception_ptr Error, int64_t PeerVersion) {
  TEngineErrorContext C;
  try {
    if (Error) std::rethrow_exception(Error);
    C.ErrorCode = PELDAN_REMOTEUNKNOWN;
  } catch (const EPELDANEngineError& E) {
    C.ErrorCode = E.ErrorCode;
    C.User = E.ErrorUser;
    C.Database = E.ErrorDatabase;
    C.Table = TableBaseName(Reply.Engine(), E.ErrorTable);
    C.Field = E.ErrorField;
    C.Index = E.ErrorIndex;
    C.Message = E.ErrorMessage;
    C.Procedure = E.ErrorProcedure;
    C.Event = E.ErrorEvent;
    C.Line = E.ErrorLine;
    C.Column = E.ErrorColumn;
  } catch (const std::bad_alloc&) {
    // Memory ran out for this request alone: what it built is freed, and the next may fit.
    C.ErrorCode = PELDAN_OSENOMEM;
  } catch (const std::exception& E) {
    C.ErrorCode = PELDAN_REMOTEUNKNOWN;
    C.Message = E.what();
  } catch (...) {
    C.ErrorCode = PELDAN_REMOTEUNKNOWN;
  }
  Reply.Begin(C.ErrorCode);
  AppendContext(Reply, C, PeerVersion);
}

void BeginInvalidRequestReply(TFrameBuffer& Reply, int64_t PeerVersion) {
  Reply.Begin(PELDAN_REMOTEINVREQUEST);
  AppendContext(Reply, TEngineErrorContext{}, PeerVersion);
}

void RaiseRemoteError(TFrameBuffer& Reply, std::string_view ServerName, int64_t ServerVersion) {
  const uint16_t Code = Reply.Code();
  std::string Texts[8];
  for (std::string& Text : Texts) Text = Reply.ReadText();
  uint32_t Line = 0, Column = 0;
  if (ServerVersion >= VersionErrorLineColumn) {
    Line = Reply.ReadU32();
    Column = Reply.ReadU32();
  }
  Reply.Engine().RaiseError(Code, ServerName, Texts[0], Texts[1], Texts[2], Texts[3], Texts[4],
                            Texts[5], Texts[6], Texts[7], Line, Column);
}

void CheckResponseError(TFrameBuffer& Reply, std::string_view ServerName, int64_t ServerVersion) {
  if (Reply.Code() != 0) RaiseRemoteError(Reply, ServerName, ServerVersion);
}

}  // namespace peldan
