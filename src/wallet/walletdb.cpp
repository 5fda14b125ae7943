/*
 * Turns each typed wallet request into a database record: a key made of the type string and its
 * fields, and a serialized value. The writers share one path: Key and Value fill the batch's two
 * reusable streams, WriteRecord or DropRecord hands them to the database batch, wipes them and
 * counts the update. Reads and erasures by prefix build their key in a stream of their own through
 * RecordKeyStream. Several records are made to stand or fall together by opening a transaction
 * first, most simply through RunWithinTxn, and listeners registered during it hear its outcome
 * from EndTxn.
 */
#include <wallet/walletdb.h>

#include <chain.h>
#include <crypto/cleanse.h>
#include <hash.h>
#include <key_io.h>
#include <logging.h>
#include <script/descriptor.h>
#include <util/time.h>

#include <cassert>
#include <ios>
#include <utility>

namespace wallet {

namespace WalletRecordKeys {
// These texts are part of the file format. A changed text would no longer match the keys already
// stored, so existing records of that type would not be found.
const std::string ACENTRY{"acentry"};
const std::string ACTIVEEXTERNALSPK{"activeexternalspk"};
const std::string ACTIVEINTERNALSPK{"activeinternalspk"};
const std::string BESTBLOCK{"bestblock"};
const std::string BESTBLOCK_NOMERKLE{"bestblock_nomerkle"};
const std::string COMPACTION_OWED{"compactionowed"};
const std::string CRYPTED_KEY{"ckey"};
const std::string CREATING{"creating"};
const std::string CSCRIPT{"cscript"};
const std::string DEFAULTKEY{"defaultkey"};
const std::string DESTDATA{"destdata"};
const std::string FLAGS{"flags"};
const std::string HDCHAIN{"hdchain"};
const std::string KEY{"key"};
const std::string KEYMETA{"keymeta"};
const std::string LOCKED_UTXO{"lockedutxo"};
const std::string MINVERSION{"minversion"};
const std::string MASTER_KEY{"mkey"};
const std::string NAME{"name"};
const std::string ORDERPOSNEXT{"orderposnext"};
const std::string POOL{"pool"};
const std::string PURPOSE{"purpose"};
const std::string SCAN_HOLD{"scanhold"};
const std::string SETTINGS{"settings"};
const std::string TX{"tx"};
const std::string VERSION{"version"};
const std::string WALLETDESCRIPTOR{"walletdescriptor"};
const std::string WALLETDESCRIPTORCACHE{"walletdescriptorcache"};
const std::string WALLETDESCRIPTORCKEY{"walletdescriptorckey"};
const std::string WALLETDESCRIPTORKEY{"walletdescriptorkey"};
const std::string WALLETDESCRIPTORLHCACHE{"walletdescriptorlhcache"};
const std::string WALLETDESCRIPTORMLDSACACHE{"walletdescriptormldsacache"};
const std::string WATCHMETA{"watchmeta"};
const std::string WATCHS{"watchs"};
const std::string OLD_KEY{"wkey"};
} // namespace WalletRecordKeys

// Defined after the type strings of this file, so they are initialised first.
const std::unordered_set<std::string> LegacyRecordTypes{
    WalletRecordKeys::CRYPTED_KEY, WalletRecordKeys::CSCRIPT, WalletRecordKeys::DEFAULTKEY,
    WalletRecordKeys::HDCHAIN,     WalletRecordKeys::KEYMETA, WalletRecordKeys::KEY,
    WalletRecordKeys::OLD_KEY,     WalletRecordKeys::POOL,    WalletRecordKeys::WATCHMETA,
    WalletRecordKeys::WATCHS};

KeyPoolEntry::KeyPoolEntry() : time{GetTimeSeconds()} {}

// pre_split keeps its default of false, so an entry for the older pool has to set it afterwards.
KeyPoolEntry::KeyPoolEntry(const CPubKey& pub_key, bool internal_in)
    : time{GetTimeSeconds()}, vchPubKey{pub_key}, internal{internal_in}
{
}

namespace {

// A starting capacity, not a limit: a longer key, such as one holding a large watched script,
// makes the stream grow.
constexpr size_t RECORD_KEY_RESERVE{1000};
constexpr uint32_t UPDATES_PER_FLUSH{1000};
constexpr uint8_t RECORD_MARK{'1'}; //!< the value of "lockedutxo", "watchs" and the "used" flag

/** The key of a record read or erased by prefix: the type string, then the fields. */
template <typename... Fields>
DataStream RecordKeyStream(const std::string& type, const Fields&... fields)
{
    // A stream of its own leaves m_key_stream alone, so a lookup can be made without disturbing a
    // record under construction.
    DataStream key;
    key.reserve(RECORD_KEY_RESERVE);
    // The string is written with its length in front, so "pool" takes five bytes: 04, then the
    // four letters. The fields follow in argument order, and a reader has to take them in that
    // same order.
    key << type;
    ((key << fields), ...);
    return key;
}

/** Wipes the bytes a record left in a stream and empties it; its buffer is kept for the next record. */
void WipeRecordStream(DataStream& stream)
{
    // The wipe has to come before clear(), because size() afterwards is zero and the old bytes
    // would stay in the kept buffer. An empty stream is skipped, as there is nothing to wipe.
    if (!stream.empty()) CleanseMemory(stream.data(), stream.size());
    stream.clear();
}

/** The 74-byte BIP32 form of an extended key, stored as a byte vector. */
std::vector<unsigned char> XpubRecordBytes(const ExtPubKey& xpub)
{
    // Being a vector, the value gets a length prefix when serialized: 1 byte for the length and 74
    // for the key, 75 in all.
    std::vector<unsigned char> bytes(BIP32_EXTKEY_SIZE);
    xpub.EncodeBip32(bytes.data());
    return bytes;
}

} // namespace

// Both spans are hashed in place, so the private key is not copied.
uint256 KeyRecordHash(const CPubKey& pub_key, const SecureBytes& priv_key)
{
    // Including the public key ties the private key to its record: the same private key bytes
    // under another public key give a different hash.
    return Hash(std::span<const unsigned char>{pub_key.begin(), pub_key.size()}, std::span{priv_key});
}

// m_batch is declared before m_database and so is initialised first. It is therefore opened from
// the parameter, not from the member reference, which is not bound yet.
WalletBatch::WalletBatch(WalletDatabase& database, bool flush_on_close)
    : m_batch{database.OpenBatch(flush_on_close)}, m_database{database}
{
    m_key_stream.reserve(RECORD_KEY_RESERVE);
    m_value_stream.reserve(VALUE_RESERVE);
}

WalletBatch::~WalletBatch()
{
    // Pending listeners are forgotten first: closing the batch may roll back, and nobody is told of that.
    m_txn_listeners.clear();
    m_batch.reset();
}

// The counter belongs to the database, not to this batch, so updates made through other batches
// count too: after 999 updates elsewhere, the first one here asks for the flush. The bump comes
// before the test, so a fresh counter of zero does not trigger it.
void WalletBatch::NoteUpdate()
{
    m_database.BumpUpdateCount();
    if (m_database.m_update_counter.load(std::memory_order_relaxed) % UPDATES_PER_FLUSH == 0) m_batch->FlushBatch();
}

// The result refers to m_key_stream itself and is good only until the next call, which wipes it.
// Build one key, use it, then build the next.
template <typename... Fields>
DataStream& WalletBatch::Key(const std::string& type, const Fields&... fields)
{
    WipeRecordStream(m_key_stream);
    m_key_stream << type;
    ((m_key_stream << fields), ...);
    return m_key_stream;
}

// Uses a different stream from Key, so both calls can stand in one argument list: C++ does not fix
// which argument is evaluated first, and neither call disturbs the other's bytes.
template <typename... Values>
DataStream& WalletBatch::Value(const Values&... values)
{
    DataStream& value{FreshValueStream()};
    ((value << values), ...);
    return value;
}

// StoreTx lets the transaction serialize itself straight into this stream, and WriteTxValue then
// sends it. Nothing may call Value or this method between those two steps, or the transaction's
// bytes are lost.
DataStream& WalletBatch::FreshValueStream()
{
    WipeRecordStream(m_value_stream);
    return m_value_stream;
}

// With overwrite false, an existing record under the key makes the write fail and stays as it was.
// Callers use this to avoid replacing stored keys.
bool WalletBatch::WriteRecord(DataStream& key, DataStream& value, bool overwrite)
{
    // The batch only reads the streams; should it move from them, the next record gets a new buffer.
    const bool written{m_batch->WriteKey(std::move(key), std::move(value), overwrite)};
    // Both streams are wiped before the result is looked at, so a failed write leaves no key
    // material behind either.
    WipeRecordStream(key);
    WipeRecordStream(value);
    if (!written) return false;
    NoteUpdate();
    return true;
}

bool WalletBatch::DropRecord(DataStream& key)
{
    const bool erased{m_batch->EraseRecord(std::move(key))};
    WipeRecordStream(key);
    if (!erased) return false;
    NoteUpdate();
    return true;
}

bool WalletBatch::WriteTxValue(const Txid& txid)
{
    return WriteRecord(Key(WalletRecordKeys::TX, txid), m_value_stream, /*overwrite=*/true);
}


bool WalletBatch::StoreName(const std::string& address, const std::string& label)
{
    return WriteRecord(Key(WalletRecordKeys::NAME, address), Value(label), true);
}

bool WalletBatch::DropName(const std::string& address)
{
    return DropRecord(Key(WalletRecordKeys::NAME, address));
}

bool WalletBatch::StorePurpose(const std::string& address, const std::string& purpose)
{
    return WriteRecord(Key(WalletRecordKeys::PURPOSE, address), Value(purpose), true);
}

bool WalletBatch::DropPurpose(const std::string& address)
{
    return DropRecord(Key(WalletRecordKeys::PURPOSE, address));
}

namespace {
const std::string DESTDATA_USED{"used"};
// Request ids follow this prefix directly: id "7" is stored under the sub-key "rr7". That keeps
// requests apart from the "used" sub-key of the same address.
const std::string DESTDATA_REQUEST_PREFIX{"rr"};
} // namespace

bool WalletBatch::StoreUsedFlag(const CTxDestination& dest, bool used)
{
    DataStream& key{Key(WalletRecordKeys::DESTDATA, EncodeAddress(dest), DESTDATA_USED)};
    if (!used) return DropRecord(key);
    // The value is a string, so it is stored with its length as the two bytes 01 31, unlike
    // RECORD_MARK, which is the single byte 31.
    return WriteRecord(key, Value(std::string{"1"}), true);
}

bool WalletBatch::StoreReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request)
{
    return WriteRecord(Key(WalletRecordKeys::DESTDATA, EncodeAddress(dest), DESTDATA_REQUEST_PREFIX + id),
        Value(request), true);
}

