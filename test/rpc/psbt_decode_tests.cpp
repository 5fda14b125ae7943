// decodepsbt over hand-built PSBTs: every field in its decoded form with the result check on, the fee accounting at
// the edges of the money range, and the schema's shared subtrees and what the result check makes of them.

#include <rpc/psbt_decode.h>

#include <rpc/rpc_test_util.h>

#include <chainparams.h>
#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/script.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rpc_test::ThrownCodeAndMessage;

constexpr uint32_t H{0x80000000};

CPubKey KeyOf(uint8_t seed)
{
    CKey key;
    key.SetSecretBytes(std::vector<unsigned char>(32, seed), /*compressed=*/true);
    return key.ComputePubKey();
}

/** A PSBT of one input and one output paying amount. */
PartiallySignedTransaction OneInOneOut(CAmount amount)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 1});
    mtx.vout.emplace_back(amount, BuildScriptFrom(OP_TRUE));
    return PartiallySignedTransaction::FromTransaction(mtx);
}

class DecodePsbtTest : public rpc_test::GlobalArgsTest
{
protected:
    void SetUp() override
    {
        GlobalArgsTest::SetUp();
        SelectChainParams(NetworkType::Regtest);
        SetDocCheck(true);
    }

    static JsonValue Decode(const std::string& base64)
    {
        JSONRPCRequest request{rpc_test::Request("decodepsbt", "[]")};
        request.params.AppendElement(base64);
        return decodepsbt().HandleRequest(request);
    }
    static JsonValue Decode(const PartiallySignedTransaction& psbt)
    {
        DataStream stream;
        psbt.Serialize(stream);
        return Decode(EncodeBase64(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()}));
    }
};

TEST_F(DecodePsbtTest, EveryRecordKindIsShownInItsFormAndPassesTheResultCheck)
{
    PartiallySignedTransaction psbt{OneInOneOut(40'000)};
    const CPubKey a{KeyOf(1)}, b{KeyOf(2)};
    const KeyOriginInfo origin{{0xde, 0xad, 0xbe, 0xef}, {84 | H, 1 | H, 0 | H, 0, 5}};

    ExtPubKey xpub;
    xpub.version = {0x04, 0x35, 0x87, 0xcf};
    xpub.pubkey = a;
    psbt.global_xpubs[origin].insert(xpub);
    psbt.unknown[{0x0f, 0x01}] = {0xaa};
    psbt.proprietary.insert(PsbtProprietary{.subtype = 7, .identifier = {0x61}, .key = {0xfc, 0x01, 0x61, 0x07},
                                            .value = {0x01}});

    PsbtInput& in{psbt.inputs[0]};
    in.witness_utxo = CTxOut{50'000, BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0x11))};
    in.sighash_type = 0x101;
    in.bip32_derivs[a] = origin;
    in.bip32_derivs[b] = KeyOriginInfo{{1, 2, 3, 4}, {}};
    in.partial_signatures[a.GetID()] = {a, {0x30, 0x01}};
    in.partial_signatures[b.GetID()] = {b, {0x30, 0x02}};
    in.witness_script = BuildScriptFrom(OP_2);
    in.sha256_preimages[uint256::ONE] = {0x05};
    in.taproot_internal_key = XOnlyPublicKey{a};
    in.taproot_bip32_derivs[XOnlyPublicKey{b}] = {{uint256::ONE}, origin};
    psbt.outputs[0].redeem_script = BuildScriptFrom(OP_3);
    psbt.outputs[0].taproot_tree.emplace_back(0, 0xc0, std::vector<unsigned char>{0x51});

    const JsonValue decoded{Decode(psbt)};
    EXPECT_EQ(decoded["global_xpubs"][0]["path"].get_str(), "m/84h/1h/0h/0/5");
    EXPECT_EQ(decoded["global_xpubs"][0]["master_fingerprint"].get_str(), "deadbeef");
    EXPECT_EQ(decoded["global_xpubs"][0]["xpub"].get_str().substr(0, 4), "tpub");
    EXPECT_EQ(decoded["unknown"]["0f01"].get_str(), "aa");
    EXPECT_EQ(decoded["proprietary"][0].WriteJson(), R"({"identifier":"61","subtype":7,"key":"fc016107","value":"01"})");

    const JsonValue& input{decoded["inputs"][0]};
    EXPECT_EQ(input["sighash"].get_str(), "ALL");
    // The signatures follow the key ids' order, whatever order the keys have.
    const bool a_first{a.GetID() < b.GetID()};
    EXPECT_EQ(input["partial_signatures"].MemberKeys()[0], EncodeHex(PubKeyBytes(a_first ? a : b)));
    std::vector<std::string> paths;
    for (const JsonValue& d : input["bip32_derivs"].MemberValues()) paths.push_back(d["path"].get_str());
    EXPECT_EQ(paths, (a < b ? std::vector<std::string>{"m/84h/1h/0h/0/5", "m"}
                            : std::vector<std::string>{"m", "m/84h/1h/0h/0/5"}));
    EXPECT_EQ(input["witness_script"].WriteJson(), R"({"asm":"2","hex":"52","type":"nonstandard"})");
    EXPECT_EQ(input["sha256_preimages"][EncodeHex(uint256::ONE)].get_str(), "05");
    EXPECT_EQ(input["taproot_internal_key"].get_str(), EncodeHex(XOnlyPublicKey{a}));
    EXPECT_EQ(input["taproot_bip32_derivs"][0]["leaf_hashes"][0].get_str(), EncodeHex(uint256::ONE));
    EXPECT_FALSE(input.HasKey("taproot_merkle_root"));
    EXPECT_EQ(decoded["outputs"][0]["taproot_tree"].WriteJson(), R"([{"depth":0,"leaf_ver":192,"script":"51"}])");
    EXPECT_EQ(decoded["fee"].WriteJson(), "0.00010000");
}

TEST_F(DecodePsbtTest, TheFeeIsLeftOutWhenAnAmountOrASumLeavesTheMoneyRange)
{
    const CScript script{BuildScriptFrom(OP_TRUE)};
    const struct {
        const char* what;
        std::vector<CAmount> spent;
        CAmount paid;
        std::string fee; //!< empty: no "fee"
    } rows[]{
        {"outputs worth more than the inputs", {1'000}, 3'000, "-0.00002000"},
        {"an input above the maximum", {MAX_MONEY + 1}, 1, ""},
        {"inputs whose sum passes the maximum", {MAX_MONEY, 1}, 1, ""},
        {"an output above the maximum", {1}, MAX_MONEY + 1, ""},
        {"inputs at the maximum exactly", {MAX_MONEY - 5, 5}, MAX_MONEY, "0.00000000"},
    };
    for (const auto& row : rows) {
        CMutableTransaction mtx;
        for (size_t i = 0; i < row.spent.size(); ++i) mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), uint32_t(i)});
        mtx.vout.emplace_back(row.paid, script);
        PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(mtx)};
        for (size_t i = 0; i < row.spent.size(); ++i) psbt.inputs[i].witness_utxo = CTxOut{row.spent[i], script};
        const JsonValue decoded{Decode(psbt)};
        EXPECT_EQ(decoded.HasKey("fee") ? decoded["fee"].WriteJson() : "", row.fee) << row.what;
    }
}

