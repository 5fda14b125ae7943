// The descriptor key manager's keys, their encryption under a real master key, and signing: transactions and PSBTs
// checked by the consensus script check, messages checked by the message verifier, and the secrets left behind when
// the wallet locks.

#include <wallet/descriptor_scriptpubkeyman.h>

#include <addresstype.h>
#include <coins.h>
#include <common/signmessage.h>
#include <hash.h>
#include <key_io.h>
#include <psbt.h>
#include <script/sign.h>
#include <util/strencodings.h>
#include <wallet/crypter.h>

#include <signing/signing_test_util.h>
#include <wallet/descriptor_spkm_test_util.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;

namespace {

/** The manager with its provider cache opened up, to put secrets where an expansion could leave them. */
class ProviderCacheProbe : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;

    // The index must already have a cached provider, since at() throws for an unknown one. The
    // seed goes straight into the manager's own entry, not into a copy handed out by
    // SigningProviderForScript.
    void PutKeySeed(int32_t index, const uint256& program, const SecureBytes& seed)
    {
        std::lock_guard lock{m_desc_mutex};
        m_provider_cache.at(index).modernsig_key_seeds[program] = seed;
    }
    // One non-empty secret container in one entry is enough for true. Public keys and key infos do
    // not count, because they are meant to outlive a wipe.
    bool CacheHoldsSecrets() const
    {
        std::lock_guard lock{m_desc_mutex};
        for (const auto& [index, provider] : m_provider_cache) {
            if (!provider.modernsig_key_seeds.empty() || !provider.modernsig_seed.empty() || !provider.keys.empty() ||
                !provider.path_ext_keys.empty()) {
                return true;
            }
        }
        return false;
    }
    /** The public part of every cache entry. */
    std::map<int32_t, std::pair<std::map<CKeyID, CPubKey>, std::map<uint256, ModernSigKeyInfo>>> PublicData() const
    {
        // The result is a full copy made under the lock, so a snapshot taken before a wipe can be
        // compared with one taken after it.
        std::lock_guard lock{m_desc_mutex};
        std::map<int32_t, std::pair<std::map<CKeyID, CPubKey>, std::map<uint256, ModernSigKeyInfo>>> out;
        for (const auto& [index, provider] : m_provider_cache) out[index] = {provider.pubkeys, provider.modernsig_key_info};
        return out;
    }
};

/** The encrypted secret of key under the master key, as the manager stores it. */
std::vector<unsigned char> Encrypted(const CKeyingMaterial& master_key, const CKey& key)
{
    const CPubKey pubkey{key.ComputePubKey()};
    std::vector<unsigned char> crypted;
    // The hash of the public key goes into the encryption and ties the ciphertext to this key
    // pair, which is why callers load it together with the same public key.
    EXPECT_TRUE(EncryptSecretWithMasterKey(master_key, CKeyingMaterial(key.begin(), key.end()),
                                           Hash(std::span{pubkey.data(), pubkey.size()}), crypted));
    return crypted;
}

/** A key-hash witness destination of a key no manager here holds. */
CTxDestination ForeignDestination()
{
    return WitnessV0KeyHash{uint160{signing_test::FixedKey(8).ComputePubKey().GetID()}};
}

/** The Base64 proof, read back into the pair of virtual transactions, spends under the consensus script check. */
bool ProofSpends(const CTxDestination& dest, const std::string& message, const std::string& signature)
{
    const auto bytes{DecodeBase64(signature)};
    if (!bytes) return false;
    MessageVerifyResult code{MessageVerifyResult::VERIFIED};
    // The first transaction of the pair holds the output locked by the destination's script and
    // commits to the message; the second spends it with the decoded proof. Another message changes
    // the first transaction and so the hash that was signed, which makes the proof fail.
    const auto txs{BuildBip322Transactions(dest, message, code, *bytes)};
    if (!txs) return false;
    return signing_test::VerifiesEverywhere(CMutableTransaction{txs->second}, {txs->first.vout.at(0)}, 0);
}

