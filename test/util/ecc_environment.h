// The one process-wide signing context for a test suite whose tests sign or check private keys, as the node holds it
// after start-up. A suite registers it once: `ECC_TEST_ENVIRONMENT(name);` in one of its files.

#ifndef ORRINDEL_TEST_UTIL_ECC_ENVIRONMENT_H
#define ORRINDEL_TEST_UTIL_ECC_ENVIRONMENT_H

#include <key.h>

#include <gtest/gtest.h>

#include <memory>

class EccTestEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { m_context = std::make_unique<EccSigningContext>(); }
    void TearDown() override { m_context.reset(); }

private:
    std::unique_ptr<EccSigningContext> m_context;
};

#define ECC_TEST_ENVIRONMENT(name)                                                                                     \
    [[maybe_unused]] ::testing::Environment* const name = ::testing::AddGlobalTestEnvironment(new EccTestEnvironment)

#endif // ORRINDEL_TEST_UTIL_ECC_ENVIRONMENT_H
