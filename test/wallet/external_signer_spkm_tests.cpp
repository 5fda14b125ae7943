// The key manager of a wallet whose keys are on a device, run against the stand-in signer program
// (test/wallet/mock_signer.py) as the real "-signer" program: installing the device's descriptor, finding the device,
// showing an address on it, and signing PSBTs with it. The device's signatures come from a descriptor key manager
// that holds the device's keys, so that what the wallet finalizes can be checked by the consensus script check.

#include <wallet/external_signer_scriptpubkeyman.h>

#include <addresstype.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <external_signer.h>
#include <json/json_value.h>
#include <key_io.h>
#include <psbt.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <signing/signing_test_util.h>
#include <util/expect_failure.h>
#include <wallet/descriptor_spkm_test_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;

namespace {

/** One record write that reached the database, in the order they came. */
struct SignerWalletWrite {
    std::string type;
    Bytes key;
    Bytes value;
};

/** Records the writes its inner batch accepted. */
class SignerRecordingBatch : public ForwardingBatch
{
public:
    SignerRecordingBatch(std::unique_ptr<DatabaseBatch> inner, std::vector<SignerWalletWrite>& writes)
        : ForwardingBatch{std::move(inner)}, m_writes{writes} {}

    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        SignerWalletWrite write{{}, StreamContent(key), StreamContent(value)};
        DataStream type_stream{key};
        type_stream >> write.type;
        if (!ForwardingBatch::WriteKey(std::move(key), std::move(value), overwrite)) return false;
        m_writes.push_back(std::move(write));
        return true;
    }

private:
    std::vector<SignerWalletWrite>& m_writes;
};

/** The wallet file of the watch-only wallet: it fails writes as told, records those that succeed, and counts the
 *  batches opened on it. Used from one thread at a time. */
class SignerWalletDatabase : public FaultInjectingDatabase
{
public:
    using FaultInjectingDatabase::FaultInjectingDatabase;

    std::vector<SignerWalletWrite> m_writes;
    int m_batches_opened{0};

    std::unique_ptr<DatabaseBatch> OpenBatch(bool flush_on_close = true) override
    {
        ++m_batches_opened;
        return std::make_unique<SignerRecordingBatch>(FaultInjectingDatabase::OpenBatch(flush_on_close), m_writes);
    }
};

/** A "walletdescriptor" record's value read back. */
WalletDescriptor StoredWalletDescriptor(const SignerWalletWrite& write)
{
    DataStream value{std::span<const std::byte>{write.value}};
    WalletDescriptor descriptor;
    value >> descriptor;
    return descriptor;
}

constexpr const char* OPT_IN_WARNING{"External signer cannot produce an opt-in signature. Signing under the legacy "
                                     "rules, so this transaction carries no replay protection."};

/**
 * A watch-only external-signer wallet over an SQLite file and a device: the device's keys sit in a descriptor key
 * manager of a wallet of their own, set up from TestMasterKey; the stand-in program is "-signer" and answers with
 * the device's fingerprint and public descriptor unless a test configures otherwise.
 */
class ExternalSignerSpkmTest : public WalletDbTest
{
protected:
    static constexpr int64_t LOOKAHEAD{3};

    std::unique_ptr<SignerWalletDatabase> m_db;
    std::unique_ptr<WalletTestStorage> m_storage;
    std::unique_ptr<FaultInjectingDatabase> m_device_db;
    std::unique_ptr<WalletTestStorage> m_device_storage;
    std::unique_ptr<DescriptorScriptPubKeyMan> m_device; //!< holds the device's keys
    std::string m_device_descriptor;                     //!< the device's public descriptor, as it hands it out
    std::string m_fingerprint;                           //!< the device's master key fingerprint in hex
    std::string m_command;                               //!< the "-signer" text
    std::unique_ptr<ExternalSignerScriptPubKeyMan> m_manager;

