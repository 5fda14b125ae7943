// Signing by a real descriptor wallet file over a real regtest chainstate: a transaction spending a mature ML-DSA-87
// coinbase output and a key-hash witness output of two managers, signed in one pass and accepted by the node's
// mempool; inputs the wallet cannot sign; PSBTs whose spent outputs come from the node's coins; message signing and
// signer display for destinations no manager knows.

#include <wallet/wallet.h>

#include <wallet/wallet_object_test_util.h>

#include <node_init/node_interfaces_fixture.h>

#include <coins.h>
#include <interfaces/chain.h>
#include <psbt.h>
#include <script/solver.h>

#include <gtest/gtest.h>

#include <memory>

using namespace wallet;

namespace {

// Each test starts from the same chain of 102 blocks, in which the wallet owns two outputs held by
// different key managers. The wallet is not subscribed to chain notifications, so it has no record
// of either parent until a test calls RecordParents. That lets tests choose whether spent outputs
// come from wallet records or from the node's coins.
class WalletSigningTest : public iface_test::NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        MakeChainstate();
        m_chain = interfaces::MakeChain(m_node);
        m_wallet = std::make_unique<CWallet>(m_chain.get(), "signing",
                                             wallet_object_test::OpenSQLiteWallet(m_dir / "signing"));
        m_wallet->m_keypool_size = 3;
        m_wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        m_wallet->SetupDescriptorScriptPubKeyMans();
        // One destination per output type, so that a spend of both needs two managers to sign.
        m_mldsa = *m_wallet->NewReceiveDestination(OutputType::MLDSA87, "");
        m_wpkh = *m_wallet->NewReceiveDestination(OutputType::BECH32, "");

        // Height 1 pays the builder's key; height 2's coinbase pays the wallet's ML-DSA-87 address; height 102
        // holds a payment of height 1's coinbase to the wallet's key-hash witness address.
        const auto first{Mine(1)};
        regtest_chain::BlockSpec to_wallet;
        to_wallet.coinbase_script = ScriptForDestination(m_mldsa);
        // A block is built on the current tip, so each one has to be processed before the next is
        // built.
        m_coinbase_block = m_builder.Build(TipHash(), to_wallet);
        ASSERT_TRUE(Process(m_coinbase_block));
        // Raises the tip from 2 to 101. With a coinbase maturity of 100 blocks, the coinbase of
        // height 1 can then be spent in block 102, and that of height 2 in block 103, the next one
        // the mempool accepts for.
        Mine(99);
        const CTransaction& paid{*first[0]->vtx[0]};
        constexpr CAmount FEE{10000};
        regtest_chain::BlockSpec with_payment;
        with_payment.txs = {regtest_chain::SignedSpend({regtest_chain::OutputOf(paid, 0, regtest_chain::SpendKey::Ecdsa(1))},
                                                       {CTxOut{paid.vout[0].nValue - FEE, ScriptForDestination(m_wpkh)}})};
        // Must equal what the payment leaves unspent: its output is the coinbase value less the
        // same FEE.
        with_payment.fees = FEE;
        m_payment_block = m_builder.Build(TipHash(), with_payment);
        ASSERT_TRUE(Process(m_payment_block));
        ASSERT_EQ(TipHeightNow(), 102);
        // Without a subscription nothing tells the wallet about the tip, so it is set by hand,
        // after the last block is connected.
        m_wallet->SetLastBlockProcessed(TipHeightNow(), TipHash());
    }

    void TearDown() override
    {
        // The wallet holds a raw pointer to the chain interface, which in turn was made from the
        // fixture's node, so they are released in that order.
        m_wallet.reset();
        m_chain.reset();
        NodeInterfacesTest::TearDown();
    }

    const CTransactionRef& Coinbase() const { return m_coinbase_block->vtx[0]; }
    // The coinbase takes position 0 of a block, so the only added transaction is at 1;
    // RecordParents stores the same positions.
    const CTransactionRef& Payment() const { return m_payment_block->vtx[1]; }

    /** The wallet's records of both parents, as chain sync would have made them. */
    void RecordParents()
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The state repeats where SetUp put the transaction: block, height 2, position 0 in the
        // block. A change to the heights mined there has to be repeated here and below.
        m_wallet->mapWallet.try_emplace(Coinbase()->GetHash(), Coinbase(),
                                        TxStateConfirmed{GetBlockIdentity(*m_coinbase_block), 2, 0});
        m_wallet->mapWallet.try_emplace(Payment()->GetHash(), Payment(),
                                        TxStateConfirmed{GetBlockIdentity(*m_payment_block), 102, 1});
    }

    /** Spends both wallet outputs to a new ML-DSA-87 address of the wallet. */
    CMutableTransaction SpendBoth()
    {
        // Input 0 is the coinbase and input 1 the payment; tests that check single inputs rely on
        // this order. The callers run this before they take the wallet mutex themselves.
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{Coinbase()->GetHash(), 0});
        tx.vin.emplace_back(COutPoint{Payment()->GetHash(), 0});
        const CAmount total{Coinbase()->vout[0].nValue + Payment()->vout[0].nValue};
        // A single output takes everything but a fee of 200000. It pays a fresh change address, so
        // two calls give different transactions.
        tx.vout.emplace_back(total - 200000, ScriptForDestination(*m_wallet->NewChangeDestination(OutputType::MLDSA87)));
        return tx;
    }

    MempoolAcceptResult Offer(const CMutableTransaction& tx)
    {
        std::lock_guard lock{cs_main};
        // With test_accept false an accepted transaction stays in the mempool, where a test can
        // look it up afterwards.
        return AcceptToMemoryPool(m_node.chainman->CurrentChainstate(), MakeTransactionRef(tx), GetTimeSeconds(),
                                  g_empty_ignore_rejects, /*test_accept=*/false);
    }

    std::unique_ptr<interfaces::Chain> m_chain;
    std::unique_ptr<CWallet> m_wallet;
    CTxDestination m_mldsa;
    CTxDestination m_wpkh;
    iface_test::BlockPtr m_coinbase_block;
    iface_test::BlockPtr m_payment_block;
};

