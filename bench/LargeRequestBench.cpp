// Receiving large requests over loopback as the server does: several connections at once, each
// frame taking its room from one memory bound of 1 GiB (the server's default). Prints, per case,
// the median wall time from the first byte sent to the last frame taken apart, how many frames
// were received whole, and the peak resident size the case added to this process (the senders'
// one copy of the request included).
//
// Usage: bench_LargeRequestBench [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchClock.h"
#include "engine/server/Socket.h"

using namespace peldan;

namespace {

long ProcessKb(const char* Field) {
  std::ifstream In("/proc/self/status");
  for (std::string Line; std::getline(In, Line);)
    if (Line.rfind(Field, 0) == 0) return std::stol(Line.substr(std::strlen(Field)));
  return -1;
}

void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// An uncompressed request of exactly Total bytes.
std::vector<uint8_t> Request(TDataEngine& Engine, uint32_t Total) {
  std::vector<uint8_t> Bytes(Total);
  for (uint32_t I = 0; I < Total; I += 4096) Bytes[I] = static_cast<uint8_t>(I >> 12);
  TFrameHeader H{};
  std::memcpy(H.Signature, Engine.SignatureDigest().data(), sizeof(H.Signature));
  H.TotalLength = Total;
  H.Code = 1;
  H.PayloadLength = Total - FrameHeaderSize;
  std::memcpy(Bytes.data(), &H, FrameHeaderSize);
  return Bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int Rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  TDataEngine Engine;
  std::printf("%-10s %-6s %10s %10s %12s\n", "request", "count", "median_ms", "received",
              "peak_MiB");
  struct TCase {
    uint32_t MiB;
    int Count;
  };
  for (const TCase Case : {TCase{64, 8}, TCase{130, 5}, TCase{255, 1}}) {
    const std::vector<uint8_t> Bytes = Request(Engine, Case.MiB << 20);
    TSocketListener Listener;
    if (!Listener.Listen("127.0.0.1", 0)) return 1;
    std::vector<double> Times;
    int Received = 0;
    long Peak = 0;
    for (int R = 0; R < Rounds; ++R) {
      TFrameMemoryBound Bound(uint64_t{1} << 30);
      std::vector<TSocketConnection> Clients(Case.Count), Servers(Case.Count);
      for (int I = 0; I < Case.Count; ++I) {
        if (!Clients[I].Connect("127.0.0.1", std::to_string(Listener.Port()), 5000)) return 1;
        Servers[I] = Listener.Accept(5000);
      }
      ResetPeak();
      const long Before = ProcessKb("VmRSS:");
      std::vector<int> Whole(Case.Count, 0);
      const auto T0 = benchclock::Clock::now();
      std::vector<std::thread> Threads;
      for (int I = 0; I < Case.Count; ++I) {
        Threads.emplace_back([&, I] { Clients[I].Send(Bytes.data(), Bytes.size(), 30000); });
        Threads.emplace_back([&, I] {
          TFrameBuffer Frame(Engine, &Bound);
          TReceiveOptions Options;
          Options.TimeoutMs = 30000;
          Whole[I] = ReceiveFrame(Servers[I], Frame, Options) == ReceiveComplete;
          if (!Whole[I]) Servers[I].Shutdown();
        });
      }
      for (std::thread& T : Threads) T.join();
      Times.push_back(benchclock::Since(T0));
      Received = 0;
      for (const int W : Whole) Received += W;
      Peak = std::max(Peak, ProcessKb("VmHWM:") - Before);
    }
    std::printf("%-10s %-6d %10.0f %10d %12ld\n", (std::to_string(Case.MiB) + " MiB").c_str(),
                Case.Count, benchclock::Median(Times) * 1e3, Received, Peak / 1024);
  }
  return 0;
}
