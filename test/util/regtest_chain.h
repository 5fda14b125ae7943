// Valid regtest chains for tests: blocks that pass every header and block rule on top of a given parent (coinbase
// at the right height, witness commitment, time and bits from the retarget, a proof of work of the chosen kind),
// and signed spends of the three output forms this network uses: the unified ECDSA key hash, ML-DSA single key and
// ML-DSA policy; a builder of branches whose blocks spend earlier outputs of all three forms; and an oracle of
// what blocks do to the coins.
//
// Header-only; a suite that includes it links the validation layer (or one above it).

#ifndef ORRINDEL_TEST_UTIL_REGTEST_CHAIN_H
#define ORRINDEL_TEST_UTIL_REGTEST_CHAIN_H

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/modern_sig_kind.h>
#include <consensus/params.h>
#include <consensus/tx_verify.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/modern_sig_script.h>
#include <script/script.h>
#include <script/sighash.h>
#include <uint256.h>
#include <validation.h>
#include <versionbits.h>

#include <consensus/modern_sig_test_util.h>
#include <consensus/script_test_keys.h>
#include <validation/block_builder.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace regtest_chain {

using Bytes = std::vector<unsigned char>;

/** The hash type every spend signs with: ALL with the unified digest. */
inline constexpr uint8_t UNIFIED_SIGHASH_ALL = SIGHASH_ALL | SIGHASH_UNIFIED;

/**
 * Who may spend an output and how to sign for it: an ECDSA key behind a 20-byte key-hash program, one ML-DSA key,
 * or an m-of-n ML-DSA policy (signed by the first m keys in script order). Cheap to copy; keys are made from fixed
 * seeds, so the same arguments always give the same script.
 */
class SpendKey
{
public:
    /** OP_0 <Hash160(compressed key)>, spent with the witness (signature || 0x21, key). */
    static SpendKey Ecdsa(uint8_t seed)
    {
        auto impl = std::make_shared<Impl>();
        impl->ecdsa.emplace(seed);
        impl->script = BuildScriptFrom(OP_0, impl->ecdsa->KeyHash());
        return SpendKey{std::move(impl)};
    }

    /** The single-key ML-DSA output of type 1 (ML-DSA-44) or 2 (ML-DSA-87), spent with the witness (key, signature). */
    static SpendKey MlDsa(uint8_t seed, uint32_t type = 1)
    {
        auto impl = std::make_shared<Impl>();
        impl->mldsa.emplace_back(GetModernSigKind(1, type), seed);
        impl->script = MakeModernSigOutputScript(impl->mldsa[0].id, 1, type);
        return SpendKey{std::move(impl)};
    }

    /** The threshold-of-n ML-DSA policy over keys from the given seeds; the witness holds one element per key in
     *  script (ascending key id) order, key || signature for the first threshold keys and empty for the rest. */
    static SpendKey MlDsaPolicy(uint8_t threshold, const std::vector<uint8_t>& seeds, uint32_t type = 1)
    {
        auto impl = std::make_shared<Impl>();
        for (uint8_t seed : seeds) impl->mldsa.emplace_back(GetModernSigKind(1, type), seed);
        std::sort(impl->mldsa.begin(), impl->mldsa.end(), [](const Signer& a, const Signer& b) {
            return std::lexicographical_compare(a.id.begin(), a.id.end(), b.id.begin(), b.id.end());
        });
        std::vector<uint256> ids;
        for (const Signer& s : impl->mldsa) ids.push_back(s.id);
        const std::optional<CScript> script = MakeModernSigPolicy(threshold, ids, 1, type);
        if (!script) throw std::invalid_argument("bad ML-DSA policy");
        impl->script = *script;
        impl->threshold = threshold;
        return SpendKey{std::move(impl)};
    }

    const CScript& Script() const { return m_impl->script; }

