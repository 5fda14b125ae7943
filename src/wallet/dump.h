// Wallet dump files: a portable text copy of every record of one wallet database, each key and value in lowercase
// hexadecimal between a header and a double SHA-256 checksum of the lines before it, and a new wallet database
// created again from such a file.

#ifndef ORRINDEL_WALLET_DUMP_H
#define ORRINDEL_WALLET_DUMP_H

#include <util/fs.h>
#include <util/translation.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ArgsManager;

namespace wallet {

class CWallet;
class WalletDatabase;

/** The key text of a dump file's first line. */
inline constexpr std::string_view DumpFileMagic{"VELLNOR_PLAXT_WALLET_DUMP"};
/** The only dump file version written and accepted. */
inline constexpr uint32_t DumpFileVersion{1};

/**
 * Writes the dump of every record of the database, in its cursor's order, to the named file (UTF-8), which must
 * not exist: it is created exclusively and readable by its owner alone (0600), since it holds private keys. False
 * with the error set on failure; a file this call created is then removed again. Takes no lock of its own.
 */
bool WriteDumpFile(WalletDatabase& database, const std::string& dump_filename, bilingual_str& error);

/**
 * Creates a new wallet database at the wallet path from the dump file named by "-dumpfile", in the format of
 * "-format" (default the file's own), all records written in one transaction. True once the new database is
 * complete and closed. On failure false with the error set, and the files this call created (the database's files,
 * and with a non-empty name the wallet directory when this call made it and it is empty) removed again; a path
 * that cannot be removed is reported as a warning. Warnings are appended in the order they arise.
 */
bool CreateWalletFromDump(const ArgsManager& args, const std::string& name, const fs::path& wallet_path,
                          bilingual_str& error, std::vector<bilingual_str>& warnings);

/** The deleter of the wallet made by CreateWalletFromDump: logs "Releasing wallet", closes the wallet's database
 *  and destroys the wallet. */
void ReleaseDumpWallet(CWallet* wallet);

} // namespace wallet

#endif // ORRINDEL_WALLET_DUMP_H
