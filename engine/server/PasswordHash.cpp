/*
 * Turns a password into a self-describing text hash and checks passwords against such texts.
 * Hashing draws a salt, derives a digest and joins prefix, iteration count, salt and digest into
 * one string. Verifying parses that string back and repeats the derivation with the stored salt
 * and count, so hashes made with different counts stay valid side by side. No state is kept
 * between calls.
 */
#include "engine/server/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace peldan {

namespace {

constexpr std::string_view Prefix = "$pbkdf2-sha256$";
constexpr size_t SaltSize = 16;
constexpr size_t DigestSize = 32;

std::string Base64(const uint8_t* Data, size_t Size) {
  // Base64 takes 4 characters for each started group of 3 bytes: the 16-byte salt gives 24 and the
  // 32-byte digest 44.
  std::string Out(4 * ((Size + 2) / 3), '\0');
  int N =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Out.data()), Data, static_cast<int>(Size));
  Out.resize(N < 0 ? 0 : static_cast<size_t>(N));
  return Out;
}

// Exactly Size bytes from their padded base64 form, else False.
bool FromBase64(std::string_view Text, uint8_t* Out, size_t Size) {
  if (Text.size() != 4 * ((Size + 2) / 3)) return false;
  std::array<uint8_t, 64> Buffer{};
  if (Text.size() / 4 * 3 > Buffer.size()) return false;
  int N = EVP_DecodeBlock(Buffer.data(), reinterpret_cast<const unsigned char*>(Text.data()),
                          static_cast<int>(Text.size()));
  // The decoder counts padding as zero bytes, so 24 characters report 18 bytes for a 16-byte salt.
  // Hence N may exceed Size, and just the first Size bytes are copied.
  if (N < static_cast<int>(Size)) return false;
  std::copy_n(Buffer.begin(), Size, Out);
  OPENSSL_cleanse(Buffer.data(), Buffer.size());
  return true;
}

struct TParsedHash {
  uint32_t Iterations = 0;
  std::array<uint8_t, SaltSize> Salt{};
  std::array<uint8_t, DigestSize> Digest{};
};

bool ParseHash(std::string_view Text, TParsedHash& Out) {
  if (Text.substr(0, Prefix.size()) != Prefix) return false;
  Text.remove_prefix(Prefix.size());
  size_t D1 = Text.find('$');
  if (D1 == std::string_view::npos || D1 == 0) return false;
  auto [Ptr, Ec] = std::from_chars(Text.data(), Text.data() + D1, Out.Iterations);
  // The number must end exactly at the '$': "40x6" stops early and is refused, as is a count too
  // large for 32 bits.
  if (Ec != std::errc() || Ptr != Text.data() + D1) return false;
  if (Out.Iterations == 0 || Out.Iterations > MaxPasswordHashIterations) return false;
  Text.remove_prefix(D1 + 1);
  size_t D2 = Text.find('$');
  if (D2 == std::string_view::npos) return false;
  // The digest is everything after the last separator looked for, so trailing text changes its
  // length from 44 and fails.
  return FromBase64(Text.substr(0, D2), Out.Salt.data(), SaltSize) &&
         FromBase64(Text.substr(D2 + 1), Out.Digest.data(), DigestSize);
}

bool Derive(std::string_view Password, const uint8_t* Salt, uint32_t Iterations, uint8_t* Digest) {
  return PKCS5_PBKDF2_HMAC(Password.data(), static_cast<int>(Password.size()), Salt,
                           static_cast<int>(SaltSize), static_cast<int>(Iterations), EVP_sha256(),
                           static_cast<int>(DigestSize), Digest) == 1;
}

}  // namespace

std::string HashPassword(std::string_view Password, uint32_t Iterations) {
  if (Iterations == 0) Iterations = 1;
  if (Iterations > MaxPasswordHashIterations) Iterations = MaxPasswordHashIterations;
  std::array<uint8_t, SaltSize> Salt{};
  std::array<uint8_t, DigestSize> Digest{};
  // The empty result lacks the prefix, so ParseHash refuses it and no password verifies against
  // it.
  if (RAND_bytes(Salt.data(), SaltSize) != 1) return {};
  if (!Derive(Password, Salt.data(), Iterations, Digest.data())) return {};
  std::string Out = std::string(Prefix) + std::to_string(Iterations) + "$" +
                    Base64(Salt.data(), SaltSize) + "$" + Base64(Digest.data(), DigestSize);
  OPENSSL_cleanse(Digest.data(), Digest.size());
  return Out;
}

bool VerifyPassword(std::string_view Password, std::string_view Hash) {
  TParsedHash Parsed;
  if (!ParseHash(Hash, Parsed)) return false;
  std::array<uint8_t, DigestSize> Digest{};
  // A failed derivation ends the test before the zeroed Digest could be compared.
  bool Ok = Derive(Password, Parsed.Salt.data(), Parsed.Iterations, Digest.data()) &&
            CRYPTO_memcmp(Digest.data(), Parsed.Digest.data(), DigestSize) == 0;
  OPENSSL_cleanse(Digest.data(), Digest.size());
  return Ok;
}

bool IsPasswordHash(std::string_view Text) {
  TParsedHash Parsed;
  return ParseHash(Text, Parsed);
}

}  // namespace peldan
