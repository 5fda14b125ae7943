// Every test of this suite runs with the process-wide signing context (each connection's transport makes its own
// key pair) and the regtest network selected, as the node runs its peers after start-up.

#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

class PeermanEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_context = std::make_unique<EccSigningContext>();
        SelectChainParams(NetworkType::Regtest);
    }
    void TearDown() override { m_context.reset(); }

private:
    std::unique_ptr<EccSigningContext> m_context;
};

[[maybe_unused]] ::testing::Environment* const g_peerman_environment =
    ::testing::AddGlobalTestEnvironment(new PeermanEnvironment);

} // namespace
