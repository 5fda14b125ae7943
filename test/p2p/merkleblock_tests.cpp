/*
 * Checks partial Merkle trees, and the filtered blocks built on them, by extracting what they
 * prove and comparing it with values computed from the full leaf list or block. The tree tests
 * build trees from small numbered leaves, sometimes send them through a serialization round trip
 * or edit their fields, and read a null root as refusal. The fixture at the end builds regtest
 * blocks and sends filtered blocks through the plain encoding and the witness proof encoding,
 * where a leading marker tells the two proof forms apart.
 */
#include <merkleblock.h>

#include <bloom.h>
#include <consensus/flex_weight.h>
#include <consensus/merkle.h>
#include <consensus/witness_commitment.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <random.h>
#include <streams.h>

#include <validation/block_builder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

// The fixed last byte keeps a leaf from being null even for n = 0, so a null root in these tests
// can only mean that extraction refused the tree.
uint256 MerkleTestLeaf(uint8_t n)
{
    uint256 leaf;
    leaf.data()[0] = n;
    leaf.data()[31] = 0x3c;
    return leaf;
}

// Leaves are numbered from 1 in a single byte, so they are distinct up to a count of 256. The
// 257th would equal the first, and equal nodes matter here because extraction refuses equal
// siblings.
std::vector<uint256> MerkleTestLeaves(size_t count)
{
    std::vector<uint256> leaves;
    for (size_t i = 0; i < count; ++i) leaves.push_back(MerkleTestLeaf(uint8_t(i + 1)));
    return leaves;
}

// The root is null if the tree was refused. Otherwise positions[i] is the index in the block of
// the leaf matched[i].
struct MerkleExtracted {
    uint256 root;
    std::vector<uint256> matched;
    std::vector<uint32_t> positions;
};

// Takes the tree by value: const trees can be passed in, and changes that extraction makes to the
// tree, such as to its bad flag, stay in the copy.
MerkleExtracted MerkleExtract(PartialMerkleTree tree)
{
    MerkleExtracted out;
    out.root = tree.ExtractMatchedTxids(out.matched, out.positions);
    return out;
}

//! A serialized round trip, as a peer would receive the tree.
PartialMerkleTree MerkleThroughWire(const PartialMerkleTree& tree)
{
    DataStream stream;
    stream << tree;
    PartialMerkleTree read;
    stream >> read;
    // Reading has to consume exactly what writing produced; a leftover byte would mean that the
    // two directions disagree.
    EXPECT_TRUE(stream.empty());
    return read;
}

// Puts both flex cap inputs at the floor on entry and again on exit, whatever they were before. It
// has to be constructed before a test reads the ceiling, or the transaction limit would depend on
// tests that ran earlier.
class MerkleFlexCapGuard
{
public:
    MerkleFlexCapGuard()
    {
        SetFlexCapObserved(kFlexCapFloor);
        SetFlexCapHint(kFlexCapFloor);
    }
    ~MerkleFlexCapGuard()
    {
        SetFlexCapObserved(kFlexCapFloor);
        SetFlexCapHint(kFlexCapFloor);
    }
};

TEST(PartialMerkleTreeTest, RootsAndMatchesAgreeWithTheFullTree)
{
    FastRandomContext rng{true};
    // The odd counts reach levels where the last node is paired with itself: 5 leaves give widths
    // 5, 3, 2, 1, so this happens twice. 255 is still within the range where the leaves are
    // distinct.
    for (size_t count : {1u, 2u, 3u, 4u, 5u, 7u, 9u, 16u, 17u, 100u, 255u}) {
        const std::vector<uint256> leaves = MerkleTestLeaves(count);
        const uint256 full_root = ComputeMerkleRootMutable(leaves);
        for (int round = 0; round < 8; ++round) {
            std::vector<bool> matches(count);
            std::vector<uint32_t> expected;
            for (size_t i = 0; i < count; ++i) {
                // Each leaf is matched with a chance of one in four, so rounds with no match at
                // all occur too, mostly for the small counts.
                matches[i] = rng.NextBelow(4) == 0;
                if (matches[i]) expected.push_back(uint32_t(i));
            }
            const MerkleExtracted got = MerkleExtract(MerkleThroughWire(PartialMerkleTree{leaves, matches}));
            EXPECT_EQ(got.root, full_root) << count;
            EXPECT_EQ(got.positions, expected) << count;
            // Fatal, because the loop below indexes got.matched by the expected size.
            ASSERT_EQ(got.matched.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got.matched[i], leaves[expected[i]]);
        }
    }
}

