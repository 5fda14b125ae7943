// A descriptor wallet following a real regtest node: the node fixture's LevelDB chainstate, mempool and validation
// signals on the scheduler thread, the chain interface over them, and the wallet subscribed to its notifications
// over an SQLite file whose writes can be made to fail. With helpers that mine blocks, submit and sign spends and
// read the wallet's records.

#ifndef ORRINDEL_TEST_WALLET_WALLET_SYNC_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_WALLET_SYNC_TEST_UTIL_H

#include <addresstype.h>
#include <coins.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <primitives/block.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/interpreter.h>
#include <wallet/context.h>
#include <wallet/transaction.h>
#include <wallet/notify_commands.h>
#include <wallet/wallet.h>

#include <node_init/node_interfaces_fixture.h>
#include <util/inert_peerman.h>
#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet_sync_test {

using iface_test::BlockPtr;
using regtest_chain::OutputOf;
using regtest_chain::SignedSpend;
using regtest_chain::SpendKey;

//! What every test spend leaves as fee: enough for the relay floor of an ML-DSA-87 spend.
inline constexpr CAmount SYNC_TEST_FEE{200'000};

class WalletSyncTest : public iface_test::NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        // The wallet's own log lines are checked too.
        ASSERT_TRUE(GetGlobalLogger().StartLogging());
        MakeChainstate();
        m_chain = interfaces::MakeChain(m_node);
    }

    void TearDown() override
    {
        if (m_chain) m_chain->flushValidationQueue();
        m_node.peerman.reset();
        m_handler.reset();
        wallet::WaitForNotifyCommands();
        m_wallet.reset();
        m_chain.reset();
        NodeInterfacesTest::TearDown();
    }

    /** A new descriptor wallet over the file of the name, at the current tip and subscribed to the node. */
    void StartWallet(const std::string& name = "w", const std::vector<std::string>& notify_commands = {})
    {
        auto db{std::make_unique<wallet_object_test::SwitchedWritesDatabase>(
            wallet_object_test::OpenSQLiteWallet(m_dir / name))};
        m_db = db.get();
        m_wallet = std::make_shared<wallet::CWallet>(m_chain.get(), name, std::move(db));
        m_wallet->m_keypool_size = 3;
        m_wallet->m_walletnotify_commands = notify_commands;
        m_wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        m_wallet->SetupDescriptorScriptPubKeyMans();
        // The test chain's blocks carry times from the regtest genesis on, long before these keys were made.
        m_wallet->MaybeUpdateBirthTime(0);
        // Events of blocks connected before the subscription must not reach the wallet.
        m_chain->flushValidationQueue();
        m_wallet->RecordLastProcessedBlock(TipHeightNow(), TipHash());
        m_handler = m_chain->subscribeNotifications(m_wallet);
    }

    void Flush() { m_chain->flushValidationQueue(); }

    /** The wallet broadcasts what it commits and the node, out of its initial download, relays what its mempool
     *  accepts. */
    void RelayThroughNode()
    {
        m_node.peerman = std::make_unique<InertPeerManager>();
        m_node.chainman->m_left_ibd = true;
        m_wallet->m_broadcast_transactions = true;
    }

    /** A new receive script of the wallet. */
    CScript WalletScript(OutputType type = OutputType::MLDSA87)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const auto dest{m_wallet->ScriptPubKeyManFor(type, false)->GetNewDestination(type)};
        EXPECT_TRUE(dest);
        return dest ? ScriptForDestination(*dest) : CScript{};
    }

    /** Builds and connects a block on the tip, then waits for its notifications. */
    BlockPtr MineBlock(std::optional<CScript> coinbase_script = std::nullopt,
                       const std::vector<CMutableTransaction>& txs = {})
    {
        regtest_chain::BlockSpec spec;
        spec.txs = txs;
        spec.fees = CAmount(txs.size()) * SYNC_TEST_FEE;
        spec.coinbase_script = std::move(coinbase_script);
        const BlockPtr block{m_builder.Build(TipHash(), spec)};
        EXPECT_TRUE(Process(block));
        Flush();
        return block;
    }

    /** Disconnects the active block and everything above it, then waits for the notifications unless told not
     *  to (the validation queue may be held). */
    void Invalidate(const BlockPtr& block, bool wait_for_notifications = true)
    {
        CBlockIndex* index;
        {
            std::lock_guard lock{cs_main};
            index = m_node.chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*block));
        }
        ASSERT_NE(index, nullptr);
        BlockValidationState state;
        ASSERT_TRUE(m_node.chainman->CurrentChainstate().InvalidateBlock(state, index)) << state.ToString();
        if (wait_for_notifications) Flush();
    }

    Txid Submit(const CMutableTransaction& mtx)
    {
        const MempoolAcceptResult result{
            m_node.chainman->SubmitTransaction(MakeTransactionRef(mtx), /*test_accept=*/false, {})};
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
        Flush();
        return CTransaction{mtx}.GetHash();
    }

    /** Submits the transaction to the mempool, or mines it into a block on the tip. */
    CTransactionRef Publish(const CMutableTransaction& mtx, bool in_mempool)
    {
        if (in_mempool) {
            Submit(mtx);
        } else {
            MineBlock(std::nullopt, {mtx});
        }
        return MakeTransactionRef(mtx);
    }

    /** Pays the outputs from a mature coin of the builder's key, the rest less SYNC_TEST_FEE to m_foreign; mined
     *  into a block unless in_mempool. */
    CTransactionRef PayFrom(const regtest_chain::Utxo& coin, std::vector<CTxOut> outputs, bool in_mempool)
    {
        CAmount rest{coin.output.nValue - SYNC_TEST_FEE};
        for (const CTxOut& output : outputs) rest -= output.nValue;
        outputs.emplace_back(rest, m_foreign);
        return Publish(regtest_chain::SignedSpend({coin}, outputs), in_mempool);
    }

    /** A spend of the outputs to the outputs, signed by the wallet's key managers. */
    CMutableTransaction SignedByWallet(const std::vector<std::pair<CTransactionRef, uint32_t>>& inputs,
                                       const std::vector<CTxOut>& outputs)
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        std::map<COutPoint, Coin> coins;
        for (const auto& [tx, n] : inputs) {
            mtx.vin.emplace_back(COutPoint{tx->GetHash(), n});
            coins.emplace(COutPoint{tx->GetHash(), n}, Coin{tx->vout.at(n), 1, tx->IsCoinBase()});
        }
        mtx.vout = outputs;
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        bool complete{false};
        for (wallet::ScriptPubKeyMan* manager : m_wallet->AllScriptPubKeyMans()) {
            std::map<int, bilingual_str> errors;
            complete |= manager->SignInputs(mtx, coins, SIGHASH_ALL, errors);
        }
        EXPECT_TRUE(complete);
        return mtx;
    }

    /** Output n of tx, less the fee, to the script. */
    static CTxOut Onward(const CTransactionRef& tx, uint32_t n, const CScript& script, int fees = 1)
    {
        return CTxOut{tx->vout.at(n).nValue - fees * SYNC_TEST_FEE, script};
    }

    /** The wallet's record of the id; the wallet lock is held by the caller. */
    const wallet::CWalletTx* Record(const Txid& txid) const { return m_wallet->GetWalletTx(txid); }

    /** The record as stored, read back; nothing when it is not stored. */
    std::unique_ptr<wallet::CWalletTx> Stored(const Txid& txid)
    {
        const auto value{wallet_object_test::StoredValue(*m_db, "tx", txid)};
        if (!value) return nullptr;
        return wallet_object_test::ReadRecord(*value);
    }

    //! A key-hash witness script no wallet of the tests owns.
    const CScript m_foreign{SpendKey::Ecdsa(9).Script()};
    //! The key of the fixture builder's coinbases, which no wallet owns.
    const SpendKey m_miner{SpendKey::Ecdsa(1)};

    std::unique_ptr<interfaces::Chain> m_chain;
    wallet_object_test::SwitchedWritesDatabase* m_db{nullptr};
    std::shared_ptr<wallet::CWallet> m_wallet;
    std::unique_ptr<interfaces::Handler> m_handler;
};

