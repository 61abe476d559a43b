/* The hashing floor of a sealing bridge: the least work that answers a line
 * with a seal. It reads lines in blocks and, for each, computes the two
 * SHA-256 digests a seal needs over fixed bytes (the 64-byte document, then
 * the 141-byte seal message), writes both in hex into a fixed answer of about
 * 250 bytes, and writes the answers of one block in one write. No JSON is
 * read. Built with the same libcrypto SHA-256 the program uses. */
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/sha.h>
#include <string.h>
#include <unistd.h>

enum { kBlock = 1 << 16, kAnswer = 250 };

static void hex(const unsigned char *digest, char *out) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
}

/* The low-level interface, as the program uses: SHA256() goes through the
 * provider lookup of EVP on every call. */
static void sha256(const unsigned char *bytes, size_t size, unsigned char *digest) {
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes, size);
  SHA256_Final(digest, &context);
}

static int write_all(const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(void) {
  static char in[kBlock];
  static char out[kBlock * 4];  /* lines are at least 64 bytes: room for every answer */
  static unsigned char document[64], message[141];
  char answer[kAnswer];
  memset(document, 'd', sizeof document);
  memset(message, 'm', sizeof message);
  memset(answer, 'x', sizeof answer);
  answer[kAnswer - 1] = '\n';
  ssize_t n;
  while ((n = read(0, in, sizeof in)) > 0) {
    size_t used = 0;
    for (char *p = in, *end = in + n; (p = memchr(p, '\n', (size_t)(end - p))) != NULL; ++p) {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      sha256(document, sizeof document, digest);
      hex(digest, answer + 40);
      sha256(message, sizeof message, digest);
      hex(digest, answer + 160);
      if (used + kAnswer > sizeof out) {
        if (write_all(out, used) != 0) return 1;
        used = 0;
      }
      memcpy(out + used, answer, kAnswer);
      used += kAnswer;
    }
    if (used > 0 && write_all(out, used) != 0) return 1;
  }
  return 0;
}
