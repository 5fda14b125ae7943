/*
 * Moves the address book, the anchors and the ban list between memory and disk. The two kinds of
 * address record go through one writing and one reading template, and overloads of WriteBody and
 * ReadBody pick the payload, so both share the framing and the checksum. Writers fill a side file
 * and then place it over the target. Readers report failure by exception type, and LoadAddrman and
 * ReadAnchors turn each type into a decision: start empty, back up, keep the file or refuse to
 * start. The ban list is JSON; it uses the side-file steps but neither the templates nor their
 * mutex.
 */
#include <addrdb.h>

#include <addrman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/init.h>
#include <common/settings.h>
#include <hash.h>
#include <logging.h>
#include <logging/timer.h>
#include <netaddress.h>
#include <streams.h>
#include <util/fs_helpers.h>
#include <util/open_error.h>
#include <util/side_file.h>
#include <util/syserror.h>
#include <util/translation.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <ios>
#include <mutex>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace addrdb {
constexpr const char* BANLIST_JSON_KEY{"banned_nets"};

// Appends to the last path component and replaces nothing: "banlist" with ".json" gives
// "banlist.json", and "a.b" gives "a.b.json".
fs::path WithSuffix(fs::path path, const char* suffix)
{
    path += suffix;
    return path;
}

// Serialises every record-file write of the process: the periodic dump and the shutdown dump
// share one side file name.
std::mutex g_record_file_mutex;

void WriteBody(HashedAutoFileWriter& writer, const AddrMan& addrman) { writer << addrman; }
void WriteBody(HashedAutoFileWriter& writer, const std::vector<CAddress>& addresses)
{
    // ReadBody must use the same V2_DISK wrapper; changing the format on one side alone would make
    // stored anchors unreadable.
    writer << CAddress::V2_DISK(addresses);
}
void ReadBody(HashVerifier<AutoFile>& verifier, AddrMan& addrman) { verifier >> addrman; }
void ReadBody(HashVerifier<AutoFile>& verifier, std::vector<CAddress>& addresses)
{
    verifier >> CAddress::V2_DISK(addresses);
}

// Each failure removes the side file and returns false. The target is not touched before
// PlaceSideFile, so whatever fails earlier leaves the old record in place.
template <typename Data>
bool SerializeFileDBImpl(const fs::path& path, const Data& data)
{
    // Held until the return, so it covers the rename too. Released after the write, it would let
    // another dump reopen and truncate the side file before this one is placed.
    std::lock_guard lock{g_record_file_mutex};
    const fs::path side{SideFilePath(path)};
    AutoFile file{fsbridge::fopen(side, "wb")};
    if (file.IsNull()) {
        std::error_code ec;
        fs::remove(side, ec);
        LogError("%s: Failed to open file %s\n", "SerializeFileDB", fs::PathToString(side));
        return false;
    }
    try {
        HashedAutoFileWriter writer{file};
        // Goes through the hashing writer, so the network bytes are part of the checksum along
        // with the body.
        writer << CurrentChainParams().MessageStart();
        WriteBody(writer, data);
        // Written to the file directly: the digest must not be fed into itself, and the reader
        // likewise takes it past its verifier.
        file << writer.GetHash();
    } catch (const std::exception& e) {
        LogError("%s: Serialize or I/O error - %s\n", "SerializeDB", e.what());
        // Closed before the removal, since some platforms refuse to delete an open file.
        file.fclose();
        fs::remove(side);
        return false;
    }
    switch (FinishSideFile(file)) {
    case SideFileStep::None:
        break;
    case SideFileStep::Commit:
        fs::remove(side);
        LogError("%s: Failed to flush file %s\n", "SerializeFileDB", fs::PathToString(side));
        return false;
    default: {
        // The text is taken before fs::remove, which may overwrite errno.
        const std::string reason{std::strerror(errno)};
        fs::remove(side);
        LogError("Failed to close file %s after commit: %s", fs::PathToString(side), reason);
        return false;
    }
    }
    if (PlaceSideFile(path) != SideFileStep::None) {
        fs::remove(side);
        LogError("%s: Rename-into-place failed\n", "SerializeFileDB");
        return false;
    }
    return true;
}

