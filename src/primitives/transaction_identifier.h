#ifndef ORRINDEL_PRIMITIVES_TRANSACTION_IDENTIFIER_H
#define ORRINDEL_PRIMITIVES_TRANSACTION_IDENTIFIER_H

#include <uint256.h>

#include <compare>
#include <optional>
#include <string>
#include <string_view>

/**
 * A transaction identifier: the 32 bytes exactly as the second SHA-256 produced them, shown as byte-reversed hex.
 * has_witness tells the two kinds apart (Txid without, Wtxid with the witness), so that one cannot be passed where
 * the other is meant. A plain value.
 */
template <bool has_witness>
class transaction_identifier
{
    uint256 m_wrapped;

    constexpr explicit transaction_identifier(const uint256& wrapped) : m_wrapped{wrapped} {}

public:
    constexpr transaction_identifier() = default;

    static constexpr transaction_identifier FromUint256(const uint256& id) { return transaction_identifier{id}; }
    static std::optional<transaction_identifier> FromHex(std::string_view hex)
    {
        const auto id = uint256::FromHex(hex);
        if (!id) return std::nullopt;
        return FromUint256(*id);
    }

    constexpr const uint256& ToUint256() const { return m_wrapped; }

    constexpr bool IsNull() const { return m_wrapped.IsNull(); }
    constexpr void SetNull() { m_wrapped.SetNull(); }
    std::string GetHex() const { return m_wrapped.GetHex(); }
    std::string ToString() const { return m_wrapped.ToString(); }

    constexpr const uint8_t* data() const { return m_wrapped.data(); }
    static constexpr unsigned int size() { return uint256::size(); }
    constexpr const uint8_t* begin() const { return m_wrapped.begin(); }
    constexpr const uint8_t* end() const { return m_wrapped.end(); }

    /** Byte-string order of the stored bytes, first byte most significant. */
    friend bool operator==(const transaction_identifier&, const transaction_identifier&) = default;
    friend std::strong_ordering operator<=>(const transaction_identifier& a, const transaction_identifier& b)
    {
        return a.m_wrapped <=> b.m_wrapped;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        m_wrapped.Serialize(s);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        m_wrapped.Unserialize(s);
    }
};

/** The identifier over the form without witness. */
using Txid = transaction_identifier<false>;
/** The identifier over the witness form (equal in value to the Txid of a transaction without witness). */
using Wtxid = transaction_identifier<true>;

/**
 * A transaction identifier tagged with its kind, for the places that accept either (inventory, mempool lookups):
 * whether it is a witness txid, and the 32 bytes. A plain value.
 */
class GenTxid
{
    bool m_is_wtxid;
    uint256 m_hash;

    GenTxid(bool is_wtxid, const uint256& hash) : m_is_wtxid{is_wtxid}, m_hash{hash} {}

public:
    static GenTxid Txid(const uint256& hash) { return GenTxid{false, hash}; }
    static GenTxid Wtxid(const uint256& hash) { return GenTxid{true, hash}; }
    static GenTxid Txid(const transaction_identifier<false>& id) { return GenTxid{false, id.ToUint256()}; }
    static GenTxid Wtxid(const transaction_identifier<true>& id) { return GenTxid{true, id.ToUint256()}; }

    bool IsWtxid() const { return m_is_wtxid; }
    const uint256& GetHash() const { return m_hash; }

    friend bool operator==(const GenTxid&, const GenTxid&) = default;
};

#endif // ORRINDEL_PRIMITIVES_TRANSACTION_IDENTIFIER_H
