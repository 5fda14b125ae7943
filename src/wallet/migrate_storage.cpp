// Moving a legacy wallet's records into a new SQLite database before migration changes any of them.

#include <wallet/wallet.h>

#include <util/translation.h>

namespace wallet {

bool CWallet::MoveStorageToSQLite(bilingual_str& error)
{
    error = bilingual_str::FromPlainText("Error: Moving the wallet storage is not available yet");
    return false;
}

} // namespace wallet
