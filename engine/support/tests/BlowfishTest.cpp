/*
 * Checks the cipher at three levels: single blocks and a CBC chain against published vectors, then
 * whole buffers as the engine encrypts them. The context carries the chaining state from call to
 * call, so the tests depend on when CurrentVector is moved on and when it is reset. The buffer
 * tests share a fixture that keys a fresh context and fills 20 bytes, two whole blocks and a tail
 * of four, before each test.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/support/Blowfish.h"
#include "engine/support/MD5.h"
#include "engine/support/tests/CryptoTestUtil.h"

namespace peldan {
namespace {

using testing::FromHex;
using testing::ToHex;

// All three are hex; the key's text length also sets the key size, so "f0e1d2" is a 3-byte key.
struct BlockCase {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Published single-block vectors (key, plaintext, ciphertext).
const BlockCase kBlockCases[] = {
    {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
    {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
    {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    {"1111111111111111", "0123456789abcdef", "7d0cc630afda1ec7"},
    {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
    // Key lengths other than 8 bytes.
    {"f0", "fedcba9876543210", "f9ad597c49db005e"},
    {"f0e1", "fedcba9876543210", "e91d21c1d961a6d6"},
    {"f0e1d2", "fedcba9876543210", "e9c2b70a1bc65cf3"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "fedcba9876543210", "05044b62fa52d080"},
};

TEST(BlowfishTest, BlocksReproducePublishedVectors) {
  for (const auto& c : kBlockCases) {
    const auto key = FromHex(c.key);
    const auto plain = FromHex(c.plain);
    TBlowfishContext context;
    // Set up anew for each case, since the key schedule lives in the context. The block calls take
    // no part in chaining, so no vector is given.
    BlowfishInit(context, key.data(), key.size(), nullptr);
    uint8_t out[8], back[8];
    BlowfishEncryptBlock(context, plain.data(), out);
    EXPECT_EQ(ToHex(out), c.cipher) << "key " << c.key;
    BlowfishDecryptBlock(context, out, back);
    EXPECT_EQ(ToHex(back), c.plain) << "key " << c.key;
  }
}

TEST(BlowfishTest, ChainingReproducesPublishedVector) {
  const auto key = FromHex("0123456789abcdeff0e1d2c3b4a59687");
  const auto iv = FromHex("fedcba9876543210");
  std::string text = "7654321 Now is the time for ";
  std::vector<uint8_t> data(text.begin(), text.end());
  // The text has 28 characters; four zero bytes bring it to 32, four whole blocks, as the expected
  // ciphertext requires.
  data.resize(32, 0);
  TBlowfishContext context;
  BlowfishInit(context, key.data(), key.size(), iv.data());
  EXPECT_EQ(0, std::memcmp(context.InitialVector, iv.data(), 8));
  EXPECT_EQ(0, std::memcmp(context.CurrentVector, iv.data(), 8));
  std::vector<uint8_t> cipher(32);
  for (size_t i = 0; i < 32; i += 8)
    BlowfishEncryptCBC(context, data.data() + i, cipher.data() + i);
  EXPECT_EQ(ToHex(cipher), "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc");
  // After each block the current vector is that block's ciphertext, here the last one at offset
  // 24.
  EXPECT_EQ(0, std::memcmp(context.CurrentVector, cipher.data() + 24, 8));

  // Decryption must start from the initial vector again; with the last ciphertext block still in
  // place, the first block would come out wrong.
  BlowfishResetIV(context);
  for (size_t i = 0; i < 32; i += 8)
    BlowfishDecryptCBC(context, cipher.data() + i, cipher.data() + i);
  // Decryption ran in place, so cipher now holds the plaintext, padding included.
  EXPECT_EQ(cipher, data);
}

class EngineBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine's key is the digest of the table or frame password; chaining starts at zero.
    TMD5Digest digest{};
    MD5OfString("password", digest);
    BlowfishInit(context, digest.data(), digest.size(), nullptr);
    // Wraps modulo 256 (i = 7 gives 260, stored as 4); the factor is odd, so all 20 bytes differ
    // and a misplaced block would show.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 37 + 1);
  }
  TBlowfishContext context;
  std::array<uint8_t, 20> plain{};
};

// Bytes 0..15 are encrypted as two chained blocks and bytes 16..19 must come through unchanged, so
// the buffer keeps its length.
TEST_F(EngineBufferTest, TailShorterThanABlockStaysPlain) {
  const uint8_t zero[8] = {};
  EXPECT_EQ(0, std::memcmp(context.InitialVector, zero, 8));
  auto buffer = plain;
  BlowfishEncryptBuffer(context, buffer.data(), buffer.size());
  // Whole blocks are chained from the zero vector.
  uint8_t first[8];
  // XOR with a zero vector changes nothing, so the first chained block must equal a plain
  // single-block encryption.
  BlowfishEncryptBlock(context, plain.data(), first);
  EXPECT_EQ(0, std::memcmp(buffer.data(), first, 8));
  EXPECT_NE(0, std::memcmp(buffer.data() + 8, plain.data() + 8, 8));
  EXPECT_EQ(0, std::memcmp(buffer.data() + 16, plain.data() + 16, 4));
  // The buffer call leaves the vector back at its initial value, which is why the decryption below
  // needs no reset of its own.
  EXPECT_EQ(0, std::memcmp(context.CurrentVector, zero, 8));

  BlowfishDecryptBuffer(context, buffer.data(), buffer.size());
  EXPECT_EQ(buffer, plain);
}

// Equal buffers give equal ciphertext through the buffer call, and a chain made by hand shows what
// the reset changes. That chain relies on the calls before it having left the vector at zero.
TEST_F(EngineBufferTest, ResetMakesEveryBufferIndependent) {
  auto once = plain, again = plain, chained = plain;
  BlowfishEncryptBuffer(context, once.data(), once.size());
  BlowfishEncryptBuffer(context, again.data(), again.size());
  EXPECT_EQ(once, again);

  // Without the reset the second buffer chains on from the first.
  for (size_t i = 0; i + 8 <= plain.size(); i += 8)
    BlowfishEncryptCBC(context, chained.data() + i, chained.data() + i);
  auto second = plain;
  for (size_t i = 0; i + 8 <= plain.size(); i += 8)
    BlowfishEncryptCBC(context, second.data() + i, second.data() + i);
  // The loop stops after offset 8, because 16 + 8 exceeds 20, so the tail stays plain here too and
  // the whole arrays can be compared.
  EXPECT_EQ(chained, once);
  // This chain began with the last ciphertext block of the previous one instead of zero, so the
  // same plaintext encrypts differently.
  EXPECT_NE(second, once);
}

TEST(BlowfishTest, EmptyKeyActsLikeAZeroByteKey) {
  // Nothing to mix in: the schedule runs over the initial tables alone, and round-trips.
  TBlowfishContext a, b;
  // A null key pointer goes with length 0, so the schedule must not read a key byte or divide by
  // the length.
  BlowfishInit(a, nullptr, 0, nullptr);
  const uint8_t key[1] = {0};
  BlowfishInit(b, key, 1, nullptr);
  const uint8_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[8], back[8];
  BlowfishEncryptBlock(a, plain, out);
  BlowfishDecryptBlock(a, out, back);
  // The round trip covers the empty key alone; the two contexts are compared through their P
  // tables.
  EXPECT_EQ(0, std::memcmp(plain, back, 8));
  // XOR with a zero byte mixes in nothing either.
  EXPECT_EQ(0, std::memcmp(a.P, b.P, sizeof a.P));
}

}  // namespace
}  // namespace peldan
