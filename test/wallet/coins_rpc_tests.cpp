// The balance and received-amount commands over a descriptor wallet following a real regtest node: the parts of
// "getbalances" (with "used" on an avoid-reuse wallet), the modes and refusals of "getbalance", and what
// "getreceivedbyaddress" and "getreceivedbylabel" count and refuse; and the descriptors "listunspent" names for
// coins of several key managers.

#include <wallet/rpc/coins.h>

#include <addresstype.h>
#include <key_io.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <script/descriptor.h>
#include <util/strencodings.h>
#include <wallet/context.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/receive.h>
#include <wallet/rpc/unspent.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_sync_test;

namespace {

// Runs the wallet's balance, received-amount and listing commands and compares their answers with
// amounts taken from the very transactions each test made. Money reaches the wallet as coinbases
// mined to its scripts or as spends of the miner's coins, either mined or left in the mempool, and
// the number and order of blocks mined afterwards decide what counts as mature, confirmed or
// pending. The listing tests take their expected values from the wallet itself: its key managers'
// descriptors, or a second rendering of the same coins.
class CoinsRpcTest : public FundedWalletRpcTest
{
protected:
    // Turns an RPC error, which arrives as a thrown JsonValue, into a recorded failure, so the
    // remaining checks of a table still run. The -1 returned then matches no expected amount,
    // since none of those is negative.
    CAmount CallAmount(const std::function<RPCHelpMan()>& factory, std::vector<JsonValue> args = {})
    {
        try {
            return ParseAmountValue(Call(factory, std::move(args)));
        } catch (const JsonValue& error) {
            ADD_FAILURE() << "RPC error " << error.WriteJson();
            return -1;
        }
    }

    // Takes a new address from the wallet's change manager instead of its receiving one, so that a
    // payment to it looks like the wallet's own change. If no address can be had, the failure is
    // recorded and an empty script lets the test go on.
    CScript ChangeScript()
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const auto dest{m_wallet->ScriptPubKeyManFor(OutputType::MLDSA87, true)->GetNewDestination(OutputType::MLDSA87)};
        EXPECT_TRUE(dest);
        return dest ? ScriptForDestination(*dest) : CScript{};
    }

    static std::string Address(const CScript& script)
    {
        CTxDestination dest;
        EXPECT_TRUE(DestinationFromScript(script, dest));
        return EncodeAddress(dest);
    }

    // Files the script's address in the address book as a receiving one; calling it again for the
    // same script replaces the label. A failed ASSERT leaves this helper but not the test that
    // called it.
    void Label(const CScript& script, const std::string& label)
    {
        CTxDestination dest;
        ASSERT_TRUE(DestinationFromScript(script, dest));
        ASSERT_TRUE(m_wallet->StoreAddressBookEntry(dest, label, AddressPurpose::RECEIVE));
    }
};