/** A spend of one output of 50,000 to dest, with its coin. */
struct OneSpend {
    // Members are initialised in the order of their declaration: tx is built from spent, and coins
    // from both. Moving spent below either of them would make the constructor read it before it
    // exists.
    std::vector<CTxOut> spent;
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;

    explicit OneSpend(const CTxDestination& dest)
        : spent{CTxOut{50000, ScriptForDestination(dest)}}, tx{signing_test::SpendingTx(spent)},
          coins{signing_test::CoinsFor(tx, spent)}
    {
    }
};

class DescriptorSigningTest : public DescriptorWalletTest
{
protected:
    /** The manager's next destination, spent and signed by SignInputs: complete and valid, or not complete. */
    bool SignsInputOf(DescriptorScriptPubKeyMan& manager, const CTxDestination& dest)
    {
        // Each call builds its own spend, so a signature from an earlier call cannot make a later
        // one look complete. The consensus check runs only on a complete result; a false return
        // rests on SignInputs alone, and the collected errors are not looked at.
        OneSpend spend{dest};
        std::map<int, bilingual_str> errors;
        const bool complete{manager.SignInputs(spend.tx, spend.coins, SIGHASH_ALL, errors)};
        if (complete) {
            EXPECT_TRUE(signing_test::VerifiesEverywhere(spend.tx, spend.spent, 0));
        }
        return complete;
    }
};

// --- Keys and encryption -------------------------------------------------------------------------------------------

TEST_F(DescriptorSigningTest, HeldKeyIsNotWrittenAgain)
{
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::BECH32)};
    const auto before{AllRecords(*m_db)};
    const CKey master{TestMasterKey().m_key};
    // The manager got this key when it was set up, so adding it again must stop before any write.
    // Comparing all records also catches a changed record that the count of one below would miss.
    manager.AddDescriptorKey(master, master.ComputePubKey());
    EXPECT_EQ(AllRecords(*m_db), before);
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORKEY), 1u);
}

TEST_F(DescriptorSigningTest, KeyOfALockedWalletIsRefused)
{
    Encrypt();
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::BECH32)};
    m_storage->Lock();
    const CKey extra{signing_test::FixedKey(9)};
    {
        WalletBatch batch{*m_db};
        // The batch form reports the refusal by returning false, while AddDescriptorKey turns the
        // same refusal into an exception. In both cases the key must not stay behind in memory.
        EXPECT_FALSE(manager.AddDescriptorKeyWithDB(batch, extra, extra.ComputePubKey()));
    }
    EXPECT_THROW(manager.AddDescriptorKey(extra, extra.ComputePubKey()), std::runtime_error);
    EXPECT_FALSE(manager.HoldsKey(extra.ComputePubKey().GetID()));

    m_storage->Unlock();
    // The wallet is unlocked again, so encrypting the key works and the write of its record is the
    // step that fails. This separates a storage failure from the refusal of a locked wallet.
    m_db->m_faults.failing_write_prefixes = {RecordTypePrefix(WalletRecordKeys::WALLETDESCRIPTORCKEY)};
    try {
        manager.AddDescriptorKey(extra, extra.ComputePubKey());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AddDescriptorKey: writing descriptor private key failed");
    }
    EXPECT_FALSE(manager.HoldsKey(extra.ComputePubKey().GetID())) << "a key not stored is not held";
}

