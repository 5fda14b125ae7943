// The legacy key dump commands over a real regtest node: the dump file is made for the owner alone and never over
// an existing path, a write the file system refuses fails the command and leaves no file, a dump imports into
// another legacy wallet with its keys and labels, the label escape round-trips and decodes nothing but hex, and
// dumpprivkey tells an address without a key from a key the wallet does not hold.

#include <wallet/rpc/dump.h>

#include <wallet/rpc/backup.h>

#include <common/url.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <script/script.h>
#include <rpc/request.h>
#include <util/fs.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/migrate.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <wallet/bdb_fixture.h>
#include <wallet/descriptor_spkm_test_util.h>
#include <wallet/forwarding_batch.h>
#include <wallet/wallet_create_test_util.h>
#include <wallet/wallet_db_test_util.h>
#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

/** A batch that refuses every write whose record key holds m_refused_bytes, and, while m_fail_commits is set, every
 *  commit once commits_passing have gone through. */
class RefusingBatch : public ForwardingBatch
{
public:
    // The references point at fields of the database that opened the batch, so that database must
    // outlive it. Because nothing is copied, a test can change the refusal settings and even a
    // batch already open follows them.
    RefusingBatch(std::unique_ptr<DatabaseBatch> inner, const std::vector<unsigned char>& refused_bytes,
                  const bool& fail_commits, int& commits_passing)
        : ForwardingBatch{std::move(inner)}, m_refused_bytes{refused_bytes}, m_fail_commits{fail_commits},
          m_commits_passing{commits_passing} {}
    // A refused write returns false before the wrapped batch hears of it, so the record on disk
    // stays as it was and the caller sees an ordinary write failure. The value is not looked at.
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        // An empty pattern must be skipped: std::search finds one at the start of any range, so
        // with nothing to refuse each non-empty key would be refused.
        if (!m_refused_bytes.empty()) {
            const auto* begin{reinterpret_cast<const unsigned char*>(key.data())};
            // The match may begin at any offset, so a test can give the bytes of a public key or
            // an address without knowing how the record key frames them. A result equal to the end
            // means the bytes do not occur.
            if (std::search(begin, begin + key.size(), m_refused_bytes.begin(), m_refused_bytes.end()) !=
                begin + key.size()) {
                return false;
            }
        }
        return ForwardingBatch::WriteKey(std::move(key), std::move(value), overwrite);
    }
    bool TxnCommit() override
    {
        // The counter is read before it drops: set to 1, the first commit sees 1 and passes, the
        // second sees 0 and is refused. While m_fail_commits is false the short circuit leaves the
        // counter alone, so earlier commits do not use it up. A refused commit is not forwarded,
        // so nothing is committed underneath.
        if (m_fail_commits && m_commits_passing-- <= 0) return false;
        return ForwardingBatch::TxnCommit();
    }

private:
    const std::vector<unsigned char>& m_refused_bytes;
    const bool& m_fail_commits;
    // Shared by the batches of one database, so the count runs over commits made through different
    // batches.
    int& m_commits_passing;
};

// Stands between a wallet and its real database and wraps each batch it opens in a RefusingBatch.
// With the defaults it refuses nothing, so a wallet can be created through it first and the
// failure switched on afterwards.
class RefusingDatabase : public ForwardingDatabase
{
public:
    using ForwardingDatabase::ForwardingDatabase;
    // Empty means that no write is refused.
    std::vector<unsigned char> m_refused_bytes;
    bool m_fail_commits{false};
    // How many more commits pass while m_fail_commits is set; it goes below zero as further ones
    // are refused.
    int m_commits_passing{0};

    std::unique_ptr<DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        return std::make_unique<RefusingBatch>(ForwardingDatabase::OpenBatch(flush_on_close), m_refused_bytes,
                                               m_fail_commits, m_commits_passing);
    }
};

// Fixture for the commands: it builds named wallets on the regtest chain, puts them where a
// request can find them, and runs a command expecting either a result (Call) or an error
// (CallError).
class DumpRpcTest : public wallet_create_test::WalletCreateTest
{
protected:
    void SetUp() override
    {
        WalletCreateTest::SetUp();
        // A fatal assertion in the base set-up only returns from that function, so its failure has
        // to be checked for before the chain is used.
        if (HasFailure()) return;
        Mine(3);
        Flush();
    }