TEST_F(CoinsRpcTest, AReusedAddressShowsItsCoinsAsUsedAndOutOfTheDefaultBalance)
{
    m_wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    const CScript reused{WalletScript()};
    const CScript fresh{WalletScript()};
    const CTransactionRef first{MineBlock(reused)->vtx[0]};
    const CTransactionRef second{MineBlock(reused)->vtx[0]};
    const CTransactionRef third{MineBlock(fresh)->vtx[0]};
    // The 100 blocks go on top of the last of the three coinbases, so even the youngest is mature
    // and can be counted or spent.
    Mine(100);
    Flush();
    {
        const JsonValue before{Call(getbalances)};
        // Two coins already share one address here and still nothing is used: sharing is not reuse
        // until one of them is spent.
        EXPECT_EQ(ParseAmountValue(before["mine"]["used"]), 0);
    }
    // Spending the first coin makes the second, still at the same address, a reused one. The spend stays in the
    // mempool: trusted own change counts, and so would a pending reused coin.
    const CAmount paid{1'000'000};
    // Splits the first coin three ways: the payment out, the fee, and the rest as change to the
    // wallet. The change gets an address of its own, so it is not counted with the reused coin.
    const CMutableTransaction payment{SignedByWallet(
        {{first, 0}}, {CTxOut{paid, m_foreign}, CTxOut{first->vout[0].nValue - paid - SYNC_TEST_FEE, ChangeScript()}})};
    Submit(payment);
    const CAmount change{payment.vout[1].nValue};
    const CAmount at_reused{second->vout[0].nValue};
    const CAmount at_fresh{third->vout[0].nValue};

    const JsonValue balances{Call(getbalances)};
    // Just the second coin is left at the reused address, because the payment spent the first.
    EXPECT_EQ(ParseAmountValue(balances["mine"]["used"]), at_reused);
    EXPECT_EQ(ParseAmountValue(balances["mine"]["trusted"]), change + at_fresh);
    EXPECT_EQ(ParseAmountValue(balances["mine"]["untrusted_pending"]), 0);
    EXPECT_EQ(CallAmount(getbalance), change + at_fresh);
    // The three nulls leave the earlier arguments at their defaults, and the false switches
    // avoid_reuse off. The result is then the trusted and used parts added together.
    EXPECT_EQ(CallAmount(getbalance, {JsonValue{}, JsonValue{}, JsonValue{}, false}), change + at_fresh + at_reused);
    // "*" mode refuses to leave reused coins out, so it needs an explicit false.
    EXPECT_EQ(CallError(getbalance, {"*"}),
              std::make_pair(-8, std::string{"getbalance avoid_reuse flag is not supported if dummy is set to \"*\""}));
}

TEST_F(CoinsRpcTest, GetBalancesSplitsTrustedPendingAndImmatureAndNamesTheLastBlock)
{
    const CScript script{WalletScript()};
    const CTransactionRef mature{MineBlock(script)->vtx[0]};
    // These blocks bury the first coinbase alone. The one mined after them is a single block deep,
    // which keeps it immature.
    Mine(100);
    const CTransactionRef immature{MineBlock(script)->vtx[0]};
    // The input has to come from outside the wallet: a spend of its own coins would show up as
    // trusted change, as in the test above, and not as pending.
    const regtest_chain::Utxo outside{MinerCoin(0)};
    const CAmount pending{outside.output.nValue - SYNC_TEST_FEE};
    Submit(SignedSpend({outside}, {CTxOut{pending, WalletScript()}}));

    const JsonValue balances{Call(getbalances)};
    EXPECT_EQ(ParseAmountValue(balances["mine"]["trusted"]), mature->vout[0].nValue);
    EXPECT_EQ(ParseAmountValue(balances["mine"]["untrusted_pending"]), pending);
    EXPECT_EQ(ParseAmountValue(balances["mine"]["immature"]), immature->vout[0].nValue);
    // Both members are left out entirely, not reported as zero, on a wallet without the
    // avoid-reuse flag and without watch-only coins.
    EXPECT_FALSE(balances["mine"].HasKey("used"));
    EXPECT_FALSE(balances.HasKey("watchonly"));
    EXPECT_EQ(balances["lastprocessedblock"]["hash"].get_str(), TipHash().GetHex());
    EXPECT_EQ(balances["lastprocessedblock"]["height"].AsInt<int>(), TipHeightNow());
    EXPECT_EQ(CallAmount(getunconfirmedbalance), pending);
    // The payment from outside is not trusted, so the default balance leaves it out.
    EXPECT_EQ(CallAmount(getbalance), mature->vout[0].nValue);
}

