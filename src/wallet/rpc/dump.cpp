// "dumpwallet", "importwallet", "dumpprivkey" and "dumpmasterprivkey" over the legacy key store.
//
// The dump is formatted whole in wiped memory while the wallet and key-store locks keep the store still, and only
// then written, to a file created exclusively for the owner alone: a dump holds every private key, so it never
// lands on an existing file, never takes looser permissions from the umask, and never stays behind half-written
// (a failed write or close removes it and fails the command). No log line carries a private key.

#include <wallet/rpc/dump.h>

#include <clientversion.h>
#include <common/url.h>
#include <crypto/hex_base.h>
#include <interfaces/chain.h>
#include <json/json_value.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <support/allocators/zeroafterfree.h>
#include <textformat.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;

/** The dump text: every buffer it gives back is wiped. Not locked memory, whose single allocations are too small for
 *  a large wallet's dump. */
using DumpText = std::basic_string<char, std::char_traits<char>, zero_after_free_allocator<char>>;

const char* const LEGACY_ONLY_NOTE{"Note: This command is only compatible with legacy wallets.\n"};

/** The outcome of writing a new dump file. */
enum class DumpWriteResult { Written, Exists, CannotCreate, WriteFailed };

/**
 * Creates path exclusively with mode 0600 and writes text into it. Anything already at the path (a dangling link
 * included) is Exists and left alone; a failed write, mode change or close removes the new file.
 */
DumpWriteResult WriteNewOwnerOnlyFile(const fs::path& path, const DumpText& text)
{
    // O_EXCL makes the existence check and the creation one step, so a file that appears after the
    // caller's own check is reported as Exists and not overwritten. O_CLOEXEC keeps the descriptor
    // from being inherited by a program the process starts.
    const int fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (fd < 0) return errno == EEXIST ? DumpWriteResult::Exists : DumpWriteResult::CannotCreate;
    bool ok{::fchmod(fd, S_IRUSR | S_IWUSR) == 0}; // the umask could only have taken bits away; be exact
    // One write may take only part of the text. If 4096 of 10000 bytes were taken, the next round
    // starts at offset 4096 with 5904 left. An empty text skips the loop and leaves an empty file.
    for (size_t done{0}; ok && done < text.size();) {
        const ssize_t put{::write(fd, text.data() + done, text.size() - done)};
        if (put < 0) {
            // A signal interrupted the call before any byte was written, so the same range is
            // tried again with done unchanged.
            if (errno == EINTR) continue;
            ok = false;
        } else {
            done += static_cast<size_t>(put);
        }
    }
    // A close can report a write the file system deferred; fsync first so that such a failure is seen here.
    if (ok && ::fsync(fd) != 0) ok = false;
    // Runs after a failure too, so the descriptor is released on every path past the open.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        std::error_code ec;
        // The overload with an error code does not throw, so a removal that fails as well still
        // ends in WriteFailed, the outcome the caller turns into an error.
        fs::remove(path, ec);
        return DumpWriteResult::WriteFailed;
    }
    return DumpWriteResult::Written;
}

/** The BIP 32 master key of the seed key's secret bytes, as text. */
std::string MasterKeyText(const CKey& seed)
{
    // The seed key's 32 secret bytes are used as the BIP 32 seed, not as the master key itself.
    // The key must be valid, which both callers ensure by asking only after GetKey has succeeded.
    ExtPrivKey master;
    master.SetFromSeed(std::span<const unsigned char>{seed.begin(), seed.size()});
    return EncodeExtendedKey(master);
}

/** The address text and the escaped label of a key line: the labelled destinations of the key, else the default
 *  address type's destination (none for the ML-DSA types, whose text is then empty). */
