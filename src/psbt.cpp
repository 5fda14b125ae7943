#include <psbt.h>

#include <streams.h>
#include <util/strencodings.h>

#include <array>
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
    const size_t before = s.size();
    s >> obj;
    if (before - s.size() != len) ThrowSerializeError("Size of value was not the stated size");
}

/** A key origin of len bytes: the fingerprint and (len - 4) / 4 path elements. */
KeyOriginInfo ReadKeyOrigin(DataStream& s, uint64_t len)
{
    if (len == 0 || len % 4 != 0) ThrowSerializeError("Invalid length for HD key path");
    KeyOriginInfo origin;
    s.read(std::as_writable_bytes(std::span{origin.fingerprint}));
    // Elements are appended as they are read: a forged length commits no memory the stream lacks.
    for (uint64_t i = 4; i < len; i += 4) origin.path.push_back(ser_readdata32(s));
    return origin;
}

KeyOriginInfo ReadKeyOriginValue(DataStream& s) { return ReadKeyOrigin(s, ReadCompactSize(s)); }

/** The taproot derivation value: stated length, leaf-hash set, then an origin filling the rest. */
std::pair<std::set<uint256>, KeyOriginInfo> ReadTaprootDerivation(DataStream& s, const char* invalid_length)
{
    const uint64_t len = ReadCompactSize(s);
    const size_t before = s.size();
    std::set<uint256> leaf_hashes;
    s >> leaf_hashes;
    const uint64_t used = before - s.size();
    if (used > len) ThrowSerializeError(invalid_length);
    KeyOriginInfo origin = ReadKeyOrigin(s, len - used);
    return {std::move(leaf_hashes), std::move(origin)};
}