bool WalletBatch::DropReceiveRequest(const CTxDestination& dest, const std::string& id)
{
    return DropRecord(Key(WalletRecordKeys::DESTDATA, EncodeAddress(dest), DESTDATA_REQUEST_PREFIX + id));
}

// One erase covers the "used" flag and the receive requests together, since their keys begin with
// the same type and address and differ only in the sub-key.
bool WalletBatch::DropAddressData(const CTxDestination& dest)
{
    // The address text carries its length, so the prefix never reaches into a longer address.
    const DataStream prefix{RecordKeyStream(WalletRecordKeys::DESTDATA, EncodeAddress(dest))};
    return m_batch->ErasePrefix(prefix);
}

bool WalletBatch::DropTx(const uint256& txid)
{
    return DropRecord(Key(WalletRecordKeys::TX, txid));
}

bool WalletBatch::StoreKeyMetadata(const KeyOriginMetadata& meta, const CPubKey& pub_key, bool overwrite)
{
    return WriteRecord(Key(WalletRecordKeys::KEYMETA, pub_key), Value(meta),
                              overwrite);
}

// The metadata is written first and without overwrite, so it acts as the guard: a key that already
// has metadata is refused before its private key is touched. The two writes are atomic only inside
// a transaction opened by the caller.
bool WalletBatch::StoreKey(const CPubKey& pub_key, const SecureBytes& priv_key, const KeyOriginMetadata& meta)
{
    if (!StoreKeyMetadata(meta, pub_key, /*overwrite=*/false)) return false;
    return WriteRecord(Key(WalletRecordKeys::KEY, pub_key),
                              Value(priv_key, KeyRecordHash(pub_key, priv_key)), false);
}

