/*
 * Checks MD5 in three forms: one buffer in a single call, a context fed piece by piece, and
 * several equal-length buffers hashed together. Known digests anchor the single call, which then
 * serves as the reference for the other two. Many inputs sit around the lengths where padding
 * spills into another 64-byte block. Two small cases cover digest comparison and the XOR helper.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/support/MD5.h"
#include "engine/support/tests/CryptoTestUtil.h"

namespace peldan {
namespace {

using testing::ToHex;

struct DigestCase {
  std::string text;
  const char* digest;
};

// Padding adds one marker byte and an eight-byte length, so 55 bytes still fit one 64-byte block
// and 56 need a second; 120 bytes need a third in the same way.
TEST(MD5Test, ReproducesPublishedSuiteAndPaddingBoundaries) {
  const DigestCase cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Lengths around the 56- and 64-byte padding boundaries.
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
  };
  for (const auto& c : cases) {
    TMD5Digest fromString{}, fromBuffer{};
    MD5OfString(c.text, fromString);
    MD5OfBuffer(c.text.data(), c.text.size(), fromBuffer);
    EXPECT_EQ(ToHex(fromString), c.digest) << "length " << c.text.size();
    EXPECT_EQ(ToHex(fromBuffer), c.digest) << "length " << c.text.size();
  }
}

TEST(MD5Test, PiecewiseUpdatesMatchOneBuffer) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += char(i * 7 + 3);
  TMD5Digest whole{};
  MD5OfBuffer(data.data(), data.size(), whole);
  // Steps below 64 build blocks across calls, 64 feeds whole blocks, and 65 and 200 leave a
  // remainder to carry over. Each step needs a fresh MD5Init because MD5Final clears the context.
  for (size_t step : {1u, 3u, 55u, 63u, 64u, 65u, 200u}) {
    TMD5Context context;
    MD5Init(context);
    for (size_t at = 0; at < data.size(); at += step)
      MD5Update(context, data.data() + at, std::min(step, data.size() - at));
    TMD5Digest pieces{};
    MD5Final(pieces, context);
    EXPECT_TRUE(DigestsEqual(whole, pieces)) << "step " << step;
    // The context is wiped after use.
    const TMD5Context zero{};
    EXPECT_EQ(0, std::memcmp(&context, &zero, sizeof context));
  }
}

// Every group width and remainder the lanes take (up to 17 messages), at lengths on either side
// of the padding edges, each message different and starting at an odd address.
TEST(MD5Test, BuffersHashedSideBySideMatchOneAtATime) {
  for (size_t length : {0u, 1u, 36u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    for (size_t count = 1; count <= 17; ++count) {
      // Sized once up front: bytes keeps pointers into these strings, so they must not move or be
      // reassigned afterwards.
      std::vector<std::string> messages(count);
      std::vector<const void*> bytes(count);
      for (size_t j = 0; j < count; ++j) {
        messages[j].assign(length + 1, '\0');
        // The j * 31 term makes the messages differ, so a digest written to the wrong lane shows
        // up. At length 0 they are all the same empty message.
        for (size_t i = 0; i < length; ++i) messages[j][i + 1] = char(j * 31 + i * 7 + length);
        bytes[j] = messages[j].data() + 1;
      }
      std::vector<TMD5Digest> lanes(count);
      MD5OfBuffers(bytes.data(), count, length, lanes.data());
      for (size_t j = 0; j < count; ++j) {
        TMD5Digest single{};
        MD5OfBuffer(bytes[j], length, single);
        EXPECT_EQ(ToHex(lanes[j]), ToHex(single))
            << "length " << length << ", " << count << " messages, message " << j;
      }
    }
  }
  // A published digest through the lanes too, so that a fault shared with MD5OfBuffer shows.
  const std::string abc = "abc";
  const void* repeated[5] = {abc.data(), abc.data(), abc.data(), abc.data(), abc.data()};
  TMD5Digest digests[5];
  MD5OfBuffers(repeated, 5, abc.size(), digests);
  for (const auto& d : digests) EXPECT_EQ(ToHex(d), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5Test, DigestsEqualComparesAllSixteenBytes) {
  TMD5Digest a{};
  MD5OfString("signature", a);
  EXPECT_TRUE(DigestsEqual(a, a));
  // A single flipped bit in the first, a middle or the last byte must be noticed.
  for (int i : {0, 5, 15}) {
    TMD5Digest b = a;
    b[i] ^= 1;
    EXPECT_FALSE(DigestsEqual(a, b)) << "byte " << i;
  }
}

TEST(MD5Test, XorBytesWorksInPlace) {
  uint8_t a[5] = {0x00, 0xff, 0x0f, 0x55, 0x80};
  const uint8_t b[5] = {0xff, 0xff, 0xf0, 0xaa, 0x01};
  // The target is also the first source, so each byte must be read before it is overwritten: 0x0f
  // with 0xf0 gives 0xff.
  XorBytes(a, b, a, 5);
  const uint8_t expected[5] = {0xff, 0x00, 0xff, 0xff, 0x81};
  EXPECT_EQ(0, std::memcmp(a, expected, 5));
}

}  // namespace
}  // namespace peldan
