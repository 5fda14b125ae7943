// Every test of this suite runs with the one process-wide signing context, as the node does after start-up.

#include <key.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

class EccEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { m_context = std::make_unique<EccSigningContext>(); }
    void TearDown() override { m_context.reset(); }

private:
    std::unique_ptr<EccSigningContext> m_context;
};

[[maybe_unused]] ::testing::Environment* const g_ecc_environment =
    ::testing::AddGlobalTestEnvironment(new EccEnvironment);

} // namespace
