// A descriptor wallet for the wallet benchmarks: the six default managers (receive and change of mldsa87, mldsa44
// and bech32) with a chosen number of scripts each, over an SQLite file in a scratch directory removed at the end.

#ifndef ORRINDEL_BENCH_BENCH_DESCRIPTOR_WALLET_H
#define ORRINDEL_BENCH_BENCH_DESCRIPTOR_WALLET_H

#include "bench_signing_setup.h"

#include <interfaces/chain.h>
#include <script/script.h>
#include <util/fs.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace bench_setup {

class DescriptorBenchWallet
{
public:
    /** The scratch directory is named from dir_prefix; each manager's look-ahead range is scripts_per_manager. The
     *  chain, when given, must outlive the wallet. */
    DescriptorBenchWallet(const std::string& dir_prefix, int64_t scripts_per_manager,
                          interfaces::Chain* chain = nullptr)
    {
        RegtestSigningSetUp();
        std::string templ{(fs::temp_directory_path() / (dir_prefix + "_XXXXXX")).Utf8String()};
        if (!::mkdtemp(templ.data())) std::abort();
        m_path = fs::PathFromString(templ);
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeSQLiteDatabase(m_path / "w", wallet::DatabaseOptions{}, status, error)};
        if (!db) std::abort();
        m_wallet = std::make_unique<wallet::CWallet>(chain, "bench", std::move(db));
        m_wallet->m_keypool_size = scripts_per_manager;
        m_wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        m_wallet->SetupDescriptorScriptPubKeyMans();
        for (wallet::ScriptPubKeyMan* manager : m_wallet->AllScriptPubKeyMans()) {
            for (const CScript& script : manager->AllScriptPubKeys()) m_owned.push_back(script);
        }
        if (m_owned.size() != size_t(6 * scripts_per_manager)) std::abort();
    }
    ~DescriptorBenchWallet()
    {
        m_wallet.reset();
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    DescriptorBenchWallet(const DescriptorBenchWallet&) = delete;
    DescriptorBenchWallet& operator=(const DescriptorBenchWallet&) = delete;

    fs::path m_path;
    std::unique_ptr<wallet::CWallet> m_wallet;
    std::vector<CScript> m_owned; //!< every script of every manager
};

} // namespace bench_setup

#endif // ORRINDEL_BENCH_BENCH_DESCRIPTOR_WALLET_H
