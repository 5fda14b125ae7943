/*
 * Checks the message-type list, the service-flag names and the inventory entries against literal
 * values, so a changed name, order or byte layout fails a comparison. An inventory entry is
 * followed through its name, its description, its transaction id, its serialised bytes and its
 * ordering. The tests share no state and can run in any order.
 */
#include <protocol.h>

#include <crypto/hex_base.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

TEST(MessageTypes, FixedListInOrder)
{
    const auto& types = AllMessageTypes();
    EXPECT_EQ(types.front(), "version");
    EXPECT_EQ(types[3], "addrv2");
    EXPECT_EQ(types[12], "block");
    EXPECT_EQ(types[24], "cmpctblock");
    EXPECT_EQ(types.back(), "sendtxrcncl");
    EXPECT_EQ(std::set<std::string>(types.begin(), types.end()).size(), 35u);
    size_t longest = 0;
    for (const std::string& type : types) longest = std::max(longest, type.size());
    EXPECT_EQ(longest, MESSAGE_TYPE_SIZE);
}

TEST(ServiceFlags, NamesPerBit)
{
    // 0x409 is 0x400 + 0x8 + 0x1, so bits 0, 3 and 10 are set, and the names come out from the
    // lowest bit up.
    EXPECT_EQ(ServiceFlagsToNames(0x409), (std::vector<std::string>{"NETWORK", "WITNESS", "NETWORK_LIMITED"}));
    EXPECT_EQ(ServiceFlagsToNames(uint64_t{1} << 63), (std::vector<std::string>{"UNKNOWN[2^63]"}));
    EXPECT_EQ(ServiceFlagsToNames(2), (std::vector<std::string>{"UNKNOWN[2^1]"}));
    EXPECT_TRUE(ServiceFlagsToNames(0).empty());
    // The order of the operands has no effect: NODE_P2P_V3 is written last here, yet its name
    // comes first.
    EXPECT_EQ(ServiceFlagsToNames(NODE_UTREEXO_TMP | NODE_REPLACE_BY_FEE | NODE_REDUCED_DATA | NODE_BLAKE2B |
                                  NODE_MALICIOUS | NODE_P2P_V3),
              (std::vector<std::string>{"P2P_V3", "UTREEXO_TMP?", "REPLACE_BY_FEE?", "REDUCED_DATA?", "BLAKE2B?",
                                        "MALICIOUS?"}));
    EXPECT_EQ(ServiceFlagsToNames(~uint64_t{0}).size(), 64u);
}

TEST(Inventory, MessageTypesAndDescriptions)
{
    const struct {
        uint32_t type;
        std::string text;
    } cases[]{
        {INV_TX, "tx"},
        {INV_WTX, "wtx"},
        {INV_WITNESS_TX, "witness-tx"},
        {INV_WITNESS_BLOCK, "witness-block"},
        {0x40000003, "witness-merkleblock"},
        {0x40000005, "witness-wtx"},
        {INV_CMPCT_BLOCK, "cmpctblock"},
        {0x80000001, "tx"}, // bit 31 is masked off, and is not the witness flag
    };
    for (const auto& c : cases) EXPECT_EQ((CInv{c.type, uint256{}}).GetMessageType(), c.text) << c.type;

    // 0 and 6 have no name, 0x40000000 is the witness flag with no base type, and 0xffffffff stays
    // unknown after bit 31 is masked off.
    for (const uint32_t bad : {0u, 6u, 0x40000000u, 0xffffffffu}) {
        try {
            (void)CInv(bad, uint256{}).GetMessageType();
            ADD_FAILURE() << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string{e.what()}, "CInv::GetMessageType(): type=" + std::to_string(bad) + " unknown type");
        }
    }
    // Unlike GetMessageType(), Describe() does not throw for a type without a name: it falls back
    // to eight hex digits.
    EXPECT_EQ(CInv(7, uint256{}).Describe(), "0x00000007 " + std::string(64, '0'));
    uint256 hash;
    // The text shows the hash in reverse storage order, so byte 0 gives the last two digits.
    hash.data()[0] = 0xab;
    EXPECT_EQ(CInv(INV_TX, hash).Describe(), "tx " + std::string(62, '0') + "ab");
}

TEST(Inventory, TransactionIdsWireFormAndOrder)
{
    uint256 hash;
    hash.data()[31] = 1;
    EXPECT_TRUE(CInv(INV_WTX, hash).ToGenTxid().IsWtxid());
    EXPECT_FALSE(CInv(INV_TX, hash).ToGenTxid().IsWtxid());
    EXPECT_FALSE(CInv(INV_WITNESS_TX, hash).ToGenTxid().IsWtxid());
    EXPECT_EQ(CInv(INV_WITNESS_TX, hash).ToGenTxid().GetHash(), hash);
    EXPECT_FALSE(CInv(INV_BLOCK, hash).IsGenTxMsg());

    DataStream s;
    s << CInv{INV_WITNESS_BLOCK, hash};
    // The type 0x40000002 is written little-endian as 02 00 00 40, then the hash in storage order,
    // so byte 31 ends the string.
    EXPECT_EQ(EncodeHex(s), "02000040" + std::string(62, '0') + "01");
    CInv back;
    s >> back;
    EXPECT_EQ(back, (CInv{INV_WITNESS_BLOCK, hash}));

    uint256 low, high;
    low.data()[0] = 1;
    high.data()[0] = 2;
    // The type is compared first and the hash only breaks ties, so the larger hash does not matter
    // here.
    EXPECT_TRUE(CInv(1, high) < CInv(2, low));
    EXPECT_TRUE(CInv(1, low) < CInv(1, high));
    EXPECT_FALSE(CInv(1, high) < CInv(1, high));
}

TEST(InventoryDeathTest, GenTxidOfABlockIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)CInv(INV_BLOCK, uint256{}).ToGenTxid(), "inv.IsGenTxMsg()");
}
