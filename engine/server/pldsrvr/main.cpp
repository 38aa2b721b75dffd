// pldsrvr: the PELDAN database server. Usage: pldsrvr --config FILE
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/server/pldsrvr/ServerHost.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--config") != 0) {
    std::fprintf(stderr, "usage: pldsrvr --config FILE\n");
    return peldan::RefusedStartStatus;
  }
  // Every exchange grows a frame buffer past 64 KiB and cuts it back, and a block read sizes
  // its records alike. With the allocator's defaults each worker thread's arena hands those
  // pages back to the system and faults them in again on the next request; keep them instead.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  return peldan::RunServerHost(argv[2]);
}