    void SetUp() override
    {
        WalletDbTest::SetUp();
        m_db = std::make_unique<SignerWalletDatabase>(Dir() / "w");
        m_storage = std::make_unique<WalletTestStorage>(*m_db, "", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER |
                                                                       WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                                                       WALLET_FLAG_BLANK_WALLET);
        m_device_db = std::make_unique<FaultInjectingDatabase>(Dir() / "device");
        m_device_storage = std::make_unique<WalletTestStorage>(*m_device_db, "device", WALLET_FLAG_DESCRIPTORS);
        m_device = std::make_unique<DescriptorScriptPubKeyMan>(*m_device_storage, LOOKAHEAD);
        WalletBatch device_batch{*m_device_db};
        ASSERT_TRUE(m_device->SetupDescriptorGeneration(device_batch, TestMasterKey(), OutputType::BECH32, false));
        ASSERT_TRUE(m_device->RenderDescriptor(m_device_descriptor, /*priv=*/false));
        const CKeyID master_id{TestMasterKey().m_key.ComputePubKey().GetID()};
        m_fingerprint = EncodeHex(std::span<const uint8_t>{master_id.begin(), 4});

        // The runner cuts the command text at spaces and tabs and knows no quoting.
        m_command = std::string{ORRINDEL_MOCK_SIGNER} + " --config " + (Dir() / "signer.json").Utf8String();
        ASSERT_EQ(m_command.find_first_of("\t"), std::string::npos);
        ASSERT_EQ(std::count(m_command.begin(), m_command.end(), ' '), 2) << "paths must hold no space: " << m_command;
        g_args_manager.OverrideOption("-signer", m_command);
        Configure("");
    }

    void TearDown() override
    {
        g_args_manager.OverrideSetting("-signer", common::SettingsValue{});
        m_manager.reset();
        m_device.reset();
        m_device_storage.reset();
        m_device_db.reset();
        m_storage.reset();
        m_db.reset();
        WalletDbTest::TearDown();
    }

    /** The enumerate answer listing devices of these fingerprints. */
    static std::string Listing(const std::vector<std::string>& fingerprints)
    {
        std::string out{"["};
        for (const std::string& fingerprint : fingerprints) {
            out += std::string{out.size() > 1 ? ", " : ""} + R"({"fingerprint": ")" + fingerprint + R"(", "model": "mock"})";
        }
        return out + "]";
    }

    /** Writes the program's configuration: the device listed and its descriptors handed out, then `requests` (JSON
     *  members, each replacing the default of its request when it names one). */
    void Configure(const std::string& requests)
    {
        std::ofstream out{Dir() / "signer.json", std::ios::trunc};
        out << R"({"record_dir": ")" << Dir().Utf8String() << R"(", )";
        if (requests.find("\"enumerate\"") == std::string::npos) {
            out << R"("enumerate": {"reply": )" << Listing({m_fingerprint}) << "}, ";
        }
        out << R"("getdescriptors": {"receive": [")" << m_device_descriptor << R"("], "internal": []})";
        if (!requests.empty()) out << ", " << requests;
        out << "}";
        ASSERT_TRUE(out.good());
    }

    bool Ran(const std::string& request) const { return fs::exists(Dir() / (request + ".args")); }
    std::string Recorded(const std::string& request, const std::string& suffix) const
    {
        std::ifstream in{Dir() / (request + suffix), std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    }
    void ForgetRuns() const
    {
        for (const char* request : {"enumerate", "getdescriptors", "displayaddress", "signtx"}) {
            fs::remove(Dir() / (std::string{request} + ".args"));
        }
    }

    /** A file holding the PSBT in base64, for a "psbt_file" member; returns its path. */
    std::string PsbtFile(const std::string& name, const PartiallySignedTransaction& psbt) const
    {
        const fs::path path{Dir() / name};
        std::ofstream{path} << EncodePsbtBase64(psbt) << "\n";
        return path.Utf8String();
    }

    /** The wallet as it is created: the device found, account 0's receive descriptor fetched and installed. */
    void InstallFromDevice()
    {
        const ExternalSigner signer{ExternalSignerScriptPubKeyMan::SelectSigner()};
        const JsonValue descriptors{signer.FetchDescriptors(0)};
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptors(descriptors.LookupKey("receive").MemberValues().at(0).get_str(), keys, error,
                                     /*require_checksum=*/true)};
        ASSERT_EQ(parsed.size(), 1u) << error;
        ASSERT_TRUE(keys.keys.empty()) << "the device hands out no private key";
        m_manager = std::make_unique<ExternalSignerScriptPubKeyMan>(*m_storage, LOOKAHEAD);
        WalletBatch batch{*m_db};
        ASSERT_TRUE(m_manager->SetupDescriptor(batch, std::move(parsed.front())));
        ForgetRuns();
    }

