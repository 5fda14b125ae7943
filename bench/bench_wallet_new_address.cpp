// A new address must cost what its own key costs, not what every key handed out before cost. Each bench runs on a
// descriptor wallet whose ML-DSA-87 managers (the default address and change type) have handed out N addresses (the
// Arg) with the default look-ahead of 1000 beyond them, as a wallet that saw a payment to the last of them has them:
// the receive addresses each with its address-book entry. The database is a file whose commits do not wait for the
// disk: its syncs cost the same at every size and would hide a cost that grows, and an in-memory database's commits
// cost more the larger it is.
// - WalletGetNewAddressHandedOut: "getnewaddress" through its handler (the key top-up of one new index, the next
//   index written, the address-book entry of the empty label);
// - WalletGetRawChangeAddressHandedOut: "getrawchangeaddress" through its handler (the same top-up on the change
//   manager, the reservation kept).
// Reference: the same call on a new wallet (Arg 0). Goal: within 1.2 times the reference at 20,000 and 100,000.
//
// - WalletSelfPaidSend: the payment "sendtoaddress" makes once its arguments are read (CreateAndCommitPayment:
//   coin selection over 2,000 coins, an ML-DSA-87 change address topped up as above, signing, the record
//   committed) on a wallet funded once with 2,000 coins that then paid itself N times: each payment spends its two
//   oldest coins into a new receive address and a new change address, so that its coins stay 2,000 while its
//   records and the addresses it handed out grow with N.
// - WalletOneRecordSend: the same payment on a wallet holding the same coins (the same amounts, each to a receive
//   address of its own) in one record, its change manager new.
// Reference: WalletOneRecordSend at the same N. Goal: WalletSelfPaidSend within 1.5 times it at 10,000, and within
// 1.2 times of itself from 5,000 to 10,000.

#include "bench_descriptor_wallet.h"

#include <addresstype.h>
#include <json/json_value.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/payment_recipient.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/spend.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace wallet_new_address_bench {

