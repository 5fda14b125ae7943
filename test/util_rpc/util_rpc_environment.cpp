// Every test of this suite runs on regtest with the process-wide signing context, as the node's commands do.

#include <signing/regtest_signing_environment.h>

#include <gtest/gtest.h>

namespace {

[[maybe_unused]] ::testing::Environment* const g_util_rpc_environment =
    ::testing::AddGlobalTestEnvironment(new signing_test::RegtestSigningEnvironment);

} // namespace
