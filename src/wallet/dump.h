// Wallet dump files: a portable text copy of every record of one wallet database, each key and value in lowercase
// hexadecimal between a header and a double SHA-256 checksum of the lines before it, and a new wallet database
// created again from such a file.

#ifndef ORRINDEL_WALLET_DUMP_H
#define ORRINDEL_WALLET_DUMP_H

#include <hash.h>
#include <util/fs.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

class ArgsManager;
class DataStream;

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
 * The reading side of a dump file over any text stream: the header and format lines, then the records up to the
 * checksum line, each line counted towards the checksum as it was read. It touches no file and no database of its
 * own, so that the import and anything else that reads a dump (a test, a fuzzer) read it the same way. Nothing past
 * the checksum line is read.
 */
class DumpFileReader
{
public:
    /** Stores one record; false fails the read, with the error the sink set. */
    using RecordSink = std::function<bool(DataStream&& key, DataStream&& value, bilingual_str& error)>;

    explicit DumpFileReader(std::istream& in) : m_in{in} {}

    /** Reads and checks the header line (magic and version), then the format line: true with the file's format
     *  text, else false with the error set. */
    bool ReadHeader(std::string& file_format, bilingual_str& error);

    /** After ReadHeader: hands every record up to the checksum line to the sink in file order (lines with an empty
     *  key or value text are skipped), then checks the checksum. False with the error set on a record that is not
     *  hexadecimal, a failing sink, a checksum line of the wrong size, no checksum line, or a checksum that does not
     *  match. The records already handed over stand: the caller's transaction decides what becomes of them. */
    bool ReadRecords(const RecordSink& sink, bilingual_str& error);

private:
    std::istream& m_in;
    HashWriter m_hasher;
};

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
