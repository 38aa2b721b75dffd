/*
 * Builds an archiver command line by appending checked, quoted arguments to CmdLine in the order
 * of the calls. Folder and file switches first normalise their value and then go through
 * AddTextSwitch, which does the quoting. File names can go straight onto the line or into a
 * response file, of which only the "@" argument is added.
 */
#include "app/backup/CmdOpt.h"

#include <fstream>

#include "app/backup/ArchiverErrors.h"
#include "app/backup/ArchiverOptions.h"

namespace tessary {

namespace {

[[noreturn]] void RefuseName(const std::string& name) {
  throw EArchiver("ファイル名に使用できない文字が含まれています。(" + name + ")");
}

}  // namespace

void TCmdOpt::CheckArgText(const std::string& text) {
  for (const char ch : text) {
    // Without the cast, bytes from 0x80 up, as in UTF-8 names, would be negative where char is
    // signed and be refused as control characters.
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || b < 0x20 || b == 0x7F) RefuseName(text);
  }
}

std::string TCmdOpt::CheckedName(const std::string& name) {
  if (name.empty()) RefuseName(name);
  CheckArgText(name);
  if (name[0] == '-' || name[0] == '@') return "./" + name;
  return name;
}

void TCmdOpt::AddArg(const std::string& text) {
  CmdLine += ' ';
  CmdLine += text;
}

void TCmdOpt::AddIntSwitch(const std::string& name, int value) {
  if (value > -1) AddArg("-" + name + std::to_string(value));
}

void TCmdOpt::AddTextSwitch(const std::string& name, const std::string& value) {
  if (value == kAbsentText) return;
  CheckArgText(value);
  if (name.empty()) {
    AddArg("\"" + value + "\"");
    return;
  }
  // A name "x" with value "abc" gives "-xabc", while " x" gives "xabc", both inside the quotes.
  const std::string sw = name[0] == ' ' ? name.substr(1) : "-" + name;
  CheckArgText(sw);
  AddArg("\"" + sw + (QuoteValueOnly ? " " : "") + value + "\"");
}

void TCmdOpt::AddDirSwitch(const std::string& name, const std::string& folder) {
  if (folder.empty() || folder == kAbsentText) return;
  std::string dir = folder.back() == '/' ? folder : folder + "/";
  // Only a bare folder needs the "./" guard; after a switch name its first character no longer
  // starts the argument.
  if (name.empty()) dir = CheckedName(dir);
  AddTextSwitch(name, dir);
}

void TCmdOpt::AddNameSwitch(const std::string& name, const std::string& fileName) {
  // Conversion comes before the checks, so they see the text that really reaches the line.
  std::string converted = ConvertName(fileName);
  if (name.empty()) converted = CheckedName(converted);
  AddTextSwitch(name, converted);
}

std::string TCmdOpt::ConvertName(const std::string& name) const {
  return NameConverter ? NameConverter(name) : name;
}

std::vector<std::string> TCmdOpt::ValuesToStrings(const TArchiverValues& values) {
  return ArchiverValueTexts(values, false);
}

int TCmdOpt::AddFileArgs(const std::string& name, const TArchiverValues& values) {
  const std::vector<std::string> names = ValuesToStrings(values);
  for (const std::string& n : names) AddNameSwitch(name, n);
  return static_cast<int>(names.size());
}

int TCmdOpt::WriteResponseFile(const TArchiverValues& values, const std::string& fileName) {
  CheckArgText(fileName);
  // Check every name before the file is touched, so a refused name leaves no half file.
  std::string content;
  const std::vector<std::string> names = ValuesToStrings(values);
  for (const std::string& n : names) {
    const std::string converted = ConvertName(n);
    if (converted.empty()) RefuseName(converted);
    CheckArgText(converted);
    content += "\"" + converted + "\"\r\n";
  }
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so the test below also catches a write that fails late, such as on
  // a full disk.
  out.close();
  if (!out) throw EArchiver("応答ファイルを作成できません。(" + fileName + ")");
  // CheckedName is bypassed on purpose: it would put "./" before the "@" that marks a response
  // file.
  AddTextSwitch("", "@" + fileName);
  return static_cast<int>(names.size());
}

void AddArchiveAndBase(TCmdOpt& builder, const std::string& archive, const std::string& base) {
  builder.AddTextSwitch("", TCmdOpt::CheckedName(archive));
  builder.AddDirSwitch("", base);
}

}  // namespace tessary