TEST_F(DescriptorSigningTest, EncryptionMovesEveryKeyOnce)
{
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::MLDSA87)};
    // The address is taken while the key is still plain, so the signing below also shows that
    // scripts expanded before the encryption stay usable after it.
    const CTxDestination dest{Take(manager, OutputType::MLDSA87)};
    const CKeyingMaterial master_key{TestEncryptionKey()};
    {
        WalletBatch batch{*m_db};
        // Encryption replaces records instead of adding them: the plain record must disappear and
        // one encrypted record take its place. A plain record left in the file would defeat the
        // encryption.
        EXPECT_TRUE(manager.EncryptKeys(master_key, &batch));
        EXPECT_FALSE(manager.EncryptKeys(master_key, &batch)) << "the keys are encrypted already";
    }
    EXPECT_TRUE(manager.HasEncryptedKeys());
    EXPECT_TRUE(manager.HasPrivateKeys());
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORKEY), 0u);
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORCKEY), 1u);

    // The wallet now counts as encrypted: unlocked it signs with the decrypted key, locked it cannot.
    m_storage->SetMasterKey(master_key);
    EXPECT_TRUE(manager.CheckDecryptionKey(master_key));
    EXPECT_TRUE(SignsInputOf(manager, dest));
    m_storage->Lock();
    // Locking the storage and wiping the manager are separate steps here. The wipe makes sure that
    // nothing cached by the signing above can take part in the next attempt.
    manager.WipeCachedSecrets();
    EXPECT_FALSE(SignsInputOf(manager, dest));

    // A manager without keys has nothing to write, so it succeeds even with a null batch.
    DescriptorScriptPubKeyMan empty{*m_storage, LOOKAHEAD};
    EXPECT_TRUE(empty.EncryptKeys(master_key, nullptr)) << "nothing to encrypt";
}

TEST_F(DescriptorSigningTest, UnwrittenEncryptedKeyFailsTheEncryption)
{
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::BECH32)};
    m_db->m_faults.failing_write_prefixes = {RecordTypePrefix(WalletRecordKeys::WALLETDESCRIPTORCKEY)};
    WalletBatch batch{*m_db};
    EXPECT_FALSE(manager.EncryptKeys(TestEncryptionKey(), &batch));
    // A failed write must leave the keys in memory unencrypted too. If memory counted them as
    // encrypted while the file held only the plain record, the two would disagree until the next
    // load.
    EXPECT_FALSE(manager.HasEncryptedKeys());
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORKEY), 1u) << "the plain key stays stored";

    m_db->m_faults.failing_write_prefixes.clear();
    // The same call can simply be repeated. Had the failed attempt left an encrypted key in
    // memory, this one would return false, as a second encryption does in
    // EncryptionMovesEveryKeyOnce.
    EXPECT_TRUE(manager.EncryptKeys(TestEncryptionKey(), &batch));
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORKEY), 0u);
}

