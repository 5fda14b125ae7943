/*
 * Reads, writes, combines, signs and finalizes partially signed transactions in the BIP 174
 * key-value format, including its taproot records. Decoding goes from base64 to bytes, then
 * through the global map and one map for each input and output; a failure is thrown from any depth
 * and becomes an error string in DecodePsbtBytes. Signing loads an input's records into a
 * SigningState, lets ProduceInputSignature add to it and stores the outcome back. Inputs and
 * outputs belong to the transaction's vin and vout by position, so these lists must grow together.
 * Merging, signing and serializing dereference tx, which must be set first.
 */
#include <psbt.h>

#include <common/system.h>
#include <policy/policy.h>
#include <script/interpreter.h>
#include <script/modern_sig_script.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <exception>
#include <ios>

namespace {

constexpr std::array<uint8_t, 5> PSBT_MAGIC{0x70, 0x73, 0x62, 0x74, 0xFF};

using Bytes = std::vector<unsigned char>;

/**
 * A CompactSize-prefixed byte string. The stream knows how much it still holds, so a length it cannot back fails
 * before anything is allocated for it, with the message the read itself would give.
 */
Bytes ReadBytes(DataStream& s)
{
    const uint64_t len = ReadCompactSize(s);
    if (len > s.size()) ThrowSerializeError("DataStream::read(): end of data");
    Bytes out(static_cast<size_t>(len));
    s.read(std::as_writable_bytes(std::span{out}));
    return out;
}

void WriteBytes(DataStream& s, std::span<const unsigned char> bytes)
{
    WriteCompactSize(s, bytes.size());
    s.write(std::as_bytes(bytes));
}

/** A key of one type with key data: its length, the type as CompactSize, the data. */
void WriteKey(DataStream& s, uint8_t type, std::span<const unsigned char> data = {})
{
    // The length covers the type as well as the data: type 2 with a 33-byte public key is written
    // as length 34, then the type, then the key.
    WriteCompactSize(s, CompactSizeLength(type) + data.size());
    WriteCompactSize(s, type);
    s.write(std::as_bytes(data));
}

/** A sized value: the stated length, then the object, which must use exactly that many bytes. The object is read
 *  straight from the stream, so a short statement lets it read on before the check fails. */
template <typename T>
void ReadSized(DataStream& s, T&& obj)
{
    const uint64_t len = ReadCompactSize(s);
    // Taken after the length prefix was read, so the difference below counts the object's bytes
    // alone.
    const size_t before = s.size();
    s >> obj;
    if (before - s.size() != len) ThrowSerializeError("Size of value was not the stated size");
}

/** A key origin of len bytes: the fingerprint and (len - 4) / 4 path elements. */
KeyOriginInfo ReadKeyOrigin(DataStream& s, uint64_t len)
{
    // A length of 4 is a bare fingerprint with an empty path. A length of 12 gives the fingerprint
    // and two path elements, read at i = 4 and i = 8.
    if (len == 0 || len % 4 != 0) ThrowSerializeError("Invalid length for HD key path");
    KeyOriginInfo origin;
    s.read(std::as_writable_bytes(std::span{origin.fingerprint}));
    // Elements are appended as they are read: a forged length commits no memory the stream lacks.
    for (uint64_t i = 4; i < len; i += 4) origin.path.push_back(ser_readdata32(s));
    return origin;
}

// For records whose value is nothing but an origin; the value's own length prefix then says how
// long the path is.
KeyOriginInfo ReadKeyOriginValue(DataStream& s) { return ReadKeyOrigin(s, ReadCompactSize(s)); }

/** The taproot derivation value: stated length, leaf-hash set, then an origin filling the rest. */
std::pair<std::set<uint256>, KeyOriginInfo> ReadTaprootDerivation(DataStream& s, const char* invalid_length)
{
    const uint64_t len = ReadCompactSize(s);
    const size_t before = s.size();
    std::set<uint256> leaf_hashes;
    s >> leaf_hashes;
    // The set's count prefix is part of what it used. With one leaf hash it takes 1 + 32 = 33
    // bytes, so a stated length of 45 leaves 12 for the origin: the fingerprint and two path
    // elements.
    const uint64_t used = before - s.size();
    // Both numbers are unsigned, so without this test len - used would wrap round to a huge origin
    // length.
    if (used > len) ThrowSerializeError(invalid_length);
    KeyOriginInfo origin = ReadKeyOrigin(s, len - used);
    return {std::move(leaf_hashes), std::move(origin)};
}

void WriteTaprootDerivations(DataStream& s, const PsbtTaprootDerivations& derivs, uint8_t type)
{
    for (const auto& [xonly, entry] : derivs) {
        const auto& [leaf_hashes, origin] = entry;
        WriteKey(s, type, std::span{xonly.data(), xonly.size()});
        // The value is built in a stream of its own because its length has to be written before
        // it. The origin gets no length prefix here: it fills whatever the leaf hashes leave,
        // which is how ReadTaprootDerivation takes it apart.
        DataStream value;
        value << leaf_hashes;
        value.write(std::as_bytes(std::span{origin.fingerprint}));
        for (uint32_t element : origin.path) ser_writedata32(value, element);
        WriteBytes(s, std::span{reinterpret_cast<const unsigned char*>(value.data()), value.size()});
    }
}

/**
 * A public key of a key field: header and length agree and the point is on the curve. The curve check is most of
 * the cost of reading a map, and one key usually stands in several records of it (its signature and its
 * derivation), so the keys already found on the curve in this map are remembered in on_curve.
 */
CPubKey ReadKeyPubKey(std::span<const unsigned char> data, std::set<CPubKey>& on_curve)
{
    const CPubKey pubkey{data};
    // This cheap test of header and length comes first and spares malformed keys both the set
    // lookup and the curve check.
    if (!pubkey.IsValid()) ThrowSerializeError("Invalid pubkey");
    if (on_curve.contains(pubkey)) return pubkey;
    if (!pubkey.ParsesOnCurve()) ThrowSerializeError("Invalid pubkey");
    on_curve.insert(pubkey);
    return pubkey;
}

void ReadProprietary(DataStream& s, const Bytes& key, std::set<PsbtProprietary>& records)
{
    PsbtProprietary record;
    // The reader walks the key, not the stream: after the type come the identifier and the
    // subtype. What follows them is not parsed, but stays in the record as part of the whole key.
    SpanReader reader{std::span<const uint8_t>{key}};
    (void)ReadCompactSize(reader); // the type
    reader >> record.identifier;
    record.subtype = ReadCompactSize(reader);
    // Kept whole, type included, so that WriteProprietaryAndUnknown can write the same key bytes
    // back without building them again from identifier and subtype.
    record.key = key;
    if (records.contains(record)) ThrowSerializeError("Duplicate Key, proprietary key already found");
    record.value = ReadBytes(s);
    records.insert(std::move(record));
}

void ReadUnknown(DataStream& s, Bytes key, PsbtUnknownMap& unknown)
{
    // emplace would silently keep the first value, so a repeated key has to be caught here. It is
    // caught before the second value is read.
    if (unknown.contains(key)) ThrowSerializeError("Duplicate Key, key for unknown value already provided");
    Bytes value = ReadBytes(s);
    unknown.emplace(std::move(key), std::move(value));
}

void WriteProprietaryAndUnknown(DataStream& s, const std::set<PsbtProprietary>* proprietary,
                                const PsbtUnknownMap* unknown)
{
    // Either pointer may be null. PsbtOutput::Serialize uses that to place the two groups at
    // different points of its map, while the global and input maps write both together.
    if (proprietary) {
        for (const PsbtProprietary& record : *proprietary) {
            WriteBytes(s, record.key);
            WriteBytes(s, record.value);
        }
    }
    if (unknown) {
        for (const auto& [key, value] : *unknown) {
            WriteBytes(s, key);
            WriteBytes(s, value);
        }
    }
}

/**
 * Runs handle(key, type) for each record of one map until its separator; the map's name goes into the message
 * of a stream that ends first.
 */
template <typename Handle>
void ReadMap(DataStream& s, const char* missing_separator, Handle handle)
{
    // Running out of data ends the loop without a separator, which is an error; the only normal
    // way out is the return on an empty key.
    while (!s.empty()) {
        Bytes key = ReadBytes(s);
        // The separator is a zero length byte, so it reads as a key without bytes.
        if (key.empty()) return;
        SpanReader reader{std::span<const uint8_t>{key}};
        // The type is read from a view of the key, and the key passed on still begins with it.
        // This is why handlers compare sizes with "1 +" and skip the first byte before using key
        // data.
        const uint64_t type = ReadCompactSize(reader);
        // The handler has to consume the record's value from s or throw. If it returned early, the
        // next round would take the value's bytes for a key.
        handle(std::move(key), type);
    }
    ThrowSerializeError(missing_separator);
}

/** The duplicate test of record types that must not repeat their whole key within one map. */
void CheckSeen(std::set<Bytes>& seen, const Bytes& key, const char* duplicate)
{
    // The stored key includes its type, so one set serves all record types of a map without two
    // types colliding.
    if (!seen.insert(key).second) ThrowSerializeError(duplicate);
}

void CheckOneByteKey(const Bytes& key, const char* message)
{
    // One byte means the type alone. These records hold a single value, so key data has no place
    // in them.
    if (key.size() != 1) ThrowSerializeError(message);
}

template <typename Hash>
void ReadPreimage(DataStream& s, const Bytes& key, std::map<Hash, Bytes>& preimages, const char* bad_size,
                  const char* duplicate)
{
    // The key is the type byte and the hash, so 21 bytes for RIPEMD160 and Hash160 and 33 for
    // SHA256 and Hash256. The size must be right before the hash is cut from the key.
    if (key.size() != 1 + Hash::size()) ThrowSerializeError(bad_size);
    const Hash hash{std::span{key}.subspan(1)};
    if (preimages.contains(hash)) ThrowSerializeError(duplicate);
    preimages.emplace(hash, ReadBytes(s));
}

template <typename Hash>
void WritePreimages(DataStream& s, const std::map<Hash, Bytes>& preimages, uint8_t type)
{
    for (const auto& [hash, preimage] : preimages) {
        WriteKey(s, type, std::span{hash.begin(), hash.size()});
        WriteBytes(s, preimage);
    }
}

void ReadDerivation(DataStream& s, const Bytes& key, std::map<CPubKey, KeyOriginInfo>& derivs,
                    std::set<CPubKey>& on_curve)
{
    // A compressed key makes the record key 34 bytes long, an uncompressed one 66.
    if (key.size() != 1 + CPubKey::COMPRESSED_SIZE && key.size() != 1 + CPubKey::SIZE) {
        ThrowSerializeError("Size of key was not the expected size for the type BIP32 keypath");
    }
    const CPubKey pubkey = ReadKeyPubKey(std::span{key}.subspan(1), on_curve);
    // Tested on the parsed key before the origin is read. PsbtInput and PsbtOutput therefore do
    // not call CheckSeen for this record type.
    if (derivs.contains(pubkey)) ThrowSerializeError("Duplicate Key, pubkey derivation path already provided");
    derivs.emplace(pubkey, ReadKeyOriginValue(s));
}

void ReadTaprootDerivationRecord(DataStream& s, const Bytes& key, PsbtTaprootDerivations& derivs,
                                 const char* bad_key, const char* invalid_length)
{
    if (key.size() != 1 + XOnlyPublicKey::SIZE) ThrowSerializeError(bad_key);
    const XOnlyPublicKey xonly{std::span{key}.subspan(1)};
    // Assignment would replace an earlier entry for the same key. Both callers run CheckSeen on
    // the whole key first, so a repeated key never gets this far.
    derivs[xonly] = ReadTaprootDerivation(s, invalid_length);
}

XOnlyPublicKey ReadXOnlyValue(DataStream& s)
{
    uint256 bytes;
    // The stated length must be exactly 32. Whether the bytes are a point on the curve is not
    // tested here; PsbtOutput::FillSigningState asks before it builds on the key.
    ReadSized(s, bytes);
    return XOnlyPublicKey{std::span{bytes.begin(), bytes.size()}};
}

void WriteHash32Value(DataStream& s, uint8_t type, std::span<const unsigned char> bytes)
{
    WriteKey(s, type);
    WriteBytes(s, bytes);
}

} // namespace

