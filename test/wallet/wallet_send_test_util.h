// A wallet that follows a real regtest node, broadcasts to its mempool and holds FUNDING_COINS confirmed coins of
// one COIN each, for the tests of the commands that pay from it.

#ifndef ORRINDEL_TEST_WALLET_WALLET_SEND_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_WALLET_SEND_TEST_UTIL_H

#include <json/json_value.h>
#include <net_processing.h>
#include <primitives/transaction.h>
#include <util/inert_peerman.h>
#include <wallet/wallet.h>

#include <rpc/rpc_test_util.h>
#include <wallet/rpc_json_test_util.h>
#include <wallet/wallet_rpc_command_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace wallet_send_test {

// The same reader as the option-parsing tests', so that a batch holding both sees one J.
using rpc_json_test::J;

inline const JsonValue NUL{};

//! Coins of one COIN each that SetUp pays the wallet, in one mined transaction.
inline constexpr int FUNDING_COINS{8};

class FundedSendTest : public wallet_rpc_test::WalletRpcCommandTest
{
protected:
    void SetUp() override
    {
        WalletRpcCommandTest::SetUp();
        if (HasFailure()) return;
        // Addresses are written for the network the fixture selected.
        m_to = AddressOf(m_foreign);
        m_node.peerman = std::make_unique<InertPeerManager>();
        m_wallet->m_broadcast_transactions = true;
        std::vector<CTxOut> outputs(FUNDING_COINS, CTxOut{COIN, WalletScript()});
        m_funding = PayFrom(MinerCoin(0), outputs, /*in_mempool=*/false);
    }

    void TearDown() override
    {
        Flush();
        m_node.peerman.reset();
        WalletRpcCommandTest::TearDown();
    }

    std::string m_to;          //!< the address of m_foreign
    CTransactionRef m_funding; //!< pays the wallet its coins, outputs 0 to FUNDING_COINS - 1
};

} // namespace wallet_send_test

#endif // ORRINDEL_TEST_WALLET_WALLET_SEND_TEST_UTIL_H
