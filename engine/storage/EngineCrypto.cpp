/*
 * Supplies an MD5 digest of text and a Blowfish cipher whose state is kept in a plain byte buffer.
 * DefaultCryptoInit has to come first, as it builds the cipher object that the other calls reach
 * through one size-checked cast. Each block call moves the CBC chain on, so a new run of blocks
 * starts with DefaultCryptoReset.
 */
#include "engine/storage/EngineCrypto.h"

#include <new>
#include <stdexcept>

#include "engine/support/Blowfish.h"
#include "engine/support/MD5.h"

namespace peldan {

// Stops the build if the cipher object no longer fits the published context size exactly.
static_assert(sizeof(TBlowfishContext) == DefaultCryptoContextSize);

namespace {

// The context a default routine is handed must be one the default init made.
TBlowfishContext& Blowfish(TCryptoContext& Context) {
  if (Context.size() != sizeof(TBlowfishContext))
    throw std::invalid_argument("The cipher context is not a Blowfish context");
  return *std::launder(reinterpret_cast<TBlowfishContext*>(Context.data()));
}

}  // namespace

TEngineDigest DigestOfText(std::string_view Text) {
  TMD5Digest Digest;
  MD5OfString(Text, Digest);
  return Digest;
}

TCryptoContext DefaultCryptoInit(const uint8_t* Key, uint32_t KeyLength) {
  TCryptoContext Context(sizeof(TBlowfishContext));
  auto* Ctx = new (Context.data()) TBlowfishContext;
  BlowfishInit(*Ctx, Key, KeyLength, nullptr);
  return Context;
}

void DefaultEncryptBlock(TCryptoContext& Context, uint8_t* Block) {
  BlowfishEncryptCBC(Blowfish(Context), Block, Block);
}

void DefaultDecryptBlock(TCryptoContext& Context, uint8_t* Block) {
  BlowfishDecryptCBC(Blowfish(Context), Block, Block);
}

void DefaultCryptoReset(TCryptoContext& Context) {
  BlowfishResetIV(Blowfish(Context));
}

}  // namespace peldan
