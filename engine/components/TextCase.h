#pragma once
// Names in the component layer are UTF-8 and compare ignoring ASCII case only: a byte of a
// multi-byte character is never folded.

#include <string_view>

namespace peldan {

constexpr char AsciiUpper(char C) noexcept {
  return (C >= 'a' && C <= 'z') ? char(C - 32) : C;
}

constexpr bool SameTextAscii(std::string_view A, std::string_view B) noexcept {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (AsciiUpper(A[I]) != AsciiUpper(B[I])) return false;
  return true;
}

// -1, 0 or 1, byte order after ASCII folding.
constexpr int CompareTextAscii(std::string_view A, std::string_view B) noexcept {
  size_t N = A.size() < B.size() ? A.size() : B.size();
  for (size_t I = 0; I < N; ++I) {
    unsigned char X = static_cast<unsigned char>(AsciiUpper(A[I]));
    unsigned char Y = static_cast<unsigned char>(AsciiUpper(B[I]));
    if (X != Y) return X < Y ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

}  // namespace peldan
