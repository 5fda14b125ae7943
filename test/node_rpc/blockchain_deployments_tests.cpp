// The "deployments" object: which deployments are listed, a buried entry's activation, and a version-bits entry
// through its states, with signalling statistics, forced and temporary activation, over chains whose blocks signal
// as each case needs and consensus parameters set per case.

#include <rpc/blockchain.h>

#include <chain.h>
#include <consensus/params.h>
#include <kernel/chainparams.h>
#include <versionbits.h>

#include <node_rpc/block_tree_node.h>
#include <validation/index_chain.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t DEPLOYMENT_SIGNAL{0x20000000 | (1 << 28)}; // top bits 001 and testdummy's bit
constexpr int32_t DEPLOYMENT_QUIET{0x20000000};

/** Regtest's rules with testdummy (bit 28) starting at once, a window of `window` blocks and a threshold. */
class DeploymentEntries : public ::testing::Test
{
protected:
    std::unique_ptr<const CChainParams> m_regtest{CChainParams::CreateRegtest({})};
    Consensus::Params m_params{m_regtest->GetConsensus()};
    DeploymentStateCache m_cache;
    IndexChain m_chain;

    void Rules(uint32_t window, uint32_t threshold)
    {
        m_params.nMinerConfirmationWindow = window;
        m_params.nActivationThreshold = threshold;
        Consensus::VersionBitsDeployment& dummy{TestDummy()};
        dummy.bit = 28;
        dummy.nStartTime = 0;
        dummy.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
    }

    Consensus::VersionBitsDeployment& TestDummy()
    {
        return m_params.deployments[size_t(Consensus::DeploymentIndex::TestDummy)];
    }

    /** Entries 0 to count - 1, block h signalling when signals(h). */
    void Build(size_t count, const std::function<bool(int32_t)>& signals)
    {
        m_chain.ExtendTo(count, [&](int32_t h) { return signals(h) ? DEPLOYMENT_SIGNAL : DEPLOYMENT_QUIET; });
    }

    JsonValue At(int32_t height) { return DeploymentsForBlock(*m_chain.At(height), m_params, m_cache); }
    JsonValue DummyAt(int32_t height) { return At(height)["testdummy"]; }
};

TEST_F(DeploymentEntries, ListedInTheirOrderWithTheFlagDayLast)
{
    Rules(10, 8);
    Build(1, [](int32_t) { return false; });
    const JsonValue all{At(0)};
    EXPECT_EQ(all.MemberKeys(), (std::vector<std::string>{"bip34", "bip66", "bip65", "csv", "segwit", "testdummy",
                                                          "reduced_data"})); // taproot never starts on regtest
    EXPECT_EQ(all["reduced_data"].WriteJson(), R"({"type":"flagday","active":true})");
    EXPECT_EQ(all["bip34"].WriteJson(), R"({"type":"buried","active":true,"height":1})");

    // A buried deployment the network leaves undefined, and a version-bits one that never starts, are left out.
    m_params.nBip66Height = std::numeric_limits<int32_t>::max();
    TestDummy().nStartTime = Consensus::VersionBitsDeployment::NEVER_ACTIVE;
    m_params.deployments[size_t(Consensus::DeploymentIndex::Taproot)].nStartTime = 0;
    const JsonValue fewer{At(0)};
    EXPECT_EQ(fewer.MemberKeys(),
              (std::vector<std::string>{"bip34", "bip65", "csv", "segwit", "taproot", "reduced_data"}));
    EXPECT_EQ(fewer["reduced_data"].WriteJson(), R"({"type":"flagday","active":true})");
}

TEST_F(DeploymentEntries, BuriedRulesApplyFromTheBlockAfter)
{
    Rules(10, 8);
    Build(12, [](int32_t) { return false; });
    m_params.nCsvHeight = 10;
    EXPECT_EQ(At(8)["csv"].WriteJson(), R"({"type":"buried","active":false,"height":10})");
    EXPECT_EQ(At(9)["csv"].WriteJson(), R"({"type":"buried","active":true,"height":10})");
}