void PsbtInput::Unserialize(DataStream& s)
{
    // Both sets live for one map only: the same key may appear again in the next input's map.
    // Fields are filled as their records arrive, so an exception leaves this input partly filled.
    std::set<Bytes> seen;
    std::set<CPubKey> on_curve;
    ReadMap(s, "Separator is missing at the end of an input map", [&](Bytes key, uint64_t type) {
        switch (type) {
        case PSBT_IN_NON_WITNESS_UTXO: {
            CheckSeen(seen, key, "Duplicate Key, input non-witness utxo already provided");
            CheckOneByteKey(key, "Non-witness utxo key is more than one byte type");
            CMutableTransaction prev;
            // Read with witness data allowed, although Serialize writes the transaction without
            // it. ReadSized checks the length over whichever form arrived.
            ReadSized(s, TX_PARAMS_WITNESS(prev));
            non_witness_utxo = MakeTransactionRef(std::move(prev));
            return;
        }
        case PSBT_IN_WITNESS_UTXO:
            CheckSeen(seen, key, "Duplicate Key, input witness utxo already provided");
            CheckOneByteKey(key, "Witness utxo key is more than one byte type");
            ReadSized(s, witness_utxo);
            return;
        case PSBT_IN_PARTIAL_SIG: {
            if (key.size() != 1 + CPubKey::COMPRESSED_SIZE && key.size() != 1 + CPubKey::SIZE) {
                ThrowSerializeError("Size of key was not the expected size for the type partial signature pubkey");
            }
            // Shares on_curve with the derivation records below, so a key found in both has its
            // curve check done once.
            const CPubKey pubkey = ReadKeyPubKey(std::span{key}.subspan(1), on_curve);
            // Signatures are filed by key id, the hash of the key's bytes. The compressed and
            // uncompressed forms of one key therefore count as two entries.
            const CKeyID id = pubkey.GetID();
            if (partial_signatures.contains(id)) {
                ThrowSerializeError("Duplicate Key, input partial signature for pubkey already provided");
            }
            partial_signatures.emplace(id, std::make_pair(pubkey, ReadBytes(s)));
            return;
        }
        case PSBT_IN_SIGHASH_TYPE: {
            CheckSeen(seen, key, "Duplicate Key, input sighash type already provided");
            CheckOneByteKey(key, "Sighash type key is more than one byte type");
            int32_t value;
            ReadSized(s, value);
            // The field is optional, so a recorded value of 0 stays distinct from no record at
            // all, and Serialize writes it back.
            sighash_type = value;
            return;
        }
        case PSBT_IN_REDEEM_SCRIPT:
            CheckSeen(seen, key, "Duplicate Key, input redeemScript already provided");
            CheckOneByteKey(key, "Input redeemScript key is more than one byte type");
            // A script's own serialization is a length and its bytes, which is already the form of
            // a record value. ReadSized would expect a second length in front of it.
            s >> redeem_script;
            return;
        case PSBT_IN_WITNESS_SCRIPT:
            CheckSeen(seen, key, "Duplicate Key, input witnessScript already provided");
            CheckOneByteKey(key, "Input witnessScript key is more than one byte type");
            s >> witness_script;
            return;
        case PSBT_IN_BIP32_DERIVATION:
            ReadDerivation(s, key, bip32_derivs, on_curve);
            return;
        case PSBT_IN_FINAL_SCRIPTSIG:
            CheckSeen(seen, key, "Duplicate Key, input final scriptSig already provided");
            CheckOneByteKey(key, "Final scriptSig key is more than one byte type");
            s >> final_script_sig;
            return;
        case PSBT_IN_FINAL_SCRIPTWITNESS:
            CheckSeen(seen, key, "Duplicate Key, input final scriptWitness already provided");
            CheckOneByteKey(key, "Final scriptWitness key is more than one byte type");
            // The stated length covers the whole serialized stack, its item count included, not
            // just the items.
            ReadSized(s, final_script_witness.stack);
            return;
        case PSBT_IN_RIPEMD160:
            ReadPreimage(s, key, ripemd160_preimages, "Size of key was not the expected size for the type ripemd160 preimage",
                         "Duplicate Key, input ripemd160 preimage already provided");
            return;
        case PSBT_IN_SHA256:
            ReadPreimage(s, key, sha256_preimages, "Size of key was not the expected size for the type sha256 preimage",
                         "Duplicate Key, input sha256 preimage already provided");
            return;
        case PSBT_IN_HASH160:
            ReadPreimage(s, key, hash160_preimages, "Size of key was not the expected size for the type hash160 preimage",
                         "Duplicate Key, input hash160 preimage already provided");
            return;
        case PSBT_IN_HASH256:
            ReadPreimage(s, key, hash256_preimages, "Size of key was not the expected size for the type hash256 preimage",
                         "Duplicate Key, input hash256 preimage already provided");
            return;
        case PSBT_IN_TAP_KEY_SIG: {
            CheckSeen(seen, key, "Duplicate Key, input Taproot key signature already provided");
            CheckOneByteKey(key, "Input Taproot key signature key is more than one byte type");
            Bytes sig = ReadBytes(s);
            // A Schnorr signature is 64 bytes, with one more when a sighash type is appended; no
            // other length can be either form.
            if (sig.size() < 64) ThrowSerializeError("Input Taproot key path signature is shorter than 64 bytes");
            if (sig.size() > 65) ThrowSerializeError("Input Taproot key path signature is longer than 65 bytes");
            taproot_key_path_sig = std::move(sig);
            return;
        }
        case PSBT_IN_TAP_SCRIPT_SIG: {
            CheckSeen(seen, key, "Duplicate Key, input Taproot script signature already provided");
            // Byte 0 is the type, bytes 1 to 32 are the x-only key and bytes 33 to 64 the leaf
            // hash. The fixed size has to be checked before the two slices are taken.
            if (key.size() != 65) ThrowSerializeError("Input Taproot script signature key is not 65 bytes");
            const XOnlyPublicKey xonly{std::span{key}.subspan(1, 32)};
            const uint256 leaf_hash{std::span{key}.subspan(33, 32)};
            Bytes sig = ReadBytes(s);
            if (sig.size() < 64) ThrowSerializeError("Input Taproot script path signature is shorter than 64 bytes");
            if (sig.size() > 65) ThrowSerializeError("Input Taproot script path signature is longer than 65 bytes");
            taproot_script_path_sigs.emplace(std::make_pair(xonly, leaf_hash), std::move(sig));
            return;
        }
        case PSBT_IN_TAP_LEAF_SCRIPT: {
            CheckSeen(seen, key, "Duplicate Key, input Taproot leaf script already provided");
            // The smallest key is the type byte and a 33-byte control block without a merkle path.
            // This test also keeps the subtraction below from wrapping.
            if (key.size() < 34) ThrowSerializeError("Taproot leaf script key is not at least 34 bytes");
            // Each step of the merkle path adds 32 bytes: a key of 66 bytes gives 64 % 32 = 0 and
            // has one step, whereas 50 bytes leave a remainder of 16 and are refused.
            if ((key.size() - 2) % 32 != 0) {
                ThrowSerializeError("Input Taproot leaf script key's control block size is not valid");
            }
            Bytes script = ReadBytes(s);
            if (script.empty()) ThrowSerializeError("Input Taproot leaf script must be at least 1 byte");
            // The leaf version travels as the last byte of the value, behind the script. A
            // one-byte value is therefore an empty script with a version.
            const int leaf_version = script.back();
            script.pop_back();
            // One leaf can be reached through several control blocks, each arriving in a record of
            // its own. They collect in one set under the script and version; the control block is
            // the key without its type byte.
            taproot_scripts[{std::move(script), leaf_version}].emplace(key.begin() + 1, key.end());
            return;
        }
        case PSBT_IN_TAP_BIP32_DERIVATION:
            CheckSeen(seen, key, "Duplicate Key, input Taproot BIP32 keypath already provided");
            ReadTaprootDerivationRecord(s, key, taproot_bip32_derivs, "Input Taproot BIP32 keypath key is not at 33 bytes",
                                        "Input Taproot BIP32 keypath has an invalid length");
            return;
        case PSBT_IN_TAP_INTERNAL_KEY:
            CheckSeen(seen, key, "Duplicate Key, input Taproot internal key already provided");
            CheckOneByteKey(key, "Input Taproot internal key key is more than one byte type");
            taproot_internal_key = ReadXOnlyValue(s);
            return;
        case PSBT_IN_TAP_MERKLE_ROOT:
            CheckSeen(seen, key, "Duplicate Key, input Taproot merkle root already provided");
            CheckOneByteKey(key, "Input Taproot merkle root key is more than one byte type");
            ReadSized(s, taproot_merkle_root);
            return;
        case PSBT_IN_PROPRIETARY:
            ReadProprietary(s, key, proprietary);
            return;
        default:
            // Types not handled above are kept with their raw key and value, so that a program
            // that does not know them still passes them on.
            ReadUnknown(s, std::move(key), unknown);
            return;
        }
    });
}

