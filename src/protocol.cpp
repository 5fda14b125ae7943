/*
 * Turns raw protocol values into readable names and typed identifiers. A service flag word is
 * walked bit by bit into display names, and an inventory type is split into its witness flag and
 * base type to find the message name. Describe builds on GetMessageType and falls back to the raw
 * number where that throws, while ToGenTxid keeps the hash and tags it by kind. Nothing here
 * changes shared state.
 */
#include <protocol.h>

#include <textformat.h>

#include <cassert>
#include <stdexcept>

const std::array<std::string, 35>& AllMessageTypes()
{
    // Built on the first call and shared by reference afterwards. The size 35 is also part of the
    // header's declaration; with fewer names than that the code would still compile and leave
    // empty strings at the end.
    static const std::array<std::string, 35> types{
        NetMsgType::VERSION,     NetMsgType::VERACK,      NetMsgType::ADDR,         NetMsgType::ADDRV2,
        NetMsgType::SENDADDRV2,  NetMsgType::INV,         NetMsgType::GETDATA,      NetMsgType::MERKLEBLOCK,
        NetMsgType::GETBLOCKS,   NetMsgType::GETHEADERS,  NetMsgType::TX,           NetMsgType::HEADERS,
        NetMsgType::BLOCK,       NetMsgType::GETADDR,     NetMsgType::MEMPOOL,      NetMsgType::PING,
        NetMsgType::PONG,        NetMsgType::NOTFOUND,    NetMsgType::FILTERLOAD,   NetMsgType::FILTERADD,
        NetMsgType::FILTERCLEAR, NetMsgType::SENDHEADERS, NetMsgType::FEEFILTER,    NetMsgType::SENDCMPCT,
        NetMsgType::CMPCTBLOCK,  NetMsgType::GETBLOCKTXN, NetMsgType::BLOCKTXN,     NetMsgType::GETCFILTERS,
        NetMsgType::CFILTER,     NetMsgType::GETCFHEADERS, NetMsgType::CFHEADERS,   NetMsgType::GETCFCHECKPT,
        NetMsgType::CFCHECKPT,   NetMsgType::WTXIDRELAY,  NetMsgType::SENDTXRCNCL,
    };
    return types;
}

std::vector<std::string> ServiceFlagsToNames(uint64_t flags)
{
    std::vector<std::string> names;
    for (unsigned bit = 0; bit < 64; ++bit) {
        // The 64-bit one matters, since shifting a plain int as far as bit 63 would overflow.
        // Flags 0x9, for example, match the masks 1 and 8 and give NETWORK, then WITNESS.
        const uint64_t mask = uint64_t{1} << bit;
        if ((flags & mask) == 0) continue;
        switch (static_cast<ServiceFlagBits>(mask)) {
        case NODE_NETWORK: names.emplace_back("NETWORK"); break;
        case NODE_BLOOM: names.emplace_back("BLOOM"); break;
        case NODE_WITNESS: names.emplace_back("WITNESS"); break;
        case NODE_COMPACT_FILTERS: names.emplace_back("COMPACT_FILTERS"); break;
        case NODE_NETWORK_LIMITED: names.emplace_back("NETWORK_LIMITED"); break;
        case NODE_P2P_V2: names.emplace_back("P2P_V2"); break;
        case NODE_UTREEXO: names.emplace_back("UTREEXO"); break;
        case NODE_UTREEXO_ARCHIVE: names.emplace_back("UTREEXO_ARCHIVE"); break;
        case NODE_P2P_V3: names.emplace_back("P2P_V3"); break;
        // The names of these bits end in "?": their meaning is not settled among implementations.
        case NODE_UTREEXO_TMP: names.emplace_back("UTREEXO_TMP?"); break;
        case NODE_REPLACE_BY_FEE: names.emplace_back("REPLACE_BY_FEE?"); break;
        case NODE_REDUCED_DATA: names.emplace_back("REDUCED_DATA?"); break;
        case NODE_BLAKE2B: names.emplace_back("BLAKE2B?"); break;
        case NODE_MALICIOUS: names.emplace_back("MALICIOUS?"); break;
        default: names.push_back(textformat::format("UNKNOWN[2^%u]", bit)); break;
        }
    }
    return names;
}

std::string CInv::GetMessageType() const
{
    std::string text;
    if (type & INV_WITNESS_FLAG) text = "witness-";
    // The mask strips bits 30 and 31, so 0x40000001 selects INV_TX and gives "witness-tx".
    switch (type & INV_TYPE_MASK) {
    case INV_TX: return text + NetMsgType::TX;
    case INV_BLOCK: return text + NetMsgType::BLOCK;
    case INV_FILTERED_BLOCK: return text + NetMsgType::MERKLEBLOCK;
    case INV_CMPCT_BLOCK: return text + NetMsgType::CMPCTBLOCK;
    case INV_WTX: return text + "wtx";
    default:
        throw std::out_of_range(textformat::format("CInv::GetMessageType(): type=%d unknown type", type));
    }
}

std::string CInv::Describe() const
{
    try {
        return textformat::format("%s %s", GetMessageType(), hash.GetHex());
    } catch (const std::out_of_range&) {
        // Type 0 has no name and ends here as "0x00000000" and the hash.
        return textformat::format("0x%08x %s", type, hash.GetHex());
    }
}

GenTxid CInv::ToGenTxid() const
{
    const CInv& inv = *this;
    assert(inv.IsGenTxMsg());
    // A witness tx entry still names its transaction by txid and only asks for the witness form,
    // so INV_WTX alone becomes a Wtxid.
    return IsMsgWtx() ? GenTxid::Wtxid(hash) : GenTxid::Txid(hash);
}
