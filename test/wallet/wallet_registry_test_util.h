// What the address-book, key-manager registry and ownership tests share: a wallet database that logs and can fail
// chosen record writes, erasures and commits; descriptor wallets over SQLite files with small look-ahead ranges; a
// reload that rebuilds the managers, activations and address book from the records as the loader does; and a key
// manager of the tests' own with fixed answers that counts the questions it gets.

#ifndef ORRINDEL_TEST_WALLET_WALLET_REGISTRY_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_WALLET_REGISTRY_TEST_UTIL_H

#include <json/json_value.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <streams.h>
#include <uint256.h>
#include <wallet/context.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <wallet/descriptor_spkm_test_util.h>
#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet_registry_test {

/** The record type a key starts with. */
inline std::string RecordTypeOf(std::span<const std::byte> key)
{
    DataStream s{key};
    std::string type;
    s >> type;
    return type;
}

/** What the database steps did, and which of them fail. Shared by the database and its batches. */
struct DbJournal {
    std::set<std::string> failing_writes; //!< record types whose writes fail
    std::set<std::string> failing_erases; //!< record types whose erasures (single or by prefix) fail
    bool fail_commit{false};
    //! Writes, erasures and commits that still succeed, as on a filling disk: once none is left, every later one
    //! fails.
    std::optional<size_t> writes_left;
    std::vector<std::string> steps; //!< "write <type>", "erase <type>", "erase-prefix <type>", "commit", "abort"

    /** Whether the next write or erasure fails for lack of writes left; counts it otherwise. */
    bool OutOfWrites()
    {
        if (!writes_left) return false;
        if (*writes_left == 0) return true;
        --*writes_left;
        return false;
    }
};

class JournalBatch : public ForwardingBatch
{
public:
    JournalBatch(std::unique_ptr<wallet::DatabaseBatch> inner, DbJournal& journal)
        : ForwardingBatch{std::move(inner)}, m_journal{journal} {}

    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        const std::string type{RecordTypeOf(key)};
        m_journal.steps.push_back("write " + type);
        if (m_journal.failing_writes.contains(type) || m_journal.OutOfWrites()) return false;
        return ForwardingBatch::WriteKey(std::move(key), std::move(value), overwrite);
    }
    bool EraseRecord(DataStream&& key) override
    {
        const std::string type{RecordTypeOf(key)};
        m_journal.steps.push_back("erase " + type);
        if (m_journal.failing_erases.contains(type) || m_journal.OutOfWrites()) return false;
        return ForwardingBatch::EraseRecord(std::move(key));
    }
    bool ErasePrefix(std::span<const std::byte> prefix) override
    {
        const std::string type{RecordTypeOf(prefix)};
        m_journal.steps.push_back("erase-prefix " + type);
        if (m_journal.failing_erases.contains(type) || m_journal.OutOfWrites()) return false;
        return ForwardingBatch::ErasePrefix(prefix);
    }
    bool TxnCommit() override
    {
        m_journal.steps.push_back("commit");
        return !m_journal.fail_commit && !m_journal.OutOfWrites() && ForwardingBatch::TxnCommit();
    }
    bool TxnAbort() override
    {
        m_journal.steps.push_back("abort");
        return ForwardingBatch::TxnAbort();
    }

private:
    DbJournal& m_journal;
};

class JournalDatabase : public ForwardingDatabase
{
public:
    JournalDatabase(std::unique_ptr<wallet::SQLiteDatabase> inner, DbJournal& journal)
        : ForwardingDatabase{std::move(inner)}, m_journal{journal} {}
    std::unique_ptr<wallet::DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        return std::make_unique<JournalBatch>(ForwardingDatabase::OpenBatch(flush_on_close), m_journal);
    }

private:
    DbJournal& m_journal;
};

