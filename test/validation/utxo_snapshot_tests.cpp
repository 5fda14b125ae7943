/*
 * Checks the metadata, coin group and base block hash formats of UTXO snapshots against bytes
 * assembled by hand, so that a writer and a reader sharing one mistake cannot pass by agreeing
 * with each other. MetadataBytes supplies the expected header; the refusal tests alter its fields
 * or bytes and compare the exact failure text, which also shows the order of the checks: magic,
 * then version, then network. The SnapshotFiles tests work on real files in a scratch directory
 * and tell apart three outcomes: a value, nothing plus a log line, and an exception.
 */
#include <node/utxo_snapshot.h>

#include <chainparamsbase.h>
#include <kernel/chainparams.h>
#include <node/file_failure.h>
#include <script/script.h>
#include <streams.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/syserror.h>

#include <storage/storage_test_util.h>
#include <util/expect_failure.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using node::SnapshotMetadata;

// The sixteen byte values within each half all differ, so a hash stored in the wrong byte order
// cannot compare equal.
const uint256 BASE_HASH{uint256::FromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff").value()};

// Takes the magic from the chain parameters, so the cases follow those instead of repeating
// literals. Signet is the one with default options; a custom challenge gives another magic. A
// value that none of the cases names yields zero bytes.
MessageStartChars MagicOf(NetworkType network)
{
    switch (network) {
    case NetworkType::Main: return CChainParams::CreateMain()->MessageStart();
    case NetworkType::Test: return CChainParams::CreateTest()->MessageStart();
    case NetworkType::Testnet4: return CChainParams::CreateTestnet4()->MessageStart();
    case NetworkType::Signet: return CChainParams::CreateSignet({})->MessageStart();
    case NetworkType::Regtest: return CChainParams::CreateRegtest({})->MessageStart();
    }
    return {};
}

/** The metadata as the file holds it, built byte by byte from the layout. */
std::vector<uint8_t> MetadataBytes(uint16_t version, const MessageStartChars& magic, const uint256& base,
                                   uint64_t coins)
{
    // The layout is 5 magic bytes, 2 of version, 4 of network magic, 32 of block hash and 8 of
    // coin count: 51 in all. Tests index into the result (byte 4 is the 0xff), so the order of
    // these steps matters.
    std::vector<uint8_t> out{'u', 't', 'x', 'o', 0xff};
    // Low byte first: version 513 is 0x0201 and becomes 01 02.
    out.push_back(uint8_t(version));
    out.push_back(uint8_t(version >> 8));
    out.insert(out.end(), magic.begin(), magic.end());
    out.insert(out.end(), base.begin(), base.end());
    // Little-endian whatever the host's byte order: a count of 0x0102030405060708 gives 08 for i =
    // 0 and 01 for i = 7.
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(coins >> (8 * i)));
    return out;
}

// Copies the unread bytes without consuming them, so the stream can still be read after the
// comparison.
std::vector<uint8_t> StreamBytes(const DataStream& stream)
{
    const auto* begin{reinterpret_cast<const uint8_t*>(stream.data())};
    return {begin, begin + stream.size()};
}

// For refusals thrown as the standard stream failure. End-of-file cases must not use it, as their
// text has no such suffix.
std::string StreamFailure(const std::string& message) { return message + ": iostream error"; }

TEST(SnapshotMetadata, WritesTheFiftyOneByteLayoutAndReadsItBack)
{
    const MessageStartChars regtest{MagicOf(NetworkType::Regtest)};
    // Eight different bytes in the count make a swapped or dropped byte visible.
    const SnapshotMetadata written{regtest, BASE_HASH, 0x0102030405060708};
    DataStream stream;
    stream << written;
    ASSERT_EQ(stream.size(), node::SNAPSHOT_METADATA_SIZE);
    // The constructor was given no version, so the 2 expected here is what the writer puts in by
    // itself.
    const std::vector<uint8_t> expected{MetadataBytes(2, regtest, BASE_HASH, 0x0102030405060708)};
    EXPECT_EQ(StreamBytes(stream), expected);

    // The reader is built with its own node's magic, against which the one in the data is judged.
    SnapshotMetadata read{regtest};
    stream >> read;
    EXPECT_EQ(read.m_base_blockhash, BASE_HASH);
    EXPECT_EQ(read.m_coins_count, 0x0102030405060708u);
    EXPECT_TRUE(stream.empty());
}