bool WalletBatch::StoreCryptedKey(const CPubKey& pub_key, const std::vector<unsigned char>& crypted_secret,
                                  const KeyOriginMetadata& meta)
{
    // Overwriting is needed here: when a plain key is being encrypted, StoreKey has already
    // written its metadata, and a write without overwrite would be refused.
    if (!StoreKeyMetadata(meta, pub_key, /*overwrite=*/true)) return false;
    if (!WriteRecord(Key(WalletRecordKeys::CRYPTED_KEY, pub_key),
                            Value(crypted_secret, DoubleSha256Span(crypted_secret)), false)) {
        // The key already has an encrypted record: its bytes stay, and the checksum written is theirs, so the
        // record still passes its own check when it is loaded.
        DataStream existing;
        // The failed write above may mean that the record exists or that the database could not
        // write. This read tells them apart: with no record to find, the failure was a real one
        // and is passed on.
        if (!m_batch->ReadKey(RecordKeyStream(WalletRecordKeys::CRYPTED_KEY, pub_key), existing)) return false;
        std::vector<unsigned char> stored_secret;
        // Only the encrypted bytes are read and whatever follows them is ignored, so a record with
        // a missing or wrong checksum still parses and gets a new one. A value too short for its
        // own length prefix throws, and the record is left as it is.
        try {
            existing >> stored_secret;
        } catch (const std::ios_base::failure&) {
            return false;
        }
        if (!WriteRecord(Key(WalletRecordKeys::CRYPTED_KEY, pub_key),
                                Value(stored_secret, DoubleSha256Span(stored_secret)), true)) {
            return false;
        }
    }
    DropRecord(Key(WalletRecordKeys::KEY, pub_key));
    return true;
}