void KeyAddressAndLabel(const CWallet& wallet, const CPubKey& pubkey, std::string& addresses,
                        std::optional<std::string>& label)
{
    // One public key can have several address forms. Those with a label are joined by commas, but
    // a key line has room for a single label, so the last one found is kept: with two labelled
    // forms the text is "first,second" and the label is that of the second.
    for (const CTxDestination& dest : AllDestinationsForPubKey(pubkey)) {
        const AddressBookEntry* entry{wallet.LookupAddressBookEntry(dest)};
        // An entry without a label does not count, so such a key falls through to the default
        // address and gets one of the marker words in the dump.
        if (entry == nullptr || !entry->m_label) continue;
        if (!addresses.empty()) addresses += ",";
        addresses += EncodeAddress(dest);
        label = *entry->m_label;
    }
    // Testing the optional and not its text matters: an empty label is still a label, and its key
    // must be written as "label=" and not as change.
    if (label) return;
    const CTxDestination fallback{DestinationForPubKey(pubkey, wallet.m_default_address_type)};
    if (IsValidDestination(fallback)) addresses = EncodeAddress(fallback);
}

/** The whole dump text, from the header to the end marker. The caller holds the wallet and key-store locks. */
DumpText FormatDump(const CWallet& wallet, const LegacyScriptPubKeyMan& spk_man,
                        const std::map<CKeyID, int64_t>& birth_times, int32_t block_height, const uint256& block_hash,
                        int64_t block_time)
{
    DumpText out;
    // Reserving about 200 bytes a key up front keeps the buffer, which fills with private keys,
    // from being reallocated and copied again and again as it grows.
    out.reserve(1024 + 200 * birth_times.size());
    const auto put{[&out](std::string_view text) { out.append(text.data(), text.size()); }};
    put(textformat::format("# Wallet dump created by %s %s\n", PACKAGE_NAME, FullVersionString()));
    put(textformat::format("# * Created on %s\n", FormatUtcDateTime(GetTimeSeconds())));
    put(textformat::format("# * Best block at time of backup was %i (%s),\n", block_height, block_hash.ToString()));
    put(textformat::format("#   mined on %s\n", FormatUtcDateTime(block_time)));
    put("\n");

    const HDChainState chain{spk_man.ActiveHDChain()};
    // The master key line is written only for a wallet that has a seed whose secret can be read.
    // It starts with '#', so ReadDumpLine skips it and an import does not restore the HD chain
    // from it.
    if (!chain.seed_id.IsNull()) {
        CKey seed;
        if (spk_man.GetKey(chain.seed_id, seed)) {
            put("# extended private masterkey: ");
            put(MasterKeyText(seed));
            put("\n\n");
        }
    }

    std::vector<std::pair<int64_t, CKeyID>> order;
    order.reserve(birth_times.size());
    // Time comes first in the pair, so sorting puts the oldest key first and settles equal times
    // by key id. Keys born at 200 and 100 are written as 100, then 200, and the same store yields
    // the same order each time.
    for (const auto& [keyid, time] : birth_times) order.emplace_back(time, keyid);
    std::sort(order.begin(), order.end());
    for (const auto& [time, keyid] : order) {
        CKey key;
        // The birth times can name keys whose secret the store does not hand out. They have no
        // line in the dump, since a line starts with the secret.
        if (!spk_man.GetKey(keyid, key)) continue;
        CPubKey pubkey;
        // A public key the store does not list is derived from the secret, so the line still gets
        // its address.
        if (!spk_man.GetPubKeyById(keyid, pubkey)) pubkey = key.ComputePubKey();
        const KeyOriginMetadata meta{spk_man.KeyMetadataById(keyid).value_or(KeyOriginMetadata{})};
        std::string addresses;
        std::optional<std::string> label;
        KeyAddressAndLabel(wallet, pubkey, addresses, label);

        put(EncodeWifSecret(key));
        put(" ");
        put(FormatUtcDateTime(time));
        put(" ");
        // Exactly one marker is written, and the first match wins. A labelled key is written with
        // its label even if it is also the active seed, and "change=1" is what remains when
        // nothing else applies.
        if (label) {
            put("label=");
            // Escaped because fields are separated by single spaces: a raw space in the label
            // would cut it short when the line is read back.
            put(EscapeDumpLabel(*label));
        } else if (keyid == chain.seed_id) {
            put("hdseed=1");
        } else if (spk_man.IsPoolKey(keyid)) {
            put("reserve=1");
        } else if (meta.hdKeypath == "s") {
            // The path "s" marks a seed. The active one was caught above, so this is a seed the
            // wallet no longer derives from.
            put("inactivehdseed=1");
        } else {
            put("change=1");
        }
        if (meta.has_key_origin) {
            put(" hdkeypath=");
            put(FormatKeyPathWithRoot(meta.origin.path, /*apostrophe=*/true));
            // The seed id tells which seed a derived key came from. It is left out when none is
            // recorded, and for a seed key whose recorded seed is itself, where it would say
            // nothing new.
            if (!meta.chain_seed_id.IsNull() && !(meta.hdKeypath == "s" && meta.chain_seed_id == keyid)) {
                put(" hdseedid=");
                put(meta.chain_seed_id.GetHex());
            }
        }
        // From here on the line is a comment to the importer, which stops at the '#' field. The
        // address is there for the human reader.
        put(" # addr=");
        put(addresses);
        put("\n");
    }
    put("\n");

    for (const ScriptId& id : spk_man.ListScriptIds()) {
        CScript script;
        if (!spk_man.GetCScriptById(id, script)) continue;
        const std::optional<int64_t> created{spk_man.ScriptCreationTime(id)};
        // A script of unknown age gets the time "0". The line begins with hex where a key line
        // begins with a secret, and that is how ReadDumpLine tells the two apart.
        put(textformat::format("%s %s script=1 # addr=%s\n", EncodeHex(script),
                               created ? FormatUtcDateTime(*created) : std::string{"0"},
                               EncodeAddress(ScriptHash{id})));
    }
    put("\n# End of dump\n");
    return out;
}

