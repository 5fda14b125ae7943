// Base58 and Base58Check: the text of legacy addresses, private keys and extended keys. Prefixes and payload
// layouts belong to the callers (key_io); this unit only converts bytes and text. Pure functions, any thread.

#ifndef ORRINDEL_BASE58_H
#define ORRINDEL_BASE58_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

/** The bytes as big-endian base 58; every leading zero byte becomes one '1'. */
std::string Base58Encode(std::span<const unsigned char> input);

/**
 * Decodes a NUL-terminated text: leading and trailing whitespace is skipped, any other non-alphabet character
 * fails. Stops as soon as the output would exceed max_ret_len bytes (leading zero bytes included), so an over-long
 * text costs no more than a text of max_ret_len bytes. On success ret is replaced; on failure it is untouched.
 */
bool Base58Decode(const char* psz, std::vector<unsigned char>& ret, int max_ret_len);

/** As Base58Decode for a text that may hold any bytes; an embedded NUL fails. */
bool Base58DecodeString(std::string_view str, std::vector<unsigned char>& ret, int max_ret_len);

/** The payload followed by the first 4 bytes of its double SHA-256, Base58-encoded. */
std::string Base58CheckEncode(std::span<const unsigned char> payload);

/** Decodes and checks the 4-byte checksum; on success ret holds the payload (at most max_ret_len bytes), on
 *  failure ret is empty. */
bool Base58CheckDecode(std::string_view str, std::vector<unsigned char>& ret, int max_ret_len);

#endif // ORRINDEL_BASE58_H