TEST_F(CoinsRpcTest, GetBalanceRefusesBadArgumentsInTheirOrder)
{
    const std::string deprecated{"dummy first argument must be excluded or set to \"*\"."};
    const std::string minconf{"getbalance minconf option is only currently supported if dummy is set to \"*\""};
    const std::string no_reuse{"wallet does not have the \"avoid reuse\" feature enabled"};
    struct Row {
        std::vector<JsonValue> args;
        int code;
        std::string message;
    };
    // Rows with two faults pin down the order of the checks. "all" with avoid_reuse true reports
    // the first argument, so that is looked at first; a null first argument with depth 6 and
    // avoid_reuse true reports the missing feature, so that comes before the depth. A depth of 1
    // is refused just like 6, so it is the presence of the argument that counts.
    const std::vector<Row> rows{
        {{"x"}, -32, deprecated},
        {{""}, -32, deprecated},
        {{"all", 6, JsonValue{}, true}, -32, deprecated},
        {{JsonValue{}, 6}, -8, minconf},
        {{JsonValue{}, 1}, -8, minconf},
        {{JsonValue{}, 6, JsonValue{}, true}, -4, no_reuse},
        {{"*", 6, JsonValue{}, true}, -4, no_reuse},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CallError(getbalance, row.args), std::make_pair(row.code, row.message)) << row.message;
    }
}

TEST_F(CoinsRpcTest, ReceivedAmountsCountOutputsByDepthMaturityAndLabel)
{
    const CScript labelled{WalletScript()};
    const CScript other{WalletScript()};
    const CScript quiet{WalletScript()};
    Label(labelled, "tabby");
    Label(other, "");
    Label(quiet, "quiet");
    // Two outputs to the same address in one payment both count; the payment is later spent and still counts.
    const regtest_chain::Utxo coin0{MinerCoin(0)};
    // The division rounds down, and an odd unit goes to the fee: 10,001 would give two outputs of
    // 5,000 and leave 1 over.
    const CAmount half{(coin0.output.nValue - SYNC_TEST_FEE) / 2};
    const CMutableTransaction twice{SignedSpend({coin0}, {CTxOut{half, labelled}, CTxOut{half, labelled}})};
    const CTransactionRef twice_ref{MakeTransactionRef(twice)};
    MineBlock(std::nullopt, {twice});
    // Spends one of the two outputs, which would lower a balance. The amounts expected below stay
    // at both halves, since they count what came in and not what is left.
    MineBlock(std::nullopt, {SignedByWallet({{twice_ref, 0}}, {Onward(twice_ref, 0, m_foreign)})});
    // An unconfirmed payment to the default-label address.
    const regtest_chain::Utxo coin1{MinerCoin(1)};
    const CAmount pending{coin1.output.nValue - SYNC_TEST_FEE};
    Submit(SignedSpend({coin1}, {CTxOut{pending, other}}));
    // A coinbase to the labelled address, confirmed but immature.
    const CAmount immature{MineBlock(labelled)->vtx[0]->vout[0].nValue};
    MineBlock(std::nullopt, {}); // the pending payment stays out: it is not in this block

    const std::string labelled_address{Address(labelled)};
    struct Row {
        std::function<RPCHelpMan()> factory;
        std::vector<JsonValue> args;
        CAmount expected;
    };
    // The double payment is 4 blocks deep at the end: its own block, the one spending from it, the
    // labelled coinbase and the empty block. Depth 4 therefore still counts it and 5 gives 0. The
    // third argument lets the immature coinbase in. The pending payment needs depth 0, as the
    // default leaves it out, and a known label that was never paid gives 0 and no error.
    const std::vector<Row> rows{
        {getreceivedbyaddress, {labelled_address}, 2 * half},
        {getreceivedbyaddress, {labelled_address, 4}, 2 * half},
        {getreceivedbyaddress, {labelled_address, 5}, 0},
        {getreceivedbyaddress, {labelled_address, 1, true}, 2 * half + immature},
        {getreceivedbyaddress, {Address(other)}, 0},
        {getreceivedbyaddress, {Address(other), 0}, pending},
        {getreceivedbylabel, {"tabby"}, 2 * half},
        {getreceivedbylabel, {"tabby", 0, true}, 2 * half + immature},
        {getreceivedbylabel, {"", 0}, pending},
        {getreceivedbylabel, {"quiet", 0, true}, 0},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(CallAmount(rows[i].factory, rows[i].args), rows[i].expected) << "row " << i;
    }
}