    void TearDown() override
    {
        // The context's shares go first, then each wallet is disconnected from chain
        // notifications, then the last list lets go. All this happens before the base class takes
        // down what the wallets stand on.
        m_context.wallets.clear();
        for (auto& wallet : m_extra) wallet->DisconnectChainNotifications();
        m_extra.clear();
        WalletCreateTest::TearDown();
    }

    /** A new HD legacy wallet that serves segwit key-hash addresses, registered for the commands. */
    std::shared_ptr<CWallet> LegacyWallet(const std::string& name)
    {
        auto wallet{CreateAtTipTime(name, /*flags=*/0)};
        EXPECT_NE(wallet, nullptr) << m_error.untranslated;
        // Set explicitly so that the addresses a dump writes beside its keys have the same form as
        // those LabelledAddress returns.
        wallet->m_default_address_type = OutputType::BECH32;
        Register(wallet);
        return wallet;
    }

    // The wallet goes into two lists: the context's, where commands look it up, and m_extra, which
    // TearDown walks to disconnect it. A wallet pushed only to the context is not disconnected
    // there.
    void Register(const std::shared_ptr<CWallet>& wallet)
    {
        m_context.wallets.push_back(wallet);
        m_extra.push_back(wallet);
    }

    static JSONRPCRequest Request(const CWallet& wallet, std::vector<JsonValue> args)
    {
        JSONRPCRequest request;
        // The wallet is chosen by name through the endpoint path, which keeps the choice clear
        // when a test has several wallets loaded.
        request.uri = "/wallet/" + wallet.GetName();
        request.wallet_restriction.clear(); // an unrestricted caller
        for (JsonValue& arg : args) request.params.AppendElement(std::move(arg));
        return request;
    }

    // Runs a command that should succeed. An RPC error is recorded as a test failure and null is
    // returned, so a test that expects a null result still fails when the command threw.
    // Exceptions of other types pass through to the test framework.
    JsonValue Call(const RPCHelpMan& command, const CWallet& wallet, std::vector<JsonValue> args = {})
    {
        JSONRPCRequest request{Request(wallet, std::move(args))};
        request.context = &m_context;
        try {
            return command.HandleRequest(request);
        } catch (const JsonValue& error) {
            ADD_FAILURE() << command.m_name << ": RPC error " << error.WriteJson();
        }
        return {};
    }

    // The counterpart of Call: the command has to throw, and the code and message come back as a
    // pair so that one comparison checks both. A normal return is itself a failure and yields code
    // 0.
    std::pair<int, std::string> CallError(const RPCHelpMan& command, const CWallet& wallet,
                                          std::vector<JsonValue> args = {})
    {
        JSONRPCRequest request{Request(wallet, std::move(args))};
        request.context = &m_context;
        try {
            command.HandleRequest(request);
        } catch (const JsonValue& error) {
            // RPC errors are thrown as JSON objects, not as std::exception, hence the two
            // handlers.
            return {error["code"].AsInt<int>(), error["message"].get_str()};
        } catch (const std::exception& e) {
            // A plain exception carries no RPC code; -1 stands for it, so it cannot pass for one
            // of the specific codes the tests expect.
            return {-1, e.what()};
        }
        ADD_FAILURE() << "no RPC error from " << command.m_name;
        return {0, ""};
    }

    /** A new receive address of the legacy wallet, labelled. */
    static std::string LabelledAddress(CWallet& wallet, const std::string& label)
    {
        // One lock covers both taking the address and storing its label.
        std::lock_guard lock{wallet.m_wallet_mutex};
        const auto dest{wallet.FindLegacyScriptPubKeyMan()->GetNewDestination(OutputType::BECH32)};
        EXPECT_TRUE(dest);
        EXPECT_TRUE(wallet.StoreAddressBookEntry(*dest, label, AddressPurpose::RECEIVE));
        return EncodeAddress(*dest);
    }

    // Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
    static std::string ReadAll(const fs::path& path)
    {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    }

    // Wallets whose chain notifications TearDown has to disconnect.
    std::vector<std::shared_ptr<CWallet>> m_extra;
};