TEST_F(DescriptorSigningTest, DecryptionCheckNeedsEveryKey)
{
    const CKeyingMaterial right{TestEncryptionKey(0x42)};
    const CKeyingMaterial wrong{TestEncryptionKey(0x43)};
    CKey a{signing_test::FixedKey(3)};
    CKey b{signing_test::FixedKey(4)};
    // Sorting by id puts a first in a container ordered by key id, so the first and second of each
    // row below match the order in which the keys are tried.
    if (b.ComputePubKey().GetID() < a.ComputePubKey().GetID()) std::swap(a, b);
    // Each key is encrypted under a master key of its own choice, which lets a row mix a key that
    // decrypts under the right master key with one that does not.
    const auto load{[&](DescriptorScriptPubKeyMan& manager, const CKeyingMaterial& for_a, const CKeyingMaterial& for_b) {
        manager.LoadCryptedKey(a.ComputePubKey().GetID(), a.ComputePubKey(), Encrypted(for_a, a));
        manager.LoadCryptedKey(b.ComputePubKey().GetID(), b.ComputePubKey(), Encrypted(for_b, b));
    }};

    struct Row {
        const CKeyingMaterial* first;
        const CKeyingMaterial* second;
        std::optional<bool> result; //!< nothing: the corruption exception
    };
    // The order decides the outcome. With {right, wrong} the first key decrypts and the second
    // does not, which is reported as corruption. With {wrong, right} the first failure already
    // ends in false, the plain answer for a wrong master key, although the second key would
    // decrypt.
    const Row rows[] = {
        {&right, &right, true},
        {&right, &wrong, std::nullopt},
        {&wrong, &right, false},
        {&wrong, &wrong, false},
    };
    for (const Row& row : rows) {
        DescriptorScriptPubKeyMan manager{*m_storage, LOOKAHEAD};
        load(manager, *row.first, *row.second);
        const auto records_before{AllRecords(*m_db)};
        // The log lines are cleared for each row, so a corruption message from an earlier row
        // cannot satisfy or spoil this row's check.
        m_lines.clear();
        if (row.result) {
            EXPECT_EQ(manager.CheckDecryptionKey(right), *row.result);
            EXPECT_FALSE(Logged("Some keys decrypt but not all"));
        } else {
            try {
                manager.CheckDecryptionKey(right);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
            }
            EXPECT_TRUE(Logged("The wallet is probably corrupted: Some keys decrypt but not all."));
        }
        // Whatever the result, checking a master key must not change the wallet file, not even
        // when it finds corruption.
        EXPECT_EQ(AllRecords(*m_db), records_before);
    }

    // After one full check a single good key is enough.
    DescriptorScriptPubKeyMan checked{*m_storage, LOOKAHEAD};
    load(checked, right, right);
    ASSERT_TRUE(checked.CheckDecryptionKey(right));
    // Loading again leaves b undecryptable beside a good a, the same state that throws in the
    // second row. This manager has passed a full check before, so it stops at a, the first key
    // that decrypts, and never reaches b.
    load(checked, right, wrong);
    EXPECT_TRUE(checked.CheckDecryptionKey(right));

    DescriptorScriptPubKeyMan none{*m_storage, LOOKAHEAD};
    // With no keys there is nothing that could contradict the master key, so the answer is true.
    // Plain keys give false, because no encrypted key is there to confirm it.
    EXPECT_TRUE(none.CheckDecryptionKey(right));
    DescriptorScriptPubKeyMan plain{*m_storage, LOOKAHEAD};
    plain.LoadKey(a.ComputePubKey().GetID(), a);
    EXPECT_FALSE(plain.CheckDecryptionKey(right));
    // A manager holds either plain or encrypted keys, never a mix: with a loaded plain, the
    // encrypted b is turned away although its ciphertext is good.
    EXPECT_FALSE(plain.LoadCryptedKey(b.ComputePubKey().GetID(), b.ComputePubKey(), Encrypted(right, b)));
}

// --- Transactions and PSBTs ----------------------------------------------------------------------------------------

TEST_F(DescriptorSigningTest, SignedInputsPassTheConsensusCheck)
{
    struct Row {
        OutputType type;
        bool encrypted;
    };
    const Row rows[] = {
        {OutputType::BECH32, false},
        {OutputType::MLDSA87, false},
        {OutputType::MLDSA44, true},
        {OutputType::BECH32, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(OutputTypeName(row.type) + (row.encrypted ? " encrypted" : ""));
        // The managers refer to the storage, so they have to be destroyed before m_storage is
        // replaced. Each row then starts with a storage of its own, encrypted or not.
        m_managers.clear();
        m_db->Reopen();
        m_storage = std::make_unique<WalletTestStorage>(*m_db, "", WALLET_FLAG_DESCRIPTORS);
        if (row.encrypted) Encrypt();
        // Using the flag for internal as well lets the encrypted rows cover the internal chain and
        // the plain rows the external one.
        DescriptorScriptPubKeyMan& manager{Setup(row.type, /*internal=*/row.encrypted)};
        const CTxDestination dest{Take(manager, row.type)};
        EXPECT_TRUE(SignsInputOf(manager, dest));

        // A spend of someone else's output is not signed.
            EXPECT_FALSE(SignsInputOf(manager, ForeignDestination()));
    }
}

TEST_F(DescriptorSigningTest, FilledPsbtsPassTheConsensusCheck)
{
    for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA87}) {
        SCOPED_TRACE(OutputTypeName(type));
        DescriptorScriptPubKeyMan& manager{Setup(type)};
        const OneSpend spend{Take(manager, type)};
        PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(spend.tx)};
        // The spent output must be in place before PrecomputePsbtData runs, since the signature
        // hash of a witness input covers the amount being spent.
        psbt.inputs[0].witness_utxo = spend.spent[0];
        int n_signed{-1};
        // FillPSBT returns an optional error, so false means that it succeeded. Whether something
        // was signed shows only in n_signed, which starts at -1 to prove that the call sets it.
        EXPECT_FALSE(manager.FillPSBT(psbt, PrecomputePsbtData(psbt), SIGHASH_ALL, true, false, &n_signed, true));
        EXPECT_EQ(n_signed, 1);
        CMutableTransaction extracted;
        ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
        EXPECT_TRUE(signing_test::VerifiesEverywhere(extracted, spend.spent, 0));
    }
}

