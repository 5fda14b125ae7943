// Every test of this suite runs as the node does after start-up: the signing context (for the key exchange of the
// encrypted transport) and the main network selected (its magic and default port).

#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

class ConnmanEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_context = std::make_unique<EccSigningContext>();
        SelectChainParams(NetworkType::Main);
    }
    void TearDown() override { m_context.reset(); }

private:
    std::unique_ptr<EccSigningContext> m_context;
};

[[maybe_unused]] const auto* const g_connman_environment{::testing::AddGlobalTestEnvironment(new ConnmanEnvironment)};

} // namespace