    /** A receive destination of the wallet. */
    CTxDestination NewDestination()
    {
        auto dest{m_manager->GetNewDestination(OutputType::BECH32)};
        EXPECT_TRUE(dest) << util::ResultErrorText(dest).untranslated;
        return dest ? *dest : CTxDestination{};
    }

    /** A spend of one output of the wallet, with the funding transaction and the key origins its manager fills in
     *  before asking the device, as the wallet does. */
    struct SignerSpend {
        std::vector<CTxOut> spent;
        PartiallySignedTransaction psbt;
    };
    SignerSpend Spend(CAmount amount = 50000)
    {
        SignerSpend spend;
        spend.spent = {CTxOut{amount, ScriptForDestination(NewDestination())}};
        CMutableTransaction funding;
        funding.version = 2;
        funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        funding.vout = spend.spent;
        CMutableTransaction tx{signing_test::SpendingTx(spend.spent)};
        tx.vin[0].prevout = COutPoint{funding.ComputeTxid(), 0};
        spend.psbt = PartiallySignedTransaction::FromTransaction(tx);
        spend.psbt.inputs[0].non_witness_utxo = MakeTransactionRef(std::move(funding));
        spend.psbt.inputs[0].witness_utxo = spend.spent[0];
        EXPECT_FALSE(m_manager->FillPSBT(spend.psbt, PrecomputePsbtData(spend.psbt), SIGHASH_ALL, /*sign=*/false,
                                         /*bip32derivs=*/true));
        return spend;
    }

    /** What the device answers: the PSBT signed with its keys, not finalized. */
    PartiallySignedTransaction DeviceSigned(PartiallySignedTransaction psbt) const
    {
        EXPECT_FALSE(m_device->FillPSBT(psbt, PrecomputePsbtData(psbt), SIGHASH_ALL, /*sign=*/true,
                                        /*bip32derivs=*/true, nullptr, /*finalize=*/false));
        EXPECT_EQ(psbt.inputs.at(0).partial_signatures.size(), 1u);
        return psbt;
    }

    /** FillPSBT signing with a fresh warning list. */
    std::optional<PsbtErrorCode> SignWithDevice(PartiallySignedTransaction& psbt, std::vector<bilingual_str>& warnings,
                                                bool finalize = true)
    {
        warnings.clear();
        return m_manager->FillPSBT(psbt, PrecomputePsbtData(psbt), SIGHASH_ALL, /*sign=*/true, /*bip32derivs=*/false,
                                   nullptr, finalize, &warnings);
    }
};

// --- Installing the device's descriptor ----------------------------------------------------------------------------

TEST_F(ExternalSignerSpkmTest, SetupStoresTheBareRangeThenTopsUpThroughTheSameBatch)
{
    InstallFromDevice();
    m_manager.reset();
    m_db->m_writes.clear();

    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptors(m_device_descriptor, keys, error)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    const uint256 id{DescriptorIdOf(*parsed.front())};
    const int64_t before{GetTimeSeconds()};
    ExternalSignerScriptPubKeyMan manager{*m_storage, LOOKAHEAD};
    {
        WalletBatch batch{*m_db};
        const int opened{m_db->m_batches_opened};
        EXPECT_TRUE(manager.SetupDescriptor(batch, std::move(parsed.front())));
        EXPECT_EQ(m_db->m_batches_opened, opened) << "every write goes through the caller's batch";
    }

    // The descriptor with the range [0, 0) comes first, the cache and the topped-up range after it, then the flags.
    const std::vector<SignerWalletWrite>& writes{m_db->m_writes};
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes.front().type, WalletRecordKeys::WALLETDESCRIPTOR);
    const WalletDescriptor first{StoredWalletDescriptor(writes.front())};
    EXPECT_EQ(first.id, id);
    EXPECT_EQ(first.range_start, 0);
    EXPECT_EQ(first.range_end, 0);
    EXPECT_EQ(first.next_index, 0);
    EXPECT_GE(first.creation_time, before);
    EXPECT_LE(first.creation_time, GetTimeSeconds());
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                            [](const auto& w) { return w.type == WalletRecordKeys::WALLETDESCRIPTORCACHE; }));
    const auto last_descriptor{std::find_if(writes.rbegin(), writes.rend(), [](const auto& w) {
        return w.type == WalletRecordKeys::WALLETDESCRIPTOR;
    })};
    EXPECT_EQ(StoredWalletDescriptor(*last_descriptor).range_end, LOOKAHEAD);
    EXPECT_EQ(writes.back().type, WalletRecordKeys::FLAGS);
    EXPECT_FALSE(m_storage->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));

    // What a restart reads back: the device's descriptor with its topped-up range, expanding without keys.
    m_db->Reopen();
    const auto stored{ReadStoredDescriptors(*m_db)};
    ASSERT_TRUE(stored.contains(id));
    const StoredDescriptor& reread{stored.at(id)};
    EXPECT_EQ(reread.descriptor.descriptor->ToText(), m_device_descriptor);
    EXPECT_EQ(reread.descriptor.range_end, LOOKAHEAD);
    EXPECT_EQ(reread.descriptor.next_index, 0);
    const auto reloaded{LoadStoredDescriptor(*m_storage, reread, LOOKAHEAD)};
    const auto ordered{[](const OutputScriptSet& scripts) { return std::set<CScript>{scripts.begin(), scripts.end()}; }};
    EXPECT_EQ(ordered(reloaded->AllScriptPubKeys()), ordered(manager.AllScriptPubKeys()));
    EXPECT_EQ(manager.AllScriptPubKeys().size(), size_t{LOOKAHEAD});
}

