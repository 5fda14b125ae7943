// Codex32 seed shares (BIP 93): a BIP 32 master seed, or one of k-of-n Shamir shares of it, as checksummed text that
// people copy by hand: "ms", '1', a threshold digit, a 4-character seed ID, a share index ("s" for the secret itself),
// the seed bytes in 5-bit characters and a 13- or 15-character BCH checksum. The text layer is Bech32's; only the
// checksum is codex32's own. Pure functions on values, any thread; the seed symbols live in locked memory.

#ifndef ORRINDEL_CODEX32_H
#define ORRINDEL_CODEX32_H

#include <support/allocators/secure.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/** Why a share text or a rebuild failed; the values are fixed. */
enum class Codex32Error {
    OK = 0,
    BAD_CHECKSUM = 1,
    BECH32_DECODE = 2,
    INVALID_HRP = 3,
    INVALID_ID_LEN = 4,
    INVALID_ID_CHAR = 5,
    INVALID_LENGTH = 6,
    INVALID_K = 7,
    INVALID_SHARE_IDX = 8,
    TOO_FEW_SHARES = 9,
    DUPLICATE_SHARE = 10,
    MISMATCH_K = 11,
    MISMATCH_ID = 12,
    MISMATCH_LENGTH = 13,
};

/** The message of an error ("ok" for OK); an unknown value is asserted against. */
std::string Codex32ErrorText(Codex32Error error);

/** 5-bit values, wiped when released: a share's symbols and payloads are seed material. */
using Codex32Symbols = std::vector<uint8_t, secure_allocator<uint8_t>>;

/**
 * One codex32 share: an error code, and for a valid share the human-readable part ("ms") and its symbols (threshold
 * character, 4 ID characters, share index, payload; no checksum). A value type. The accessors require IsValid()
 * (asserted).
 */
class Codex32Share
{
public:
    /** A share from its parts, without checksum checks: INVALID_HRP (not exactly "ms"), INVALID_K (1 or above 9),
     *  INVALID_ID_LEN, INVALID_SHARE_IDX (not a character of the set, or not "s" with threshold 0) or
     *  INVALID_ID_CHAR, the last failing check winning. The payload is padded to whole 5-bit symbols with zeros. */
    static Codex32Share FromParts(std::string_view hrp, unsigned int k, std::string_view id, char share_index,
                                  std::span<const uint8_t> payload);

    bool IsValid() const { return m_error == Codex32Error::OK; }
    Codex32Error Error() const { return m_error; }

    /** The text in lower case with its checksum: the long code above 80 symbols, else the short one. */
    std::string ToText() const;
    /** The threshold digit, 0 or 2 to 9. */
    unsigned int Threshold() const;
    /** The 4 ID characters in lower case. */
    std::string IdText() const;
    /** The share index character in lower case. */
    char ShareIndex() const;
    /** The payload symbols as bytes; the bits that do not fill a last byte are dropped. */
    Codex32Symbols Payload() const;
    const Codex32Symbols& Symbols() const { return m_symbols; }

private:
    friend Codex32Share Codex32ParseShare(std::string_view text);
    friend Codex32Share Codex32RecoverSecret(const std::vector<Codex32Share>& shares, char output_index);

    Codex32Error m_error{Codex32Error::OK};
    std::string m_hrp;        //!< "ms" in a valid share
    Codex32Symbols m_symbols; //!< 5-bit values, checksum removed
};

/**
 * The share of a text of at most 127 characters, in either case but not mixed: INVALID_LENGTH (too long, a data
 * part of the wrong size or with more than 4 padding bits), BECH32_DECODE (characters, separator, case),
 * INVALID_HRP, BAD_CHECKSUM, then the threshold checks (INVALID_K, INVALID_SHARE_IDX).
 */
Codex32Share Codex32ParseShare(std::string_view text);

/**
 * The share at output_index interpolated from every given share (all valid, asserted): "s" rebuilds the secret.
 * TOO_FEW_SHARES (none, or fewer than the threshold), INVALID_SHARE_IDX (output_index not a character of the set),
 * MISMATCH_K, MISMATCH_ID, MISMATCH_LENGTH, DUPLICATE_SHARE.
 */
Codex32Share Codex32RecoverSecret(const std::vector<Codex32Share>& shares, char output_index);

/** The 13-symbol residue of the short code over values (already expanded with the human-readable part). */
std::vector<uint8_t> Codex32ShortPolyMod(std::span<const uint8_t> values);
/** The 15-symbol residue of the long code over values. */
std::vector<uint8_t> Codex32LongPolyMod(std::span<const uint8_t> values);

#endif // ORRINDEL_CODEX32_H
