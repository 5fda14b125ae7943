// Every test of this suite runs with the process-wide signing context (each connection's transport makes its own
// key pair) and the regtest network selected, as the node runs its peers after start-up.

#include <signing/regtest_signing_environment.h>

#include <gtest/gtest.h>

namespace {

[[maybe_unused]] ::testing::Environment* const g_peerman_environment =
    ::testing::AddGlobalTestEnvironment(new signing_test::RegtestSigningEnvironment);

} // namespace