/** Every record's type and key fields after the type, with its value, for the loader below. */
inline void LoadRecords(wallet::CWallet& wallet)
{
    using namespace wallet;
    std::lock_guard lock{wallet.m_wallet_mutex};
    const auto records{AllRecords(wallet.GetWalletDatabase())};
    for (const auto& [key_bytes, value_bytes] : records) {
        DataStream key{std::span<const std::byte>{key_bytes}};
        DataStream value{std::span<const std::byte>{value_bytes}};
        std::string type;
        key >> type;
        if (type == WalletRecordKeys::FLAGS) {
            uint64_t flags;
            value >> flags;
            wallet.LoadWalletFlags(flags);
        }
    }
    for (const auto& [id, stored] : ReadStoredDescriptors(wallet.GetWalletDatabase())) {
        DescriptorScriptPubKeyMan* loaded{wallet.LoadDescriptorKeyManager(id, stored.descriptor)};
        ASSERT_NE(loaded, nullptr);
        DescriptorScriptPubKeyMan& manager{*loaded};
        manager.LoadDescriptorCache(stored.cache);
        for (const auto& [key_id, priv] : stored.keys) manager.LoadKey(key_id, priv);
        manager.DeriveMissingScripts();
    }
    for (const auto& [key_bytes, value_bytes] : records) {
        DataStream key{std::span<const std::byte>{key_bytes}};
        DataStream value{std::span<const std::byte>{value_bytes}};
        std::string type;
        key >> type;
        if (type == WalletRecordKeys::ACTIVEEXTERNALSPK || type == WalletRecordKeys::ACTIVEINTERNALSPK) {
            uint8_t output_type;
            key >> output_type;
            uint256 id;
            value >> id;
            wallet.LoadActiveScriptPubKeyMan(id, static_cast<OutputType>(output_type),
                                             type == WalletRecordKeys::ACTIVEINTERNALSPK);
            continue;
        }
        if (type != WalletRecordKeys::NAME && type != WalletRecordKeys::PURPOSE &&
            type != WalletRecordKeys::DESTDATA) {
            continue;
        }
        std::string address;
        key >> address;
        const CTxDestination dest{DecodeAddress(address)};
        std::string text;
        value >> text;
        if (type == WalletRecordKeys::NAME) {
            wallet.m_address_book[dest].m_label = text;
        } else if (type == WalletRecordKeys::PURPOSE) {
            wallet.m_address_book[dest].m_purpose = ParseAddressPurpose(text);
        } else {
            std::string sub_key;
            key >> sub_key;
            if (sub_key == "used") {
                wallet.LoadUsedFlag(dest);
            } else if (sub_key.starts_with("rr")) {
                wallet.LoadReceiveRequest(dest, sub_key.substr(2), text);
            }
        }
    }
}

/** One emission of NotifyAddressBookEntryChanged. */
using AddressBookSignal = std::tuple<CTxDestination, std::string, bool, wallet::AddressPurpose, wallet::ChangeType>;

/** Descriptor wallets over journalled SQLite files of the scratch directory. */
class RegistryWalletTest : public wallet_object_test::WalletObjectTest
{
protected:
    static constexpr int64_t LOOKAHEAD{2};

    /** A wallet over the file of the name; with flags, a new wallet with that flag word. */
    std::unique_ptr<wallet::CWallet> OpenWallet(const std::string& name, std::optional<uint64_t> flags)
    {
        auto db{std::make_unique<JournalDatabase>(wallet_object_test::OpenSQLiteWallet(Dir() / name), m_journal)};
        auto wallet{std::make_unique<wallet::CWallet>(nullptr, name, std::move(db))};
        wallet->m_keypool_size = LOOKAHEAD;
        if (flags) wallet->InitWalletFlags(*flags);
        return wallet;
    }

    /** A new descriptor wallet with its six default managers. */
    std::unique_ptr<wallet::CWallet> NewDescriptorWallet(const std::string& name = "w")
    {
        auto wallet{OpenWallet(name, wallet::WALLET_FLAG_DESCRIPTORS)};
        wallet->SetupDescriptorScriptPubKeyMans();
        return wallet;
    }

    /** A descriptor wallet without managers. */
    std::unique_ptr<wallet::CWallet> BlankWallet(const std::string& name = "blank")
    {
        return OpenWallet(name, wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET);
    }

    /** Sets up the default manager of the type from the tests' fixed master key. */
    static wallet::DescriptorScriptPubKeyMan* SetupOne(wallet::CWallet& wallet, OutputType type, bool internal)
    {
        std::lock_guard lock{wallet.m_wallet_mutex};
        wallet::WalletBatch batch{wallet.GetWalletDatabase()};
        return wallet.SetupDescriptorScriptPubKeyMan(batch, wallet::TestMasterKey(), type, internal);
    }