TEST_F(DescriptorSigningTest, PsbtSighashRulesAndCounts)
{
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::BECH32)};
    const OneSpend spend{Take(manager, OutputType::BECH32)};
    // FillPSBT changes the PSBT in place, so each case starts from a new one; an input signed by
    // an earlier row would no longer test the sighash rule.
    const auto fresh{[&] {
        PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(spend.tx)};
        psbt.inputs[0].witness_utxo = spend.spent[0];
        return psbt;
    }};

    struct Row {
        int stored;
        int requested;
        bool matches;
    };
    // Both sides lose the flag 0x20 before they are compared, and a 0 becomes ALL, which is 0x01.
    // So stored 0x21 against requested 0x01 compares 0x01 with 0x01 and matches, while 0x21
    // against 0x02 compares 0x01 with 0x02 and gives SighashMismatch.
    const Row rows[] = {
        {0x21, 0, true},     // the stored type without the flag is ALL
        {0x21, 0x01, true},  // compared without the flag
        {0x21, 0x02, false},
        {0x01, 0x21, true},
        {0x00, 0x21, true},  // a stored 0 counts as ALL
        {0x02, 0x01, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.stored << " " << row.requested);
        PartiallySignedTransaction psbt{fresh()};
        psbt.inputs[0].sighash_type = row.stored;
        int n_signed{-1};
        const auto error{manager.FillPSBT(psbt, PrecomputePsbtData(psbt), row.requested, true, false, &n_signed)};
        if (row.matches) {
            EXPECT_FALSE(error);
        } else {
            EXPECT_EQ(error, PsbtErrorCode::SighashMismatch);
        }
    }
    PartiallySignedTransaction signs{fresh()};
    signs.inputs[0].sighash_type = 0x21;
    int n_signed{-1};
    // The row loop looks only at the error. This case shows that an input with the flag in its
    // stored type is also signed and finalized when the caller requests 0.
    EXPECT_FALSE(manager.FillPSBT(signs, PrecomputePsbtData(signs), 0, true, false, &n_signed));
    EXPECT_EQ(n_signed, 1);
    EXPECT_TRUE(signs.inputs[0].IsFinalized());

    // Without signing every input that reaches the signing step counts, ours or not; a stored type is not checked.
    OneSpend two{ForeignDestination()};
    // Input 0 spends the foreign output and input 1 the manager's own, so a count of 2 can only
    // mean that both were counted.
    two.tx.vin.push_back(spend.tx.vin[0]);
    PartiallySignedTransaction unsigned_psbt{PartiallySignedTransaction::FromTransaction(two.tx)};
    unsigned_psbt.inputs[0].witness_utxo = two.spent[0];
    unsigned_psbt.inputs[1].witness_utxo = spend.spent[0];
    // A stored 0x02 against the requested ALL would be a SighashMismatch when signing, as the last
    // row above shows. With signing off it has to pass.
    unsigned_psbt.inputs[1].sighash_type = 0x02;
    EXPECT_FALSE(manager.FillPSBT(unsigned_psbt, PrecomputePsbtData(unsigned_psbt), SIGHASH_ALL, false, false,
                                  &n_signed));
    EXPECT_EQ(n_signed, 2);
    EXPECT_FALSE(unsigned_psbt.inputs[1].IsFinalized());

    // A previous transaction without the spent output.
    PartiallySignedTransaction missing{PartiallySignedTransaction::FromTransaction(spend.tx)};
    // The empty transaction has no outputs, so whichever output index the input names lies past
    // its end.
    missing.inputs[0].non_witness_utxo = MakeTransactionRef(CMutableTransaction{});
    EXPECT_EQ(manager.FillPSBT(missing, PrecomputePsbtData(missing)), PsbtErrorCode::MissingInputs);
}