TEST_F(DumpRpcTest, DumpwalletWritesAnOwnerOnlyFileAndNeverOverwrites)
{
    const auto wallet{LegacyWallet("legacy")};
    // The label holds a space, which would end a field of a dump line, and a percent sign, which
    // begins an escape. Both have to be escaped for the label to be read back.
    const std::string labelled{LabelledAddress(*wallet, "a b%")};
    const fs::path path{m_dir / "d.txt"};

    const JsonValue result{Call(dumpwallet(), *wallet, {fs::PathToString(path)})};
    EXPECT_EQ(result["filename"].get_str(), fs::PathToString(fs::absolute(path)));
    // The comparison is exact: one permission bit for group or others, or an execute bit, would
    // fail it.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    const std::string text{ReadAll(path)};
    EXPECT_TRUE(text.starts_with("# Wallet dump created by Orrindel ")) << text.substr(0, 80);
    EXPECT_TRUE(text.ends_with("\n# End of dump\n"));
    // The master key comes from the other command, so this checks that both report the same key,
    // and that the dump sets it off with blank lines.
    const std::string master{Call(dumpmasterprivkey(), *wallet).get_str()};
    EXPECT_NE(text.find("\n\n# extended private masterkey: " + master + "\n\n"), std::string::npos);
    // Space is 0x20 and percent is 0x25, so "a b%" is written as a%20b%25. The key path is matched
    // only up to its last slash, which leaves the child index free.
    EXPECT_NE(text.find(" label=a%20b%25 hdkeypath=m/0'/0'/"), std::string::npos);
    EXPECT_NE(text.find(" # addr=" + labelled + "\n"), std::string::npos);
    EXPECT_NE(text.find(" hdseed=1 "), std::string::npos);
    EXPECT_NE(text.find(" reserve=1 "), std::string::npos);

    const std::string exists{fs::PathToString(fs::absolute(path)) +
                             " already exists. If you are sure this is what you want, move it out of the way first"};
    EXPECT_EQ(CallError(dumpwallet(), *wallet, {fs::PathToString(path)}), std::make_pair(-8, exists));
    // The refusal must come before the file is opened for writing, or the first dump would be
    // truncated by now.
    EXPECT_EQ(ReadAll(path), text);
    // A link to nowhere is something at the path too: the dump does not follow it to create its target.
    const fs::path link{m_dir / "link.txt"};
    // fs::exists follows links and answers false for this one, so a test of existence made that
    // way would not notice that the path is taken.
    fs::create_symlink(m_dir / "nowhere.txt", link);
    EXPECT_EQ(CallError(dumpwallet(), *wallet, {fs::PathToString(link)}).first, -8);
    EXPECT_FALSE(fs::exists(m_dir / "nowhere.txt"));
}

