// The wallet decrypts and checks private keys: every test of this suite runs with the process-wide signing context,
// as the node does after start-up.

#include <util/ecc_environment.h>

namespace {
ECC_TEST_ENVIRONMENT(g_wallet_ecc_environment);
} // namespace