TEST_F(CoinsRpcTest, AnUnconfirmedCoinbaseIsNeverReceived)
{
    const CScript script{WalletScript()};
    const BlockPtr block{MineBlock(script)};
    const std::string address{Address(script)};
    EXPECT_EQ(CallAmount(getreceivedbyaddress, {address, 0, true}), block->vtx[0]->vout[0].nValue);
    // Disconnecting the block leaves the coinbase with no confirmation, and a coinbase cannot wait
    // in the mempool like a payment. Depth 0 with immature coins allowed, the most generous
    // request, counted it a moment ago and must now give 0.
    Invalidate(block);
    EXPECT_EQ(CallAmount(getreceivedbyaddress, {address, 0, true}), 0);
}

TEST_F(CoinsRpcTest, ReceivedAmountsRefuseWhatTheWalletCannotCount)
{
    const CScript foreign_labelled{m_foreign};
    // Gives the address book a label whose address the wallet does not own. That separates the two
    // refusals under code -4: "nobody" is an unknown label, while "theirs" is found and fails on
    // its address.
    Label(foreign_labelled, "theirs");
    struct Row {
        std::function<RPCHelpMan()> factory;
        std::vector<JsonValue> args;
        int code;
        std::string message;
    };
    const std::vector<Row> rows{
        {getreceivedbylabel, {"*"}, -11, "Invalid label name"},
        {getreceivedbylabel, {"nobody"}, -4, "Label not found in wallet"},
        {getreceivedbylabel, {""}, -4, "Label not found in wallet"},
        {getreceivedbylabel, {"theirs"}, -4, "Address not found in wallet"},
        {getreceivedbyaddress, {Address(m_foreign)}, -4, "Address not found in wallet"},
        {getreceivedbyaddress, {"not an address"}, -5, "Invalid Vellnor address"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CallError(row.factory, row.args), std::make_pair(row.code, row.message)) << row.message;
    }
}

} // namespace

// The listing names each coin's descriptors from per-call texts and the managers' own providers; every entry must
// carry what asking the wallet afresh for that one script gives, with the parents of different managers kept apart.
TEST_F(CoinsRpcTest, ListUnspentNamesTheDescriptorsTheWalletGivesForEachScript)
{
    // Entries 0 and 3 come from the same manager and the last from the change manager, so five
    // coins have four different parents. The check on parent_texts below relies on this mix.
    const std::vector<CScript> scripts{WalletScript(OutputType::MLDSA87), WalletScript(OutputType::MLDSA44),
                                       WalletScript(OutputType::BECH32), WalletScript(OutputType::MLDSA87),
                                       ChangeScript()};
    std::vector<CTxOut> outputs;
    // Each output gets its own value, 1,000,000 up to 1,000,004, so no two coins of the listing
    // look alike by amount.
    for (size_t i = 0; i < scripts.size(); ++i) outputs.emplace_back(1'000'000 + CAmount(i), scripts[i]);
    PayFrom(MinerCoin(0), outputs, /*in_mempool=*/false);

    const JsonValue listed{Call(listunspent)};
    ASSERT_EQ(listed.Size(), scripts.size());
    std::set<std::string> parent_texts;
    for (const JsonValue& entry : listed.MemberValues()) {
        const std::vector<unsigned char> bytes{ParseHexBytes(entry["scriptPubKey"].get_str())};
        const CScript script{std::span<const uint8_t>{bytes}};
        // Held for this one entry while the wallet is asked directly. The listing itself was
        // fetched before, outside the lock.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const std::unique_ptr<SigningProvider> provider{m_wallet->SolvingProviderFor(script)};
        ASSERT_TRUE(provider);
        ASSERT_TRUE(entry["solvable"].AsBool());
        EXPECT_EQ(entry["desc"].get_str(), InferDescriptorFromScript(script, *provider)->ToText());
        std::vector<std::string> expected;
        for (const ScriptPubKeyMan* manager : m_wallet->ScriptPubKeyMansForScript(script)) {
            const auto* descriptor_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
            ASSERT_TRUE(descriptor_manager);
            expected.push_back(descriptor_manager->CopyWalletDescriptor().descriptor->ToText());
        }
        std::vector<std::string> parents;
        for (const JsonValue& parent : entry["parent_descs"].MemberValues()) parents.push_back(parent.get_str());
        // Compared as lists, so the order in which the managers are named has to match too, not
        // just the set of names.
        EXPECT_EQ(parents, expected) << entry["address"].get_str();
        parent_texts.insert(parents.begin(), parents.end());
    }
    // Receive of three types and one change manager.
    EXPECT_EQ(parent_texts.size(), 4U);

    // One coin asked for, and one address asked for, give just that.
    JsonValue one{JsonValue::Object};
    one.PutMember("maximumCount", 1);
    // The options object is the fifth argument, so four nulls keep the ones before it at their
    // defaults.
    EXPECT_EQ(Call(listunspent, {JsonValue{}, JsonValue{}, JsonValue{}, JsonValue{}, std::move(one)}).Size(), 1U);
    JsonValue addresses{JsonValue::Array};
    addresses.AppendElement(Address(scripts[2]));
    // Script 2 is the only BECH32 one and was paid once, so the filter must leave one coin. Its
    // entry is then matched byte for byte with the one in the full listing.
    const JsonValue filtered{Call(listunspent, {JsonValue{}, JsonValue{}, std::move(addresses)})};
    ASSERT_EQ(filtered.Size(), 1U);
    for (const JsonValue& entry : listed.MemberValues()) {
        if (entry["address"].get_str() == Address(scripts[2])) {
            EXPECT_EQ(filtered[0].WriteJson(), entry.WriteJson());
        }
    }
}

