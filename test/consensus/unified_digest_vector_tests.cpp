// The unified digest of one fixed transaction, pinned: the end-to-end tests' own wallet (test/functional/framework)
// computes the same digest independently and pins the same text, so the two cannot drift apart unnoticed.

#include <crypto/hex_base.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sighash.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

/** Version 2, lock time 0; two inputs, the second spending a key-hash output of secret 1; two outputs. */
CMutableTransaction FixedDigestTransaction(std::vector<CTxOut>& spent)
{
    const std::vector<unsigned char> key_hash{*TryParseHexBytes("751e76e8199196d454941c45d1b3a323f1433bd6")};
    const CScript key_hash_script{BuildScriptFrom(OP_0, key_hash)};
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.nLockTime = 0;
    uint256 first, second;
    for (size_t i = 0; i < 32; ++i) {
        first.data()[i] = uint8_t(i);
        second.data()[i] = uint8_t(0xff - i);
    }
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(first), 1}, CScript{}, 0xfffffffd);
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(second), 0}, CScript{}, 0xffffffff);
    mtx.vout.emplace_back(CAmount{4'999'990'000}, key_hash_script);
    mtx.vout.emplace_back(CAmount{1'000}, BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0x42)));
    spent = {CTxOut{CAmount{5'000'000'000}, key_hash_script}, CTxOut{CAmount{2'500}, key_hash_script}};
    return mtx;
}

TEST(UnifiedDigestVector, MatchesTheTestWalletsDigestOfAFixedTransaction)
{
    std::vector<CTxOut> spent;
    const CMutableTransaction mtx{FixedDigestTransaction(spent)};
    PrecomputedTransactionData txdata;
    txdata.Prepare(mtx, std::vector<CTxOut>{spent}, /*force=*/true);
    const char* const expected[]{
        "6b29eef086a717d554b6433ad657e9e077ffe9e919053c1f89a07f5e55a0fefa",
        "d86a0235641ea9db622333ef3964adba88ae92876f84eaccd6a29f748539079b",
    };
    for (unsigned int n = 0; n < 2; ++n) {
        uint256 digest;
        ASSERT_TRUE(UnifiedSignatureHash(digest, CScript{}, mtx, n, SIGHASH_ALL | SIGHASH_UNIFIED, SigVersion::WITNESS_V0,
                                         txdata, nullptr, MissingDataBehavior::Fail));
        EXPECT_EQ(EncodeHex(digest), expected[n]) << "input " << n;
    }
    EXPECT_EQ(CTransaction{mtx}.GetHash().GetHex(), "681fa02ddb9dd31c0a7422c1f12987e6b87dfd40ea0da4b22c22a7ac3c2d6c0d");
}

} // namespace
