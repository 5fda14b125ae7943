// Every test of this suite runs with the process-wide signing context and the regtest network selected, as the node
// expands descriptors after start-up.

#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

class DescriptorsEnvironment : public ::testing::Environment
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

[[maybe_unused]] ::testing::Environment* const g_descriptors_environment =
    ::testing::AddGlobalTestEnvironment(new DescriptorsEnvironment);

} // namespace
