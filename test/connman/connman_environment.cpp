// Every test of this suite runs as the node does after start-up: the signing context (for the key exchange of the
// encrypted transport) and the main network selected (its magic and default port).

#include <signing/regtest_signing_environment.h>

#include <gtest/gtest.h>

namespace {

[[maybe_unused]] ::testing::Environment* const g_connman_environment =
    ::testing::AddGlobalTestEnvironment(new signing_test::RegtestSigningEnvironment{NetworkType::Main});

} // namespace
