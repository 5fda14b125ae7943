#include <wallet/dump.h>

#include <common/args.h>
#include <crypto/cleanse.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <logging.h>
#include <streams.h>
#include <textformat.h>
#include <uint256.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <wallet/db.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wallet {

namespace {

std::span<const uint8_t> DumpBytesOf(std::span<const std::byte> bytes)
{
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

/**
 * The dump's text on its way to an owner-only file descriptor: lines gather in a buffer, which is hashed (while the
 * lines count towards the checksum) and written out whole. Every write is checked; the first failure is kept and
 * everything after it is dropped. The buffer holds key material: it is overwritten as it is reused and wiped whole
 * when it goes.
 */
class DumpFileOutput
{
public:
    DumpFileOutput(int fd, HashWriter& hasher) : m_fd{fd}, m_hasher{hasher}, m_buffer(BUFFER_SIZE) {}
    ~DumpFileOutput() { CleanseMemory(m_buffer.data(), m_buffer.size()); }
    DumpFileOutput(const DumpFileOutput&) = delete;
    DumpFileOutput& operator=(const DumpFileOutput&) = delete;

    /** Appends text; it counts towards the checksum until EndHashed. */
    void Append(std::string_view text)
    {
        std::memcpy(Reserve(text.size()), text.data(), text.size());
    }

    /** Appends the record line of a key and a value, "%s,%s\n" of their hexadecimal. The text is made in the buffer
     *  itself: no copy of it is left anywhere else. */
    void AppendRecord(std::span<const std::byte> key, std::span<const std::byte> value)
    {
        const size_t size{2 * (key.size() + value.size()) + 2};
        char* const start{Reserve(size)};
        char* out{EncodeHexTo(DumpBytesOf(key), start)};
        *out++ = ',';
        out = EncodeHexTo(DumpBytesOf(value), out);
        *out++ = '\n';
        assert(out == start + size);
    }

    /** Hashes and writes out everything appended so far: what is appended afterwards is not hashed. */
    void EndHashed()
    {
        Drain();
        m_hashing = false;
    }

    /** Writes out what is left. The errno of the first failed write, or 0. */
    int Finish()
    {
        Drain();
        return m_errno;
    }

private:
    static constexpr size_t BUFFER_SIZE{1 << 20};

    /** Room for `size` more characters at the end of the buffer, which counts them as used. */
    char* Reserve(size_t size)
    {
        if (m_used + size > m_buffer.size()) Drain();
        if (size > m_buffer.size()) {
            CleanseMemory(m_buffer.data(), m_buffer.size());
            m_buffer.assign(size, '\0');
        }
        char* out{m_buffer.data() + m_used};
        m_used += size;
        return out;
    }

    void Drain()
    {
        if (m_hashing) m_hasher.write(std::as_bytes(std::span{m_buffer.data(), m_used}));
        size_t done{0};
        while (m_errno == 0 && done < m_used) {
            const ssize_t n{::write(m_fd, m_buffer.data() + done, m_used - done)};
            if (n < 0) {
                if (errno != EINTR) m_errno = errno;
            } else if (n == 0) {
                m_errno = EIO;
            } else {
                done += size_t(n);
            }
        }
        m_used = 0;
    }

    const int m_fd;
    HashWriter& m_hasher;
    std::vector<char> m_buffer;
    size_t m_used{0};
    bool m_hashing{true};
    int m_errno{0};
};

/** Makes `line` the text "%s,%s\n" of the two texts. */
void MakeDumpLine(std::string& line, std::string_view key, std::string_view value)
{
    line.clear();
    line.reserve(key.size() + value.size() + 2);
    line.append(key);
    line.push_back(',');
    line.append(value);
    line.push_back('\n');
}

void WipeDumpText(std::string& text)
{
    CleanseMemory(text.data(), text.size());
    text.clear();
}

/** The hexadecimal of the hash's bytes in the order the hash produces them. */
std::string DumpChecksumHex(const uint256& hash) { return EncodeHex(std::span<const uint8_t>{hash.begin(), hash.end()}); }

/** Whether anything at all is at the path, a dangling link included. */
bool DumpPathExists(const fs::path& path)
{
    std::error_code ec;
    const fs::file_type type{fs::symlink_status(path, ec).type()};
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

/** The absolute, lexically normal form of a path, for comparing paths. */
fs::path DumpComparablePath(const fs::path& path)
{
    std::error_code ec;
    fs::path abs{std::filesystem::absolute(path, ec)};
    if (ec) abs = path;
    return abs.lexically_normal();
}

/** What lies directly in the directory, in comparable form; nothing when it is not a readable directory. */
std::set<fs::path> DumpDirectoryEntries(const fs::path& dir)
{
    std::set<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        out.insert(DumpComparablePath(it->path()));
    }
    return out;
}

} // namespace

bool WriteDumpFile(WalletDatabase& database, const std::string& dump_filename, bilingual_str& error)
{
    const fs::path path{fs::absolute(fs::PathFromString(dump_filename))};
    const std::string path_text{path.Utf8String()};
    const auto already_exists{[&] {
        error = textformat::FormatBilingual(_("File %s already exists. If you are sure this is what you want, move it "
                                              "out of the way first."),
                                            path_text);
        return false;
    }};
    if (DumpPathExists(path)) return already_exists();

    // The dump holds every private key. Exclusive creation makes the existence check above binding (nothing can
    // appear in between and be written through, not even a link), and the file is the owner's alone whatever the
    // process's umask.
    const int fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (fd < 0) {
        if (errno == EEXIST) return already_exists();
        error = textformat::FormatBilingual(_("Unable to open %s for writing"), path_text);
        return false;
    }
    int write_errno{::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno};

    bool ok{true};
    {
        HashWriter hasher;
        DumpFileOutput out{fd, hasher};
        {
            auto batch{database.OpenBatch()};
            auto cursor{batch->GetNewCursor()};
            if (!cursor) {
                error = bilingual_str::FromLiteral(_("Error: Couldn't create cursor into database"));
                ok = false;
            }

            out.Append(textformat::format("%s,%u\n", DumpFileMagic, DumpFileVersion));
            std::string format{database.FormatName()};
            if (format == "bdb_ro") format = "bdb";
            out.Append(textformat::format("%s,%s\n", "format", format));

            if (cursor) {
                DataStream key, value;
                while (true) {
                    const DatabaseCursor::Status status{cursor->Next(key, value)};
                    if (status == DatabaseCursor::Status::AT_END) break;
                    if (status == DatabaseCursor::Status::FAILED) {
                        error = bilingual_str::FromLiteral(_("Error reading next record from wallet database"));
                        ok = false;
                        break;
                    }
                    out.AppendRecord(key, value);
                }
            }
            cursor.reset();
        }

        if (ok) {
            out.EndHashed();
            out.Append(textformat::format("checksum,%s\n", DumpChecksumHex(hasher.GetHash())));
        }
        const int out_errno{out.Finish()};
        if (write_errno == 0) write_errno = out_errno;
    }
    if (::close(fd) != 0 && write_errno == 0) write_errno = errno;

    if (ok && write_errno != 0) {
        error = textformat::FormatBilingual(_("Unable to write %s: %s"), path_text, SystemErrorString(write_errno));
        ok = false;
    }
    if (!ok) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) LogWarning("Unable to remove the unfinished dump file %s: %s\n", path_text, ec.message());
    }
    return ok;
}