TEST(PartialMerkleTreeTest, EdgeCases)
{
    const MerkleFlexCapGuard guard;
    const uint64_t max_txs = FlexLimits::FromCap(CurrentFlexCapCeiling()).max_block_txs;
    const std::vector<uint256> three = MerkleTestLeaves(3);
    const uint256 a = MerkleTestLeaf(1), b = MerkleTestLeaf(2);

    struct Row {
        const char* name;
        PartialMerkleTree tree;
        bool accepted;
        std::vector<uint32_t> positions;
    };
    // Changes a copy and returns it, so that the rows can all start from the same third_matched.
    auto with = [](PartialMerkleTree tree, auto change) {
        change(tree);
        return tree;
    };
    // Three leaves give a tree of height 2. Walking depth first, the flags are 1 for the root, 0
    // for the unmatched left pair, 1 for the right node and 1 for the third leaf; the two hashes
    // are that of the left pair and the leaf itself. The wire format pads the four flags to a full
    // byte.
    const PartialMerkleTree third_matched = MerkleThroughWire(PartialMerkleTree{three, {false, false, true}});
    // Equal siblings are refused because a last node is hashed with itself: the lists x, y, z and
    // x, y, z, z have the same root, and only the first may be accepted. Of the edited trees, one
    // more hash makes 3 for 3 transactions, which passes the count test but leaves a hash unused;
    // two flags end before the right node is read; and a count of 1 is below the 2 hashes present.
    const Row rows[] = {
        {"coinbase only, matched", PartialMerkleTree{{a}, {true}}, true, {0}},
        {"nothing matched", PartialMerkleTree{three, {false, false, false}}, true, {}},
        {"last of three matched, paired with itself", third_matched, true, {2}},
        {"equal siblings", PartialMerkleTree{{a, a}, {true, false}}, false, {}},
        {"equal subtrees", PartialMerkleTree{{a, b, a, b}, {true, false, false, false}}, false, {}},
        {"extra byte of flag bits",
         with(third_matched, [](PartialMerkleTree& t) { t.bits.insert(t.bits.end(), 8, false); }), false, {}},
        {"extra bits within the last byte", third_matched, true, {2}},
        {"one hash too many", with(third_matched, [&](PartialMerkleTree& t) { t.hashes.push_back(a); }), false, {}},
        {"one hash too few", with(third_matched, [](PartialMerkleTree& t) { t.hashes.pop_back(); }), false, {}},
        {"flag bits run out", with(third_matched, [](PartialMerkleTree& t) { t.bits.resize(2); }), false, {}},
        {"no transactions", with(third_matched, [](PartialMerkleTree& t) { t.tx_count = 0; }), false, {}},
        {"more transactions than a block holds",
         with(PartialMerkleTree{{a}, {false}}, [&](PartialMerkleTree& t) { t.tx_count = uint32_t(max_txs + 1); }),
         false, {}},
        {"more hashes than transactions", with(third_matched, [](PartialMerkleTree& t) { t.tx_count = 1; }), false, {}},
    };
    EXPECT_EQ(third_matched.bits.size() % 8, 0u); // read back with padding bits
    for (const Row& row : rows) {
        const MerkleExtracted got = MerkleExtract(row.tree);
        EXPECT_EQ(!got.root.IsNull(), row.accepted) << row.name;
        // Positions are compared only for accepted trees; for a refused one the null root is the
        // whole answer.
        if (row.accepted) {
            EXPECT_EQ(got.positions, row.positions) << row.name;
        }
    }
    // The shapes of the first rows.
    const PartialMerkleTree single{{a}, {true}};
    EXPECT_EQ(single.bits, std::vector<bool>{true});
    EXPECT_EQ(single.hashes, std::vector<uint256>{a});
    EXPECT_EQ(MerkleExtract(single).root, a);
    const PartialMerkleTree none{three, {false, false, false}};
    // With nothing matched the walk ends at the root: one flag and one hash, which is the full
    // Merkle root.
    EXPECT_EQ(none.bits, std::vector<bool>{false});
    EXPECT_EQ(none.hashes, std::vector<uint256>{ComputeMerkleRootMutable(three)});
}

