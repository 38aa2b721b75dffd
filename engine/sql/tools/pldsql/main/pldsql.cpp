// The pldsql program: runs an SQL script against a database folder.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/sql/tools/pldsql/Shell.h"
#include "engine/support/OS.h"

// Connects RunShell to the process's standard streams and returns its result as the exit status.
int main(int argc, char** argv) {
  peldan::KeepFreedMemoryForReuse();
  std::vector<std::string> Arguments(argv + 1, argv + argc);
  // Passed as a function so that standard input is not touched unless RunShell calls it.
  auto ReadInput = [] {
    std::string Text;
    char Buffer[65536];
    std::size_t N;
    while ((N = std::fread(Buffer, 1, sizeof Buffer, stdin)) > 0) Text.append(Buffer, N);
    return Text;
  };
  auto Write = [](std::string_view Text) {
    std::fwrite(Text.data(), 1, Text.size(), stdout);
    // Flushes each piece, so output appears while the script is still running.
    std::fflush(stdout);
  };
  std::string Err;
  // Stays in force when RunShell throws, so an exception exits with 1.
  int Status = peldan::pldsql::ExitStatementFailed;
  try {
    Status = peldan::pldsql::RunShell(Arguments, ReadInput, Write, Err);
  } catch (const std::exception& E) {
    Err += std::string("pldsql: ") + E.what() + "\n";
  }
  if (!Err.empty()) std::fputs(Err.c_str(), stderr);
  return Status;
}