TEST(SnapshotMetadata, ReadFromLeavesTheFileAtTheFirstCoinGroup)
{
    ScratchDir dir;
    const fs::path path{dir.Path() / "utxo.dat"};
    const MessageStartChars main{MagicOf(NetworkType::Main)};
    {
        // The scope closes the file, which flushes it, before it is opened again for reading.
        AutoFile file{fsbridge::fopen(path, "wb")};
        file << SnapshotMetadata{main, BASE_HASH, 7} << uint8_t{0xab};
    }
    AutoFile file{fsbridge::fopen(path, "rb")};
    SnapshotMetadata read{main};
    read.ReadFrom(file);
    EXPECT_EQ(read.m_coins_count, 7u);
    // Coin groups are read from the same handle straight after the metadata, so reading even one
    // byte too many would shift them all. The marker byte 0xab must come next.
    EXPECT_EQ(file.tell(), int64_t(node::SNAPSHOT_METADATA_SIZE));
    uint8_t next{0};
    file >> next;
    EXPECT_EQ(next, 0xab);
}

struct RefusalCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message; //!< what() of the failure
};

// Builds inputs that a regtest node must refuse, mostly from a valid version 2 header with one
// thing wrong. Where a case has several faults, the expected message shows which check comes
// first.
std::vector<RefusalCase> RefusalCases()
{
    const MessageStartChars regtest{MagicOf(NetworkType::Regtest)};
    std::vector<RefusalCase> cases;

    const std::string bad_magic{"Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file "
                                "or if you are using an outdated snapshot format."};
    std::vector<uint8_t> bytes{MetadataBytes(2, regtest, BASE_HASH, 1)};
    bytes[4] = 0xfe;
    cases.push_back({"last magic byte", bytes, StreamFailure(bad_magic)});
    bytes = MetadataBytes(2, regtest, BASE_HASH, 1);
    bytes[0] = 'U';
    cases.push_back({"first magic byte", bytes, StreamFailure(bad_magic)});
    // The header line of a text dump.
    const std::string text{"#(blockhash 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff ) txid,vout\n"};
    // The text is longer than 51 bytes, so it is refused for its first bytes and not for being
    // short.
    cases.push_back({"text dump", std::vector<uint8_t>(text.begin(), text.end()), StreamFailure(bad_magic)});
    // The refusals are the standard stream failure (its text ends in the runtime's ": iostream error"); a short
    // file fails with the stream layer's own end-of-file failure, whose text is the message alone.
    // The magic is judged before anything after it.
    cases.push_back({"magic before version", MetadataBytes(9, {1, 2, 3, 4}, BASE_HASH, 1), StreamFailure(bad_magic)});
    // MetadataBytes writes the right magic, so it is spoiled here, in the case just added. Version
    // 9 and the network bytes 1 2 3 4 are wrong as well, yet only the magic may be reported.
    cases.back().bytes[1] = 'X';

    cases.push_back({"version 1", MetadataBytes(1, regtest, BASE_HASH, 1),
                     StreamFailure("Version of snapshot 1 does not match any of the supported versions.")});
    cases.push_back({"version 3", MetadataBytes(3, regtest, BASE_HASH, 1),
                     StreamFailure("Version of snapshot 3 does not match any of the supported versions.")});
    // Shows that both version bytes count, low one first: the low byte alone would report 1, the
    // opposite order 258.
    cases.push_back({"version 513 (bytes 01 02)", MetadataBytes(513, regtest, BASE_HASH, 1),
                     StreamFailure("Version of snapshot 513 does not match any of the supported versions.")});
    // The version is judged before the network.
    cases.push_back({"version before network", MetadataBytes(3, {1, 2, 3, 4}, BASE_HASH, 1),
                     StreamFailure("Version of snapshot 3 does not match any of the supported versions.")});

    cases.push_back({"main", MetadataBytes(2, MagicOf(NetworkType::Main), BASE_HASH, 1),
                     StreamFailure("The network of the snapshot (main) does not match the network of this node (regtest).")});
    cases.push_back({"test", MetadataBytes(2, MagicOf(NetworkType::Test), BASE_HASH, 1),
                     StreamFailure("The network of the snapshot (test) does not match the network of this node (regtest).")});
    cases.push_back({"testnet4", MetadataBytes(2, MagicOf(NetworkType::Testnet4), BASE_HASH, 1),
                     StreamFailure("The network of the snapshot (testnet4) does not match the network of this node (regtest).")});
    cases.push_back({"signet", MetadataBytes(2, MagicOf(NetworkType::Signet), BASE_HASH, 1),
                     StreamFailure("The network of the snapshot (signet) does not match the network of this node (regtest).")});
    // A magic belonging to no known network has no name to report, hence a message of its own.
    cases.push_back({"unknown network", MetadataBytes(2, {0xde, 0xad, 0xbe, 0xef}, BASE_HASH, 1),
                     StreamFailure("This snapshot has been created for an unrecognized network. This could be a "
                                   "custom signet, a new testnet or possibly caused by data corruption.")});

    const std::vector<uint8_t> whole{MetadataBytes(2, regtest, BASE_HASH, 1)};
    cases.push_back({"empty file", {}, "AutoFile::read: end of file"});
    // These 50 bytes are valid up to the last byte of the coin count, so no earlier check can fail
    // in place of the end of file.
    cases.push_back({"one byte short", std::vector<uint8_t>(whole.begin(), whole.end() - 1),
                     "AutoFile::read: end of file"});
    return cases;
}