//! The default "-keypool": the look-ahead of every manager.
constexpr int64_t NEW_ADDRESS_BENCH_LOOKAHEAD{1000};
constexpr CAmount NEW_ADDRESS_BENCH_PAYMENT{200'000};
//! The coins of the sending wallets, as many whatever their history.
constexpr int32_t NEW_ADDRESS_BENCH_COINS{2'000};

/** The active ML-DSA-87 manager of the branch. */
wallet::DescriptorScriptPubKeyMan& ActiveMlDsa87(const wallet::CWallet& w, bool internal)
{
    auto* manager{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(w.ScriptPubKeyManFor(OutputType::MLDSA87, internal))};
    if (!manager) std::abort();
    return *manager;
}

/** Hands out the first count addresses of the branch at once, as a payment seen to the last of them does, with the
 *  look-ahead beyond; their scripts in index order. Wallet lock held. */
std::vector<CScript> HandOut(wallet::CWallet& w, bool internal, int32_t count)
{
    if (count == 0) return {};
    wallet::DescriptorScriptPubKeyMan& manager{ActiveMlDsa87(w, internal)};
    if (!manager.TopUp(static_cast<unsigned int>(count + NEW_ADDRESS_BENCH_LOOKAHEAD))) std::abort();
    const wallet::WalletDescriptor wd{manager.CopyWalletDescriptor()};
    std::vector<CScript> scripts;
    for (int32_t i = 0; i < count; ++i) {
        std::vector<CScript> expanded;
        FlatSigningProvider out;
        if (!wd.descriptor->ExpandScriptsFromCache(uint32_t(i), wd.cache, expanded, out)) std::abort();
        scripts.push_back(expanded.front());
    }
    if (manager.MarkUnusedAddresses(scripts.back()).size() != size_t(count)) std::abort();
    if (!internal) {
        // The address-book entries getnewaddress would have written, in one transaction.
        if (!wallet::RunWithinTxn(w.GetWalletDatabase(), "bench", [&](wallet::WalletBatch& batch) {
                for (const CScript& script : scripts) {
                    CTxDestination dest;
                    if (!DestinationFromScript(script, dest)) return false;
                    if (!w.StoreAddressBookEntryWithDB(batch, dest, "", wallet::AddressPurpose::RECEIVE)) return false;
                }
                return true;
            })) {
            std::abort();
        }
    }
    return scripts;
}

/** One wallet of each kind and size, built at first use and kept for the run (see bench_scratch_dir.h). */
template <typename Wallet, typename... Args>
Wallet& Kept(int64_t key, Args... args)
{
    static auto* const wallets{new std::map<int64_t, std::unique_ptr<Wallet>>};
    auto& slot{(*wallets)[key]};
    if (!slot) {
        slot = std::make_unique<Wallet>(args...);
        bench_setup::RemoveDirectoryAtExit(slot->m_path);
    }
    return *slot;
}

/** A descriptor wallet with the default look-ahead, the ML-DSA-87 default types, and a context that
 *  holds it for the command handlers. */
class NewAddressBenchWallet : private bench_setup::MempoolChainHolder, public bench_setup::DescriptorBenchWallet
{
public:
    NewAddressBenchWallet()
        : DescriptorBenchWallet{"orrindel_bench_new_address", NEW_ADDRESS_BENCH_LOOKAHEAD, m_chain.get(),
                                /*in_memory=*/false, /*unsafe_sync=*/true}
    {
        m_wallet->m_default_address_type = OutputType::MLDSA87;
        m_wallet->m_default_change_type = OutputType::MLDSA87;
        m_wallet->m_broadcast_transactions = false;
        // The context shares the wallet without owning it.
        m_context.wallets.emplace_back(m_wallet.get(), [](wallet::CWallet*) {});
        CTxDestination payee;
        if (!DestinationFromScript(ForeignScript(), payee)) std::abort();
        m_recipients.push_back(wallet::PaymentRecipient{payee, NEW_ADDRESS_BENCH_PAYMENT, false});
        m_control.m_fee_rate = CFeeRate{10'000};
        m_control.m_avoid_partial_spends = false;
        // A fixed lock time: the node here has no chain for the anti-fee-sniping height.
        m_control.m_lock_time = 0;
    }

    /** The command's result with no parameters, once per iteration. */
    void RunCommand(benchmark::State& state, const RPCHelpMan& command)
    {
        for (auto _ : state) {
            JSONRPCRequest request;
            request.context = &m_context;
            request.wallet_restriction.clear(); // an unrestricted caller
            const JsonValue address{command.HandleRequest(request)};
            if (!address.IsString()) std::abort();
            benchmark::DoNotOptimize(address);
        }
    }

    /** The payment sendtoaddress commits, once per iteration. The first listing after a load builds the kept coin
     *  records, once: it comes before the timing. */
    void RunSend(benchmark::State& state)
    {
        wallet::CWallet& w{*m_wallet};
        std::lock_guard lock{w.m_wallet_mutex};
        if (wallet::ListAvailableCoins(w, &m_control, m_control.m_fee_rate, wallet::CoinFilter{}).Size() == 0) {
            std::abort();
        }
        for (auto _ : state) {
            std::vector<wallet::PaymentRecipient> recipients{m_recipients};
            const JsonValue txid{wallet::CreateAndCommitPayment(w, m_control, recipients, {}, /*verbose=*/false)};
            benchmark::DoNotOptimize(txid);
        }
    }

    wallet::WalletContext m_context;
    std::vector<wallet::PaymentRecipient> m_recipients;
    wallet::CoinControlOptions m_control;
};

/** Both ML-DSA-87 branches have handed out count addresses. */
class HandedOutWallet : public NewAddressBenchWallet
{
public:
    explicit HandedOutWallet(int32_t count)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        HandOut(*m_wallet, /*internal=*/false, count);
        HandOut(*m_wallet, /*internal=*/true, count);
    }
};

/** Paid itself count times (self_paid), or holds the same coins in one record. */
class SendingWallet : public NewAddressBenchWallet
{
public:
    SendingWallet(int32_t count, bool self_paid)
    {
        wallet::CWallet& w{*m_wallet};
        std::lock_guard lock{w.m_wallet_mutex};
        const int32_t tip{count / 20 + 100};
        w.SetLastBlockProcessed(tip, RandomHash());
        const int32_t coins{NEW_ADDRESS_BENCH_COINS};
        // The coins' amounts: those the payments leave, or the funding's when there are none.
        std::deque<std::pair<COutPoint, CAmount>> pool;
        for (int32_t i = 0; i < coins; ++i) pool.emplace_back(COutPoint{}, 1'000'000 + CAmount(i));
        if (self_paid) {
            const std::vector<CScript> receive{HandOut(w, /*internal=*/false, coins + count)};
            const std::vector<CScript> change{HandOut(w, /*internal=*/true, count)};
            // Funded once from outside, then each payment spends the two oldest coins into a new receive address
            // and a new change address, as a self-payment whose change is as large as the payment.
            CMutableTransaction funding;
            funding.version = 2;
            funding.vin.emplace_back(COutPoint{Txid::FromUint256(RandomHash()), 0});
            for (int32_t i = 0; i < coins; ++i) funding.vout.emplace_back(pool[size_t(i)].second, receive[size_t(i)]);
            const CTransactionRef funded{MakeTransactionRef(funding)};
            InsertRecord(funded, wallet::TxStateConfirmed{RandomHash(), tip - 20 - count / 20, 0});
            for (int32_t i = 0; i < coins; ++i) pool[size_t(i)].first = COutPoint{funded->GetHash(), uint32_t(i)};
            uint256 block_hash{RandomHash()};
            for (int32_t i = 0; i < count; ++i) {
                if (i % 20 == 0) block_hash = RandomHash();
                CMutableTransaction mtx;
                mtx.version = 2;
                CAmount in{0};
                for (int k = 0; k < 2; ++k) {
                    mtx.vin.emplace_back(pool.front().first);
                    in += pool.front().second;
                    pool.pop_front();
                }
                const CAmount fee{1'000};
                mtx.vout.emplace_back((in - fee) / 2, receive[size_t(coins + i)]);
                mtx.vout.emplace_back(in - fee - (in - fee) / 2, change[size_t(i)]);
                const CTransactionRef tx{MakeTransactionRef(mtx)};
                InsertRecord(tx, wallet::TxStateConfirmed{block_hash, tip - 10 - (count - i) / 20, i % 20});
                for (uint32_t n = 0; n < 2; ++n) pool.emplace_back(COutPoint{tx->GetHash(), n}, mtx.vout[n].nValue);
            }
            for (const auto& [outpoint, amount] : pool) m_coin_amounts.push_back(amount);
            return;
        }
        // The same amounts as the self-paid wallet of this size ends with, to addresses of its own.
        const SendingWallet& paid{Kept<SendingWallet>(2 * int64_t{count} + 1, count, /*self_paid=*/true)};
        const std::vector<CScript> receive{HandOut(w, /*internal=*/false, coins)};
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(RandomHash()), 0});
        for (int32_t i = 0; i < coins; ++i) mtx.vout.emplace_back(paid.m_coin_amounts[size_t(i)], receive[size_t(i)]);
        InsertRecord(MakeTransactionRef(mtx), wallet::TxStateConfirmed{RandomHash(), tip - 10, 0});
        m_coin_amounts = paid.m_coin_amounts;
    }

    std::vector<CAmount> m_coin_amounts; //!< of every coin, in the order of the self-paid wallet's payments
};

void WalletGetNewAddressHandedOut(benchmark::State& state)
{
    const int32_t count{int32_t(state.range(0))};
    Kept<HandedOutWallet>(count, count).RunCommand(state, wallet::getnewaddress());
}

void WalletGetRawChangeAddressHandedOut(benchmark::State& state)
{
    const int32_t count{int32_t(state.range(0))};
    Kept<HandedOutWallet>(count, count).RunCommand(state, wallet::getrawchangeaddress());
}

void WalletSelfPaidSend(benchmark::State& state)
{
    const int32_t count{int32_t(state.range(0))};
    Kept<SendingWallet>(2 * int64_t{count} + 1, count, /*self_paid=*/true).RunSend(state);
}

void WalletOneRecordSend(benchmark::State& state)
{
    const int32_t count{int32_t(state.range(0))};
    Kept<SendingWallet>(2 * int64_t{count}, count, /*self_paid=*/false).RunSend(state);
}

BENCHMARK(WalletGetNewAddressHandedOut)->Arg(0)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)
    ->Iterations(500);
BENCHMARK(WalletGetRawChangeAddressHandedOut)->Arg(0)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)
    ->Iterations(500);
BENCHMARK(WalletSelfPaidSend)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(WalletOneRecordSend)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace wallet_new_address_bench