    /** The witness that spends an output of Script() for a transaction whose unified digest is `digest`. */
    CScriptWitness Witness(const uint256& digest) const
    {
        const Bytes msg(digest.begin(), digest.end());
        CScriptWitness witness;
        if (m_impl->ecdsa) {
            witness.stack = {m_impl->ecdsa->Sign(digest, UNIFIED_SIGHASH_ALL), m_impl->ecdsa->pubkey};
        } else if (m_impl->threshold == 0) {
            witness.stack = {m_impl->mldsa[0].pk, m_impl->mldsa[0].Sign(msg)};
        } else {
            for (size_t i = 0; i < m_impl->mldsa.size(); ++i) {
                witness.stack.push_back(i < m_impl->threshold ? m_impl->mldsa[i].Element(msg) : Bytes{});
            }
        }
        return witness;
    }

private:
    struct Impl {
        CScript script;
        std::optional<script_test::EcdsaKey> ecdsa;
        std::vector<Signer> mldsa;
        uint8_t threshold{0}; //!< 0 for the single-key form
    };
    explicit SpendKey(std::shared_ptr<const Impl> impl) : m_impl{std::move(impl)} {}
    std::shared_ptr<const Impl> m_impl;
};

/** An output that a test can spend: where it is, what it holds and the key that unlocks it. */
struct Utxo {
    COutPoint outpoint;
    CTxOut output;
    SpendKey key;
};

/** Output n of tx, which pays to key. */
inline Utxo OutputOf(const CTransaction& tx, uint32_t n, const SpendKey& key)
{
    return Utxo{COutPoint{tx.GetHash(), n}, tx.vout.at(n), key};
}

/**
 * A transaction (version 2 unless told otherwise) spending every input (in order) to the outputs, each input signed
 * under the unified digest over all spent outputs.
 */
inline CMutableTransaction SignedSpend(const std::vector<Utxo>& inputs, const std::vector<CTxOut>& outputs,
                                       uint32_t lock_time = 0, uint32_t sequence = CTxIn::SEQUENCE_FINAL,
                                       uint32_t version = 2)
{
    CMutableTransaction mtx;
    mtx.version = version;
    mtx.nLockTime = lock_time;
    std::vector<CTxOut> spent;
    for (const Utxo& in : inputs) {
        mtx.vin.emplace_back(in.outpoint, CScript{}, sequence);
        spent.push_back(in.output);
    }
    mtx.vout = outputs;
    PrecomputedTransactionData txdata;
    txdata.Prepare(mtx, std::vector<CTxOut>{spent}, true);
    for (size_t i = 0; i < inputs.size(); ++i) {
        uint256 digest;
        script_test::Require(UnifiedSignatureHash(digest, CScript{}, mtx, unsigned(i), UNIFIED_SIGHASH_ALL,
                                                  SigVersion::WITNESS_V0, txdata, nullptr, MissingDataBehavior::Fail),
                             "unified digest");
        mtx.vin[i].scriptWitness = inputs[i].key.Witness(digest);
    }
    return mtx;
}

/** The same with one output of everything but fee, paid to `to`. */
inline CMutableTransaction SignedSpend(const std::vector<Utxo>& inputs, const SpendKey& to, CAmount fee)
{
    CAmount total = 0;
    for (const Utxo& in : inputs) total += in.output.nValue;
    return SignedSpend(inputs, {CTxOut{total - fee, to.Script()}});
}

/** What a block on top of some parent should hold; every field has a usable default. */
struct BlockSpec {
    std::vector<CMutableTransaction> txs{};
    /** Added to the subsidy in the coinbase output (the fees the transactions leave). */
    CAmount fees{0};
    /** 0-3; by default the kinds take turns by height. */
    std::optional<uint8_t> kind{};
    /** By default the parent's time plus the target spacing. */
    std::optional<uint32_t> time{};
    /** By default the builder's coinbase script. */
    std::optional<CScript> coinbase_script{};
};

/**
 * Builds valid regtest blocks on top of the genesis block or of any block it built before, so branches and forks
 * are easy: each block is checked to satisfy its parent's work rule and gets a proof of work of its kind. Every
 * block is distinct (the coinbase carries a running number), so two branches never share a block.
 *
 * The builder keeps its own header entries (never those of a chainstate manager); not thread-safe.
 */
class ChainBuilder
{
public:
    explicit ChainBuilder(const CChainParams& params, CScript coinbase_script = SpendKey::Ecdsa(1).Script())
        : m_params{params}, m_coinbase_script{std::move(coinbase_script)}
    {
        AddEntry(params.GenesisBlock(), nullptr);
    }
    ChainBuilder(const ChainBuilder&) = delete;
    ChainBuilder& operator=(const ChainBuilder&) = delete;

    const CChainParams& Params() const { return m_params; }
    const Consensus::Params& Consensus() const { return m_params.GetConsensus(); }
    uint256 GenesisHash() const { return Consensus().hashGenesisBlock; }