TEST_F(DumpRpcTest, AFailedWriteFailsTheDumpAndLeavesNoFile)
{
    const auto wallet{LegacyWallet("legacy")};
    const fs::path path{m_dir / "short.txt"};
    // The file system takes only the first bytes: the rest of the write fails with EFBIG.
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Going over the limit raises SIGXFSZ, whose default action ends the process. Ignored, it lets
    // the write return an error that the command can report.
    const auto old_handler{std::signal(SIGXFSZ, SIG_IGN)};
    // Only the soft limit is lowered. With the hard limit kept, the process may raise the soft one
    // again without privileges. A hundred bytes is less than any dump of an HD wallet needs.
    rlimit small{100, old_limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto error{CallError(dumpwallet(), *wallet, {fs::PathToString(path)})};
    // The limit holds for the whole process, so it is lifted as soon as the command returns,
    // before an expectation or another file write can run into it.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(error, std::make_pair(-4, std::string{"Error writing wallet dump file"}));
    // The bytes that fitted under the limit had already gone into a file, so the command has to
    // remove it after the failure.
    EXPECT_FALSE(fs::exists(path));
    // Nothing was left in the way: the same path takes the dump once the file system does.
    EXPECT_EQ(Call(dumpwallet(), *wallet, {fs::PathToString(path)})["filename"].get_str(),
              fs::PathToString(fs::absolute(path)));
}

TEST_F(DumpRpcTest, ADumpImportsIntoAnotherLegacyWalletWithKeysAndLabels)
{
    const auto source{LegacyWallet("source")};
    const std::string labelled{LabelledAddress(*source, "a b%")};
    const fs::path path{m_dir / "d.txt"};
    Call(dumpwallet(), *source, {fs::PathToString(path)});

    const auto target{LegacyWallet("target")};
    // A missing file is an error of its own, and the target is still usable for the real import
    // afterwards.
    EXPECT_EQ(CallError(importwallet(), *target, {fs::PathToString(m_dir / "missing.txt")}),
              std::make_pair(-8, std::string{"Cannot open wallet dump file"}));
    EXPECT_TRUE(Call(importwallet(), *target, {fs::PathToString(path)}).IsNull());
    const std::string wif{Call(dumpprivkey(), *source, {labelled}).get_str()};
    // The source's segwit address also works in the target, so the import made the key available
    // under that form and not just as a bare key.
    EXPECT_EQ(Call(dumpprivkey(), *target, {labelled}).get_str(), wif);
    {
        // The label lands on the key-hash destination of the key.
        const CKey key{DecodeWifSecret(wif)};
        std::lock_guard lock{target->m_wallet_mutex};
        // The source labelled the segwit address. The hash is the same here but the destination
        // type differs, so looking up the source's own destination would ask for another entry.
        const AddressBookEntry* entry{target->LookupAddressBookEntry(PKHash{key.ComputePubKey().GetID()})};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->m_label, "a b%");
    }
    // Every key is held already the second time: still no error.
    EXPECT_TRUE(Call(importwallet(), *target, {fs::PathToString(path)}).IsNull());
}