// Storing a script whose id is already present answers false and leaves the stored one, so a
// caller has to expect false for a duplicate.
bool WalletBatch::StoreScript(const uint160& script_id, const CScript& script)
{
    return WriteRecord(Key(WalletRecordKeys::CSCRIPT, script_id), Value(script),
                              false);
}

// The script itself, not a hash of it, is part of both keys. The metadata goes first, so if that
// write fails no "watchs" record is made for a script without metadata.
bool WalletBatch::StoreWatchOnly(const CScript& script, const KeyOriginMetadata& meta)
{
    if (!WriteRecord(Key(WalletRecordKeys::WATCHMETA, script), Value(meta), true)) {
        return false;
    }
    return WriteRecord(Key(WalletRecordKeys::WATCHS, script), Value(RECORD_MARK),
                              true);
}

// If the first drop fails the "watchs" record is not touched, so the script remains recorded as
// watched.
bool WalletBatch::DropWatchOnly(const CScript& script)
{
    if (!DropRecord(Key(WalletRecordKeys::WATCHMETA, script))) return false;
    return DropRecord(Key(WalletRecordKeys::WATCHS, script));
}

bool WalletBatch::StorePool(int64_t index, const KeyPoolEntry& entry)
{
    return WriteRecord(Key(WalletRecordKeys::POOL, index), Value(entry), true);
}

bool WalletBatch::DropPool(int64_t index)
{
    return DropRecord(Key(WalletRecordKeys::POOL, index));
}