void PsbtInput::Serialize(DataStream& s) const
{
    if (non_witness_utxo) {
        WriteKey(s, PSBT_IN_NON_WITNESS_UTXO);
        // The witness is left out. The txid does not cover it, so the transaction still matches
        // the outpoint hash when Unserialize compares them.
        SerializeLengthPrefixed(s, TX_PARAMS_NO_WITNESS(*non_witness_utxo));
    }
    if (!witness_utxo.IsNull()) {
        WriteKey(s, PSBT_IN_WITNESS_UTXO);
        SerializeLengthPrefixed(s, witness_utxo);
    }
    // A finalized input no longer needs its signing data; only the final scripts travel.
    if (final_script_sig.empty() && final_script_witness.IsNull()) {
        for (const auto& [id, entry] : partial_signatures) {
            const auto& [pubkey, sig] = entry;
            WriteKey(s, PSBT_IN_PARTIAL_SIG, PubKeyBytes(pubkey));
            WriteBytes(s, sig);
        }
        if (sighash_type) {
            WriteKey(s, PSBT_IN_SIGHASH_TYPE);
            SerializeLengthPrefixed(s, int32_t(*sighash_type));
        }
        if (!redeem_script.empty()) {
            WriteKey(s, PSBT_IN_REDEEM_SCRIPT);
            s << redeem_script;
        }
        if (!witness_script.empty()) {
            WriteKey(s, PSBT_IN_WITNESS_SCRIPT);
            s << witness_script;
        }
        SerializeKeyPaths(s, bip32_derivs, PSBT_IN_BIP32_DERIVATION);
        WritePreimages(s, ripemd160_preimages, PSBT_IN_RIPEMD160);
        WritePreimages(s, sha256_preimages, PSBT_IN_SHA256);
        WritePreimages(s, hash160_preimages, PSBT_IN_HASH160);
        WritePreimages(s, hash256_preimages, PSBT_IN_HASH256);
        if (!taproot_key_path_sig.empty()) {
            WriteKey(s, PSBT_IN_TAP_KEY_SIG);
            WriteBytes(s, taproot_key_path_sig);
        }
        for (const auto& [key_leaf, sig] : taproot_script_path_sigs) {
            // Puts together the layout Unserialize slices apart: 32 bytes of key, then 32 bytes of
            // leaf hash, with WriteKey adding the type in front.
            Bytes key(key_leaf.first.begin(), key_leaf.first.end());
            key.insert(key.end(), key_leaf.second.begin(), key_leaf.second.end());
            WriteKey(s, PSBT_IN_TAP_SCRIPT_SIG, key);
            WriteBytes(s, sig);
        }
        for (const auto& [leaf, control_blocks] : taproot_scripts) {
            const auto& [script, leaf_version] = leaf;
            for (const Bytes& control_block : control_blocks) {
                WriteKey(s, PSBT_IN_TAP_LEAF_SCRIPT, control_block);
                // One more than the script, for the leaf version behind it: a 34-byte script is
                // written with length 35, then its bytes, then the version.
                WriteCompactSize(s, script.size() + 1);
                s.write(std::as_bytes(std::span{script}));
                ser_writedata8(s, uint8_t(leaf_version));
            }
        }
        WriteTaprootDerivations(s, taproot_bip32_derivs, PSBT_IN_TAP_BIP32_DERIVATION);
        if (!taproot_internal_key.IsNull()) WriteHash32Value(s, PSBT_IN_TAP_INTERNAL_KEY, std::span{taproot_internal_key.data(), 32});
        if (!taproot_merkle_root.IsNull()) {
            WriteHash32Value(s, PSBT_IN_TAP_MERKLE_ROOT, std::span{taproot_merkle_root.begin(), 32});
        }
    }
    if (!final_script_sig.empty()) {
        WriteKey(s, PSBT_IN_FINAL_SCRIPTSIG);
        s << final_script_sig;
    }
    if (!final_script_witness.IsNull()) {
        WriteKey(s, PSBT_IN_FINAL_SCRIPTWITNESS);
        SerializeLengthPrefixed(s, final_script_witness.stack);
    }
    // Written for finalized inputs too, since these records stand outside the block that
    // finalizing skips.
    WriteProprietaryAndUnknown(s, &proprietary, &unknown);
    // Written even for an input without any records: the reader counts maps by their separators,
    // so an empty input must still leave one.
    ser_writedata8(s, PSBT_SEPARATOR);
}

