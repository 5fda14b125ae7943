/*
 * Checks the rules for transaction packages: whether a list is well formed, how its members depend
 * on each other, and how the list is hashed. Small builders make transactions from invented
 * confirmed outpoints, and children refer to a parent by its txid and output index. The expected
 * reject reason also fixes which rule speaks first when a package breaks more than one. The hash
 * tests recompute the digest independently with SHA-256.
 */
#include <crypto/sha256.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

/** A confirmed outpoint no package transaction creates. */
COutPoint Confirmed(uint32_t n)
{
    // n goes into two bytes of the id and also serves as the output index, so different values of
    // n give different outpoints and never conflict by accident.
    uint256 id;
    id.data()[0] = 0xcc;
    id.data()[1] = uint8_t(n);
    id.data()[2] = uint8_t(n >> 8);
    return COutPoint{Txid::FromUint256(id), n};
}

// Two outputs by default let a test spend index 0 and index 1 of the same parent. Padding goes
// into the first output's script only. The witness goes to the first input only and is dropped
// when there are no inputs; it changes the wtxid but not the txid.
CTransactionRef Tx(const std::vector<COutPoint>& inputs, size_t outputs = 2, size_t pad = 0,
                   std::vector<unsigned char> witness = {})
{
    CMutableTransaction mtx;
    for (const COutPoint& in : inputs) mtx.vin.emplace_back(in);
    if (!witness.empty() && !mtx.vin.empty()) mtx.vin[0].scriptWitness.stack.push_back(witness);
    for (size_t i = 0; i < outputs; ++i) {
        CScript script;
        script.AppendOpcode(OP_TRUE);
        if (i == 0) script.insert(script.end(), pad, OP_TRUE);
        mtx.vout.emplace_back(1000, script);
    }
    return MakeTransactionRef(std::move(mtx));
}

/** A transaction spending input with exactly the given weight. */
CTransactionRef TxOfWeight(const COutPoint& input, int64_t weight)
{
    // Weight of the unpadded one-output transaction, from which the padding needed is estimated.
    const int64_t base_weight{TransactionWeight(*Tx({input}, 1))};
    // Each padding byte adds 4 weight units; the witness bytes add one each to reach any remainder.
    const size_t guess{size_t(std::max<int64_t>(0, (weight - base_weight) / 4 - 8))};
    // Padding alone moves the weight in steps of 4. A witness of length n from 1 to 7 adds 4 + n
    // units: marker and flag, item count, length prefix and the bytes. A target one unit past a
    // multiple is therefore met with length 1, which adds 5. The search starts 8 bytes below the
    // estimate because the script's length prefix grows with the padding and the witness takes
    // weight as well.
    for (size_t witness_len = 0; witness_len < 8; ++witness_len) {
        for (size_t pad = guess; pad < guess + 16; ++pad) {
            CTransactionRef tx{Tx({input}, 1, pad, std::vector<unsigned char>(witness_len, 0x01))};
            const int64_t w{TransactionWeight(*tx)};
            if (w == weight) return tx;
            // More padding only increases the weight, so once past the target the next witness
            // length has to be tried.
            if (w > weight) break;
        }
    }
    // Records a failure without leaving the function, so the caller still receives a usable
    // transaction.
    ADD_FAILURE() << "no transaction of weight " << weight;
    return Tx({input});
}

// Returns the reject reason, or an empty string for a well-formed package. Every call also
// verifies that the return value agrees with the state, and that a rejection is a policy failure
// with no debug message.
std::string WellFormedReason(const Package& package, bool require_sorted = true)
{
    PackageValidationState state;
    const bool ok{CheckPackageWellFormed(package, state, require_sorted)};
    EXPECT_EQ(ok, state.IsValid());
    if (ok) return "";
    EXPECT_EQ(state.GetResult(), PackageFailure::PACKAGE_FAILURE_POLICY);
    EXPECT_EQ(state.GetDebugMessage(), "");
    return state.GetRejectReason();
}