    /** A valid block on top of prev_hash (the genesis block or one built here; anything else throws). */
    std::shared_ptr<const CBlock> Build(const uint256& prev_hash, const BlockSpec& spec = {})
    {
        const CBlockIndex* prev = Lookup(prev_hash);
        if (prev == nullptr) throw std::invalid_argument("unknown parent block");
        const int32_t height = prev->nHeight + 1;

        auto block = std::make_shared<CBlock>();
        block->nVersion = VERSIONBITS_TOP_BITS;
        SetHeaderWorkKind(*block, spec.kind.value_or(uint8_t(height % 4)));
        block->nTime = spec.time.value_or(prev->nTime + uint32_t(Consensus().nTargetSpacing));
        block->committed_height = height;
        block->hashPrevBlock = prev_hash;

        CMutableTransaction coinbase;
        const uint32_t serial = m_serial++;
        coinbase.vin.emplace_back(COutPoint{}, BuildScriptFrom(height, Bytes{uint8_t(serial), uint8_t(serial >> 8),
                                                                          uint8_t(serial >> 16), uint8_t(serial >> 24)}));
        coinbase.vout.emplace_back(BlockSubsidyForHeight(height, Consensus()) + spec.fees,
                                   spec.coinbase_script.value_or(m_coinbase_script));
        block->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        for (const CMutableTransaction& tx : spec.txs) block->vtx.push_back(MakeTransactionRef(tx));
        BuildCoinbaseCommitment(*block, prev, Consensus());
        block_builder::Commit(*block);

        block->nBits = NextWorkRequiredBits(prev, *block, Consensus());
        if (!GrindHeaderNonce(*block, Consensus())) throw std::runtime_error("no nonce meets the target");
        AddEntry(*block, prev);
        return block;
    }

    /** count blocks in a row on top of prev_hash, each with a coinbase only. */
    std::vector<std::shared_ptr<const CBlock>> Extend(const uint256& prev_hash, int count)
    {
        std::vector<std::shared_ptr<const CBlock>> blocks;
        uint256 prev = prev_hash;
        for (int i = 0; i < count; ++i) {
            blocks.push_back(Build(prev));
            prev = GetBlockIdentity(*blocks.back());
        }
        return blocks;
    }

    /** The header entry of a block built here (or of the genesis block); null for any other hash. */
    const CBlockIndex* Lookup(const uint256& hash) const
    {
        const auto it = m_entries.find(hash);
        return it == m_entries.end() ? nullptr : it->second.get();
    }

    /** The height of a block built here; throws for an unknown hash. */
    int32_t Height(const uint256& hash) const
    {
        const CBlockIndex* entry = Lookup(hash);
        if (entry == nullptr) throw std::invalid_argument("unknown block");
        return entry->nHeight;
    }

private:
    // Mirrors what the block manager derives from a new header: height, links, time and work scale.
    void AddEntry(const CBlockHeader& header, const CBlockIndex* prev)
    {
        auto entry = std::make_unique<CBlockIndex>(header);
        const uint256 hash = GetBlockIdentity(header);
        entry->pprev = const_cast<CBlockIndex*>(prev);
        entry->nHeight = prev ? prev->nHeight + 1 : 0;
        entry->LinkSkip();
        entry->m_work_scale = ArithFromUint256(NextWorkScale(prev, Consensus()));
        if (Consensus().fAllowMinDifficultyBlocks) {
            if (const auto kind = WorkKindOfHeader(header, Consensus().nVersionReservedUnlockHeight)) {
                if (const auto scale = WorkScaleFromBitsChecked(header.nBits, *kind, Consensus())) {
                    entry->m_work_scale = ArithFromUint256(*scale);
                }
            }
        }
        entry->nChainWork = (prev ? prev->nChainWork : arith_uint256{0}) + BlockProofFromScale(*entry);
        const auto [it, inserted] = m_entries.emplace(hash, std::move(entry));
        it->second->phashBlock = &it->first;
    }

    const CChainParams& m_params;
    CScript m_coinbase_script;
    uint32_t m_serial{0};
    std::map<uint256, std::unique_ptr<CBlockIndex>> m_entries;
};

/**
 * Builds branches whose blocks spend earlier outputs: from height 101 on each block spends the coinbase of 100
 * blocks below into an ECDSA key-hash output, and every tenth block also into an ML-DSA single-key output and a
 * 2-of-3 ML-DSA policy output; the next block spends those outputs again. Fees go to the coinbase.
 */
