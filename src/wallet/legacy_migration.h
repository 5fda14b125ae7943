// What the migration of a legacy key store to descriptors produces (LegacyDataSPKM::MigrateToDescriptor): the new
// descriptor managers, the descriptor texts of the watch-only and solvables wallets, and the master key of the
// active HD seed.

#ifndef ORRINDEL_WALLET_LEGACY_MIGRATION_H
#define ORRINDEL_WALLET_LEGACY_MIGRATION_H

#include <key.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/legacy_scriptpubkeyman.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

class CWallet;

/** The result of one migration; the managers were built over the store's wallet storage and their records are
 *  written. A value the caller takes over. */
struct MigrationData {
    ExtPrivKey hd_master_key; //!< from the active HD seed; no key when the store has none
    std::vector<std::pair<std::string, int64_t>> watched_descriptors;  //!< (text, creation time) without keys
    std::vector<std::pair<std::string, int64_t>> solvable_descriptors; //!< (text, creation time) solvable, not owned
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> descriptor_managers; //!< in creation order
    std::shared_ptr<CWallet> watch_only_wallet; //!< empty here; the caller sets it
    std::shared_ptr<CWallet> solvables_wallet;  //!< empty here; the caller sets it
};

} // namespace wallet

#endif // ORRINDEL_WALLET_LEGACY_MIGRATION_H