/** One key line of a dump being imported. */
struct DumpKeyEntry {
    CKey key;
    int64_t time{0};
    // Stays true unless the line says "change=1" or "reserve=1". A key with no label field
    // therefore still enters the address book, under the empty label.
    bool has_label{true};
    std::string label;
};

/** One script line of a dump being imported. */
struct DumpScriptEntry {
    CScript script;
    // Zero stands for an unknown time.
    int64_t time{0};
};

/** Reads one line of a dump into the key or script entries, lowering the earliest time. */
void ReadDumpLine(const std::string& line, std::vector<DumpKeyEntry>& keys, std::vector<DumpScriptEntry>& scripts,
                  int64_t& earliest)
{
    // The header, the master key line and the end marker all start with '#' and are passed over
    // here, as are the blank lines between the sections.
    if (line.empty() || line[0] == '#') return;
    const std::vector<std::string> fields{util::SplitString(line, " ")};
    if (fields.size() < 2) return;
    // The first field decides the kind of line. If it does not decode to a valid key it is tried
    // as hex, and a line that is neither is dropped without an error.
    CKey key{DecodeWifSecret(fields[0])};
    if (key.IsValid()) {
        DumpKeyEntry entry{std::move(key), ParseUtcDateTime(fields[1]).value_or(0), true, {}};
        // Fields 0 and 1 are the secret and the time, so the markers start at 2. The loop ends at
        // the comment field, which keeps the address text from being taken for a marker. A '#'
        // inside a label does not stop it, because that field starts with "label=".
        for (size_t i{2}; i < fields.size(); ++i) {
            const std::string& field{fields[i]};
            if (field.starts_with('#')) break;
            if (field == "change=1" || field == "reserve=1") {
                entry.has_label = false;
            } else if (field.starts_with("label=")) {
                // Six is the length of "label=". Percent decoding reverses EscapeDumpLabel, so
                // "label=a%20b" gives the label "a b".
                entry.label = PercentDecode(std::string_view{field}.substr(6));
                entry.has_label = true;
            }
        }
        // A key time that cannot be parsed is 0 and pulls the earliest time down to 0, so the
        // rescan reaches back as far as it can instead of missing old payments.
        earliest = std::min(earliest, entry.time);
        keys.push_back(std::move(entry));
    } else if (IsHexString(fields[0])) {
        const std::vector<uint8_t> bytes{ParseHexBytes(fields[0])};
        const int64_t time{ParseUtcDateTime(fields[1]).value_or(0)};
        // Unlike for keys, an unknown time is ignored here. Otherwise one script line with the
        // time "0" would force a scan from the beginning.
        if (time > 0) earliest = std::min(earliest, time);
        scripts.push_back({CScript{std::span<const uint8_t>{bytes}}, time});
    }
}

