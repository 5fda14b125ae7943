// Every coin listing and balance this suite works out is checked against the same answer over every record: the
// kept coin records must never leave out a record that adds to one.

#include <wallet/wallet.h>

#include <gtest/gtest.h>

namespace {
class CoinRecordsCheck : public ::testing::Environment
{
public:
    void SetUp() override { wallet::g_wallet_check_coin_records = true; }
};

[[maybe_unused]] ::testing::Environment* const g_coin_records_check{
    ::testing::AddGlobalTestEnvironment(new CoinRecordsCheck)};
} // namespace
