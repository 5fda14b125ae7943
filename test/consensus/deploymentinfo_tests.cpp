/*
 * Checks the names, numeric values and heights of the buried deployments, and the table of version
 * bits deployments. Names are tested in both directions, because the name shown for a deployment
 * is not in every case the one accepted as input.
 */
#include <consensus/params.h>
#include <deploymentinfo.h>

#include <gtest/gtest.h>

using Consensus::BuriedDeployment;

TEST(DeploymentInfo, BuriedNamesDifferFromTheAcceptedOnesForBip65AndBip66)
{
    struct Case {
        BuriedDeployment dep;
        const char* display;
        const char* accepted;
    };
    const Case cases[] = {
        {BuriedDeployment::Bip34, "bip34", "bip34"},
        {BuriedDeployment::Bip65, "bip65", "cltv"},
        {BuriedDeployment::Bip66, "bip66", "dersig"},
        {BuriedDeployment::Csv, "csv", "csv"},
        {BuriedDeployment::Segwit, "segwit", "segwit"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Consensus::ValidDeployment(c.dep));
        EXPECT_EQ(BuriedDeploymentName(c.dep), c.display);
        EXPECT_EQ(BuriedDeploymentFromName(c.accepted), c.dep);
    }
    // Display names are not accepted as input where the two differ, so a name from
    // BuriedDeploymentName cannot always be passed back. Matching is also case sensitive.
    EXPECT_EQ(BuriedDeploymentFromName("bip65"), std::nullopt);
    EXPECT_EQ(BuriedDeploymentFromName("bip66"), std::nullopt);
    EXPECT_EQ(BuriedDeploymentFromName("Segwit"), std::nullopt);
    EXPECT_EQ(BuriedDeploymentFromName("blake2b"), std::nullopt);
    EXPECT_EQ(BuriedDeploymentFromName(""), std::nullopt);
}

TEST(DeploymentInfo, BuriedValuesAreTheLowestInt16Values)
{
    EXPECT_EQ(int(BuriedDeployment::Bip34), -32768);
    EXPECT_EQ(int(BuriedDeployment::Segwit), -32764);
    // The five values run from -32768 to -32764, which makes -32763 the first one past the end.
    EXPECT_FALSE(Consensus::ValidDeployment(BuriedDeployment(-32763)));
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(BuriedDeploymentName(BuriedDeployment(-32763)), "ValidDeployment\\(dep\\)");
}

TEST(DeploymentInfo, VersionBitsTable)
{
    EXPECT_EQ(DeploymentName(Consensus::DeploymentIndex::TestDummy), "testdummy");
    EXPECT_EQ(DeploymentName(Consensus::DeploymentIndex::Taproot), "taproot");
    for (const VBDeploymentInfo& info : VersionBitsDeploymentInfo) EXPECT_TRUE(info.gbt_force);
}

TEST(DeploymentInfo, ParamsReachBuriedHeights)
{
    // Five distinct heights, so that two swapped fields would show up.
    Consensus::Params p;
    p.nBip34Height = 1;
    p.nBip65Height = 2;
    p.nBip66Height = 3;
    p.nCsvHeight = 4;
    p.nSegwitHeight = 5;
    EXPECT_EQ(p.DeploymentHeight(BuriedDeployment::Bip34), 1);
    EXPECT_EQ(p.DeploymentHeight(BuriedDeployment::Bip65), 2);
    EXPECT_EQ(p.DeploymentHeight(BuriedDeployment::Bip66), 3);
    EXPECT_EQ(p.DeploymentHeight(BuriedDeployment::Csv), 4);
    EXPECT_EQ(p.DeploymentHeight(BuriedDeployment::Segwit), 5);
}
