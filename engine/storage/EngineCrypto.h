#pragma once
// The engine's built-in digest and cipher, used where no hook replaces them.

#include <cstdint>
#include <string_view>

#include "engine/storage/DataEngine.h"

namespace peldan {

// MD5 of a text's bytes.
TEngineDigest DigestOfText(std::string_view Text);

// Blowfish under Key with an initial vector of eight zero bytes, in a context of
// DefaultCryptoContextSize bytes.
TCryptoContext DefaultCryptoInit(const uint8_t* Key, uint32_t KeyLength);
// One 8-byte block in place, chained in CBC mode.
void DefaultEncryptBlock(TCryptoContext& Context, uint8_t* Block);
void DefaultDecryptBlock(TCryptoContext& Context, uint8_t* Block);
// The chaining vector back to the initial vector.
void DefaultCryptoReset(TCryptoContext& Context);

}  // namespace peldan
