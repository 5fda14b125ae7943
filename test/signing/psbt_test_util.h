#ifndef ORRINDEL_TEST_SIGNING_PSBT_TEST_UTIL_H
#define ORRINDEL_TEST_SIGNING_PSBT_TEST_UTIL_H

// Helpers of the partially signed transaction tests: hex and base64 round trips, and the cases of the published
// vector files as they stand in test/data.

#include <crypto/hex_base.h>
#include <keys/keys_test_util.h>
#include <psbt.h>
#include <signing/signing_test_util.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace psbt_test {

using Bytes = std::vector<unsigned char>;

using keys_test::Hex;
using keys_test::ReadTestData;

inline Bytes Encode(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return Bytes(reinterpret_cast<const unsigned char*>(s.data()),
                 reinterpret_cast<const unsigned char*>(s.data()) + s.size());
}

inline std::string EncodeHexOf(const PartiallySignedTransaction& psbt) { return EncodeHex(Encode(psbt)); }

/** One case of a vector file: the heading of its section, its name and its base64 text. */
struct VectorCase {
    std::string section;
    std::string name;
    std::string base64;
};

/**
 * The cases of a vector file: each "* Case:" line and the base64 text of its "Base64 String" line, under the last
 * line that starts a section ("The following ..." and the like). Stops at stop_at, when given.
 */
inline std::vector<VectorCase> ReadVectorCases(const std::string& file, const std::string& stop_at = {})
{
    std::vector<VectorCase> cases;
    std::istringstream text{ReadTestData(file)};
    std::string line;
    std::string section;
    std::string name;
    while (std::getline(text, line)) {
        if (!stop_at.empty() && line.starts_with(stop_at)) break;
        if (line.starts_with("The ") || line.starts_with("Fails ")) section = line;
        if (line.starts_with("* Case: ")) name = line.substr(8);
        const auto at = line.find("Base64 String: <pre>");
        if (at != std::string::npos) {
            const size_t start = at + 20;
            const size_t end = line.find("</pre>", start);
            cases.push_back({section, name, line.substr(start, end - start)});
        }
    }
    return cases;
}

/** Points of the curve: the generator (compressed and uncompressed) and its double. */
inline const std::string G_HEX = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
inline const std::string G_UNCOMPRESSED_HEX =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
inline const std::string G2_HEX = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";

inline CScript Script(const std::string& hex) { return CScript{std::span<const uint8_t>{Hex(hex)}}; }

inline CScript P2wpkh(const CPubKey& key)
{
    const CKeyID id = key.GetID();
    return Script("0014" + EncodeHex(std::span{id.begin(), id.size()}));
}

/** A PSBT of a transaction spending one output per entry of spent (each of its own previous txid, known by its
 *  witness UTXO) and paying pay to one output. */
inline PartiallySignedTransaction PsbtSpending(const std::vector<CTxOut>& spent, CAmount pay = 1000)
{
    CMutableTransaction tx = signing_test::SpendingTx(spent);
    tx.vout[0].nValue = pay;
    PartiallySignedTransaction psbt = PartiallySignedTransaction::FromTransaction(tx);
    for (size_t i = 0; i < spent.size(); ++i) psbt.inputs[i].witness_utxo = spent[i];
    return psbt;
}

inline CPubKey PubKeyOf(const std::string& hex) { return CPubKey{std::span<const uint8_t>{Hex(hex)}}; }
inline XOnlyPublicKey XOnlyOf(const std::string& hex) { return XOnlyPublicKey{PubKeyOf(hex)}; }

inline uint256 Filled256(unsigned char fill)
{
    uint256 out;
    std::fill(out.begin(), out.end(), fill);
    return out;
}

inline uint160 Filled160(unsigned char fill)
{
    uint160 out;
    std::fill(out.begin(), out.end(), fill);
    return out;
}

inline PsbtProprietary Proprietary(const Bytes& identifier, uint64_t subtype, unsigned char extra)
{
    PsbtProprietary record;
    record.identifier = identifier;
    record.subtype = subtype;
    DataStream key;
    WriteCompactSize(key, 0xFC);
    key << identifier;
    WriteCompactSize(key, subtype);
    ser_writedata8(key, extra);
    record.key.assign(reinterpret_cast<const unsigned char*>(key.data()),
                      reinterpret_cast<const unsigned char*>(key.data()) + key.size());
    record.value = {extra, 0x42};
    return record;
}

/**
 * A PSBT that holds every record type of the three maps: two inputs (the first carrying all the signing data,
 * the second finalized) and one output with a script tree.
 */
