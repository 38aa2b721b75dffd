/*
 * Turns a CAB command line into a CabCommand, or throws CabError naming what was refused. The line
 * is split into arguments, the first one selects packing or extraction, and ParseArgs reads the
 * rest in fixed order: switches, archive, then folder and names. The in-memory form has no command
 * word, so its caller must state the kind.
 */
#include "platform/archivers/cab/CabCommand.h"

#include "platform/archivers/ArchiverCommandLine.h"
#include "platform/archivers/cab/CabFormat.h"

namespace tessary::cab {

namespace {

[[noreturn]] void Refuse(const std::string& subject) {
  throw CabError(ARCHIVER_ERROR_COMMAND_LINE, subject);
}

CabCommand ParseArgs(const std::vector<std::string>& args, size_t first, CabCommandKind kind) {
  CabCommand cmd;
  cmd.kind = kind;
  size_t i = first;
  // Switches end at the first argument without a leading "-", so names after the archive may begin
  // with one.
  for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
    const std::string& a = args[i];
    if (a == "-o") {
      cmd.overwrite = true;
    } else if (a == "-i") {
      cmd.noProgress = true;
    } else if (a == "-r") {
      cmd.recurse = true;
    } else if (a == "-j") {
      cmd.junkPaths = true;
    } else if (a == "-q") {
      cmd.quiet = true;
    } else if (a.size() > 2 && a[1] == 'h') {
      // "-hwork/" gives "work/"; a bare "-h" is refused.
      cmd.workFolder = a.substr(2);
    } else {
      Refuse(a);
    }
  }
  if (i >= args.size()) Refuse("書庫ファイル名がありません");
  cmd.archive = args[i++];
  if (cmd.archive.empty()) Refuse("書庫ファイル名がありません");
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) Refuse("空のファイル名");
    // The first argument ending in "/" becomes the folder, wherever it stands: "out/ a.txt" gives
    // folder "out/" and one name. Later ones stay names.
    if (kind != CabCommandKind::kMemory && cmd.folder.empty() && a.back() == '/')
      cmd.folder = a;
    else
      cmd.names.push_back(a);
  }
  if (kind == CabCommandKind::kMemory && cmd.names.size() != 1)
    Refuse("メモリへ展開するファイルは一つです");
  if (kind == CabCommandKind::kAdd && cmd.names.empty()) Refuse("格納するファイルがありません");
  return cmd;
}

}  // namespace

CabCommand ParseCabCommand(std::string_view line, CabCommandKind expected) {
  const std::vector<std::string> args = SplitArchiverCommandLine(line);
  if (expected == CabCommandKind::kMemory) return ParseArgs(args, 0, expected);
  const CabCommand cmd = ParseCabCommand(line);
  // args[0] exists here, because the call above throws on an empty line.
  if (cmd.kind != expected) Refuse(args[0]);
  return cmd;
}

CabCommand ParseCabCommand(std::string_view line) {
  const std::vector<std::string> args = SplitArchiverCommandLine(line);
  if (args.empty()) Refuse("コマンドがありません");
  if (args[0] == "-a") return ParseArgs(args, 1, CabCommandKind::kAdd);
  if (args[0] == "-x") return ParseArgs(args, 1, CabCommandKind::kExtract);
  Refuse(args[0]);
}

}  // namespace tessary::cab
