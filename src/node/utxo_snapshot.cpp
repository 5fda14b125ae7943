#include <node/utxo_snapshot.h>

#include <chainparamsbase.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/file_failure.h>
#include <textformat.h>
#include <txdb.h>
#include <util/check.h>
#include <validation.h>

#include <cerrno>
#include <cstdio>
#include <ios>
#include <mutex>
#include <string>

namespace node {

const fs::path SNAPSHOT_BLOCKHASH_FILENAME{"base_blockhash"};

void SnapshotMetadata::CheckMagic(const std::array<uint8_t, SNAPSHOT_MAGIC_BYTES.size()>& magic) const
{
    if (magic != SNAPSHOT_MAGIC_BYTES) {
        throw std::ios_base::failure("Invalid UTXO set snapshot magic bytes. Please check if this is indeed a "
                                     "snapshot file or if you are using an outdated snapshot format.");
    }
}

void SnapshotMetadata::CheckVersion(uint16_t version) const
{
    if (!m_supported_versions.contains(version)) {
        throw std::ios_base::failure(
            textformat::format("Version of snapshot %s does not match any of the supported versions.", version));
    }
}

void SnapshotMetadata::CheckNetwork(const MessageStartChars& network_magic) const
{
    if (network_magic == m_network_magic) return;
    const std::optional<NetworkType> snapshot_network{NetworkForMessageStart(network_magic)};
    if (!snapshot_network) {
        throw std::ios_base::failure("This snapshot has been created for an unrecognized network. This could be a "
                                     "custom signet, a new testnet or possibly caused by data corruption.");
    }
    // A node on a custom signet has a magic that no built-in network shares; it still gets a message instead of
    // a lookup of a network that is not there.
    const std::optional<NetworkType> node_network{NetworkForMessageStart(m_network_magic)};
    throw std::ios_base::failure(textformat::format(
        "The network of the snapshot (%s) does not match the network of this node (%s).",
        ChainTypeName(*snapshot_network), node_network ? ChainTypeName(*node_network) : std::string{"unknown"}));
}

std::optional<fs::path> FindSnapshotChainstateDir(const fs::path& data_dir)
{
    const fs::path snapshot_dir{data_dir / fs::PathFromString(textformat::format("chainstate%s", SNAPSHOT_CHAINSTATE_SUFFIX))};
    std::error_code ec;
    if (fs::symlink_status(snapshot_dir, ec).type() != fs::file_type::not_found && !ec) return snapshot_dir;
    return std::nullopt;
}

bool WriteSnapshotBaseBlockhash(const fs::path& chaindir, const uint256& base_blockhash)
{
    const fs::path target{chaindir / SNAPSHOT_BLOCKHASH_FILENAME};
    AutoFile file{fsbridge::fopen(target, "wb")};
    if (file.IsNull()) {
        LogError("[snapshot] failed to open base blockhash file for writing: %s", fs::PathToString(target));
        return false;
    }
    file << base_blockhash;
    // Made durable before the snapshot chainstate is installed: a start-up after a crash must not find the
    // directory with an empty or partial file, which it could not read.
    if (!file.Commit() || file.fclose() != 0) {
        LogError("[snapshot] failed to close base blockhash file %s after writing", fs::PathToString(target));
        return false;
    }
    return true;
}

bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate)
{
    std::lock_guard lock{cs_main};
    const uint256& base_blockhash{*Assert(snapshot_chainstate.m_from_snapshot_blockhash)};
    const fs::path chaindir{*Assert(snapshot_chainstate.CoinsDB().StoragePath())};
    return WriteSnapshotBaseBlockhash(chaindir, base_blockhash);
}

std::optional<uint256> ReadSnapshotBaseBlockhash(const fs::path& chaindir)
{
    // Only what is not there is missing: a directory or file there that the system will not let the node open is
    // not a chainstate without a snapshot, which the start would then run without (and a rebuild remove).
    const auto missing{[](const fs::path& path) {
        std::error_code ec;
        if (fs::exists(path, ec)) return false;
        if (ec && FailureOfOpen(ec.value()) == FileFailure::CANNOT_OPEN) throw FileOpenError{path, ec.value()};
        return true;
    }};
    if (missing(chaindir)) {
        LogWarning("[snapshot] cannot read base blockhash: no chainstate dir exists at path %s",
                   fs::PathToString(chaindir));
        return std::nullopt;
    }
    const fs::path source{chaindir / SNAPSHOT_BLOCKHASH_FILENAME};
    if (missing(source)) {
        LogWarning("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path %s. "
                   "Try deleting %s and calling loadtxoutset again?",
                   fs::PathToString(chaindir), fs::PathToString(source));
        return std::nullopt;
    }
    errno = 0;
    AutoFile file{fsbridge::fopen(source, "rb")};
    if (file.IsNull()) {
        const int error{errno != 0 ? errno : EIO};
        if (FailureOfOpen(error) == FileFailure::CANNOT_OPEN) throw FileOpenError{source, error};
        LogWarning("[snapshot] failed to open base blockhash file for reading: %s", fs::PathToString(source));
        return std::nullopt;
    }
    uint256 base_blockhash;
    file >> base_blockhash;

    const int64_t position{file.tell()};
    file.seek(0, SEEK_END);
    if (file.tell() > position) {
        LogWarning("[snapshot] unexpected trailing data in %s", fs::PathToString(source));
    }
    return base_blockhash;
}

} // namespace node