/** Puts the address book entries an import labelled back as they were before it, newest first. The caller holds
 *  the wallet lock. */
void ForgetImportedLabels(CWallet& wallet,
                          const std::vector<std::pair<CTxDestination, std::optional<AddressBookEntry>>>& labelled)
{
    // Without this, an import that labelled nothing would still announce a label change below.
    if (labelled.empty()) return;
    // The order matters when one destination was labelled twice. If the first import found no
    // entry and the second found the entry made by the first, going backwards restores that entry
    // and then erases it, which is the state before the import.
    for (auto it{labelled.rbegin()}; it != labelled.rend(); ++it) {
        const auto& [dest, before] = *it;
        if (before) {
            // Only memory is put right here. The database side is covered by the aborted
            // transaction or, without one, by the write having failed. The notification tells
            // listeners to show the old label again.
            wallet.m_address_book[dest] = *before;
            const AddressPurpose purpose{before->m_purpose.value_or(AddressPurpose::RECEIVE)};
            wallet.NotifyAddressBookEntryChanged(dest, before->m_label.value_or(""),
                                                 wallet.DestinationOwnership(dest) != ISMINE_NO, purpose,
                                                 CT_UPDATED);
        } else {
            wallet.m_address_book.erase(dest);
            wallet.NotifyAddressBookEntryChanged(dest, "", /*is_mine=*/false, AddressPurpose::SEND, CT_DELETED);
        }
    }
    wallet.OnAddressLabelsChanged();
}

} // namespace

