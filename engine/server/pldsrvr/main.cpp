// pldsrvr: the PELDAN database server. Usage: pldsrvr --config FILE
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/server/pldsrvr/ServerHost.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--config") != 0) {
    std::fprintf(stderr, "usage: pldsrvr --config FILE\n");
    return peldan::RefusedStartStatus;
  }
  return peldan::RunServerHost(argv[2]);
}
