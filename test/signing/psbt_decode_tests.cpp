// Reading and writing PSBTs: the record rules of the three maps as one table of inputs and their outcome, the
// canonical order of the writer, and a mutation run over valid PSBTs that the decoder, and the operations on what
// it decodes, must survive.

#include <signing/psbt_exercise.h>
#include <signing/psbt_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace psbt_test;

namespace {

// Hex of n in the compact-size form that lengths and record types use: one byte below 253, a
// marker byte and more bytes above that. 33 gives "21" and 256 gives "fd0001", which is how the
// table spells type 256.
std::string CompactHex(uint64_t n)
{
    DataStream s;
    WriteCompactSize(s, n);
    return EncodeHex(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

/** One record: key and value (hex), each with its length. */
std::string Rec(const std::string& key, const std::string& value)
{
    // Lengths are counted in bytes while the strings hold hex digits, hence the halving; both
    // arguments need an even number of digits. The type byte belongs to the key, so Rec("0f",
    // "00") is "010f0100": key length 1, key 0f, value length 1, value 00.
    return CompactHex(key.size() / 2) + key + CompactHex(value.size() / 2) + value;
}

// Serializes with or without witness data. The unsigned transaction of a PSBT goes in without it,
// which is the default; the witness form serves the case where a previous transaction arrives with
// its witnesses.
std::string TxHex(const CMutableTransaction& tx, bool witness = false)
{
    DataStream s;
    s << (witness ? TX_PARAMS_WITNESS : TX_PARAMS_NO_WITNESS)(tx);
    return EncodeHex(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

/** The previous transaction of the fixture: two outputs, the first one spent. */
CMutableTransaction PrevTx()
{
    CMutableTransaction prev;
    prev.vin.emplace_back(COutPoint{Txid::FromUint256(Filled256(1)), 0});
    // Without a witness both forms of TxHex would be the same bytes, and the case that expects the
    // writer to strip witnesses would prove nothing. The txid does not cover the witness, so the
    // outpoints that UnsignedTx derives match either form.
    prev.vin[0].scriptWitness.stack = {{0x01}};
    prev.vout.emplace_back(1000, Script("51"));
    prev.vout.emplace_back(2000, Script("52"));
    return prev;
}

/** The fixture's unsigned transaction: inputs spending the given outputs of PrevTx, one output. */
CMutableTransaction UnsignedTx(std::vector<uint32_t> prev_indexes = {0})
{
    CMutableTransaction tx;
    // The index is not checked against the outputs of PrevTx. UnsignedTx({2}) uses this to spend
    // an output that does not exist: PrevTx has indexes 0 and 1, so 2 equals its output count, the
    // first value out of range.
    for (uint32_t n : prev_indexes) tx.vin.emplace_back(COutPoint{CMutableTransaction{PrevTx()}.ComputeTxid(), n});
    tx.vout.emplace_back(900, Script("51"));
    return tx;
}

/** A whole PSBT: magic, the unsigned-transaction record, extra global records, then the maps given. */
std::string Psbt(const std::string& global, const std::vector<std::string>& inputs = {""},
                 const std::vector<std::string>& outputs = {""}, const CMutableTransaction& tx = UnsignedTx())
{
    // The separator "00" after the global records is added here, and one more follows each map
    // below. An empty string therefore stands for a map without records, while an empty vector
    // leaves the maps out altogether, which is how the cases with missing maps and missing
    // separators are built.
    std::string out = "70736274ff" + Rec("00", TxHex(tx)) + global + "00";
    for (const std::string& in : inputs) out += in + "00";
    for (const std::string& o : outputs) out += o + "00";
    return out;
}

/** A 78-byte extended key: version bytes, depth 0, no parent, child 0, a chain code and the key. */
std::string Xpub(const std::string& version, const std::string& pubkey, unsigned char chain = 0x11)
{
    // The fields add up to 4 + 1 + 4 + 4 + 32 + 33 = 78 bytes when pubkey is a compressed key. The
    // 77-byte case drops one version byte with substr(2), since two hex digits make one byte.
    return version + "00" + "00000000" + "00000000" + EncodeHex(Bytes(32, chain)) + pubkey;
}

const std::string XPUB_VERSION = "043587cf";
// A compressed key without its parity byte: 66 digits become 64, the 32-byte form that taproot
// records use.
const std::string XONLY_G = G_HEX.substr(2);
const std::string HASH32 = std::string(64, 'a');

// One leaf of an output tree: depth, leaf version, script length, script. Leaf(1) is "01c00151".
// The version and script can be replaced to build the leaves that the decoder must refuse or that
// carry an empty script.
std::string Leaf(int depth, const std::string& version = "c0", const std::string& script = "51")
{
    // Two hex digits and the terminating zero; a depth above 255 would be cut off.
    char buf[3];
    std::snprintf(buf, sizeof(buf), "%02x", depth);
    return buf + version + CompactHex(script.size() / 2) + script;
}

// Output record of type 06 with the leaves in depth-first order. Depths 2, 2, 1 form a whole tree:
// the two leaves at depth 2 join into a node at depth 1, which pairs with the last leaf. With 2,
// 1, 2 the first leaf has no sibling when the walk returns to depth 1, so the tree is malformed.
std::string Tree(const std::vector<int>& depths)
{
    std::string value;
    for (int d : depths) value += Leaf(d);
    return Rec("06", value);
}

// One row of the table. A row sets error or lets the PSBT decode; reencoded is looked at only in
// the second case, so rows with an error leave it empty.
struct DecodeCase {
    std::string what;
    std::string hex;
    std::string error;      //!< empty: the PSBT decodes
    std::string reencoded;  //!< when it decodes: the writer's bytes, empty when they equal hex
};

// Builds the rows anew on each call. Besides the record rules, the rows fix which check wins when
// two apply: a second version record with key data is reported as a duplicate, while a second
// unsigned transaction with key data is reported for its key size. KnownMessages also reads the
// errors from here, so a message added to a row becomes known to the mutation run as well.
std::vector<DecodeCase> DecodeCases()
{
    // The value is the key origin: a 4-byte fingerprint, then 4 bytes for each path step. Four
    // bytes alone are an empty path and decode; 0 and 6 bytes fit no whole number of steps after a
    // fingerprint and are refused.
    const std::string xpub = Rec("01" + Xpub(XPUB_VERSION, G_HEX), "aabbccdd");
    // The signature bytes are not verified on decoding: the rows with an empty value and with the
    // single byte 01 decode too.
    const std::string g_sig = Rec("02" + G_HEX, "300602010102010101");
    const std::string unknown_in = Rec("09", "01");
    // Key of a proprietary record: type fc, identifier length 2, identifier 6f72, subtype 05. The
    // row with "fc" "03" "abcdef" ends right after the identifier, so reading the subtype runs out
    // of data.
    const std::string proprietary_in = Rec("fc" "02" "6f72" "05", "ff");
    // The key is type 15 and a control block, the value is the script 51 followed by its leaf
    // version c0. A control block is 33 bytes plus 32 for each step of the merkle path, so 33 and
    // 65 are valid lengths and 34 is not.
    const std::string leaf_cb33 = Rec("15" + EncodeHex(Bytes(33, 0xc0)), "51c0");
    // Same script and leaf version as the record above with a longer control block. The two are
    // different keys and both are kept; the writer puts the shorter one first.
    const std::string leaf_cb65 = Rec("15" + EncodeHex(Bytes(65, 0xc0)), "51c0");
    const std::string tap_tree = Tree({1, 1});
    const std::string internal = Rec("05", XONLY_G);
    const std::string prop_out = Rec("fc" "01" "61" "00", "");
    // Both records hold one transaction, so they name the same txid and pass the outpoint check.
    // Only the plain form is written back, which makes nwu_plain the expected output for
    // nwu_witness.
    CMutableTransaction prev_witness = PrevTx();
    const std::string nwu_witness = Rec("00", TxHex(prev_witness, /*witness=*/true));
    const std::string nwu_plain = Rec("00", TxHex(prev_witness));
    CMutableTransaction other_prev = PrevTx();
    // The lock time is part of the txid, so this one change is enough to make the transaction fail
    // the comparison with the outpoint.
    other_prev.nLockTime = 1;

    // Several rows sit right at a limit. Type fe01000002 is 0x02000001, one above the largest
    // compact size accepted, while the key length fe00000002 in the last row is 0x02000000, just
    // allowed, so that row fails for lack of data instead. The taproot derivation with stated
    // length 0x20 needs 1 + 32 = 33 bytes for its count and one hash, one more than it has. For
    // outputs, stated length 4 leaves 3 bytes after the zero count, too few for a fingerprint; 5
    // leaves exactly 4.
    return {
        {"the smallest PSBT: a transaction without inputs or outputs", "70736274ff01000a0200000000000000000000", "", ""},
        {"wrong magic", "70736274fe01000a0200000000000000000000", "Invalid PSBT magic bytes", ""},
        {"shorter than the magic", "707362", "DataStream::read(): end of data", ""},
        {"no separator after the global map", "70736274ff01000a02000000000000000000", "Separator is missing at the end of the global map", ""},
        {"no unsigned transaction", "70736274ff" + Rec("0f", "00") + "00", "No unsigned transaction was provided", ""},
        {"unsigned-transaction key with data first", "70736274ff" + Rec("0000", TxHex(UnsignedTx())) + "00",
         "Global unsigned tx key is more than one byte type", ""},
        {"unsigned-transaction key with data after the record", Psbt(Rec("0000", TxHex(UnsignedTx()))),
         "Global unsigned tx key is more than one byte type", ""},
        {"second unsigned transaction", Psbt(Rec("00", TxHex(UnsignedTx()))), "Duplicate Key, unsigned tx already provided", ""},
        {"scriptSig in the unsigned transaction", [] {
             // A lambda called on the spot, because the row needs a changed copy of the
             // transaction. One opcode in the scriptSig is enough to make it count as signed.
             CMutableTransaction tx = UnsignedTx();
             tx.vin[0].scriptSig = Script("00");
             return Psbt("", {""}, {""}, tx);
         }(), "Unsigned tx does not have empty scriptSigs and scriptWitnesses.", ""},
        {"version 1", Psbt(Rec("fb", "01000000")), "Unsupported version number", ""},
        {"version 0 is read and not written back", Psbt(Rec("fb", "00000000")), "", Psbt("")},
        {"a second version record, even with key data", Psbt(Rec("fb", "00000000") + Rec("fb00", "00000000")),
         "Duplicate Key, version already provided", ""},
        {"version key with data", Psbt(Rec("fb00", "00000000")), "Global version key is more than one byte type", ""},
        {"version value of 5 bytes", Psbt(Rec("fb", "0000000000")), "Size of value was not the stated size", ""},
        {"extended key", Psbt(xpub), "", ""},
        {"extended key of 77 bytes", Psbt(Rec("01" + Xpub(XPUB_VERSION, G_HEX).substr(2), "aabbccdd")),
         "Size of key was not the expected size for the type global xpub", ""},
        {"extended key off the curve", Psbt(Rec("01" + Xpub(XPUB_VERSION, "02" + std::string(64, '0')), "aabbccdd")),
         "Invalid pubkey", ""},
        {"extended keys differing only in version bytes",
         Psbt(xpub + Rec("01" + Xpub("0488b21e", G_HEX), "aabbccdd")), "Duplicate key, global xpub already provided", ""},
        {"two extended keys of one origin are written in key order",
         Psbt(Rec("01" + Xpub(XPUB_VERSION, G2_HEX), "aabbccdd") + xpub), "",
         Psbt(xpub + Rec("01" + Xpub(XPUB_VERSION, G2_HEX), "aabbccdd"))},
        {"origin of 0 bytes", Psbt(Rec("01" + Xpub(XPUB_VERSION, G_HEX), "")), "Invalid length for HD key path", ""},
        {"origin of 6 bytes", Psbt(Rec("01" + Xpub(XPUB_VERSION, G_HEX), "aabbccddeeff")), "Invalid length for HD key path", ""},
        {"origin of 4 bytes and a path", Psbt(Rec("01" + Xpub(XPUB_VERSION, G_HEX), "aabbccdd01000080")), "", ""},
        {"type 256 is an unknown record", Psbt(Rec("fd0001", "aa")), "", ""},
        {"type 16 in three bytes", Psbt(Rec("fd1000", "aa")), "non-canonical ReadCompactSize()", ""},
        {"type above the size limit", Psbt(Rec("fe01000002", "aa")), "ReadCompactSize(): size too large", ""},
        {"repeated unknown key", Psbt(Rec("0f", "01") + Rec("0f", "02")), "Duplicate Key, key for unknown value already provided", ""},
        {"proprietary key without subtype", Psbt(Rec("fc" "03" "abcdef", "00")), "SpanReader::read(): end of data", ""},
        {"repeated proprietary key", Psbt(Rec("fc" "01" "61" "00", "01") + Rec("fc" "01" "61" "00", "02")),
         "Duplicate Key, proprietary key already found", ""},
        {"unknown and proprietary records come out sorted, proprietary first",
         Psbt(Rec("0f02", "") + Rec("fc" "01" "62" "00", "") + Rec("0f01", "") + Rec("fc" "01" "61" "00", "")), "",
         Psbt(Rec("fc" "01" "61" "00", "") + Rec("fc" "01" "62" "00", "") + Rec("0f01", "") + Rec("0f02", ""))},
        {"too few input maps", Psbt("", {}, {}, UnsignedTx({0, 1})) + "00",
         "Inputs provided does not match the number of inputs in transaction.", ""},
        {"no separator after an input map", Psbt("", {}, {}) + g_sig,
         "Separator is missing at the end of an input map", ""},
        {"too few output maps", Psbt("", {""}, {}), "Outputs provided does not match the number of outputs in transaction.", ""},
        {"one byte more", Psbt("") + "00", "extra data after PSBT", ""},
        {"empty input and output maps", Psbt(""), "", ""},
        {"non-witness UTXO", Psbt("", {nwu_plain}), "", ""},
        {"non-witness UTXO in the witness form is written without its witnesses", Psbt("", {nwu_witness}), "",
         Psbt("", {nwu_plain})},
        {"non-witness UTXO of another transaction", Psbt("", {Rec("00", TxHex(other_prev))}),
         "Non-witness UTXO does not match outpoint hash", ""},
        {"non-witness UTXO whose output count is the spent index",
         Psbt("", {nwu_plain}, {""}, UnsignedTx({2})), "Input specifies output index that does not exist", ""},
        {"repeated non-witness UTXO", Psbt("", {nwu_plain + nwu_plain}), "Duplicate Key, input non-witness utxo already provided", ""},
        {"witness UTXO of amount -1 is read and not written", Psbt("", {Rec("01", "ffffffffffffffff0151")}), "", Psbt("")},
        {"partial signature", Psbt("", {g_sig}), "", ""},
        {"partial signature with an empty value", Psbt("", {Rec("02" + G_HEX, "")}), "", ""},
        {"partial signatures of the compressed and uncompressed key are both kept",
         Psbt("", {g_sig + Rec("02" + G_UNCOMPRESSED_HEX, "01")}), "", ""},
        {"partial signature key of 34 bytes starting 04", Psbt("", {Rec("0204" + XONLY_G, "01")}), "Invalid pubkey", ""},
        {"partial signature key of 35 bytes", Psbt("", {Rec("02" + G_HEX + "00", "01")}),
         "Size of key was not the expected size for the type partial signature pubkey", ""},
        {"repeated partial signature", Psbt("", {g_sig + g_sig}), "Duplicate Key, input partial signature for pubkey already provided", ""},
        {"sighash type of 8 bytes", Psbt("", {Rec("03", "0100000000000000")}), "Size of value was not the stated size", ""},
        {"empty redeem script is read and not written", Psbt("", {Rec("04", "")}), "", Psbt("")},
        {"derivation of an unknown header", Psbt("", {Rec("06" "05" + XONLY_G, "aabbccdd")}), "Invalid pubkey", ""},
        {"ripemd160 preimage key of 20 bytes", Psbt("", {Rec("0a" + std::string(38, '1'), "")}),
         "Size of key was not the expected size for the type ripemd160 preimage", ""},
        {"repeated sha256 preimage", Psbt("", {Rec("0b" + HASH32, "01") + Rec("0b" + HASH32, "02")}),
         "Duplicate Key, input sha256 preimage already provided", ""},
        {"key-path signature of 63 bytes", Psbt("", {Rec("13", EncodeHex(Bytes(63, 1)))}),
         "Input Taproot key path signature is shorter than 64 bytes", ""},
        {"key-path signature of 64 bytes", Psbt("", {Rec("13", EncodeHex(Bytes(64, 1)))}), "", ""},
        {"key-path signature of 65 bytes", Psbt("", {Rec("13", EncodeHex(Bytes(65, 1)))}), "", ""},
        {"key-path signature of 66 bytes", Psbt("", {Rec("13", EncodeHex(Bytes(66, 1)))}),
         "Input Taproot key path signature is longer than 65 bytes", ""},
        {"leaf-script key of 33 bytes", Psbt("", {Rec("15" + EncodeHex(Bytes(32, 0xc0)), "51c0")}),
         "Taproot leaf script key is not at least 34 bytes", ""},
        {"leaf-script key of 35 bytes", Psbt("", {Rec("15" + EncodeHex(Bytes(34, 0xc0)), "51c0")}),
         "Input Taproot leaf script key's control block size is not valid", ""},
        {"leaf script of one byte: an empty script", Psbt("", {Rec("15" + EncodeHex(Bytes(33, 0xc0)), "c0")}), "", ""},
        {"empty leaf script", Psbt("", {Rec("15" + EncodeHex(Bytes(33, 0xc0)), "")}),
         "Input Taproot leaf script must be at least 1 byte", ""},
        {"two control blocks for one leaf, written shorter first", Psbt("", {leaf_cb65 + leaf_cb33}), "",
         Psbt("", {leaf_cb33 + leaf_cb65})},
        {"one control block twice", Psbt("", {leaf_cb33 + Rec("15" + EncodeHex(Bytes(33, 0xc0)), "52c0")}),
         "Duplicate Key, input Taproot leaf script already provided", ""},
        {"taproot derivation whose leaf hashes outgrow its length",
         Psbt("", {CompactHex(33) + "16" + XONLY_G + "20" "01" + HASH32 + "aabbccdd"}),
         "Input Taproot BIP32 keypath has an invalid length", ""},
        {"taproot derivation of one hash and an empty path", Psbt("", {Rec("16" + XONLY_G, "01" + HASH32 + "aabbccdd")}), "", ""},
        {"taproot derivation key of 32 bytes", Psbt("", {Rec("16" + XONLY_G.substr(2), "00aabbccdd")}),
         "Input Taproot BIP32 keypath key is not at 33 bytes", ""},
        {"internal key of 33 bytes", Psbt("", {Rec("17", G_HEX)}), "Size of value was not the stated size", ""},
        {"signing data of a finalized input is not written",
         Psbt("", {g_sig + Rec("04", "51") + Rec("07", "00")}), "", Psbt("", {Rec("07", "00")})},
        {"unknown input records come after the proprietary ones", Psbt("", {unknown_in + Rec("0e", "") + proprietary_in}), "",
         Psbt("", {proprietary_in + unknown_in + Rec("0e", "")})},
        {"output tree of one leaf at depth 0", Psbt("", {""}, {Tree({0})}), "", ""},
        {"output tree of one leaf at depth 1", Psbt("", {""}, {Tree({1})}), "Output Taproot tree is malformed", ""},
        {"output tree of two leaves at depth 0", Psbt("", {""}, {Tree({0, 0})}), "Output Taproot tree is malformed", ""},
        {"output tree of depths 1, 1", Psbt("", {""}, {Tree({1, 1})}), "", ""},
        {"output tree of depths 2, 1, 2", Psbt("", {""}, {Tree({2, 1, 2})}), "Output Taproot tree is malformed", ""},
        {"output tree of depths 2, 2, 1", Psbt("", {""}, {Tree({2, 2, 1})}), "", ""},
        {"output tree reaching depth 7", Psbt("", {""}, {Tree({1, 2, 3, 4, 5, 6, 7, 7})}), "", ""},
        {"output tree reaching depth 8", Psbt("", {""}, {Tree({1, 2, 3, 4, 5, 6, 7, 8, 8})}),
         "Output Taproot tree has as leaf greater than Taproot maximum depth", ""},
        {"leaf of depth 8 cut short", Psbt("", {""}, {Rec("06", "08c002")}), "SpanReader::read(): end of data", ""},
        {"leaf version c1", Psbt("", {""}, {Rec("06", Leaf(0, "c1"))}),
         "Output Taproot tree has a leaf with an invalid leaf version", ""},
        {"leaf with an empty script", Psbt("", {""}, {Rec("06", Leaf(0, "c0", ""))}), "", ""},
        {"empty tree", Psbt("", {""}, {Rec("06", "")}), "Output Taproot tree must not be empty", ""},
        {"repeated tree", Psbt("", {""}, {tap_tree + tap_tree}), "Duplicate Key, output Taproot tree already provided", ""},
        {"output proprietary record comes before the taproot ones", Psbt("", {""}, {internal + tap_tree + prop_out}), "",
         Psbt("", {""}, {prop_out + internal + tap_tree})},
        {"output types 3 and 4 are unknown records", Psbt("", {""}, {Rec("03", "01") + Rec("04", "")}), "", ""},
        {"output taproot derivation of stated length 4", Psbt("", {""}, {Rec("07" + XONLY_G, "00aabbcc")}),
         "Invalid length for HD key path", ""},
        {"output taproot derivation of stated length 5", Psbt("", {""}, {Rec("07" + XONLY_G, "00aabbccdd")}), "", ""},
        {"no separator after an output map", Psbt("", {""}, {}) + internal, "Separator is missing at the end of an output map", ""},
        {"a 100-byte PSBT claiming a 32 MB key", "70736274ff" "fe00000002" + std::string(180, 'a'),
         "DataStream::read(): end of data", ""},
    };
}

} // namespace

// Runs each row through the decoder and, where it decodes, through the writer. The error text is
// compared in full, so rewording a message in the decoder means changing the table too.
TEST(PsbtDecode, RecordRulesOfTheThreeMaps)
{
    for (const DecodeCase& c : DecodeCases()) {
        // A new object and error string for each row, so that nothing read for one row can show up
        // in the next.
        PartiallySignedTransaction psbt;
        std::string error;
        const bool ok = DecodePsbtBytes(psbt, Hex(c.hex), error);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
            continue;
        }
        // Stops the test at once, since an object from a failed decode has nothing meaningful to
        // encode.
        ASSERT_TRUE(ok) << c.what << ": " << error;
        // Most rows must come back byte for byte. For the others the writer's form differs: a
        // version 0 record is read but dropped, so that row expects Psbt("") without it. An empty
        // reencoded cannot be mistaken for real output, because any PSBT has at least its magic.
        EXPECT_EQ(EncodeHexOf(psbt), c.reencoded.empty() ? c.hex : c.reencoded) << c.what;
    }
}

// The text form must be strict: whitespace and a wrong length are refused as base64 before the
// PSBT decoder sees any bytes.
TEST(PsbtDecode, Base64Text)
{
    const std::string smallest = EncodeBase64(Hex("70736274ff01000a0200000000000000000000"));
    PartiallySignedTransaction psbt;
    std::string error;
    EXPECT_TRUE(DecodePsbtBase64(psbt, smallest, error)) << error;
    // The 19 bytes make 28 characters. The first two variants keep that length and replace one
    // character, by a space at the start and by a line break at position 8, so only the character
    // itself can be the reason to refuse them. The third drops a character, and 27 is not a
    // multiple of 4.
    for (const std::string& bad : {" " + smallest.substr(1), smallest.substr(0, 8) + "\n" + smallest.substr(9),
                                   smallest.substr(1)}) {
        PartiallySignedTransaction refused;
        EXPECT_FALSE(DecodePsbtBase64(refused, bad, error)) << bad;
        EXPECT_EQ(error, "invalid base64") << bad;
    }
    // Empty text is valid base64 for zero bytes. It gets past the base64 step and fails on reading
    // the magic, hence the stream's message and not "invalid base64".
    PartiallySignedTransaction empty;
    EXPECT_FALSE(DecodePsbtBase64(empty, "", error));
    EXPECT_EQ(error, "DataStream::read(): end of data");
}

// Checks the bytes and the fields. Bytes alone are not enough: if the writer dropped a field, both
// encodings would lack it and still be equal. Comparing the decoded fields with those of the
// original object finds that. A field added to the format needs its own line here.
TEST(PsbtDecode, EveryFieldSurvivesARoundTrip)
{
    const PartiallySignedTransaction rich = RichPsbt();
    const Bytes bytes = Encode(rich);
    PartiallySignedTransaction back;
    std::string error;
    ASSERT_TRUE(DecodePsbtBytes(back, bytes, error)) << error;
    EXPECT_EQ(EncodeHex(Encode(back)), EncodeHex(bytes));
    EXPECT_EQ(back.global_xpubs, rich.global_xpubs);
    const PsbtInput& in = back.inputs.at(0);
    const PsbtInput& want = rich.inputs.at(0);
    // The previous transaction is held through a pointer, and two decodes never share one, so the
    // hashes are compared instead of the pointers.
    EXPECT_EQ(in.non_witness_utxo->GetHash(), want.non_witness_utxo->GetHash());
    EXPECT_EQ(in.witness_utxo, want.witness_utxo);
    EXPECT_EQ(in.partial_signatures, want.partial_signatures);
    EXPECT_EQ(in.bip32_derivs, want.bip32_derivs);
    EXPECT_EQ(in.sighash_type, want.sighash_type);
    EXPECT_EQ(in.ripemd160_preimages, want.ripemd160_preimages);
    EXPECT_EQ(in.hash256_preimages, want.hash256_preimages);
    EXPECT_EQ(in.taproot_script_path_sigs, want.taproot_script_path_sigs);
    EXPECT_EQ(in.taproot_scripts, want.taproot_scripts);
    EXPECT_EQ(in.taproot_bip32_derivs, want.taproot_bip32_derivs);
    EXPECT_EQ(in.taproot_internal_key, want.taproot_internal_key);
    EXPECT_EQ(in.taproot_merkle_root, want.taproot_merkle_root);
    EXPECT_EQ(in.unknown, want.unknown);
    // The final witness is checked on the second input because the first one carries signing data,
    // and the writer leaves signing data out once an input is finalized. One input could not cover
    // both.
    EXPECT_EQ(back.inputs.at(1).final_script_witness.stack, rich.inputs.at(1).final_script_witness.stack);
    EXPECT_EQ(back.outputs.at(0).taproot_tree, rich.outputs.at(0).taproot_tree);
    EXPECT_EQ(back.outputs.at(0).taproot_bip32_derivs, rich.outputs.at(0).taproot_bip32_derivs);
    // Proprietary records compare by key: check the parsed identifier and subtype too.
    ASSERT_EQ(in.proprietary.size(), 1u);
    // 300 is above 252, so the subtype takes three bytes (fd2c01) and the multi-byte form is read
    // as well.
    EXPECT_EQ(in.proprietary.begin()->subtype, 300u);
    EXPECT_EQ(in.proprietary.begin()->identifier, Bytes{'i'});
    EXPECT_EQ(in.proprietary.begin()->value, want.proprietary.begin()->value);
}

// Record order within a map must not matter to the reader, and the writer must bring any order
// back to the same one. Both are checked by comparing with the encoding of the unshuffled PSBT.
TEST(PsbtDecode, ShuffledRecordsComeOutInCanonicalOrder)
{
    const Bytes canonical = Encode(RichPsbt());
    // A fixed seed, so a failing round can be repeated with the same library.
    std::mt19937_64 rng{20261219};
    for (int round = 0; round < 20; ++round) {
        // Split afresh from the canonical bytes, so each round shuffles the same starting order.
        // Records move only within their own map; moving one to another map would change its
        // meaning.
        auto maps = SplitPsbt(canonical);
        // The unsigned transaction must stay first: the input maps are counted from it.
        for (size_t m = 0; m < maps.size(); ++m) std::shuffle(maps[m].begin() + (m == 0 ? 1 : 0), maps[m].end(), rng);
        PartiallySignedTransaction psbt;
        std::string error;
        ASSERT_TRUE(DecodePsbtBytes(psbt, JoinPsbt(maps), error)) << error;
        EXPECT_EQ(EncodeHex(Encode(psbt)), EncodeHex(canonical)) << "round " << round;
    }
}

namespace {

/** Every message a decode may end with: the readers' own, the stream layer's and the transaction decoder's. */
const std::set<std::string>& KnownMessages()
{
    // Built on the first call and kept, since it reads two vector files and decodes their cases,
    // while the mutation run asks for it after every failed decode.
    static const std::set<std::string> messages = [] {
        std::set<std::string> all{
            "DataStream::read(): end of data", "SpanReader::read(): end of data", "non-canonical ReadCompactSize()",
            "ReadCompactSize(): size too large", "Superfluous witness record", "Unknown transaction optional data",
            "extra data after PSBT", "Invalid pubkey", "Size of value was not the stated size",
            "Invalid length for HD key path", "Input Taproot BIP32 keypath has an invalid length",
            "Output Taproot BIP32 keypath has an invalid length", "Input Taproot script path signature is shorter than 64 bytes",
            "Input Taproot script path signature is longer than 65 bytes", "Input Taproot BIP32 keypath key is not at 33 bytes",
            "Output Taproot BIP32 keypath key is not at 33 bytes", "Input Taproot script signature key is not 65 bytes",
            "Separator is missing at the end of an input map", "Separator is missing at the end of an output map",
            "Duplicate Key, input Taproot BIP32 keypath already provided",
            "Duplicate Key, output Taproot BIP32 keypath already provided",
            "Duplicate Key, input Taproot script signature already provided",
            "Duplicate Key, input partial signature for pubkey already provided",
            "Duplicate Key, pubkey derivation path already provided",
            "Size of key was not the expected size for the type partial signature pubkey",
            "Size of key was not the expected size for the type BIP32 keypath",
            "Duplicate Key, input Taproot merkle root already provided", "Duplicate Key, input Taproot internal key already provided",
            "Duplicate Key, output Taproot internal key already provided", "Duplicate Key, output Taproot tree already provided",
            "Input Taproot leaf script must be at least 1 byte", "Output Taproot tree must not be empty",
            "Output Taproot tree is malformed", "Output Taproot tree has a leaf with an invalid leaf version",
            "Output Taproot tree has as leaf greater than Taproot maximum depth",
            "Duplicate Key, input non-witness utxo already provided", "Duplicate Key, input witness utxo already provided",
            "Duplicate Key, input sighash type already provided", "Duplicate Key, input final scriptSig already provided",
            "Duplicate Key, input final scriptWitness already provided", "Duplicate Key, input Taproot key signature already provided",
            "Duplicate Key, input Taproot leaf script already provided", "Duplicate Key, output redeemScript already provided",
            "Duplicate Key, output witnessScript already provided", "Duplicate Key, input redeemScript already provided",
            "Duplicate Key, input witnessScript already provided"};
        // The literals above are only a part: the table adds its errors here, and the set drops
        // repeats.
        for (const DecodeCase& c : DecodeCases()) {
            if (!c.error.empty()) all.insert(c.error);
        }
        for (const char* file : {"bip-0174-test-vectors.txt", "bip-0371-test-vectors.txt"}) {
            for (const VectorCase& c : ReadVectorCases(file, "The private keys")) {
                PartiallySignedTransaction psbt;
                std::string error;
                // The message comes from the decoder's own answer to the vector, so this loop adds
                // whatever text it gives at present. The exact wording is held by the table's rows
                // instead.
                if (!DecodePsbtBase64(psbt, c.base64, error)) all.insert(error);
            }
        }
        // Two messages for each of the four preimage types, eight in all, for example "Duplicate
        // Key, input sha256 preimage already provided".
        for (const char* type : {"ripemd160", "sha256", "hash160", "hash256"}) {
            all.insert(std::string{"Size of key was not the expected size for the type "} + type + " preimage");
            all.insert(std::string{"Duplicate Key, input "} + type + " preimage already provided");
        }
        // Prefixes of the message for a key with data where only the type byte is allowed. "Global
        // version" gives "Global version key is more than one byte type", the same text the table
        // expects.
        for (const char* one_byte : {"Input redeemScript", "Input witnessScript", "Input Taproot key signature",
                                     "Input Taproot internal key", "Input Taproot merkle root", "Output Taproot internal key",
                                     "Output Taproot tree", "Output redeemScript", "Output witnessScript", "Global version",
                                     "Global unsigned tx"}) {
            all.insert(std::string{one_byte} + " key is more than one byte type");
        }
        return all;
    }();
    return messages;
}

// The starting points of the mutations, which also donate records for splicing: the rich PSBT
// first, then the published vectors.
std::vector<Bytes> MutationBases()
{
    std::vector<Bytes> bases{Encode(RichPsbt())};
    for (const char* file : {"bip-0174-test-vectors.txt", "bip-0371-test-vectors.txt"}) {
        for (const VectorCase& c : ReadVectorCases(file, "The private keys")) {
            // Vectors listed as invalid are left out, as mutating them would mostly give more
            // refusals. The result of DecodeBase64 is dereferenced directly, so each vector taken
            // here must be well-formed base64.
            if (!c.section.starts_with("The following are invalid")) bases.push_back(*DecodeBase64(c.base64));
        }
    }
    return bases;
}

// Declared ahead because Mutate calls it and is defined first.
Bytes MutateOnce(const Bytes& base, const std::vector<Bytes>& bases, std::mt19937_64& rng);

/** One random change of a PSBT: a flipped byte, inserted bytes, a cut, an edited length or a record spliced in
 *  from another PSBT. */
Bytes Mutate(const Bytes& base, const std::vector<Bytes>& bases, std::mt19937_64& rng)
{
    try {
        return MutateOnce(base, bases, rng);
    } catch (const std::exception&) {
        // Earlier mutations left bytes that no longer split into records: flip one instead.
        Bytes out = base;
        // Flipping the top bit always changes the byte, so the fallback never returns its input
        // unchanged.
        out[size_t(rng() % out.size())] ^= 0x80;
        return out;
    }
}

// Picks one of five changes. The first three work on raw bytes and accept any content; the last
// two split the PSBT into maps first, which throws on bytes that do not split, and Mutate catches
// that.
Bytes MutateOnce(const Bytes& base, const std::vector<Bytes>& bases, std::mt19937_64& rng)
{
    Bytes out = base;
    // A random index below n, or 0 when n is 0, which avoids a remainder by zero. The 0 is then no
    // valid index, so callers that may meet an empty container test for it first.
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : size_t(rng() % n); };
    switch (rng() % 5) {
    case 0:
        // Exactly one bit changes, as the shift is 0 to 7.
        out[pick(out.size())] ^= uint8_t(1u << (rng() % 8));
        break;
    case 1:
        // Inserts one to four copies of a single random byte. The + 1 makes the end a possible
        // position, so bytes can also be appended after the last separator.
        out.insert(out.begin() + pick(out.size() + 1), 1 + pick(4), uint8_t(rng()));
        break;
    case 2:
        // The new size is at most one less than the old, so this always shortens and can leave
        // nothing.
        out.resize(pick(out.size()));
        break;
    case 3: {
        // A record length: the first byte of a key or value length field.
        auto maps = SplitPsbt(base);
        auto& records = maps[pick(maps.size())];
        // An empty map has no record to edit; the base then goes back unchanged and this step has
        // no effect.
        if (records.empty()) break;
        Bytes& record = records[pick(records.size())];
        // Half of the time the byte moves by one, otherwise it becomes a random value. 0x21 turns
        // into 0x20 or 0x22, which shifts every later field by a byte; the cast wraps 0 minus 1 to
        // 255. Near misses like these reach the checks deep in a record that a random length would
        // rarely reach.
        record[0] = uint8_t(rng() % 2 ? record[0] + 1 - 2 * (rng() % 2) : rng());
        out = JoinPsbt(maps);
        break;
    }
    default: {
        auto maps = SplitPsbt(base);
        // The donor may be the PSBT being mutated or its base, in which case the copied record can
        // repeat a key already there and reach the duplicate checks.
        const auto donor = SplitPsbt(bases[pick(bases.size())]);
        const auto& from = donor[pick(donor.size())];
        if (from.empty()) break;
        auto& into = maps[pick(maps.size())];
        // Source and target maps are chosen independently, so an output record can land in an
        // input map, where its type means something else. It can also land ahead of the unsigned
        // transaction in the global map.
        into.insert(into.begin() + pick(into.size() + 1), from[pick(from.size())]);
        out = JoinPsbt(maps);
        break;
    }
    }
    return out;
}

// The default is fixed so that ordinary runs repeat the same inputs. The variable is read as a
// decimal number, and text that does not start with one counts as seed 0.
uint64_t MutationSeed()
{
    if (const char* env = std::getenv("ORRINDEL_PSBT_MUTATION_SEED")) return std::strtoull(env, nullptr, 10);
    return 74656;
}

} // namespace

// Each mutated input must either fail with a message from KnownMessages or decode into something
// stable: its encoding decodes again, and encoding that gives the same bytes. What decodes is also
// passed through the PSBT operations.
TEST(PsbtDecode, MutatedPsbtsDecodeOrFailWithAKnownMessage)
{
    const uint64_t seed = MutationSeed();
    // Adds the seed to every failure reported below, so that a failing run can be repeated.
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set ORRINDEL_PSBT_MUTATION_SEED to replay another)");
    // One generator serves the choice of base, the number of steps and the mutations. An added or
    // removed draw changes all inputs that follow, and a saved seed then no longer leads to the
    // same failure.
    std::mt19937_64 rng{seed};
    const std::vector<Bytes> bases = MutationBases();
    // Counts the inputs that still decode. The final check asks for more than 300 of the 6000,
    // that is more than 5 percent.
    size_t decoded = 0;
    for (int i = 0; i < 6000; ++i) {
        Bytes input = bases[rng() % bases.size()];
        // One to three changes on top of each other, so that a later one can act on bytes an
        // earlier one has already broken.
        for (int steps = 1 + int(rng() % 3); steps > 0; --steps) {
            input = Mutate(input, bases, rng);
            // The magic alone takes 5 bytes, so anything shorter than 6 has no room for a record.
            // Stopping here also keeps an empty input away from Mutate.
            if (input.size() < 6) break;
        }
        PartiallySignedTransaction psbt;
        std::string error;
        if (!DecodePsbtBytes(psbt, input, error)) {
            EXPECT_TRUE(KnownMessages().contains(error)) << "unknown message: " << error << " for " << EncodeHex(input);
            continue;
        }
        ++decoded;
        // The first encoding is the reference, not the mutated input: records may have arrived out
        // of order, or be of a kind that is read and not written, so input and encoding can
        // rightly differ. From the first encoding on, nothing may change any more.
        const Bytes first = Encode(psbt);
        PartiallySignedTransaction again;
        ASSERT_TRUE(DecodePsbtBytes(again, first, error)) << error << " for " << EncodeHex(input);
        EXPECT_EQ(EncodeHex(Encode(again)), EncodeHex(first)) << EncodeHex(input);
        // Takes the object decoded from the mutated bytes, not the one read back from the writer,
        // so values that the writer would drop are still in it.
        ExercisePsbtOperations(psbt);
    }
    // The mutations must leave some inputs valid, or the stability half of the check tests nothing.
    EXPECT_GT(decoded, 300u);
}