// Writes each byte that is a control character, a space, a percent sign or outside ASCII as '%'
// and two hex digits. "a b%" becomes "a%20b%25". Escaping the percent sign itself is what makes
// the result reversible.
std::string EscapeDumpLabel(std::string_view label)
{
    static constexpr char HEX[]{"0123456789abcdef"};
    std::string out;
    out.reserve(label.size());
    for (const char c : label) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the first comparison
        // for the wrong reason, and the shift below would index outside the digit table.
        const auto byte{static_cast<unsigned char>(c)};
        if (byte <= 0x20 || byte == '%' || byte >= 0x80) {
            out += '%';
            // High half first: the space, 0x20, gives digit 2 and then digit 0.
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Gathers everything the header needs, formats the text under both locks and writes the file as
// the last step that can fail. The reply carries only the path, while the keys go to the file on
// the server.
RPCHelpMan dumpwallet()
{
    return RPCHelpMan{
        "dumpwallet",
        std::string{"\nDumps all wallet keys in a human-readable format to a server-side file. This does not allow "
                    "overwriting existing files.\nImported scripts are included in the dumpfile, but corresponding "
                    "BIP173 addresses, etc. may not be added automatically by importwallet.\nNote that if your "
                    "wallet contains keys which are not derived from your HD seed (e.g. imported keys), these are "
                    "not covered by\nonly backing up the seed itself, and must be backed up too (e.g. ensure you "
                    "back up the whole dumpfile).\n"} +
            LEGACY_ONLY_NOTE,
        {
            {"filename", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The filename with path (absolute path recommended)"},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::String, "filename", "The filename with full absolute path"},
                  }},
        RpcExampleCli("dumpwallet", "\"test\"") + RpcExampleCurl("dumpwallet", "\"test\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            EnsureNotWalletRestricted(request);
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const LegacyScriptPubKeyMan& spk_man{RequireLegacySPKMView(*wallet)};
            wallet->WaitUntilChainSynced();
            std::lock_guard wallet_lock{wallet->m_wallet_mutex};
            RequireUnlockedWallet(*wallet);

            // A relative name is resolved against the working directory of the server process, not
            // of the caller, so the full path is what gets used and reported.
            const fs::path path{fs::absolute(fs::PathFromString(request.params[0].get_str()))};
            // Shared by the check below and by the write, so that both ways of meeting an existing
            // file give the same message.
            const auto exists_error{[&path] {
                return MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                        fs::PathToString(path) +
                                            " already exists. If you are sure this is what you want, move it out of "
                                            "the way first");
            }};
            std::error_code ec;
            // An early answer that saves formatting the dump for nothing. symlink_status does not
            // follow links, so a dangling link counts as existing. The exclusive creation later
            // has the final word, and a status error of another kind is left for it to report.
            if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) throw exists_error();

            // Everything that can fail without touching the disk comes first, so that no empty file is left.
            std::map<CKeyID, int64_t> birth_times;
            wallet->GetKeyBirthTimes(birth_times);
            const uint256 block_hash{wallet->GetLastBlockHash()};
            int64_t block_time{0};
            CHECK_NONFATAL(wallet->chain().findBlock(block_hash, interfaces::FoundBlock().time(block_time)));
            const int32_t block_height{wallet->GetLastBlockHeight()};

            // Taken after the wallet mutex, the same order as in dumpprivkey and
            // dumpmasterprivkey. Code that takes both must keep to it, since the opposite order in
            // another thread could deadlock.
            const auto store_lock{spk_man.LockKeyStore()};
            const DumpText text{FormatDump(*wallet, spk_man, birth_times, block_height, block_hash, block_time)};
            switch (WriteNewOwnerOnlyFile(path, text)) {
            case DumpWriteResult::Written:
                break;
            case DumpWriteResult::Exists:
                throw exists_error();
            case DumpWriteResult::CannotCreate:
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Cannot open wallet dump file");
            case DumpWriteResult::WriteFailed:
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Error writing wallet dump file");
            }
            JsonValue result{JsonValue::Object};
            result.AppendMember("filename", fs::PathToString(path));
            return result;
        },
    };
}