void PsbtOutput::Unserialize(DataStream& s)
{
    std::set<Bytes> seen;
    // Here the set only serves derivation records, as an output map has no partial signatures.
    std::set<CPubKey> on_curve;
    ReadMap(s, "Separator is missing at the end of an output map", [&](Bytes key, uint64_t type) {
        switch (type) {
        case PSBT_OUT_REDEEM_SCRIPT:
            CheckSeen(seen, key, "Duplicate Key, output redeemScript already provided");
            CheckOneByteKey(key, "Output redeemScript key is more than one byte type");
            s >> redeem_script;
            return;
        case PSBT_OUT_WITNESS_SCRIPT:
            CheckSeen(seen, key, "Duplicate Key, output witnessScript already provided");
            CheckOneByteKey(key, "Output witnessScript key is more than one byte type");
            s >> witness_script;
            return;
        case PSBT_OUT_BIP32_DERIVATION:
            ReadDerivation(s, key, bip32_derivs, on_curve);
            return;
        case PSBT_OUT_TAP_INTERNAL_KEY:
            CheckSeen(seen, key, "Duplicate Key, output Taproot internal key already provided");
            CheckOneByteKey(key, "Output Taproot internal key key is more than one byte type");
            taproot_internal_key = ReadXOnlyValue(s);
            return;
        case PSBT_OUT_TAP_TREE: {
            CheckSeen(seen, key, "Duplicate Key, output Taproot tree already provided");
            CheckOneByteKey(key, "Output Taproot tree key is more than one byte type");
            const Bytes value = ReadBytes(s);
            if (value.empty()) ThrowSerializeError("Output Taproot tree must not be empty");
            SpanReader reader{std::span<const uint8_t>{value}};
            // The builder only judges the shape of the tree and is dropped at the end of the case;
            // the leaves themselves are stored in taproot_tree.
            TaprootBuilder builder;
            while (!reader.empty()) {
                // The whole leaf is read before it is judged.
                uint8_t depth;
                uint8_t leaf_version;
                Bytes script;
                reader >> depth >> leaf_version >> script;
                if (depth > PSBT_MAX_TAPTREE_DEPTH) {
                    ThrowSerializeError("Output Taproot tree has as leaf greater than Taproot maximum depth");
                }
                // In a control block the lowest bit of the version byte holds the parity of the
                // output key, so a leaf version has to be even.
                if (leaf_version & 1) ThrowSerializeError("Output Taproot tree has a leaf with an invalid leaf version");
                // Leaves come depth first. Depths 1, 2, 2 fill a tree, while 1, 2 leave a branch
                // open and are refused after the loop. The builder must see the script before the
                // next line moves it away.
                builder.AddLeaf(depth, script, leaf_version, /*track=*/true);
                taproot_tree.emplace_back(depth, leaf_version, std::move(script));
            }
            // PsbtOutput::FillSigningState asserts that a stored tree is complete, so an open or
            // overfull one must be stopped here, where it is merely a decoding error.
            if (!builder.IsComplete()) ThrowSerializeError("Output Taproot tree is malformed");
            return;
        }
        case PSBT_OUT_TAP_BIP32_DERIVATION:
            CheckSeen(seen, key, "Duplicate Key, output Taproot BIP32 keypath already provided");
            ReadTaprootDerivationRecord(s, key, taproot_bip32_derivs, "Output Taproot BIP32 keypath key is not at 33 bytes",
                                        "Output Taproot BIP32 keypath has an invalid length");
            return;
        case PSBT_OUT_PROPRIETARY:
            ReadProprietary(s, key, proprietary);
            return;
        default:
            ReadUnknown(s, std::move(key), unknown);
            return;
        }
    });
}

void PsbtOutput::Serialize(DataStream& s) const
{
    if (!redeem_script.empty()) {
        WriteKey(s, PSBT_OUT_REDEEM_SCRIPT);
        s << redeem_script;
    }
    if (!witness_script.empty()) {
        WriteKey(s, PSBT_OUT_WITNESS_SCRIPT);
        s << witness_script;
    }
    SerializeKeyPaths(s, bip32_derivs, PSBT_OUT_BIP32_DERIVATION);
    // Proprietary records go before the taproot ones and unknown records after them, hence two
    // calls with a null pointer for the other group.
    WriteProprietaryAndUnknown(s, &proprietary, nullptr);
    if (!taproot_internal_key.IsNull()) WriteHash32Value(s, PSBT_OUT_TAP_INTERNAL_KEY, std::span{taproot_internal_key.data(), 32});
    if (!taproot_tree.empty()) {
        WriteKey(s, PSBT_OUT_TAP_TREE);
        // Collected in a separate stream because the total length goes first. The leaves keep
        // their stored order, as the depths describe the tree only in that order.
        DataStream value;
        for (const auto& [depth, leaf_version, script] : taproot_tree) {
            ser_writedata8(value, depth);
            ser_writedata8(value, leaf_version);
            value << script;
        }
        WriteBytes(s, std::span{reinterpret_cast<const unsigned char*>(value.data()), value.size()});
    }
    WriteTaprootDerivations(s, taproot_bip32_derivs, PSBT_OUT_TAP_BIP32_DERIVATION);
    WriteProprietaryAndUnknown(s, nullptr, &unknown);
    ser_writedata8(s, PSBT_SEPARATOR);
}

