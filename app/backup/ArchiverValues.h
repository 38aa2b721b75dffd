#pragma once
// The file arguments of the archive operations: a list of values, each a text or a list
// of texts (a string list, a nil-terminated array of C strings, an array variant).
#include <string>
#include <variant>
#include <vector>

namespace tessary {

class TArchiverValue {
 public:
  TArchiverValue(std::string text) : value_(std::move(text)) {}
  TArchiverValue(const char* text) : value_(std::string(text ? text : "")) {}
  TArchiverValue(std::vector<std::string> lines) : value_(std::move(lines)) {}
  // A nil-terminated array of C strings; nil gives no texts.
  static TArchiverValue FromArray(const char* const* texts) {
    std::vector<std::string> lines;
    for (; texts && *texts; ++texts) lines.emplace_back(*texts);
    return TArchiverValue(std::move(lines));
  }

  // Appends the value's texts, skipping empty ones unless asked to keep them.
  void AppendTexts(std::vector<std::string>& out, bool keepEmpty) const {
    if (const auto* text = std::get_if<std::string>(&value_)) {
      if (keepEmpty || !text->empty()) out.push_back(*text);
      return;
    }
    for (const std::string& line : std::get<std::vector<std::string>>(value_))
      if (keepEmpty || !line.empty()) out.push_back(line);
  }

 private:
  std::variant<std::string, std::vector<std::string>> value_;
};

using TArchiverValues = std::vector<TArchiverValue>;

inline std::vector<std::string> ArchiverValueTexts(const TArchiverValues& values, bool keepEmpty) {
  std::vector<std::string> out;
  for (const TArchiverValue& v : values) v.AppendTexts(out, keepEmpty);
  return out;
}

}  // namespace tessary
