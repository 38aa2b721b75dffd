#pragma once
// One fuzz input through the whole receive path: the bytes arrive on a socket, are received,
// processed and read as parameters. Shared by the fuzzer and the suite's corpus replay.
//
// Input: a flag byte (bit 0: the connection is enciphered; bit 1: the before-login size limit),
// then the bytes a peer sends.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "engine/server/Frame.h"
#include "engine/server/Socket.h"

namespace peldan {

inline constexpr char FrameFuzzPassword[] = "frame fuzz";
inline constexpr std::size_t FrameFuzzMaxInput = 96 * 1024;

// Receive outcome of the input.
inline TReceiveOutcome RunFrameFuzzInput(const uint8_t* Data, std::size_t Size) {
  static TDataEngine Engine;
  static TCryptoContext Cipher = MakeFrameCipher(Engine, FrameFuzzPassword);
  if (Size < 1 || Size > FrameFuzzMaxInput) return ReceiveFailure;
  const uint8_t Flags = Data[0];
  int Pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0) return ReceiveFailure;
  const int Room = 4 * FrameFuzzMaxInput;
  ::setsockopt(Pair[0], SOL_SOCKET, SO_SNDBUF, &Room, sizeof(Room));
  ::setsockopt(Pair[1], SOL_SOCKET, SO_RCVBUF, &Room, sizeof(Room));
  TSocketConnection Sender(Pair[0]), Receiver(Pair[1]);
  Sender.Send(Data + 1, Size - 1, 1000);
  ::shutdown(Pair[0], SHUT_WR);  // the receiver sees the end instead of waiting out a timeout

  TFrameBuffer Frame(Engine);
  Frame.MaxFrameSize = (Flags & 2) ? DefaultMaxLoginFrameSize : 1024 * 1024;
  TReceiveOptions Options;
  Options.TimeoutMs = 200;
  Options.Cipher = (Flags & 1) ? &Cipher : nullptr;
  const TReceiveOutcome Outcome = ReceiveFrame(Receiver, Frame, Options);
  if (Outcome == ReceiveComplete) {
    try {
      uint8_t Dest[256];
      for (int I = 0; Frame.BytesLeft() > 0 && I < 4096; ++I) {
        switch (I % 4) {
          case 0:
            Frame.ReadParam(Dest, sizeof(Dest));
            break;
          case 1:
            Frame.ReadText();
            break;
          case 2:
            Frame.ReadCount(4);
            break;
          default:
            Frame.ReadBytes();
            break;
        }
      }
    } catch (const EPELDANEngineError&) {
    }
  }
  Frame.Reset();
  return Outcome;
}

}  // namespace peldan
