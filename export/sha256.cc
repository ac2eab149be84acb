/* SHA-256 as FIPS 180-4 gives it: 64-byte blocks, big-endian words, the
 * message padded with 0x80, zeros and its length in bits.
 *
 * The block function is the only part that costs: the portable one does the
 * 64 rounds in plain C; on x86-64 processors with the SHA extensions
 * (SHA-NI) the rounds run on those instructions, several times faster. The
 * choice is made once, from CPUID, the first time a block is hashed. */
#include "export/sha256.h"

#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

static const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2,
};

static const uint32_t kInitial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
    0x5be0cd19,
};

typedef void (*BlockFunction)(uint32_t state[8], const unsigned char *blocks, size_t count);

static inline uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static inline uint32_t ReadBigEndian(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static void PortableBlocks(uint32_t state[8], const unsigned char *blocks, size_t count) {
  for (; count > 0; count--, blocks += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; t++) w[t] = ReadBigEndian(blocks + 4 * t);
    for (int t = 16; t < 64; t++) {
      uint32_t s0 = RotateRight(w[t - 15], 7) ^ RotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
      uint32_t s1 = RotateRight(w[t - 2], 17) ^ RotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; t++) {
      uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
      uint32_t choose = (e & f) ^ (~e & g);
      uint32_t t1 = h + s1 + choose + kRound[t] + w[t];
      uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
      uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef SHA256_X86
/* The rounds on SHA-NI. The instructions keep the eight working words in two
 * registers, ABEF and CDGH; sha256rnds2 does two rounds with the two
 * schedule words (plus round constants) in the low half of its third
 * operand, and sha256msg1/msg2 extend the message schedule four words at a
 * time. Each group of four rounds t..t+3 uses schedule words w[t..t+3]
 * (m[g % 4] for group g), and while it runs prepares the words of the
 * groups ahead: msg2 finishes the next group's words, msg1 starts those of
 * the group three ahead. */
__attribute__((target("sha,sse4.1,ssse3"))) static void ShaExtensionBlocks(
    uint32_t state[8], const unsigned char *blocks, size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128((const __m128i *)&state[0]);
  __m128i hgfe = _mm_loadu_si128((const __m128i *)&state[4]);
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; count--, blocks += 64) {
    const __m128i abefSaved = abef, cdghSaved = cdgh;
    __m128i m[4];
    for (int i = 0; i < 4; i++)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(blocks + 16 * i)), byteSwap);
#pragma GCC unroll 16
    for (int g = 0; g < 16; g++) {
      __m128i current = m[g & 3];
      __m128i words = _mm_add_epi32(current, _mm_loadu_si128((const __m128i *)&kRound[4 * g]));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
      if (g >= 3 && g <= 14) {
        __m128i &next = m[(g + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(current, m[(g + 3) & 3], 4));
        next = _mm_sha256msg2_epu32(next, current);
      }
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(words, 0x0E));
      if (g >= 1 && g <= 12) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], current);
    }
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }

  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128((__m128i *)&state[0], _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128((__m128i *)&state[4], _mm_alignr_epi8(dchg, feba, 8));
}

static int HasShaExtensions(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  const int ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
  return ssse3 && sse41 && ((b >> 29) & 1);
}
#endif

/* 0 before the first choice; then the block function in use. */
static BlockFunction chosenBlocks = NULL;
static int forcePortable = 0;

static BlockFunction Blocks(void) {
  if (!chosenBlocks) {
    chosenBlocks = PortableBlocks;
#ifdef SHA256_X86
    if (!forcePortable && HasShaExtensions()) chosenBlocks = ShaExtensionBlocks;
#endif
  }
  return chosenBlocks;
}

int Sha256Accelerated(void) { return Blocks() != PortableBlocks; }

void Sha256UsePortable(int portable) {
  forcePortable = portable;
  chosenBlocks = NULL;
}

void Sha256Begin(Sha256 *sha) {
  memcpy(sha->state, kInitial, sizeof kInitial);
  sha->length = 0;
  sha->blockUsed = 0;
}

void Sha256Add(Sha256 *sha, const void *data, size_t length) {
  const unsigned char *p = (const unsigned char *)data;
  sha->length += length;
  if (sha->blockUsed > 0) {
    size_t take = 64 - sha->blockUsed;
    if (take > length) take = length;
    memcpy(sha->block + sha->blockUsed, p, take);
    sha->blockUsed += take;
    p += take;
    length -= take;
    if (sha->blockUsed < 64) return;
    Blocks()(sha->state, sha->block, 1);
    sha->blockUsed = 0;
  }
  if (length >= 64) {
    Blocks()(sha->state, p, length / 64);
    p += length - length % 64;
    length %= 64;
  }
  memcpy(sha->block, p, length);
  sha->blockUsed = length;
}

void Sha256End(Sha256 *sha, unsigned char digest[SHA256_DIGEST_LENGTH]) {
  const uint64_t bits = sha->length * 8;
  unsigned char tail[128];
  size_t used = sha->blockUsed;
  memcpy(tail, sha->block, used);
  tail[used++] = 0x80;
  /* The length takes the last 8 bytes of the block, or of a second one. */
  size_t total = used + 8 <= 64 ? 64 : 128;
  memset(tail + used, 0, total - 8 - used);
  for (int i = 0; i < 8; i++) tail[total - 1 - i] = (unsigned char)(bits >> (8 * i));
  Blocks()(sha->state, tail, total / 64);
  for (int i = 0; i < 8; i++) {
    digest[4 * i] = (unsigned char)(sha->state[i] >> 24);
    digest[4 * i + 1] = (unsigned char)(sha->state[i] >> 16);
    digest[4 * i + 2] = (unsigned char)(sha->state[i] >> 8);
    digest[4 * i + 3] = (unsigned char)sha->state[i];
  }
}

void Sha256Hex(const unsigned char digest[SHA256_DIGEST_LENGTH],
               char hex[SHA256_HEX_LENGTH + 1]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  hex[SHA256_HEX_LENGTH] = '\0';
}
