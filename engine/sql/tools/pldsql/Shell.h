#pragma once
// pldsql: runs an SQL script against one database folder and prints what each statement did.
//
//   pldsql [--plan] [--live] [--max-rows N] [--private-dir DIR] [--no-timing]
//          [--now "yyyy-mm-dd hh:nn:ss"] [--stop-on-error] DATABASE [SCRIPT | -e TEXT]

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/BlobCopy.h"

namespace peldan {
class TDataDirectory;
class TDataSession;
struct TFieldDefinition;
}  // namespace peldan

namespace peldan::pldsql {

inline constexpr int ExitOk = 0;
inline constexpr int ExitStatementFailed = 1;
inline constexpr int ExitBadUse = 2;

struct TShellOptions {
  bool Plan = false;
  bool Live = false;
  int32_t MaxRows = -1;
  std::string PrivateDir;
  bool NoTiming = false;
  std::optional<double> Now;  // a fixed engine clock, as a date-time
  bool StopOnError = false;
  std::string Database;
  std::string ScriptFile;  // empty: standard input
  std::optional<std::string> ScriptText;
};

// False with Error set for arguments the shell cannot use.
bool ParseArguments(const std::vector<std::string>& Arguments, TShellOptions& Options,
                    std::string& Error);

// One parameter value as a directive set it.
struct TParamValue {
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint8_t Scale = 0;
  bool IsNull = true;
  // The value bytes as a record holds them; a BLOB's bytes go into a copy instead.
  std::vector<uint8_t> Bytes;
  bool Blob = false;
};

// Reads a ".param N TYPE [VALUE]" value; false with Error set when it does not read.
bool ParseParamValue(std::string_view Type, std::optional<std::string_view> Value,
                     TParamValue& Result, std::string& Error);

class TShell {
 public:
  // Write receives the UTF-8 output (LF line ends), piece by piece as the script runs.
  TShell(TDataDirectory& Folder, const TShellOptions& Options,
         std::function<void(std::string_view)> Write);

  // Runs the whole script (UTF-8, a leading BOM skipped); true when every statement and
  // directive succeeded.
  bool RunScript(std::string_view Script);

 private:
  bool RunStatement(const std::string& Text, int Line, int Column);
  bool RunDirective(const std::string& Text);
  void PrintError(uint16_t Code, std::string_view Message);
  void PrintEngineText(std::string_view Cp932);
  // The parameters as definitions, a record and BLOB copies; false when they do not fit.
  bool BuildParameters(std::vector<TFieldDefinition>& Definitions, std::vector<uint8_t>& Record,
                       std::vector<std::unique_ptr<TBlobCopy>>& Copies, std::string& Error);
  static void LogRoutine(void* Owner, const std::string& Message);

  void Flush();

  TDataDirectory& FFolder;
  std::function<void(std::string_view)> FWrite;
  std::string FOut;
  bool FPlan;
  bool FLive;
  int32_t FMaxRows;
  bool FStopOnError;
  std::map<int, TParamValue> FParams;
};

// The whole program: arguments, opening the database, running, the exit status. Standard input
// is read only when the script comes from it; diagnostics for bad use go to Err.
int RunShell(const std::vector<std::string>& Arguments,
             const std::function<std::string()>& ReadStandardInput,
             const std::function<void(std::string_view)>& Out, std::string& Err);

}  // namespace peldan::pldsql
