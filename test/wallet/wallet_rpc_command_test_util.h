// A wallet command run as the RPC server runs it (arguments checked, then the handler) against a descriptor wallet
// that follows a real regtest node, the wallet registered in a wallet context of its own.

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

} // namespace wallet_rpc_test

#endif // ORRINDEL_TEST_WALLET_WALLET_RPC_COMMAND_TEST_UTIL_H
