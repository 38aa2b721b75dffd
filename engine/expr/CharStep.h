#pragma once
// Stepping over CP932 characters inside tokens: a lead byte takes its trail byte with it only
// when that byte can be a trail, so a stray lead byte never swallows a line break, a quote or
// the end of the text.
#include <cstddef>
#include <string_view>

#include "engine/support/CodePage.h"

namespace peldan {

inline std::size_t CharStep(std::string_view Text, std::size_t Pos) {
  if (Pos >= Text.size()) return Pos;
  if (IsLeadByte(static_cast<unsigned char>(Text[Pos])) && Pos + 1 < Text.size() &&
      IsTrailByte(static_cast<unsigned char>(Text[Pos + 1])))
    return Pos + 2;
  return Pos + 1;
}

}  // namespace peldan
