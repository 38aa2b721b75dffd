#pragma once
// Builds one archiver command line switch by switch. Every quoted argument is checked
// before it is added: the libraries split the line at quotes without escapes (see
// platform/archivers/ArchiverCommandLine.h), so a '"' or a control character inside a
// value, or an empty name, is refused with EArchiver instead of being passed on.
#include <functional>
#include <string>
#include <vector>

#include "app/backup/ArchiverValues.h"

namespace tessary {

class TCmdOpt {
 public:
  bool QuoteValueOnly = false;
  std::function<std::string(const std::string&)> NameConverter;
  std::string CmdLine;

  // One blank and the text.
  void AddArg(const std::string& text);
  // "-<name><n>" when n > -1.
  void AddIntSwitch(const std::string& name, int value);
  // Nothing for the absent marker; "<value>" for an empty name; otherwise "-<name><value>"
  // (a name with a leading blank loses it instead of getting the "-"), or with
  // QuoteValueOnly "-<name> <value>", each enclosed in '"'.
  void AddTextSwitch(const std::string& name, const std::string& value);
  // Nothing for an empty folder or the absent marker; the folder with a trailing "/".
  void AddDirSwitch(const std::string& name, const std::string& folder);
  void AddNameSwitch(const std::string& name, const std::string& fileName);
  std::string ConvertName(const std::string& name) const;
  // The texts of the values, empty texts skipped.
  static std::vector<std::string> ValuesToStrings(const TArchiverValues& values);
  // AddNameSwitch for each text; the count.
  int AddFileArgs(const std::string& name, const TArchiverValues& values);
  // Writes one quoted name per line (CR LF) and adds "@<file>"; the count.
  int WriteResponseFile(const TArchiverValues& values, const std::string& fileName);

  // Raises EArchiver when the text holds '"' or a control character.
  static void CheckArgText(const std::string& text);
  // Checks a file or folder name (also refusing an empty one) and gives it as the command
  // line must hold it: a name beginning with '-' or '@' gets "./" in front, so that the
  // library can never read it as a switch or a response file.
  static std::string CheckedName(const std::string& name);
};

// The archive name, then the base folder when one is given.
void AddArchiveAndBase(TCmdOpt& builder, const std::string& archive, const std::string& base);

}  // namespace tessary