namespace {

/** Reads one line's key text, up to the next comma, and value text, up to the next line feed. */
void ReadDumpLine(std::istream& in, std::string& key, std::string& value)
{
    std::getline(in, key, ',');
    std::getline(in, value, '\n');
}

void HashDumpLine(HashWriter& hasher, std::string& line, std::string_view key, std::string_view value)
{
    MakeDumpLine(line, key, value);
    hasher.write(std::as_bytes(std::span{line}));
    WipeDumpText(line);
}

/** The bytes of hexadecimal text in a stream; the intermediate copy is wiped. */
DataStream DumpHexStream(std::string_view hex)
{
    std::vector<uint8_t> bytes{ParseHexBytes(hex)};
    DataStream out{std::span<const uint8_t>{bytes}};
    CleanseMemory(bytes.data(), bytes.size());
    return out;
}

} // namespace

bool DumpFileReader::ReadHeader(std::string& file_format, bilingual_str& error)
{
    std::string line;
    std::string magic_key, version_value;
    ReadDumpLine(m_in, magic_key, version_value);
    if (magic_key != DumpFileMagic) {
        error = textformat::FormatBilingual(_("Error: Dumpfile identifier record is incorrect. Got \"%s\", expected "
                                              "\"%s\"."),
                                            magic_key, DumpFileMagic);
        return false;
    }
    uint32_t version{0};
    if (!ParseUnsigned32(version_value, &version)) {
        // The pattern's "%u" receives the text as it stands, which is what could not be read as a number.
        error = textformat::FormatBilingual(_("Error: Unable to parse version %u as a uint32_t"), version_value);
        return false;
    }
    if (version != DumpFileVersion) {
        error = textformat::FormatBilingual(_("Error: Dumpfile version is not supported. This version of "
                                              "vellnor-wallet only supports version 1 dumpfiles. Got dumpfile with "
                                              "version %s"),
                                            version_value);
        return false;
    }
    HashDumpLine(m_hasher, line, magic_key, version_value);

    std::string format_key;
    ReadDumpLine(m_in, format_key, file_format);
    if (format_key != "format") {
        error = textformat::FormatBilingual(_("Error: Dumpfile format record is incorrect. Got \"%s\", expected "
                                              "\"format\"."),
                                            format_key);
        return false;
    }
    HashDumpLine(m_hasher, line, format_key, file_format);
    return true;
}

