#include <core_io.h>

#include <crypto/hex_base.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/script_flags.h>
#include <streams.h>
#include <util/translation.h>

#include <exception>
#include <optional>
#include <utility>

namespace core_read {
namespace {

/**
 * The hex gate of every hex decoder and the decoding in one pass: the bytes of text that is non-empty, of even
 * length and nothing but hex digits, straight into a stream's (wiped-on-release) buffer; nothing otherwise.
 * One pass, so that a block of several megabytes is not walked twice before it is read.
 */
std::optional<DataStream> HexToStream(std::string_view hex)
{
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    DataStream stream;
    stream.resize(hex.size() / 2);
    auto* out = reinterpret_cast<uint8_t*>(stream.data());
    const size_t n = hex.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        const signed char high = HexDigitValue(hex[2 * i]);
        const signed char low = HexDigitValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>((high << 4) | low);
    }
    return stream;
}

/** One reading of the bytes in the given form; it counts only when it throws nothing and leaves no byte. */
std::optional<CMutableTransaction> ReadWholeTransaction(std::span<const uint8_t> bytes, const TxParams& params)
{
    try {
        SpanReader reader{bytes};
        CMutableTransaction tx;
        reader >> params(tx);
        if (!reader.empty()) return std::nullopt;
        return tx;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/** Reads one object (header or block) from the front of the hex bytes; whatever follows it is ignored. */
template <typename T>
bool ReadFromHex(std::string_view hex, T&& target)
{
    std::optional<DataStream> stream = HexToStream(hex);
    if (!stream) return false;
    try {
        *stream >> std::forward<T>(target);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool ScriptIsPlausible(const CScript& script) { return script.size() <= MAX_SCRIPT_BYTES && script.AllOpsValid(); }

} // namespace
} // namespace core_read

bool HasPlausibleScripts(const CMutableTransaction& tx)
{
    const bool coinbase = tx.vin.size() == 1 && tx.vin[0].prevout.IsNull();
    if (!coinbase) {
        for (const CTxIn& in : tx.vin) {
            if (!core_read::ScriptIsPlausible(in.scriptSig)) return false;
        }
    }
    for (const CTxOut& out : tx.vout) {
        if (!core_read::ScriptIsPlausible(out.scriptPubKey)) return false;
    }
    return true;
}

bool DecodeTxBytes(CMutableTransaction& tx, std::span<const uint8_t> bytes, bool try_no_witness, bool try_witness)
{
    std::optional<CMutableTransaction> extended;
    if (try_witness) {
        extended = core_read::ReadWholeTransaction(bytes, TX_PARAMS_WITNESS);
        // The usual case: a plausible extended reading needs no second look.
        if (extended && HasPlausibleScripts(*extended)) {
            tx = std::move(*extended);
            return true;
        }
    }
    std::optional<CMutableTransaction> legacy;
    if (try_no_witness) {
        legacy = core_read::ReadWholeTransaction(bytes, TX_PARAMS_NO_WITNESS);
        if (legacy && HasPlausibleScripts(*legacy)) {
            tx = std::move(*legacy);
            return true;
        }
    }
    if (extended) {
        tx = std::move(*extended);
        return true;
    }
    if (legacy) {
        tx = std::move(*legacy);
        return true;
    }
    return false;
}

bool DecodeHexTransaction(CMutableTransaction& tx, std::string_view hex, bool try_no_witness, bool try_witness)
{
    const std::optional<DataStream> stream = core_read::HexToStream(hex);
    if (!stream) return false;
    const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(stream->data()), stream->size()};
    return DecodeTxBytes(tx, bytes, try_no_witness, try_witness);
}

bool DecodeHexBlock(CBlock& block, std::string_view hex)
{
    return core_read::ReadFromHex(hex, TX_PARAMS_WITNESS(block));
}

bool DecodeHexHeader(CBlockHeader& header, std::string_view hex) { return core_read::ReadFromHex(hex, header); }

const std::map<unsigned char, std::string> SighashNames{
    {SIGHASH_ALL, "ALL"},
    {SIGHASH_NONE, "NONE"},
    {SIGHASH_SINGLE, "SINGLE"},
    {SIGHASH_ALL | SIGHASH_UNIFIED, "ALL|UNIFIED"},
    {SIGHASH_NONE | SIGHASH_UNIFIED, "NONE|UNIFIED"},
    {SIGHASH_SINGLE | SIGHASH_UNIFIED, "SINGLE|UNIFIED"},
    {SIGHASH_ALL | SIGHASH_ANYONECANPAY, "ALL|ANYONECANPAY"},
    {SIGHASH_NONE | SIGHASH_ANYONECANPAY, "NONE|ANYONECANPAY"},
    {SIGHASH_SINGLE | SIGHASH_ANYONECANPAY, "SINGLE|ANYONECANPAY"},
    {SIGHASH_ALL | SIGHASH_ANYONECANPAY | SIGHASH_UNIFIED, "ALL|ANYONECANPAY|UNIFIED"},
    {SIGHASH_NONE | SIGHASH_ANYONECANPAY | SIGHASH_UNIFIED, "NONE|ANYONECANPAY|UNIFIED"},
    {SIGHASH_SINGLE | SIGHASH_ANYONECANPAY | SIGHASH_UNIFIED, "SINGLE|ANYONECANPAY|UNIFIED"},
};

util::Result<int> SighashFromString(const std::string& name)
{
    // Every printable name, plus "DEFAULT", which has no type byte of its own and so no entry in SighashNames.
    static const std::map<std::string, int> by_name = [] {
        std::map<std::string, int> map{{"DEFAULT", SIGHASH_DEFAULT}};
        for (const auto& [type, type_name] : SighashNames) map.emplace(type_name, type);
        return map;
    }();
    const auto it = by_name.find(name);
    if (it != by_name.end()) return it->second;
    const std::string message = "'" + name + "' is not a valid sighash parameter.";
    return util::ResultError{bilingual_str{message, message}};
}
