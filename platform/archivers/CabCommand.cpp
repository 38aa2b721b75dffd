/*
 * Parses a cabinet command line into a CabCommand without touching any file. The line is split
 * into arguments, the first one selects add or extract, and ParseArgs then reads switches, archive
 * and names in that fixed order. Whatever does not fit ends in a CabError with kResultBadCommand,
 * so a returned command has an archive and no empty names. Response files are left as "@" names
 * here; ParseResponseText splits their contents once the caller has read them.
 */
#include "platform/archivers/CabCommand.h"

#include "platform/archivers/ArchiverCommandLine.h"
#include "platform/archivers/CabFormat.h"

namespace tessary::cab {

namespace {

[[noreturn]] void Refuse(const std::string& message) {
  throw CabError(kResultBadCommand, message);
}

CabCommand ParseArgs(const std::vector<std::string>& args, size_t first, CabCommandKind kind) {
  CabCommand cmd;
  cmd.kind = kind;
  size_t i = first;
  // The first argument that is empty or lacks a leading "-" ends the switches, so later arguments
  // are never compared with them.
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
      // The folder is joined to the switch: "-hwork/" gives "work/", while a bare "-h" is refused.
      cmd.workFolder = a.substr(2);
    } else {
      Refuse("スイッチが正しくありません。(" + a + ")");
    }
  }
  if (i >= args.size()) Refuse("書庫ファイル名が指定されていません。");
  cmd.archive = args[i++];
  if (cmd.archive.empty()) Refuse("書庫ファイル名が指定されていません。");
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) Refuse("ファイル名が空です。");
    // Only the first name ending in "/" becomes the folder; a later one stays an ordinary name. A
    // memory extraction has no destination, so there it stays a name too.
    if (kind != CabCommandKind::kMemory && cmd.folder.empty() && a.back() == '/')
      cmd.folder = a;
    else
      cmd.names.push_back(a);
  }
  if (kind == CabCommandKind::kMemory && cmd.names.size() != 1)
    Refuse("メモリへ展開するファイルを一つ指定して下さい。");
  if (kind == CabCommandKind::kAdd && cmd.names.empty())
    Refuse("格納するファイルが指定されていません。");
  return cmd;
}

}  // namespace

CabCommand ParseCabCommand(std::string_view line, CabCommandKind expected) {
  const std::vector<std::string> args = SplitArchiverCommandLine(line);
  // A line for memory extraction has no command word, so its switches start at argument 0.
  if (expected == CabCommandKind::kMemory) return ParseArgs(args, 0, expected);
  const CabCommand cmd = ParseCabCommand(line);
  // args[0] exists here because the call above has already refused an empty line.
  if (cmd.kind != expected) Refuse("コマンドが正しくありません。(" + args[0] + ")");
  return cmd;
}

CabCommand ParseCabCommand(std::string_view line) {
  const std::vector<std::string> args = SplitArchiverCommandLine(line);
  if (args.empty()) Refuse("コマンドが指定されていません。");
  if (args[0] == "-a") return ParseArgs(args, 1, CabCommandKind::kAdd);
  if (args[0] == "-x") return ParseArgs(args, 1, CabCommandKind::kExtract);
  Refuse("コマンドが正しくありません。(" + args[0] + ")");
}

std::vector<std::string> ParseResponseText(std::string_view text) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
      line = line.substr(1, line.size() - 2);
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

}  // namespace tessary::cab