TEST_F(DeploymentEntries, StartedShowsSignallingAndItsStatistics)
{
    Rules(10, 8);
    // Period 1 (blocks 10 to 19): blocks 10 and 12 signal, 11 and 13 to 15 do not.
    Build(16, [](int32_t h) { return h == 10 || h == 12; });
    EXPECT_EQ(DummyAt(9).WriteJson(),
              R"({"type":"bip9","active":false,"bip9":{"start_time":0,"timeout":9223372036854775807,)"
              R"("min_activation_height":0,"status":"defined","since":0,"status_next":"started"}})");
    // The first block of the period.
    EXPECT_EQ(DummyAt(10)["bip9"].WriteJson(),
              R"({"bit":28,"start_time":0,"timeout":9223372036854775807,"min_activation_height":0,)"
              R"("status":"started","since":10,"status_next":"started",)"
              R"("statistics":{"period":10,"period_start":10,"elapsed":1,"count":1,"threshold":8,"possible":true},)"
              R"("signalling":"#"})");
    EXPECT_EQ(DummyAt(12)["bip9"]["signalling"].get_str(), "#-#");
    EXPECT_EQ(DummyAt(12)["bip9"]["statistics"]["possible"].WriteJson(), "true");
    // Two blocks of ten may fail to signal; the third makes the threshold unreachable.
    EXPECT_EQ(DummyAt(13)["bip9"]["statistics"]["possible"].WriteJson(), "true");
    EXPECT_EQ(DummyAt(14)["bip9"]["statistics"].WriteJson(),
              R"({"period":10,"period_start":10,"elapsed":5,"count":2,"threshold":8,"possible":false})");
    EXPECT_EQ(DummyAt(14)["bip9"]["signalling"].get_str(), "#-#--");
}

TEST_F(DeploymentEntries, LockedInKeepsTheBitButNotThresholdNorPossible)
{
    Rules(10, 8);
    TestDummy().max_activation_height = 1000;
    Build(31, [](int32_t h) { return h >= 10; });
    const JsonValue locked{DummyAt(22)};
    EXPECT_EQ(locked["active"].WriteJson(), "false");
    EXPECT_EQ(locked["bip9"]["bit"].WriteJson(), "28");
    EXPECT_EQ(locked["bip9"]["max_activation_height"].WriteJson(), "1000");
    EXPECT_EQ(locked["bip9"]["status"].get_str(), "locked_in");
    EXPECT_EQ(locked["bip9"]["since"].WriteJson(), "20");
    EXPECT_EQ(locked["bip9"]["statistics"].WriteJson(),
              R"({"period":10,"period_start":20,"elapsed":3,"count":3})");
    EXPECT_EQ(locked["bip9"]["signalling"].get_str(), "###");

    // The last locked-in block: the next one enforces the rules, for good.
    const JsonValue activating{DummyAt(29)};
    EXPECT_EQ(activating["bip9"]["status_next"].get_str(), "active");
    EXPECT_EQ(activating["height"].WriteJson(), "30");
    EXPECT_FALSE(activating.HasKey("height_end"));
    EXPECT_EQ(activating["active"].WriteJson(), "true");

    const JsonValue active{DummyAt(30)};
    EXPECT_EQ(active.MemberKeys(), (std::vector<std::string>{"type", "height", "active", "bip9"}));
    for (const char* key : {"bit", "statistics", "signalling"}) EXPECT_FALSE(active["bip9"].HasKey(key)) << key;
    EXPECT_EQ(active["bip9"]["status"].get_str(), "active");
}

TEST_F(DeploymentEntries, ATemporaryDeploymentEndsAfterItsDuration)
{
    Rules(144, 108);
    TestDummy().min_activation_height = 10080;
    TestDummy().active_duration = 2016;
    Build(12097, [](int32_t) { return true; });

    const JsonValue first{DummyAt(10079)};
    EXPECT_EQ(first["height"].WriteJson(), "10080");
    EXPECT_EQ(first["height_end"].WriteJson(), "12095");
    EXPECT_EQ(first["active"].WriteJson(), "true");

    const JsonValue last{DummyAt(12094)};
    EXPECT_EQ(last["height_end"].WriteJson(), "12095");
    EXPECT_EQ(last["bip9"]["status_next"].get_str(), "active");

    // The rules have run out.
    const JsonValue expired{DummyAt(12095)};
    EXPECT_EQ(expired.MemberKeys(), (std::vector<std::string>{"type", "active", "bip9"}));
    EXPECT_EQ(expired["active"].WriteJson(), "false");
    EXPECT_EQ(expired["bip9"]["status"].get_str(), "active");
    EXPECT_EQ(expired["bip9"]["status_next"].get_str(), "expired");
}

using DeploymentsOfTheManager = BlockTreeNode;

TEST_F(DeploymentsOfTheManager, TheManagersRulesAndCache)
{
    EXPECT_EQ(DeploymentsForBlock(*m_genesis, Chainman()).MemberKeys(),
              (std::vector<std::string>{"bip34", "bip66", "bip65", "csv", "segwit", "testdummy", "reduced_data"}));
    // The result schema of one entry documents every member an entry can have.
    std::vector<std::string> documented;
    for (const RPCResult& member : DeploymentResultDoc()) documented.push_back(member.m_key);
    EXPECT_EQ(documented, (std::vector<std::string>{"type", "height", "height_end", "active", "bip9"}));
    const RPCResult entry_doc{RPCResult::Kind::Object, "", "", DeploymentResultDoc()};
    const JsonValue deployments{DeploymentsForBlock(*m_genesis, Chainman())};
    for (const JsonValue& entry : deployments.MemberValues()) {
        EXPECT_TRUE(entry_doc.CheckResultShape(entry).IsTrue()) << entry.WriteJson();
    }
}

} // namespace
