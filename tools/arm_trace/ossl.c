/* The AArch64 model's OpenSSL driver (tools/armmodel.py), through the
 * libcrypto.so.3 of the root qemu runs it in, looked up at run time (no
 * OpenSSL headers needed).
 *   ossl KIND N   KIND: ct (AES-256-CTR), cb (AES-256-CBC encrypt),
 *                 s (SHA-256) over N blocks of 16 bytes, k (N AES-256
 *                 key setups for encryption and decryption, through a
 *                 reused context, as a caller re-keys); v: the version */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

typedef void* P;
typedef unsigned char U;
#define F(r, f, ...) r (*f)(__VA_ARGS__) = (r(*)(__VA_ARGS__))dlsym(h, #f)

int main(int argc, char** argv) {
  void* h = dlopen("libcrypto.so.3", RTLD_NOW);
  if (h == NULL || argc < 2) return 2;
  F(const char*, OpenSSL_version, int);
  if (argv[1][0] == 'v') return puts(OpenSSL_version(0)) < 0;
  if (argc != 3) return 2;
  F(P, EVP_CIPHER_CTX_new, void);
  F(P, EVP_aes_256_ctr, void);
  F(P, EVP_aes_256_cbc, void);
  F(P, EVP_sha256, void);
  F(int, EVP_EncryptInit_ex, P, P, P, const U*, const U*);
  F(int, EVP_EncryptUpdate, P, U*, int*, const U*, int);
  F(int, EVP_Digest, const void*, size_t, U*, unsigned*, P, P);
  size_t n = strtoul(argv[2], 0, 10);
  U k[32] = {1}, md[32], *a = calloc(16, n), *b = calloc(16, n);
  int l;
  if (argv[1][0] == 's') return !EVP_Digest(a, 16 * n, md, 0, EVP_sha256(), 0);
  P x = EVP_CIPHER_CTX_new();
  if (argv[1][0] == 'k') {
    F(int, EVP_DecryptInit_ex, P, P, P, const U*, const U*);
    EVP_EncryptInit_ex(x, EVP_aes_256_cbc(), 0, k, k);
    for (size_t i = 0; i < n; ++i) {
      k[i & 31] ^= (U)i;
      if (!EVP_EncryptInit_ex(x, 0, 0, k, 0) || !EVP_DecryptInit_ex(x, 0, 0, k, 0)) return 1;
    }
    return 0;
  }
  EVP_EncryptInit_ex(x, argv[1][1] == 't' ? EVP_aes_256_ctr() : EVP_aes_256_cbc(), 0, k, k);
  return !EVP_EncryptUpdate(x, b, &l, a, (int)(16 * n));
}
