// Hand-built blocks for the block-check tests.

#ifndef ORRINDEL_TEST_VALIDATION_BLOCK_BUILDER_H
#define ORRINDEL_TEST_VALIDATION_BLOCK_BUILDER_H

#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <versionbits.h>

#include <cstdint>
#include <vector>

namespace block_builder {

//! OP_0 and a 20-byte program: the output form every network accepts.
inline CScript KeyHashScript(uint8_t fill = 0x11)
{
    return BuildScriptFrom(OP_0, std::vector<unsigned char>(20, fill));
}

//! A coinbase for height: its scriptSig pushes the height and an extra OP_0 (so that it is at least 2 bytes).
inline CMutableTransaction Coinbase(int32_t height, CAmount value = 5000000000)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{}, BuildScriptFrom(height, OP_0));
    tx.vout.emplace_back(value, KeyHashScript());
    return tx;
}

//! A transaction spending output n of a made-up transaction.
inline CMutableTransaction Spend(uint8_t id, uint32_t n = 0, CAmount value = 1000)
{
    CMutableTransaction tx;
    uint256 prev;
    prev.data()[0] = id;
    prev.data()[1] = 0xee;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), n});
    tx.vout.emplace_back(value, KeyHashScript(id));
    return tx;
}

//! Recomputes the transaction count and merkle root and forgets earlier check results.
inline void Commit(CBlock& block)
{
    block.txcount = uint32_t(block.vtx.size());
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    block.fChecked = block.m_checked_merkle_root = block.m_checked_witness_commitment = false;
}

//! Grinds the nonce until the proof of work of the header's kind holds (cheap with the regtest target).
inline void Mine(CBlock& block, const Consensus::Params& params)
{
    block.fChecked = false;
    GrindHeaderNonce(block, params);
}

//! Appends tx, then commits and mines the block again.
inline void AppendTransaction(CBlock& block, const Consensus::Params& params, const CMutableTransaction& tx)
{
    block.vtx.push_back(MakeTransactionRef(tx));
    Commit(block);
    Mine(block, params);
}

//! Gives the coinbase another scriptSig, then commits and mines the block again.
inline void SetCoinbaseScript(CBlock& block, const Consensus::Params& params, CScript script)
{
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vin[0].scriptSig = std::move(script);
    block.vtx[0] = MakeTransactionRef(coinbase);
    Commit(block);
    Mine(block, params);
}

//! A version-2 block of the given kind at height with a coinbase and the given transactions, committed and mined.
inline CBlock MakeBlock(const Consensus::Params& params, int32_t height, const std::vector<CMutableTransaction>& txs = {},
                        uint8_t kind = 0, uint32_t time = 1790000000)
{
    CBlock block;
    block.nVersion = VERSIONBITS_TOP_BITS;
    SetHeaderWorkKind(block, kind);
    block.nTime = time;
    block.nBits = 0x207fffff;
    block.committed_height = height;
    block.hashPrevBlock.data()[0] = 0x42; // not the genesis block
    block.vtx.push_back(MakeTransactionRef(Coinbase(height)));
    for (const CMutableTransaction& tx : txs) block.vtx.push_back(MakeTransactionRef(tx));
    Commit(block);
    Mine(block, params);
    return block;
}

} // namespace block_builder

#endif // ORRINDEL_TEST_VALIDATION_BLOCK_BUILDER_H
