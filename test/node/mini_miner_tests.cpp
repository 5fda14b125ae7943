// The bump-fee mini miner over a real mempool of signed spends, and over prepared entries.

#include <node/mini_miner.h>

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <txmempool.h>

#include <validation/mempool_accept_fixture.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using mempool_accept::MempoolAcceptTest;
using node::MiniMinerEntry;
using node::PackageMiniMiner;
using regtest_chain::OutputOf;
using regtest_chain::SignedSpend;
using regtest_chain::SpendKey;
using regtest_chain::Utxo;

constexpr CAmount MAX_AMOUNT{std::numeric_limits<CAmount>::max()};

/** An output a row refers to: output n of the row's transaction tx, of the mature coinbase of height -tx when tx is
 *  negative, or of a transaction nobody knows (UNKNOWN). */
struct Ref {
    int tx;
    uint32_t n{0};
};
constexpr int UNKNOWN{1000};

/** One pool transaction of a row: what it spends, its virtual size, its modified fee and its payment outputs. */
struct TxSpec {
    std::vector<Ref> inputs;
    int64_t vsize;
    CAmount fee;
    uint32_t outputs{1};
};

class MiniMinerTest : public MempoolAcceptTest
{
protected:
    /**
     * Adds a spend of inputs with `outputs` outputs to m_key of exactly vsize virtual bytes (padded with outputs of
     * three sizes) whose modified fee is fee. The base fee is at least one unit a byte, so that acceptance takes
     * it; a smaller or a huge fee is reached by prioritisation.
     */
    CMutableTransaction AddSized(const std::vector<Utxo>& inputs, int64_t vsize, CAmount fee, uint32_t outputs)
    {
        const CAmount base_fee{fee >= vsize && fee <= 100'000 ? fee : CAmount(vsize)};
        CAmount total{0};
        for (const Utxo& in : inputs) total += in.output.nValue;
        // Outputs of 31, 45 and 47 bytes: a key-hash program, an ML-DSA key and a one-key ML-DSA policy.
        const CScript pads[]{m_key.Script(), SpendKey::MlDsa(9).Script(), SpendKey::MlDsaPolicy(1, {10}).Script()};
        const auto build = [&](const std::array<uint32_t, 3>& counts, CAmount shift = 0) {
            std::vector<CScript> scripts(outputs, m_key.Script());
            for (size_t kind{0}; kind < 3; ++kind) scripts.insert(scripts.end(), counts[kind], pads[kind]);
            std::vector<CTxOut> outs;
            const CAmount each{(total - base_fee) / CAmount(scripts.size())};
            for (const CScript& script : scripts) outs.emplace_back(each, script);
            outs[0].nValue += total - base_fee - each * CAmount(scripts.size()) - shift;
            outs.back().nValue += shift;
            return SignedSpend(inputs, outs);
        };
        const auto size_of = [&](const CMutableTransaction& mtx) {
            const MempoolAcceptResult r{Submit(mtx, {}, /*test=*/true)};
            EXPECT_EQ(r.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << Reason(r);
            return r.m_vsize.value_or(0);
        };
        // Sizes add up but for the signatures, whose lengths may move the total by a byte: moving a unit of value
        // between two outputs gives other signatures.
        const int64_t bare{size_of(build({0, 0, 0}))};
        std::optional<CMutableTransaction> found;
        for (uint32_t a{0}; a <= 4 && !found; ++a) {
            for (uint32_t b{0}; b <= 4 && !found; ++b) {
                for (uint32_t c{0}; c <= 4 && !found; ++c) {
                    if (std::abs(bare + 31 * a + 45 * b + 47 * c - vsize) > 1) continue;
                    for (CAmount shift{0}; shift < 16 && !found; ++shift) {
                        CMutableTransaction mtx{build({a, b, c}, shift)};
                        if (size_of(mtx) == vsize) found = std::move(mtx);
                    }
                }
            }
        }
        if (!found) {
            ADD_FAILURE() << "no spend of " << inputs.size() << " inputs has " << vsize << " virtual bytes";
            return {};
        }
        const MempoolAcceptResult r{Submit(*found)};
        EXPECT_EQ(r.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << Reason(r);
        if (fee != base_fee) m_pool->PrioritiseTransaction(CTransaction{*found}.GetHash(), 0, fee - base_fee);
        return *found;
    }

    /** The transactions of a row, in order, each output paying m_key. */
    void AddRow(const std::vector<TxSpec>& specs)
    {
        for (const TxSpec& spec : specs) {
            std::vector<Utxo> inputs;
            for (const Ref& ref : spec.inputs) inputs.push_back(Spendable(ref));
            m_txs.push_back(AddSized(inputs, spec.vsize, spec.fee, spec.outputs));
        }
    }

    Utxo Spendable(const Ref& ref) const
    {
        return ref.tx < 0 ? Mature(-ref.tx) : OutputOf(CTransaction{m_txs.at(ref.tx)}, ref.n, m_key);
    }

    COutPoint Outpoint(const Ref& ref) const
    {
        if (ref.tx == UNKNOWN) return COutPoint{Txid::FromUint256(uint256::ONE), ref.n};
        return Spendable(ref).outpoint;
    }

    std::vector<CMutableTransaction> m_txs;
};

// --- The calculations over a pool ------------------------------------------------------------------------------

struct BumpRow {
    const char* name;
    std::vector<TxSpec> txs;
    std::vector<Ref> requested;
    CAmount target; // per 1000 virtual bytes
    std::vector<std::pair<Ref, CAmount>> bumps;
    std::optional<CAmount> total;
};

/** 10 units a byte: 2000 for 200 bytes. */
constexpr CAmount RATE_10{10'000};

const BumpRow BUMP_ROWS[]{
    {"OnlyConfirmedOutpoints", {}, {{-1}, {-2, 0}, {UNKNOWN, 3}}, RATE_10, {{{-1}, 0}, {{-2}, 0}, {{UNKNOWN, 3}, 0}}, 0},
    // max(200 / 12, 2000) - 200.
    {"LoneShortTransaction", {{{{-1}}, 200, 200}}, {{0}}, RATE_10, {{{0}, 1800}}, 1800},
    // At rate 0 the consensus minimum remains: 240 / 12 = 20.
    {"RateZeroStillAsksATwelfth", {{{{-1}, {-2}}, 240, 15}}, {{0}}, 0, {{{0}, 5}}, 5},
    {"RateZeroTwelfthPaidIsMined", {{{{-1}, {-2}}, 240, 20}}, {{0}}, 0, {{{0}, 0}}, 0},
    // Everything pays 1 a byte and lacks 9: each child for itself and the parent, the total for all three once.
    {"SharedParentCountedOnceInTheTotal",
     {{{{-1}}, 203, 203, 2}, {{{0, 0}}, 203, 203}, {{{0, 1}}, 203, 203}},
     {{1}, {2}},
     RATE_10,
     {{{1}, 9 * 406}, {{2}, 9 * 406}},
     9 * 609},
    // Transaction 1 spends the requested output of 0, so it and its child 2 are being replaced: without them 0
    // lacks 9 a byte, and their outputs need nothing.
    {"ReplacedSpenderAndDescendantsLeftOut",
     {{{{-1}}, 203, 203, 2}, {{{0, 0}}, 203, 50'000}, {{{1, 0}}, 203, 50'000}},
     {{0, 0}, {1, 0}, {2, 0}, {0, 1}},
     RATE_10,
     {{{0, 0}, 9 * 203}, {{0, 1}, 9 * 203}, {{1, 0}, 0}, {{2, 0}, 0}},
     9 * 203},
    // Not being replaced, the rich child pulls its parent into the block.
    {"UnspentChildStillPaysForItsParent",
     {{{{-1}}, 203, 203, 2}, {{{0, 0}}, 203, 50'000}},
     {{0, 1}},
     RATE_10,
     {{{0, 1}, 0}},
     0},
    {"MinedTransactionNeedsNothingAlsoWhenAskedTwice",
     {{{{-1}}, 203, 5000, 2}},
     {{0, 0}, {0, 0}, {0, 1}},
     RATE_10,
     {{{0, 0}, 0}, {{0, 1}, 0}},
     0},
    // Parents 1 and 2 share the poor parent 0, so neither is mined with it alone (3503 of 4060), and nothing is.
    // The child's package (all four) pays 7303 of 8490, but paying 500 of 2400 it lacks more itself.
    {"LowRateChildOfHighRateParentsPaysForItself",
     {{{{-1}}, 203, 203, 2}, {{{0, 0}}, 203, 3300}, {{{0, 1}}, 203, 3300}, {{{1, 0}, {2, 0}}, 240, 500}},
     {{3}},
     RATE_10,
     {{{3}, 1900}},
     8490 - 7303},
    // A fee prioritised near the bottom of the 64-bit range gives the largest bump, not a wrapped one.
    {"HugeNegativeDeltaSaturates",
     {{{{-1}}, 200, 200 - MAX_AMOUNT}, {{{-2}}, 200, 200 - MAX_AMOUNT}},
     {{0}, {1}},
     RATE_10,
     {{{0}, MAX_AMOUNT}, {{1}, MAX_AMOUNT}},
     MAX_AMOUNT},
    // Two transactions prioritised to the top are both mined; their fees sum past the range.
    {"HugePositiveDeltasMinedTogether",
     {{{{-1}}, 200, MAX_AMOUNT - 5}, {{{-2}}, 200, MAX_AMOUNT - 5}},
     {{0}, {1}},
     RATE_10,
     {{{0}, 0}, {{1}, 0}},
     0},
};

void PrintTo(const BumpRow& row, std::ostream* os) { *os << row.name; }

class BumpFeeTest : public MiniMinerTest, public ::testing::WithParamInterface<BumpRow>
{
};

TEST_P(BumpFeeTest, PerOutpointAndTotal)
{
    const BumpRow& row{GetParam()};
    AddRow(row.txs);
    CheckPool();
    std::vector<COutPoint> requested;
    for (const Ref& ref : row.requested) requested.push_back(Outpoint(ref));
    std::map<COutPoint, CAmount> expected;
    for (const auto& [ref, bump] : row.bumps) expected.emplace(Outpoint(ref), bump);

    PackageMiniMiner per_outpoint{*m_pool, requested};
    EXPECT_EQ(per_outpoint.PackageMiniMinerIndividualBumpFees(CFeeRate{row.target}), expected);
    PackageMiniMiner together{*m_pool, requested};
    EXPECT_EQ(together.PackageMiniMinerTotalBumpFee(CFeeRate{row.target}), row.total);
}

INSTANTIATE_TEST_SUITE_P(Pools, BumpFeeTest, ::testing::ValuesIn(BUMP_ROWS),
                         [](const ::testing::TestParamInfo<BumpRow>& info) { return std::string{info.param.name}; });

TEST_F(MiniMinerTest, OneCalculationPerObject)
{
    AddRow({{{{-1}}, 200, 200}});
    const std::vector<COutPoint> requested{Outpoint({0})};
    PackageMiniMiner miner{*m_pool, requested};
    EXPECT_EQ(miner.PackageMiniMinerIndividualBumpFees(CFeeRate{RATE_10}),
              (std::map<COutPoint, CAmount>{{requested[0], 1800}}));
    EXPECT_TRUE(miner.PackageMiniMinerIndividualBumpFees(CFeeRate{RATE_10}).empty());
    EXPECT_EQ(miner.PackageMiniMinerTotalBumpFee(CFeeRate{RATE_10}), std::nullopt);
    EXPECT_TRUE(miner.SelectionSteps().empty());

    PackageMiniMiner total_first{*m_pool, requested};
    EXPECT_EQ(total_first.PackageMiniMinerTotalBumpFee(CFeeRate{RATE_10}), 1800);
    EXPECT_EQ(total_first.PackageMiniMinerTotalBumpFee(CFeeRate{RATE_10}), std::nullopt);
}

TEST_F(MiniMinerTest, ClusterOfMoreThanFiveHundredIsRefusedNotZero)
{
    // A fan-out of 500 outputs and a child on each: up to 500 transactions the cluster is copied.
    const IgnoreRejects no_chain_limits{"too-long-mempool-chain"};
    const CMutableTransaction fan{Pay(Mature(1), 10'000, m_key, 500)};
    ASSERT_EQ(Submit(fan).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    for (uint32_t n{0}; n < 499; ++n) {
        const MempoolAcceptResult r{Submit(Pay(OutputOf(CTransaction{fan}, n, m_key), 200, m_key), no_chain_limits)};
        ASSERT_EQ(r.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << Reason(r);
    }
    // The poor child's own output, and a confirmed coin.
    const CMutableTransaction last{Pay(OutputOf(CTransaction{fan}, 498, m_key), 200, m_key)};
    const std::vector<COutPoint> requested{COutPoint{CTransaction{last}.GetHash(), 0}, Mature(2).outpoint};
    {
        PackageMiniMiner miner{*m_pool, requested};
        const std::map<COutPoint, CAmount> bumps{miner.PackageMiniMinerIndividualBumpFees(CFeeRate{RATE_10})};
        ASSERT_EQ(bumps.size(), 2u);
        EXPECT_GT(bumps.at(requested[0]), 0);
        EXPECT_EQ(bumps.at(requested[1]), 0);
        EXPECT_GT(PackageMiniMiner(*m_pool, requested).PackageMiniMinerTotalBumpFee(CFeeRate{RATE_10}), 0);
    }

    const MempoolAcceptResult r{Submit(Pay(OutputOf(CTransaction{fan}, 499, m_key), 200, m_key), no_chain_limits)};
    ASSERT_EQ(r.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << Reason(r);
    ASSERT_EQ(m_pool->size(), 501u);
    // Even the confirmed coin's 0 is withheld: the caller must not read a partial answer as complete.
    EXPECT_TRUE(PackageMiniMiner(*m_pool, requested).PackageMiniMinerIndividualBumpFees(CFeeRate{RATE_10}).empty());
    EXPECT_EQ(PackageMiniMiner(*m_pool, requested).PackageMiniMinerTotalBumpFee(CFeeRate{RATE_10}), std::nullopt);
    // Confirmed coins alone need no cluster.
    EXPECT_EQ(PackageMiniMiner(*m_pool, {Mature(2).outpoint}).PackageMiniMinerTotalBumpFee(CFeeRate{RATE_10}), 0);
}

// --- Prepared entries --------------------------------------------------------------------------------------------

/** A transaction spending the first output of each parent (or a made-up coin), of a distinct txid per tag. */
CTransactionRef Spending(const std::vector<CTransactionRef>& parents, uint8_t tag)
{
    CMutableTransaction mtx;
    if (parents.empty()) {
        uint256 coin;
        coin.data()[0] = tag;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(coin), 0});
    }
    for (const CTransactionRef& parent : parents) mtx.vin.emplace_back(COutPoint{parent->GetHash(), 0});
    mtx.vout.emplace_back(CAmount{tag} * 1000, CScript{});
    return MakeTransactionRef(std::move(mtx));
}

MiniMinerEntry Entry(const CTransactionRef& tx, int64_t vsize, CAmount fee, int64_t package_vsize,
                     CAmount package_fee)
{
    return MiniMinerEntry{tx, vsize, package_vsize, fee, package_fee};
}

TEST(MiniMinerRulesTest, SelectionMinFeeIsTheLargerOfATwelfthAndTheRate)
{
    struct Row {
        CAmount rate;
        int64_t vsize;
        CAmount fee;
    };
    const Row rows[]{
        {10'000, 0, 0}, {10'000, -5, 0}, {0, 240, 20},   {10'000, 200, 2000}, {1000, 240, 240},
        {100, 240, 24}, {50, 240, 20},   {1, 1, 1},      {0, 11, 0},          {0, 4'294'967'295, 357'913'941},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(node::SelectionMinFee(CFeeRate{row.rate}, row.vsize), row.fee) << row.rate << " " << row.vsize;
    }
}

TEST(MiniMinerRulesTest, ScoreOrderTakesTheLowerRateThenSizeThenTxid)
{
    const CTransactionRef low_id{Spending({}, 1)};
    const CTransactionRef high_id{Spending({}, 2)};
    const bool ids_in_order{low_id->GetHash() < high_id->GetHash()};
    const CTransactionRef& first_id{ids_in_order ? low_id : high_id};
    const CTransactionRef& second_id{ids_in_order ? high_id : low_id};
    struct Row {
        const char* name;
        int64_t a_vsize;
        CAmount a_fee;
        int64_t a_package_vsize;
        CAmount a_package_fee;
        int64_t b_vsize;
        CAmount b_fee;
        int64_t b_package_vsize;
        CAmount b_package_fee;
    };
    // In every row the first entry (with the later txid) goes first.
    const Row rows[]{
        {"higher rate", 100, 2000, 100, 2000, 100, 1000, 100, 1000},
        {"own rate bounds a rich package", 100, 1000, 100, 1000, 100, 600, 200, 2600},
        {"package rate bounds a rich transaction", 100, 1000, 100, 1000, 100, 5000, 300, 2700},
        {"equal rates: the smaller size", 100, 1000, 100, 1000, 200, 2000, 200, 2000},
        {"a negative fee last", 100, 0, 100, 0, 100, -1, 100, -1},
    };
    for (const Row& row : rows) {
        const MiniMinerEntry a{Entry(second_id, row.a_vsize, row.a_fee, row.a_package_vsize, row.a_package_fee)};
        const MiniMinerEntry b{Entry(first_id, row.b_vsize, row.b_fee, row.b_package_vsize, row.b_package_fee)};
        EXPECT_TRUE(node::MiniMinerScoreOrder(a, b)) << row.name;
        EXPECT_FALSE(node::MiniMinerScoreOrder(b, a)) << row.name;
    }
    // Same rates and sizes: the smaller txid.
    const MiniMinerEntry a{Entry(first_id, 100, 1000, 100, 1000)};
    const MiniMinerEntry b{Entry(second_id, 100, 1000, 100, 1000)};
    EXPECT_TRUE(node::MiniMinerScoreOrder(a, b));
    EXPECT_FALSE(node::MiniMinerScoreOrder(b, a));
    EXPECT_FALSE(node::MiniMinerScoreOrder(a, a));
}

TEST(MiniMinerPreparedTest, SelectionStepsFollowTheScores)
{
    // A poor parent with a rich child is mined as one set after the richest lone transaction; two lone equals go
    // by txid; the poorest comes last.
    const CTransactionRef parent{Spending({}, 1)};
    const CTransactionRef child{Spending({parent}, 2)};
    const CTransactionRef rich{Spending({}, 3)};
    const CTransactionRef equal_a{Spending({}, 4)};
    const CTransactionRef equal_b{Spending({}, 5)};
    const CTransactionRef poor{Spending({}, 6)};
    const std::vector<MiniMinerEntry> entries{
        Entry(parent, 100, 100, 100, 100),        Entry(child, 100, 3000, 200, 3100), Entry(rich, 100, 5000, 100, 5000),
        Entry(equal_a, 100, 1000, 100, 1000),     Entry(equal_b, 200, 2000, 200, 2000),
        Entry(poor, 100, 10, 100, 10)};
    const auto id = [](const CTransactionRef& tx) { return tx->GetHash(); };
    std::map<Txid, std::set<Txid>> descendants{{id(parent), {id(parent), id(child)}}, {id(child), {id(child)}}};
    for (const auto& tx : {rich, equal_a, equal_b, poor}) descendants[id(tx)] = {id(tx)};

    // equal_a and equal_b pay 10 a byte, but equal rates with different sizes go by size: the smaller first.
    PackageMiniMiner miner{entries, descendants};
    EXPECT_EQ(miner.SelectionSteps(), (std::map<Txid, uint32_t>{{id(rich), 0},
                                                                 {id(parent), 1},
                                                                 {id(child), 1},
                                                                 {id(equal_a), 2},
                                                                 {id(equal_b), 3},
                                                                 {id(poor), 4}}));

    // At the same rate and size only the txid decides.
    const CTransactionRef twin_a{Spending({}, 7)};
    const CTransactionRef twin_b{Spending({}, 8)};
    PackageMiniMiner twins{{Entry(twin_a, 100, 1000, 100, 1000), Entry(twin_b, 100, 1000, 100, 1000)},
                           {{id(twin_a), {id(twin_a)}}, {id(twin_b), {id(twin_b)}}}};
    const bool a_first{id(twin_a) < id(twin_b)};
    EXPECT_EQ(twins.SelectionSteps(),
              (std::map<Txid, uint32_t>{{id(twin_a), a_first ? 0u : 1u}, {id(twin_b), a_first ? 1u : 0u}}));
}

TEST(MiniMinerPreparedTest, OwnRateBoundsAChildsScore)
{
    // The child of two rich parents over a poor grandparent pays 11.25 a byte as a package, but only 5 itself: it
    // must not go before a lone transaction of 11, and it comes last once its parents are mined.
    const CTransactionRef grandparent{Spending({}, 1)};
    const CTransactionRef p1{Spending({grandparent}, 2)};
    const CTransactionRef p2{Spending({grandparent}, 3)};
    const CTransactionRef child{Spending({p1, p2}, 4)};
    const CTransactionRef lone{Spending({}, 5)};
    const auto id = [](const CTransactionRef& tx) { return tx->GetHash(); };
    PackageMiniMiner miner{{Entry(grandparent, 100, 0, 100, 0), Entry(p1, 100, 2000, 200, 2000),
                            Entry(p2, 100, 2000, 200, 2000), Entry(child, 100, 500, 400, 4500),
                            Entry(lone, 100, 1100, 100, 1100)},
                           {{id(grandparent), {id(grandparent), id(p1), id(p2), id(child)}},
                            {id(p1), {id(p1), id(child)}},
                            {id(p2), {id(p2), id(child)}},
                            {id(child), {id(child)}},
                            {id(lone), {id(lone)}}}};
    // The parents tie at 10 a byte with the grandparent; the smaller txid takes it along.
    const bool p1_first{id(p1) < id(p2)};
    EXPECT_EQ(miner.SelectionSteps(), (std::map<Txid, uint32_t>{{id(lone), 0},
                                                                 {id(grandparent), 1},
                                                                 {id(p1), p1_first ? 1u : 2u},
                                                                 {id(p2), p1_first ? 2u : 1u},
                                                                 {id(child), 3}}));
}

TEST(MiniMinerPreparedTest, FeesAtTheRangeEndsSaturateWhileMining)
{
    // The child's package loses a parent whose fee is the range's bottom: the difference would not fit.
    const CTransactionRef parent{Spending({}, 1)};
    const CTransactionRef child{Spending({parent}, 2)};
    const CAmount min{std::numeric_limits<CAmount>::min()};
    PackageMiniMiner miner{{Entry(parent, 100, min, 100, min), Entry(child, 100, 0, 200, 0)},
                           {{parent->GetHash(), {parent->GetHash(), child->GetHash()}},
                            {child->GetHash(), {child->GetHash()}}}};
    EXPECT_EQ(miner.SelectionSteps(), (std::map<Txid, uint32_t>{{parent->GetHash(), 0}, {child->GetHash(), 0}}));
}

TEST(MiniMinerPreparedTest, UnusableDescendantSetsStopTheCalculation)
{
    const CTransactionRef a{Spending({}, 1)};
    const CTransactionRef b{Spending({}, 2)};
    const Txid unknown{Txid::FromUint256(uint256::ONE)};
    const std::vector<MiniMinerEntry> entries{Entry(a, 100, 100, 100, 100), Entry(b, 100, 100, 100, 100)};
    struct Row {
        const char* name;
        std::map<Txid, std::set<Txid>> descendants;
    };
    const Row rows[]{
        {"an entry without a set", {{a->GetHash(), {a->GetHash()}}}},
        {"an empty set", {{a->GetHash(), {a->GetHash()}}, {b->GetHash(), {}}}},
        {"an unknown descendant", {{a->GetHash(), {a->GetHash(), unknown}}, {b->GetHash(), {b->GetHash()}}}},
    };
    for (const Row& row : rows) {
        PackageMiniMiner miner{entries, row.descendants};
        EXPECT_TRUE(miner.SelectionSteps().empty()) << row.name;
    }
    // The same entries with usable sets are mined.
    PackageMiniMiner usable{entries, {{a->GetHash(), {a->GetHash()}}, {b->GetHash(), {b->GetHash()}}}};
    EXPECT_EQ(usable.SelectionSteps().size(), 2u);
}

} // namespace
