// The mining commands: block submission and the block generation of test networks, with the nonce search and
// the block-validation verdict they share with the template commands.

#ifndef ORRINDEL_RPC_MINING_H
#define ORRINDEL_RPC_MINING_H

#include <addresstype.h>
#include <json/json_value.h>
#include <primitives/block.h>
#include <script/script.h>
#include <util/cancellation.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

class BlockValidationState;
class CBlockIndex;
class CHeightChain;
namespace Consensus {
struct Params;
} // namespace Consensus
class CChainParams;
class ChainstateManager;
class CTxMemPool;
namespace interfaces {
class BlockTemplate;
class Mining;
} // namespace interfaces
class RPCCommandTable;
namespace node {
struct NodeContext;
} // namespace node

/**
 * -5 "Error: Output cannot be paid on this network (only P2WPKH and ML-DSA scripts)" for an output the consensus
 * output-script rule refuses: every command that makes an output answers an unpayable one so, before any work.
 */
void RequirePayableDestination(const CTxDestination& dest);
void RequirePayableScript(const CScript& script);

/**
 * A block's verdict as a BIP 22 result: null for a valid state, the reject reason (or "rejected") for an invalid
 * one; an error state (a failure of the node, not of the block) throws -25 with the state's text.
 */
JsonValue Bip22ResultFromState(const BlockValidationState& state);

/**
 * Searches the 32-bit nonce of block (its merkle root set once first) with the proof-of-work check of its own
 * work kind, each try taken from tries. False when the budget runs out or the node's shutdown signal is raised;
 * true with block_out empty when the nonce space is used up; otherwise true with the solved block in block_out,
 * handed to validation first when process_new_block is set (a refusal throws -32603 "ProcessNewBlock, block not
 * accepted"). Holds no lock; any thread.
 */
bool searchBlockNonce(ChainstateManager& chainman, CBlock&& block, uint64_t& tries,
                      std::shared_ptr<const CBlock>& block_out, bool process_new_block);

/**
 * The one output script of descriptor text (checksum optional), expanded at position 0: false with the parser's
 * message in error when the text is no descriptor; -8 "Multipath descriptor not accepted", -8 "Ranged descriptor not
 * accepted. Maybe pass through deriveaddresses first?", -5 "Cannot derive script without private keys". Of combo()'s
 * four scripts the third (the witness key hash).
 */
bool getScriptFromDescriptor(const std::string& descriptor, CScript& script, std::string& error);

/**
 * Mines up to count blocks paying coinbase_script with the work kind, all from one budget of tries, each on a
 * fresh template with the node's block-creation options; the identities of the blocks found. It waits first for
 * the start's block import (see interfaces::Mining::waitForStartImport); a shutdown during that wait throws -32603
 * "ProcessNewBlock, block not accepted", as does `cancel` cancelled then. Later, running out of tries or the
 * shutdown signal end it quietly.
 */
JsonValue generateBlocks(ChainstateManager& chainman, node::NodeContext& node, const CScript& coinbase_script,
                         int count, uint64_t tries, uint8_t work_kind, util::Cancellation* cancel = nullptr);

/**
 * Fills next (a fresh entry that never enters the block index) with the previous entry, height, time, bits and
 * nonce 0 of an empty block on tip: the tip's header as a version-2 header (work kind 0 when the tip's is not
 * one), its time raised by UpdateBlockTime, the bits required of it. The caller holds cs_main.
 */
void NextEmptyBlockFromTip(const CBlockIndex& tip, const Consensus::Params& consensus, CBlockIndex& next);

/**
 * The getblocktemplate answer for a template built on pindexPrev (the tip it was made for): header fields on a copy
 * whose time UpdateBlockTime raised, the transactions with their dependencies, fees and sigops, the rules and
 * version bits the client must know (client_rules, the "rules" it sent), the limits of the flexible weight cap and
 * the long-poll id (the previous hash followed by tx_updates). Throws -9 once the software expiry passed and -8 for
 * a rule the client lacks. The caller holds cs_main.
 */
JsonValue TemplateToJSON(const CChainParams& chainparams, ChainstateManager& chainman,
                         interfaces::BlockTemplate* block_template, const CBlockIndex* pindexPrev,
                         const std::set<std::string>& client_rules, uint32_t tx_updates);

/**
 * The long-poll wait of getblocktemplate, which the caller runs with cs_main released: while the tip is still
 * watched_hash and running() holds, waits for a tip change through the mining interface, a minute the first time and
 * ten seconds each time after; it stops after a wait in which the tip moved, the mempool's transactions-updated
 * counter left watched_count, or the node began to shut down or `cancel` was cancelled (an empty answer). The last
 * tip seen.
 */
uint256 WaitForTemplateChange(interfaces::Mining& miner, const CTxMemPool& mempool, const uint256& watched_hash,
                              uint32_t watched_count, uint256 tip, const std::function<bool()>& running,
                              util::Cancellation* cancel = nullptr);

/**
 * The network's hash rate estimated over a window of nblocks blocks ending at height (-1 the tip; nblocks -1 the
 * blocks since the last retarget): the chain work added over the window divided by the span of its block times
 * (largest minus smallest); 0 at genesis or for a span of 0. Bad arguments throw -8. The caller holds cs_main.
 */
JsonValue NetworkHashesPerSecond(const CHeightChain& chain, const Consensus::Params& consensus, int nblocks, int height);

/** Empties the template getblocktemplate keeps between calls; before the block index it refers to goes. */
void ResetBlockTemplateCache();

/** Registers the mining commands of this file in the table. Before the server runs. */
void AddMiningRPCCommands(RPCCommandTable& table);

#endif // ORRINDEL_RPC_MINING_H