void PartiallySignedTransaction::Unserialize(DataStream& s)
{
    std::array<uint8_t, 5> magic;
    s.read(std::as_writable_bytes(std::span{magic}));
    // Tested before any map is parsed, so other data is refused by this message and not by some
    // record error further in.
    if (magic != PSBT_MAGIC) ThrowSerializeError("Invalid PSBT magic bytes");

    std::set<Bytes> seen;
    std::set<ExtPubKey> seen_xpubs;
    ReadMap(s, "Separator is missing at the end of the global map", [&](Bytes key, uint64_t type) {
        switch (type) {
        case PSBT_GLOBAL_UNSIGNED_TX: {
            CheckSeen(seen, key, "Duplicate Key, unsigned tx already provided");
            CheckOneByteKey(key, "Global unsigned tx key is more than one byte type");
            CMutableTransaction unsigned_tx;
            ReadSized(s, TX_PARAMS_NO_WITNESS(unsigned_tx));
            // Signatures belong in the input maps. Scripts inside the transaction would also
            // change its txid, by which Merge decides whether two PSBTs belong together.
            for (const CTxIn& in : unsigned_tx.vin) {
                if (!in.scriptSig.empty() || !in.scriptWitness.IsNull()) {
                    ThrowSerializeError("Unsigned tx does not have empty scriptSigs and scriptWitnesses.");
                }
            }
            tx = std::move(unsigned_tx);
            return;
        }
        case PSBT_GLOBAL_XPUB: {
            // DecodeBip32Versioned is handed a bare pointer without a length, so the exact size
            // has to be settled first.
            if (key.size() != 1 + BIP32_EXTKEY_WITH_VERSION_SIZE) {
                ThrowSerializeError("Size of key was not the expected size for the type global xpub");
            }
            ExtPubKey xpub;
            xpub.DecodeBip32Versioned(key.data() + 1);
            if (!xpub.pubkey.IsValid()) ThrowSerializeError("Invalid pubkey");
            // global_xpubs is grouped by origin and would accept the same key again under a second
            // origin. The separate set catches the repeat whatever origin it claims.
            if (!seen_xpubs.insert(xpub).second) ThrowSerializeError("Duplicate key, global xpub already provided");
            // The origin is the record's value and the xpub its key; several xpubs may share one
            // origin, so each origin holds a set.
            global_xpubs[ReadKeyOriginValue(s)].insert(xpub);
            return;
        }
        case PSBT_GLOBAL_VERSION: {
            // Any second record of this type is a duplicate, whatever bytes its key carries.
            if (psbt_version) ThrowSerializeError("Duplicate Key, version already provided");
            CheckOneByteKey(key, "Global version key is more than one byte type");
            uint32_t version;
            ReadSized(s, version);
            if (version != 0) ThrowSerializeError("Unsupported version number");
            psbt_version = version;
            return;
        }
        case PSBT_GLOBAL_PROPRIETARY:
            ReadProprietary(s, key, proprietary);
            return;
        default:
            ReadUnknown(s, std::move(key), unknown);
            return;
        }
    });
    // Tested after the whole map because its records may come in any order. Everything below takes
    // its counts from this transaction.
    if (!tx) ThrowSerializeError("No unsigned transaction was provided");

    // The format does not state how many maps follow. Stopping at vin.size() is what makes the
    // next map an output's; reading on would take outputs for inputs.
    while (!s.empty() && inputs.size() < tx->vin.size()) {
        PsbtInput& input = inputs.emplace_back();
        input.Unserialize(s);
        if (input.non_witness_utxo) {
            // The map was just appended, so its input sits at size() - 1: after the first map that
            // is vin[0].
            const COutPoint& prevout = tx->vin[inputs.size() - 1].prevout;
            // The txid ties the supplied transaction to the outpoint, and with it the amount and
            // script that signing will take from it.
            if (input.non_witness_utxo->GetHash() != prevout.hash) {
                ThrowSerializeError("Non-witness UTXO does not match outpoint hash");
            }
            // Valid indexes end at vout.size() - 1: with two outputs, n = 2 is refused.
            if (prevout.n >= input.non_witness_utxo->vout.size()) {
                ThrowSerializeError("Input specifies output index that does not exist");
            }
        }
    }
    // Reached with fewer maps when the stream ended early. Surplus maps do not show up here: they
    // are read as outputs or left for DecodePsbtBytes to find.
    if (inputs.size() != tx->vin.size()) {
        ThrowSerializeError("Inputs provided does not match the number of inputs in transaction.");
    }
    while (!s.empty() && outputs.size() < tx->vout.size()) outputs.emplace_back().Unserialize(s);
    if (outputs.size() != tx->vout.size()) {
        ThrowSerializeError("Outputs provided does not match the number of outputs in transaction.");
    }
}

void PartiallySignedTransaction::Serialize(DataStream& s) const
{
    s.write(std::as_bytes(std::span{PSBT_MAGIC}));
    WriteKey(s, PSBT_GLOBAL_UNSIGNED_TX);
    SerializeLengthPrefixed(s, TX_PARAMS_NO_WITNESS(*tx));
    // The origin is written again for each of its xpubs, since in the encoded form every xpub is a
    // record of its own.
    for (const auto& [origin, xpubs] : global_xpubs) {
        for (const ExtPubKey& xpub : xpubs) {
            std::array<unsigned char, BIP32_EXTKEY_WITH_VERSION_SIZE> code;
            xpub.EncodeBip32Versioned(code.data());
            WriteKey(s, PSBT_GLOBAL_XPUB, code);
            SerializeKeyOrigin(s, origin);
        }
    }
    // An absent record means version 0, so an explicit 0 that was read is not written back.
    if (VersionOrZero() != 0) {
        WriteKey(s, PSBT_GLOBAL_VERSION);
        SerializeLengthPrefixed(s, VersionOrZero());
    }
    WriteProprietaryAndUnknown(s, &proprietary, &unknown);
    ser_writedata8(s, PSBT_SEPARATOR);
    // All inputs go before all outputs and both in transaction order, because the maps carry no
    // index and the reader assigns them by position.
    for (const PsbtInput& input : inputs) input.Serialize(s);
    for (const PsbtOutput& output : outputs) output.Serialize(s);
}

