#include <node/transaction.h>

#include <coins.h>
#include <consensus/validation.h>
#include <index/txindex.h>
#include <kernel/cs_main.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

#include <future>
#include <mutex>

namespace node {

namespace {

/** The fee a cap allows for a transaction of vsize virtual bytes; 0 means no cap. */
CAmount CapFor(const MaxFeeCap& cap, int64_t vsize)
{
    if (const CAmount* amount{std::get_if<CAmount>(&cap)}) return *amount;
    return std::get<CFeeRate>(cap).FeeForSize(uint32_t(vsize));
}

bool CapInForce(const MaxFeeCap& cap)
{
    if (const CAmount* amount{std::get_if<CAmount>(&cap)}) return *amount > 0;
    return std::get<CFeeRate>(cap).GetFeePerK() > 0;
}

} // namespace

TransactionErrorCode HandleAcceptError(const TxValidationState& state, std::string& error_text)
{
    error_text = state.ToString();
    if (state.IsInvalid()) {
        if (state.GetResult() == TxValidationResult::TX_MISSING_INPUTS) return TransactionErrorCode::MissingInputs;
        return TransactionErrorCode::MempoolRejected;
    }
    return TransactionErrorCode::MempoolError;
}

TransactionErrorCode BroadcastTransaction(NodeContext& node, CTransactionRef tx, std::string& error_text,
                                          const MaxFeeCap& max_tx_fee, bool relay, bool wait_callback,
                                          const std::unordered_set<std::string>& ignore_rejects,
                                          bool reannounce_pooled, TxValidationState* refusal)
{
    // Callers reach this from RPC; a node without these parts reports it instead of stopping.
    if (!node.chainman) {
        error_text = "Chainstate manager not found";
        return TransactionErrorCode::MempoolError;
    }
    if (!node.mempool) {
        error_text = "Mempool disabled or instance not found";
        return TransactionErrorCode::MempoolError;
    }
    if (!node.peerman) {
        error_text = "Peer manager not found";
        return TransactionErrorCode::MempoolError;
    }

    std::promise<void> promise;
    const Txid txid{tx->GetHash()};
    Wtxid wtxid{tx->GetWtxid()};
    bool callback_set{false};
    bool submitted{false};

    {
        std::lock_guard lock{cs_main};
        const CCoinsViewCache& view{node.chainman->CurrentChainstate().CoinsTip()};
        for (uint32_t i = 0; i < tx->vout.size(); ++i) {
            // Outputs in the chain mean it confirmed already; spent ones cannot be told from never created.
            if (!view.PeekCoin(COutPoint{txid, i}).IsSpent()) return TransactionErrorCode::AlreadyInUtxoSet;
        }

        if (const CTransactionRef pool_tx{node.mempool->get(txid)}) {
            // Announced under the witness the pool holds, which peers can fetch.
            wtxid = pool_tx->GetWtxid();
        } else {
            if (!ignore_rejects.contains("absurdly-high-fee") && CapInForce(max_tx_fee) &&
                !ignore_rejects.contains("max-fee-exceeded")) {
                const MempoolAcceptResult result{
                    node.chainman->SubmitTransaction(tx, /*test_accept=*/true, ignore_rejects)};
                if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
                    if (refusal) *refusal = result.m_state;
                    return HandleAcceptError(result.m_state, error_text);
                }
                const CAmount max_fee{CapFor(max_tx_fee, *Assert(result.m_vsize))};
                if (*Assert(result.m_base_fees) > max_fee) return TransactionErrorCode::MaxFeeExceeded;
            }
            const MempoolAcceptResult result{node.chainman->SubmitTransaction(tx, /*test_accept=*/false, ignore_rejects)};
            if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
                if (refusal) *refusal = result.m_state;
                return HandleAcceptError(result.m_state, error_text);
            }
            submitted = true;
        }

        if (relay && (submitted || reannounce_pooled)) node.mempool->MarkUnbroadcast(txid);
        if (wait_callback && submitted && node.validation_signals) {
            // Runs once every callback queued before it, this transaction's among them, has run.
            node.validation_signals->RunOnQueue([&promise] { promise.set_value(); });
            callback_set = true;
        }
    }

    if (callback_set) promise.get_future().wait();
    if (relay) node.peerman->RelayTransactionInv(txid, wtxid);
    return TransactionErrorCode::Ok;
}

CTransactionRef LookUpTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const uint256& txid,
                                  uint256& block_hash, const BlockManager& blockman, ReadBackResult* block_read)
{
    const Txid id{Txid::FromUint256(txid)};
    if (mempool && !block_index) {
        if (CTransactionRef tx{mempool->get(id)}) return tx;
    }
    if (g_transaction_index) {
        uint256 found_hash;
        CTransactionRef tx;
        ReadBackResult index_read;
        // Asked for one block, the index answers only when the transaction is recorded in that block.
        if (g_transaction_index->FindTx(id, found_hash, tx, &index_read) &&
            (!block_index || block_index->GetBlockHash() == found_hash)) {
            block_hash = found_hash;
            return tx;
        }
        // The block the index names does not read back whole: answered as that block's read (one asked for is read
        // below, and answers the same).
        if (!block_index && !index_read.IsOk()) {
            if (block_read) *block_read = std::move(index_read);
            block_hash = found_hash;
            return nullptr;
        }
    }
    if (block_index) {
        CBlock block;
        ReadBackResult read{blockman.ReadBlockAtIndex(block, *block_index)};
        const bool read_ok{read.IsOk()};
        if (block_read) *block_read = std::move(read);
        if (read_ok) {
            for (const CTransactionRef& tx : block.vtx) {
                if (tx->GetHash() == id) {
                    block_hash = block_index->GetBlockHash();
                    return tx;
                }
            }
        }
    }
    return nullptr;
}

} // namespace node