TEST(SnapshotMetadata, RefusesWhatARegtestNodeCannotLoad)
{
    ScratchDir dir;
    for (const RefusalCase& c : RefusalCases()) {
        SCOPED_TRACE(c.name);
        const fs::path path{dir.Path() / "snapshot"};
        {
            // All cases share one path. Truncation keeps a longer earlier case from leaving bytes
            // behind a shorter one, above all behind the empty file.
            std::ofstream out{path, std::ios::binary | std::ios::trunc};
            out.write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        }
        AutoFile file{fsbridge::fopen(path, "rb")};
        // Separates a file that did not open from the read failures the cases are about.
        ASSERT_FALSE(file.IsNull());
        SnapshotMetadata metadata{MagicOf(NetworkType::Regtest)};
        ExpectFailure([&] { metadata.ReadFrom(file); }, c.message);
    }
}

// A signet's message start is derived from its challenge, so a challenge other than the default
// one gives a network whose magic is not in the list of known ones.
CChainParams::SigNetOptions CustomSignet()
{
    CChainParams::SigNetOptions options;
    options.challenge = std::vector<uint8_t>{0x51, 0x51};
    return options;
}

TEST(SnapshotMetadata, ANodeOnACustomSignetIsNamedUnknown)
{
    const auto custom{CChainParams::CreateSignet(CustomSignet())};
    // Precondition: with equal magics the node would be named signet and the test would show
    // nothing.
    ASSERT_NE(custom->MessageStart(), MagicOf(NetworkType::Signet));
    DataStream stream{MetadataBytes(2, MagicOf(NetworkType::Main), BASE_HASH, 1)};
    SnapshotMetadata metadata{custom->MessageStart()};
    ExpectFailure([&] { stream >> metadata; },
                  StreamFailure("The network of the snapshot (main) does not match the network of this node (unknown)."));
}

TEST(SnapshotMetadata, SupportedVersionsComeFromTheReader)
{
    const MessageStartChars regtest{MagicOf(NetworkType::Regtest)};
    DataStream stream{MetadataBytes(3, regtest, BASE_HASH, 5)};
    // The second argument replaces the accepted versions. With the default set, the same version 3
    // header is refused in RefusalCases.
    SnapshotMetadata metadata{regtest, {2, 3}};
    stream >> metadata;
    EXPECT_EQ(metadata.m_coins_count, 5u);
}