class SpendingChain
{
public:
    //! The fee every spend leaves, collected by the block's coinbase.
    static constexpr CAmount FEE{20000};

    explicit SpendingChain(ChainBuilder& builder) : m_builder{builder} {}

    //! count blocks on top of prev (the genesis block or a block built here).
    std::vector<std::shared_ptr<const CBlock>> Extend(const uint256& prev_hash, int count)
    {
        std::vector<std::shared_ptr<const CBlock>> blocks;
        uint256 prev = prev_hash;
        for (int i = 0; i < count; ++i) {
            const int32_t height = m_builder.Height(prev) + 1;
            BlockSpec spec;
            if (const auto* mature = Coinbase(prev, height - COINBASE_SPEND_DEPTH)) {
                const Utxo cb = OutputOf(*(*mature)->vtx[0], 0, m_coinbase_key);
                const CAmount part = cb.output.nValue / 4;
                std::vector<CTxOut> outs{{part, m_ecdsa.Script()}};
                if (height % 10 == 0) {
                    outs.emplace_back(part, m_single.Script());
                    outs.emplace_back(part, m_policy.Script());
                }
                CAmount rest = cb.output.nValue - FEE;
                for (const CTxOut& o : outs) rest -= o.nValue;
                outs.emplace_back(rest, m_coinbase_key.Script());
                spec.txs.push_back(SignedSpend({cb}, outs));
                spec.fees += FEE;
            }
            // Spend what the parent's spend created, except its change.
            if (const auto it = m_spends.find(prev); it != m_spends.end()) {
                const CTransaction parent_spend{it->second};
                std::vector<Utxo> inputs;
                const std::vector<SpendKey> keys{m_ecdsa, m_single, m_policy};
                for (uint32_t n = 0; n + 1 < parent_spend.vout.size(); ++n) {
                    inputs.push_back(OutputOf(parent_spend, n, keys[n]));
                }
                spec.txs.push_back(SignedSpend(inputs, m_coinbase_key, FEE));
                spec.fees += FEE;
            }
            const std::shared_ptr<const CBlock> block = m_builder.Build(prev, spec);
            prev = GetBlockIdentity(*block);
            if (!spec.txs.empty()) m_spends.emplace(prev, spec.txs.front());
            m_blocks.emplace(prev, block);
            blocks.push_back(block);
        }
        return blocks;
    }

private:
    //! The block at height on the branch ending at tip, when it is one built here.
    const std::shared_ptr<const CBlock>* Coinbase(const uint256& tip, int32_t height) const
    {
        if (height < 1) return nullptr;
        const CBlockIndex* entry = m_builder.Lookup(tip);
        if (!entry || !(entry = entry->GetAncestor(height))) return nullptr;
        const auto it = m_blocks.find(entry->GetBlockHash());
        return it == m_blocks.end() ? nullptr : &it->second;
    }

    ChainBuilder& m_builder;
    const SpendKey m_coinbase_key{SpendKey::Ecdsa(1)};
    const SpendKey m_ecdsa{SpendKey::Ecdsa(2)};
    const SpendKey m_single{SpendKey::MlDsa(3)};
    const SpendKey m_policy{SpendKey::MlDsaPolicy(2, {4, 5, 6})};
    std::map<uint256, std::shared_ptr<const CBlock>> m_blocks;
    std::map<uint256, CMutableTransaction> m_spends; // block hash -> its spend of a coinbase
};


/**
 * What a block does to the coins, worked out without validation (a test oracle): each input's coin is spent (all
 * must be there) and each output added at height. False when an input's coin was missing.
 */
inline bool ApplyBlockToCoins(CCoinsViewCache& cache, const CBlock& block, int32_t height)
{
    bool all_found = true;
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            for (const CTxIn& in : tx->vin) all_found &= cache.MarkCoinSpent(in.prevout);
        }
        AddTransactionOutputsToCache(cache, *tx, height);
    }
    return all_found;
}

/** The serialized-form UTXO set hash of a view (its best block looked up through lookup); zero when it fails. */
inline uint256 UtxoSetHash(CCoinsView& view, const kernel::BlockIndexLookup& lookup)
{
    const auto stats = kernel::ComputeUTXOStats(CoinStatsHashKind::Serialized, &view, lookup);
    return stats ? stats->hash_serialized : uint256{};
}

} // namespace regtest_chain

#endif // ORRINDEL_TEST_UTIL_REGTEST_CHAIN_H