TEST_F(DumpRpcTest, AnImportKeepsExactlyWhatTheFileStored)
{
    // Fills the whole secret with one byte, so a key can be rebuilt from its seed wherever it is
    // needed and the tables below can name keys by a single number.
    const auto key_of{[](unsigned char seed) {
        CKey key;
        key.SetSecretBytes(std::vector<unsigned char>(32, seed), /*compressed=*/true);
        return key;
    }};
    const CScript script{BuildScriptFrom(OP_2, OP_DROP, OP_TRUE)};
    const fs::path path{m_dir / "three.txt"};
    {
        std::ofstream out{path};
        for (unsigned char seed : {0x21, 0x22, 0x23}) {
            // The cast prints the seed as a number and not as a character: 0x21 gives the label
            // k33, the same text std::to_string builds in the check below.
            out << EncodeWifSecret(key_of(seed)) << " 2020-01-01T00:00:00Z label=k" << int{seed} << "\n";
        }
        out << EncodeHex(script) << " 0\n";
    }
    // Reported when some lines could not be stored, although the others were; the error does not
    // mean that the import was undone.
    const std::pair<int, std::string> some_failed{-4, "Error adding some keys/scripts to wallet"};
    // The raw public key bytes occur in the record keys written for this key, so refusing them
    // hits the second key and spares its neighbours.
    const CPubKey second{key_of(0x22).ComputePubKey()};
    // Label records are keyed by the address text, so these characters make the label write fail
    // while the key's own records pass.
    const std::string second_address{EncodeAddress(PKHash{second.GetID()})};
    const struct {
        std::string name;
        std::vector<unsigned char> refused; //!< bytes of the record keys whose writes fail
        bool fail_commit;
        std::pair<int, std::string> error;
        std::vector<unsigned char> held; //!< seeds of the keys memory holds afterwards
        bool script_held;
    } cases[]{
        // The refused key alone is missing: the others and the script are stored in the same transaction.
        {"one-refused", {second.begin(), second.end()}, false, some_failed, {0x21, 0x23}, true},
        // Nothing was stored: memory forgets every key, label and script again. The best block the import holds
        // below its scan goes in first, in a commit of its own.
        {"no-commit", {}, true, some_failed, {}, false},
        // A label refused ends the import with nothing of it stored, as a failed commit does.
        {"label-refused", {second_address.begin(), second_address.end()}, false,
         {-4, "Error: could not write the address book entry"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db{std::make_unique<RefusingDatabase>(wallet_object_test::OpenSQLiteWallet(WalletDir() / c.name))};
        // Taken before the pointer is moved into the wallet. The move hands over ownership without
        // moving the object, so the reference holds as long as the wallet does.
        RefusingDatabase& refusing{*db};
        // Creation writes through the same database, which still refuses nothing at this point.
        const auto wallet{CWallet::Create(m_context, c.name, std::move(db), /*flags=*/0, CWallet::Opening::CREATE,
                                          m_error, m_warnings)};
        ASSERT_NE(wallet, nullptr) << m_error.untranslated;
        Register(wallet);
        // A watched script the first key makes redundant: dropped with the stored key, kept when nothing is.
        const CScript watched{ScriptForDestination(PKHash{key_of(0x21).ComputePubKey().GetID()})};
        // Besides the watch, this leaves an address book entry with an empty label for the first
        // key's hash. That is the earlier state a rolled back import has to restore. The last
        // argument turns off the rescan.
        ASSERT_TRUE(Call(importaddress(), *wallet, {EncodeHex(watched), "", false}).IsNull());
        // Switched on only now, after the wallet and its watched script have been stored.
        refusing.m_refused_bytes = c.refused;
        refusing.m_fail_commits = c.fail_commit;
        // Lets the best block commit through and refuses the next. It matters only in the case
        // that sets fail_commit; elsewhere the counter is not read.
        refusing.m_commits_passing = 1;
        EXPECT_EQ(CallError(importwallet(), *wallet, {fs::PathToString(path)}), c.error);
        {
            // The lock ends with this block, before the import is run again.
            std::lock_guard lock{wallet->m_wallet_mutex};
            const LegacyScriptPubKeyMan& spk_man{*wallet->FindLegacyScriptPubKeyMan()};
            for (unsigned char seed : {0x21, 0x22, 0x23}) {
                const CKeyID id{key_of(seed).ComputePubKey().GetID()};
                const bool held{std::ranges::count(c.held, seed) > 0};
                EXPECT_EQ(spk_man.HasKeyId(id), held) << int{seed};
                // Key and metadata have to agree: metadata left behind for a forgotten key would
                // show a rollback that went only halfway.
                EXPECT_EQ(spk_man.KeyMetadataById(id).has_value(), held) << int{seed};
                // A label the import did not keep is back to what it was: the watch's empty one, or none.
                const AddressBookEntry* entry{wallet->LookupAddressBookEntry(PKHash{id})};
                const std::optional<std::string> before{seed == 0x21 ? std::optional<std::string>{""} : std::nullopt};
                // For seed 0x21 this expects "k33" when the key was kept and "" when it was not;
                // for 0x22 and 0x23 it expects the label or no entry at all.
                EXPECT_EQ(entry ? entry->m_label : std::nullopt, held ? "k" + std::to_string(seed) : before)
                    << int{seed};
            }
            EXPECT_EQ(spk_man.HasCScriptId(ScriptId{script}), c.script_held);
            // In the first case key 0x21 is stored, so the watch is gone. In the other two held is
            // empty, so the watch must have survived in memory.
            EXPECT_EQ(spk_man.IsWatchedScript(watched), c.held.empty());
        }
        // Once the file takes everything, the same import stores what was missing.
        refusing.m_refused_bytes.clear();
        refusing.m_fail_commits = false;
        // Keys the first attempt stored are met again and cause no error, so after a partial
        // failure the whole file can be given once more.
        EXPECT_TRUE(Call(importwallet(), *wallet, {fs::PathToString(path)}).IsNull());
        std::lock_guard lock{wallet->m_wallet_mutex};
        for (unsigned char seed : {0x21, 0x22, 0x23}) {
            EXPECT_TRUE(wallet->FindLegacyScriptPubKeyMan()->HasKeyId(key_of(seed).ComputePubKey().GetID()));
        }
    }
}

TEST_F(DumpRpcTest, ImportwalletReadsKeysLabelsAndScriptsByTheLineRule)
{
    const auto wallet{LegacyWallet("legacy")};
    const auto key_of{[](unsigned char seed) {
        CKey key;
        key.SetSecretBytes(std::vector<unsigned char>(32, seed), /*compressed=*/true);
        return key;
    }};
    const CScript script{BuildScriptFrom(OP_1, OP_DROP, OP_TRUE)};
    const fs::path path{m_dir / "hand.txt"};
    {
        std::ofstream out{path};
        // The file mixes good lines with ones the import has to pass over: a comment, a blank
        // line, a key after a leading space, a key with no second field, and "abc", which is
        // neither a key nor whole bytes of hex. None of them may fail the command.
        out << "# a comment\n\n"
            << EncodeWifSecret(key_of(1)) << " 2020-01-01T00:00:00Z change=1 # addr=x\n"
            << EncodeWifSecret(key_of(2)) << " 0 change=1 label=l%202\n"
            << EncodeWifSecret(key_of(3)) << " 2020-01-01T00:00:00Z label=l3 reserve=1\n"
            << EncodeWifSecret(key_of(4)) << " 2020-01-01T00:00:00Z hdseed=1 # label=no\n"
            << " " << EncodeWifSecret(key_of(5)) << " 2020-01-01T00:00:00Z\n"
            << EncodeHex(script) << " 0\n"
            << "abc 0 script=1\n"
            << EncodeWifSecret(key_of(6)) << "\n";
    }
    EXPECT_TRUE(Call(importwallet(), *wallet, {fs::PathToString(path)}).IsNull());

    std::lock_guard lock{wallet->m_wallet_mutex};
    const LegacyScriptPubKeyMan& spk_man{*wallet->FindLegacyScriptPubKeyMan()};
    // Tells three states apart: no entry gives nullopt, an entry without a label gives the marker
    // text, and an entry with an empty label gives "". The marker keeps the middle state from
    // passing for either of the others.
    const auto label_of{[&](unsigned char seed) -> std::optional<std::string> {
        const AddressBookEntry* entry{
            wallet->LookupAddressBookEntry(PKHash{key_of(seed).ComputePubKey().GetID()})};
        if (entry == nullptr) return std::nullopt;
        return entry->m_label.value_or("<no label>");
    }};
    // One row for each key in the file, with the rule that decides its outcome.
    const struct {
        unsigned char seed;
        bool held;
        std::optional<std::string> label;
    } expected[]{
        {1, true, std::nullopt},      // change=1: no entry
        {2, true, "l 2"},             // a later label= sets the label again
        {3, true, std::nullopt},      // a later reserve=1 clears it
        {4, true, ""},                // any other token keeps the empty label; "#" ends the fields
        {5, false, std::nullopt},     // a leading space: the first field is empty
        {6, false, std::nullopt},     // one field only
    };
    for (const auto& row : expected) {
        EXPECT_EQ(spk_man.HasKeyId(key_of(row.seed).ComputePubKey().GetID()), row.held) << int{row.seed};
        EXPECT_EQ(label_of(row.seed), row.label) << int{row.seed};
    }
    // The time "0" does not parse: the key's time is 0.
    EXPECT_EQ(spk_man.KeyMetadataById(key_of(2).ComputePubKey().GetID())->create_time, 0);
    // The script's line has no script=1 token, so its being found here shows that the hex alone
    // makes it a script.
    CScript held;
    EXPECT_TRUE(spk_man.GetCScriptById(ScriptId{script}, held));
}

// One key line is enough to turn down the whole file in such a wallet, while a file of scripts
// alone is accepted.
TEST_F(DumpRpcTest, AWalletWithoutPrivateKeysTakesOnlyTheScriptsOfADump)
{
    const auto wallet{CreateAtTipTime("watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    ASSERT_NE(wallet, nullptr) << m_error.untranslated;
    Register(wallet);
    CKey key;
    key.SetSecretBytes(std::vector<unsigned char>(32, 0x21), /*compressed=*/true);
    const CScript script{BuildScriptFrom(OP_2, OP_DROP, OP_TRUE)};
    const fs::path keys{m_dir / "keys.txt"};
    const fs::path scripts{m_dir / "scripts.txt"};
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before the import opens it.
    std::ofstream{keys} << EncodeWifSecret(key) << " 2020-01-01T00:00:00Z label=x\n"
                        << EncodeHex(script) << " 2020-01-01T00:00:00Z script=1\n";
    std::ofstream{scripts} << EncodeHex(script) << " 2020-01-01T00:00:00Z script=1\n";

    // The file holds a script line too, so the empty script list checked next shows that the
    // refusal covers the lines the wallet could have taken.
    EXPECT_EQ(CallError(importwallet(), *wallet, {fs::PathToString(keys)}),
              std::make_pair(-4, std::string{"Importing wallets is disabled when private keys are disabled"}));
    std::lock_guard lock{wallet->m_wallet_mutex};
    const LegacyScriptPubKeyMan* spk_man{wallet->FindLegacyScriptPubKeyMan()};
    ASSERT_NE(spk_man, nullptr);
    EXPECT_TRUE(spk_man->ListScriptIds().empty()); // refused before anything was added
    EXPECT_TRUE(Call(importwallet(), *wallet, {fs::PathToString(scripts)}).IsNull());
    // The whole set is compared, so a script added beside the expected one would fail as well.
    EXPECT_EQ(spk_man->ListScriptIds(), std::set<ScriptId>{ScriptId{script}});
}

TEST_F(DumpRpcTest, DumpprivkeyTellsAnAddressWithoutAKeyFromAnUnknownKey)
{
    const auto wallet{LegacyWallet("legacy")};
    auto descriptor_wallet{CreateAtTipTime("desc")};
    ASSERT_NE(descriptor_wallet, nullptr) << m_error.untranslated;
    Register(descriptor_wallet);
    std::string mldsa_address;
    {
        std::lock_guard lock{descriptor_wallet->m_wallet_mutex};
        // An address of this type is valid but names no key that dumpprivkey could look up, which
        // is what the first error needs.
        const auto dest{descriptor_wallet->ScriptPubKeyManFor(OutputType::MLDSA87, false)
                            ->GetNewDestination(OutputType::MLDSA87)};
        ASSERT_TRUE(dest);
        mldsa_address = EncodeAddress(*dest);
    }
    CKey foreign;
    foreign.SetSecretBytes(std::vector<unsigned char>(32, 0x51), /*compressed=*/true);
    // Well formed and of a type that does name a key, but the legacy wallet was never given that
    // key. The two failures therefore need different codes: -3 for the kind of address, -4 for the
    // missing key.
    const std::string foreign_address{EncodeAddress(WitnessV0KeyHash{uint160{foreign.ComputePubKey().GetID()}})};

    const std::pair<int, std::string> legacy_only{-4, "Only legacy wallets are supported by this command"};
    EXPECT_EQ(CallError(dumpprivkey(), *wallet, {mldsa_address}),
              std::make_pair(-3, std::string{"Address does not refer to a key"}));
    EXPECT_EQ(CallError(dumpprivkey(), *wallet, {foreign_address}),
              std::make_pair(-4, "Private key for address " + foreign_address + " is not known"));
    EXPECT_EQ(CallError(dumpprivkey(), *wallet, {"xyz"}), std::make_pair(-5, std::string{"Invalid Vellnor address"}));
    // The descriptor wallet is asked about its own address, so the refusal comes from the kind of
    // wallet and not from an unknown key.
    EXPECT_EQ(CallError(dumpprivkey(), *descriptor_wallet, {mldsa_address}), legacy_only);
    EXPECT_EQ(CallError(dumpmasterprivkey(), *descriptor_wallet), legacy_only);
    EXPECT_EQ(CallError(dumpwallet(), *descriptor_wallet, {fs::PathToString(m_dir / "x.txt")}), legacy_only);
    // The file does not exist, yet the error is about the wallet and not about opening the file:
    // the kind of wallet is checked first.
    EXPECT_EQ(CallError(importwallet(), *descriptor_wallet, {fs::PathToString(m_dir / "x.txt")}), legacy_only);
    // The refused dump must not have created its file before noticing the kind of wallet.
    EXPECT_FALSE(fs::exists(m_dir / "x.txt"));
}

TEST_F(DumpRpcTest, AReadOnlyBerkeleyWalletIsRefusedByEveryCommand)
{
    // The records of a legacy wallet, in the old format: read-only, it loads into the bare key data store.
    const auto legacy{LegacyWallet("legacy")};
    // The map sorts the records by the bytes of their keys, the order in which the leaves of a
    // B-tree hold them.
    std::map<std::vector<std::byte>, std::vector<std::byte>> records;
    for (const auto& [key, value] : AllRecords(legacy->GetWalletDatabase())) records.emplace(key, value);
    WriteBdbFile(m_dir / "ro.dat", BdbLeavesOf(records, {}));
    DatabaseStatus status;
    bilingual_str error;
    auto db{MakeBerkeleyRODatabase(m_dir / "ro.dat", wallet::DatabaseOptions{}, status, error)};
    ASSERT_TRUE(db) << error.untranslated;
    // Built with the constructor and not through CWallet::Create, so the loading and the chain
    // position are done by hand below.
    const auto ro{std::make_shared<CWallet>(m_chain.get(), "ro", std::move(db))};
    {
        WalletBatch batch{ro->GetWalletDatabase()};
        ASSERT_EQ(batch.LoadAllRecords(ro.get()), WalletLoadError::LOADED);
        std::lock_guard lock{ro->m_wallet_mutex};
        // The wallet does hold legacy key data, so the errors below cannot come from an empty
        // wallet; the commands must tell this bare store from a full legacy key manager.
        ASSERT_NE(ro->FindLegacyDataSPKM(), nullptr);
    }
    // Puts the wallet at the current tip, so a command does not find it without a processed block.
    ro->RecordLastProcessedBlock(TipHeightNow(), TipHash());
    // Only the context gets this wallet; it is not in m_extra, so TearDown does not disconnect it.
    m_context.wallets.push_back(ro);

    const std::string address{LabelledAddress(*legacy, "")};
    const std::string file{fs::PathToString(m_dir / "ro.txt")};
    const std::pair<int, std::string> legacy_only{-4, "Only legacy wallets are supported by this command"};
    EXPECT_EQ(CallError(dumpprivkey(), *ro, {address}), legacy_only);
    EXPECT_EQ(CallError(dumpmasterprivkey(), *ro), legacy_only);
    EXPECT_EQ(CallError(dumpwallet(), *ro, {file}), legacy_only);
    EXPECT_EQ(CallError(importwallet(), *ro, {file}), legacy_only);
    // Neither the refused dump nor the refused import may leave a file at the path.
    EXPECT_FALSE(fs::exists(m_dir / "ro.txt"));
}

TEST(DumpLabelEscapeTest, EscapesRoundTripAndOnlyHexIsDecoded)
{
    // Each byte value occurs once, zero included. The counter is an int because an unsigned char
    // would wrap before reaching 256 and the loop would not end.
    const std::string all_bytes{[] {
        std::string s;
        for (int b{0}; b < 256; ++b) s += static_cast<char>(b);
        return s;
    }()};
    const std::string escaped{EscapeDumpLabel(all_bytes)};
    // The length 5 is given so that the zero byte counts as one of the characters searched for;
    // without it the string would stop before the zero.
    EXPECT_EQ(escaped.find_first_of(std::string{" \n\t\r\0", 5}), std::string::npos);
    // The percent sign is among the bytes, so this holds only if the escape character is itself
    // escaped.
    EXPECT_EQ(PercentDecode(escaped), all_bytes);

    // Bytes above 0x7f are escaped one by one in lower-case hex, so a two-byte UTF-8 character
    // becomes two escapes. 0x7f itself is written as it is.
    const struct {
        std::string label;
        std::string escaped;
    } written[]{
        {"a b%", "a%20b%25"},
        {"\xc3\xa9", "%c3%a9"},
        {"", ""},
        {"x\x7fy", "x\x7fy"},
    };
    for (const auto& row : written) EXPECT_EQ(EscapeDumpLabel(row.label), row.escaped) << row.label;

    // Upper-case hex is read too, though the writer uses lower case. A percent sign without two
    // hex digits after it stays, and reading goes on at the next character: in "%%41" the first
    // sign is kept and %41 then gives A.
    const struct {
        std::string text;
        std::string label;
    } read[]{
        {"a%20b%25", "a b%"}, {"%C3%A9", "\xc3\xa9"}, {"ab%", "ab%"},   {"ab%4", "ab%4"},
        {"%zz", "%zz"},       {"%4g1", "%4g1"},       {"%%41", "%A"},   {"%", "%"},
    };
    for (const auto& row : read) EXPECT_EQ(PercentDecode(row.text), row.label) << row.text;
}

} // namespace