bool DecodePsbtBytes(PartiallySignedTransaction& out, std::span<const uint8_t> data, std::string& error)
{
    DataStream s{data};
    try {
        // Fills out in place and appends to its input and output lists, so out should be freshly
        // constructed. After a failure it holds whatever was read up to then.
        out.Unserialize(s);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // Unserialize stops once the last output map is read, so bytes left over are noticed only
    // here.
    if (!s.empty()) {
        error = "extra data after PSBT";
        return false;
    }
    return true;
}

bool DecodePsbtBase64(PartiallySignedTransaction& out, std::string_view text, std::string& error)
{
    const std::optional<std::vector<uint8_t>> bytes = DecodeBase64(text);
    if (!bytes) {
        error = "invalid base64";
        return false;
    }
    return DecodePsbtBytes(out, *bytes, error);
}

std::string EncodePsbtBase64(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.Serialize(stream);
    return EncodeBase64(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

// Construction, combination and queries ---------------------------------------------------------------------------

PartiallySignedTransaction PartiallySignedTransaction::FromTransaction(const CMutableTransaction& tx)
{
    PartiallySignedTransaction psbt;
    // The transaction is copied as it is. Its scriptSigs should be empty, because they would be
    // encoded with it and Unserialize refuses them.
    psbt.tx = tx;
    // One empty map for each input and output sets up the match by position that the other methods
    // index by.
    psbt.inputs.resize(tx.vin.size());
    psbt.outputs.resize(tx.vout.size());
    return psbt;
}

bool PartiallySignedTransaction::IsNull() const
{
    return !tx && inputs.empty() && outputs.empty() && unknown.empty();
}

bool PsbtInput::IsNull() const
{
    return !non_witness_utxo && witness_utxo.IsNull() && partial_signatures.empty() && unknown.empty() &&
           bip32_derivs.empty() && redeem_script.empty() && witness_script.empty();
}

bool PsbtOutput::IsNull() const
{
    return redeem_script.empty() && witness_script.empty() && bip32_derivs.empty() && unknown.empty();
}

bool PsbtInput::IsFinalized() const
{
    // One of the two is enough: a legacy spend has only a scriptSig, a native witness spend only a
    // witness. This tests presence, not validity; PsbtInputIsSignedAndVerified runs the scripts.
    return !final_script_sig.empty() || !final_script_witness.IsNull();
}

size_t CountUnsignedPsbtInputs(const PartiallySignedTransaction& psbt)
{
    return size_t(std::ranges::count_if(psbt.inputs, [](const PsbtInput& in) { return !in.IsFinalized(); }));
}

std::string PsbtRoleName(PSBTRole role)
{
    switch (role) {
    case PSBTRole::CREATOR: return "creator";
    case PSBTRole::UPDATER: return "updater";
    case PSBTRole::SIGNER: return "signer";
    case PSBTRole::FINALIZER: return "finalizer";
    case PSBTRole::EXTRACTOR: return "extractor";
    }
    // The switch has no default, so a compiler can warn about a role added without a name. A value
    // outside the enum aborts here.
    assert(false);
}

bool PartiallySignedTransaction::InputUtxo(CTxOut& out, int input_index) const
{
    // The index is not checked here, so callers must pass one that is within both inputs and vin.
    const PsbtInput& input = inputs[input_index];
    const COutPoint& prevout = tx->vin[input_index].prevout;
    if (input.non_witness_utxo) {
        // A full previous transaction that does not fit the outpoint fails the lookup outright. It
        // does not fall back to witness_utxo, even when that is set.
        if (prevout.n >= input.non_witness_utxo->vout.size() || input.non_witness_utxo->GetHash() != prevout.hash) {
            return false;
        }
        out = input.non_witness_utxo->vout[prevout.n];
        return true;
    }
    if (input.witness_utxo.IsNull()) return false;
    out = input.witness_utxo;
    return true;
}

bool PartiallySignedTransaction::AddInput(const CTxIn& txin, PsbtInput& input)
{
    if (std::ranges::find(tx->vin, txin) != tx->vin.end()) return false;
    tx->vin.push_back(txin);
    // Signatures brought along were made for another set of inputs, so they are removed. This
    // happens in the caller's object, which is passed by reference, before it is copied into the
    // list.
    input.partial_signatures.clear();
    input.final_script_sig.clear();
    input.final_script_witness.SetNull();
    inputs.push_back(input);
    return true;
}

bool PartiallySignedTransaction::AddOutput(const CTxOut& txout, const PsbtOutput& output)
{
    // Both lists grow together to keep the output and its map at the same index.
    tx->vout.push_back(txout);
    outputs.push_back(output);
    return true;
}

namespace {

/** Takes other's value when this one is absent and other's is not. */
template <typename T>
void TakeIfAbsent(T& mine, const T& other)
{
    if (mine.empty() && !other.empty()) mine = other;
}

/** Keys of other that mine lacks; mine's values stay for shared keys. */
template <typename Container>
void Unite(Container& mine, const Container& other)
{
    mine.insert(other.begin(), other.end());
}

} // namespace

void PsbtInput::Merge(const PsbtInput& other)
{
    // For single values this input's own wins whenever it has one, so where two PSBTs disagree the
    // result depends on which is merged into which.
    if (!non_witness_utxo && other.non_witness_utxo) non_witness_utxo = other.non_witness_utxo;
    if (witness_utxo.IsNull() && !other.witness_utxo.IsNull()) witness_utxo = other.witness_utxo;
    TakeIfAbsent(redeem_script, other.redeem_script);
    TakeIfAbsent(witness_script, other.witness_script);
    TakeIfAbsent(final_script_sig, other.final_script_sig);
    TakeIfAbsent(taproot_key_path_sig, other.taproot_key_path_sig);
    if (final_script_witness.IsNull() && !other.final_script_witness.IsNull()) final_script_witness = other.final_script_witness;
    if (taproot_internal_key.IsNull() && !other.taproot_internal_key.IsNull()) taproot_internal_key = other.taproot_internal_key;
    if (taproot_merkle_root.IsNull() && !other.taproot_merkle_root.IsNull()) taproot_merkle_root = other.taproot_merkle_root;
    Unite(partial_signatures, other.partial_signatures);
    Unite(bip32_derivs, other.bip32_derivs);
    Unite(ripemd160_preimages, other.ripemd160_preimages);
    Unite(sha256_preimages, other.sha256_preimages);
    Unite(hash160_preimages, other.hash160_preimages);
    Unite(hash256_preimages, other.hash256_preimages);
    Unite(taproot_script_path_sigs, other.taproot_script_path_sigs);
    Unite(taproot_scripts, other.taproot_scripts);
    Unite(taproot_bip32_derivs, other.taproot_bip32_derivs);
    Unite(unknown, other.unknown);
    Unite(proprietary, other.proprietary);
}

void PsbtOutput::Merge(const PsbtOutput& other)
{
    TakeIfAbsent(redeem_script, other.redeem_script);
    TakeIfAbsent(witness_script, other.witness_script);
    if (taproot_internal_key.IsNull() && !other.taproot_internal_key.IsNull()) taproot_internal_key = other.taproot_internal_key;
    TakeIfAbsent(taproot_tree, other.taproot_tree);
    Unite(bip32_derivs, other.bip32_derivs);
    Unite(taproot_bip32_derivs, other.taproot_bip32_derivs);
    Unite(unknown, other.unknown);
    Unite(proprietary, other.proprietary);
}

bool PartiallySignedTransaction::Merge(const PartiallySignedTransaction& other)
{
    // Equal txids mean the same inputs and outputs in the same order, which is what makes merging
    // by index below meaningful.
    if (tx->ComputeTxid() != other.tx->ComputeTxid()) return false;
    for (size_t i = 0; i < inputs.size() && i < other.inputs.size(); ++i) inputs[i].Merge(other.inputs[i]);
    for (size_t i = 0; i < outputs.size() && i < other.outputs.size(); ++i) outputs[i].Merge(other.outputs[i]);
    // Goes one origin at a time so that the xpubs of both sides survive under a shared origin.
    // Uniting the outer maps would keep only this side's set there. An origin new to this side
    // starts from the empty set operator[] creates.
    for (const auto& [origin, xpubs] : other.global_xpubs) Unite(global_xpubs[origin], xpubs);
    Unite(proprietary, other.proprietary);
    Unite(unknown, other.unknown);
    return true;
}

bool CombinePsbts(PartiallySignedTransaction& out, const std::vector<PartiallySignedTransaction>& psbts)
{
    // at() throws std::out_of_range on an empty list. The first PSBT is the base, so its single
    // values take precedence over those of later ones.
    out = psbts.at(0);
    for (size_t i = 1; i < psbts.size(); ++i) {
        // out keeps what was merged before the mismatch, so it is not a usable result after false.
        if (!out.Merge(psbts[i])) return false;
    }
    return true;
}

// Signing, updating and finalisation -------------------------------------------------------------------------------

namespace {

/** The key id the signer looks an x-only key up by: the Hash160 of its 32 bytes. */
CKeyID XOnlyKeyId(const XOnlyPublicKey& key) { return CKeyID{Hash160(std::span{key.data(), key.size()})}; }

template <typename Hash>
void AddPreimages(std::map<Bytes, Bytes>& into, const std::map<Hash, Bytes>& preimages)
{
    // The signing state keys its preimages by plain bytes, so the typed hashes are copied out.
    // Entries already there stay.
    for (const auto& [hash, preimage] : preimages) into.emplace(Bytes(hash.begin(), hash.end()), preimage);
}

void AddTaprootDerivations(SigningState& state, const PsbtTaprootDerivations& derivs)
{
    for (const auto& [xonly, leaves_origin] : derivs) {
        state.taproot_known_pubkeys.emplace(xonly, leaves_origin);
        // The second table leads from a key id back to the x-only key, so that the key can be
        // found by either.
        state.taproot_key_ids.emplace(XOnlyKeyId(xonly), xonly);
    }
}

void AddDerivations(SigningState& state, const std::map<CPubKey, KeyOriginInfo>& derivs)
{
    for (const auto& [pubkey, origin] : derivs) state.known_pubkeys.emplace(pubkey.GetID(), std::make_pair(pubkey, origin));
}

void TakeDerivations(std::map<CPubKey, KeyOriginInfo>& derivs, const SigningState& state)
{
    for (const auto& [id, pubkey_origin] : state.known_pubkeys) derivs.emplace(pubkey_origin.first, pubkey_origin.second);
}

/** Signatures an input's state holds, of the kinds that have a partial form. */
size_t CountPartialSignatures(const SigningState& state)
{
    // There is at most one key path signature, so it counts as 0 or 1: two entries in signatures
    // plus a key path signature make 3.
    return state.signatures.size() + state.taproot_script_sigs.size() + (state.taproot_key_path_sig.empty() ? 0 : 1);
}

} // namespace

void PsbtInput::FillSigningState(SigningState& state) const
{
    if (!final_script_sig.empty()) {
        state.script_sig = final_script_sig;
        state.complete = true;
    }
    if (!final_script_witness.IsNull()) {
        state.script_witness = final_script_witness;
        state.complete = true;
    }
    // With final scripts the spend is settled and nothing else is loaded. This matches Serialize,
    // which writes no signing data for a finalized input.
    if (state.complete) return;

    // Uniting keeps signatures the state already holds for the same key id; the partial ones only
    // fill gaps.
    Unite(state.signatures, partial_signatures);
    if (!redeem_script.empty()) state.redeem_script = redeem_script;
    if (!witness_script.empty()) state.witness_script = witness_script;
    AddDerivations(state, bip32_derivs);
    if (!taproot_key_path_sig.empty()) state.taproot_key_path_sig = taproot_key_path_sig;
    Unite(state.taproot_script_sigs, taproot_script_path_sigs);
    if (!taproot_internal_key.IsNull()) state.taproot_spend_info.internal_key = taproot_internal_key;
    if (!taproot_merkle_root.IsNull()) state.taproot_spend_info.merkle_root = taproot_merkle_root;
    Unite(state.taproot_spend_info.scripts, taproot_scripts);
    AddTaprootDerivations(state, taproot_bip32_derivs);
    AddPreimages(state.ripemd160_preimages, ripemd160_preimages);
    AddPreimages(state.sha256_preimages, sha256_preimages);
    AddPreimages(state.hash160_preimages, hash160_preimages);
    AddPreimages(state.hash256_preimages, hash256_preimages);
}

void PsbtInput::FromSigningState(const SigningState& state)
{
    if (state.complete) {
        // Once final, the pieces the scripts were built from are dropped. Taproot data and
        // preimages remain in memory, but Serialize leaves them out of a finalized input.
        partial_signatures.clear();
        bip32_derivs.clear();
        redeem_script.clear();
        witness_script.clear();
        if (!state.script_sig.empty()) final_script_sig = state.script_sig;
        if (!state.script_witness.IsNull()) final_script_witness = state.script_witness;
        return;
    }
    Unite(partial_signatures, state.signatures);
    TakeIfAbsent(redeem_script, state.redeem_script);
    TakeIfAbsent(witness_script, state.witness_script);
    TakeDerivations(bip32_derivs, state);
    // The state's taproot signature, internal key and merkle root replace the stored ones when
    // present, whereas the redeem and witness scripts above are taken only if none is stored.
    if (!state.taproot_key_path_sig.empty()) taproot_key_path_sig = state.taproot_key_path_sig;
    Unite(taproot_script_path_sigs, state.taproot_script_sigs);
    if (!state.taproot_spend_info.internal_key.IsNull()) taproot_internal_key = state.taproot_spend_info.internal_key;
    if (!state.taproot_spend_info.merkle_root.IsNull()) taproot_merkle_root = state.taproot_spend_info.merkle_root;
    Unite(taproot_scripts, state.taproot_spend_info.scripts);
    Unite(taproot_bip32_derivs, state.taproot_known_pubkeys);
}

void PsbtOutput::FillSigningState(SigningState& state) const
{
    if (!redeem_script.empty()) state.redeem_script = redeem_script;
    if (!witness_script.empty()) state.witness_script = witness_script;
    AddDerivations(state, bip32_derivs);
    // The output key is derived by tweaking the internal key, which needs a real point. Without
    // one the tree is skipped, while the derivations below are still loaded.
    if (!taproot_tree.empty() && taproot_internal_key.ParsesOnCurve()) {
        TaprootBuilder builder;
        for (const auto& [depth, leaf_version, script] : taproot_tree) builder.AddLeaf(depth, script, leaf_version, /*track=*/true);
        // Unserialize throws on an incomplete tree and FromSigningState does not store one. Code
        // that sets taproot_tree directly must keep to the same rule or this aborts.
        assert(builder.IsComplete());
        builder.FinalizeWithInternalKey(taproot_internal_key);
        TaprootSpendInfo spend = builder.SpendInfo();
        state.taproot_spend_info.internal_key = taproot_internal_key;
        state.taproot_spend_info.Merge(spend);
    }
    AddTaprootDerivations(state, taproot_bip32_derivs);
}

void PsbtOutput::FromSigningState(const SigningState& state)
{
    TakeIfAbsent(redeem_script, state.redeem_script);
    TakeIfAbsent(witness_script, state.witness_script);
    TakeDerivations(bip32_derivs, state);
    if (!state.taproot_spend_info.internal_key.IsNull()) taproot_internal_key = state.taproot_spend_info.internal_key;
    // The builder is optional and may be unfinished; only a complete tree may be stored, as
    // FillSigningState asserts it.
    if (state.taproot_builder && state.taproot_builder->IsComplete()) {
        auto leaves = state.taproot_builder->LeafTuples();
        // A tree without leaves does not erase one stored earlier.
        if (!leaves.empty()) taproot_tree = std::move(leaves);
    }
    Unite(taproot_bip32_derivs, state.taproot_known_pubkeys);
}

bool PsbtInputIsSignedAndVerified(const PartiallySignedTransaction& psbt, unsigned int input_index,
                                  const PrecomputedTransactionData* txdata)
{
    assert(input_index < psbt.inputs.size());
    CTxOut utxo;
    // Without the spent output there is no script or amount to check against, so the input counts
    // as unsigned.
    if (!psbt.InputUtxo(utxo, int(input_index))) return false;
    const PsbtInput& input = psbt.inputs[input_index];
    const CMutableTransaction& tx = *psbt.tx;
    if (txdata) {
        // The unified key-hash form is tried first and needs the precomputed data. A negative
        // answer is not final: the input then goes through the ordinary script check. Without
        // txdata only the script check runs.
        if (VerifyUnifiedKeyHashSpend(input.final_script_sig, utxo.scriptPubKey, input.final_script_witness.stack, tx,
                                      input_index, *txdata)) {
            return true;
        }
        const MutableTransactionSignatureChecker checker{&tx, input_index, utxo.nValue, *txdata, MissingDataBehavior::Fail};
        return VerifyScriptPair(input.final_script_sig, utxo.scriptPubKey, &input.final_script_witness,
                                STANDARD_SCRIPT_VERIFY_FLAGS, checker);
    }
    const MutableTransactionSignatureChecker checker{&tx, input_index, utxo.nValue, MissingDataBehavior::Fail};
    return VerifyScriptPair(input.final_script_sig, utxo.scriptPubKey, &input.final_script_witness,
                            STANDARD_SCRIPT_VERIFY_FLAGS, checker);
}

PrecomputedTransactionData PrecomputePsbtData(const PartiallySignedTransaction& psbt)
{
    const CMutableTransaction& tx = *psbt.tx;
    std::vector<CTxOut> spent(tx.vin.size());
    // All or nothing: taproot signature hashes commit to the amounts and scripts of all spent
    // outputs, so one unknown output makes a partial list useless and Prepare gets an empty one.
    bool have_all = true;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        if (!psbt.InputUtxo(spent[i], int(i))) have_all = false;
    }
    PrecomputedTransactionData txdata;
    if (have_all) {
        txdata.Prepare(tx, std::move(spent), /*force=*/true);
    } else {
        txdata.Prepare(tx, {}, /*force=*/true);
    }
    return txdata;
}

bool SignPsbtInput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index,
                   const PrecomputedTransactionData* txdata, int sighash, SigningState* out_state, bool finalize)
{
    const int32_t signing_mode = GetChainSigningFlag() ? SIGNING_MODE_UNIFIED : 0;
    PsbtInput& input = psbt.inputs.at(size_t(index));
    const CMutableTransaction& tx = *psbt.tx;
    // An input already spent validly is left untouched and reported as done, which makes repeated
    // calls harmless.
    if (PsbtInputIsSignedAndVerified(psbt, unsigned(index), txdata)) return true;
    // Final scripts that fail the check spend nothing, whoever wrote them: taken into the signing state they would
    // make it complete unseen, and the input would count as signed.
    if (input.IsFinalized()) return false;

    SigningState state;
    input.FillSigningState(state);

    CTxOut utxo;
    bool require_witness_sig = false;
    // Repeats the checks of InputUtxo because the source matters here: only the branch without the
    // full transaction demands a witness signature.
    if (input.non_witness_utxo) {
        const COutPoint& prevout = tx.vin[index].prevout;
        // Must come before vout is indexed below.
        if (prevout.n >= input.non_witness_utxo->vout.size()) return false;
        if (input.non_witness_utxo->GetHash() != prevout.hash) return false;
        utxo = input.non_witness_utxo->vout[prevout.n];
    } else if (!input.witness_utxo.IsNull()) {
        utxo = input.witness_utxo;
        // Only the non-witness UTXO proves the amount of a legacy spend: without it the signature must commit to it.
        require_witness_sig = true;
    } else {
        return false;
    }

    // Taken after FillSigningState, so signatures the PSBT already had are included and only a
    // rise beyond this number means that this call added one.
    const size_t signatures_before = CountPartialSignatures(state);
    // Cleared so that a true value afterwards comes from this pass; the check on
    // require_witness_sig relies on it.
    state.uses_witness = false;
    bool complete;
    if (txdata) {
        MutableTransactionSignatureCreator creator{tx, unsigned(index), utxo.nValue, txdata, sighash};
        creator.m_creator_setting = signing_mode;
        complete = ProduceInputSignature(provider, creator, utxo.scriptPubKey, state);
    } else {
        // This creator is given neither the transaction nor the amount, so it cannot sign this
        // spend; the call serves to learn whether the input could be completed. The resulting
        // state is still stored in the input below.
        complete = ProduceInputSignature(provider, DummyCreatorModern, utxo.scriptPubKey, state);
    }
    // Shared by the early exit and the normal one, so both report the same fields. Nothing is
    // reported when the caller passed no out_state.
    const auto report_missing = [&] {
        if (!out_state) return;
        out_state->missing_pubkeys = state.missing_pubkeys;
        out_state->missing_sigs = state.missing_sigs;
        out_state->missing_redeem_script = state.missing_redeem_script;
        out_state->missing_witness_script = state.missing_witness_script;
    };
    if (require_witness_sig && !state.uses_witness) {
        // The unified key-hash spend marks itself a witness spend only once signed. The record stays as it was,
        // but a witness program's missing signatures are still reported: else the input looks as if it lacked
        // data rather than a signer.
        int version;
        // MatchWitnessProgram is called for its yes or no; version and program are only there to
        // receive its output.
        std::vector<unsigned char> program;
        if (utxo.scriptPubKey.MatchWitnessProgram(version, program)) report_missing();
        return false;
    }

    // Without finalizing, a complete spend stays partial data. An ML-DSA spend has no partial form: holding it
    // back would drop the signature while the answer says the input is complete, so it is stored final.
    if (!finalize && state.complete && !IsModernSigScript(utxo.scriptPubKey)) state.complete = false;

    // The sighash type is recorded only along with a signature really made in this call. Otherwise
    // the input keeps the type it had, which belongs to the signatures already there.
    if (txdata && CountPartialSignatures(state) > signatures_before) {
        input.sighash_type = sighash == 0 ? (SIGHASH_ALL | SIGHASH_UNIFIED) : (sighash | SIGHASH_UNIFIED);
    }
    // state.complete decides what is stored: final scripts, with the partial data dropped, or
    // partial data alone.
    input.FromSigningState(state);
    // A witness spend gets its output recorded even if it came from the full transaction, which
    // DropUnneededNonWitnessUtxos needs before it can remove that transaction.
    if (state.uses_witness) input.witness_utxo = utxo;
    report_missing();
    // This is the answer of ProduceInputSignature, not state.complete, which may have been reset
    // above. Without finalize, true can therefore mean that all signatures are there while the
    // input still holds partial data.
    return complete;
}

void UpdatePSBTOutput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index)
{
    assert(psbt.tx);
    const CTxOut& txout = psbt.tx->vout.at(size_t(index));
    PsbtOutput& output = psbt.outputs.at(size_t(index));
    SigningState state;
    // Loaded before the trial spend, so scripts and key paths the output already has can help to
    // resolve more.
    output.FillSigningState(state);
    // A would-be spend of the output only gathers its scripts and key paths: the provider needs no private keys.
    // When it has them the creator hashes input 0, so a transaction without inputs is given a placeholder one (what
    // is signed is thrown away).
    const CMutableTransaction* spending = &*psbt.tx;
    // Declared outside the branch because spending may point to it and the creator uses that
    // pointer until the end of the function.
    CMutableTransaction with_input;
    if (psbt.tx->vin.empty()) {
        with_input = *psbt.tx;
        with_input.vin.emplace_back();
        spending = &with_input;
    }
    const MutableTransactionSignatureCreator creator{*spending, 0, txout.nValue, SIGHASH_ALL};
    (void)ProduceInputSignature(provider, creator, txout.scriptPubKey, state);
    output.FromSigningState(state);
}

