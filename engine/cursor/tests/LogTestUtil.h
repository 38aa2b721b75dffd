#pragma once
// The lines a cursor's log callback received, for the repair and upgrade tests.
#include <string>
#include <vector>

namespace peldan::cursortest {

struct TLogLines {
  std::vector<std::string> Lines;
  bool Logged(const std::string& Part) const {
    for (const std::string& L : Lines)
      if (L.find(Part) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::string S;
    for (const std::string& L : Lines) S += L + "\n";
    return S;
  }
};

}  // namespace peldan::cursortest