TEST_F(CoinsRpcTest, ListUnspentEntriesOfOneScriptShareOnlyWhatTheScriptDecides)
{
    const CScript shared{WalletScript(OutputType::BECH32)};
    const CScript other{WalletScript(OutputType::MLDSA87)};
    Label(shared, "shop");
    // The two payments are mined one after the other, so the coins at the shared script differ in
    // transaction, amount and depth. The output to the other script puts a foreign entry into the
    // listing, which the filter below drops.
    PayFrom(MinerCoin(0), {CTxOut{1'000'000, shared}, CTxOut{2'000'000, other}}, /*in_mempool=*/false);
    PayFrom(MinerCoin(1), {CTxOut{3'000'000, shared}}, /*in_mempool=*/false);

    const auto entries_of{[&](const JsonValue& listed) {
        std::vector<JsonValue> found;
        for (const JsonValue& entry : listed.MemberValues()) {
            if (entry["address"].get_str() == Address(shared)) found.push_back(entry);
        }
        return found;
    }};
    const std::vector<JsonValue> entries{entries_of(Call(listunspent))};
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_NE(entries[0]["txid"].get_str(), entries[1]["txid"].get_str());
    EXPECT_NE(entries[0]["amount"].WriteJson(), entries[1]["amount"].WriteJson());
    EXPECT_NE(entries[0]["confirmations"].WriteJson(), entries[1]["confirmations"].WriteJson());
    // These members follow from the script alone and must agree. They are compared as written
    // JSON, so the parent array is covered in the same way as the plain strings.
    for (const char* key : {"address", "label", "scriptPubKey", "desc", "parent_descs"}) {
        EXPECT_EQ(entries[0][key].WriteJson(), entries[1][key].WriteJson()) << key;
    }
    EXPECT_EQ(entries[0]["label"].get_str(), "shop");

    // What a call renders is never kept for the next one: a new label shows at once.
    Label(shared, "market");
    for (const JsonValue& entry : entries_of(Call(listunspent))) EXPECT_EQ(entry["label"].get_str(), "market");
}

