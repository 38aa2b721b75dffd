#pragma once
// How an archiver library reads the command line the program builds.
//
// Arguments are separated by blanks. An argument that starts with '"' runs to the next '"'
// (the quotes are not part of it); there is no escape, which is why the program refuses
// names that hold '"' or a control character. An empty line gives no arguments.
//
// Order: the command, then switches, then the archive, then names. An argument counts as
// a switch only before the archive: the archive is the first argument after the command
// that does not begin with '-', and every argument after it is a name (for LHA the first
// name ending in "/" is the base or destination folder). A name that begins with '@'
// names a response file: one name per line, each enclosed in '"', lines ending in CR LF.
// The program writes a name that would begin with '-' or '@' as "./" + name, so a file
// name can never turn into a switch or a response file.
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

inline std::vector<std::string> SplitArchiverCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    while (i < line.size() && line[i] != ' ') {
      if (line[i] == '"') {
        const size_t close = line.find('"', i + 1);
        const size_t end = close == std::string_view::npos ? line.size() : close;
        arg.append(line.substr(i + 1, end - i - 1));
        i = close == std::string_view::npos ? line.size() : close + 1;
      } else {
        arg.push_back(line[i++]);
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace tessary