TEST_F(WalletSigningTest, ASpendOfTwoManagersOutputsIsCompleteAndAcceptedByTheMempool)
{
    RecordParents();
    CMutableTransaction tx{SpendBoth()};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // No coins are passed in: the spent scripts and amounts come from the wallet's own records,
    // hence RecordParents above.
    ASSERT_TRUE(m_wallet->SignWalletTransaction(tx));
    for (const CTxIn& in : tx.vin) EXPECT_FALSE(in.scriptWitness.IsNull());
    const MempoolAcceptResult result{Offer(tx)};
    EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
    EXPECT_TRUE(m_node.mempool->exists(GenTxid::Txid(CTransaction{tx}.GetHash())));
}

TEST_F(WalletSigningTest, AnInputPastItsParentsOutputsSignsNothing)
{
    RecordParents();
    CMutableTransaction tx{SpendBoth()};
    // Output indices start at 0, so the output count is the first index that does not exist: the
    // payment has one output, and this input names index 1.
    tx.vin.emplace_back(COutPoint{Payment()->GetHash(), uint32_t(Payment()->vout.size())});
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_FALSE(m_wallet->SignWalletTransaction(tx));
    // The first two inputs could have been signed on their own; one unresolved input leaves all of
    // them untouched.
    for (const CTxIn& in : tx.vin) EXPECT_TRUE(in.scriptWitness.IsNull());
    // A parent the wallet has no record of fails the same way.
    CMutableTransaction unknown;
    unknown.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    unknown.vout.emplace_back(1000, ScriptForDestination(m_wpkh));
    EXPECT_FALSE(m_wallet->SignWalletTransaction(unknown));
}

TEST_F(WalletSigningTest, ACoinNoManagerKnowsIsReportedIncomplete)
{
    CMutableTransaction tx;
    const COutPoint foreign{Txid::FromUint256(uint256::ONE), 0};
    tx.vin.emplace_back(foreign);
    tx.vout.emplace_back(1000, ScriptForDestination(m_wpkh));
    std::map<COutPoint, Coin> coins;
    // The caller supplies the coin, at height 1 and not a coinbase, so the spent output is known
    // and only the key is lacking.
    coins[foreign] = Coin{CTxOut{5000, regtest_chain::SpendKey::Ecdsa(9).Script()}, 1, false};
    std::map<int, bilingual_str> errors;
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_FALSE(m_wallet->SignTransactionWithCoins(tx, coins, SIGHASH_DEFAULT, errors));
    // Errors are keyed by input index, and the foreign coin is input 0.
    EXPECT_TRUE(errors.contains(0));
}