// Runs in stages: read the whole file into memory, refuse what cannot be imported, store keys and
// then scripts, and rescan from the earliest time seen. The refusals come before the first key or
// script is stored.
RPCHelpMan importwallet()
{
    return RPCHelpMan{
        "importwallet",
        std::string{"\nImports keys from a wallet dump file (see dumpwallet). Requires a new wallet backup to "
                    "include imported keys.\nNote: Blockchain and Mempool will be rescanned after a successful "
                    "import. Use \"getwalletinfo\" to query the scanning progress.\n"} +
            LEGACY_ONLY_NOTE,
        {
            {"filename", RPCArg::Type::STR, RPCArg::Optional::NO, "The wallet file"},
        },
        RPCResult{Kind::None, "", ""},
        "\nDump the wallet\n" + RpcExampleCli("dumpwallet", "\"test\"") + "\nImport the wallet\n" +
            RpcExampleCli("importwallet", "\"test\"") + "\nImport using the json rpc call\n" +
            RpcExampleCurl("importwallet", "\"test\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            EnsureNotWalletRestricted(request);
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            LegacyScriptPubKeyMan& spk_man{RequireLegacySPKM(*wallet, /*also_create=*/true)};

            WalletRescanReserver reserver{*wallet};
            // The reservation is taken before the file is opened and lasts until the handler
            // returns, so no other rescan can get in between the import and the one it needs.
            if (!reserver.TryReserve()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            interfaces::Chain& chain{wallet->chain()};
            // Declared outside the locked block because the rescan uses it after the wallet mutex
            // has been released. It starts as the time of the wallet's last block and is only
            // lowered from there.
            int64_t earliest{0};
            // Single failures are collected here and reported at the very end, so that one bad
            // record does not stop the others from being imported and scanned for.
            bool failed{false};
            {
                std::lock_guard wallet_lock{wallet->m_wallet_mutex};
                RequireUnlockedWallet(*wallet);

                // Opening at the end lets tellg give the file size for the progress display; the
                // position is set back before reading.
                std::ifstream file{fs::PathFromString(request.params[0].get_str()), std::ios::in | std::ios::ate};
                if (!file.is_open()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Cannot open wallet dump file");
                }
                CHECK_NONFATAL(
                    chain.findBlock(wallet->GetLastBlockHash(), interfaces::FoundBlock().time(earliest)));

                // At least 1, since the size is a divisor below and an empty file, or a failed
                // tellg returning -1, must not break the percentage.
                const int64_t size{std::max<int64_t>(1, static_cast<int64_t>(file.tellg()))};
                file.seekg(0, std::ios::beg);
                chain.reportProgress(textformat::format("%s %s", wallet->DisplayLabel(), "Importing…"), 0, false);
                std::vector<DumpKeyEntry> keys;
                std::vector<DumpScriptEntry> scripts;
                std::string line;
                while (file.good()) {
                    const int64_t position{static_cast<int64_t>(file.tellg())};
                    // Reading fills the first half of the progress bar, from 1 to 50. At byte 250
                    // of 1000 it shows 25, and from the middle of the file on it stays at 50.
                    chain.reportProgress("", std::max(1, std::min(50, static_cast<int>(100.0 * position / size))),
                                         false);
                    std::getline(file, line);
                    ReadDumpLine(line, keys, scripts, earliest);
                }
                file.close();

                if (chain.hasPrunedBlocks()) {
                    int32_t height{0};
                    // The rescan needs each block from the window before the earliest key time up
                    // to the wallet's last block. If pruning has removed some of them, the import
                    // is refused now, while nothing has been stored. If no block is that recent
                    // there is nothing to check.
                    const bool found{chain.findEarliestBlockAtTimeAndHeight(
                        earliest - TIMESTAMP_WINDOW, 0, interfaces::FoundBlock().height(height))};
                    if (found && !chain.hasBlockRange(wallet->GetLastBlockHash(), height)) {
                        throw MakeJSONRPCError(
                            JSONRPCErrorCode::WalletError,
                            textformat::format("Pruned blocks from height %d required to import keys. Use RPC call "
                                               "getblockchaininfo to determine your pruned height.",
                                               height));
                    }
                }
                // Only keys are refused: a dump that holds nothing but scripts can still go into a
                // wallet without private keys.
                if (!keys.empty() && wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                    chain.reportProgress("", 100, false);
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                           "Importing wallets is disabled when private keys are disabled");
                }

                try {
                    HoldBestBlockForImport(*wallet, reserver, earliest);
                } catch (const JsonValue&) {
                    // The progress shown since the dump was read ends with the refusal.
                    chain.reportProgress("", 100, false);
                    throw;
                }
                // May be zero for a dump without records, but the division happens only inside
                // progress, which the two loops call, and these do not run then.
                const double total{static_cast<double>(keys.size() + scripts.size())};
                size_t counter{0};
                const auto progress{[&] {
                    chain.reportProgress(
                        "", std::max(50, std::min(75, static_cast<int>(counter / total * 100) + 50)), false);
                }};
                // Every record of the import goes into one database transaction: a commit, with its sync to disk,
                // per key made a large dump take minutes. A key or script whose write fails is still reported and
                // skipped on its own; should the commit itself fail, nothing was stored, so memory forgets the
                // whole import again and the import fails.
                WalletBatch batch{wallet->GetWalletDatabase()};
                // False means that each record is written on its own. There is then nothing to
                // roll back as a whole, so the journal is not passed on and the list of labels is
                // not kept.
                const bool in_txn{batch.BeginTxn()};
                LegacyScriptPubKeyMan::ImportJournal journal;
                std::vector<std::pair<CTxDestination, std::optional<AddressBookEntry>>> labelled;
                bool abandoned{false};
                // Nothing of the import reaches the file: memory forgets it all again.
                const auto abandon{[&] {
                    // The pending records are dropped first, then memory is brought back in line:
                    // keys and scripts from the journal, labels from the saved entries. The flag
                    // keeps a later finish from committing.
                    batch.AbortTxn();
                    spk_man.ForgetImport(journal);
                    ForgetImportedLabels(*wallet, labelled);
                    abandoned = true;
                }};
                // Also when an error ends the import: what was added before it stays, so it must be stored.
                const auto finish{[&] {
                    // An import already undone has nothing left to commit. This is the path of a
                    // failed label write, whose error passes through the catch block below and
                    // calls finish again.
                    if (abandoned) return false;
                    if (!in_txn || batch.CommitTxn()) return true;
                    wallet->WalletLogPrintf("Error committing the imported keys and scripts; none was stored\n");
                    abandon();
                    return false;
                }};
                try {
                    for (const DumpKeyEntry& entry : keys) {
                        progress();
                        // Derived from the secret and not taken from the file, so the address
                        // comment of a dump line has no influence on what is imported.
                        const CPubKey pubkey{entry.key.ComputePubKey()};
                        CHECK_NONFATAL(entry.key.MatchesPubKey(pubkey));
                        const CKeyID keyid{pubkey.GetID()};
                        const std::string address{EncodeAddress(PKHash{keyid})};
                        wallet->WalletLogPrintf("Importing %s...\n", address);
                        if (!spk_man.ImportCheckedPrivKey(batch, entry.key, pubkey, entry.time,
                                                          in_txn ? &journal : nullptr)) {
                            // The log names the address and not the secret. The key is skipped
                            // together with its label, and the rest of the dump continues.
                            wallet->WalletLogPrintf("Error importing key for %s\n", address);
                            failed = true;
                            continue;
                        }
                        if (entry.has_label) {
                            // The label goes to the key-hash address, whichever address form the
                            // dump listed in its comment.
                            const CTxDestination dest{PKHash{keyid}};
                            const AddressBookEntry* before{wallet->LookupAddressBookEntry(dest, /*allow_change=*/true)};
                            // Saved before the store is called, because the store changes memory
                            // even when its write fails. An empty optional records that there was
                            // no entry, so undoing means erasing it.
                            labelled.emplace_back(dest, before ? std::optional{*before} : std::nullopt);
                            if (!wallet->StoreAddressBookEntryWithDB(batch, dest, entry.label,
                                                                     AddressPurpose::RECEIVE)) {
                                // The store has changed memory already. Inside the transaction nothing is stored
                                // once a write failed; without one, only this label is missing from the file.
                                wallet->WalletLogPrintf("Error writing the label of %s\n", address);
                                if (in_txn) {
                                    abandon();
                                } else {
                                    ForgetImportedLabels(*wallet, {labelled.back()});
                                }
                                chain.reportProgress("", 100, false);
                                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, CWallet::ADDRESS_BOOK_WRITE_ERROR);
                            }
                            // Without a transaction this label is already in the file and must
                            // survive a later failure, so it is taken off the list of things to
                            // undo.
                            if (!in_txn) labelled.pop_back();
                        }
                        ++counter;
                    }
                    for (const DumpScriptEntry& entry : scripts) {
                        progress();
                        // Scripts follow the keys in the same transaction and journal, so a failed
                        // commit takes both back. A script that fails is logged in hex and
                        // skipped.
                        if (!spk_man.ImportScriptsToStore(batch, {entry.script}, entry.time,
                                                          in_txn ? &journal : nullptr)) {
                            wallet->WalletLogPrintf("Error importing script %s\n", EncodeHex(entry.script));
                            failed = true;
                            continue;
                        }
                        ++counter;
                    }
                } catch (...) {
                    // Stores what was added before the error, unless it was abandoned. Its result
                    // is not needed, as the original error is passed on either way.
                    finish();
                    throw;
                }
                // A failed commit does not end the command here. It is remembered, and the error
                // is raised after the rescan like that of a single failed record.
                if (!finish()) failed = true;
                chain.reportProgress("", 100, false);
            }
            chain.reportProgress("", 100, false);
            // Runs after the locked block has ended, so the wallet mutex is not held by this
            // handler during a scan that may take long. The reservation is still in force.
            RescanAfterImport(*wallet, reserver, earliest, /*update_existing=*/false);
            // Comes after the rescan, so that amounts cached without the new keys and scripts are
            // worked out afresh.
            wallet->ResetAllCachedAmounts();
            // Raised last, so the error does not mean that nothing happened: the records that
            // could be stored are in the wallet and have been scanned for.
            if (failed) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Error adding some keys/scripts to wallet");
            }
            return JsonValue{};
        },
    };
}

