#ifndef ORRINDEL_TEST_CONSENSUS_SCRIPT_TEST_KEYS_H
#define ORRINDEL_TEST_CONSENSUS_SCRIPT_TEST_KEYS_H

// Keys and signatures made with libsecp256k1 for script tests, and a one-input spending transaction with its
// precomputed data and checker. Deterministic: keys come from fixed secrets.

#include <pubkey.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <uint256.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

// Also used by the benchmarks, so setup failures abort instead of reporting through a test framework.

namespace script_test {

using Bytes = std::vector<unsigned char>;

inline void Require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "script test setup failed: %s\n", what);
        std::abort();
    }
}

/** A signing context for the tests (the library's static context cannot sign). */
inline secp256k1_context* SigningContext()
{
    static secp256k1_context* ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        unsigned char seed[32] = {7};
        Require(secp256k1_context_randomize(c, seed) == 1, "secp256k1_context_randomize");
        return c;
    }();
    return ctx;
}

/** An ECDSA key from a fixed secret (byte 31 = seed, byte 0 = 0x11). */
struct EcdsaKey {
    std::array<unsigned char, 32> secret{};
    Bytes pubkey; //!< compressed unless asked otherwise

    explicit EcdsaKey(unsigned char seed, bool compressed = true)
    {
        secret[0] = 0x11;
        secret[31] = seed;
        secp256k1_pubkey pk;
        Require(secp256k1_ec_pubkey_create(SigningContext(), &pk, secret.data()) == 1, "secp256k1_ec_pubkey_create");
        unsigned char out[65];
        size_t len = sizeof(out);
        secp256k1_ec_pubkey_serialize(SigningContext(), out, &len, &pk,
                                      compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
        pubkey.assign(out, out + len);
    }

    /** DER signature (low S) of the digest followed by the hash-type byte. */
    Bytes Sign(const uint256& digest, uint8_t hash_type) const
    {
        secp256k1_ecdsa_signature sig;
        Require(secp256k1_ecdsa_sign(SigningContext(), &sig, digest.data(), secret.data(), nullptr, nullptr) == 1, "secp256k1_ecdsa_sign");
        unsigned char der[72];
        size_t len = sizeof(der);
        Require(secp256k1_ecdsa_signature_serialize_der(SigningContext(), der, &len, &sig) == 1, "secp256k1_ecdsa_signature_serialize_der");
        Bytes out(der, der + len);
        out.push_back(hash_type);
        return out;
    }

    Bytes KeyHash() const
    {
        const uint160 h = Hash160(pubkey);
        return Bytes(h.begin(), h.end());
    }
};

/** A BIP 340 key pair from a fixed secret. */
struct SchnorrKey {
    secp256k1_keypair keypair;
    Bytes xonly;

    explicit SchnorrKey(unsigned char seed)
    {
        std::array<unsigned char, 32> secret{};
        secret[0] = 0x22;
        secret[31] = seed;
        Require(secp256k1_keypair_create(SigningContext(), &keypair, secret.data()) == 1, "secp256k1_keypair_create");
        UpdateXOnly();
    }

    /** Tweaks the key into the taproot output key of the given root (or of no script tree). */
    SchnorrKey Tweaked(const uint256* merkle_root) const
    {
        SchnorrKey out = *this;
        const uint256 tweak = XOnlyPublicKey{xonly}.ComputeTapTweakHash(merkle_root);
        Require(secp256k1_keypair_xonly_tweak_add(SigningContext(), &out.keypair, tweak.data()) == 1, "secp256k1_keypair_xonly_tweak_add");
        out.UpdateXOnly();
        return out;
    }

    /** 64-byte signature, with the hash-type byte appended unless it is SIGHASH_DEFAULT (0). */
    Bytes Sign(const uint256& digest, uint8_t hash_type = 0) const
    {
        unsigned char sig[64];
        const unsigned char aux[32] = {};
        Require(secp256k1_schnorrsig_sign32(SigningContext(), sig, digest.data(), &keypair, aux) == 1, "secp256k1_schnorrsig_sign32");
        Bytes out(sig, sig + 64);
        if (hash_type != 0) out.push_back(hash_type);
        return out;
    }

private:
    void UpdateXOnly()
    {
        secp256k1_xonly_pubkey pk;
        Require(secp256k1_keypair_xonly_pub(SigningContext(), &pk, nullptr, &keypair) == 1, "secp256k1_keypair_xonly_pub");
        unsigned char out[32];
        secp256k1_xonly_pubkey_serialize(SigningContext(), out, &pk);
        xonly.assign(out, out + 32);
    }
};

/**
 * A transaction with one input spending an output of `amount` locked by `script_pubkey`, and one output; its
 * precomputed data is prepared with the spent output and every digest (the unified digest needs them all).
 */
struct Spend {
    CMutableTransaction mtx;
    std::unique_ptr<CTransaction> tx;
    CTxOut spent;
    PrecomputedTransactionData txdata;

    Spend(const CScript& script_pubkey, CAmount amount = 50000, uint32_t version = 2, uint32_t lock_time = 0,
          uint32_t sequence = CTxIn::SEQUENCE_FINAL)
        : spent{amount, script_pubkey}
    {
        mtx.version = version;
        mtx.nLockTime = lock_time;
        mtx.vin.emplace_back(Txid::FromUint256(uint256::ONE), 3, CScript{}, sequence);
        CScript out_script;
        out_script.AppendOpcode(OP_0).PushData(Bytes(20, 0x42));
        mtx.vout.emplace_back(amount - 1000, out_script);
        Finish();
    }

    /** Rebuilds the immutable transaction and its digests after mtx changed. */
    void Finish()
    {
        tx = std::make_unique<CTransaction>(mtx);
        txdata = PrecomputedTransactionData{};
        txdata.Prepare(*tx, std::vector<CTxOut>{spent}, true);
    }

    TransactionSignatureChecker Checker(MissingDataBehavior mdb = MissingDataBehavior::Fail) const
    {
        return TransactionSignatureChecker{tx.get(), 0, spent.nValue, txdata, mdb};
    }

    /** The unified digest a signature of hash_type signs for this input. */
    uint256 UnifiedDigest(uint8_t hash_type, SigVersion sigversion, const ScriptExecData* execdata = nullptr) const
    {
        uint256 h;
        Require(UnifiedSignatureHash(h, CScript{}, *tx, 0, hash_type, sigversion, txdata, execdata,
                                     MissingDataBehavior::Fail),
                "unified digest");
        return h;
    }
};

} // namespace script_test

#endif // ORRINDEL_TEST_CONSENSUS_SCRIPT_TEST_KEYS_H
