#ifndef ORRINDEL_TEST_SIGNING_SIGNING_TEST_UTIL_H
#define ORRINDEL_TEST_SIGNING_SIGNING_TEST_UTIL_H

#include <coins.h>
#include <consensus/modern_sig_kind.h>
#include <key.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>
#include <script/sign.h>
#include <script/signingprovider.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace signing_test {

using Bytes = std::vector<unsigned char>;

/** A key from a fixed secret (byte n repeated), so failures reproduce. */
inline CKey FixedKey(unsigned char n, bool compressed = true)
{
    CKey key;
    key.SetSecretBytes(Bytes(32, n), compressed);
    return key;
}

/** Makes the key and its public key known to the provider. */
inline void AddKey(FlatSigningProvider& provider, const CKey& key)
{
    const CPubKey pub = key.ComputePubKey();
    provider.keys[pub.GetID()] = key;
    provider.pubkeys[pub.GetID()] = pub;
}

/** Makes the ML-DSA key of the kind (type 1: ML-DSA-44, 2: ML-DSA-87) from a fixed seed (the byte repeated) known to
 *  the provider under the tag; its key id. */
inline uint256 AddMlDsaKey(FlatSigningProvider& provider, uint32_t type, unsigned char seed_byte, uint8_t tag)
{
    const ModernSigKind* kind = GetModernSigKind(1, type);
    EXPECT_NE(kind, nullptr);
    if (!kind) return {};
    const Bytes seed(kind->SeedSize(), seed_byte);
    std::vector<uint8_t> pub;
    std::vector<uint8_t> secret;
    uint256 program;
    EXPECT_TRUE(kind->KeyFromSeed(seed, pub, secret) && kind->KeyId(pub, program));
    provider.modernsig_key_info[program] = ModernSigKeyInfo{tag, CKeyID()};
    provider.modernsig_key_seeds[program].assign(seed.begin(), seed.end());
    return program;
}

/** A transaction spending one output per entry of spent (each with its own previous txid), paying one output. */
inline CMutableTransaction SpendingTx(const std::vector<CTxOut>& spent)
{
    CMutableTransaction tx;
    tx.version = 2;
    for (size_t i = 0; i < spent.size(); ++i) {
        uint256 txid;
        txid.begin()[0] = static_cast<unsigned char>(i + 1);
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(txid), 0});
    }
    CScript pay;
    pay.AppendOpcode(OP_TRUE);
    tx.vout.emplace_back(1000, pay);
    return tx;
}

inline std::map<COutPoint, Coin> CoinsFor(const CMutableTransaction& tx, const std::vector<CTxOut>& spent)
{
    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < spent.size(); ++i) coins.emplace(tx.vin[i].prevout, Coin{spent[i], 1, false});
    return coins;
}

/** The script flags block validation applies on this chain. */
inline constexpr uint32_t VALIDATION_FLAGS = MANDATORY_SCRIPT_VERIFY_FLAGS;

/** Input n_in of tx verifies under the relay flags and validation's flags, with every spent output known. */
inline bool VerifiesEverywhere(const CMutableTransaction& mtx, const std::vector<CTxOut>& spent, unsigned int n_in)
{
    const CTransaction tx(mtx);
    PrecomputedTransactionData txdata;
    txdata.Prepare(tx, std::vector<CTxOut>(spent), true);
    const TransactionSignatureChecker checker(&tx, n_in, spent[n_in].nValue, txdata, MissingDataBehavior::Fail);
    for (const uint32_t flags : {STANDARD_SCRIPT_VERIFY_FLAGS, VALIDATION_FLAGS}) {
        ScriptError err;
        if (!VerifyScriptPair(tx.vin[n_in].scriptSig, spent[n_in].scriptPubKey, &tx.vin[n_in].scriptWitness, flags,
                              checker, &err)) {
            return false;
        }
    }
    return true;
}

} // namespace signing_test

#endif // ORRINDEL_TEST_SIGNING_SIGNING_TEST_UTIL_H
