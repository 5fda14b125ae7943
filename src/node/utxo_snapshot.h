// The UTXO snapshot file (its metadata and its coin groups) and the files of a snapshot chainstate on disk.

#ifndef ORRINDEL_NODE_UTXO_SNAPSHOT_H
#define ORRINDEL_NODE_UTXO_SNAPSHOT_H

#include <coins.h>
#include <kernel/chainparams.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <util/fs.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

class Chainstate;

namespace node {

/** The first five bytes of every snapshot file: "utxo" and 0xff. */
inline constexpr std::array<uint8_t, 5> SNAPSHOT_MAGIC_BYTES{'u', 't', 'x', 'o', 0xff};

/** The version this node writes, and the only one it reads. */
inline constexpr uint16_t SNAPSHOT_VERSION{2};

/** Bytes of the metadata at the head of a snapshot file: magic 5, version 2, network magic 4, base hash 32,
 *  coin count 8. */
inline constexpr size_t SNAPSHOT_METADATA_SIZE{51};

/**
 * The head of a UTXO snapshot file: which block's unspent outputs it holds and how many coins follow. The network
 * magic and the supported versions are set at construction (the reader's expectations, the writer's values); the
 * base block hash and coin count are read or written. Coin groups follow it in the file (WriteSnapshotCoinGroup).
 * A plain value.
 */
class SnapshotMetadata
{
public:
    uint256 m_base_blockhash;
    uint64_t m_coins_count{0};

    SnapshotMetadata(const MessageStartChars& network_magic, std::set<uint16_t> supported_versions = {SNAPSHOT_VERSION})
        : m_network_magic{network_magic}, m_supported_versions{std::move(supported_versions)}
    {
    }
    SnapshotMetadata(const MessageStartChars& network_magic, const uint256& base_blockhash, uint64_t coins_count)
        : m_base_blockhash{base_blockhash}, m_coins_count{coins_count}, m_network_magic{network_magic},
          m_supported_versions{SNAPSHOT_VERSION}
    {
    }

    const MessageStartChars& NetworkMagic() const { return m_network_magic; }

    /** The 51-byte metadata in version SNAPSHOT_VERSION with this object's network magic. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << SNAPSHOT_MAGIC_BYTES << SNAPSHOT_VERSION << m_network_magic << m_base_blockhash << m_coins_count;
    }

    /**
     * Reads the metadata and refuses, with a stream failure (std::ios_base::failure) carrying the reason, a file
     * without the magic bytes, of a version outside the supported set, or of another network; a short input
     * fails with the stream's own end-of-file failure. The fields that are read stop at the first refusal.
     */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::array<uint8_t, SNAPSHOT_MAGIC_BYTES.size()> magic;
        s >> magic;
        CheckMagic(magic);
        uint16_t version;
        s >> version;
        CheckVersion(version);
        MessageStartChars network_magic;
        s >> network_magic;
        CheckNetwork(network_magic);
        s >> m_base_blockhash >> m_coins_count;
    }

    /** Unserialize from a file positioned at its start; leaves it positioned after the metadata. */
    void ReadFrom(AutoFile& file) { Unserialize(file); }

private:
    void CheckMagic(const std::array<uint8_t, SNAPSHOT_MAGIC_BYTES.size()>& magic) const;
    void CheckVersion(uint16_t version) const;
    void CheckNetwork(const MessageStartChars& network_magic) const;

    MessageStartChars m_network_magic;
    std::set<uint16_t> m_supported_versions;
};

/** One transaction's unspent outputs as the snapshot stores them: (output index, coin), ascending index. */
using SnapshotCoinGroup = std::vector<std::pair<uint32_t, Coin>>;

/**
 * Writes one coin group: the 32 bytes of txid, the CompactSize number of coins, then per coin the CompactSize
 * output index and the coin record (VarInt of height * 2 + coinbase flag, VarInt of the packed amount, the packed
 * script). Adds the number of coins written to `written`. Every coin must be unspent. Stream failures propagate.
 */
template <typename Stream>
void WriteSnapshotCoinGroup(Stream& s, const uint256& txid, const SnapshotCoinGroup& coins, uint64_t& written)
{
    s << txid;
    WriteCompactSize(s, coins.size());
    for (const auto& [index, coin] : coins) {
        WriteCompactSize(s, index);
        s << coin;
        ++written;
    }
}

/** The name of the base block hash file inside a snapshot chainstate directory: "base_blockhash". */
extern const fs::path SNAPSHOT_BLOCKHASH_FILENAME;

/** What a snapshot chainstate appends to the name of its coins database directory. */
inline constexpr std::string_view SNAPSHOT_CHAINSTATE_SUFFIX{"_snapshot"};

/** The snapshot chainstate directory under data_dir ("chainstate_snapshot") when an entry of that name exists
 *  (of any kind), else nothing. */
std::optional<fs::path> FindSnapshotChainstateDir(const fs::path& data_dir);

/**
 * Writes (creating or truncating) chaindir/base_blockhash with the 32 bytes of base_blockhash. False, after an
 * error line, when the file cannot be opened or closed; a failed write throws the stream failure.
 */
bool WriteSnapshotBaseBlockhash(const fs::path& chaindir, const uint256& base_blockhash);

/**
 * The same for a snapshot chainstate: its base block hash into its coins database directory. The chainstate must
 * have a base block hash and an on-disk coins database. The caller holds cs_main.
 */
bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate);

/**
 * The base block hash stored in chaindir/base_blockhash. Nothing, after a warning line, when the directory or the
 * file is missing; a directory or file that is there and cannot be opened (a permission, no descriptor left) throws
 * FileOpenError ("Cannot open <path>: <the system's reason>"), a file shorter than 32 bytes the stream's end-of-file
 * failure. Bytes after the first 32 are ignored with a warning.
 */
std::optional<uint256> ReadSnapshotBaseBlockhash(const fs::path& chaindir);

} // namespace node

#endif // ORRINDEL_NODE_UTXO_SNAPSHOT_H