bool DumpFileReader::ReadRecords(const RecordSink& sink, bilingual_str& error)
{
    std::string key, value, line;
    const auto wipe{[&] {
        WipeDumpText(key);
        WipeDumpText(value);
    }};
    std::optional<uint256> expected;
    while (m_in.good()) {
        ReadDumpLine(m_in, key, value);
        if (key == "checksum") {
            const std::vector<uint8_t> parsed{ParseHexBytes(value)};
            if (parsed.size() != uint256::size()) {
                error = bilingual_str::FromPlainText("Error: Checksum is not the correct size");
                wipe();
                return false;
            }
            expected = uint256{parsed};
            break;
        }
        HashDumpLine(m_hasher, line, key, value);
        if (key.empty() || value.empty()) continue;
        if (!IsHexString(key)) {
            error = textformat::FormatBilingual(_("Error: Got key that was not hex: %s"), key);
            wipe();
            return false;
        }
        if (!IsHexString(value)) {
            error = textformat::FormatBilingual(_("Error: Got value that was not hex: %s"), value);
            wipe();
            return false;
        }
        if (!sink(DumpHexStream(key), DumpHexStream(value), error)) {
            wipe();
            return false;
        }
    }
    wipe();

    const uint256 computed{m_hasher.GetHash()};
    if (!expected || expected->IsNull()) {
        error = bilingual_str::FromLiteral(_("Error: Missing checksum"));
        return false;
    }
    if (*expected != computed) {
        error = textformat::FormatBilingual(_("Error: Dumpfile checksum does not match. Computed %s, expected %s"),
                                            DumpChecksumHex(computed), DumpChecksumHex(*expected));
        return false;
    }
    return true;
}

namespace {

/** What an import made on disk, so that a failure removes exactly that and nothing the user already had. */
class DumpImportCleanup
{
public:
    /** Notes what is at the wallet path before anything is created there. */
    explicit DumpImportCleanup(const fs::path& wallet_path)
        : m_wallet_path{wallet_path}, m_dir_existed{DumpPathExists(wallet_path)},
          m_existing{DumpDirectoryEntries(wallet_path)} {}

    /** The database's files that were not there before: these are the import's own. */
    void CollectDatabaseFiles(const WalletDatabase& database)
    {
        for (const fs::path& file : database.FilePaths()) {
            if (!m_existing.contains(DumpComparablePath(file))) m_paths.push_back(file);
        }
    }

    /** Removes the collected files, then the wallet directory when `with_dir`, it was made by this import and it is
     *  empty. A path that cannot be removed becomes a warning. */
    void Remove(bool with_dir, std::vector<bilingual_str>& warnings) const noexcept
    {
        for (const fs::path& file : m_paths) RemoveOne(file, warnings);
        if (with_dir && !m_dir_existed) {
            std::error_code ec;
            // Whatever appeared in the directory meanwhile is not ours: it keeps the directory.
            if (fs::is_directory(m_wallet_path, ec) && !fs::is_empty(m_wallet_path, ec)) return;
            RemoveOne(m_wallet_path, warnings);
        }
    }

private:
    static void RemoveOne(const fs::path& path, std::vector<bilingual_str>& warnings) noexcept
    {
        try {
            std::error_code ec;
            fs::remove(path, ec);
            if (ec) {
                warnings.push_back(textformat::FormatBilingual(_("Warning: Unable to remove %s: %s"),
                                                               path.Utf8String(), ec.message()));
            }
        } catch (const std::exception&) {
            // Only an allocation can fail here; the warning is lost, the import's outcome stands.
        }
    }