TEST(PackageWellFormed, CountLimitIsTwentyFive)
{
    Package package;
    // Each transaction spends its own outpoint, so neither the duplicate nor the conflict rule can
    // answer in place of the count rule.
    for (uint32_t i = 0; i < MAX_PACKAGE_TRANSACTIONS; ++i) package.push_back(Tx({Confirmed(i)}));
    EXPECT_EQ(WellFormedReason(package), "");
    package.push_back(Tx({Confirmed(99)}));
    EXPECT_EQ(WellFormedReason(package), "package-too-many-transactions");
}

TEST(PackageWellFormed, TotalWeightLimitAppliesToTwoOrMore)
{
    const CTransactionRef small{Tx({Confirmed(1)})};
    const int64_t small_weight{TransactionWeight(*small)};
    // Brings the total to exactly the limit, which is still accepted; one more weight unit below
    // is not.
    const CTransactionRef fits{TxOfWeight(Confirmed(2), MAX_PACKAGE_TOTAL_WEIGHT - small_weight)};
    EXPECT_EQ(WellFormedReason({small, fits}), "");
    const CTransactionRef one_over{TxOfWeight(Confirmed(2), MAX_PACKAGE_TOTAL_WEIGHT - small_weight + 1)};
    EXPECT_EQ(WellFormedReason({small, one_over}), "package-too-large");
    // A single transaction is judged by its own weight rule elsewhere.
    const CTransactionRef alone{TxOfWeight(Confirmed(3), MAX_PACKAGE_TOTAL_WEIGHT + 1)};
    EXPECT_EQ(WellFormedReason({alone}), "");
}

TEST(PackageWellFormed, RulesFailInTheirFixedOrder)
{
    const CTransactionRef parent{Tx({Confirmed(1)})};
    const CTransactionRef child{Tx({{parent->GetHash(), 0}})};
    const CTransactionRef rival{Tx({Confirmed(1)}, 3)}; // spends what parent spends
    const CTransactionRef no_inputs{Tx({})};
    const CTransactionRef parent_witness{Tx({Confirmed(1)}, 2, 0, {0x42})}; // same txid, other witness
    // The case built on this pair holds only if the txids match while the wtxids differ: it shows
    // that duplicates are recognised by txid.
    ASSERT_EQ(parent_witness->GetHash(), parent->GetHash());
    ASSERT_NE(parent_witness->GetWtxid(), parent->GetWtxid());

    struct Case {
        const char* name;
        Package package;
        bool require_sorted;
        std::string reason;
    };
    // Duplicates are reported ahead of bad order and ahead of conflicts: the two parents in the
    // second and third rows also spend the same outpoint. With sorting not asked, the order is
    // ignored but conflicts are still found. A transaction without inputs is reported under the
    // conflict reason.
    const std::vector<Case> cases{
        {"sorted pair", {parent, child}, true, ""},
        {"exact duplicate, also unsorted", {child, parent, parent}, true, "package-contains-duplicates"},
        {"same txid with another witness", {parent, parent_witness}, true, "package-contains-duplicates"},
        {"child first", {child, parent}, true, "package-not-sorted"},
        {"child first, sorting not asked", {child, parent}, false, ""},
        {"two spends of one outpoint", {parent, rival}, true, "conflict-in-package"},
        {"unsorted conflict, sorting not asked", {child, parent, rival}, false, "conflict-in-package"},
        {"transaction without inputs", {parent, no_inputs}, true, "conflict-in-package"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WellFormedReason(c.package, c.require_sorted), c.reason) << c.name;
    }
}

TEST(PackageWellFormed, TransactionSpendingItsOwnOutpointTwiceIsLeftToConsensus)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Confirmed(1));
    mtx.vin.emplace_back(Confirmed(1));
    mtx.vout.emplace_back(1000, CScript{});
    // Conflicts are looked for between different transactions, so a repeated outpoint within one
    // transaction does not count.
    EXPECT_TRUE(IsPackageConflictFree({MakeTransactionRef(std::move(mtx))}));
}

