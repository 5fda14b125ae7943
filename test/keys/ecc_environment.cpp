// Every test of this suite runs with the one process-wide signing context, as the node does after start-up.

#include <util/ecc_environment.h>

namespace {
ECC_TEST_ENVIRONMENT(g_ecc_environment);
} // namespace
