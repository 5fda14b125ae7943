/*
 * Verifies the solution that a signet block carries in its coinbase. The solution is cut out of
 * the witness commitment script, and the block without it is hashed into a pair of virtual
 * transactions, the second spending the first. CheckSignetBlockSolution obtains that pair from
 * BuildSignetSolutionTxs and runs the script interpreter on the spend, with the network's
 * challenge as the script to satisfy. Nothing here keeps state between calls.
 */
#include <signet.h>

#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/witness_commitment.h>
#include <crypto/common.h>
#include <logging.h>
#include <primitives/block.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_flags.h>
#include <script/sighash.h>
#include <script/sigchecker.h>
#include <streams.h>

#include <algorithm>
#include <array>
#include <exception>
#include <ios>
#include <vector>

// One constant set serves every block, whatever its height; changing it changes which blocks pass.
const uint32_t SIGNET_SOLUTION_VERIFY_FLAGS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_ZERO_DUMMY |
                                              SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_HARDFORK;

namespace {

/** Bytes of the signed block data: version, previous hash, signet merkle root and time. */
constexpr size_t SIGNET_BLOCK_DATA_SIZE = 4 + 32 + 32 + 4;

// The strict comparison means a push of exactly the four marker bytes is not a solution section:
// at least one byte must follow. It also keeps std::equal from reading past the end of a shorter
// push.
bool StartsWithSignetHeader(const std::vector<unsigned char>& data)
{
    return data.size() > SIGNET_HEADER.size() && std::equal(SIGNET_HEADER.begin(), SIGNET_HEADER.end(), data.begin());
}

/**
 * Rewrites the commitment script with every push in its shortest form and the first solution section cut down to
 * its marker; the section's bytes go to solution. Stops at the first operation that cannot be read. Returns whether
 * a section was found.
 */
bool ExtractSolution(const CScript& commitment, CScript& replacement, std::vector<unsigned char>& solution)
{
    bool found = false;
    std::vector<unsigned char> data;
    opcodetype opcode;
    for (CScript::const_iterator pc = commitment.begin(); ReadScriptOp(pc, commitment.end(), opcode, &data);) {
        // These operations carry no data bytes, so they are copied as they are; everything below
        // this test is a data push.
        if (opcode == OP_0 || opcode > OP_PUSHDATA4) {
            replacement.AppendOpcode(opcode);
            continue;
        }
        // Only the first match is cut. A later push with the same marker is copied whole, so its
        // bytes still count towards the signet merkle root.
        if (!found && StartsWithSignetHeader(data)) {
            found = true;
            solution.assign(data.begin() + SIGNET_HEADER.size(), data.end());
            replacement.PushData(SIGNET_HEADER);
            continue;
        }
        replacement.PushData(data);
    }
    return found;
}

} // namespace

std::optional<SignetSolutionTxs> BuildSignetSolutionTxs(const CBlock& block, const CScript& challenge)
{
    CMutableTransaction to_spend;
    to_spend.version = 0;
    to_spend.nLockTime = 0;
    // The scriptSig starts as a lone OP_0; the block data is pushed after it once the merkle root
    // is known.
    to_spend.vin.emplace_back(COutPoint{}, BuildScriptFrom(OP_0), 0);
    to_spend.vout.emplace_back(0, challenge);

    CMutableTransaction to_sign;
    to_sign.version = 0;
    to_sign.nLockTime = 0;
    to_sign.vin.emplace_back(COutPoint{}, CScript{}, 0);
    to_sign.vout.emplace_back(0, BuildScriptFrom(OP_RETURN));

    if (block.vtx.empty()) return std::nullopt;
    const int commitment_index = GetWitnessCommitmentIndex(block);
    if (commitment_index == NO_WITNESS_COMMITMENT) return std::nullopt;

    // A copy is edited, so the block itself keeps its solution.
    CMutableTransaction modified_coinbase{*block.vtx[0]};
    CScript& commitment = modified_coinbase.vout[size_t(commitment_index)].scriptPubKey;
    CScript replacement;
    std::vector<unsigned char> solution;
    // The solution cannot sign itself, so the coinbase is hashed without it. When no section is
    // found, replacement is discarded and the commitment script keeps its original bytes, push
    // encodings included.
    if (ExtractSolution(commitment, replacement, solution)) {
        commitment = replacement;
        try {
            SpanReader reader{std::span<const uint8_t>{solution}};
            // The section holds a serialized script followed by a serialized witness stack;
            // reading them in another order would misparse it. Data that ends too early throws and
            // is reported as a parse failure.
            reader >> to_sign.vin[0].scriptSig;
            reader >> to_sign.vin[0].scriptWitness.stack;
            if (!reader.empty()) return std::nullopt; // bytes after the witness stack
        } catch (const std::ios_base::failure&) {
            return std::nullopt;
        }
    }

    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    // The first leaf is the txid of the edited coinbase, so this root differs from the block's
    // ordinary merkle root whenever a solution was cut out. The remaining leaves are the plain
    // txids.
    leaves.push_back(modified_coinbase.ComputeTxid().ToUint256());
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetHash().ToUint256());
    const uint256 signet_merkle = ComputeMerkleRootMutable(std::move(leaves));

    // Field offsets are 0 for the version, 4 for the previous hash, 36 for the merkle root and 68
    // for the time, 72 bytes in all. The header's nonce and difficulty bits are not included, so
    // changing them leaves a solution valid.
    std::array<unsigned char, SIGNET_BLOCK_DATA_SIZE> data;
    WriteLE32(data.data(), uint32_t(block.nVersion));
    std::copy(block.hashPrevBlock.begin(), block.hashPrevBlock.end(), data.begin() + 4);
    std::copy(signet_merkle.begin(), signet_merkle.end(), data.begin() + 36);
    WriteLE32(data.data() + 68, block.nTime);
    to_spend.vin[0].scriptSig.PushData(data);

    // Must follow the push of the block data: the txid covers to_spend's scriptSig, and through
    // this outpoint a signature in to_sign commits to the block.
    to_sign.vin[0].prevout = COutPoint{to_spend.ComputeTxid(), 0};
    return SignetSolutionTxs{std::move(to_spend), std::move(to_sign)};
}

bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& params)
{
    if (block.GetHash() == params.hashGenesisBlock) return true; // the genesis block carries no solution

    const CScript challenge{std::span<const uint8_t>{params.signetChallenge}};
    const std::optional<SignetSolutionTxs> txs = BuildSignetSolutionTxs(block, challenge);
    if (!txs) {
        LogDebug(VNLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution parse failure)\n");
        return false;
    }

    // Both references point into txs, and the checker keeps a pointer to to_sign, so txs has to
    // outlive the verification.
    const CTransaction& to_sign = txs->ToSign();
    const CTxOut& spent = txs->ToSpend().vout[0];
    PrecomputedTransactionData txdata;
    // Signature hashing can need the outputs being spent, so the single one is supplied before the
    // checker is built.
    txdata.Prepare(to_sign, {spent});
    const TransactionSignatureChecker checker{&to_sign, 0, spent.nValue, txdata, MissingDataBehavior::Abort};

    if (!VerifyScriptPair(to_sign.vin[0].scriptSig, spent.scriptPubKey, &to_sign.vin[0].scriptWitness,
                          SIGNET_SOLUTION_VERIFY_FLAGS, checker)) {
        LogDebug(VNLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution invalid)\n");
        return false;
    }
    return true;
}