// Fills `data` before the checksum at the end of the file can be compared. After an exception
// `data` may therefore hold partial or unverified entries, and the caller has to discard it.
template <typename Data>
void ReadFileDBImpl(const fs::path& path, Data& data)
{
    // Cleared so that a failed open cannot pick up a stale error number. If the open leaves it at
    // 0, EIO stands in, which keeps the failure from being reported as error 0.
    errno = 0;
    AutoFile file{fsbridge::fopen(path, "rb")};
    if (file.IsNull()) {
        // Only a file that is not there is "not found": the caller writes a new one over the name.
        const int error{errno != 0 ? errno : EIO};
        if (IsMissingFileError(error)) throw DbNotFoundError{};
        throw DbCannotOpenError{path, error};
    }
    HashVerifier<AutoFile> verifier{file};
    MessageStartChars magic;
    verifier >> magic;
    // Checked before the body is parsed, so a record of another network is refused without reading
    // its addresses.
    if (magic != CurrentChainParams().MessageStart()) throw std::runtime_error{"Invalid network magic number"};
    ReadBody(verifier, data);
    uint256 stored;
    // Read from the file and not through the verifier, so the verifier's hash still covers just
    // the network bytes and the body, as it did when writing.
    file >> stored;
    if (stored != verifier.GetHash()) throw std::runtime_error{"Checksum mismatch, data corrupted"};
}

fs::path PeersPath(const ArgsManager& args) { return args.GetDataDirectory(/*network=*/true) / "peers.dat"; }
} // namespace addrdb

DbCannotOpenError::DbCannotOpenError(const fs::path& path, int error)
    : std::runtime_error{"Cannot open " + fs::PathToString(path) + ": " + SystemErrorString(error)}
{
}

bool SerializeFileDB(const fs::path& path, const AddrMan& addrman) { return addrdb::SerializeFileDBImpl(path, addrman); }
bool SerializeFileDB(const fs::path& path, const std::vector<CAddress>& addresses)
{
    return addrdb::SerializeFileDBImpl(path, addresses);
}
void ReadFileDB(const fs::path& path, AddrMan& addrman) { addrdb::ReadFileDBImpl(path, addrman); }
void ReadFileDB(const fs::path& path, std::vector<CAddress>& addresses) { addrdb::ReadFileDBImpl(path, addresses); }

bool SavePeerAddresses(const ArgsManager& args, const AddrMan& addr)
{
    return SerializeFileDB(addrdb::PeersPath(args), addr);
}

util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args)
{
    // Clamped as a 64-bit value before narrowing: 5000000000 becomes the maximum instead of
    // wrapping to an unrelated 32-bit number, and -1 becomes 0.
    const int32_t check_ratio{static_cast<int32_t>(
        std::clamp<int64_t>(args.GetIntOption("-checkaddrman", DEFAULT_ADDRMAN_CONSISTENCY_CHECKS), 0,
                            MAX_ADDRMAN_CONSISTENCY_CHECKS))};
    const bool deterministic{args.IsTestOptionGiven("addrman")};
    auto addrman{std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio)};

    const auto start{std::chrono::steady_clock::now()};
    const fs::path path{addrdb::PeersPath(args)};
    // The handlers are tried in order, and the DbNotFoundError and DbCannotOpenError types also
    // match std::exception, so the general handler has to stay last.
    try {
        ReadFileDB(path, *addrman);
        LogInfo("Loaded %i addresses from peers.dat  %dms\n", addrman->CountAddresses(),
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    } catch (const DbNotFoundError&) {
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio);
        LogInfo("Creating peers.dat because the file was not found (%s)\n", common::QuotePath(fs::PathToString(path)));
        // The result is not checked: a failed save is logged by the writer, and the start goes on
        // with the empty manager in memory.
        SavePeerAddresses(args, *addrman);
    } catch (const DbCannotOpenError& e) {
        // Neither missing nor damaged: the start ends, and the file stays for the start once the cause is mended.
        return util::ResultError{bilingual_str::FromPlainText(e.what())};
    } catch (const InvalidAddrManVersionError&) {
        fs::path backup{path};
        backup += ".bak";
        // The rename comes before the new save, which would otherwise overwrite the only copy of
        // the incompatible file. If it fails, the start ends with the file still under its own
        // name.
        if (!RenameFileOver(path, backup)) {
            return util::ResultError{_("Failed to rename invalid peers.dat file. Please move or delete it and try again.")};
        }
        // The failed read worked on the previous object, so a new one is built instead of relying
        // on what that one now holds.
        addrman = std::make_unique<AddrMan>(netgroupman, deterministic, check_ratio);
        LogInfo("Creating new peers.dat because the file version was not compatible (%s). Original backed up to peers.dat.bak\n",
                common::QuotePath(fs::PathToString(path)));
        SavePeerAddresses(args, *addrman);
    } catch (const std::exception& e) {
        // Wrong network bytes, a checksum mismatch and a truncated body end here. No new file is
        // written, so the damaged one remains for inspection.
        return util::ResultError{textformat::FormatBilingual(
            _("Invalid or corrupt peers.dat (%s). If you believe this is a bug, please report it to %s. As a workaround, you can move the file (%s) out of the way (rename, move, or delete) to have a new one created on the next start."),
            e.what(), PACKAGE_BUGREPORT, common::QuotePath(fs::PathToString(path)))};
    }
    return addrman;
}

