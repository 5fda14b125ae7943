// The single imports into a legacy wallet that follows a real regtest node: a write the file refuses is an error,
// never a null reply; a compressed key also solves its wrapped witness script; the rescan finds a payment already in the chain, an aborted rescan fails the call but keeps
// the key, a hold of the best block the file refuses imports nothing, a scan stopped by the disk names no descriptor,
// and a rescan that another scan holds off is refused before the argument is even read.

#include <wallet/rpc/backup.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <json/json_value.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <textformat.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <wallet/wallet_rpc_command_test_util.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

/** A compressed key whose secret is 31 zero bytes and then n. */
CKey SingleImportKey(uint8_t n)
{
    std::array<unsigned char, 32> secret{};
    secret[31] = n;
    CKey key;
    key.SetSecretBytes(secret, /*compressed=*/true);
    return key;
}

CScript KeyHashScript(const CKey& key)
{
    return ScriptForDestination(WitnessV0KeyHash{uint160{key.ComputePubKey().GetID()}});
}

using SingleImportTest = wallet_rpc_test::LegacyWalletRpcCommandTest;

const std::pair<int, std::string> LABEL_NOT_WRITTEN{-4, "Error: could not write the address book entry"};

TEST_F(SingleImportTest, AWriteTheFileRefusesIsAnErrorAndTheSameCallSucceedsOnceItTakesIt)
{
    StartLegacy();
    const CKey watched{SingleImportKey(0x51)};
    const CKey pub_only{SingleImportKey(0x52)};
    const CKey secret{SingleImportKey(0x53)};
    const CScript raw{BuildScriptFrom(OP_TRUE)};
    const std::pair<int, std::string> not_added{-4, "Error adding address to wallet"};
    const struct {
        std::function<RPCHelpMan()> command;
        std::string arg;
        CScript script; //!< what the wallet watches or owns once the import is stored
        std::pair<int, std::string> error;
    } cases[]{
        {importaddress, EncodeAddress(WitnessV0KeyHash{uint160{watched.ComputePubKey().GetID()}}),
         KeyHashScript(watched), not_added},
        {importaddress, EncodeHex(raw), raw, not_added},
        {importpubkey, EncodeHex(pub_only.ComputePubKey()), KeyHashScript(pub_only), not_added},
        // Its labels come first, and their refusal ends the call before the key.
        {importprivkey, EncodeWifSecret(secret), KeyHashScript(secret), LABEL_NOT_WRITTEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command().m_name + " " + c.arg);
        m_legacy_db->m_fail_writes = true;
        EXPECT_EQ(CallError(c.command(), {JsonValue{c.arg}, JsonValue{"l"}, JsonValue{false}}), c.error);
        // What the file refused is not kept in memory either, or the retry below would skip its write.
        EXPECT_FALSE(Watches(c.script));
        m_legacy_db->m_fail_writes = false;
        EXPECT_TRUE(Call(c.command(), {JsonValue{c.arg}, JsonValue{"l"}, JsonValue{false}}).IsNull());
        EXPECT_TRUE(Watches(c.script));
    }
}

TEST_F(SingleImportTest, ALabelTheFileRefusesIsAnErrorAndNotKeptInMemory)
{
    StartLegacy();
    const CKey watched{SingleImportKey(0x55)};
    const CKey pub_only{SingleImportKey(0x56)};
    const CKey secret{SingleImportKey(0x57)};
    const auto address{[](const CKey& key) { return WitnessV0KeyHash{uint160{key.ComputePubKey().GetID()}}; }};
    const struct {
        std::function<RPCHelpMan()> command;
        std::string arg;
        CTxDestination labelled;
    } cases[]{
        {importaddress, EncodeAddress(address(watched)), address(watched)},
        {importpubkey, EncodeHex(pub_only.ComputePubKey()), address(pub_only)},
        {importprivkey, EncodeWifSecret(secret), address(secret)},
    };
    const auto label_of{[&](const CTxDestination& dest) -> std::optional<std::string> {
        std::lock_guard lock{m_legacy->m_wallet_mutex};
        const AddressBookEntry* entry{m_legacy->LookupAddressBookEntry(dest)};
        return entry ? entry->m_label : std::nullopt;
    }};
    // Either record of a label refused: the other one written alone would give a label the file does not hold.
    for (const std::string type : {"name", "purpose"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command().m_name + " " + type);
            // None in the first round, the first round's label in the second.
            const std::optional<std::string> before{label_of(c.labelled)};
            const JsonValue args[]{JsonValue{c.arg}, JsonValue{"l " + type}, JsonValue{false}};
            m_legacy_db->m_failures.types = {type};
            EXPECT_EQ(CallError(c.command(), {args[0], args[1], args[2]}), LABEL_NOT_WRITTEN);
            EXPECT_EQ(label_of(c.labelled), before);
            m_legacy_db->m_failures.types.clear();
            EXPECT_TRUE(Call(c.command(), {args[0], args[1], args[2]}).IsNull());
            EXPECT_EQ(label_of(c.labelled), "l " + type);
        }
    }
}