TEST_F(ExternalSignerSpkmTest, UnwrittenDescriptorThrowsBeforeTheTopUp)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptors(m_device_descriptor, keys, error)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    const uint256 id{DescriptorIdOf(*parsed.front())};
    m_db->m_faults.failing_write_prefixes = {RecordTypePrefix(WalletRecordKeys::WALLETDESCRIPTOR)};
    ExternalSignerScriptPubKeyMan manager{*m_storage, LOOKAHEAD};
    WalletBatch batch{*m_db};
    EXPECT_EQ(RuntimeErrorText([&] { manager.SetupDescriptor(batch, std::move(parsed.front())); }),
              "SetupDescriptor: writing descriptor failed");

    // Nothing was topped up or written, and the wallet is still blank; the descriptor stays in memory.
    EXPECT_TRUE(m_db->m_writes.empty());
    EXPECT_TRUE(m_storage->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
    EXPECT_TRUE(m_storage->ToppedUp().empty());
    EXPECT_TRUE(manager.AllScriptPubKeys().empty());
    const WalletDescriptor in_memory{manager.CopyWalletDescriptor()};
    EXPECT_EQ(in_memory.id, id);
    EXPECT_EQ(in_memory.range_end, 0);
}

// --- Finding the device --------------------------------------------------------------------------------------------