TEST_F(WalletSigningTest, APsbtTakesMissingSpentOutputsFromTheNodesCoinsOnlyWhenSigning)
{
    // No records: the PSBT knows nothing of the spent outputs, the node's coins do.
    const PartiallySignedTransaction blank{PartiallySignedTransaction::FromTransaction(SpendBoth())};

    // Both runs start from a copy of the same blank PSBT, so whatever the second one holds was
    // added by the signing call.
    PartiallySignedTransaction unsigned_psbt{blank};
    // Starts as the opposite of the expected value, so the check fails if the call leaves it
    // alone; the signing run below does the same with false.
    bool complete{true};
    int n_signed{-1};
    EXPECT_EQ(m_wallet->FillPartiallySignedTx(unsigned_psbt, complete, SIGHASH_DEFAULT, /*sign=*/false,
                                              /*bip32derivs=*/true, &n_signed),
              std::nullopt);
    EXPECT_FALSE(complete);
    for (const PsbtInput& input : unsigned_psbt.inputs) EXPECT_TRUE(input.witness_utxo.IsNull());

    PartiallySignedTransaction psbt{blank};
    complete = false;
    ASSERT_EQ(m_wallet->FillPartiallySignedTx(psbt, complete, SIGHASH_DEFAULT, /*sign=*/true, true, &n_signed),
              std::nullopt);
    EXPECT_EQ(psbt.inputs[0].witness_utxo, Coinbase()->vout[0]);
    EXPECT_EQ(psbt.inputs[1].witness_utxo, Payment()->vout[0]);
    EXPECT_TRUE(complete);
    EXPECT_EQ(n_signed, 2); // one input by each of two managers
    CMutableTransaction final_tx;
    // Acceptance of the extracted transaction shows that the signatures are valid, which the
    // complete flag alone would not.
    ASSERT_TRUE(FinalizeAndExtractPSBT(psbt, final_tx));
    const MempoolAcceptResult result{Offer(final_tx)};
    EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();

    // An output the node does not have either: nothing is asked of the managers.
    CMutableTransaction missing{SpendBoth()};
    // The first two inputs still have coins in the chain, because the transaction accepted above
    // was not mined. Only this third one can cause the error.
    missing.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 3});
    PartiallySignedTransaction missing_psbt{PartiallySignedTransaction::FromTransaction(missing)};
    EXPECT_EQ(m_wallet->FillPartiallySignedTx(missing_psbt, complete, SIGHASH_DEFAULT, true, true, &n_signed),
              PsbtErrorCode::MissingInputs);
    // The count was 2 after the previous call, so 0 means that this call reset it although it
    // failed.
    EXPECT_EQ(n_signed, 0);
    for (const PsbtInput& input : missing_psbt.inputs) EXPECT_TRUE(input.final_script_witness.IsNull());
    EXPECT_EQ(common::PsbtErrorText(PsbtErrorCode::MissingInputs).untranslated, "Inputs missing or spent");
}

TEST_F(WalletSigningTest, APsbtGetsTheWalletsParentTransactions)
{
    RecordParents();
    PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(SpendBoth())};
    bool complete{true};
    // Even without signing, the wallet's records are used to fill in parents, unlike the node's
    // coins in the test above.
    ASSERT_EQ(m_wallet->FillPartiallySignedTx(psbt, complete, SIGHASH_DEFAULT, /*sign=*/false), std::nullopt);
    // Stops the test before the next line would dereference a null pointer.
    ASSERT_NE(psbt.inputs[1].non_witness_utxo, nullptr);
    EXPECT_EQ(psbt.inputs[1].non_witness_utxo->GetHash(), Payment()->GetHash());
    EXPECT_FALSE(complete);
}

TEST_F(WalletSigningTest, DestinationsNoManagerKnowsAreRefused)
{
    const CTxDestination foreign{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x77)}}};
    std::string signature;
    EXPECT_EQ(m_wallet->SignMessageWithKey(MessageSignatureFormat::SIMPLE, "msg", foreign, signature),
              MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE);
    // Pins the numeric value, so that reordering the enumerators is noticed.
    EXPECT_EQ(static_cast<int>(MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE), 1);
    // The same call with an address of the wallet succeeds, so the refusal above is due to the
    // destination and not to the format or message.
    EXPECT_EQ(m_wallet->SignMessageWithKey(MessageSignatureFormat::SIMPLE, "msg", m_mldsa, signature),
              MessageSigningResult::OK);
    // The wallet's own descriptor managers are no signer's.
    for (const CTxDestination& dest : {foreign, m_wpkh}) {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The two destinations fail for different reasons, no manager at all and a manager without
        // a signer, yet give the same error text.
        const util::Result<void> shown{m_wallet->ShowAddressOnSigner(dest)};
        ASSERT_FALSE(shown);
        EXPECT_EQ(util::ResultErrorText(shown).untranslated, "There is no ScriptPubKeyManager for this address");
    }
}

TEST_F(WalletSigningTest, OnlyAnExternalSignerWalletCannotGrindSignatures)
{
    EXPECT_TRUE(m_wallet->CanGrindSignatures());
    // No chain interface is needed, as only flags are loaded and queried. The fixture's wallet,
    // which can grind, was set up with the descriptor flag alone.
    CWallet signer_wallet{nullptr, "signer", wallet_object_test::OpenSQLiteWallet(m_dir / "signer")};
    ASSERT_TRUE(signer_wallet.LoadWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER |
                                              WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    EXPECT_FALSE(signer_wallet.CanGrindSignatures());
}

} // namespace