TEST_F(SingleImportTest, NothingOfAKeyTheFileRefusesStaysInMemory)
{
    StartLegacy();
    const CKey key{SingleImportKey(0x54)};
    const CKeyID id{key.ComputePubKey().GetID()};
    const ScriptId witness{KeyHashScript(key)};
    LegacyScriptPubKeyMan* spkm{m_legacy->FindLegacyScriptPubKeyMan()};
    ASSERT_NE(spkm, nullptr);
    // A pay-to-public-key-hash watch of the same key: the key would make it redundant, but only a stored key may.
    const CScript pkh{ScriptForDestination(PKHash{id})};
    ASSERT_TRUE(Call(importaddress(), {JsonValue{EncodeHex(pkh)}, JsonValue{""}, JsonValue{false}}).IsNull());

    m_legacy_db->m_failures.types = {"key"};
    EXPECT_EQ(CallError(importprivkey(), {JsonValue{EncodeWifSecret(key)}, JsonValue{""}, JsonValue{false}}),
              std::make_pair(-4, std::string{"Error adding key to wallet"}));
    m_legacy_db->m_failures.types.clear();
    CKey held;
    EXPECT_FALSE(spkm->GetKey(id, held));
    EXPECT_FALSE(spkm->HasKeyId(id));
    EXPECT_FALSE(spkm->KeyMetadataById(id).has_value());
    EXPECT_FALSE(spkm->HasCScriptId(witness));
    EXPECT_TRUE(spkm->IsWatchedScript(pkh));
}

TEST_F(SingleImportTest, ACompressedKeyAlsoSolvesItsWrappedWitnessScriptAnUncompressedOneOnlyItsKeyHash)
{
    // With implicit segwit on, every held compressed key solves its witness script anyway; the import's own
    // stored script is what must make the difference here.
    const bool saved_implicit_segwit{g_wallet_implicit_segwit};
    g_wallet_implicit_segwit = false;
    struct Restore {
        bool value;
        ~Restore() { g_wallet_implicit_segwit = value; }
    } restore{saved_implicit_segwit};
    StartLegacy();
    const struct {
        bool compressed;
        bool wrapped_is_mine; //!< the P2SH output of its key-hash witness script
    } cases[]{{true, true}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compressed);
        std::array<unsigned char, 32> secret{};
        secret[31] = c.compressed ? 0x81 : 0x82;
        CKey key;
        key.SetSecretBytes(secret, c.compressed);
        const CPubKey pubkey{key.ComputePubKey()};
        const CScript witness{ScriptForDestination(WitnessV0KeyHash{uint160{pubkey.GetID()}})};
        const CScript wrapped{ScriptForDestination(ScriptHashOfScript(witness))};
        const CTxDestination dest{c.compressed ? CTxDestination{WitnessV0KeyHash{uint160{pubkey.GetID()}}}
                                               : CTxDestination{PKHash{uint160{pubkey.GetID()}}}};
        EXPECT_TRUE(
            Call(importprivkey(), {JsonValue{EncodeWifSecret(key)}, JsonValue{"k"}, JsonValue{false}}).IsNull());
        EXPECT_TRUE(Watches(ScriptForDestination(dest)));
        EXPECT_EQ(Watches(wrapped), c.wrapped_is_mine);
        std::lock_guard lock{m_legacy->m_wallet_mutex};
        const AddressBookEntry* entry{m_legacy->LookupAddressBookEntry(dest)};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->m_label, "k");
    }
}

TEST_F(SingleImportTest, TheRescanFindsAPaymentAlreadyInTheChain)
{
    const CKey key{SingleImportKey(0x61)};
    const CTransactionRef paid{PayFrom(MinerCoin(0), {CTxOut{COIN, KeyHashScript(key)}}, /*in_mempool=*/false)};
    StartLegacy();
    EXPECT_TRUE(Call(importprivkey(), {JsonValue{EncodeWifSecret(key)}, JsonValue{""}, JsonValue{false}}).IsNull());
    EXPECT_FALSE(Holds(paid->GetHash()));
    // A key the wallet already holds is no error, and the rescan runs all the same.
    EXPECT_TRUE(Call(importprivkey(), {JsonValue{EncodeWifSecret(key)}}).IsNull());
    EXPECT_TRUE(Holds(paid->GetHash()));

    const CKey watched{SingleImportKey(0x62)};
    const CTransactionRef seen{PayFrom(MinerCoin(1), {CTxOut{COIN, KeyHashScript(watched)}}, /*in_mempool=*/false)};
    Flush();
    m_legacy->RecordLastProcessedBlock(TipHeightNow(), TipHash());
    EXPECT_TRUE(Call(importpubkey(), {JsonValue{EncodeHex(watched.ComputePubKey())}}).IsNull());
    EXPECT_TRUE(Holds(seen->GetHash()));
}

