/*
 * Drives one LHA library through a binding shared by the whole process. Handles, entry searches
 * and owner windows are passed straight on to it, while archive commands first become a line of
 * switches. Extract, Pack, RemoveItems, UpdateItems and MakeSfx differ mainly in the command
 * letter and in when a res file is allowed; they meet in Run, which builds the line, keeps it in
 * LastCommandLine and has it executed. Since the binding does not belong to a TLha32 object,
 * freeing it or attaching a window through one object affects the others too.
 */
#include "app/backup/Lha32.h"

#include <memory>

#include "app/backup/ArchiverCommands.h"
#include "app/backup/ArchiverErrors.h"
#include "app/backup/CmdOpt.h"

namespace tessary {

namespace {

// Empty until LhaDll first runs, and empty again after FreeLhaDll. This pointer owns the binding;
// callers get a plain reference.
std::unique_ptr<TArchiverDll> g_lhaDll;

constexpr uint32_t kOpenQuietly = 8388610;

}  // namespace

// A reference taken from here dangles once FreeLhaDll has run, so the methods below ask again for
// each call and do not store it.
TArchiverDll& LhaDll() {
  if (!g_lhaDll)
    g_lhaDll =
        std::make_unique<TArchiverDll>("LHA 形式書庫", "UNLHA32.DLL", "Unlha", "libunlha32.so");
  return *g_lhaDll;
}

// Destroys the binding for every TLha32 at once; the next call of LhaDll builds a new one.
void FreeLhaDll() {
  g_lhaDll.reset();
}

// Two tests must pass: the library's own check of the file, then a real open. The catch-all also
// covers a library that cannot be loaded, so a caller cannot tell "not an LHA file" from "no
// library".
bool IsLhaArchive(const std::string& fileName) {
  try {
    TArchiverDll& dll = LhaDll();
    dll.LoadDLL();
    const std::string path = ExpandFileName(fileName);
    // A result of 0 ends the test here; any other value leads on to the open.
    if (dll.CheckArchive(path.c_str(), 16) == 0) return false;
    const ArcHandle handle = dll.OpenArchive(nullptr, path.c_str(), kOpenQuietly);
    // The handle was wanted just for the answer, so it is closed at once; 0 means the open failed
    // and leaves nothing to close.
    if (handle) dll.CloseArchive(handle);
    return handle != 0;
  } catch (...) {
    return false;
  }
}

// The qualified call makes plain that this class's LoadDLL runs, since a further override is not
// reached from a constructor. If it throws, no object comes into being.
TLha32::TLha32() {
  TLha32::LoadDLL();
}

void TLha32::LoadDLL() {
  LhaDll().LoadDLL();
}

void TLha32::FreeDLL() {
  FreeLhaDll();
}

ArcHandle TLha32::OpenArchive(TArchiverWindow window, const std::string& fileName, uint32_t mode) {
  return LhaDll().OpenArchive(window, ExpandFileName(fileName).c_str(), mode);
}

int TLha32::FindFirst(ArcHandle archive, ArcEntryInfoEx* info, const std::string& wildName) {
  return LhaDll().FindFirst(archive, wildName.c_str(), info);
}

int TLha32::FindNext(ArcHandle archive, ArcEntryInfoEx* info) {
  return LhaDll().FindNext(archive, info);
}

int TLha32::CloseArchive(ArcHandle archive) {
  return LhaDll().CloseArchive(archive);
}

// Turns the options into the text the library executes, in the fixed order of the calls below. It
// changes no member, so a line can be built and inspected without running anything.
std::string TLha32::BuildCommandLine(const std::string& command, const std::string& archive,
                                     const TArchiverOptions& o, const std::string& base,
                                     const TArchiverValues& files, bool useResFile) const {
  TCmdOpt b;
  b.AddArg("-+");
  // Here -1 stands for "not set". jse matters for x alone: with jse at -1 and jso at 1, command u
  // goes on while x throws. The empty command of ExtractMem needs jso but not jse.
  if (command == "x" && o.jse == -1) throw EArchiver("jse オプションが設定されていません。");
  if (o.jso == -1) throw EArchiver("jso オプションが設定されていません。");
  // The first element names std::pair so that the list's type can be deduced from it; the rest
  // convert to that type. A new list starts wherever a switch of another kind has to come in
  // between.
  for (const auto& [name, value] : {std::pair{"a", o.a},
                                    {"c", o.c},
                                    {"e", o.e},
                                    {"f", o.f},
                                    {"h", o.h},
                                    {"i", o.i},
                                    {"l", o.l},
                                    {"m", o.m}})
    b.AddIntSwitch(name, value);
  // The library shows its own progress only when -n1 is off; an owner window takes it.
  b.AddIntSwitch("n", HasOwnerWindow() ? 1 : o.n);
  for (const auto& [name, value] :
       {std::pair{"o", o.o}, {"p", o.p}, {"r", o.r}, {"s", o.s}, {"t", o.t}, {"u", o.u}})
    b.AddIntSwitch(name, value);
  b.AddDirSwitch("w", o.w);
  for (const auto& [name, value] : {std::pair{"x", o.x},
                                    {"y", o.y},
                                    {"z", o.z},
                                    {"jc", o.jc},
                                    {"jd", o.jd},
                                    {"je", o.je},
                                    {"jf", o.jf},
                                    {"jh", o.jh},
                                    {"ji", o.ji},
                                    {"jm", o.jm},
                                    {"jn", o.jn}})
    b.AddIntSwitch(name, value);
  b.AddTextSwitch("jo", o.jo);
  b.AddTextSwitch("job", o.job);
  for (const auto& [name, value] : {std::pair{"jp", o.jp},
                                    {"jr", o.jr},
                                    {"jsb", o.jsb},
                                    {"jsc", o.jsc},
                                    {"jsd", o.jsd},
                                    {"jse", o.jse},
                                    {"jsf", o.jsf},
                                    {"jsl", o.jsl},
                                    {"jso", o.jso},
                                    {"jss", o.jss},
                                    {"jst", o.jst},
                                    {"jsv", o.jsv},
                                    {"jsz", o.jsz},
                                    {"jw", o.jw}})
    b.AddIntSwitch(name, value);
  b.AddFileArgs("jx", {TArchiverValue(o.jx)});
  for (const auto& [name, value] :
       {std::pair{"jyc", o.jyc}, {"jyd", o.jyd}, {"jyk", o.jyk}, {"jyn", o.jyn}, {"jyo", o.jyo}})
    b.AddIntSwitch(name, value);
  b.AddTextSwitch("jz", o.jz);
  for (const auto& [name, value] : {std::pair{"ga", o.ga},
                                    {"gd", o.gd},
                                    {"ge", o.ge},
                                    {"gf", o.gf},
                                    {"gj", o.gj},
                                    {"gm", o.gm},
                                    {"gn", o.gn},
                                    {"go", o.go},
                                    {"gp", o.gp}})
    b.AddIntSwitch(name, value);
  b.AddTextSwitch("gr", o.gr);
  for (const auto& [name, value] : {std::pair{"gs", o.gs}, {"gu", o.gu}, {"gw", o.gw}})
    b.AddIntSwitch(name, value);
  // Free text from the options goes after the generated switches and before the archive name, base
  // and files.
  b.AddArg(o.UserOptions);
  AddArchiveAndBase(b, archive, base);
  AddFileArguments(b, o, useResFile, files);
  // The command letter comes first. With an empty command the line starts directly with the
  // switches.
  return command + b.CmdLine;
}

// If building the line throws, the assignment does not happen: LastCommandLine keeps its earlier
// value and RunCommand is not reached. Otherwise the line is stored before it runs, so it can
// still be read after a failed command.
int TLha32::Run(const std::string& command, TArchiverWindow window, const std::string& archive,
                const TArchiverOptions& options, const std::string& base,
                const TArchiverValues& files, bool useResFile, std::string& output) {
  LastCommandLine = BuildCommandLine(command, archive, options, base, files, useResFile);
  return RunCommand(LhaDll(), window, LastCommandLine, output);
}

// The destination travels in the base position of the line. A res file is used when the caller
// asks for it and ResFileUsage also includes ruOnUnpack; the other commands combine the two in the
// same way with their own flag.
int TLha32::Extract(TArchiverWindow window, const std::string& archive,
                    const TArchiverOptions& options, const std::string& destination,
                    const TArchiverValues& files, bool useResFile, std::string& output) {
  return Run("x", window, archive, options, destination, files,
             useResFile && HasResFileUse(options.ResFileUsage, ruOnUnpack), output);
}

int TLha32::Pack(TArchiverWindow window, const std::string& archive,
                 const TArchiverOptions& options, const std::string& base,
                 const TArchiverValues& files, bool useResFile, std::string& output) {
  return Run("u", window, archive, options, base, files,
             useResFile && HasResFileUse(options.ResFileUsage, ruOnPack), output);
}

// The base argument is left unnamed and ignored: an empty base goes into the line.
int TLha32::RemoveItems(TArchiverWindow window, const std::string& archive,
                        const TArchiverOptions& options, const std::string&,
                        const TArchiverValues& files, bool useResFile, std::string& output) {
  return Run("d", window, archive, options, "", files,
             useResFile && HasResFileUse(options.ResFileUsage, ruOnRemoveItem), output);
}

int TLha32::UpdateItems(TArchiverWindow window, const std::string& archive,
                        const TArchiverOptions& options, const std::string& base,
                        const TArchiverValues& files, bool useResFile, std::string& output) {
  return Run("f", window, archive, options, base, files,
             useResFile && HasResFileUse(options.ResFileUsage, ruOnUpdate), output);
}

// Takes no file list and rules out a res file, so the line names just the archive and the base.
int TLha32::MakeSfx(TArchiverWindow window, const std::string& archive,
                    const TArchiverOptions& options, const std::string& base, std::string& output) {
  return Run("s", window, archive, options, base, {}, false, output);
}

// Bypasses Run, because the result goes into the caller's buffer and not into an output text. The
// line has no command letter and names exactly one entry.
int TLha32::ExtractMem(TArchiverWindow window, const std::string& archive,
                       const TArchiverOptions& options, const std::string& entryName,
                       uint8_t* buffer, uint32_t size, uint32_t* writtenSize) {
  LastCommandLine = BuildCommandLine("", archive, options, "", {entryName}, false);
  return LhaDll().ExtractMem(window, LastCommandLine.c_str(), buffer, size, nullptr, nullptr,
                             writtenSize);
}

// The two modes are added, not or-ed, so a flag must be present in one of them only: 16 and 1 give
// 17, but 16 and 16 give 32.
int TLha32::CheckArchive(const std::string& archive, int mode, int extraMode) {
  return LhaDll().CheckArchive(archive.c_str(), mode + extraMode);
}

// The base class records the window before the library is asked, and keeps it whatever the library
// answers. Any nonzero answer is reduced to 1.
int TLha32::SetOwnerWindow(TArchiverWindow window, ArchiverProgressProc callback) {
  TArchiver::SetOwnerWindow(window, callback);
  return LhaDll().SetOwnerWindowEx(window, callback) != 0 ? 1 : 0;
}

int TLha32::KillOwnerWindow(TArchiverWindow window) {
  // Forgotten even when the library fails, so no later line is built as if attached.
  TArchiver::KillOwnerWindow(window);
  return LhaDll().KillOwnerWindowEx(window) != 0 ? 1 : 0;
}

}  // namespace tessary