// The entries are written straight to text; a client must get the very bytes the entry trees write (members, their
// order, numbers and escapes), and a caller reading members must see those trees.
TEST_F(CoinsRpcTest, ListUnspentTextIsWhatTheEntryTreesWrite)
{
    const CScript labelled{WalletScript(OutputType::BECH32)};
    const CScript escaped{WalletScript(OutputType::MLDSA44)};
    const CScript broken{WalletScript(OutputType::MLDSA87)};
    const CScript plain{WalletScript(OutputType::MLDSA87)};
    Label(labelled, "shop");
    // The zero byte is appended as a character because a string built from a literal stops at the
    // first zero, which would cut off the accented letter and the emoji after it.
    Label(escaped, std::string{"quote \" backslash \\ tab \t del \x7f nul "} + '\0' + " caf\xc3\xa9 \xf0\x9f\x98\x80");
    // No UTF-8: written as it is, and no text could be read back to it.
    Label(broken, "bad \xff\xc0\xaf end");
    const CTransactionRef first{PayFrom(MinerCoin(0),
                                        {CTxOut{1'000'000, labelled}, CTxOut{2'000'000, escaped},
                                         CTxOut{3'000'000, broken}, CTxOut{4'000'000, plain}},
                                        /*in_mempool=*/false)};
    PayFrom(MinerCoin(1), {CTxOut{5'000'000, labelled}}, /*in_mempool=*/false);
    // Unconfirmed: the entry carries its mempool ancestry.
    PayFrom(MinerCoin(2), {CTxOut{6'000'000, plain}}, /*in_mempool=*/true);
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // Output 3 is the plain, unlabelled one of the first payment.
        ASSERT_TRUE(m_wallet->LockOutput(COutPoint{first->GetHash(), 3}, nullptr));
    }

    // The order matters: the flag is set in the second pass and not taken back. The first pass
    // covers entries without the "reused" member, the second those with it.
    for (const bool avoid_reuse : {false, true}) {
        if (avoid_reuse) m_wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
        JsonValue text;
        JsonValue tree;
        {
            // Both forms are made under one hold of the lock, so nothing can change in the wallet
            // between them and any difference comes from the rendering.
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            CoinControlOptions options;
            // Depth 0 lets the unconfirmed payment in, and since it comes from outside the wallet,
            // unsafe inputs have to be allowed as well.
            options.m_min_depth = 0;
            options.m_include_unsafe_inputs = true;
            const CoinFilter filter{.m_min_amount = 0};
            text = ListUnspentEntries(*m_wallet, options, filter, {}, UnspentEntryForm::Text);
            tree = ListUnspentEntries(*m_wallet, options, filter, {}, UnspentEntryForm::Tree);
        }
        const std::string written{tree.WriteJson()};
        EXPECT_EQ(text.WriteJson(), written);
        // Indented output cannot be a plain copy of the compact text, so it is compared
        // separately.
        EXPECT_EQ(text.WriteJson(4), tree.WriteJson(4));
        EXPECT_EQ(Call(listunspent, {0}).WriteJson(), written);
        // The unconfirmed payment spends a confirmed coin, so its ancestor count is 1, the
        // transaction itself.
        EXPECT_NE(written.find(R"("ancestorcount":1,)"), std::string::npos);
        EXPECT_NE(written.find(R"("label":"quote \" backslash \\ tab \t del \u007f nul \u0000 café 😀")"),
                  std::string::npos);
        EXPECT_EQ(written.find(R"("reused":)") != std::string::npos, avoid_reuse);

        ASSERT_EQ(text.Size(), tree.Size());
        size_t pre_rendered{0};
        for (size_t i = 0; i < text.Size(); ++i) {
            const JsonValue& entry{text[i]};
            // Only the entry whose label no text reads back to is a tree from the start.
            const bool was_text{entry.IsPreRendered()};
            pre_rendered += was_text;
            EXPECT_EQ(entry.MemberKeys(), tree[i].MemberKeys());
            EXPECT_EQ(entry["txid"].get_str(), tree[i]["txid"].get_str());
            // Holds in both directions: the entry with the broken label is not text, and all
            // others are. IsString comes first because an entry without a label has no string to
            // get.
            EXPECT_EQ(entry["label"].IsString() && entry["label"].get_str() == "bad \xff\xc0\xaf end", !was_text);
            // Written again after its members were read, the entry must still give the same bytes.
            EXPECT_EQ(entry.WriteJson(), tree[i].WriteJson());
        }
        EXPECT_EQ(pre_rendered, text.Size() - 1);
    }
}