void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors)
{
    // Lives until the end of the function, so the time it logs covers the whole write.
    VNLog::Timer<std::chrono::milliseconds> timer{
        "DumpAnchors", textformat::format("Flush %d outbound block-relay-only peer addresses to anchors.dat", anchors.size()),
        VNLog::ALL, /*name_on_completion=*/true};
    SerializeFileDB(anchors_db_path, anchors);
}

// A loaded file and a damaged one both reach the removal at the end; the returns for a missing
// file and for one that cannot be opened skip it.
std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path)
{
    std::vector<CAddress> anchors;
    try {
        ReadFileDB(anchors_db_path, anchors);
        LogInfo("Loaded %i addresses from %s\n", anchors.size(),
                common::QuotePath(fs::PathToString(anchors_db_path.filename())));
    } catch (const DbNotFoundError&) {
        return {};
    } catch (const DbCannotOpenError& e) {
        // Not read, so neither known to be damaged nor used: the file stays as it is until the stop replaces it with
        // the anchors of this run.
        LogWarning("%s; the node starts without anchors, and keeps the file\n", e.what());
        return {};
    } catch (const std::exception& e) {
        LogWarning("Ignoring a damaged %s (%s)\n", common::QuotePath(fs::PathToString(anchors_db_path.filename())),
                   e.what());
        // The body is decoded before the checksum is compared, so a damaged file can leave
        // plausible entries here; none of them may be used.
        anchors.clear();
    }
    // Read once: the next start uses only the anchors this run writes at its stop.
    std::error_code ec;
    // The error_code form does not throw on a failed removal: it costs a warning, and the anchors
    // already read are still returned.
    fs::remove(anchors_db_path, ec);
    if (ec) LogWarning("Unable to remove %s: %s\n", fs::PathToString(anchors_db_path), ec.message());
    return anchors;
}

// The path is copied into both initialisers; moving it into the first would leave the second
// without its base name.
CBanDB::CBanDB(fs::path ban_list_path)
    : m_banlist_dat{addrdb::WithSuffix(ban_list_path, ".dat")}, m_banlist_json{addrdb::WithSuffix(ban_list_path, ".json")}
{
}

bool CBanDB::Write(const banmap_t& bans)
{
    std::vector<std::string> errors;
    // The side file is complete and on disk before it replaces the list: a crash or a full disk
    // while writing must not cost the bans already stored.
    if (common::SaveSettingsJson(SideFilePath(m_banlist_json), {{addrdb::BANLIST_JSON_KEY, BanMapToJson(bans)}}, errors)) {
        // The one successful exit. A failed save and a failed rename both fall through to the
        // shared tail, which logs the collected errors and removes the side file.
        if (PlaceSideFile(m_banlist_json) == SideFileStep::None) return true;
        errors.push_back(textformat::format("Unable to rename %s over %s",
                                            fs::PathToString(SideFilePath(m_banlist_json)),
                                            fs::PathToString(m_banlist_json)));
    }
    for (const std::string& err : errors) LogError("%s\n", err);
    std::error_code ec;
    fs::remove(SideFilePath(m_banlist_json), ec);
    return false;
}

bool CBanDB::Read(banmap_t& bans, int* open_error)
{
    // Set before the first return, so a missing list yields false with 0, which the caller can
    // tell from a list that could not be opened.
    if (open_error) *open_error = 0;
    if (fs::exists(m_banlist_dat)) {
        LogInfo("banlist.dat ignored because it can only be read by older versions of Orrindel. Remove %s to silence this warning.\n",
                common::QuotePath(fs::PathToString(m_banlist_dat)));
    }
    // A list whose presence the system will not tell is read, and its open says why.
    std::error_code ec;
    if (!fs::exists(m_banlist_json, ec) && !ec) return false;

    std::map<std::string, common::SettingsValue> settings;
    std::vector<std::string> errors;
    if (!common::LoadSettingsJson(m_banlist_json, settings, errors, open_error)) {
        for (const std::string& err : errors) {
            LogInfo("Cannot load banlist %s: %s\n", fs::PathToString(m_banlist_json), err);
        }
        return false;
    }
    try {
        const auto it{settings.find(addrdb::BANLIST_JSON_KEY)};
        // Without the key the null value is passed on, so BanMapFromJson decides what that means
        // and the end iterator is never dereferenced.
        BanMapFromJson(it == settings.end() ? g_null_json_value : it->second, bans);
    } catch (const std::runtime_error& e) {
        LogInfo("Cannot parse banlist %s: %s\n", fs::PathToString(m_banlist_json), e.what());
        return false;
    }
    return true;
}