/** WalletSyncTest whose wallet starts after 110 blocks paying the builder's key: their first coinbases are mature
 *  coins for paying the wallet from outside. */
class FundedWalletSyncTest : public WalletSyncTest
{
protected:
    void SetUp() override
    {
        WalletSyncTest::SetUp();
        if (HasFailure()) return;
        m_early = Mine(110);
        StartWallet();
    }

    /** The coinbase output of early block i, which pays the builder's key. */
    regtest_chain::Utxo MinerCoin(size_t i) const { return OutputOf(*m_early.at(i)->vtx[0], 0, m_miner); }

    std::vector<BlockPtr> m_early;
};

/** FundedWalletSyncTest whose wallet is the only one of a wallet context, so that the wallet's commands run as the
 *  server runs them for a caller without a restriction. */
class FundedWalletRpcTest : public FundedWalletSyncTest
{
protected:
    void SetUp() override
    {
        FundedWalletSyncTest::SetUp();
        if (HasFailure()) return;
        m_context.wallets.push_back(m_wallet);
    }

    void TearDown() override
    {
        m_context.wallets.clear();
        FundedWalletSyncTest::TearDown();
    }

    /** The command's reply; its errors pass through as the JSON error objects they are. */
    JsonValue Call(const std::function<RPCHelpMan()>& factory, std::vector<JsonValue> args = {})
    {
        JSONRPCRequest request;
        request.context = &m_context;
        request.wallet_restriction = "";
        for (JsonValue& arg : args) request.params.AppendElement(std::move(arg));
        return factory().HandleRequest(request);
    }

    /** The code and message of the error the command fails with; a test failure when it does not fail. */
    std::pair<int, std::string> CallError(const std::function<RPCHelpMan()>& factory, std::vector<JsonValue> args)
    {
        try {
            Call(factory, std::move(args));
        } catch (const JsonValue& error) {
            return {error["code"].AsInt<int>(), error["message"].get_str()};
        }
        ADD_FAILURE() << "no RPC error thrown";
        return {0, ""};
    }

    wallet::WalletContext m_context;
};

} // namespace wallet_sync_test

#endif // ORRINDEL_TEST_WALLET_WALLET_SYNC_TEST_UTIL_H