TEST_F(DescriptorSigningTest, PsbtInputKnownOnlyByItsKeyPathIsSigned)
{
    // The wrapped form of an address is no script of the manager: the record's key path leads to its key.
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::BECH32)};
    const CScript witness_script{ScriptForDestination(Take(manager, OutputType::BECH32))};
    const auto provider{manager.SigningProviderForScript(witness_script, false)};
    ASSERT_TRUE(provider);
    ASSERT_EQ(provider->pubkeys.size(), 1u);
    const CPubKey pubkey{provider->pubkeys.begin()->second};
    const CTxDestination wrapped{ScriptHashOfScript(witness_script)};
    // This is the precondition of the test: if the manager knew the wrapped script itself, the
    // signing below would not depend on the key path at all.
    ASSERT_EQ(manager.IsMine(ScriptForDestination(wrapped)), ISMINE_NO);

    const OneSpend spend{wrapped};
    PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(spend.tx)};
    psbt.inputs[0].witness_utxo = spend.spent[0];
    // The spent output shows only a script hash. The redeem script supplies the inner witness
    // script, and without it the signer could not tell which key the input needs.
    psbt.inputs[0].redeem_script = witness_script;
    KeyOriginInfo origin;
    ASSERT_TRUE(provider->GetKeyOriginById(pubkey.GetID(), origin));
    // The entry is filed under the public key, and that key is what leads the manager to the index
    // whose private key can sign.
    psbt.inputs[0].bip32_derivs[pubkey] = origin;
    int n_signed{-1};
    EXPECT_FALSE(manager.FillPSBT(psbt, PrecomputePsbtData(psbt), SIGHASH_ALL, true, false, &n_signed));
    EXPECT_EQ(n_signed, 1);
    CMutableTransaction extracted;
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, extracted));
    EXPECT_TRUE(signing_test::VerifiesEverywhere(extracted, spend.spent, 0));

    // A key path to a key of no manager here signs nothing.
    PartiallySignedTransaction foreign{PartiallySignedTransaction::FromTransaction(spend.tx)};
    foreign.inputs[0].witness_utxo = spend.spent[0];
    foreign.inputs[0].redeem_script = witness_script;
    // The foreign key is paired with the origin of the manager's own key, so a matching origin
    // alone must not lead to a signature. n_signed still holds 1 from the call above, and the 0
    // expected below shows that it is set anew.
    foreign.inputs[0].bip32_derivs[signing_test::FixedKey(8).ComputePubKey()] = origin;
    EXPECT_FALSE(manager.FillPSBT(foreign, PrecomputePsbtData(foreign), SIGHASH_ALL, true, false, &n_signed));
    EXPECT_EQ(n_signed, 0);
}

// --- Messages ------------------------------------------------------------------------------------------------------