// Looks up one key by address. The checks go from the form of the address, to whether it stands
// for a single key, to whether the wallet has the secret, and each has its own error so that the
// caller can tell them apart.
RPCHelpMan dumpprivkey()
{
    return RPCHelpMan{
        "dumpprivkey",
        std::string{"\nReveals the private key corresponding to 'address'.\nThen the importprivkey can be used with "
                    "this output\n"} +
            LEGACY_ONLY_NOTE,
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::NO, "The vellnor address for the private key"},
        },
        RPCResult{Kind::String, "key", "The private key"},
        RpcExampleCli("dumpprivkey", "\"myaddress\"") + RpcExampleCli("importprivkey", "\"mykey\"") +
            RpcExampleCurl("dumpprivkey", "\"myaddress\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const LegacyScriptPubKeyMan& spk_man{RequireLegacySPKMView(*wallet)};
            std::lock_guard wallet_lock{wallet->m_wallet_mutex};
            const auto store_lock{spk_man.LockKeyStore()};
            RequireUnlockedWallet(*wallet);

            // A reference into the request, which outlives this handler's use of it; the text is
            // needed again for the last error message.
            const std::string& text{request.params[0].get_str()};
            const CTxDestination dest{DecodeAddress(text)};
            if (!IsValidDestination(dest)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid Vellnor address");
            }
            const CKeyID keyid{GetKeyIdForDestination(spk_man, dest)};
            // A destination that is well formed but cannot be traced to one key gives a null id,
            // which would be meaningless to look up.
            if (keyid.IsNull()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, "Address does not refer to a key");
            }
            CKey key;
            // Also the answer for an address the wallet merely watches, since a public key or
            // script alone gives no secret.
            if (!spk_man.GetKey(keyid, key)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Private key for address " + text + " is not known");
            }
            return JsonValue{EncodeWifSecret(key)};
        },
    };
}

// Gives the same text that dumpwallet writes on its master key line, as both go through
// MasterKeyText. It is the extended key derived from the active seed, not the seed key in its own
// encoding.
RPCHelpMan dumpmasterprivkey()
{
    return RPCHelpMan{
        "dumpmasterprivkey",
        "Reveals the current master private key.\n",
        {},
        RPCResult{Kind::String, "key", "The HD master private key"},
        RpcExampleCli("dumpmasterprivkey", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const LegacyScriptPubKeyMan& spk_man{RequireLegacySPKM(*wallet)};
            std::lock_guard wallet_lock{wallet->m_wallet_mutex};
            const auto store_lock{spk_man.LockKeyStore()};
            RequireUnlockedWallet(*wallet);

            const CKeyID seed_id{spk_man.ActiveHDChain().seed_id};
            // Without an active HD chain the seed id is null. This is reported separately from a
            // seed that is recorded but whose secret cannot be fetched, which is the error below.
            if (seed_id.IsNull()) throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Wallet is not a HD wallet.");
            CKey seed;
            if (!spk_man.GetKey(seed_id, seed)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Unable to retrieve HD master private key");
            }
            return JsonValue{MasterKeyText(seed)};
        },
    };
}

} // namespace wallet