TEST(PartialMerkleTreeTest, TheTransactionLimitIsTestedBeforeTheWalk)
{
    const MerkleFlexCapGuard guard;
    const uint64_t max_txs = FlexLimits::FromCap(CurrentFlexCapCeiling()).max_block_txs;
    // A claimed count at the limit with one hash is walked (and is a valid unmatched tree); one more is refused
    // although the rest of the tree is the same.
    PartialMerkleTree tree{{MerkleTestLeaf(9)}, {false}};
    // The only flag says that nothing below the root matches, so the walk takes the one hash as
    // the root whatever the claimed count is. The count can therefore be changed without touching
    // the hashes or flags.
    tree.tx_count = uint32_t(max_txs);
    // Starts with an entry, so that an empty vector afterwards shows that extraction cleared it.
    std::vector<uint256> matched{MerkleTestLeaf(1)};
    std::vector<uint32_t> positions;
    EXPECT_FALSE(tree.ExtractMatchedTxids(matched, positions).IsNull());
    EXPECT_TRUE(matched.empty()); // cleared first
    tree.tx_count = uint32_t(max_txs + 1);
    // Set by hand, so that the last check sees only what the second call did.
    tree.bad = false;
    EXPECT_TRUE(tree.ExtractMatchedTxids(matched, positions).IsNull());
    EXPECT_FALSE(tree.bad); // refused without walking
}

TEST(PartialMerkleTreeTest, MalformedWireDataNeverThrowsOnExtraction)
{
    FastRandomContext rng{true};
    const PartialMerkleTree good{MerkleTestLeaves(13), {false, true, false, false, true, false, false, false, false,
                                                        false, false, false, true}};
    DataStream base;
    base << good;
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::byte> bytes(base.begin(), base.end());
        const int flips = 1 + int(rng.NextBelow(4));
        // Two flips can hit the same bit and cancel out, which is harmless: an unchanged tree must
        // not throw either.
        for (int f = 0; f < flips; ++f) bytes[rng.NextBelow(bytes.size())] ^= std::byte(1 << rng.NextBelow(8));
        DataStream stream{bytes};
        PartialMerkleTree tree;
        // Only deserialization is allowed to fail, and only with this type; another exception
        // escapes and fails the test.
        try {
            stream >> tree;
        } catch (const std::ios_base::failure&) {
            continue; // a short or oversized count fails in the stream layer
        }
        std::vector<uint256> matched;
        std::vector<uint32_t> positions;
        // The outcome is ignored, since a flipped hash bit can leave a well-formed tree with a
        // different root.
        EXPECT_NO_THROW(tree.ExtractMatchedTxids(matched, positions));
    }
}

class FilteredBlockTest : public ::testing::Test
{
protected:
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};

    // Returns a block with the coinbase at index 0 and the spends at 1 to spends. Each spend has
    // its own witness, so that txids and wtxids differ and a proof built on the wrong kind of id
    // would be noticed.
    CBlock MakeBlockOf(size_t spends, bool witness_commitment)
    {
        std::vector<CMutableTransaction> txs;
        for (size_t i = 0; i < spends; ++i) {
            CMutableTransaction tx = block_builder::Spend(uint8_t(i + 1));
            tx.vin[0].scriptWitness.stack = {{uint8_t(i)}};
            txs.push_back(tx);
        }
        CBlock block = block_builder::MakeBlock(m_params->GetConsensus(), 5, txs);
        if (witness_commitment) {
            CMutableTransaction coinbase{*block.vtx[0]};
            CScript commitment;
            commitment.insert(commitment.end(), WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end());
            // The tests need the output to be recognized as a commitment; they compare the witness
            // tree with ComputeWitnessMerkleRoot() and not with these 32 bytes.
            commitment.insert(commitment.end(), 32, 0x00);
            coinbase.vout.emplace_back(0, commitment);
            block.vtx[0] = MakeTransactionRef(coinbase);
            // Has to follow the replacement of the coinbase: its txid has changed, and with it the
            // Merkle root that the header must carry for the root comparisons to hold.
            block_builder::Commit(block);
        }
        return block;
    }
};

TEST_F(FilteredBlockTest, TxidSetMarksWithoutListingAndTheFilterLists)
{
    const CBlock block = MakeBlockOf(4, false);
    const std::set<Txid> wanted{block.vtx[1]->GetHash()};
    TxBloomFilter filter{1000, 10, 3, BLOOM_UPDATE_NONE};
    filter.Insert(std::span<const unsigned char>{block.vtx[3]->GetHash().begin(), block.vtx[3]->GetHash().end()});
    // Transaction 1 is in the filter and in the set, yet only 3 is listed below: a match by the
    // set takes precedence over the filter.
    filter.Insert(std::span<const unsigned char>{block.vtx[1]->GetHash().begin(), block.vtx[1]->GetHash().end()});
    FilteredBlock merkle{block, &filter, &wanted};
    ASSERT_EQ(merkle.matched.size(), 1u);
    EXPECT_EQ(merkle.matched[0].first, 3u);
    EXPECT_EQ(merkle.matched[0].second, block.vtx[3]->GetHash());
    const MerkleExtracted got = MerkleExtract(merkle.txn);
    EXPECT_EQ(got.root, block.hashMerkleRoot);
    EXPECT_EQ(got.positions, (std::vector<uint32_t>{1, 3}));
}