TEST_F(SingleImportTest, AnAbortedRescanFailsTheCallButKeepsTheKey)
{
    StartLegacy();
    boost::signals2::scoped_connection abort{m_legacy->NotifyScanProgress.connect(
        [this](const std::string&, int progress) {
            if (progress == 0) m_legacy->m_abort_rescan = true;
        })};
    const CKey key{SingleImportKey(0x71)};
    EXPECT_EQ(CallError(importprivkey(), {JsonValue{EncodeWifSecret(key)}}),
              std::make_pair(-1, std::string{"Rescan aborted by user."}));
    EXPECT_TRUE(Watches(KeyHashScript(key)));
    EXPECT_FALSE(m_legacy->m_scanning);
}

TEST_F(SingleImportTest, ARescanCutShortByTheShutdownFailsTheCallButKeepsTheKey)
{
    StartLegacy();
    boost::signals2::scoped_connection shutdown{m_legacy->NotifyScanProgress.connect(
        [this](const std::string&, int progress) {
            if (progress == 0) {
                EXPECT_TRUE(m_interrupt.Trigger());
            }
        })};
    const CKey key{SingleImportKey(0x72)};
    const std::pair<int, std::string> error{CallError(importprivkey(), {JsonValue{EncodeWifSecret(key)}})};
    ASSERT_TRUE(m_interrupt.Reset());
    EXPECT_EQ(error, std::make_pair(-1, std::string{"Rescan interrupted by shutdown at height 0; the wallet scans the "
                                                    "rest when it is next loaded"}));
    EXPECT_TRUE(Watches(KeyHashScript(key)));
    EXPECT_FALSE(m_legacy->m_scanning);
}

TEST_F(SingleImportTest, AHoldOfTheBestBlockTheFileRefusesImportsNothingAndScansNothing)
{
    StartLegacy();
    const CKey watched{SingleImportKey(0x81)};
    const CKey pub_only{SingleImportKey(0x82)};
    const CKey secret{SingleImportKey(0x83)};
    const std::pair<int, std::string> not_imported{
        -4, "Error: the wallet file could not be written (is the disk full?); nothing was imported."};
    const struct {
        std::function<RPCHelpMan()> command;
        std::string arg;
        CScript script;
    } cases[]{
        {importaddress, EncodeAddress(WitnessV0KeyHash{uint160{watched.ComputePubKey().GetID()}}),
         KeyHashScript(watched)},
        {importpubkey, EncodeHex(pub_only.ComputePubKey()), KeyHashScript(pub_only)},
        {importprivkey, EncodeWifSecret(secret), KeyHashScript(secret)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command().m_name);
        // Only the best block's record fails: the hold, written before the import's first record.
        m_legacy_db->m_failures.types = {"bestblock_nomerkle"};
        EXPECT_EQ(CallError(c.command(), {JsonValue{c.arg}}), not_imported);
        m_legacy_db->m_failures.types.clear();
        EXPECT_FALSE(Watches(c.script));
        EXPECT_FALSE(m_legacy->m_scanning);
        EXPECT_TRUE(Call(c.command(), {JsonValue{c.arg}}).IsNull());
        EXPECT_TRUE(Watches(c.script));
    }
}

TEST_F(SingleImportTest, AScanStoppedByARecordTheFileRefusesNamesNoDescriptor)
{
    const CKey key{SingleImportKey(0x84)};
    const CTransactionRef paid{PayFrom(MinerCoin(0), {CTxOut{COIN, KeyHashScript(key)}}, /*in_mempool=*/false)};
    const int paid_height{TipHeightNow()};
    StartLegacy();
    m_legacy_db->m_failures.types = {"tx"};
    EXPECT_EQ(CallError(importprivkey(), {JsonValue{EncodeWifSecret(key)}}),
              std::make_pair(-4, textformat::format("Rescan stopped at block %d: the wallet file could not be "
                                                    "written (is the disk full?). Once there is room, the wallet "
                                                    "scans the rest of the chain at its next load.",
                                                    paid_height)));
    m_legacy_db->m_failures.types.clear();
    EXPECT_TRUE(Watches(KeyHashScript(key)));
}

TEST_F(SingleImportTest, ARescanHeldOffByAnotherScanIsRefusedBeforeTheArgumentIsRead)
{
    StartLegacy();
    WalletRescanReserver other{*m_legacy};
    ASSERT_TRUE(other.TryReserve());
    const std::pair<int, std::string> busy{-4, "Wallet is currently rescanning. Abort existing rescan or wait."};
    // Arguments no import would take: the reservation is tried first.
    EXPECT_EQ(CallError(importpubkey(), {JsonValue{"zz"}}), busy);
    EXPECT_EQ(CallError(importaddress(), {JsonValue{"xyz"}}), busy);
    const CKey key{SingleImportKey(0x72)};
    EXPECT_EQ(CallError(importprivkey(), {JsonValue{EncodeWifSecret(key)}}), busy);
    EXPECT_FALSE(Watches(KeyHashScript(key)));

    // Without a rescan nothing is reserved, so another scan is no obstacle.
    EXPECT_TRUE(Call(importprivkey(), {JsonValue{EncodeWifSecret(key)}, JsonValue{""}, JsonValue{false}}).IsNull());
    EXPECT_TRUE(Watches(KeyHashScript(key)));
}

} // namespace
