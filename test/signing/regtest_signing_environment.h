#ifndef ORRINDEL_TEST_SIGNING_REGTEST_SIGNING_ENVIRONMENT_H
#define ORRINDEL_TEST_SIGNING_REGTEST_SIGNING_ENVIRONMENT_H

// The state a node has after start-up for signing: the process-wide signing context and a network selected (regtest
// unless a suite asks for another). A suite that signs, or makes transport key pairs, registers it once as a global
// test environment.

#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>

#include <gtest/gtest.h>

#include <memory>

namespace signing_test {

class RegtestSigningEnvironment : public ::testing::Environment
{
public:
    explicit RegtestSigningEnvironment(NetworkType network = NetworkType::Regtest) : m_network{network} {}
    void SetUp() override
    {
        m_context = std::make_unique<EccSigningContext>();
        SelectChainParams(m_network);
    }
    void TearDown() override { m_context.reset(); }

private:
    const NetworkType m_network;
    std::unique_ptr<EccSigningContext> m_context;
};

} // namespace signing_test

#endif // ORRINDEL_TEST_SIGNING_REGTEST_SIGNING_ENVIRONMENT_H
