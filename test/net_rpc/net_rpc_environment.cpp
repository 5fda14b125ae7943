// Every test of this suite runs with the process-wide signing context (the key exchange of the encrypted transport
// of its peers) and the regtest network selected, as the commands do after start-up.

#include <signing/regtest_signing_environment.h>

#include <gtest/gtest.h>

namespace net_rpc_environment {

[[maybe_unused]] ::testing::Environment* const g_net_rpc_environment =
    ::testing::AddGlobalTestEnvironment(new signing_test::RegtestSigningEnvironment);

} // namespace net_rpc_environment
