// The SHA-256 of export/sha256.cc: the published test vectors, and the two
// block functions against each other over every length around the block
// and padding boundaries, fed whole and in uneven pieces.
#include "export/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string HexOf(const void *data, size_t length, size_t piece = 0) {
  Sha256 sha;
  Sha256Begin(&sha);
  const unsigned char *p = static_cast<const unsigned char *>(data);
  if (piece == 0) piece = length ? length : 1;
  for (size_t at = 0; at < length; at += piece)
    Sha256Add(&sha, p + at, std::min(piece, length - at));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  Sha256End(&sha, digest);
  char hex[SHA256_HEX_LENGTH + 1];
  Sha256Hex(digest, hex);
  return hex;
}

std::string HexOf(const std::string &text) { return HexOf(text.data(), text.size()); }

std::vector<unsigned char> Pattern(size_t length) {
  std::vector<unsigned char> bytes(length);
  uint32_t x = 2463534242u;  // xorshift: every byte value, no period in reach
  for (auto &b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  return bytes;
}

class Sha256Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Sha256UsePortable(GetParam()); }
  void TearDown() override { Sha256UsePortable(0); }
};

TEST_P(Sha256Test, PublishedVectors) {
  EXPECT_EQ(HexOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(HexOf(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_P(Sha256Test, PiecesMakeTheSameDigestAsTheWhole) {
  std::vector<unsigned char> bytes = Pattern(1000);
  std::string whole = HexOf(bytes.data(), bytes.size());
  for (size_t piece : {1, 3, 55, 63, 64, 65, 127, 999})
    EXPECT_EQ(HexOf(bytes.data(), bytes.size(), piece), whole) << piece;
}

INSTANTIATE_TEST_SUITE_P(BlockFunctions, Sha256Test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Portable" : "Chosen";
                         });

// Only meaningful on a processor with the SHA extensions; elsewhere both
// sides are the portable function.
TEST(Sha256, ExtensionsAgreeWithPortableAtEveryBoundary) {
  std::vector<unsigned char> bytes = Pattern(70000);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t n : {4095, 4096, 4097, 65535, 65536, 65537, 70000}) lengths.push_back(n);
  for (size_t n : lengths) {
    Sha256UsePortable(1);
    std::string portable = HexOf(bytes.data(), n);
    Sha256UsePortable(0);
    EXPECT_EQ(HexOf(bytes.data(), n), portable) << n;
  }
}

}  // namespace
