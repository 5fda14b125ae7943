// A descriptor wallet over an SQLite file following a real regtest node, for the tests of coin grouping and the
// selection driver: payments to the wallet from the builder's mature coinbases, the wallet's own spends, its
// spendable coins as the listing finds them, and selection parameters over a seeded generator. The wallet reaches the
// node through a chain interface that counts the wallet's mempool ancestry questions.

#ifndef ORRINDEL_TEST_WALLET_COIN_SELECTION_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_COIN_SELECTION_TEST_UTIL_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <random.h>
#include <util/result.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <wallet/counting_chain.h>
#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace selection_test {

using wallet_sync_test::BlockPtr;
using wallet_sync_test::SYNC_TEST_FEE;

//! The rate coins are listed and selected at, base units per 1000 virtual bytes.
inline constexpr CAmount SELECTION_TEST_RATE{10'000};
//! Size of a change output paying an ML-DSA-87 script: value, script length and the 36-byte script.
inline constexpr int32_t MLDSA87_OUTPUT_BYTES{45};
//! The value of each coin the grouping and driver tests pay the wallet.
inline constexpr CAmount VALUE{1'000'000};

/** The untranslated error of a failed result. */
template <typename T>
std::string ErrorText(const util::Result<T>& result)
{
    return util::ResultErrorText(result).untranslated;
}

/** Selection parameters for one run over their own seeded generator; the long-term rate equals the target rate, so
 *  a selection's waste is its change cost (or its excess) plus the bump fees it pays. */
struct TestSelection {
    FastRandomContext rng;
    wallet::SelectionParams params{.m_rng = rng};

    explicit TestSelection(const uint256& seed = uint256::ONE) : rng{seed}
    {
        const CFeeRate rate{SELECTION_TEST_RATE};
        params.m_target_feerate = rate;
        params.m_long_term_feerate = rate;
        params.m_discard_feerate = rate;
        params.m_change_output_bytes = MLDSA87_OUTPUT_BYTES;
        params.m_change_input_vbytes = 1848;
        params.m_change_output_fee = rate.FeeForSize(MLDSA87_OUTPUT_BYTES);
        params.m_change_cost = params.m_change_output_fee + rate.FeeForSize(1848);
        params.m_change_target = wallet::CHANGE_TARGET_FLOOR + params.m_change_output_fee;
        params.m_min_change_value = 1'000;
        params.m_base_tx_bytes = 10 + 1 + MLDSA87_OUTPUT_BYTES;
    }
    TestSelection(const TestSelection&) = delete;
    TestSelection& operator=(const TestSelection&) = delete;
};

class SelectionTest : public wallet_sync_test::WalletSyncTest
{
protected:
    void SetUp() override
    {
        WalletSyncTest::SetUp();
        if (HasFailure()) return;
        m_early = Mine(110);
        // The wallet asks the node through the counting interface.
        m_real_chain = std::move(m_chain);
        auto counting{std::make_unique<wallet_test::CountingChain>(*m_real_chain)};
        m_counting = counting.get();
        m_chain = std::move(counting);
        StartWallet();
    }

    /** Pays the outputs from a mature coinbase of the builder's key (never the same one twice), leaving
     *  SYNC_TEST_FEE; mined into a block unless in_mempool. */
    CTransactionRef Pay(std::vector<CTxOut> outputs, bool in_mempool = false)
    {
        const CTransaction& coinbase{*m_early.at(m_next_miner_coin++)->vtx[0]};
        return PayFrom(regtest_chain::OutputOf(coinbase, 0, m_miner), std::move(outputs), in_mempool);
    }

    /** count outputs of value to the script, paid in one confirmed transaction. */
    CTransactionRef PayMany(const CScript& script, int count, CAmount value)
    {
        return Pay(std::vector<CTxOut>(count, CTxOut{value, script}));
    }

    /** The wallet's own spend of output n of tx to the outputs, in the mempool (or mined). */
    CTransactionRef SpendOwn(const CTransactionRef& tx, uint32_t n, const std::vector<CTxOut>& outputs,
                             bool in_mempool = true)
    {
        return Publish(SignedByWallet({{tx, n}}, outputs), in_mempool);
    }

    /** What transaction creation would select from: the spendable coins at the selection rate. */
    wallet::AvailableCoinsSet Available(const wallet::CoinControlOptions* coin_control = nullptr)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return wallet::ListAvailableCoins(*m_wallet, coin_control, CFeeRate{SELECTION_TEST_RATE},
                                          wallet::CoinFilter{});
    }

    std::vector<BlockPtr> m_early;
    size_t m_next_miner_coin{0};
    std::unique_ptr<interfaces::Chain> m_real_chain;
    wallet_test::CountingChain* m_counting{nullptr};
};

} // namespace selection_test

#endif // ORRINDEL_TEST_WALLET_COIN_SELECTION_TEST_UTIL_H