    /** The wallet closed and opened again, its records loaded. */
    std::unique_ptr<wallet::CWallet> Reopen(std::unique_ptr<wallet::CWallet> wallet)
    {
        const std::string name{wallet->GetName()};
        wallet.reset();
        auto back{OpenWallet(name, std::nullopt)};
        LoadRecords(*back);
        return back;
    }

    /** A new receive destination of the active manager of the type. */
    static CTxDestination NewDestination(wallet::CWallet& wallet, OutputType type = OutputType::BECH32)
    {
        std::lock_guard lock{wallet.m_wallet_mutex};
        auto dest{wallet.ScriptPubKeyManFor(type, false)->GetNewDestination(type)};
        EXPECT_TRUE(dest) << util::ResultErrorText(dest).untranslated;
        return dest ? *dest : CTxDestination{};
    }

    /** Records every address-book signal of the wallet into m_signals. */
    void WatchAddressBook(wallet::CWallet& wallet)
    {
        wallet.NotifyAddressBookEntryChanged.connect([this](const CTxDestination& dest, const std::string& label,
                                                            bool is_mine, wallet::AddressPurpose purpose,
                                                            wallet::ChangeType status) {
            m_signals.emplace_back(dest, label, is_mine, purpose, status);
        });
    }

    /** The steps of the journal since the last call. */
    std::vector<std::string> TakeSteps() { return std::exchange(m_journal.steps, {}); }

    DbJournal m_journal;
    std::vector<AddressBookSignal> m_signals;
};

/** A registry wallet test that also runs wallet commands as the RPC server does, for the wallets in m_context. */
class RegistryRpcTest : public RegistryWalletTest
{
protected:
    void TearDown() override
    {
        m_context.wallets.clear();
        RegistryWalletTest::TearDown();
    }

    /** The command's reply to the positional arguments. */
    JsonValue Call(const RPCHelpMan& command, std::vector<JsonValue> args)
    {
        JSONRPCRequest request;
        request.context = &m_context;
        request.wallet_restriction.clear(); // an unrestricted caller
        for (JsonValue& arg : args) request.params.AppendElement(std::move(arg));
        return command.HandleRequest(request);
    }
    /** The code and message of the error the call answers; a failure when it answers none. */
    std::pair<int, std::string> CallError(const RPCHelpMan& command, std::vector<JsonValue> args)
    {
        try {
            Call(command, std::move(args));
        } catch (const JsonValue& error) {
            return {error["code"].AsInt<int>(), error["message"].get_str()};
        }
        ADD_FAILURE() << "no RPC error for " << command.m_name;
        return {0, ""};
    }

    wallet::WalletContext m_context;
};

/** A destination no wallet of the tests owns. */
inline CTxDestination ForeignDestination(uint8_t seed)
{
    return PKHash{uint160{std::vector<unsigned char>(20, seed)}};
}

/** A key manager with a fixed answer per script that counts every IsMine question. */
class AnsweringManager : public wallet::ScriptPubKeyMan
{
public:
    AnsweringManager(wallet::WalletStorage& storage, std::map<CScript, wallet::OwnershipType> answers)
        : ScriptPubKeyMan{storage}, m_answers{std::move(answers)} {}

    wallet::OwnershipType IsMine(const CScript& script) const override
    {
        ++m_questions;
        const auto it{m_answers.find(script)};
        return it == m_answers.end() ? wallet::ISMINE_NO : it->second;
    }
    bool IsActiveScript(const CScript& script) const override { return m_answers.contains(script); }
    bool CanProvideFor(const CScript& script, SigningState&) override
    {
        ++m_solve_questions;
        return m_answers.contains(script);
    }
    std::unique_ptr<SigningProvider> SolvingProviderFor(const CScript& script) const override
    {
        if (!m_answers.contains(script)) return nullptr;
        return std::make_unique<FlatSigningProvider>();
    }

    mutable int m_questions{0};
    int m_solve_questions{0};

private:
    std::map<CScript, wallet::OwnershipType> m_answers;
};

} // namespace wallet_registry_test

#endif // ORRINDEL_TEST_WALLET_WALLET_REGISTRY_TEST_UTIL_H