/** A coin group as the file must hold it, built from the byte rules of each field. */
TEST(SnapshotCoinGroup, FieldsTakeTheirPackedForms)
{
    const uint256 txid{uint256::FromHex("ff00000000000000000000000000000000000000000000000000000000000001").value()};
    const std::vector<uint8_t> key_hash(20, 0x5a);
    const CScript p2pkh{BuildScriptFrom(OP_DUP, OP_HASH160, key_hash, OP_EQUALVERIFY, OP_CHECKSIG)};
    // Three bytes (two opcodes and the push length), 20 of hash and two more opcodes: the exact
    // form that the compact script encoding recognizes.
    ASSERT_EQ(p2pkh.size(), 25u);
    const CScript op_true{BuildScriptFrom(OP_TRUE)};

    node::SnapshotCoinGroup coins;
    coins.emplace_back(0, Coin{CTxOut{0, p2pkh}, 3, /*coinbase=*/true});
    // Index 253 is the smallest that needs three CompactSize bytes. The amount 546 ends in 6, not
    // 0, so it packs to 1 + (54 * 9 + 6 - 1) * 10 = 4911. As VarInt, 4911 = 38 * 128 + 47; the
    // leading part is stored less one, so 37 with the continuation bit is A5, then 47 is 2F.
    coins.emplace_back(253, Coin{CTxOut{546, op_true}, 300, /*coinbase=*/false});
    // Starts above zero to show that the writer adds to the caller's running total and does not
    // overwrite it: 10 + 2 = 12.
    uint64_t written{10};
    DataStream stream;
    node::WriteSnapshotCoinGroup(stream, txid, coins, written);
    EXPECT_EQ(written, 12u);

    std::vector<uint8_t> expected(txid.begin(), txid.end());
    expected.push_back(0x02); // two coins
    // Coin 0: index 0, code 3 * 2 + 1 = 7, amount 0 packs to 0, pay-to-key-hash as kind 0 and the 20 bytes.
    expected.insert(expected.end(), {0x00, 0x07, 0x00, 0x00});
    expected.insert(expected.end(), key_hash.begin(), key_hash.end());
    // Coin 1: index 253 in three bytes, code 600 as VarInt 83 58, 546 packs to 4911 (VarInt A5 2F), then the
    // one-byte script as VarInt(1 + 6) and its byte.
    expected.insert(expected.end(), {0xfd, 0xfd, 0x00, 0x83, 0x58, 0xa5, 0x2f, 0x07, 0x51});
    EXPECT_EQ(StreamBytes(stream), expected);
}

// GoogleTest builds a new fixture object for each test, so each starts with its own directory and
// no file from another test can be found in it.
class SnapshotFiles : public GlobalLogger
{
protected:
    ScratchDir m_dir;
};

TEST_F(SnapshotFiles, BaseBlockhashRoundTripsWithoutAWarning)
{
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(m_dir.Path(), BASE_HASH));
    EXPECT_EQ(fs::file_size(m_dir.Path() / "base_blockhash"), 32u);
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(m_dir.Path()), BASE_HASH);
    // Covers the writing and the reading: neither may log under this prefix when all goes well.
    EXPECT_FALSE(Logged("[snapshot]"));

    // Writing again replaces the file.
    const uint256 other{uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000042").value()};
    // Had the second write appended, the read below would still return the first hash.
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(m_dir.Path(), other));
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(m_dir.Path()), other);
}

TEST_F(SnapshotFiles, BaseBlockhashFileHoldsTheHashBytesInStoredOrder)
{
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(m_dir.Path(), BASE_HASH));
    // Reads the raw file instead of calling ReadSnapshotBaseBlockhash, which would hide a byte
    // order that both functions got wrong alike.
    std::ifstream in{m_dir.Path() / "base_blockhash", std::ios::binary};
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>{in}, {}};
    // Stored order is the reverse of the hex text: the text ends "ccddeeff", so the file starts ff ee dd cc.
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(bytes[0], 0xff);
    EXPECT_EQ(bytes[1], 0xee);
    EXPECT_EQ(bytes[31], 0x00);
}

TEST_F(SnapshotFiles, TrailingBytesAreIgnoredWithAWarning)
{
    ASSERT_TRUE(node::WriteSnapshotBaseBlockhash(m_dir.Path(), BASE_HASH));
    {
        // Append mode keeps the 32 hash bytes. Without it the file would hold just the 'x' and be
        // too short to read.
        std::ofstream out{m_dir.Path() / "base_blockhash", std::ios::binary | std::ios::app};
        out.put('x');
    }
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(m_dir.Path()), BASE_HASH);
    EXPECT_TRUE(Logged("[snapshot] unexpected trailing data in " + fs::PathToString(m_dir.Path() / "base_blockhash")));
}

