// The wallet decrypts and checks private keys: every test of this suite runs with the process-wide signing context,
// as the node does after start-up.

#include <key.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

class WalletEccEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { m_context = std::make_unique<EccSigningContext>(); }
    void TearDown() override { m_context.reset(); }

private:
    std::unique_ptr<EccSigningContext> m_context;
};

[[maybe_unused]] ::testing::Environment* const g_wallet_ecc_environment =
    ::testing::AddGlobalTestEnvironment(new WalletEccEnvironment);

} // namespace
