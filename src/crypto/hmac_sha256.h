#ifndef ORRINDEL_CRYPTO_HMAC_SHA256_H
#define ORRINDEL_CRYPTO_HMAC_SHA256_H

#include <crypto/hmac.h>
#include <crypto/sha256.h>

/** HMAC-SHA256: 64-byte block, 32-byte tag. */
using HmacSha256 = HmacOf<CSHA256, 64>;

extern template class HmacOf<CSHA256, 64>;

#endif // ORRINDEL_CRYPTO_HMAC_SHA256_H
