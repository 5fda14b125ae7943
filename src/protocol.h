// The shared vocabulary of the peer-to-peer protocol: the known message types, inventory entries
// and the service flag bits with their display names. Constants and plain values only.

#ifndef ORRINDEL_PROTOCOL_H
#define ORRINDEL_PROTOCOL_H

#include <primitives/transaction_identifier.h>
#include <serialize.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace NetMsgType {
inline constexpr const char* VERSION{"version"};
inline constexpr const char* VERACK{"verack"};
inline constexpr const char* ADDR{"addr"};
inline constexpr const char* ADDRV2{"addrv2"};
inline constexpr const char* SENDADDRV2{"sendaddrv2"};
inline constexpr const char* INV{"inv"};
inline constexpr const char* GETDATA{"getdata"};
inline constexpr const char* MERKLEBLOCK{"merkleblock"};
inline constexpr const char* GETBLOCKS{"getblocks"};
inline constexpr const char* GETHEADERS{"getheaders"};
inline constexpr const char* TX{"tx"};
inline constexpr const char* HEADERS{"headers"};
inline constexpr const char* BLOCK{"block"};
inline constexpr const char* GETADDR{"getaddr"};
inline constexpr const char* MEMPOOL{"mempool"};
inline constexpr const char* PING{"ping"};
inline constexpr const char* PONG{"pong"};
inline constexpr const char* NOTFOUND{"notfound"};
inline constexpr const char* FILTERLOAD{"filterload"};
inline constexpr const char* FILTERADD{"filteradd"};
inline constexpr const char* FILTERCLEAR{"filterclear"};
inline constexpr const char* SENDHEADERS{"sendheaders"};
inline constexpr const char* FEEFILTER{"feefilter"};
inline constexpr const char* SENDCMPCT{"sendcmpct"};
inline constexpr const char* CMPCTBLOCK{"cmpctblock"};
inline constexpr const char* GETBLOCKTXN{"getblocktxn"};
inline constexpr const char* BLOCKTXN{"blocktxn"};
inline constexpr const char* GETCFILTERS{"getcfilters"};
inline constexpr const char* CFILTER{"cfilter"};
inline constexpr const char* GETCFHEADERS{"getcfheaders"};
inline constexpr const char* CFHEADERS{"cfheaders"};
inline constexpr const char* GETCFCHECKPT{"getcfcheckpt"};
inline constexpr const char* CFCHECKPT{"cfcheckpt"};
inline constexpr const char* WTXIDRELAY{"wtxidrelay"};
inline constexpr const char* SENDTXRCNCL{"sendtxrcncl"};
} // namespace NetMsgType

/** Longest message type: "getcfheaders" and "getcfcheckpt". */
inline constexpr size_t MESSAGE_TYPE_SIZE{12};

/** Every known message type, in the fixed order per-type counters follow. */
const std::array<std::string, 35>& AllMessageTypes();

/** Service flag bits a node advertises. */
enum ServiceFlagBits : uint64_t {
    NODE_NONE = 0,
    NODE_NETWORK = 1ULL << 0,
    NODE_BLOOM = 1ULL << 2,
    NODE_WITNESS = 1ULL << 3,
    NODE_COMPACT_FILTERS = 1ULL << 6,
    NODE_NETWORK_LIMITED = 1ULL << 10,
    NODE_P2P_V2 = 1ULL << 11,
    NODE_UTREEXO = 1ULL << 12,
    NODE_UTREEXO_ARCHIVE = 1ULL << 13,
    NODE_P2P_V3 = 1ULL << 14,
    NODE_UTREEXO_TMP = 1ULL << 24,
    NODE_REPLACE_BY_FEE = 1ULL << 26,
    NODE_REDUCED_DATA = 1ULL << 27,
    NODE_BLAKE2B = 1ULL << 28,
    NODE_MALICIOUS = 1ULL << 29,
};

/** One display name per set bit, lowest bit first; "UNKNOWN[2^n]" for bits without a name. */
std::vector<std::string> ServiceFlagsToNames(uint64_t flags);

/** Inventory types; bit 30 marks the witness form. */
enum InvType : uint32_t {
    INV_TX = 1,
    INV_BLOCK = 2,
    INV_FILTERED_BLOCK = 3,
    INV_CMPCT_BLOCK = 4,
    INV_WTX = 5,
    INV_WITNESS_FLAG = 1U << 30,
    INV_TYPE_MASK = 0x3fffffff,
    INV_WITNESS_TX = INV_TX | INV_WITNESS_FLAG,
    INV_WITNESS_BLOCK = INV_BLOCK | INV_WITNESS_FLAG,
};

/** An inventory entry: a type and a hash; 36 bytes on the wire. */
class CInv
{
public:
    uint32_t type{0};
    uint256 hash;

    CInv() = default;
    CInv(uint32_t type_in, const uint256& hash_in) : type{type_in}, hash{hash_in} {}

    SERIALIZE_METHODS(CInv, obj) { READWRITE(obj.type, obj.hash); }

    /** "tx", "block", "merkleblock", "cmpctblock" or "wtx", with "witness-" before it when bit 30
     *  is set (bit 31 is ignored). Throws std::out_of_range for any other type. */
    std::string GetMessageType() const;
    /** The message type and the hash; "0x%08x <hash>" for an unknown type. Never throws. */
    std::string Describe() const;

    bool IsMsgTx() const { return type == INV_TX; }
    bool IsMsgWtx() const { return type == INV_WTX; }
    bool IsMsgWitnessTx() const { return type == INV_WITNESS_TX; }
    bool IsMsgBlk() const { return type == INV_BLOCK; }
    bool IsMsgWitnessBlk() const { return type == INV_WITNESS_BLOCK; }
    bool IsMsgFilteredBlk() const { return type == INV_FILTERED_BLOCK; }
    bool IsMsgCmpctBlk() const { return type == INV_CMPCT_BLOCK; }
    /** A transaction entry in any of its three forms. */
    bool IsGenTxMsg() const { return type == INV_TX || type == INV_WTX || type == INV_WITNESS_TX; }
    /** Precondition: IsGenTxMsg (abort otherwise). */
    GenTxid ToGenTxid() const;

    friend bool operator==(const CInv& a, const CInv& b) = default;
    friend bool operator<(const CInv& a, const CInv& b)
    {
        return a.type < b.type || (a.type == b.type && a.hash < b.hash);
    }
};

#endif // ORRINDEL_PROTOCOL_H