inline PartiallySignedTransaction RichPsbt()
{
    CMutableTransaction prev;
    prev.vin.emplace_back(COutPoint{Txid::FromUint256(Filled256(7)), 3});
    prev.vout.emplace_back(5000, Script("00141111111111111111111111111111111111111111"));
    prev.vout.emplace_back(6000, Script("51"));
    const CTransactionRef prev_ref = MakeTransactionRef(prev);

    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{prev_ref->GetHash(), 1}, CScript{}, 0xfffffffd);
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(Filled256(9)), 0});
    tx.vout.emplace_back(4000, Script("5120" + G2_HEX.substr(2)));
    tx.nLockTime = 77;

    PartiallySignedTransaction psbt;
    psbt.tx = tx;
    ExtPubKey xpub;
    xpub.version = {0x04, 0x35, 0x87, 0xcf};
    xpub.pubkey = PubKeyOf(G_HEX);
    xpub.chaincode = Filled256(3);
    ExtPubKey xpub2 = xpub;
    xpub2.pubkey = PubKeyOf(G2_HEX);
    xpub2.nDepth = 2;
    xpub2.vchFingerprint = {1, 2, 3, 4};
    xpub2.nChild = 0x80000001;
    psbt.global_xpubs[KeyOriginInfo{{0xaa, 0xbb, 0xcc, 0xdd}, {}}].insert(xpub);
    psbt.global_xpubs[KeyOriginInfo{{0xaa, 0xbb, 0xcc, 0xdd}, {0x80000000, 1}}].insert(xpub2);
    psbt.proprietary.insert(Proprietary({'o', 'r'}, 1, 0x01));
    psbt.unknown[{0x0F, 0x01}] = {0x02};

    PsbtInput& in = psbt.inputs.emplace_back();
    in.non_witness_utxo = prev_ref;
    in.witness_utxo = prev.vout[1];
    in.redeem_script = Script("0020" + std::string(64, '5'));
    in.witness_script = Script("51");
    in.bip32_derivs[PubKeyOf(G_HEX)] = KeyOriginInfo{{1, 1, 1, 1}, {0x80000000, 0}};
    in.bip32_derivs[PubKeyOf(G_UNCOMPRESSED_HEX)] = KeyOriginInfo{{1, 1, 1, 1}, {}};
    in.partial_signatures[PubKeyOf(G_HEX).GetID()] = {PubKeyOf(G_HEX), Hex("3006020101020101" "21")};
    in.partial_signatures[PubKeyOf(G2_HEX).GetID()] = {PubKeyOf(G2_HEX), {}};
    in.sighash_type = 0x21;
    in.ripemd160_preimages[Filled160(1)] = {1};
    in.sha256_preimages[Filled256(2)] = {2, 2};
    in.hash160_preimages[Filled160(3)] = {3};
    in.hash256_preimages[Filled256(4)] = {};
    in.taproot_key_path_sig = Bytes(65, 0x5a);
    in.taproot_script_path_sigs[{XOnlyOf(G_HEX), Filled256(6)}] = Bytes(64, 0x6b);
    in.taproot_scripts[{Hex("51"), 0xc0}] = {Bytes(33, 0xc0), Bytes(65, 0xc1)};
    in.taproot_scripts[{Bytes{}, 0xc2}] = {Bytes(33, 0xc3)};
    in.taproot_bip32_derivs[XOnlyOf(G2_HEX)] = {{Filled256(6), Filled256(8)}, KeyOriginInfo{{9, 9, 9, 9}, {7}}};
    in.taproot_internal_key = XOnlyOf(G_HEX);
    in.taproot_merkle_root = Filled256(0x33);
    in.unknown[{0x09, 0x00}] = {0x01, 0x02};
    in.unknown[{0x0E}] = {};
    in.proprietary.insert(Proprietary({'i'}, 300, 0x02));

    PsbtInput& fin = psbt.inputs.emplace_back();
    fin.witness_utxo = CTxOut{7000, Script("00142222222222222222222222222222222222222222")};
    fin.final_script_sig = Script("00");
    fin.final_script_witness.stack = {{}, {0x01, 0x02}};

    PsbtOutput& out = psbt.outputs.emplace_back();
    out.redeem_script = Script("52");
    out.witness_script = Script("53");
    out.bip32_derivs[PubKeyOf(G2_HEX)] = KeyOriginInfo{{2, 2, 2, 2}, {1, 2, 3}};
    out.taproot_internal_key = XOnlyOf(G2_HEX);
    out.taproot_tree = {{1, 0xc0, Hex("51")}, {2, 0xc0, Hex("52")}, {2, 0xc2, {}}};
    out.taproot_bip32_derivs[XOnlyOf(G_HEX)] = {{}, KeyOriginInfo{{3, 3, 3, 3}, {}}};
    out.unknown[{0x03}] = {0x04};
    out.proprietary.insert(Proprietary({'o'}, 0, 0x03));
    return psbt;
}

/** The records of one map starting at pos (each whole: key length, key, value length, value), pos then standing
 *  after its separator. Bytes that do not split into records throw. */
inline std::vector<Bytes> SplitMap(const Bytes& psbt, size_t& pos)
{
    std::vector<Bytes> records;
    while (true) {
        SpanReader reader{std::span{psbt}.subspan(pos)};
        const size_t start = pos;
        const uint64_t key_len = ReadCompactSize(reader, false);
        if (key_len == 0) {
            ++pos;
            return records;
        }
        if (key_len > reader.size()) throw std::runtime_error("record past the end");
        Bytes skip(key_len);
        reader.read(std::as_writable_bytes(std::span{skip}));
        const uint64_t value_len = ReadCompactSize(reader, false);
        if (value_len > reader.size()) throw std::runtime_error("record past the end");
        skip.resize(value_len);
        reader.read(std::as_writable_bytes(std::span{skip}));
        pos = psbt.size() - reader.size();
        records.emplace_back(psbt.begin() + start, psbt.begin() + pos);
    }
}

/** The maps of a well-formed PSBT: global first, then one per input and output, each as its records. */
inline std::vector<std::vector<Bytes>> SplitPsbt(const Bytes& psbt)
{
    std::vector<std::vector<Bytes>> maps;
    size_t pos = 5;
    while (pos < psbt.size()) maps.push_back(SplitMap(psbt, pos));
    return maps;
}

inline Bytes JoinPsbt(const std::vector<std::vector<Bytes>>& maps)
{
    Bytes out{0x70, 0x73, 0x62, 0x74, 0xFF};
    for (const auto& records : maps) {
        for (const Bytes& record : records) out.insert(out.end(), record.begin(), record.end());
        out.push_back(0x00);
    }
    return out;
}

} // namespace psbt_test

#endif // ORRINDEL_TEST_SIGNING_PSBT_TEST_UTIL_H
