/*
 * Pins the byte layout of the records that WalletBatch writes to a wallet's SQLite file, and the
 * behaviour of its reads, erasers, transactions and update counter. Small helpers put expected
 * keys and values together from hex, length bytes and filler, and tests compare them with the raw
 * table read back once batch and database are closed. One list of cases, each a single writer call
 * with the records it must leave, feeds both the byte-for-byte test and the size test. Other tests
 * keep the database open to look at return values, or make a chosen SQL statement fail to see what
 * a transaction leaves behind. The last test wraps the database in forwarding classes to count
 * flush requests.
 */
#include <wallet/walletdb.h>

#include <chain.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <util/strencodings.h>
#include <wallet/sqlite.h>

#include <wallet/wallet_db_test_util.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace wallet;

namespace {

// --- Bytes as the catalogue writes them ----------------------------------------------------------------------

Bytes Hx(std::string_view hex)
{
    // Callers split the hex into adjacent literals, one per field; the compiler joins them, so
    // Hx("02000000" "09000000") is one string of eight bytes.
    Bytes out;
    for (uint8_t b : ParseHexBytes(hex)) out.push_back(static_cast<std::byte>(b));
    return out;
}

/** A string field: one length byte (all texts here are short), then the characters. */
Bytes LenText(const std::string& text)
{
    // Braces make a vector of one element, the length, not a vector of that many bytes: "used"
    // becomes 04 and then four characters. One byte is a complete length in the record format up
    // to 252; a longer text would need the wider form.
    Bytes out{static_cast<std::byte>(text.size())};
    const Bytes chars{TextBytes(text)};
    out.insert(out.end(), chars.begin(), chars.end());
    return out;
}

// Parentheses choose the constructor taking a count and a value, so this gives n equal bytes, as
// used for hashes and ids whose byte order then cannot matter.
Bytes Repeat(int byte, size_t n) { return Bytes(n, static_cast<std::byte>(byte)); }

Bytes Join(std::initializer_list<Bytes> parts)
{
    // Parts are appended in argument order with nothing between them, so each length byte has to
    // be supplied by the parts themselves.
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes BytesOf(std::span<const unsigned char> bytes)
{
    // The two as_bytes calls make separate spans over the same memory, so their iterators form one
    // valid range.
    return Bytes(std::as_bytes(bytes).begin(), std::as_bytes(bytes).end());
}

uint256 Filled256(int byte)
{
    // All 32 bytes are equal, so the value reads the same in memory order and in the reversed
    // order of printed hashes, and expected records can use Repeat with the same byte.
    const std::vector<uint8_t> bytes(32, static_cast<uint8_t>(byte));
    return uint256{bytes};
}

uint160 Filled160(int byte)
{
    // The 20-byte counterpart, for key ids, script ids and address hashes.
    const std::vector<uint8_t> bytes(20, static_cast<uint8_t>(byte));
    return uint160{bytes};
}

/** SHA-256 of SHA-256 of the concatenation, computed here on its own. */
Bytes DoubleSha(const Bytes& data)
{
    // The second round hashes the 32 raw bytes of the first, not their hex. Working it out here
    // keeps the expected checksums independent of the hashing inside the writers.
    unsigned char first[CSHA256::OUTPUT_SIZE], second[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(data.data()), data.size()).Finalize(first);
    CSHA256().Write(first, sizeof(first)).Finalize(second);
    return BytesOf(second);
}

/** A compressed key of header 02 and 32 bytes of 0x11: enough for records, which never check the curve. */
const CPubKey& RecordPubKey()
{
    // Built once, at the first call, and shared by reference afterwards. The header byte 02 has to
    // go with a total of 33 bytes, or CPubKey would treat the key as invalid and store it as an
    // empty one.
    static const CPubKey key{[] {
        std::vector<uint8_t> bytes(33, 0x11);
        bytes[0] = 0x02;
        return CPubKey{bytes};
    }()};
    return key;
}
// The public key as a record holds it: 21 is the length 33, then header 02 and the 32 bytes of
// 0x11.
const Bytes RECORD_PUBKEY_FIELD{Join({Hx("2102"), Repeat(0x11, 32)})};

/** Depth 1, fingerprint 01020304, child 5, chain code of 0x33, the record key. */
ExtPubKey RecordXpub()
{
    // The fields have unlike values, so two fields swapped in the stored form would show. The
    // length byte 0x4a is 74: depth 1, fingerprint 4, child number 4, chain code 32 and public key
    // 33 bytes.
    ExtPubKey xpub;
    xpub.nDepth = 1;
    xpub.vchFingerprint = {1, 2, 3, 4};
    xpub.nChild = 5;
    xpub.chaincode = Filled256(0x33);
    xpub.pubkey = RecordPubKey();
    return xpub;
}
/** The BIP32 form behind its length byte 0x4a: child number big-endian. */
const Bytes RECORD_XPUB_VALUE{
    Join({Hx("4a" "01" "01020304" "00000005"), Repeat(0x33, 32), Hx("02"), Repeat(0x11, 32)})};

/** Version 12 metadata with every field set. */
KeyOriginMetadata FullMetadata()
{
    // The creation time has five different bytes, so its little-endian form 0504030201000000 shows
    // both the byte order and the width of eight.
    KeyOriginMetadata meta{0x0102030405};
    meta.hdKeypath = "m/0'";
    meta.chain_seed_id = CKeyID{Filled160(0x44)};
    meta.origin.fingerprint = {0xde, 0xad, 0xbe, 0xef};
    // One hardened and one plain step. They are stored as 00000080 and 07000000 behind the count
    // 02, little-endian, unlike the big-endian child number in the extended key.
    meta.origin.path = {0x80000000, 7};
    meta.has_key_origin = true;
    return meta;
}
// In order: version, creation time, key path text, seed id, fingerprint in its raw byte order,
// path count with its steps, and the flag saying an origin is present.
const Bytes FULL_METADATA_VALUE{Join({Hx("0c000000" "0504030201000000"), LenText("m/0'"), Repeat(0x44, 20),
                                      Hx("deadbeef" "02" "00000080" "07000000" "01")})};

// Three bytes are enough, since the writers store whatever they are given; in a record they appear
// as 03a1a2a3.
const SecureBytes RECORD_PRIVKEY{0xa1, 0xa2, 0xa3};

/** What StoreTx needs of a wallet transaction; its record value is three marker bytes. */
struct RecordTx {
    CTransactionRef tx;
    // The bytes f1f2f3 are what the catalogue expects as the value, so that case checks the key
    // and the handing over of the value, not the layout of a real wallet transaction.
    void WriteToRecord(DataStream& value) const { value << uint8_t{0xf1} << uint8_t{0xf2} << uint8_t{0xf3}; }
};

RecordTx MakeRecordTx(uint32_t lock_time)
{
    // Everything but the lock time is fixed, so the txid is the same on each run and a different
    // lock time gives a different txid.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Txid::FromUint256(Filled256(0x55)), 1);
    mtx.vout.emplace_back(1000, CScript{});
    mtx.nLockTime = lock_time;
    return RecordTx{MakeTransactionRef(std::move(mtx))};
}

CScript OneByteScript(uint8_t op)
{
    // The script is made from raw bytes, so the opcode stands in it as it is. Pushing it as data
    // would add a byte, and the records expecting 0151 would no longer match.
    const std::vector<uint8_t> bytes{op};
    return CScript{bytes};
}

// Different bytes give different addresses, which is how tests get a second, unrelated address.
CTxDestination RecordDest(int byte) { return PKHash{Filled160(byte)}; }

std::string HexOf(const Bytes& bytes)
{
    return EncodeHex(std::span{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::string Describe(const std::map<Bytes, Bytes>& table)
{
    // The map is ordered by key bytes, so the stored and expected tables are printed in the same
    // order and can be compared line by line in a failure message.
    std::string out;
    for (const auto& [k, v] : table) out += "\n  " + HexOf(k) + " = " + HexOf(v);
    return out;
}

// Tests work in one of two ways: TableAfter, when the file content after closing matters, or Open
// with a batch of their own, when return values or the open transaction matter. In both cases the
// batch has to be destroyed before its database.
class WalletBatchTest : public WalletDbTest
{
protected:
    std::unique_ptr<SQLiteDatabase> Open(const fs::path& path)
    {
        // Starts as a failure, so the check for SUCCESS passes only if the call set the status.
        DatabaseStatus status{DatabaseStatus::LOAD_FAILED};
        bilingual_str error;
        auto db{MakeSQLiteDatabase(path, DatabaseOptions{}, status, error)};
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void;
        // the caller can therefore receive a null database.
        EXPECT_EQ(status, DatabaseStatus::SUCCESS) << error.untranslated;
        return db;
    }

    /** Opens the wallet at Dir()/name, runs the steps through one batch, closes it, and returns the raw table. */
    std::map<Bytes, Bytes> TableAfter(const std::string& name, const std::function<void(WalletBatch&)>& steps)
    {
        {
            // The inner scope ends before the file is read. The batch, declared last, is destroyed
            // first and rolls back what is still pending, then the database closes, so RawTable
            // sees the settled content.
            auto db{Open(Dir() / name)};
            // A failed open has already been reported by Open; the empty table lets the calling
            // test go on without running its steps.
            if (!db) return {};
            WalletBatch batch{*db};
            steps(batch);
        }
        return RawTable(Dir() / name / "wallet.dat");
    }

    /** Writes raw bytes under a key, beside the writer. */
    static void PutRaw(WalletBatch& batch, const Bytes& key, const Bytes& value)
    {
        // The bytes go in without any further serialization, which lets a test plant malformed or
        // foreign records that no writer would produce. A failed assertion leaves this helper
        // only, not the calling test.
        ASSERT_TRUE(batch.GetDatabaseBatch().WriteKey(Stream(key), Stream(value)));
    }

    static void SetExec(WalletBatch& batch, const std::string& failing)
    {
        // The cast to a reference throws if the batch is not an SQLite one, so a wrong setup ends
        // the test. The handler stays in place until the next call replaces it.
        dynamic_cast<SQLiteBatch&>(batch.GetDatabaseBatch())
            .SetExecHandler(std::make_unique<FailingExecHandler>(failing));
    }
};

// --- One record of every writer, byte for byte --------------------------------------------------------------

struct CatalogueCase {
    // Shown in failure traces and also the key by which the size test finds its cases, so it has
    // to be unique.
    std::string name;
    std::function<bool(WalletBatch&)> write;
    // The whole table expected after the call, not a part of it: one record too many fails the
    // comparison as much as one missing.
    std::map<Bytes, Bytes> records;
};

// The write functions capture by value because they run after this function has returned and its
// locals are gone. Numbers are chosen with unlike bytes where order matters: 0x0102 must be stored
// as 0201000000000000.
std::vector<CatalogueCase> CatalogueCases()
{
    const Bytes addr{LenText(EncodeAddress(RecordDest(0x66)))};
    const uint256 id{Filled256(0x77)};
    const Bytes id_bytes{Repeat(0x77, 32)};
    const RecordTx wtx{MakeRecordTx(9)};
    // The id is taken in memory order, as the record key holds it, not in the reversed order in
    // which txids are printed.
    const Bytes txid{BytesOf(std::span{wtx.tx->GetHash().begin(), 32})};
    const Bytes priv_field{Join({Hx("03a1a2a3")})};
    // The checksum of a plain key covers the 33 public key bytes followed by the 3 private ones,
    // 36 in all, without their length bytes.
    const Bytes key_hash{DoubleSha(Join({Hx("02"), Repeat(0x11, 32), Hx("a1a2a3")}))};

    CMasterKey master;
    // Stored with length bytes, as 02c1c2 and 015a. The iteration count 25000 is 0x61a8 and so
    // appears as a8610000.
    master.vchCryptedKey = {0xc1, 0xc2};
    master.vchSalt = {0x5a};
    master.nDerivationMethod = 0;
    master.nDeriveIterations = 25000;

    KeyPoolEntry pool_entry{RecordPubKey(), /*internal_in=*/true};
    // A fixed time, stored as 2211000000000000. The two flag bytes after the public key are 01 for
    // internal and 00 for pre_split, which is left unset here.
    pool_entry.time = 0x1122;

    // Both versions start from the same state. Version 1 leaves the internal counter out although
    // it is 4 here; version 2 appends it after the seed id, as 04000000.
    HDChainState chain_v1;
    chain_v1.version = HDChainState::VERSION_HD_BASE;
    chain_v1.external_counter = 3;
    chain_v1.internal_counter = 4;
    chain_v1.seed_id = CKeyID{Filled160(0x88)};
    HDChainState chain_v2{chain_v1};
    chain_v2.version = HDChainState::VERSION_HD_CHAIN_SPLIT;

    FlatSigningProvider scratch;
    std::string error;
    // The at(0) below throws when parsing gave no descriptor, so the cases cannot be built on a
    // null one.
    auto parsed{ParseDescriptors("wpkh(0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)", scratch,
                                 error)};
    std::shared_ptr<Descriptor> desc{std::move(parsed.at(0))};
    // The stored order differs from the argument order: text, creation time 0b0a000000000000, next
    // index 05000000, range start 00000000, range end e8030000, which is 1000.
    const WalletDescriptor wallet_desc{desc, 0x0a0b, /*range_start=*/0, /*range_end=*/1000, /*next_index=*/5};

    const CScript script{OneByteScript(0x51)};
    // The output index is stored as 04030201, right after the 32 bytes of the txid and without any
    // length byte.
    const COutPoint outpoint{Txid::FromUint256(Filled256(0x99)), 0x01020304};
    // The same secret goes through both encrypted writers: the "ckey" record adds a double SHA-256
    // of these four bytes behind them, while the descriptor record holds just the length and the
    // secret.
    const std::vector<unsigned char> crypted{0xe1, 0xe2, 0xe3, 0xe4};
    const Bytes crypted_bytes{Hx("e1e2e3e4")};

    return {
        {"name", [=](WalletBatch& b) { return b.StoreName(EncodeAddress(RecordDest(0x66)), "lbl"); },
         {{Join({LenText("name"), addr}), LenText("lbl")}}},
        {"purpose", [=](WalletBatch& b) { return b.StorePurpose(EncodeAddress(RecordDest(0x66)), "receive"); },
         {{Join({LenText("purpose"), addr}), LenText("receive")}}},
        {"used flag", [=](WalletBatch& b) { return b.StoreUsedFlag(RecordDest(0x66), true); },
         {{Join({LenText("destdata"), addr, LenText("used")}), LenText("1")}}},
        {"receive request", [=](WalletBatch& b) { return b.StoreReceiveRequest(RecordDest(0x66), "7", "req"); },
         {{Join({LenText("destdata"), addr, LenText("rr7")}), LenText("req")}}},
        {"tx", [=](WalletBatch& b) { return b.StoreTx(wtx); }, {{Join({LenText("tx"), txid}), Hx("f1f2f3")}}},
        {"keymeta", [=](WalletBatch& b) { return b.StoreKeyMetadata(FullMetadata(), RecordPubKey(), true); },
         {{Join({LenText("keymeta"), RECORD_PUBKEY_FIELD}), FULL_METADATA_VALUE}}},
        {"keymeta of an invalid key",
         [=](WalletBatch& b) { return b.StoreKeyMetadata(FullMetadata(), CPubKey{}, true); },
         {{Join({LenText("keymeta"), Hx("00")}), FULL_METADATA_VALUE}}},
        {"key", [=](WalletBatch& b) { return b.StoreKey(RecordPubKey(), RECORD_PRIVKEY, FullMetadata()); },
         {{Join({LenText("keymeta"), RECORD_PUBKEY_FIELD}), FULL_METADATA_VALUE},
          {Join({LenText("key"), RECORD_PUBKEY_FIELD}), Join({priv_field, key_hash})}}},
        {"ckey", [=](WalletBatch& b) { return b.StoreCryptedKey(RecordPubKey(), crypted, FullMetadata()); },
         {{Join({LenText("keymeta"), RECORD_PUBKEY_FIELD}), FULL_METADATA_VALUE},
          {Join({LenText("ckey"), RECORD_PUBKEY_FIELD}), Join({Hx("04"), crypted_bytes, DoubleSha(crypted_bytes)})}}},
        {"cscript", [=](WalletBatch& b) { return b.StoreScript(Filled160(0x12), script); },
         {{Join({LenText("cscript"), Repeat(0x12, 20)}), Hx("0151")}}},
        {"watch only", [=](WalletBatch& b) { return b.StoreWatchOnly(script, FullMetadata()); },
         {{Join({LenText("watchmeta"), Hx("0151")}), FULL_METADATA_VALUE},
          {Join({LenText("watchs"), Hx("0151")}), Hx("31")}}},
        {"pool", [=](WalletBatch& b) { return b.StorePool(3, pool_entry); },
         {{Join({LenText("pool"), Hx("0300000000000000")}),
           Join({Hx("3cf70300" "2211000000000000"), RECORD_PUBKEY_FIELD, Hx("01" "00")})}}},
        {"hdchain version 1", [=](WalletBatch& b) { return b.StoreHDChain(chain_v1); },
         {{LenText("hdchain"), Join({Hx("01000000" "03000000"), Repeat(0x88, 20)})}}},
        {"hdchain version 2", [=](WalletBatch& b) { return b.StoreHDChain(chain_v2); },
         {{LenText("hdchain"), Join({Hx("02000000" "03000000"), Repeat(0x88, 20), Hx("04000000")})}}},
        {"mkey", [=](WalletBatch& b) { return b.StoreMasterKey(7, master); },
         {{Join({LenText("mkey"), Hx("07000000")}), Hx("02c1c2" "015a" "00000000" "a8610000" "00")}}},
        {"orderposnext", [=](WalletBatch& b) { return b.StoreOrderPosNext(0x0102); },
         {{LenText("orderposnext"), Hx("0201000000000000")}}},
        {"minversion", [=](WalletBatch& b) { return b.StoreMinVersion(FEATURE_LATEST); },
         {{LenText("minversion"), Hx("ac970200")}}},
        {"flags", [=](WalletBatch& b) { return b.StoreWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE); },
         {{LenText("flags"), Hx("0100000004000000")}}},
        {"best block",
         [=](WalletBatch& b) { return b.StoreBestBlock(CBlockLocator{{Filled256(0xb1), Filled256(0xb2)}}); },
         {{LenText("bestblock"), Hx("8011010000")},
          {LenText("bestblock_nomerkle"), Join({Hx("80110100" "02"), Repeat(0xb1, 32), Repeat(0xb2, 32)})}}},
        {"held best block",
         [=](WalletBatch& b) { return b.StoreHeldBestBlock(CBlockLocator{{Filled256(0xb1), Filled256(0xb2)}}); },
         {{LenText("bestblock"), Hx("8011010000")},
          {LenText("bestblock_nomerkle"), Join({Hx("80110100" "02"), Repeat(0xb1, 32), Repeat(0xb2, 32)})},
          {LenText("scanhold"), Repeat(0xb1, 32)}}},
        {"held best block below the genesis block", [=](WalletBatch& b) { return b.StoreHeldBestBlock({}); },
         {{LenText("bestblock"), Hx("8011010000")},
          {LenText("bestblock_nomerkle"), Hx("8011010000")},
          {LenText("scanhold"), Repeat(0x00, 32)}}},
        {"locked output", [=](WalletBatch& b) { return b.StoreLockedOutput(outpoint); },
         {{Join({LenText("lockedutxo"), Repeat(0x99, 32), Hx("04030201")}), Hx("31")}}},
        {"active internal", [=](WalletBatch& b) { return b.StoreActiveSPKM(OutputType::MLDSA44, id, true); },
         {{Join({LenText("activeinternalspk"), Hx("05")}), id_bytes}}},
        {"active external", [=](WalletBatch& b) { return b.StoreActiveSPKM(OutputType::BECH32, id, false); },
         {{Join({LenText("activeexternalspk"), Hx("02")}), id_bytes}}},
        {"walletdescriptor", [=](WalletBatch& b) { return b.StoreDescriptor(id, wallet_desc); },
         {{Join({LenText("walletdescriptor"), id_bytes}),
           Join({LenText(desc->ToText()), Hx("0b0a000000000000" "05000000" "00000000" "e8030000")})}}},
        {"descriptor key", [=](WalletBatch& b) { return b.StoreDescriptorKey(id, RecordPubKey(), RECORD_PRIVKEY); },
         {{Join({LenText("walletdescriptorkey"), id_bytes, RECORD_PUBKEY_FIELD}), Join({priv_field, key_hash})}}},
        {"descriptor ckey",
         [=](WalletBatch& b) { return b.StoreDescriptorCryptedKey(id, RecordPubKey(), crypted); },
         {{Join({LenText("walletdescriptorckey"), id_bytes, RECORD_PUBKEY_FIELD}), Join({Hx("04"), crypted_bytes})}}},
        {"parent cache", [=](WalletBatch& b) { return b.StoreDescriptorParentCache(RecordXpub(), id, 2); },
         {{Join({LenText("walletdescriptorcache"), id_bytes, Hx("02000000")}), RECORD_XPUB_VALUE}}},
        {"derived cache", [=](WalletBatch& b) { return b.StoreDescriptorDerivedCache(RecordXpub(), id, 2, 9); },
         {{Join({LenText("walletdescriptorcache"), id_bytes, Hx("02000000" "09000000")}), RECORD_XPUB_VALUE}}},
        {"last hardened cache",
         [=](WalletBatch& b) { return b.StoreDescriptorLastHardenedCache(RecordXpub(), id, 2); },
         {{Join({LenText("walletdescriptorlhcache"), id_bytes, Hx("02000000")}), RECORD_XPUB_VALUE}}},
        {"ML-DSA cache",
         [=](WalletBatch& b) { return b.StoreDescriptorModernSigCache(id, 4, Filled256(0xcd), 2); },
         {{Join({LenText("walletdescriptormldsacache"), id_bytes, Hx("04000000")}),
           Join({Hx("21"), Repeat(0xcd, 32), Hx("02")})}}},
    };
}

TEST_F(WalletBatchTest, EveryWriterStoresExactlyItsCatalogueRecords)
{
    // Numbers the wallet directories, so each case starts from an empty database and its table
    // holds the records of one writer call alone.
    int n{0};
    for (const auto& c : CatalogueCases()) {
        SCOPED_TRACE(c.name);
        bool result{false};
        // The return value is carried out of the lambda by reference; it starts as false, so a
        // case whose database did not open fails too.
        const auto table{TableAfter("w" + std::to_string(n++), [&](WalletBatch& b) { result = c.write(b); })};
        EXPECT_TRUE(result);
        EXPECT_EQ(table, c.records) << "stored:" << Describe(table) << "\nexpected:" << Describe(c.records);
    }
}

TEST_F(WalletBatchTest, FixedRecordsHaveTheSizesOlderFilesHave)
{
    // The sums behind the sizes: 4 + 4 + 20 = 28 for version 1, 4 more for the internal counter in
    // version 2, 1 + 32 + 1 = 34 for the ML-DSA entry, and a length byte plus 74 = 75 for an
    // extended key.
    const std::map<std::string, size_t> sizes{
        {"hdchain version 1", 28}, {"hdchain version 2", 32}, {"ML-DSA cache", 34},
        {"parent cache", 75},      {"derived cache", 75},     {"last hardened cache", 75},
    };
    for (const auto& c : CatalogueCases()) {
        const auto it{sizes.find(c.name)};
        // Cases are matched by name, so renaming one in the catalogue means renaming it in the
        // list above as well, or its size is no longer checked.
        if (it == sizes.end()) continue;
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.records.size(), 1u);
        // This measures the expected value, not a stored one; the byte-for-byte test is what ties
        // the two together.
        EXPECT_EQ(c.records.begin()->second.size(), it->second);
    }
}

TEST_F(WalletBatchTest, KeyOriginMetadataStoresTheFieldsOfItsVersion)
{
    struct VersionCase {
        int32_t version;
        Bytes value;
    };
    // Version 1 has only the time; 2 to 9 add one extra byte; 10 drops that byte and has key path
    // and seed id; 12 adds the origin. The entries sit at the edges of these ranges, where an
    // off-by-one comparison would show.
    const std::vector<VersionCase> cases{
        {1, Hx("01000000" "0504030201000000")},
        {2, Hx("02000000" "0504030201000000" "5e")},
        {9, Hx("09000000" "0504030201000000" "5e")},
        {10, Join({Hx("0a000000" "0504030201000000"), LenText("m/0'"), Repeat(0x44, 20)})},
        {12, FULL_METADATA_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Every field is filled in for every version, the extra byte included, so a field missing
        // from the bytes is missing because of the version and not because it was empty.
        KeyOriginMetadata meta{FullMetadata()};
        meta.version = c.version;
        meta.m_old_extra = 0x5e;
        DataStream stored;
        stored << meta;
        EXPECT_EQ(StreamContent(stored), c.value);

        // Reading back gives the fields of that version and the defaults for the others.
        KeyOriginMetadata read;
        stored >> read;
        // Reading has to use up exactly what was written; bytes left over would be taken for the
        // next field in a longer record.
        EXPECT_TRUE(stored.empty());
        EXPECT_EQ(read.version, c.version);
        EXPECT_EQ(read.create_time, meta.create_time);
        EXPECT_EQ(read.hdKeypath, c.version >= 10 ? meta.hdKeypath : "");
        // The extra byte 0x5e comes back for versions 2 and 9 only; for 1, 10 and 12 it was not
        // written, so the reader has to leave it at 0.
        EXPECT_EQ(read.m_old_extra, c.version >= 2 && c.version <= 9 ? 0x5e : 0);
        EXPECT_EQ(read.has_key_origin, c.version >= 12);
        EXPECT_EQ(read.origin, c.version >= 12 ? meta.origin : KeyOriginInfo{});
    }
}

// --- The writers of several records --------------------------------------------------------------------------

TEST_F(WalletBatchTest, StoreKeyIsRefusedForAKeyWithMetadataAndWritesNoKey)
{
    // Starts as the opposite of the expected result, so the test cannot pass if the lambda ends
    // before the call. Other tests here set their result flags in the same way.
    bool stored{true};
    const auto table{TableAfter("w", [&](WalletBatch& b) {
        // This metadata record is what makes the next call refuse. The refusal has to come before
        // the key record is written, so the table ends with this one record.
        ASSERT_TRUE(b.StoreKeyMetadata(KeyOriginMetadata{5}, RecordPubKey(), false));
        stored = b.StoreKey(RecordPubKey(), RECORD_PRIVKEY, FullMetadata());
    })};
    EXPECT_FALSE(stored);
    EXPECT_EQ(table.size(), 1u) << Describe(table);
    EXPECT_EQ(table.count(Join({LenText("key"), RECORD_PUBKEY_FIELD})), 0u);
}

TEST_F(WalletBatchTest, OverwriteNoWritersRefuseAnExistingRecord)
{
    // Each writer is called twice with the same arguments. The second call has to fail even though
    // the value is identical: it is the presence of the key that counts, not a difference in
    // content.
    const std::vector<std::pair<std::string, std::function<bool(WalletBatch&)>>> writers{
        {"cscript", [](WalletBatch& b) { return b.StoreScript(Filled160(1), OneByteScript(0x51)); }},
        {"descriptor key",
         [](WalletBatch& b) { return b.StoreDescriptorKey(Filled256(1), RecordPubKey(), RECORD_PRIVKEY); }},
        {"descriptor ckey",
         [](WalletBatch& b) { return b.StoreDescriptorCryptedKey(Filled256(1), RecordPubKey(), {0x01}); }},
    };
    int n{0};
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        // A new database for each writer, so the first call meets no earlier record.
        auto db{Open(Dir() / ("w" + std::to_string(n++)))};
        WalletBatch batch{*db};
        EXPECT_TRUE(write(batch));
        EXPECT_FALSE(write(batch));
    }
}

TEST_F(WalletBatchTest, StoreCryptedKeyOverAnExistingRecordKeepsItsBytesWithAChecksumThatVerifies)
{
    const Bytes ckey_key{Join({LenText("ckey"), RECORD_PUBKEY_FIELD})};
    // The stale checksum planted below is 32 zero bytes, which do not match the double SHA-256 of
    // these three bytes.
    const Bytes old_secret{Hx("0a0b0c")};
    bool stored{false};
    const auto table{TableAfter("w", [&](WalletBatch& b) {
        // An existing encrypted record whose checksum is stale, and a plain key record beside it.
        PutRaw(b, ckey_key, Join({Hx("03"), old_secret, Repeat(0, 32)}));
        // StoreKey still succeeds here because the raw write above left no metadata record for
        // this public key.
        ASSERT_TRUE(b.StoreKey(RecordPubKey(), RECORD_PRIVKEY, KeyOriginMetadata{1}));
        // The call reports success but does not store e1e2e3e4: the secret already in the file
        // wins, and what changes is its checksum.
        stored = b.StoreCryptedKey(RecordPubKey(), {0xe1, 0xe2, 0xe3, 0xe4}, FullMetadata());
    })};
    EXPECT_TRUE(stored);
    ASSERT_EQ(table.count(ckey_key), 1u);
    // The old three bytes with their length, followed by a checksum worked out afresh from them.
    EXPECT_EQ(table.at(ckey_key), Join({Hx("03"), old_secret, DoubleSha(old_secret)}));
    // The plain key goes once an encrypted record with a matching checksum is in place.
    EXPECT_EQ(table.count(Join({LenText("key"), RECORD_PUBKEY_FIELD})), 0u);
    // The metadata is the new one: it is written with overwrite.
    EXPECT_EQ(table.at(Join({LenText("keymeta"), RECORD_PUBKEY_FIELD})), FULL_METADATA_VALUE);
}

TEST_F(WalletBatchTest, StoreCryptedKeyOverAnUnreadableRecordFailsAndKeepsTheKey)
{
    const Bytes ckey_key{Join({LenText("ckey"), RECORD_PUBKEY_FIELD})};
    bool stored{true};
    const auto table{TableAfter("w", [&](WalletBatch& b) {
        PutRaw(b, ckey_key, Hx("05aabb")); // a vector of 5 bytes that ends after 2
        ASSERT_TRUE(b.StoreKey(RecordPubKey(), RECORD_PRIVKEY, KeyOriginMetadata{1}));
        stored = b.StoreCryptedKey(RecordPubKey(), {0xe1}, FullMetadata());
    })};
    EXPECT_FALSE(stored);
    // The damaged bytes stay as they were, neither replaced by the new secret nor given a
    // checksum.
    EXPECT_EQ(table.at(ckey_key), Hx("05aabb"));
    // The plain key has to survive a failed call, since the encrypted record beside it cannot be
    // read and dropping it would lose the private key.
    EXPECT_EQ(table.count(Join({LenText("key"), RECORD_PUBKEY_FIELD})), 1u);
}

TEST_F(WalletBatchTest, StoreDescriptorCryptedKeyDropsThePlainRecordOfThatDescriptorOnly)
{
    // The descriptor id is part of the record key, so the same public key can have a plain record
    // under several descriptors, and the two keys here differ in the id alone.
    const Bytes plain_mine{Join({LenText("walletdescriptorkey"), Repeat(0x01, 32), RECORD_PUBKEY_FIELD})};
    const Bytes plain_other{Join({LenText("walletdescriptorkey"), Repeat(0x02, 32), RECORD_PUBKEY_FIELD})};
    bool with_plain{false}, without_plain{false};
    const auto table{TableAfter("w", [&](WalletBatch& b) {
        ASSERT_TRUE(b.StoreDescriptorKey(Filled256(0x01), RecordPubKey(), RECORD_PRIVKEY));
        ASSERT_TRUE(b.StoreDescriptorKey(Filled256(0x02), RecordPubKey(), RECORD_PRIVKEY));
        with_plain = b.StoreDescriptorCryptedKey(Filled256(0x01), RecordPubKey(), {0xe1});
        // Descriptor 3 has no plain record; having nothing to drop must not count as a failure.
        without_plain = b.StoreDescriptorCryptedKey(Filled256(0x03), RecordPubKey(), {0xe1});
    })};
    EXPECT_TRUE(with_plain);
    EXPECT_TRUE(without_plain);
    EXPECT_EQ(table.count(plain_mine), 0u);
    EXPECT_EQ(table.count(plain_other), 1u);
    // Left are the plain record of descriptor 2 and the encrypted records of descriptors 1 and 3.
    EXPECT_EQ(table.size(), 3u) << Describe(table);
}

TEST_F(WalletBatchTest, DropWatchOnlyRemovesBothRecords)
{
    const CScript script{OneByteScript(0x51)};
    bool dropped{false};
    const auto table{TableAfter("w", [&](WalletBatch& b) {
        ASSERT_TRUE(b.StoreWatchOnly(script, FullMetadata()));
        // A second script makes four records in all, so the two left at the end show that the drop
        // went by script and not by record type.
        ASSERT_TRUE(b.StoreWatchOnly(OneByteScript(0x00), FullMetadata()));
        dropped = b.DropWatchOnly(script);
    })};
    EXPECT_TRUE(dropped);
    EXPECT_EQ(table.size(), 2u) << Describe(table);
    // 0100 is the script of the single opcode 00 behind its length 1, the one that was not
    // dropped.
    EXPECT_EQ(table.count(Join({LenText("watchs"), Hx("0100")})), 1u);
}

TEST_F(WalletBatchTest, DescriptorCacheItemsWriteEveryEntryOfTheCache)
{
    DescriptorCache cache;
    // Five entries of four kinds. Parent and derived keys share one record type and differ in the
    // key: a derived entry has a second four-byte index after the first.
    cache.CacheParentExtendedPubKey(0, RecordXpub());
    cache.CacheDerivedExtendedPubKey(0, 1, RecordXpub());
    cache.CacheDerivedExtendedPubKey(0, 2, RecordXpub());
    cache.CacheLastHardenedExtendedPubKey(1, RecordXpub());
    cache.CacheModernSigProgram(3, Filled256(0xcd), 1);
    const Bytes id{Repeat(0x07, 32)};
    bool empty_ok{false}, stored{false};
    const auto table{TableAfter("w", [&](WalletBatch& b) {
        // An empty cache is a success that writes nothing; a record under id 0x08 would make the
        // table comparison below fail.
        empty_ok = b.StoreDescriptorCacheItems(Filled256(0x08), DescriptorCache{});
        stored = b.StoreDescriptorCacheItems(Filled256(0x07), cache);
    })};
    EXPECT_TRUE(empty_ok);
    EXPECT_TRUE(stored);
    const std::map<Bytes, Bytes> expected{
        {Join({LenText("walletdescriptorcache"), id, Hx("00000000")}), RECORD_XPUB_VALUE},
        {Join({LenText("walletdescriptorcache"), id, Hx("00000000" "01000000")}), RECORD_XPUB_VALUE},
        {Join({LenText("walletdescriptorcache"), id, Hx("00000000" "02000000")}), RECORD_XPUB_VALUE},
        {Join({LenText("walletdescriptorlhcache"), id, Hx("01000000")}), RECORD_XPUB_VALUE},
        {Join({LenText("walletdescriptormldsacache"), id, Hx("03000000")}),
         Join({Hx("21"), Repeat(0xcd, 32), Hx("01")})},
    };
    EXPECT_EQ(table, expected) << Describe(table);
}

// --- Address data and bulk erasers ---------------------------------------------------------------------------

TEST_F(WalletBatchTest, StoreUsedFlagFalseRemovesOnlyTheUsedRecord)
{
    const Bytes addr{LenText(EncodeAddress(RecordDest(0x66)))};
    const auto table{TableAfter("w", [&](WalletBatch& b) {
        ASSERT_TRUE(b.StoreUsedFlag(RecordDest(0x66), true));
        ASSERT_TRUE(b.StoreReceiveRequest(RecordDest(0x66), "1", "req"));
        // Clearing the flag erases the "used" record instead of storing a false value, and the
        // receive request under the same address stays.
        ASSERT_TRUE(b.StoreUsedFlag(RecordDest(0x66), false));
    })};
    const std::map<Bytes, Bytes> expected{{Join({LenText("destdata"), addr, LenText("rr1")}), LenText("req")}};
    EXPECT_EQ(table, expected) << Describe(table);
}

TEST_F(WalletBatchTest, DropReceiveRequestRemovesThatRequestOnly)
{
    const Bytes addr{LenText(EncodeAddress(RecordDest(0x66)))};
    const auto table{TableAfter("w", [&](WalletBatch& b) {
        ASSERT_TRUE(b.StoreReceiveRequest(RecordDest(0x66), "1", "one"));
        ASSERT_TRUE(b.StoreReceiveRequest(RecordDest(0x66), "2", "two"));
        // The request id is part of the record key, as "rr1" and "rr2", so one request can go
        // without touching its neighbour.
        ASSERT_TRUE(b.DropReceiveRequest(RecordDest(0x66), "1"));
    })};
    const std::map<Bytes, Bytes> expected{{Join({LenText("destdata"), addr, LenText("rr2")}), LenText("two")}};
    EXPECT_EQ(table, expected) << Describe(table);
}

TEST_F(WalletBatchTest, DropAddressDataRemovesEveryRecordOfTheAddressAndNoneOfAnAddressExtendingIt)
{
    const std::string text{EncodeAddress(RecordDest(0x66))};
    // The address field starts with its length byte, and one more character changes that byte. An
    // erase by the prefix of the shorter address therefore does not reach this key, though its
    // text begins with the same characters.
    const Bytes longer_key{Join({LenText("destdata"), LenText(text + "x"), LenText("used")})};
    const Bytes other_key{Join({LenText("destdata"), LenText(EncodeAddress(RecordDest(0x67))), LenText("used")})};
    // The label belongs to the same address but has another record type, so it has to outlive the
    // address data.
    const Bytes name_key{Join({LenText("name"), LenText(text)})};
    bool dropped{false};
    const auto table{TableAfter("w", [&](WalletBatch& b) {
        ASSERT_TRUE(b.StoreUsedFlag(RecordDest(0x66), true));
        ASSERT_TRUE(b.StoreReceiveRequest(RecordDest(0x66), "1", "req"));
        ASSERT_TRUE(b.StoreUsedFlag(RecordDest(0x67), true));
        ASSERT_TRUE(b.StoreName(text, "kept"));
        // Written raw because the text with "x" added does not come from any destination the
        // writers could be given.
        PutRaw(b, longer_key, LenText("1"));
        dropped = b.DropAddressData(RecordDest(0x66));
    })};
    EXPECT_TRUE(dropped);
    const std::map<Bytes, Bytes> expected{
        {longer_key, LenText("1")}, {other_key, LenText("1")}, {name_key, LenText("kept")}};
    EXPECT_EQ(table, expected) << Describe(table);
}

TEST_F(WalletBatchTest, DropRecordTypesMatchesWholeTypeStrings)
{
    bool dropped{false}, none{false};
    const auto table{TableAfter("w", [&](WalletBatch& b) {
        ASSERT_TRUE(b.StoreKey(RecordPubKey(), RECORD_PRIVKEY, FullMetadata()));
        ASSERT_TRUE(b.StorePool(1, KeyPoolEntry{RecordPubKey(), false}));
        ASSERT_TRUE(b.StoreMinVersion(FEATURE_LATEST));
        // An empty set of types succeeds and must erase nothing; taken as "match everything" it
        // would remove the two records checked at the end.
        none = b.DropRecordTypes({});
        // "key" is also the beginning of "keymeta", but as a field it is 03 and three characters
        // against 07 and seven, so matching the whole field leaves the metadata alone.
        dropped = b.DropRecordTypes({"key", "pool"});
    })};
    EXPECT_TRUE(none);
    EXPECT_TRUE(dropped);
    ASSERT_EQ(table.size(), 2u) << Describe(table);
    EXPECT_EQ(table.count(Join({LenText("keymeta"), RECORD_PUBKEY_FIELD})), 1u);
    EXPECT_EQ(table.count(LenText("minversion")), 1u);
}

TEST_F(WalletBatchTest, LegacyRecordTypesAreTheTenLegacyTypes)
{
    const std::unordered_set<std::string> expected{"ckey",    "cscript", "defaultkey", "hdchain", "keymeta",
                                                   "key",     "wkey",    "pool",       "watchmeta", "watchs"};
    // A comparison of sets, so order does not matter, but adding or removing a type in the wallet
    // code has to be repeated here.
    EXPECT_EQ(LegacyRecordTypes, expected);
}

TEST_F(WalletBatchTest, FetchPoolReadsOldAndNewValues)
{
    struct PoolCase {
        std::string name;
        std::optional<Bytes> value; //!< nothing: no record
        bool found;
        bool internal;
        bool pre_split;
    };
    // The value without its two flag bytes, which is also a complete old value. The cases add
    // flags to it or cut it short: the flags may be missing, but time and public key may not.
    const Bytes head{Join({Hx("3cf70300" "2211000000000000"), RECORD_PUBKEY_FIELD})};
    const std::vector<PoolCase> cases{
        {"both flags", Join({head, Hx("01" "01")}), true, true, true},
        {"non-zero bytes are true", Join({head, Hx("00" "07")}), true, false, true},
        {"ends after the public key", head, true, false, false},
        {"ends after internal", Join({head, Hx("01")}), true, true, false},
        {"ends inside the public key", Bytes(head.begin(), head.end() - 1), false, false, false},
        {"ends inside the time", Hx("3cf70300" "2211"), false, false, false},
        {"no record", std::nullopt, false, false, false},
    };
    int n{0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db{Open(Dir() / ("w" + std::to_string(n++)))};
        WalletBatch batch{*db};
        // The record is planted under pool number 5, eight bytes little-endian; the case without a
        // value leaves the table empty.
        if (c.value) PutRaw(batch, Join({LenText("pool"), Hx("0500000000000000")}), *c.value);
        // Both flags start as true, so a value ending before them shows whether the read resets
        // them to false or leaves what the caller had.
        KeyPoolEntry entry{RecordPubKey(), true};
        entry.pre_split = true;
        EXPECT_EQ(batch.FetchPool(5, entry), c.found);
        // After a failed read the entry is not looked at, as its content is not part of what is
        // promised.
        if (!c.found) continue;
        EXPECT_EQ(entry.time, 0x1122);
        EXPECT_EQ(entry.vchPubKey, RecordPubKey());
        EXPECT_EQ(entry.internal, c.internal);
        EXPECT_EQ(entry.pre_split, c.pre_split);
    }
}

TEST_F(WalletBatchTest, FetchPoolOfAnOverlongKeyLengthGivesAnInvalidKey)
{
    auto db{Open(Dir() / "w")};
    WalletBatch batch{*db};
    // The length 0x42 is 66, one more than the 65 bytes of the longest public key. The record
    // still reads as a success, with an invalid key, so a caller has to check the key as well as
    // the result.
    PutRaw(batch, Join({LenText("pool"), Hx("0100000000000000")}),
           Join({Hx("3cf70300" "0000000000000000" "42"), Repeat(0x02, 66), Hx("01")}));
    KeyPoolEntry entry;
    ASSERT_TRUE(batch.FetchPool(1, entry));
    EXPECT_FALSE(entry.vchPubKey.IsValid());
    EXPECT_TRUE(entry.internal);
}

TEST_F(WalletBatchTest, HasMasterKeyRecordsFollowsTheMkeyRecords)
{
    auto db{Open(Dir() / "w")};
    WalletBatch batch{*db};
    // Types sorting right before and after "mkey" are no master keys.
    PutRaw(batch, LenText("mkex"), Hx("00"));
    // Its length byte is 05 instead of 04, so it shares the letters but not the field with "mkey".
    PutRaw(batch, Join({LenText("mkeys"), Hx("01000000")}), Hx("00"));
    EXPECT_FALSE(HasMasterKeyRecords(batch));
    ASSERT_TRUE(batch.StoreMasterKey(1, CMasterKey{}));
    EXPECT_TRUE(HasMasterKeyRecords(batch));
    // Erasing the last such record has to turn the answer back to false: it comes from the table
    // as it stands, not from an earlier answer.
    ASSERT_TRUE(batch.DropMasterKey(1));
    EXPECT_FALSE(HasMasterKeyRecords(batch));
}

// --- Transactions --------------------------------------------------------------------------------------------

/** Records which callbacks of which listener ran, in order. */
struct ListenerLog {
    std::vector<std::string> calls;
    TxnListener Listener(const std::string& name)
    {
        // The callbacks keep a pointer to this log, so the log has to be alive and in the same
        // place whenever a transaction with this listener ends.
        return {[this, name] { calls.push_back(name + " commit"); },
                [this, name] { calls.push_back(name + " abort"); }};
    }
};

TEST_F(WalletBatchTest, RunWithinTxnCommitsOrRollsBackAndTellsEachListenerOnce)
{
    struct TxnCase {
        std::string name;
        bool func_result;
        std::vector<std::string> calls;
        bool record_kept;
    };
    // The write inside succeeds in both cases; what the function returns is all that decides
    // between commit and rollback. Listeners are told in the order in which they were added.
    const std::vector<TxnCase> cases{
        {"function succeeds", true, {"a commit", "b commit"}, true},
        {"function fails", false, {"a abort", "b abort"}, false},
    };
    int n{0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListenerLog log;
        // Starts as the opposite of what this case expects.
        bool result{!c.func_result};
        const auto table{TableAfter("w" + std::to_string(n++), [&](WalletBatch& b) {
            result = RunWithinTxn(b, "test step", [&](WalletBatch& inner) {
                EXPECT_TRUE(inner.HasActiveTxn());
                EXPECT_TRUE(inner.StoreOrderPosNext(1));
                inner.AddTxnListener(log.Listener("a"));
                inner.AddTxnListener(log.Listener("b"));
                return c.func_result;
            });
            // The transaction is over as soon as the call returns, while the batch is still open
            // and usable.
            EXPECT_FALSE(b.HasActiveTxn());
        })};
        EXPECT_EQ(result, c.func_result);
        EXPECT_EQ(log.calls, c.calls);
        EXPECT_EQ(table.count(LenText("orderposnext")), c.record_kept ? 1u : 0u);
    }
}

TEST_F(WalletBatchTest, RunWithinTxnOnTheDatabaseUsesABatchOfItsOwn)
{
    auto db{Open(Dir() / "w")};
    EXPECT_TRUE(RunWithinTxn(*db, "test step", [](WalletBatch& b) { return b.StoreOrderPosNext(3); }));
    // The write itself succeeds, so the negation returns false and the 4 is rolled back; the 3
    // stored before is what the file holds at the end.
    EXPECT_FALSE(RunWithinTxn(*db, "test step", [](WalletBatch& b) { return !b.StoreOrderPosNext(4); }));
    // No transaction is left open, so a new batch can write at once.
    EXPECT_FALSE(db->HasActiveTxn());
    EXPECT_TRUE(WalletBatch{*db}.StoreMinVersion(1));
    // Closes the file before the raw read.
    db.reset();
    EXPECT_EQ(RawTable(Dir() / "w" / "wallet.dat").at(LenText("orderposnext")), Hx("0300000000000000"));
}

TEST_F(WalletBatchTest, RunWithinTxnWithAFailingCommitLeavesNoOpenTransaction)
{
    // The messages belong to this log category and have to be switched on for Logged to find them.
    m_logger.EnableCategoryFlags(VNLog::WALLETDB);
    ListenerLog log;
    bool result{true};
    auto db{Open(Dir() / "w")};
    {
        WalletBatch batch{*db};
        // Makes the COMMIT statement alone fail; beginning, writing and rolling back work as
        // usual.
        SetExec(batch, "COMMIT TRANSACTION");
        result = RunWithinTxn(batch, "test step", [&](WalletBatch& b) {
            b.AddTxnListener(log.Listener("a"));
            // The function succeeds, so the false result of the whole call comes from the commit
            // alone.
            return b.StoreOrderPosNext(1);
        });
        // The caller keeps its batch: the failed transaction is gone, its write with it, and the next write
        // commits on its own instead of joining it.
        EXPECT_FALSE(batch.HasActiveTxn());
        EXPECT_FALSE(db->HasActiveTxn());
        // This write is kept while the earlier one is gone, which shows that it did not join a
        // transaction still open.
        EXPECT_TRUE(batch.StoreMinVersion(7));
    }
    db.reset();
    EXPECT_FALSE(result);
    // A failed commit ends in a rollback, so the listener hears of an abort, once, and of no
    // commit.
    EXPECT_EQ(log.calls, std::vector<std::string>{"a abort"});
    EXPECT_TRUE(Logged("Error: cannot commit db txn for test step"));
    const auto table{RawTable(Dir() / "w" / "wallet.dat")};
    EXPECT_EQ(table.count(LenText("orderposnext")), 0u);
    EXPECT_EQ(table.count(LenText("minversion")), 1u);
}

TEST_F(WalletBatchTest, RunWithinTxnThatCannotBeginDoesNotRunTheFunction)
{
    m_logger.EnableCategoryFlags(VNLog::WALLETDB);
    auto db{Open(Dir() / "w")};
    WalletBatch batch{*db};
    SetExec(batch, "BEGIN TRANSACTION");
    bool ran{false};
    // The lambda sets the flag and returns true, so had it run, both this check and the next would
    // fail.
    EXPECT_FALSE(RunWithinTxn(batch, "test step", [&](WalletBatch&) { return ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(Logged("Error: cannot create db txn for test step"));
}

TEST_F(WalletBatchTest, FailedCommitKeepsTheListenersForTheRollback)
{
    auto db{Open(Dir() / "w")};
    WalletBatch batch{*db};
    ListenerLog log;
    ASSERT_TRUE(batch.BeginTxn());
    batch.AddTxnListener(log.Listener("a"));
    // Set after the transaction has begun. Unlike RunWithinTxn, CommitTxn does not roll back by
    // itself when it fails: the listeners wait, untold, until the caller aborts.
    SetExec(batch, "COMMIT TRANSACTION");
    EXPECT_FALSE(batch.CommitTxn());
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(batch.AbortTxn());
    EXPECT_EQ(log.calls, std::vector<std::string>{"a abort"});

    // The list was emptied: the next transaction's end tells nobody.
    SetExec(batch, "");
    ASSERT_TRUE(batch.BeginTxn());
    EXPECT_TRUE(batch.AbortTxn());
    // Still the one call from the first transaction.
    EXPECT_EQ(log.calls.size(), 1u);
}

TEST_F(WalletBatchTest, DestroyingABatchForgetsPendingListenersAndRollsBack)
{
    ListenerLog log;
    const auto table{TableAfter("w", [&](WalletBatch& b) {
        ASSERT_TRUE(b.BeginTxn());
        ASSERT_TRUE(b.StoreOrderPosNext(1));
        // The lambda ends with the transaction open. TableAfter then destroys the batch, which
        // undoes the write but calls neither callback, so code relying on a listener has to end
        // its transaction itself.
        b.AddTxnListener(log.Listener("a"));
    })};
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(table.empty()) << Describe(table);
}

TEST_F(WalletBatchTest, AddingAListenerOutsideATransactionStopsTheProcess)
{
    auto db{Open(Dir() / "w")};
    WalletBatch batch{*db};
    // The statement runs in a child process, so the abort does not end the test run. The pattern
    // is a regular expression matched against the error output, hence the escaped parentheses.
    EXPECT_DEATH(batch.AddTxnListener(TxnListener{[] {}, [] {}}), "HasActiveTxn\\(\\)");
}

// --- Update counting -----------------------------------------------------------------------------------------

/** Passes everything to an SQLite batch and counts the flush requests. */
class FlushCountingBatch : public ForwardingBatch
{
public:
    FlushCountingBatch(std::unique_ptr<DatabaseBatch> inner, int& flushes)
        : ForwardingBatch{std::move(inner)}, m_flushes{flushes} {}
    // The request is counted and not passed on to the wrapped batch.
    void FlushBatch() override { ++m_flushes; }

private:
    // Refers to the counter of the database that opened the batch, so the database has to outlive
    // its batches.
    int& m_flushes;
};

/** An SQLite database whose batches count flush requests; the update counter is this object's own. */
class FlushCountingDatabase : public ForwardingDatabase
{
public:
    using ForwardingDatabase::ForwardingDatabase;
    int m_flushes{0};

    std::unique_ptr<DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        // The qualified call opens the batch of the wrapped database and avoids calling this
        // function again; the wrapper then takes ownership of it.
        return std::make_unique<FlushCountingBatch>(ForwardingDatabase::OpenBatch(flush_on_close), m_flushes);
    }
};

TEST_F(WalletBatchTest, EveryThousandthUpdateOfTheDatabaseAsksOneFlush)
{
    // Declared before both batches and so destroyed after them.
    FlushCountingDatabase db{Open(Dir() / "w")};
    WalletBatch first{db};
    WalletBatch second{db};
    // Updates of both batches count towards one total.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(first.StorePool(i, KeyPoolEntry{}));
    // 500 writes through the first batch and 499 through this one make 999, one short of a flush.
    for (int i = 500; i < 999; ++i) ASSERT_TRUE(second.StorePool(i, KeyPoolEntry{}));
    EXPECT_EQ(db.m_flushes, 0);
    // Update number 1000. It is a different kind of record, so the count does not depend on the
    // record type.
    ASSERT_TRUE(second.StoreScript(Filled160(1), CScript{}));
    EXPECT_EQ(db.m_flushes, 1);
    // Refused writes and prefix erases count nothing.
    EXPECT_FALSE(second.StoreScript(Filled160(1), CScript{}));
    EXPECT_EQ(db.m_update_counter.load(), 1000u);
    // Erases all 999 pool records in one step, and the counter does not move.
    ASSERT_TRUE(second.DropRecordTypes({"pool"}));
    ASSERT_TRUE(second.DropAddressData(RecordDest(1)));
    EXPECT_EQ(db.m_update_counter.load(), 1000u);
    // The pool records are already gone, but erasing an absent key still succeeds and counts: the
    // total goes from 1000 to 1999 without a flush.
    for (int i = 0; i < 999; ++i) ASSERT_TRUE(first.DropPool(i));
    EXPECT_EQ(db.m_flushes, 1);
    // Update number 2000 brings the second flush, so the rule holds for each multiple of 1000
    // reached here and not just the first.
    ASSERT_TRUE(first.DropPool(0));
    EXPECT_EQ(db.m_flushes, 2);
}

} // namespace
