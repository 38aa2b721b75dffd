#pragma once

#include <cstddef>
#include <cstdint>

namespace peldan {

// Blowfish in cipher-block-chaining mode. The layout (4,184 bytes) is the engine's cipher context.
struct TBlowfishContext {
  uint8_t InitialVector[8];
  uint8_t CurrentVector[8];
  uint32_t SBox[4][256];
  uint32_t P[18];
};
static_assert(sizeof(TBlowfishContext) == 4184);

// Standard key schedule over keyLength bytes (only the first 72 count); initialVector may be null
// for eight zero bytes. It becomes both the initial and the current vector.
void BlowfishInit(TBlowfishContext& context, const void* key, size_t keyLength,
                  const void* initialVector);

// One 8-byte block; the first four bytes are the left half, big-endian. in may equal out.
void BlowfishEncryptBlock(const TBlowfishContext& context, const void* in, void* out);
void BlowfishDecryptBlock(const TBlowfishContext& context, const void* in, void* out);

// out = E(in ^ current vector); the vector becomes out.
void BlowfishEncryptCBC(TBlowfishContext& context, const void* in, void* out);
// out = D(in) ^ current vector; the vector becomes in. in may equal out.
void BlowfishDecryptCBC(TBlowfishContext& context, const void* in, void* out);

void BlowfishResetIV(TBlowfishContext& context);

// How the engine enciphers a record, page, block or frame: its whole 8-byte blocks in place,
// chained from the initial vector; the last (size mod 8) bytes stay as they are. The vector is
// reset afterwards so every buffer stands alone.
void BlowfishEncryptBuffer(TBlowfishContext& context, void* buffer, size_t size);
void BlowfishDecryptBuffer(TBlowfishContext& context, void* buffer, size_t size);

}  // namespace peldan
