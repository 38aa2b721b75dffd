#pragma once
// Server logins keep only a salted PBKDF2-HMAC-SHA256 hash of each password, never the password.
// The text form "$pbkdf2-sha256$<iterations>$<salt>$<digest>" (base64) stays under 100 bytes, so
// it fits a configuration text.

#include <cstdint>
#include <string>
#include <string_view>

namespace peldan {

inline constexpr uint32_t DefaultPasswordHashIterations = 4096;
// A stored count above this is refused, so a damaged file cannot make one check run for hours.
inline constexpr uint32_t MaxPasswordHashIterations = 10'000'000;

// A fresh 16-byte random salt each call; empty on a failure of the random source.
std::string HashPassword(std::string_view Password, uint32_t Iterations);
// In constant time over the digest; False for anything that is not a well-formed hash.
bool VerifyPassword(std::string_view Password, std::string_view Hash);
bool IsPasswordHash(std::string_view Text);

}  // namespace peldan