void DropUnneededNonWitnessUtxos(PartiallySignedTransaction& psbt, int sighash)
{
    // With ANYONECANPAY the other inputs' amounts are not signed, so each input keeps its own proof.
    if (sighash & SIGHASH_ANYONECANPAY) return;
    // Indexes are only collected at first. Any input that fails a test returns from the function,
    // and by then nothing may have been removed: it is all inputs or none.
    std::vector<size_t> droppable;
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        const PsbtInput& input = psbt.inputs[i];
        int version;
        std::vector<unsigned char> program;
        // One input without a witness program keeps the full transactions of every input. A bare
        // witness_utxo would not prove its amount.
        if (input.witness_utxo.IsNull() || !input.witness_utxo.scriptPubKey.MatchWitnessProgram(version, program)) return;
        // Version-0 signatures do not commit to every spent amount.
        if (version == 0) return;
        if (input.non_witness_utxo) droppable.push_back(i);
    }
    // The amounts and scripts stay available through witness_utxo, which each input was just shown
    // to have.
    for (size_t i : droppable) psbt.inputs[i].non_witness_utxo = nullptr;
}

bool FinalizePsbt(PartiallySignedTransaction& psbt)
{
    // Computed once for all inputs. The loop changes only the input maps, not the transaction or
    // the spent outputs, so the data stays valid throughout.
    const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);
    bool complete = true;
    for (size_t i = 0; i < psbt.tx->vin.size(); ++i) {
        // The call stands left of &&, so every input is tried even after one has failed; the other
        // way round, the first failure would skip the rest. The provider has no keys, so this only
        // assembles signatures the PSBT already holds.
        complete = SignPsbtInput(g_empty_signing_provider, psbt, int(i), &txdata, SIGHASH_ALL, nullptr, true) && complete;
    }
    return complete;
}

bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbt, CMutableTransaction& result)
{
    // On failure result is untouched, but inputs that could be finalized stay so in psbt.
    if (!FinalizePsbt(psbt)) return false;
    result = ExtractFinalizedPsbt(psbt);
    return true;
}

CMutableTransaction ExtractFinalizedPsbt(const PartiallySignedTransaction& psbt)
{
    CMutableTransaction result{*psbt.tx};
    for (size_t i = 0; i < result.vin.size(); ++i) {
        // Copies the final scripts without asking whether the input is finalized: an unfinished
        // one comes out with empty scripts. FinalizeAndExtractPSBT calls this only after
        // FinalizePsbt has succeeded. at() throws if there are fewer maps than inputs.
        result.vin[i].scriptSig = psbt.inputs.at(i).final_script_sig;
        result.vin[i].scriptWitness = psbt.inputs.at(i).final_script_witness;
    }
    return result;
}