void WriteTaprootDerivations(DataStream& s, const PsbtTaprootDerivations& derivs, uint8_t type)
{
    for (const auto& [xonly, entry] : derivs) {
        const auto& [leaf_hashes, origin] = entry;
        WriteKey(s, type, std::span{xonly.data(), xonly.size()});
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
    if (!pubkey.IsValid()) ThrowSerializeError("Invalid pubkey");
    if (on_curve.contains(pubkey)) return pubkey;
    if (!pubkey.ParsesOnCurve()) ThrowSerializeError("Invalid pubkey");
    on_curve.insert(pubkey);
    return pubkey;
}

void ReadProprietary(DataStream& s, const Bytes& key, std::set<PsbtProprietary>& records)
{
    PsbtProprietary record;
    SpanReader reader{std::span<const uint8_t>{key}};
    (void)ReadCompactSize(reader); // the type
    reader >> record.identifier;
    record.subtype = ReadCompactSize(reader);
    record.key = key;
    if (records.contains(record)) ThrowSerializeError("Duplicate Key, proprietary key already found");
    record.value = ReadBytes(s);
    records.insert(std::move(record));
}

void ReadUnknown(DataStream& s, Bytes key, PsbtUnknownMap& unknown)
{
    if (unknown.contains(key)) ThrowSerializeError("Duplicate Key, key for unknown value already provided");
    Bytes value = ReadBytes(s);
    unknown.emplace(std::move(key), std::move(value));
}

void WriteProprietaryAndUnknown(DataStream& s, const std::set<PsbtProprietary>* proprietary,
                                const PsbtUnknownMap* unknown)
{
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
    while (!s.empty()) {
        Bytes key = ReadBytes(s);
        if (key.empty()) return;
        SpanReader reader{std::span<const uint8_t>{key}};
        const uint64_t type = ReadCompactSize(reader);
        handle(std::move(key), type);
    }
    ThrowSerializeError(missing_separator);
}

/** The duplicate test of record types that must not repeat their whole key within one map. */
void CheckSeen(std::set<Bytes>& seen, const Bytes& key, const char* duplicate)
{
    if (!seen.insert(key).second) ThrowSerializeError(duplicate);
}

void CheckOneByteKey(const Bytes& key, const char* message)
{
    if (key.size() != 1) ThrowSerializeError(message);
}

template <typename Hash>
void ReadPreimage(DataStream& s, const Bytes& key, std::map<Hash, Bytes>& preimages, const char* bad_size,
                  const char* duplicate)
{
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
    if (key.size() != 1 + CPubKey::COMPRESSED_SIZE && key.size() != 1 + CPubKey::SIZE) {
        ThrowSerializeError("Size of key was not the expected size for the type BIP32 keypath");
    }
    const CPubKey pubkey = ReadKeyPubKey(std::span{key}.subspan(1), on_curve);
    if (derivs.contains(pubkey)) ThrowSerializeError("Duplicate Key, pubkey derivation path already provided");
    derivs.emplace(pubkey, ReadKeyOriginValue(s));
}

void ReadTaprootDerivationRecord(DataStream& s, const Bytes& key, PsbtTaprootDerivations& derivs,
                                 const char* bad_key, const char* invalid_length)
{
    if (key.size() != 1 + XOnlyPublicKey::SIZE) ThrowSerializeError(bad_key);
    const XOnlyPublicKey xonly{std::span{key}.subspan(1)};
    derivs[xonly] = ReadTaprootDerivation(s, invalid_length);
}

XOnlyPublicKey ReadXOnlyValue(DataStream& s)
{
    uint256 bytes;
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
    std::set<Bytes> seen;
    std::set<CPubKey> on_curve;
    ReadMap(s, "Separator is missing at the end of an input map", [&](Bytes key, uint64_t type) {
        switch (type) {
        case PSBT_IN_NON_WITNESS_UTXO: {
            CheckSeen(seen, key, "Duplicate Key, input non-witness utxo already provided");
            CheckOneByteKey(key, "Non-witness utxo key is more than one byte type");
            CMutableTransaction prev;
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
            const CPubKey pubkey = ReadKeyPubKey(std::span{key}.subspan(1), on_curve);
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
            sighash_type = value;
            return;
        }
        case PSBT_IN_REDEEM_SCRIPT:
            CheckSeen(seen, key, "Duplicate Key, input redeemScript already provided");
            CheckOneByteKey(key, "Input redeemScript key is more than one byte type");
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
            if (sig.size() < 64) ThrowSerializeError("Input Taproot key path signature is shorter than 64 bytes");
            if (sig.size() > 65) ThrowSerializeError("Input Taproot key path signature is longer than 65 bytes");
            taproot_key_path_sig = std::move(sig);
            return;
        }
        case PSBT_IN_TAP_SCRIPT_SIG: {
            CheckSeen(seen, key, "Duplicate Key, input Taproot script signature already provided");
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
            if (key.size() < 34) ThrowSerializeError("Taproot leaf script key is not at least 34 bytes");
            if ((key.size() - 2) % 32 != 0) {
                ThrowSerializeError("Input Taproot leaf script key's control block size is not valid");
            }
            Bytes script = ReadBytes(s);
            if (script.empty()) ThrowSerializeError("Input Taproot leaf script must be at least 1 byte");
            const int leaf_version = script.back();
            script.pop_back();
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
            ReadUnknown(s, std::move(key), unknown);
            return;
        }
    });
}

void PsbtInput::Serialize(DataStream& s) const
{
    if (non_witness_utxo) {
        WriteKey(s, PSBT_IN_NON_WITNESS_UTXO);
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
            Bytes key(key_leaf.first.begin(), key_leaf.first.end());
            key.insert(key.end(), key_leaf.second.begin(), key_leaf.second.end());
            WriteKey(s, PSBT_IN_TAP_SCRIPT_SIG, key);
            WriteBytes(s, sig);
        }
        for (const auto& [leaf, control_blocks] : taproot_scripts) {
            const auto& [script, leaf_version] = leaf;
            for (const Bytes& control_block : control_blocks) {
                WriteKey(s, PSBT_IN_TAP_LEAF_SCRIPT, control_block);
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
    WriteProprietaryAndUnknown(s, &proprietary, &unknown);
    ser_writedata8(s, PSBT_SEPARATOR);
}

void PsbtOutput::Unserialize(DataStream& s)
{
    std::set<Bytes> seen;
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
                if (leaf_version & 1) ThrowSerializeError("Output Taproot tree has a leaf with an invalid leaf version");
                builder.AddLeaf(depth, script, leaf_version, /*track=*/true);
                taproot_tree.emplace_back(depth, leaf_version, std::move(script));
            }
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
    WriteProprietaryAndUnknown(s, &proprietary, nullptr);
    if (!taproot_internal_key.IsNull()) WriteHash32Value(s, PSBT_OUT_TAP_INTERNAL_KEY, std::span{taproot_internal_key.data(), 32});
    if (!taproot_tree.empty()) {
        WriteKey(s, PSBT_OUT_TAP_TREE);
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
            for (const CTxIn& in : unsigned_tx.vin) {
                if (!in.scriptSig.empty() || !in.scriptWitness.IsNull()) {
                    ThrowSerializeError("Unsigned tx does not have empty scriptSigs and scriptWitnesses.");
                }
            }
            tx = std::move(unsigned_tx);
            return;
        }
        case PSBT_GLOBAL_XPUB: {
            if (key.size() != 1 + BIP32_EXTKEY_WITH_VERSION_SIZE) {
                ThrowSerializeError("Size of key was not the expected size for the type global xpub");
            }
            ExtPubKey xpub;
            xpub.DecodeBip32Versioned(key.data() + 1);
            if (!xpub.pubkey.IsValid()) ThrowSerializeError("Invalid pubkey");
            if (!seen_xpubs.insert(xpub).second) ThrowSerializeError("Duplicate key, global xpub already provided");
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
    if (!tx) ThrowSerializeError("No unsigned transaction was provided");

    while (!s.empty() && inputs.size() < tx->vin.size()) {
        PsbtInput& input = inputs.emplace_back();
        input.Unserialize(s);
        if (input.non_witness_utxo) {
            const COutPoint& prevout = tx->vin[inputs.size() - 1].prevout;
            if (input.non_witness_utxo->GetHash() != prevout.hash) {
                ThrowSerializeError("Non-witness UTXO does not match outpoint hash");
            }
            if (prevout.n >= input.non_witness_utxo->vout.size()) {
                ThrowSerializeError("Input specifies output index that does not exist");
            }
        }
    }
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
    for (const auto& [origin, xpubs] : global_xpubs) {
        for (const ExtPubKey& xpub : xpubs) {
            std::array<unsigned char, BIP32_EXTKEY_WITH_VERSION_SIZE> code;
            xpub.EncodeBip32Versioned(code.data());
            WriteKey(s, PSBT_GLOBAL_XPUB, code);
            SerializeKeyOrigin(s, origin);
        }
    }
    if (VersionOrZero() != 0) {
        WriteKey(s, PSBT_GLOBAL_VERSION);
        SerializeLengthPrefixed(s, VersionOrZero());
    }
    WriteProprietaryAndUnknown(s, &proprietary, &unknown);
    ser_writedata8(s, PSBT_SEPARATOR);
    for (const PsbtInput& input : inputs) input.Serialize(s);
    for (const PsbtOutput& output : outputs) output.Serialize(s);
}

bool DecodePsbtBytes(PartiallySignedTransaction& out, std::span<const uint8_t> data, std::string& error)
{
    DataStream s{data};
    try {
        out.Unserialize(s);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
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
