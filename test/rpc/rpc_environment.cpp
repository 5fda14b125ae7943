// Every test of this suite runs with the process-wide signing context and the regtest network selected, as the
// commands do after start-up: addresses are read and written for regtest and transactions are signed for it.

#include <signing/regtest_signing_environment.h>

#include <gtest/gtest.h>

namespace rpc_environment {

[[maybe_unused]] ::testing::Environment* const g_rpc_environment =
    ::testing::AddGlobalTestEnvironment(new signing_test::RegtestSigningEnvironment);

} // namespace rpc_environment
