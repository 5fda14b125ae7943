// Every test of this suite runs as the node does after start-up: with the signing context (for the key
// exchange), the main network selected (its magic salts the key schedule and forms the v1 prefix), and the
// fastest cipher kernels.

#include <chainparams.h>
#include <chainparamsbase.h>
#include <crypto/chacha20.h>
#include <crypto/poly1305.h>
#include <key.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

class TransportEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_context = std::make_unique<EccSigningContext>();
        SelectChainParams(NetworkType::Main);
        SelectChaCha20Implementation(CHACHA20_ACCEL_ALL);
        SelectPoly1305Implementation(POLY1305_ACCEL_ALL);
    }
    void TearDown() override { m_context.reset(); }

private:
    std::unique_ptr<EccSigningContext> m_context;
};

[[maybe_unused]] ::testing::Environment* const g_transport_environment =
    ::testing::AddGlobalTestEnvironment(new TransportEnvironment);

} // namespace
