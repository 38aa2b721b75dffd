#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace peldan {

// The 16-byte digest: state words A, B, C, D written little-endian.
using TMD5Digest = std::array<uint8_t, 16>;

// The digest context of the published algorithm; the engine keeps it in this layout.
struct TMD5Context {
  uint32_t State[4];
  uint32_t Count[2];  // message length in bits: low word, high word
  uint8_t Buffer[64];
};

void MD5Init(TMD5Context& context);
void MD5Update(TMD5Context& context, const void* bytes, size_t count);
// Pads, writes the digest and wipes the context.
void MD5Final(TMD5Digest& digest, TMD5Context& context);

void MD5OfBuffer(const void* bytes, size_t count, TMD5Digest& digest);
// The digests of Count messages of Length bytes each: Digests[i] is MD5OfBuffer of Bytes[i].
// Several messages are hashed side by side in vector lanes where the processor has them.
void MD5OfBuffers(const void* const* Bytes, size_t Count, size_t Length, TMD5Digest* Digests);
// The digest of the text's characters, without a terminating zero.
void MD5OfString(std::string_view text, TMD5Digest& digest);

bool DigestsEqual(const TMD5Digest& a, const TMD5Digest& b);

// out[i] = a[i] ^ b[i]; out may be a or b.
void XorBytes(const void* a, const void* b, void* out, size_t count);

}  // namespace peldan
