// pldsrvr: the PELDAN database server. Usage: pldsrvr --config FILE
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/server/pldsrvr/ServerHost.h"
#include "engine/support/OS.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--config") != 0) {
    std::fprintf(stderr, "usage: pldsrvr --config FILE\n");
    return peldan::RefusedStartStatus;
  }
  // Every exchange grows a frame buffer past 64 KiB and cuts it back, and a block read sizes
  // its records alike. With the allocator's defaults each worker thread's arena hands those
  // pages back to the system and faults them in again on the next request; keep them instead.
  peldan::KeepFreedMemoryForReuse(std::uint64_t(32) << 20, std::uint32_t(4) << 20);
  return peldan::RunServerHost(argv[2]);
}
