/* SHA-256 (FIPS 180-4) of a byte stream, for the digests that export hands
 * over with the attachment files it writes.
 *
 * Plain C over no library: a portable block function, and on x86-64 one on
 * the processor's SHA extensions, chosen once at the first use. Needs no
 * interpreter lock and allocates nothing. */
#ifndef QUENDRILAX_SHA256_H
#define QUENDRILAX_SHA256_H

#include <stddef.h>
#include <stdint.h>

#define SHA256_DIGEST_LENGTH 32
#define SHA256_HEX_LENGTH 64

typedef struct {
  uint32_t state[8];
  uint64_t length;          /* bytes added so far */
  unsigned char block[64];  /* the start of a block not yet full */
  size_t blockUsed;
} Sha256;

void Sha256Begin(Sha256 *sha);
void Sha256Add(Sha256 *sha, const void *data, size_t length);
/* Writes the digest; `sha` must be begun again before it is used again. */
void Sha256End(Sha256 *sha, unsigned char digest[SHA256_DIGEST_LENGTH]);
/* The digest as 64 lower-case hex digits and a terminator. */
void Sha256Hex(const unsigned char digest[SHA256_DIGEST_LENGTH],
               char hex[SHA256_HEX_LENGTH + 1]);

/* Which block function runs: 1 the processor's SHA extensions, 0 the
 * portable one. Sha256UsePortable(1) makes every later digest portable (for
 * tests that compare the two); 0 goes back to the processor's choice. */
int Sha256Accelerated(void);
void Sha256UsePortable(int portable);

#endif /* QUENDRILAX_SHA256_H */
