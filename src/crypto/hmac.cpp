/*
 * Holds the one instantiation of each HMAC that the headers declare extern.
 */
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>

template class HmacOf<CSHA256, 64>;
template class HmacOf<CSHA512, 128>;
