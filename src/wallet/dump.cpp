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
#include <cerrno>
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

/**
 * The dump's text on its way to an owner-only file descriptor: lines gather in a buffer, which is hashed (while the
 * lines count towards the checksum) and written out whole. Every write is checked; the first failure is kept and
 * everything after it is dropped. The buffer holds key material and is wiped each time it is emptied.
 */
class DumpFileOutput
{
public:
    DumpFileOutput(int fd, HashWriter& hasher) : m_fd{fd}, m_hasher{hasher} { m_buffer.reserve(BUFFER_SIZE); }
    ~DumpFileOutput() { Wipe(); }
    DumpFileOutput(const DumpFileOutput&) = delete;
    DumpFileOutput& operator=(const DumpFileOutput&) = delete;

    /** Appends text that counts towards the checksum. */
    void AppendHashed(std::string_view text)
    {
        if (m_buffer.size() + text.size() > m_buffer.capacity()) Drain();
        m_buffer.append(text);
    }

    /** Hashes and writes out everything appended so far: what is appended afterwards is not hashed. */
    void EndHashed()
    {
        Drain();
        m_hashing = false;
    }

    /** Appends text that does not count towards the checksum (after EndHashed). */
    void AppendUnhashed(std::string_view text)
    {
        if (m_buffer.size() + text.size() > m_buffer.capacity()) Drain();
        m_buffer.append(text);
    }

    /** Writes out what is left. The errno of the first failed write, or 0. */
    int Finish()
    {
        Drain();
        return m_errno;
    }

private:
    static constexpr size_t BUFFER_SIZE{1 << 20};

    void Drain()
    {
        if (m_hashing) m_hasher.write(std::as_bytes(std::span{m_buffer}));
        size_t done{0};
        while (m_errno == 0 && done < m_buffer.size()) {
            const ssize_t n{::write(m_fd, m_buffer.data() + done, m_buffer.size() - done)};
            if (n < 0) {
                if (errno != EINTR) m_errno = errno;
            } else if (n == 0) {
                m_errno = EIO;
            } else {
                done += size_t(n);
            }
        }
        Wipe();
    }

    void Wipe()
    {
        CleanseMemory(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
    }

    const int m_fd;
    HashWriter& m_hasher;
    std::string m_buffer;
    bool m_hashing{true};
    int m_errno{0};
};

/** Makes `line` the text "%s,%s\n" of the two texts. */
void AppendDumpLine(std::string& line, std::string_view key, std::string_view value)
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
        std::string line;
        {
            auto batch{database.OpenBatch()};
            auto cursor{batch->GetNewCursor()};
            if (!cursor) {
                error = bilingual_str::FromLiteral(_("Error: Couldn't create cursor into database"));
                ok = false;
            }

            out.AppendHashed(textformat::format("%s,%u\n", DumpFileMagic, DumpFileVersion));
            std::string format{database.FormatName()};
            if (format == "bdb_ro") format = "bdb";
            out.AppendHashed(textformat::format("%s,%s\n", "format", format));

            if (cursor) {
                DataStream key, value;
                std::string key_hex, value_hex;
                while (true) {
                    const DatabaseCursor::Status status{cursor->Next(key, value)};
                    if (status == DatabaseCursor::Status::AT_END) break;
                    if (status == DatabaseCursor::Status::FAILED) {
                        error = bilingual_str::FromLiteral(_("Error reading next record from wallet database"));
                        ok = false;
                        break;
                    }
                    key_hex = EncodeHex(key);
                    value_hex = EncodeHex(value);
                    AppendDumpLine(line, key_hex, value_hex);
                    out.AppendHashed(line);
                    WipeDumpText(key_hex);
                    WipeDumpText(value_hex);
                    WipeDumpText(line);
                }
            }
            cursor.reset();
        }

        if (ok) {
            out.EndHashed();
            out.AppendUnhashed(textformat::format("checksum,%s\n", DumpChecksumHex(hasher.GetHash())));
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

void ReleaseDumpWallet(CWallet* wallet)
{
    wallet->WalletLogPrintf("Releasing wallet\n");
    // A deleter must not throw: a failed close is only logged, and the files are still removed by a failed import.
    try {
        wallet->GetWalletDatabase().Close();
    } catch (const std::exception& e) {
        wallet->WalletLogPrintf("Closing the database failed: %s\n", e.what());
    }
    delete wallet;
}

} // namespace wallet