TEST_F(DescriptorSigningTest, MessageSignaturesInEachFormat)
{
    const std::string message{"orrindel message"};
    for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA44}) {
        SCOPED_TRACE(OutputTypeName(type));
        DescriptorScriptPubKeyMan& manager{Setup(type)};
        const CTxDestination dest{Take(manager, type)};
        const std::string address{EncodeAddress(dest)};
        std::string signature;
        // Both addresses are witness programs, so the legacy form is refused even though the
        // manager holds the key and signs with it in the other two formats.
        EXPECT_EQ(manager.SignMessageForDestination(MessageSignatureFormat::LEGACY, message, dest, signature),
                  MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE)
            << "the legacy form signs key-hash addresses only";

        ASSERT_EQ(manager.SignMessageForDestination(MessageSignatureFormat::SIMPLE, message, dest, signature),
                  MessageSigningResult::OK);
        EXPECT_TRUE(ProofSpends(dest, message, signature));
        if (type == OutputType::BECH32) {
            EXPECT_EQ(VerifySignedMessage(address, signature, message), MessageVerifyResult::VERIFIED);
        }
        const auto simple{DecodeBase64(signature)};
        ASSERT_TRUE(simple);
        // The simple form is only a serialized witness stack. Reading it as a vector of byte
        // vectors must use up every byte; anything left over would mean that more than the stack
        // was encoded.
        DataStream stack_stream{std::span{reinterpret_cast<const std::byte*>(simple->data()), simple->size()}};
        std::vector<std::vector<unsigned char>> stack;
        stack_stream >> stack;
        EXPECT_EQ(stack.size(), 2u) << "the witness stack alone";
        EXPECT_TRUE(stack_stream.empty());

        ASSERT_EQ(manager.SignMessageForDestination(MessageSignatureFormat::FULL, message, dest, signature),
                  MessageSigningResult::OK);
        EXPECT_TRUE(ProofSpends(dest, message, signature));
        // The unchanged signature is checked against a longer message, which proves that
        // ProofSpends depends on the message and does not accept every well-formed proof.
        EXPECT_FALSE(ProofSpends(dest, message + "!", signature));
        if (type == OutputType::BECH32) {
            EXPECT_EQ(VerifySignedMessage(address, signature, message), MessageVerifyResult::VERIFIED);
        }
        const auto full{DecodeBase64(signature)};
        ASSERT_TRUE(full);
        DataStream tx_stream{std::span{reinterpret_cast<const std::byte*>(full->data()), full->size()}};
        CMutableTransaction to_sign;
        tx_stream >> TX_PARAMS_WITNESS(to_sign);
        ASSERT_EQ(to_sign.vin.size(), 1u);
        // The two formats are signed in separate calls, yet their stacks must be equal byte for
        // byte. This holds only as long as signing the same message with the same key gives the
        // same signature.
        EXPECT_EQ(to_sign.vin[0].scriptWitness.stack, stack) << "the whole signed transaction";
    }
    // The loop sets up the BECH32 manager first, so it is at the front. Its keys are available,
    // and the refusal comes only from the destination being foreign.
    DescriptorScriptPubKeyMan& bech32{*m_managers.front()};
    std::string signature;
    EXPECT_EQ(bech32.SignMessageForDestination(MessageSignatureFormat::SIMPLE, message,
                                               ForeignDestination(), signature),
              MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE);
}

// --- Signing data --------------------------------------------------------------------------------------------------

TEST_F(DescriptorSigningTest, LockingLeavesNoMlDsaSecretInTheProviderCache)
{
    // The wallet is encrypted before the manager gets its key, so locking really takes the key
    // away and signing depends on the master key throughout.
    Encrypt();
    ProviderCacheProbe manager{*m_storage, LOOKAHEAD};
    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(manager.SetupDescriptorGeneration(batch, TestMasterKey(), OutputType::MLDSA87, false));
    }
    const CTxDestination dest{Take(manager, OutputType::MLDSA87)};
    const auto with_private{manager.SigningProviderForScript(ScriptForDestination(dest), true)};
    ASSERT_TRUE(with_private);
    ASSERT_EQ(with_private->modernsig_key_seeds.size(), 1u);
    // Whatever an expansion left in the cache, locking wipes it.
    const auto& [program, seed]{*with_private->modernsig_key_seeds.begin()};
    // The first address of a new manager has index 0, so that is the cache entry its script leads
    // to. The seed is copied from the provider handed out above, which stays alive as
    // with_private.
    manager.PutKeySeed(0, program, seed);
    // Without this check the test could pass with a cache that never held a secret, and the wipe
    // would prove nothing.
    ASSERT_TRUE(manager.CacheHoldsSecrets());
    const auto public_before{manager.PublicData()};
    EXPECT_TRUE(SignsInputOf(manager, dest));

    m_storage->Lock();
    // The counter is read after locking, so the comparison covers the wipe alone: it works on
    // memory and must not touch the database.
    const uint32_t updates{m_db->m_update_counter.load()};
    manager.WipeCachedSecrets();
    EXPECT_EQ(m_db->m_update_counter.load(), updates);
    EXPECT_FALSE(manager.CacheHoldsSecrets());
    // The wipe takes the secrets out of the entries but keeps the entries. A locked wallet still
    // needs their public keys and key infos to describe its own scripts.
    EXPECT_EQ(manager.PublicData(), public_before);
    EXPECT_FALSE(SignsInputOf(manager, dest));
    // Asking for private data while locked is not an error: the provider still comes back, only
    // without seeds.
    const auto locked_view{manager.SigningProviderForScript(ScriptForDestination(dest), true)};
    ASSERT_TRUE(locked_view);
    EXPECT_TRUE(locked_view->modernsig_key_seeds.empty());

    m_storage->Unlock();
    // Wiping loses nothing for good, because after unlocking the seed is derived again from the
    // decrypted key.
    EXPECT_TRUE(SignsInputOf(manager, dest));
}

