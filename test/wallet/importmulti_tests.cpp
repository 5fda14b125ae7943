// "importmulti" on a legacy wallet that follows a real regtest node: the one rescan reaches back to the earliest
// request, a refused one included, while "now" scans only the last two hours; an aborted rescan fails the call but
// keeps the imports; and a rescan held by another scan refuses the call before anything is imported, unless the call
// asks for no rescan.

#include <wallet/rpc/importmulti.h>

#include <addresstype.h>
#include <json/json_value.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <wallet/wallet.h>

#include <wallet/legacy_spkm_test_util.h>
#include <wallet/wallet_rpc_command_test_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

/** The key-hash witness script of FixedKey(n), a key no wallet holds. */
CScript ImportMultiScript(uint8_t n)
{
    return ScriptForDestination(WitnessV0KeyHash{uint160{FixedKey(n).ComputePubKey().GetID()}});
}

/** One request of the address form. */
JsonValue ImportMultiRequest(const std::string& address, JsonValue timestamp)
{
    JsonValue script_pub_key{JsonValue::Object};
    script_pub_key.AppendMember("address", address);
    JsonValue request{JsonValue::Object};
    request.AppendMember("scriptPubKey", std::move(script_pub_key));
    request.AppendMember("timestamp", std::move(timestamp));
    return request;
}

JsonValue ImportMultiRequests(std::vector<JsonValue> requests)
{
    JsonValue array{JsonValue::Array};
    for (JsonValue& request : requests) array.AppendElement(std::move(request));
    return array;
}

JsonValue ImportMultiRescanOption(bool rescan)
{
    JsonValue options{JsonValue::Object};
    options.AppendMember("rescan", rescan);
    return options;
}

using ImportMultiTest = wallet_rpc_test::LegacyWalletRpcCommandTest;

TEST_F(ImportMultiTest, TheRescanReachesBackToTheEarliestRequestARefusedOneIncluded)
{
    const CScript watched{ImportMultiScript(0x61)};
    const CTransactionRef paid{PayFrom(MinerCoin(0), {CTxOut{COIN, watched}}, /*in_mempool=*/false)};
    int64_t paid_time{0};
    {
        std::lock_guard lock{cs_main};
        paid_time = m_node.chainman->ActiveChain().Tip()->BlockTime();
    }
    // Far more than the two-hour window of blocks after the payment.
    Mine(30);
    StartLegacy();
    const std::string address{AddressOf(watched)};

    // "now" is the median time past of the last block: the scan covers only the last two hours before it.
    EXPECT_EQ(Call(importmulti(), {ImportMultiRequests({ImportMultiRequest(address, JsonValue{"now"})})}).WriteJson(),
              R"([{"success":true}])");
    EXPECT_TRUE(Watches(watched));
    EXPECT_FALSE(Holds(paid->GetHash()));

    // A request that fails still sets how far back the scan goes for the others.
    const JsonValue reply{Call(importmulti(), {ImportMultiRequests({ImportMultiRequest("nowhere", JsonValue{paid_time}),
                                                                    ImportMultiRequest(address, JsonValue{"now"})})})};
    ASSERT_EQ(reply.Size(), 2u);
    EXPECT_FALSE(reply[0]["success"].IsTrue());
    EXPECT_TRUE(reply[1]["success"].IsTrue());
    EXPECT_TRUE(Holds(paid->GetHash()));
}

TEST_F(ImportMultiTest, AnAbortedRescanFailsTheCallButKeepsTheImports)
{
    StartLegacy();
    boost::signals2::scoped_connection abort{m_legacy->NotifyScanProgress.connect(
        [this](const std::string&, int progress) {
            if (progress == 0) m_legacy->m_abort_rescan = true;
        })};
    const CScript first{ImportMultiScript(0x62)};
    const CScript second{ImportMultiScript(0x63)};
    EXPECT_EQ(CallError(importmulti(), {ImportMultiRequests({ImportMultiRequest(AddressOf(first), JsonValue{0}),
                                                             ImportMultiRequest(AddressOf(second), JsonValue{"now"})})}),
              std::make_pair(-1, std::string{"Rescan aborted by user."}));
    EXPECT_TRUE(Watches(first));
    EXPECT_TRUE(Watches(second));
    EXPECT_FALSE(m_legacy->m_scanning);

    // No request imported, no scan to abort: the results come back.
    EXPECT_EQ(Call(importmulti(), {ImportMultiRequests({ImportMultiRequest("nowhere", JsonValue{0})})}).WriteJson(),
              R"([{"success":false,"error":{"code":-5,"message":"Invalid address \"nowhere\""}}])");
    EXPECT_EQ(Call(importmulti(), {JsonValue{JsonValue::Array}}).WriteJson(), "[]");
}

TEST_F(ImportMultiTest, ARescanCutShortByTheShutdownFailsTheCallButKeepsTheImports)
{
    StartLegacy();
    boost::signals2::scoped_connection shutdown{m_legacy->NotifyScanProgress.connect(
        [this](const std::string&, int progress) {
            if (progress == 0) {
                EXPECT_TRUE(m_interrupt.Trigger());
            }
        })};
    const CScript watched{ImportMultiScript(0x64)};
    const std::pair<int, std::string> error{
        CallError(importmulti(), {ImportMultiRequests({ImportMultiRequest(AddressOf(watched), JsonValue{0})})})};
    ASSERT_TRUE(m_interrupt.Reset());
    EXPECT_EQ(error, std::make_pair(-1, std::string{"Rescan interrupted by shutdown at height 0; the wallet scans the "
                                                    "rest when it is next loaded"}));
    EXPECT_TRUE(Watches(watched));
    EXPECT_FALSE(m_legacy->m_scanning);
}

TEST_F(ImportMultiTest, AnotherScanRefusesTheCallBeforeAnyImportUnlessItAsksForNoRescan)
{
    StartLegacy();
    WalletRescanReserver other{*m_legacy};
    ASSERT_TRUE(other.TryReserve());
    const CScript script{ImportMultiScript(0x64)};
    const JsonValue requests{ImportMultiRequests({ImportMultiRequest(AddressOf(script), JsonValue{0})})};
    const std::pair<int, std::string> busy{-4, "Wallet is currently rescanning. Abort existing rescan or wait."};
    EXPECT_EQ(CallError(importmulti(), {requests}), busy);
    EXPECT_EQ(CallError(importmulti(), {requests, ImportMultiRescanOption(true)}), busy);
    // An empty batch takes the reservation all the same.
    EXPECT_EQ(CallError(importmulti(), {JsonValue{JsonValue::Array}}), busy);
    EXPECT_FALSE(Watches(script));

    EXPECT_EQ(Call(importmulti(), {requests, ImportMultiRescanOption(false)}).WriteJson(), R"([{"success":true}])");
    EXPECT_TRUE(Watches(script));
    EXPECT_TRUE(m_legacy->m_scanning);
}

} // namespace
