#ifndef ORRINDEL_CRYPTO_HMAC_SHA512_H
#define ORRINDEL_CRYPTO_HMAC_SHA512_H

#include <crypto/hmac.h>
#include <crypto/sha512.h>

/** HMAC-SHA512: 128-byte block, 64-byte tag. */
using HmacSha512 = HmacOf<CSHA512, 128>;

extern template class HmacOf<CSHA512, 128>;

#endif // ORRINDEL_CRYPTO_HMAC_SHA512_H