    const fs::path m_wallet_path;
    const bool m_dir_existed;
    const std::set<fs::path> m_existing;
    std::vector<fs::path> m_paths;
};

} // namespace

bool CreateWalletFromDump(const ArgsManager& args, const std::string& name, const fs::path& wallet_path,
                          bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    const std::string dump_filename{args.GetStringOption("-dumpfile", "")};
    if (dump_filename.empty()) {
        error = bilingual_str::FromLiteral(
            _("No dump file provided. To use createfromdump, -dumpfile=<filename> must be provided."));
        return false;
    }
    const fs::path dump_path{fs::absolute(fs::PathFromString(dump_filename))};
    if (!fs::exists(dump_path)) {
        error = textformat::FormatBilingual(_("Dump file %s does not exist."), dump_path.Utf8String());
        return false;
    }

    std::ifstream file{dump_path};
    DumpFileReader reader{file};
    std::string file_format;
    if (!reader.ReadHeader(file_format, error)) return false;
    const std::string format{args.GetStringOption("-format", file_format)};
    if (format.empty()) {
        error = bilingual_str::FromLiteral(
            _("No wallet file format provided. To use createfromdump, -format=<format> must be provided."));
        return false;
    }
    if (format.starts_with("bdb") || file_format.starts_with("bdb")) {
        warnings.push_back(
            bilingual_str::FromLiteral(_("Warning: BDB-backed wallets have a wallet id that is not currently restored.")));
    }
    DatabaseFormat data_format;
    if (format == "bdb") {
        data_format = DatabaseFormat::BDB;
    } else if (format == "sqlite") {
        data_format = DatabaseFormat::SQLITE;
    } else if (format == "bdb_swap") {
        data_format = DatabaseFormat::BDB_SWAP;
    } else {
        error = textformat::FormatBilingual(_("Unknown wallet file format \"%s\" provided. Please provide one of "
                                              "\"bdb\" or \"sqlite\"."),
                                            format);
        return false;
    }
    if (format != file_format) {
        warnings.push_back(textformat::FormatBilingual(_("Warning: Dumpfile wallet format \"%s\" does not match "
                                                         "command line specified format \"%s\"."),
                                                       file_format, format));
    }

    DatabaseOptions options;
    ReadWalletDatabaseOptions(args, options);
    options.must_create = true;
    options.required_format = data_format;
    DumpImportCleanup cleanup{wallet_path};
    DatabaseStatus status;
    std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(wallet_path, options, status, error)};
    if (!database) return false;
    cleanup.CollectDatabaseFiles(*database);

    bool ok{false};
    try {
        std::shared_ptr<CWallet> wallet{new CWallet(nullptr, name, std::move(database)), ReleaseDumpWallet};
        {
            std::lock_guard lock{wallet->m_wallet_mutex};
            if (wallet->LoadWallet() != WalletLoadError::LOADED) {
                error = textformat::FormatBilingual(_("Error creating %s"), name);
            } else {
                auto batch{wallet->GetWalletDatabase().OpenBatch()};
                if (!batch->TxnBegin()) {
                    error = bilingual_str::FromLiteral(_("Error: Unable to begin a transaction on the new wallet"));
                } else if (reader.ReadRecords(
                               [&](DataStream&& key, DataStream&& value, bilingual_str& store_error) {
                                   if (batch->WriteKey(std::move(key), std::move(value), /*overwrite=*/true)) return true;
                                   store_error = bilingual_str::FromLiteral(_("Error: Unable to write record to new wallet"));
                                   return false;
                               },
                               error)) {
                    // A commit that fails stores nothing: the import has failed then, however well it read.
                    ok = batch->TxnCommit();
                    if (!ok) error = bilingual_str::FromLiteral(_("Error: Unable to commit the records to the new wallet"));
                }
                if (!ok) batch->TxnAbort();
            }
        }
        file.close();
        // The database is closed before any of its files goes.
        wallet.reset();
    } catch (...) {
        cleanup.Remove(!name.empty(), warnings);
        throw;
    }
    if (!ok) cleanup.Remove(!name.empty(), warnings);
    return ok;
}

void ReleaseDumpWallet(CWallet* wallet)
{
    wallet->WalletLogPrintf("Releasing wallet\n");
    // A deleter must not throw: a failed close is only logged, and the files are still removed by a failed import.
    try {
        wallet->CloseDatabase();
    } catch (const std::exception& e) {
        wallet->WalletLogPrintf("Closing the database failed: %s\n", e.what());
    }
    delete wallet;
}

} // namespace wallet