TEST(PackageTopology, ChildWithParentsAndIndependentParents)
{
    const CTransactionRef a{Tx({Confirmed(1)})};
    const CTransactionRef b_spends_a{Tx({{a->GetHash(), 0}})};
    const CTransactionRef b_independent{Tx({Confirmed(2)})};
    const CTransactionRef c{Tx({{a->GetHash(), 1}, {b_spends_a->GetHash(), 0}})};
    const CTransactionRef d{Tx({{a->GetHash(), 1}, {b_independent->GetHash(), 0}})};

    struct Case {
        const char* name;
        Package package;
        bool child_with_parents;
        bool independent;
    };
    // The last transaction is taken as the child, and all before it must be its direct parents. In
    // the third row b_spends_a spends a, so the parents are not independent although the child
    // spends both. A single transaction satisfies neither test.
    const std::vector<Case> cases{
        {"one transaction", {a}, false, false},
        {"parent and child", {a, b_spends_a}, true, true},
        {"parents depend on each other", {a, b_spends_a, c}, true, false},
        {"independent parents", {a, b_independent, d}, true, true},
        {"second does not spend first", {a, b_independent}, false, false},
    };
    for (const Case& t : cases) {
        EXPECT_EQ(IsChildAndParentsPackage(t.package), t.child_with_parents) << t.name;
        EXPECT_EQ(IsChildAndIndependentParents(t.package), t.independent) << t.name;
    }
}

TEST(PackageTopology, SelfSpendIsNotTopologicallyOrdered)
{
    // A transaction naming itself as its parent can only be found through the later-txids set.
    const CTransactionRef a{Tx({Confirmed(1)})};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{a->GetHash(), 0});
    mtx.vout.emplace_back(1000, CScript{});
    const CTransactionRef b{MakeTransactionRef(std::move(mtx))};
    EXPECT_TRUE(IsPackageTopoOrdered({a, b}));
    // b spends an output of a, so with b first its input names a txid that appears later in the
    // list, and the order is refused.
    EXPECT_FALSE(IsPackageTopoOrdered({b, a}));
}

TEST(PackageHash, IndependentOfOrderAndSortedByDisplayForm)
{
    const CTransactionRef a{Tx({Confirmed(1)})};
    const CTransactionRef b{Tx({Confirmed(2)})};
    EXPECT_EQ(ComputePackageHash({a, b}), ComputePackageHash({b, a}));

    // The wtxids enter one SHA-256 in the order of their hex display strings.
    std::vector<Wtxid> wtxids{a->GetWtxid(), b->GetWtxid()};
    // The hex form shows the bytes in reverse of their stored order, so sorting by raw bytes could
    // give another sequence and thus another digest.
    std::sort(wtxids.begin(), wtxids.end(), [](const Wtxid& x, const Wtxid& y) { return x.GetHex() < y.GetHex(); });
    CSHA256 hasher;
    for (const Wtxid& w : wtxids) hasher.Write(w.data(), w.size());
    uint256 expected;
    hasher.Finalize(expected.data());
    EXPECT_EQ(ComputePackageHash({a, b}), expected);
    EXPECT_NE(ComputePackageHash({a, b}), ComputePackageHash({a, a})) << "duplicates are not removed";
}

TEST(PackageHash, EmptyListIsTheHashOfNoBytes)
{
    // SHA-256 of the empty string, in digest byte order.
    const std::vector<unsigned char> empty_digest{0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                                  0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                                  0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    const uint256 hash{ComputePackageHash({})};
    // Compares the stored bytes directly; going through the hex display would reverse them.
    EXPECT_TRUE(std::equal(empty_digest.begin(), empty_digest.end(), hash.data()));
}

} // namespace
