// The unlock-for-a-while machinery of the passphrase commands over a real encrypted descriptor wallet: the relock
// callback never waits for a busy wallet yet locks it once it is free, a stale callback leaves a newer unlock alone,
// and an unlock whose top-up or timer fails leaves the wallet locked.

#include <wallet/rpc/encrypt.h>

#include <json/json_value.h>
#include <rpc/request.h>
#include <util/time.h>
#include <wallet/wallet.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace wallet;
using namespace wallet_registry_test;
using namespace std::chrono_literals;

namespace {

/** A batch that can start no transaction: a top-up cannot write its keys. */
class NoTxnBatch : public ForwardingBatch
{
public:
    using ForwardingBatch::ForwardingBatch;
    bool TxnBegin() override { return false; }
};

class TxnSwitchDatabase : public ForwardingDatabase
{
public:
    using ForwardingDatabase::ForwardingDatabase;
    bool m_refuse_txn{false};
    std::unique_ptr<wallet::DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        auto inner{ForwardingDatabase::OpenBatch(flush_on_close)};
        if (!m_refuse_txn) return inner;
        return std::make_unique<NoTxnBatch>(std::move(inner));
    }
};

struct QueuedTimer {
    std::string name;
    std::function<void()> fn;
    int64_t seconds{-1};
};

class EncryptRpcTest : public RegistryWalletTest
{
protected:
    /** An encrypted, locked wallet with the passphrase "pw". */
    std::shared_ptr<CWallet> EncryptedWallet(const std::string& name = "w")
    {
        std::shared_ptr<CWallet> wallet{NewDescriptorWallet(name)};
        wallet->m_derivation_clock = FastClock();
        EXPECT_TRUE(wallet->EncryptKeyStore("pw"));
        EXPECT_TRUE(wallet->IsKeyStoreLocked());
        return wallet;
    }

    static DerivationClock FastClock()
    {
        auto now{std::make_shared<int64_t>(0)};
        return [now] {
            *now += 100'000'000;
            return std::chrono::nanoseconds{*now};
        };
    }

    RelockQueue Recorder() { return [this](const std::string& name, std::function<void()> fn, int64_t seconds) {
            m_queued = {name, std::move(fn), seconds};
        };
    }

    static bool LocksWithin(const CWallet& wallet, std::chrono::milliseconds limit)
    {
        const auto until{std::chrono::steady_clock::now() + limit};
        while (std::chrono::steady_clock::now() < until) {
            if (wallet.IsKeyStoreLocked()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return wallet.IsKeyStoreLocked();
    }

    QueuedTimer m_queued;
};

TEST_F(EncryptRpcTest, UnlockQueuesItsOwnRelockWhichLocksWhenItFires)
{
    auto wallet{EncryptedWallet("named")};
    EXPECT_FALSE(UnlockForSeconds(wallet, "wrong", 60, Recorder()));
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    EXPECT_EQ(m_queued.seconds, -1);

    const int64_t before{GetTimeSeconds()};
    ASSERT_TRUE(UnlockForSeconds(wallet, "pw", 60, Recorder()));
    EXPECT_FALSE(wallet->IsKeyStoreLocked());
    EXPECT_GE(wallet->m_relock_time, before + 60);
    EXPECT_LE(wallet->m_relock_time, GetTimeSeconds() + 60);
    EXPECT_EQ(m_queued.name, "lockwallet(named)");
    EXPECT_EQ(m_queued.seconds, 60);

    m_queued.fn();
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    EXPECT_EQ(wallet->m_relock_time, 0);
}

TEST_F(EncryptRpcTest, AStaleRelockLeavesANewerUnlockAloneAndAnUnloadedWalletIsNoConcern)
{
    auto wallet{EncryptedWallet()};
    ASSERT_TRUE(UnlockForSeconds(wallet, "pw", 60, Recorder()));
    const QueuedTimer first{m_queued};
    // A later unlock stores another relock time.
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        wallet->m_relock_time += 5;
    }
    first.fn();
    EXPECT_FALSE(wallet->IsKeyStoreLocked());

    // The timer holds no reference: the wallet goes when its last owner lets go.
    std::weak_ptr<CWallet> weak{wallet};
    wallet.reset();
    EXPECT_TRUE(weak.expired());
    first.fn();
}

TEST_F(EncryptRpcTest, RelockReturnsAtOnceWhileTheWalletIsBusyAndLocksItAfterwards)
{
    for (const bool hold_wallet_mutex : {false, true}) {
        SCOPED_TRACE(hold_wallet_mutex ? "wallet mutex held" : "relock mutex held");
        auto wallet{EncryptedWallet()};
        ASSERT_TRUE(UnlockForSeconds(wallet, "pw", 0, Recorder()));

        std::promise<void> held;
        std::promise<void> release;
        std::thread holder{[&] {
            std::unique_lock relock{wallet->m_relock_mutex, std::defer_lock};
            std::unique_lock lock{wallet->m_wallet_mutex, std::defer_lock};
            if (hold_wallet_mutex) {
                lock.lock();
            } else {
                relock.lock();
            }
            held.set_value();
            release.get_future().wait();
        }};
        held.get_future().wait();

        // Were the callback to wait, this thread would hang here until the holder lets go.
        auto fired{std::async(std::launch::async, m_queued.fn)};
        EXPECT_EQ(fired.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(wallet->IsKeyStoreLocked());

        release.set_value();
        holder.join();
        EXPECT_TRUE(LocksWithin(*wallet, 10s));
        // The relock clears the time under the wallet mutex, after the key store is locked.
        std::lock_guard lock{wallet->m_wallet_mutex};
        EXPECT_EQ(wallet->m_relock_time, 0);
    }
}

TEST_F(EncryptRpcTest, AnUnlockWhoseTimerCannotBeQueuedLeavesTheWalletLocked)
{
    auto wallet{EncryptedWallet()};
    const RelockQueue no_timer{[](const std::string&, std::function<void()>, int64_t) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "No timer handler registered for RPC");
    }};
    EXPECT_THROW(UnlockForSeconds(wallet, "pw", 60, no_timer), JsonValue);
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    EXPECT_EQ(wallet->m_relock_time, 0);
}

TEST_F(EncryptRpcTest, AnUnlockWhoseTopUpFailsLeavesTheWalletLocked)
{
    auto db{std::make_unique<TxnSwitchDatabase>(wallet_object_test::OpenSQLiteWallet(Dir() / "t"))};
    TxnSwitchDatabase& switchable{*db};
    std::shared_ptr<CWallet> wallet{std::make_shared<CWallet>(nullptr, "t", std::move(db))};
    wallet->m_keypool_size = LOOKAHEAD;
    wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    wallet->SetupDescriptorScriptPubKeyMans();
    wallet->m_derivation_clock = FastClock();
    ASSERT_TRUE(wallet->EncryptKeyStore("pw"));
    // A bigger pool asks the unlock's top-up for keys it can no longer store.
    wallet->m_keypool_size = 50;
    switchable.m_refuse_txn = true;

    EXPECT_THROW(UnlockForSeconds(wallet, "pw", 60, Recorder()), JsonValue);
    EXPECT_TRUE(wallet->IsKeyStoreLocked());
    EXPECT_EQ(wallet->m_relock_time, 0);
    EXPECT_EQ(m_queued.seconds, -1);
}

} // namespace
