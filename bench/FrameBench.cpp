// Finishing and processing one frame (no socket): levels 0, 1, 6 and 9, plain and enciphered, at
// 1 KB, 64 KB and 1 MB of payload. The level is applied as given (a pre-4.11 peer), so even the
// small payloads are compressed. Prints the median of several rounds and the wire size.
//
// Usage: bench_FrameBench [rounds]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/BenchClock.h"
#include "engine/server/Frame.h"

using namespace peldan;

int main(int argc, char** argv) {
  const int Rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  TDataEngine Engine;
  TCryptoContext Cipher = MakeFrameCipher(Engine, "bench");
  std::printf("%-8s %-6s %-9s %12s %12s %10s %10s\n", "payload", "level", "cipher", "finish_us",
              "process_us", "wire", "MB/s");
  for (uint32_t Size : {1024u, 64u * 1024, 1024u * 1024}) {
    // Record-like bytes: compressible but not trivially so.
    std::vector<uint8_t> Data(Size);
    for (uint32_t I = 0; I < Size; ++I)
      Data[I] = static_cast<uint8_t>((I % 97 < 40) ? 'A' + I % 23 : (I * 2654435761u) >> 24);
    for (uint8_t Level : {0, 1, 6, 9}) {
      for (bool Ciphered : {false, true}) {
        TFrameBuffer Out(Engine), In(Engine);
        std::vector<double> Finish, Process;
        uint32_t Wire = 0;
        for (int R = 0; R < Rounds; ++R) {
          auto T0 = benchclock::Clock::now();
          Out.Begin(0);
          Out.AppendParam(Data.data(), Size);
          Out.Finish(Level, 41000, Ciphered ? &Cipher : nullptr);
          Finish.push_back(benchclock::Since(T0));
          Wire = Out.FrameLength();
          std::copy(Out.Data(), Out.Data() + Wire, In.Reserve(Wire));
          T0 = benchclock::Clock::now();
          In.Process(Ciphered ? &Cipher : nullptr);
          Process.push_back(benchclock::Since(T0));
          if (In.ReadBytes() != Data) {
            std::fprintf(stderr, "round trip failed\n");
            return 1;
          }
          Out.Reset();
          In.Reset();
        }
        const double F = benchclock::Median(Finish), P = benchclock::Median(Process);
        std::printf("%-8u %-6d %-9s %12.1f %12.1f %10u %10.1f\n", Size, Level,
                    Ciphered ? "blowfish" : "plain", F * 1e6, P * 1e6, Wire, Size / (F + P) / 1e6);
      }
    }
  }
  return 0;
}