TEST_F(ExternalSignerSpkmTest, FindsTheOneDevice)
{
    const struct {
        const char* name;
        bool signer_set;
        std::string listing;
        std::string error; //!< empty: the device is found
    } cases[]{
        {"-signer unset", false, Listing({m_fingerprint}), "restart orrindeld with -signer=<cmd>"},
        {"no device", true, "[]", "No external signers found"},
        {"two devices", true, Listing({m_fingerprint, "0badf00d"}),
         "More than one external signer found. Please connect only one at a time."},
        {"one device", true, Listing({m_fingerprint}), ""},
        {"one device listed twice", true, Listing({m_fingerprint, m_fingerprint}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_args_manager.OverrideOption("-signer", m_command);
        if (!c.signer_set) g_args_manager.OverrideSetting("-signer", common::SettingsValue{});
        Configure(R"("enumerate": {"reply": )" + c.listing + "}");
        const auto found{ExternalSignerScriptPubKeyMan::FindSigner()};
        if (!c.error.empty()) {
            EXPECT_FALSE(found);
            EXPECT_EQ(util::ResultErrorText(found).untranslated, c.error);
            EXPECT_EQ(RuntimeErrorText([] { ExternalSignerScriptPubKeyMan::SelectSigner(); }), c.error);
            continue;
        }
        ASSERT_TRUE(found) << util::ResultErrorText(found).untranslated;
        const ExternalSigner selected{ExternalSignerScriptPubKeyMan::SelectSigner()};
        for (const ExternalSigner* signer : {&*found, &selected}) {
            EXPECT_EQ(signer->m_command_line, m_command);
            EXPECT_EQ(signer->m_chain_name, "regtest");
            EXPECT_EQ(signer->m_master_fingerprint, m_fingerprint);
            EXPECT_EQ(signer->m_model_name, "mock");
        }
    }
}

// --- Showing an address --------------------------------------------------------------------------------------------

TEST_F(ExternalSignerSpkmTest, ShowingAnAddressChecksTheDevicesEcho)
{
    InstallFromDevice();
    const CTxDestination dest{NewDestination()};
    const std::string address{EncodeAddress(dest)};
    ASSERT_EQ(address, ToLowerAscii(address));
    const std::string upper{ToUpperAscii(address)};
    const ExternalSigner signer{ExternalSignerScriptPubKeyMan::SelectSigner()};

    const struct {
        std::string reply;
        std::string error; //!< empty: success
    } cases[]{
        {R"({"address": ")" + address + R"("})", ""},
        {R"({"address": ")" + address + R"(", "error": 7})", ""},
        {R"({"address": ")" + upper + R"("})", "Signer echoed unexpected address " + upper},
        {R"({"error": "x"})", "Signer returned error: x"},
        {R"({"error": "x", "address": ")" + address + R"("})", "Signer returned error: x"},
        {R"({})", "Signer did not echo address"},
        {R"({"address": 7})", "Signer did not echo address"},
        {R"(["address"])", "Signer did not echo address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Configure(R"("displayaddress": {"reply": )" + c.reply + "}");
        const util::Result<void> shown{m_manager->ShowAddressOnDevice(dest, signer)};
        EXPECT_EQ(util::ResultErrorText(shown).untranslated, c.error);
    }

    // The device is told the address's descriptor, with the key's origin on the device so that it can derive it.
    const std::string args{Recorded("displayaddress", ".args")};
    const std::string prefix{m_command + " --fingerprint " + m_fingerprint + " --chain regtest displayaddress --desc "};
    ASSERT_TRUE(args.starts_with(prefix)) << args;
    const std::string shown_descriptor{args.substr(prefix.size())};
    EXPECT_TRUE(shown_descriptor.starts_with("wpkh([" + m_fingerprint + "/")) << shown_descriptor;
    FlatSigningProvider keys, out;
    std::string error;
    const auto parsed{ParseDescriptors(shown_descriptor, keys, error, /*require_checksum=*/true)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    std::vector<CScript> scripts;
    ASSERT_TRUE(parsed.front()->ExpandScripts(0, keys, scripts, out));
    EXPECT_EQ(scripts, std::vector<CScript>{ScriptForDestination(dest)});
}

// --- Signing -------------------------------------------------------------------------------------------------------

TEST_F(ExternalSignerSpkmTest, WithoutSigningTheDeviceIsNotAsked)
{
    InstallFromDevice();
    SignerSpend spend{Spend()};
    Configure(R"("signtx": {"psbt_file": ")" + PsbtFile("signed", DeviceSigned(spend.psbt)) + R"("})");
    spend.psbt.inputs[0].bip32_derivs.clear();
    m_lines.clear();

    std::vector<bilingual_str> warnings;
    int n_signed{-1};
    EXPECT_FALSE(m_manager->FillPSBT(spend.psbt, PrecomputePsbtData(spend.psbt), SIGHASH_ALL, /*sign=*/false,
                                     /*bip32derivs=*/true, &n_signed, /*finalize=*/true, &warnings));
    EXPECT_FALSE(Ran("enumerate"));
    EXPECT_FALSE(Ran("signtx"));
    EXPECT_TRUE(warnings.empty());
    EXPECT_FALSE(Logged("opt-in"));
    // The descriptor key manager's own work: the key origins for the device, and the count of inputs it reached.
    ASSERT_EQ(spend.psbt.inputs[0].bip32_derivs.size(), 1u);
    EXPECT_EQ(EncodeHex(spend.psbt.inputs[0].bip32_derivs.begin()->second.fingerprint), m_fingerprint);
    EXPECT_TRUE(spend.psbt.inputs[0].partial_signatures.empty());
    EXPECT_EQ(n_signed, 1);
}

TEST_F(ExternalSignerSpkmTest, NothingLeftToSignAsksNoDevice)
{
    InstallFromDevice();
    PartiallySignedTransaction finalized{Spend().psbt};
    finalized.inputs[0].final_script_witness.stack = {{0x01}};
    const PartiallySignedTransaction no_inputs{
        PartiallySignedTransaction::FromTransaction(signing_test::SpendingTx({}))};
    Configure(R"("signtx": {"reply": {"error": "asked"}})");
    for (const PartiallySignedTransaction& sent : {finalized, no_inputs}) {
        PartiallySignedTransaction psbt{sent};
        std::vector<bilingual_str> warnings;
        m_lines.clear();
        EXPECT_FALSE(SignWithDevice(psbt, warnings));
        EXPECT_EQ(EncodePsbtBase64(psbt), EncodePsbtBase64(sent));
        EXPECT_TRUE(warnings.empty());
        EXPECT_TRUE(m_lines.empty()) << m_lines.front();
        EXPECT_FALSE(Ran("enumerate"));
        EXPECT_FALSE(Ran("signtx"));
    }
}

TEST_F(ExternalSignerSpkmTest, WithoutOneDeviceSigningFindsNoSigner)
{
    InstallFromDevice();
    const SignerSpend spend{Spend()};
    const struct {
        const char* name;
        bool signer_set;
        std::string listing;
        std::string logged;
    } cases[]{
        {"-signer unset", false, Listing({m_fingerprint}), "restart orrindeld with -signer=<cmd>"},
        {"no device", true, "[]", "No external signers found"},
        {"two devices", true, Listing({m_fingerprint, "0badf00d"}),
         "More than one external signer found. Please connect only one at a time."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_args_manager.OverrideOption("-signer", m_command);
        if (!c.signer_set) g_args_manager.OverrideSetting("-signer", common::SettingsValue{});
        Configure(R"("enumerate": {"reply": )" + c.listing + R"(}, "signtx": {"reply": {"error": "asked"}})");
        ForgetRuns();
        m_lines.clear();
        PartiallySignedTransaction psbt{spend.psbt};
        std::vector<bilingual_str> warnings;
        EXPECT_EQ(SignWithDevice(psbt, warnings), PsbtErrorCode::ExternalSignerNotFound);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].untranslated, OPT_IN_WARNING);
        EXPECT_TRUE(Logged(std::string{"[warning] "} + OPT_IN_WARNING));
        EXPECT_TRUE(Logged("[warning] " + c.logged));
        EXPECT_EQ(Ran("enumerate"), c.signer_set);
        EXPECT_FALSE(Ran("signtx"));
        EXPECT_EQ(EncodePsbtBase64(psbt), EncodePsbtBase64(spend.psbt));
    }
}

TEST_F(ExternalSignerSpkmTest, RefusedSignatureFailsAndSaysWhy)
{
    InstallFromDevice();
    const SignerSpend spend{Spend()};
    const std::string other_tx_file{PsbtFile("other", DeviceSigned(Spend(40000).psbt))};
    // A device may answer with any text: the log keeps its first 200 characters, never the rest.
    const std::string long_reply{std::string(200, 'r') + "tail of the device's reply"};
    const struct {
        const char* name;
        std::string requests;
        std::string logged;
        std::string not_logged;
        bool asked;
    } cases[]{
        {"another device connected", R"("enumerate": {"reply": )" + Listing({"0badf00d"}) + R"(}, "signtx": {})",
         "Failed to sign: Signer fingerprint 0badf00d does not match any of the inputs:\n",
         EncodePsbtBase64(spend.psbt), false},
        {"the user refuses", R"("signtx": {"reply": {"error": "User refused"}})", "Failed to sign: User refused\n",
         "", true},
        {"a long refusal", R"("signtx": {"reply": {"error": ")" + long_reply + R"("}})",
         "Failed to sign: " + std::string(200, 'r') + "...\n", "tail of the device", true},
        {"a signature of another transaction", R"("signtx": {"psbt_file": ")" + other_tx_file + R"("})",
         "Failed to sign: Unexpected result from signer", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.requests);
        ForgetRuns();
        m_lines.clear();
        PartiallySignedTransaction psbt{spend.psbt};
        std::vector<bilingual_str> warnings;
        EXPECT_EQ(SignWithDevice(psbt, warnings), PsbtErrorCode::ExternalSignerFailed);
        EXPECT_TRUE(Logged("[warning] " + c.logged));
        if (!c.not_logged.empty()) {
            EXPECT_FALSE(Logged(c.not_logged));
        }
        EXPECT_EQ(Ran("signtx"), c.asked);
        EXPECT_EQ(EncodePsbtBase64(psbt), EncodePsbtBase64(spend.psbt));
    }
}

TEST_F(ExternalSignerSpkmTest, ProgramFailuresPassThrough)
{
    InstallFromDevice();
    const SignerSpend spend{Spend()};
    const CTxDestination dest{NewDestination()};
    const ExternalSigner signer{ExternalSignerScriptPubKeyMan::SelectSigner()};
    const std::string device_args{" --fingerprint " + m_fingerprint + " --chain regtest"};
    const struct {
        std::string requests;
        std::function<void()> call;
        std::string message;
    } cases[]{
        {R"("signtx": {"exit_code": 1, "stderr": "device unplugged\nsecond line\n"})",
         [&] {
             PartiallySignedTransaction psbt{spend.psbt};
             std::vector<bilingual_str> warnings;
             SignWithDevice(psbt, warnings);
         },
         "RunCommandParseJSON error: process(" + m_command + " --stdin" + device_args +
             ") returned 1: device unplugged\n"},
        {R"("enumerate": {"exit_code": 1, "stderr": "no usb"})",
         [&] {
             PartiallySignedTransaction psbt{spend.psbt};
             std::vector<bilingual_str> warnings;
             SignWithDevice(psbt, warnings);
         },
         "RunCommandParseJSON error: process(" + m_command + " enumerate) returned 1: no usb\n"},
        {R"("enumerate": {"reply": {"fingerprint": "00000000"}})", [] { ExternalSignerScriptPubKeyMan::FindSigner(); },
         "'" + m_command + "' received invalid response, expected array of signers"},
        {R"("displayaddress": {"exit_code": 1, "stderr": "locked"})",
         [&] { m_manager->ShowAddressOnDevice(dest, signer); },
         "RunCommandParseJSON error: process(" + m_command + device_args + " displayaddress --desc " +
             InferDescriptorFromScript(ScriptForDestination(dest), *m_manager->SolvingProviderFor(ScriptForDestination(dest)))
                 ->ToText() +
             ") returned 1: locked\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requests);
        Configure(c.requests);
        EXPECT_EQ(RuntimeErrorText(c.call), c.message);
    }
}

TEST_F(ExternalSignerSpkmTest, DeviceSignatureIsFinalizedIntoAValidSpend)
{
    InstallFromDevice();
    const SignerSpend spend{Spend()};
    const PartiallySignedTransaction answer{DeviceSigned(spend.psbt)};
    Configure(R"("signtx": {"psbt_file": ")" + PsbtFile("signed", answer) + R"("})");

    // Without finalizing, the PSBT is the device's answer as it came.
    PartiallySignedTransaction kept{spend.psbt};
    std::vector<bilingual_str> warnings;
    EXPECT_FALSE(SignWithDevice(kept, warnings, /*finalize=*/false));
    EXPECT_EQ(EncodePsbtBase64(kept), EncodePsbtBase64(answer));
    EXPECT_FALSE(kept.inputs[0].IsFinalized());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].untranslated, OPT_IN_WARNING);
    EXPECT_EQ(Recorded("signtx", ".args"), m_command + " --stdin --fingerprint " + m_fingerprint + " --chain regtest");
    EXPECT_EQ(Recorded("signtx", ".stdin"), "signtx " + EncodePsbtBase64(spend.psbt));

    PartiallySignedTransaction psbt{spend.psbt};
    EXPECT_FALSE(SignWithDevice(psbt, warnings));
    EXPECT_TRUE(psbt.inputs[0].IsFinalized());
    CMutableTransaction extracted;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
    EXPECT_TRUE(signing_test::VerifiesEverywhere(extracted, spend.spent, 0));
}

TEST_F(ExternalSignerSpkmTest, APsbtMadeElsewhereGetsTheKeyOriginsTheDeviceFindsItsInputsBy)
{
    InstallFromDevice();
    const SignerSpend spend{Spend()};
    // The same spend as a PSBT made outside the wallet, with the input's UTXOs as the wallet adds them (it holds the
    // funding transaction) but without the key origins.
    PartiallySignedTransaction bare{PartiallySignedTransaction::FromTransaction(*spend.psbt.tx)};
    bare.inputs[0].non_witness_utxo = spend.psbt.inputs[0].non_witness_utxo;
    bare.inputs[0].witness_utxo = spend.spent[0];
    ASSERT_TRUE(bare.inputs[0].bip32_derivs.empty());

    // A refusal leaves the caller's PSBT as it was, after the device was asked.
    Configure(R"("signtx": {"reply": {"error": "User refused"}})");
    PartiallySignedTransaction refused{bare};
    std::vector<bilingual_str> warnings;
    EXPECT_EQ(SignWithDevice(refused, warnings), PsbtErrorCode::ExternalSignerFailed);
    EXPECT_TRUE(Ran("signtx"));
    EXPECT_EQ(EncodePsbtBase64(refused), EncodePsbtBase64(bare));

    // The device is asked with the key origins (those of Spend) and its signature is finalized into a valid spend.
    Configure(R"("signtx": {"psbt_file": ")" + PsbtFile("signed", DeviceSigned(spend.psbt)) + R"("})");
    PartiallySignedTransaction psbt{bare};
    EXPECT_FALSE(SignWithDevice(psbt, warnings));
    EXPECT_EQ(Recorded("signtx", ".stdin"), "signtx " + EncodePsbtBase64(spend.psbt));
    CMutableTransaction extracted;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
    EXPECT_TRUE(signing_test::VerifiesEverywhere(extracted, spend.spent, 0));

    // With the witness UTXO alone nothing proves the amount, so no key data is filled in: the device, which finds
    // no input of its own, is not asked, and the log says so.
    PartiallySignedTransaction witness_only{PartiallySignedTransaction::FromTransaction(*spend.psbt.tx)};
    witness_only.inputs[0].witness_utxo = spend.spent[0];
    ForgetRuns();
    m_lines.clear();
    EXPECT_EQ(SignWithDevice(witness_only, warnings), PsbtErrorCode::ExternalSignerFailed);
    EXPECT_FALSE(Ran("signtx"));
    EXPECT_TRUE(Logged("Failed to sign: Signer fingerprint " + m_fingerprint + " does not match any of the inputs:"));
}

// --- Threads -------------------------------------------------------------------------------------------------------

TEST_F(ExternalSignerSpkmTest, ManagerStaysUsableWhileTheProgramRuns)
{
    InstallFromDevice();
    const SignerSpend spend{Spend()};
    const CTxDestination shown{NewDestination()};
    const CScript owned{ScriptForDestination(shown)};
    const ExternalSigner signer{ExternalSignerScriptPubKeyMan::SelectSigner()};
    const fs::path wake{Dir() / "wake"};
    // The device waits for its user: the program does not answer before the test lets it (or two minutes pass).
    const std::string waits{R"("sleep": 120, "wake_file": ")" + wake.Utf8String() + R"(", )"};
    Configure(R"("signtx": {)" + waits + R"("psbt_file": ")" + PsbtFile("signed", DeviceSigned(spend.psbt)) +
              R"("}, "displayaddress": {)" + waits + R"("reply": {"address": ")" + EncodeAddress(shown) + R"("}})");

    const struct {
        const char* request;
        std::function<bool()> call; //!< true when the request succeeded
    } cases[]{
        {"signtx",
         [&] {
             PartiallySignedTransaction psbt{spend.psbt};
             std::vector<bilingual_str> warnings;
             return !SignWithDevice(psbt, warnings) && psbt.inputs[0].IsFinalized();
         }},
        {"displayaddress", [&] { return m_manager->ShowAddressOnDevice(shown, signer).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        fs::remove(wake);
        ForgetRuns();
        bool succeeded{false};
        std::string failure;
        std::thread caller{[&] {
            try {
                succeeded = c.call();
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }};
        const auto started{std::chrono::steady_clock::now()};
        while (!Ran(c.request) && std::chrono::steady_clock::now() - started < std::chrono::seconds{60}) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        EXPECT_TRUE(Ran(c.request));

        // The program is still waiting: another thread reads and hands out destinations meanwhile.
        auto other{std::async(std::launch::async, [&] {
            return m_manager->IsMine(owned) == ISMINE_SPENDABLE && m_manager->GetNewDestination(OutputType::BECH32);
        })};
        const std::future_status status{other.wait_for(std::chrono::seconds{20})};
        std::ofstream{wake} << "\n";
        caller.join();
        EXPECT_EQ(status, std::future_status::ready) << "the manager was locked while the program ran";
        EXPECT_TRUE(other.get());
        EXPECT_TRUE(succeeded) << failure;
    }
}

} // namespace
