// pldadmin: administers a PELDAN database server through its admin port.
#include <iostream>
#include <string>
#include <vector>

#include "engine/server/pldadmin/AdminCommand.h"

int main(int argc, char** argv) {
  const std::vector<std::string> Args(argv + 1, argv + argc);
  return peldan::RunAdminCommand(Args, std::cout, std::cerr);
}
