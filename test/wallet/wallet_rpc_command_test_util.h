// A wallet command run as the RPC server runs it (arguments checked, then the handler) against a descriptor wallet
// that follows a real regtest node, the wallet registered in a wallet context of its own; or against a legacy wallet
// in its place, for the legacy import commands.

#ifndef ORRINDEL_TEST_WALLET_WALLET_RPC_COMMAND_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_WALLET_RPC_COMMAND_TEST_UTIL_H

#include <json/json_value.h>
#include <key_io.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <wallet/context.h>

#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_test {

class WalletRpcCommandTest : public wallet_sync_test::WalletSyncTest
{
protected:
    void SetUp() override
    {
        WalletSyncTest::SetUp();
        if (HasFailure()) return;
        // Mature coinbases of the builder's key, to pay the wallet from outside.
        m_early = Mine(110);
        StartWallet();
        m_context.wallets.push_back(m_wallet);
    }

    void TearDown() override
    {
        m_context.wallets.clear();
        WalletSyncTest::TearDown();
    }

    /** The command's reply to the positional arguments; a thrown error object fails the test. */
    JsonValue Call(const RPCHelpMan& command, std::vector<JsonValue> args = {})
    {
        JSONRPCRequest request;
        request.wallet_restriction.clear();
        request.context = &m_context;
        for (JsonValue& arg : args) request.params.AppendElement(std::move(arg));
        try {
            return command.HandleRequest(request);
        } catch (const JsonValue& error) {
            ADD_FAILURE() << "RPC error " << error.WriteJson();
        }
        return {};
    }

    /** The code and message the server would answer for what the command throws (a JSON kind error as -3, any other
     *  exception as -1); fails the test when it throws none. */
    std::pair<int, std::string> CallError(const RPCHelpMan& command, std::vector<JsonValue> args = {})
    {
        JSONRPCRequest request;
        request.wallet_restriction.clear();
        request.context = &m_context;
        for (JsonValue& arg : args) request.params.AppendElement(std::move(arg));
        try {
            command.HandleRequest(request);
        } catch (const JsonValue& error) {
            return {error["code"].AsInt<int>(), error["message"].get_str()};
        } catch (const JsonValue::type_error& e) {
            // What the server answers for them.
            return {-3, e.what()};
        } catch (const std::exception& e) {
            return {-1, e.what()};
        }
        ADD_FAILURE() << "no RPC error thrown";
        return {0, ""};
    }

    regtest_chain::Utxo MinerCoin(size_t i) const { return OutputOf(*m_early.at(i)->vtx[0], 0, m_miner); }

    static std::string AddressOf(const CScript& script)
    {
        CTxDestination dest;
        EXPECT_TRUE(DestinationFromScript(script, dest));
        return EncodeAddress(dest);
    }

    wallet::WalletContext m_context;
    std::vector<iface_test::BlockPtr> m_early;
};

/** WalletRpcCommandTest whose commands find a legacy wallet instead, once StartLegacy has made it. */
class LegacyWalletRpcCommandTest : public WalletRpcCommandTest
{
protected:
    void TearDown() override
    {
        m_legacy.reset();
        WalletRpcCommandTest::TearDown();
    }

    /** A legacy wallet at the current tip, over a file whose writes can be made to fail, the only wallet the
     *  commands find. It follows no notifications: the chain must not move on after it starts. */
    void StartLegacy()
    {
        auto db{std::make_unique<wallet_object_test::SwitchedWritesDatabase>(
            wallet_object_test::OpenSQLiteWallet(m_dir / "legacy"))};
        m_legacy_db = db.get();
        m_legacy = std::make_shared<wallet::CWallet>(m_chain.get(), "legacy", std::move(db));
        m_legacy->InitWalletFlags(0);
        {
            std::lock_guard lock{m_legacy->m_wallet_mutex};
            m_legacy->SetupLegacyKeyManager();
        }
        Flush();
        m_legacy->RecordLastProcessedBlock(TipHeightNow(), TipHash());
        m_context.wallets = {m_legacy};
    }

    /** Whether the legacy wallet watches or owns the script. */
    bool Watches(const CScript& script) const
    {
        std::lock_guard lock{m_legacy->m_wallet_mutex};
        return m_legacy->ScriptOwnership(script) != wallet::ISMINE_NO;
    }

    /** Whether the legacy wallet holds the transaction. */
    bool Holds(const Txid& txid) const
    {
        std::lock_guard lock{m_legacy->m_wallet_mutex};
        return m_legacy->mapWallet.contains(txid);
    }

    std::shared_ptr<wallet::CWallet> m_legacy;
    wallet_object_test::SwitchedWritesDatabase* m_legacy_db{nullptr};
};

} // namespace wallet_rpc_test

#endif // ORRINDEL_TEST_WALLET_WALLET_RPC_COMMAND_TEST_UTIL_H
