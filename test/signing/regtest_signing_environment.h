#ifndef ORRINDEL_TEST_SIGNING_REGTEST_SIGNING_ENVIRONMENT_H
#define ORRINDEL_TEST_SIGNING_REGTEST_SIGNING_ENVIRONMENT_H

// The state a node has after start-up for signing: the process-wide signing context and the regtest network
// selected. A suite that signs registers it once as a global test environment.

#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>

#include <gtest/gtest.h>

#include <memory>

namespace signing_test {

class RegtestSigningEnvironment : public ::testing::Environment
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

} // namespace signing_test

#endif // ORRINDEL_TEST_SIGNING_REGTEST_SIGNING_ENVIRONMENT_H
