// Every test of this suite runs with the process-wide signing context and the regtest network selected, as the node
// expands descriptors after start-up.

#include <signing/regtest_signing_environment.h>

#include <gtest/gtest.h>

namespace {

[[maybe_unused]] ::testing::Environment* const g_descriptors_environment =
    ::testing::AddGlobalTestEnvironment(new signing_test::RegtestSigningEnvironment);

} // namespace