TEST_F(FilteredBlockTest, PlainFormCarriesTheVersionTwoHeader)
{
    const CBlock block = MakeBlockOf(2, false);
    ASSERT_TRUE(block.is_v2);
    const std::set<Txid> wanted{block.vtx[2]->GetHash()};
    const FilteredBlock merkle{block, nullptr, &wanted};
    DataStream stream;
    stream << merkle;
    DataStream tree_only;
    tree_only << merkle.txn;
    // The size leaves room for nothing beyond the header and the tree, so the list of matched
    // pairs is not sent.
    EXPECT_EQ(stream.size(), BLOCK_HEADER_V2_SERIALIZED_SIZE + tree_only.size());
    FilteredBlock read;
    stream >> read;
    EXPECT_EQ(GetBlockIdentity(read.header), GetBlockIdentity(block));
    EXPECT_EQ(SerializeHeaderV2(read.header), SerializeHeaderV2(block));
    EXPECT_EQ(MerkleExtract(read.txn).root, block.hashMerkleRoot);
}

TEST_F(FilteredBlockTest, WitnessProofWithoutCommitment)
{
    const CBlock block = MakeBlockOf(3, false);
    const std::set<Txid> wanted{block.vtx[2]->GetHash()};
    const FilteredBlock proof{block, nullptr, &wanted, true};
    // A transaction count of zero marks the witness tree as unused.
    EXPECT_EQ(proof.witness_txn.tx_count, 0u);
    EXPECT_FALSE(proof.gentx_matched);
    DataStream stream;
    stream << Using<WitnessProofFormatter>(proof);
    int32_t marker;
    // Reads from a copy, so that the original stream still starts with the marker when the proof
    // is read.
    DataStream peek{stream};
    peek >> marker;
    EXPECT_EQ(marker, -1);
    FilteredBlock read;
    stream >> Using<WitnessProofFormatter>(read);
    EXPECT_TRUE(stream.empty());
    ASSERT_TRUE(read.m_gentx);
    EXPECT_EQ(read.m_gentx->GetWtxid(), block.vtx[0]->GetWtxid());
    // The coinbase is part of the proof but was not asked for; the flag keeps the two apart after
    // reading, although the txid tree below marks index 0.
    EXPECT_FALSE(read.gentx_matched);
    // Without a commitment the txid tree proves the match and the coinbase.
    EXPECT_EQ(MerkleExtract(read.txn).positions, (std::vector<uint32_t>{0, 2}));
}

TEST_F(FilteredBlockTest, WitnessProofWithCommitment)
{
    const CBlock block = MakeBlockOf(3, true);
    // Guards the setup: if the commitment were not found, the block would take the form tested
    // above.
    ASSERT_NE(GetWitnessCommitmentIndex(block), NO_WITNESS_COMMITMENT);
    const std::set<Txid> wanted{block.vtx[2]->GetHash(), block.vtx[0]->GetHash()};
    const FilteredBlock proof{block, nullptr, &wanted, true};
    EXPECT_TRUE(proof.gentx_matched);
    DataStream stream;
    stream << Using<WitnessProofFormatter>(proof);
    int32_t marker;
    DataStream peek{stream};
    peek >> marker;
    EXPECT_EQ(marker, -2);
    FilteredBlock read;
    stream >> Using<WitnessProofFormatter>(read);
    EXPECT_TRUE(stream.empty());
    // The txid tree proves only the coinbase; the wtxid tree the matches, with the coinbase as zero.
    EXPECT_EQ(MerkleExtract(read.txn).positions, std::vector<uint32_t>{0});
    EXPECT_EQ(MerkleExtract(read.txn).root, block.hashMerkleRoot);
    const MerkleExtracted witness = MerkleExtract(read.witness_txn);
    EXPECT_EQ(witness.positions, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(witness.root, ComputeWitnessMerkleRoot(block));
    // The commitment sits inside the coinbase, so the coinbase's own wtxid cannot be part of the
    // witness root, and its leaf is zero by convention.
    EXPECT_TRUE(witness.matched[0].IsNull());
}

TEST_F(FilteredBlockTest, UnknownMarkerIsRefused)
{
    DataStream stream;
    stream << int32_t{-3};
    FilteredBlock read;
    // Refusal uses the exception type of malformed stream data, the same one that the bit-flip
    // test catches.
    EXPECT_THROW(stream >> Using<WitnessProofFormatter>(read), std::ios_base::failure);
}

} // namespace