TEST_F(SnapshotFiles, AShortFileCannotBeRead)
{
    {
        std::ofstream out{m_dir.Path() / "base_blockhash", std::ios::binary};
        out.write("0123456789", 10);
    }
    // Ten of 32 bytes is an exception, unlike a missing file, which gives an empty result.
    ExpectFailure([&] { node::ReadSnapshotBaseBlockhash(m_dir.Path()); }, "AutoFile::read: end of file");
}

TEST_F(SnapshotFiles, MissingDirectoryOrFileGiveNothing)
{
    const fs::path missing{m_dir.Path() / "nowhere"};
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(missing), std::nullopt);
    EXPECT_TRUE(Logged("[snapshot] cannot read base blockhash: no chainstate dir exists at path " +
                       fs::PathToString(missing)));

    // Now the directory exists and only the file is missing: the result is again empty, but the
    // log line differs and suggests a remedy.
    EXPECT_EQ(node::ReadSnapshotBaseBlockhash(m_dir.Path()), std::nullopt);
    EXPECT_TRUE(Logged("[snapshot] snapshot chainstate dir is malformed! no base blockhash file exists at path " +
                       fs::PathToString(m_dir.Path()) + ". Try deleting " +
                       fs::PathToString(m_dir.Path() / "base_blockhash") + " and calling loadtxoutset again?"));
}

// A directory or file that is there and that the system will not open (a link that leads to itself stands for a mode
// of 000, which does not stop the tests' user when it is root) is no missing snapshot: the start is told why.
TEST_F(SnapshotFiles, ADirectoryOrFileThatDoesNotOpenIsNotMissing)
{
    const fs::path file{m_dir.Path() / "base_blockhash"};
    const fs::path looped_dir{m_dir.Path() / "looped"};
    // Resolving a link to itself never reaches a target, so opening it fails with ELOOP.
    fs::create_symlink(file, file);
    fs::create_directory_symlink(looped_dir, looped_dir);
    // Pairs the directory passed in with the path the error must name: the file when the directory
    // is fine, but the directory itself when that is what cannot be opened.
    for (const auto& [chaindir, named] : {std::pair{m_dir.Path(), file}, std::pair{looped_dir, looped_dir}}) {
        SCOPED_TRACE(fs::PathToString(chaindir));
        try {
            node::ReadSnapshotBaseBlockhash(chaindir);
            // Reached only if nothing was thrown; an exception of another type leaves the try
            // block and fails the test too.
            ADD_FAILURE() << "read";
        } catch (const node::FileOpenError& e) {
            EXPECT_EQ(std::string{e.what()},
                      "Cannot open " + fs::PathToString(named) + ": " + SystemErrorString(ELOOP));
        }
    }
    // The exception alone carries the reason; the log lines for a missing snapshot must not
    // appear.
    EXPECT_FALSE(Logged("[snapshot]"));
}

TEST_F(SnapshotFiles, WriteIntoAMissingDirectoryFails)
{
    const fs::path missing{m_dir.Path() / "nowhere"};
    // The writer does not create the directory. It reports failure by its return value and a log
    // line, not by an exception.
    EXPECT_FALSE(node::WriteSnapshotBaseBlockhash(missing, BASE_HASH));
    EXPECT_TRUE(Logged("[snapshot] failed to open base blockhash file for writing: " +
                       fs::PathToString(missing / "base_blockhash")));
}

TEST_F(SnapshotFiles, FindSnapshotChainstateDirTakesAnyEntryOfItsExactName)
{
    EXPECT_EQ(node::FindSnapshotChainstateDir(m_dir.Path()), std::nullopt);

    fs::create_directories(m_dir.Path() / "chainstate");
    // One neighbour is shorter than the wanted name and the other extends it, so a match by prefix
    // in either direction would be caught.
    fs::create_directories(m_dir.Path() / "chainstate_snapshot_INVALID");
    EXPECT_EQ(node::FindSnapshotChainstateDir(m_dir.Path()), std::nullopt);

    // A plain file of that name is found too: the caller decides what to make of it.
    { std::ofstream out{m_dir.Path() / "chainstate_snapshot"}; }
    EXPECT_EQ(node::FindSnapshotChainstateDir(m_dir.Path()), m_dir.Path() / "chainstate_snapshot");
}

} // namespace