// A missing record leaves entry untouched, but a value that breaks off midway may already have
// replaced its time. After false, entry must not be used.
bool WalletBatch::FetchPool(int64_t index, KeyPoolEntry& entry)
{
    DataStream value;
    if (!m_batch->ReadKey(RecordKeyStream(WalletRecordKeys::POOL, index), value)) return false;
    try {
        value >> entry;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return true;
}

// The key is the type string alone, so a wallet holds one such record and each store replaces the
// last.
bool WalletBatch::StoreHDChain(const HDChainState& chain)
{
    return WriteRecord(Key(WalletRecordKeys::HDCHAIN), Value(chain), true);
}

bool WalletBatch::StoreMasterKey(uint32_t id, const CMasterKey& master_key)
{
    return WriteRecord(Key(WalletRecordKeys::MASTER_KEY, id), Value(master_key),
                              true);
}

bool WalletBatch::DropMasterKey(uint32_t id)
{
    return DropRecord(Key(WalletRecordKeys::MASTER_KEY, id));
}

// The parameter's type fixes the stored width: 8 bytes here and for the flags, 4 for the minimum
// version. Another integer type would change the format and no longer fit existing files.
bool WalletBatch::StoreOrderPosNext(int64_t order_pos_next)
{
    return WriteRecord(Key(WalletRecordKeys::ORDERPOSNEXT), Value(order_pos_next),
                              true);
}

bool WalletBatch::StoreMinVersion(int32_t version)
{
    return WriteRecord(Key(WalletRecordKeys::MINVERSION), Value(version), true);
}

bool WalletBatch::StoreWalletFlags(uint64_t flags)
{
    return WriteRecord(Key(WalletRecordKeys::FLAGS), Value(flags), true);
}

bool WalletBatch::StoreCompactionOwed()
{
    return WriteRecord(Key(WalletRecordKeys::COMPACTION_OWED), Value(uint8_t{1}), /*overwrite=*/true);
}

bool WalletBatch::DropCompactionOwed()
{
    return DropRecord(Key(WalletRecordKeys::COMPACTION_OWED));
}

// Only the presence of the record counts; its value is not read.
bool WalletBatch::HasCompactionOwed()
{
    DataStream key;
    key << WalletRecordKeys::COMPACTION_OWED;
    return m_batch->HasRecord(std::move(key));
}

bool WalletBatch::StoreCreationMark()
{
    return WriteRecord(Key(WalletRecordKeys::CREATING), Value(uint8_t{'1'}), true);
}

bool WalletBatch::DropCreationMark()
{
    return DropRecord(Key(WalletRecordKeys::CREATING));
}

// Emptying "bestblock" matters because FetchBestBlock prefers it when it holds a locator: an old
// position left there would win over the one stored here.
bool WalletBatch::StoreBestBlock(const CBlockLocator& locator)
{
    // The merkle form is kept empty; only the second record carries the position.
    WriteRecord(Key(WalletRecordKeys::BESTBLOCK), Value(CBlockLocator{}), true);
    return WriteRecord(Key(WalletRecordKeys::BESTBLOCK_NOMERKLE), Value(locator),
                              true);
}

bool WalletBatch::StoreHeldBestBlock(const CBlockLocator& locator)
{
    // The check protects front(), which must not be called on an empty vector. A locator with
    // hashes A, B, C gives A.
    const uint256 held{locator.IsNull() ? uint256{} : locator.vHave.front()};
    // The batch is a parameter so that the same steps serve both paths below. The && stops after a
    // failed best-block write, so the mark is not written for a position that was not stored.
    const auto store{[&](WalletBatch& batch) {
        return batch.StoreBestBlock(locator) &&
               batch.WriteRecord(batch.Key(WalletRecordKeys::SCAN_HOLD), batch.Value(held), /*overwrite=*/true);
    }};
    // A transaction nested in the caller's would hand the caller's listeners its commit.
    if (HasActiveTxn()) return store(*this);
    return RunWithinTxn(*this, "store the best block a scan holds", store);
}

// The best-block records stay; only the statement that a scan holds them goes away.
bool WalletBatch::DropScanHold()
{
    return DropRecord(Key(WalletRecordKeys::SCAN_HOLD));
}

bool WalletBatch::StoreLockedOutput(const COutPoint& output)
{
    return WriteRecord(Key(WalletRecordKeys::LOCKED_UTXO, output),
                              Value(RECORD_MARK), true);
}

bool WalletBatch::DropLockedOutput(const COutPoint& output)
{
    return DropRecord(Key(WalletRecordKeys::LOCKED_UTXO, output));
}

namespace {
// Store and drop both choose the type here, so they cannot disagree on which side a manager
// belongs to.
const std::string& ActiveRecordType(bool internal)
{
    return internal ? WalletRecordKeys::ACTIVEINTERNALSPK : WalletRecordKeys::ACTIVEEXTERNALSPK;
}
} // namespace

// The key holds the side and the output type but not the manager id, so there is one active
// manager for each pair. Storing another id for the same pair replaces the earlier one without a
// drop.
bool WalletBatch::StoreActiveSPKM(OutputType type, const uint256& id, bool internal)
{
    return WriteRecord(Key(ActiveRecordType(internal), static_cast<uint8_t>(type)),
                              Value(id), true);
}

bool WalletBatch::DropActiveSPKM(OutputType type, bool internal)
{
    return DropRecord(Key(ActiveRecordType(internal), static_cast<uint8_t>(type)));
}

bool WalletBatch::StoreDescriptor(const uint256& id, const WalletDescriptor& descriptor)
{
    return WriteRecord(Key(WalletRecordKeys::WALLETDESCRIPTOR, id), Value(descriptor),
                              true);
}

// A second store of the same key under the same descriptor answers false and keeps the first. The
// descriptor id is part of the key, so two descriptors can each hold the same public key.
bool WalletBatch::StoreDescriptorKey(const uint256& desc_id, const CPubKey& pub_key, const SecureBytes& priv_key)
{
    return WriteRecord(Key(WalletRecordKeys::WALLETDESCRIPTORKEY, desc_id, pub_key),
                              Value(priv_key, KeyRecordHash(pub_key, priv_key)), false);
}

// Unlike the legacy "ckey" record, this value carries no checksum, and an existing encrypted
// record is a plain failure that also leaves the unencrypted one in place. The encrypted copy is
// written before the plain one is dropped, so a failure between the steps does not lose the key.
bool WalletBatch::StoreDescriptorCryptedKey(const uint256& desc_id, const CPubKey& pub_key,
                                            const std::vector<unsigned char>& crypted_secret)
{
    if (!WriteRecord(Key(WalletRecordKeys::WALLETDESCRIPTORCKEY, desc_id, pub_key),
                            Value(crypted_secret), false)) {
        return false;
    }
    // A plain key left beside its encrypted copy would be on disk in the clear after the commit.
    return DropRecord(Key(WalletRecordKeys::WALLETDESCRIPTORKEY, desc_id, pub_key));
}

// Shares its type string with the derived entries, and only the key's length separates them: 22
// bytes of type string, 32 of id and 4 of position make 58, while a derived entry adds a 4-byte
// child index for 62.
bool WalletBatch::StoreDescriptorParentCache(const ExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index)
{
    return WriteRecord(Key(WalletRecordKeys::WALLETDESCRIPTORCACHE, desc_id, key_exp_index),
                              Value(XpubRecordBytes(xpub)), true);
}

bool WalletBatch::StoreDescriptorDerivedCache(const ExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index,
                                              uint32_t der_index)
{
    return WriteRecord(Key(WalletRecordKeys::WALLETDESCRIPTORCACHE, desc_id, key_exp_index, der_index),
        Value(XpubRecordBytes(xpub)), true);
}

bool WalletBatch::StoreDescriptorLastHardenedCache(const ExtPubKey& xpub, const uint256& desc_id,
                                                   uint32_t key_exp_index)
{
    return WriteRecord(Key(WalletRecordKeys::WALLETDESCRIPTORLHCACHE, desc_id, key_exp_index),
                              Value(XpubRecordBytes(xpub)), true);
}

bool WalletBatch::StoreDescriptorModernSigCache(const uint256& desc_id, uint32_t position, const uint256& program,
                                                uint8_t kind)
{
    std::vector<unsigned char> program_and_kind(program.begin(), program.end());
    // The kind goes last, after the 32 bytes of the program, giving 33 bytes; a reader splits the
    // value by that position.
    program_and_kind.push_back(kind);
    return WriteRecord(Key(WalletRecordKeys::WALLETDESCRIPTORMLDSACACHE, desc_id, position),
                              Value(program_and_kind), true);
}

// Each of these writes overwrites, so storing the same cache again is harmless. A failure stops at
// once, and the entries written before it remain unless the caller's transaction is rolled back.
bool WalletBatch::StoreDescriptorCacheItems(const uint256& desc_id, const DescriptorCache& cache)
{
    for (const auto& [pos, xpub] : cache.ParentExtendedPubKeys()) {
        if (!StoreDescriptorParentCache(xpub, desc_id, pos)) return false;
    }
    for (const auto& [pos, children] : cache.DerivedExtendedPubKeys()) {
        // Each child becomes a record of its own: position 0 with children 0, 1 and 2 gives three
        // records.
        for (const auto& [child, xpub] : children) {
            if (!StoreDescriptorDerivedCache(xpub, desc_id, pos, child)) return false;
        }
    }
    for (const auto& [pos, xpub] : cache.LastHardenedExtendedPubKeys()) {
        if (!StoreDescriptorLastHardenedCache(xpub, desc_id, pos)) return false;
    }
    for (const auto& [pos, entry] : cache.ModernSigPrograms()) {
        if (!StoreDescriptorModernSigCache(desc_id, pos, entry.program, entry.kind_tag)) return false;
    }
    return true;
}

// The set has no fixed order, so after a failure it is not known which types are already gone. Run
// it in a transaction when the types must disappear together.
bool WalletBatch::DropRecordTypes(const std::unordered_set<std::string>& types)
{
    for (const std::string& type : types) {
        // The encoded type string with its length byte: "key" never matches "keymeta".
        const DataStream prefix{RecordKeyStream(type)};
        if (!m_batch->ErasePrefix(prefix)) return false;
    }
    return true;
}

bool WalletBatch::BeginTxn()
{
    return m_batch->TxnBegin();
}

bool WalletBatch::CommitTxn()
{
    return EndTxn(/*commit=*/true);
}

bool WalletBatch::AbortTxn()
{
    return EndTxn(/*commit=*/false);
}

// When the commit or rollback fails, the listeners stay registered. That is what lets RunWithinTxn
// follow a failed commit with an abort and still have them told, through on_abort.
bool WalletBatch::EndTxn(bool commit)
{
    if (!(commit ? m_batch->TxnCommit() : m_batch->TxnAbort())) return false;
    // Taken out first: a listener may open the next transaction on this batch and register its own.
    auto listeners{std::move(m_txn_listeners)};
    // A moved-from vector is valid but its contents are unspecified; clearing makes sure that no
    // listener is called twice.
    m_txn_listeners.clear();
    // The chosen callback is called without a test for being set, and an empty std::function
    // throws, so a listener needs both callbacks even if one does nothing.
    for (const auto& listener : listeners) (commit ? listener.on_commit : listener.on_abort)();
    return true;
}

bool WalletBatch::HasActiveTxn()
{
    return m_batch->InTransaction();
}

void WalletBatch::AddTxnListener(TxnListener&& listener)
{
    // Without an open transaction the listener would wait for some later, unrelated one and be
    // told of its outcome.
    assert(HasActiveTxn());
    m_txn_listeners.push_back(std::move(listener));
}

// One row is enough, so the number of master keys does not matter. False also covers a cursor that
// could not be opened and a step that failed, not only the absence of a row.
bool HasMasterKeyRecords(WalletBatch& batch)
{
    const DataStream prefix{RecordKeyStream(WalletRecordKeys::MASTER_KEY)};
    auto cursor{batch.GetDatabaseBatch().GetPrefixCursor(prefix)};
    if (!cursor) return false;
    DataStream key, value;
    return cursor->Next(key, value) == DatabaseCursor::Status::HAS_ROW;
}

bool RunWithinTxn(WalletBatch& batch, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func)
{
    const std::string desc{process_desc};
    if (!batch.BeginTxn()) {
        LogDebug(VNLog::WALLETDB, "Error: cannot create db txn for %s\n", desc);
        return false;
    }
    // func reports failure through its result alone; writes it made before answering false are
    // undone by the rollback, so it need not clean up after itself.
    if (!func(batch)) {
        LogDebug(VNLog::WALLETDB, "Error: %s failed\n", desc);
        batch.AbortTxn();
        return false;
    }
    if (!batch.CommitTxn()) {
        LogDebug(VNLog::WALLETDB, "Error: cannot commit db txn for %s\n", desc);
        // Left open, the failed transaction would keep the database's write lock for as long as the caller keeps
        // the batch, and the caller's next writes would join it.
        batch.AbortTxn();
        return false;
    }
    return true;
}

bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc,
                  const std::function<bool(WalletBatch&)>& func)
{
    // Listeners that func registers must not rely on this batch afterwards, since it is gone once
    // the call returns.
    WalletBatch batch{database};
    return RunWithinTxn(batch, process_desc, func);
}

} // namespace wallet