TEST_F(DescriptorSigningTest, KeyOriginsOfDestinations)
{
    const ExtPrivKey master{TestMasterKey()};
    const CKeyID master_id{master.m_key.ComputePubKey().GetID()};
    for (const auto& [type, purpose] : {std::pair{OutputType::BECH32, 84U}, std::pair{OutputType::MLDSA87, 87U}}) {
        SCOPED_TRACE(OutputTypeName(type));
        DescriptorScriptPubKeyMan& manager{Setup(type)};
        Take(manager, type);
        const CTxDestination second{Take(manager, type)};
        const auto meta{manager.KeyMetadataFor(second)};
        ASSERT_TRUE(meta);
        EXPECT_TRUE(meta->has_key_origin);
        EXPECT_EQ(meta->create_time, manager.FirstKeyTime());
        // A BIP32 fingerprint is the first four bytes of the master key's id, so the comparison
        // runs over the fingerprint's length and ignores the rest of the id.
        EXPECT_TRUE(std::equal(meta->origin.fingerprint.begin(), meta->origin.fingerprint.end(), master_id.begin()));
        // The top bit marks a hardened step. For BECH32 the path reads 84h/1h/0h/0/1: the final 1
        // is the index of the second address, as the first one, taken and dropped above, used
        // index 0.
        const std::vector<uint32_t> path{purpose | 0x80000000U, 0x80000001U, 0x80000000U, 0, 1};
        EXPECT_EQ(meta->origin.path, path);
    }
    EXPECT_FALSE(m_managers.front()->KeyMetadataFor(ForeignDestination()));
}

TEST_F(DescriptorSigningTest, RenderedDescriptorsParseBack)
{
    DescriptorScriptPubKeyMan& manager{Setup(OutputType::BECH32)};
    const WalletDescriptor wd{manager.CopyWalletDescriptor()};
    std::string priv_text;
    ASSERT_TRUE(manager.RenderDescriptor(priv_text, true));
    EXPECT_NE(priv_text.find(EncodeExtendedKey(TestMasterKey())), std::string::npos);
    FlatSigningProvider keys;
    std::string error;
    const auto parsed{ParseDescriptors(priv_text, keys, error, true)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    // The private text is parsed with its checksum required, and its keys go into the provider,
    // not into the descriptor's text. That is why the two public forms can be compared directly.
    EXPECT_EQ(parsed[0]->ToText(), wd.descriptor->ToText());

    // The normalized text expands without private keys to the manager's own scripts.
    std::string public_text;
    ASSERT_TRUE(manager.RenderDescriptor(public_text, false));
    FlatSigningProvider none;
    const auto normalized{ParseDescriptors(public_text, none, error, true)};
    ASSERT_EQ(normalized.size(), 1u) << error;
    for (uint32_t i = 0; i < LOOKAHEAD; ++i) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // A hardened step cannot be derived from a public key. Expanding with the empty provider
        // therefore works only if the normalized text already starts below the last hardened step,
        // leaving just the unhardened ones.
        ASSERT_TRUE(normalized[0]->ExpandScripts(i, g_empty_signing_provider, scripts, out));
        EXPECT_EQ(manager.IsMine(scripts.at(0)), ISMINE_SPENDABLE);
    }
}

} // namespace