TEST_F(DecodePsbtTest, TextThatIsNoPsbtIsRefusedWithTheDecodersMessage)
{
    EXPECT_EQ(ThrownCodeAndMessage([] { Decode("AAAAAAAA"); }), "-22 TX decode failed Invalid PSBT magic bytes");
    EXPECT_EQ(ThrownCodeAndMessage([] { Decode("AAAA"); }), "-22 TX decode failed DataStream::read(): end of data");
    EXPECT_EQ(ThrownCodeAndMessage([] { Decode("cHNidP8="); }).substr(0, 21), "-22 TX decode failed ");
    EXPECT_EQ(ThrownCodeAndMessage([] { Decode("@@@@"); }), "-22 TX decode failed invalid base64");
}

TEST_F(DecodePsbtTest, TheSubtreesAreBuiltOnceAndTheCheckKeepsTheRequiredMembers)
{
    EXPECT_EQ(&PsbtInputsResultDoc(), &PsbtInputsResultDoc());
    EXPECT_EQ(&PsbtOutputsResultDoc(), &PsbtOutputsResultDoc());
    const std::vector<RPCResult>& members{PsbtInputsResultDoc().m_inner.at(0).m_inner};
    ASSERT_EQ(members.size(), 21u);
    EXPECT_EQ(members.front().m_key, "non_witness_utxo");
    EXPECT_EQ(members.back().m_key, "proprietary");
    EXPECT_EQ(PsbtOutputsResultDoc().m_inner.at(0).m_inner.size(), 8u);

    const std::string help{decodepsbt().HelpText()};
    for (const char* text : {"checkmodernsig", "checkmodernpolicy", "The value in COIN"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }

    const RPCResult schema{DecodePsbtResultDoc()};
    const JsonValue good{Decode(OneInOneOut(1))};
    EXPECT_TRUE(schema.CheckResultShape(good).IsBool());
    JsonValue without_xpubs{JsonValue::Object};
    for (const std::string& key : good.MemberKeys()) {
        if (key != "global_xpubs") without_xpubs.PutMember(key, good[key]);
    }
    JsonValue with_extra{good};
    with_extra.PutMember("extra", 1);
    EXPECT_FALSE(schema.CheckResultShape(without_xpubs).IsBool());
    EXPECT_FALSE(schema.CheckResultShape(with_extra).IsBool());
}

} // namespace
