/*
 * Checks the limits on version 3 (TRUC) transactions, which may have at most one unconfirmed
 * parent or one unconfirmed child. Single tests a transaction against the pool and a set of
 * conflicts, and can hand back a sibling to evict; InPackage also looks at the other transactions
 * of its package. Both return the message, empty on success, and leave the short reason code in
 * m_reason. The next call clears that code, so it has to be compared straight after the call it
 * belongs to.
 */
#include <mempool/mempool_test_util.h>

#include <policy/truc_policy.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace mempool_test;

namespace {

// The version is part of the hashed data, so the result has another txid than tx. Outpoints for
// children must be taken from the result.
CTransactionRef WithVersion(const CTransactionRef& tx, uint32_t version)
{
    CMutableTransaction mtx{*tx};
    mtx.version = version;
    return MakeTransactionRef(std::move(mtx));
}

/** A version-3 transaction of exactly vsize virtual bytes. */
CTransactionRef V3(const std::vector<COutPoint>& inputs, int64_t vsize = 200)
{
    // The version field has a fixed width, so changing it after the padding keeps the size exact.
    return WithVersion(MakeTxOfSize(inputs, 1000, vsize), TRUC_TX_VERSION);
}

COutPoint Out(const CTransactionRef& tx, uint32_t n = 0) { return {tx->GetHash(), n}; }

// The way the policy messages name a transaction.
std::string Ids(const CTransactionRef& tx)
{
    return tx->GetHash().ToString() + " (wtxid=" + tx->GetWtxid().ToString() + ")";
}

class TrucTest : public PoolTest
{
protected:
    std::string m_reason;
    // Reason codes that the checks let pass; empty unless a test fills it.
    IgnoreRejects m_ignore;

    CTxMemPool::setEntries Ancestors(const CTransactionRef& tx)
    {
        std::lock_guard lock{Pool().cs_mempool};
        // The entry only carries the transaction into the ancestor search, so its fee does not
        // matter. The search runs without limits, so that too many ancestors are left for the TRUC
        // rules to refuse.
        auto entry{MakeEntry(tx, 0)};
        return *Pool().CalculateMemPoolAncestors(entry, CTxMemPool::NO_LIMITS);
    }

    /** The single check's message ("" on success); the sibling, if any, in sibling. */
    std::string Single(const CTransactionRef& tx, int64_t vsize, const std::set<Txid>& conflicts = {},
                       CTransactionRef* sibling = nullptr)
    {
        std::lock_guard lock{Pool().cs_mempool};
        m_reason.clear();
        // vsize is passed apart from the transaction, so a test can probe both sides of a limit
        // with a single transaction.
        const auto result{CheckSingleTrucLimits(tx, "truc-", m_reason, m_ignore, Ancestors(tx), conflicts, vsize)};
        if (!result) {
            EXPECT_EQ(m_reason, "");
            return "";
        }
        // Written on each failure, also with null when there is no candidate, and left alone on
        // success.
        if (sibling) *sibling = result->second;
        return result->first;
    }

    std::string InPackage(const CTransactionRef& tx, const std::vector<CTransactionRef>& package, int64_t vsize = 200)
    {
        std::lock_guard lock{Pool().cs_mempool};
        m_reason.clear();
        return CheckPackageTrucLimits(tx, vsize, "truc-", m_reason, m_ignore, package, Ancestors(tx)).value_or("");
    }
};

TEST_F(TrucTest, SizeLimitsAreInclusive)
{
    const CTransactionRef lone{V3({FreshCoin()}, 10'000)};
    EXPECT_EQ(Single(lone, 10'000), "");
    EXPECT_EQ(Single(lone, 10'001), "version=3 tx " + Ids(lone) + " is too big: 10001 > 10000 virtual bytes");
    EXPECT_EQ(m_reason, "truc-vsize-toobig");
    EXPECT_EQ(InPackage(lone, {lone}, 10'001), "version=3 tx " + Ids(lone) + " is too big: 10001 > 10000 virtual bytes");

    const CTransactionRef parent{V3({FreshCoin()})};
    AddTx(Pool(), parent, 0);
    // An unconfirmed parent brings in the stricter limit of 1967 in place of 10000.
    const CTransactionRef child{V3({Out(parent)}, 1967)};
    EXPECT_EQ(Single(child, 1967), "");
    EXPECT_EQ(Single(child, 1968), "version=3 child tx " + Ids(child) + " is too big: 1968 > 1967 virtual bytes");
    EXPECT_EQ(m_reason, "truc-child-toobig");
    // The package check knows the parent from the package as well.
    const CTransactionRef pkg_parent{V3({FreshCoin()})};
    const CTransactionRef pkg_child{V3({Out(pkg_parent)})};
    // pkg_parent is not in the pool, so the child limit can only come from finding it in the
    // package list.
    EXPECT_EQ(InPackage(pkg_child, {pkg_parent, pkg_child}, 1968),
              "version=3 child tx " + Ids(pkg_child) + " is too big: 1968 > 1967 virtual bytes");
}

TEST_F(TrucTest, VersionsMayNotMixAcrossUnconfirmedSpends)
{
    const CTransactionRef v3_parent{V3({FreshCoin()})};
    const CTransactionRef v2_parent{WithVersion(MakeTx({FreshCoin()}, {1000}), 2)};
    AddTx(Pool(), v3_parent, 0);
    AddTx(Pool(), v2_parent, 0);
    // Both directions are refused, each with its own code: a version 2 child of a version 3
    // parent, and the reverse.
    const CTransactionRef v2_child{WithVersion(MakeTx({Out(v3_parent)}, {500}), 2)};
    const CTransactionRef v3_child{V3({Out(v2_parent)})};

    const std::string spent_by{"non-version=3 tx " + Ids(v2_child) + " cannot spend from version=3 tx " +
                               Ids(v3_parent)};
    EXPECT_EQ(Single(v2_child, 100), spent_by);
    EXPECT_EQ(m_reason, "truc-spent-by-nontruc");
    EXPECT_EQ(InPackage(v2_child, {v2_child}), spent_by);
    const std::string spends{"version=3 tx " + Ids(v3_child) + " cannot spend from non-version=3 tx " +
                             Ids(v2_parent)};
    EXPECT_EQ(Single(v3_child, 100), spends);
    EXPECT_EQ(m_reason, "truc-spends-nontruc");
    EXPECT_EQ(InPackage(v3_child, {v3_child}), spends);

    // A package parent counts like a pool parent.
    const CTransactionRef pkg_v3{V3({FreshCoin()})};
    const CTransactionRef pkg_v2_child{WithVersion(MakeTx({Out(pkg_v3)}, {500}), 2)};
    EXPECT_EQ(InPackage(pkg_v2_child, {pkg_v3, pkg_v2_child}),
              "non-version=3 tx " + Ids(pkg_v2_child) + " cannot spend from version=3 tx " + Ids(pkg_v3));

    // With both codes ignored the version rules no longer refuse, and neither transaction breaks
    // another limit.
    m_ignore = {"truc-spent-by-nontruc", "truc-spends-nontruc"};
    EXPECT_EQ(Single(v2_child, 100), "");
    EXPECT_EQ(Single(v3_child, 100), "");
}

TEST_F(TrucTest, TwoUnconfirmedParentsAreTooMany)
{
    const CTransactionRef a{V3({FreshCoin()})};
    const CTransactionRef b{V3({FreshCoin()})};
    AddTx(Pool(), a, 0);
    AddTx(Pool(), b, 0);
    const CTransactionRef child{V3({Out(a), Out(b)})};
    EXPECT_EQ(Single(child, 300), "tx " + Ids(child) + " would have too many ancestors");
    EXPECT_EQ(m_reason, "truc-ancestors-toomany");
    EXPECT_EQ(InPackage(child, {child}), "tx " + Ids(child) + " would have too many ancestors");
}

TEST_F(TrucTest, SecondChildNamesItsSiblingForEviction)
{
    const CTransactionRef parent{V3({FreshCoin()}, 200)};
    AddTx(Pool(), WithVersion(MakeTx({FreshCoin()}, {1}), 2), 0); // an unrelated entry
    AddTx(Pool(), parent, 0);
    const CTransactionRef existing{V3({Out(parent)})};
    AddTx(Pool(), existing, 0);
    const CTransactionRef newcomer{V3({FreshCoin(), Out(parent)})};
    // Not the same outpoint as the existing child: only the TRUC rule relates them.
    CTransactionRef sibling;
    // The parent already has a child, so the newcomer would be its second. The failure hands back
    // the existing child, which a caller could evict to make room.
    EXPECT_EQ(Single(newcomer, 300, {}, &sibling), "tx " + Ids(parent) + " would exceed descendant count limit");
    EXPECT_EQ(m_reason, "truc-descendants-toomany");
    ASSERT_TRUE(sibling);
    EXPECT_EQ(sibling->GetHash(), existing->GetHash());

    // Replacing the existing child makes room.
    EXPECT_EQ(Single(newcomer, 300, {existing->GetHash()}), "");

    // The package check has no such exception and names the parent.
    EXPECT_EQ(InPackage(newcomer, {newcomer}), "tx " + Ids(parent) + " would exceed descendant count limit");
    // This code has "descendant" in the singular, unlike the one from the single check, so a list
    // that ignores one does not name the other.
    EXPECT_EQ(m_reason, "truc-descendant-toomany");
}

TEST_F(TrucTest, NoSiblingWhenTheExistingChildHasAnotherParent)
{
    const CTransactionRef parent{V3({FreshCoin()})};
    const CTransactionRef other_parent{V3({FreshCoin()})};
    AddTx(Pool(), parent, 0);
    AddTx(Pool(), other_parent, 0);
    // AddTx goes straight to the pool without the TRUC checks, which is how a child with two
    // unconfirmed parents can get in.
    AddTx(Pool(), V3({Out(parent), Out(other_parent)}), 0);
    // Starts out set, so the null at the end shows that it was overwritten.
    CTransactionRef sibling{parent};
    // Spends the same parent through another path: the descendant rule still fires, without a candidate.
    EXPECT_NE(Single(V3({FreshCoin(), Out(parent)}), 300, {}, &sibling), "");
    EXPECT_EQ(m_reason, "truc-descendants-toomany");
    EXPECT_EQ(sibling, nullptr);
}

TEST_F(TrucTest, PackageShapesBeyondParentAndChild)
{
    const CTransactionRef parent{V3({FreshCoin()})};
    const CTransactionRef child_a{V3({Out(parent, 0)})};
    // V3 builds a single output, so a parent with two spendable outputs is put together here.
    CMutableTransaction two_outputs{*MakeTx({FreshCoin()}, {1000, 1000})};
    two_outputs.version = TRUC_TX_VERSION;
    const CTransactionRef wide_parent{MakeTransactionRef(std::move(two_outputs))};
    const CTransactionRef sib_a{V3({Out(wide_parent, 0)})};
    const CTransactionRef sib_b{V3({Out(wide_parent, 1)})};
    // Nothing here is in the pool: the second child is found in the package, and the message names
    // the parent they share.
    EXPECT_EQ(InPackage(sib_a, {wide_parent, sib_a, sib_b}),
              "tx " + Ids(wide_parent) + " would exceed descendant count limit");
    EXPECT_EQ(m_reason, "truc-sibling-known");

    const CTransactionRef grandchild{V3({Out(child_a)})};
    // The transaction under check is the middle one, with a parent and a child in the package, but
    // the message names the grandchild as the one with too many ancestors.
    EXPECT_EQ(InPackage(child_a, {parent, child_a, grandchild}), "tx " + Ids(grandchild) + " would have too many ancestors");
    EXPECT_EQ(m_reason, "truc-parent-and-child-both");
    EXPECT_EQ(InPackage(child_a, {parent, child_a}), "");
}

TEST(TrucPackageParents, IndicesStopAtTheTransactionItself)
{
    const CTransactionRef a{MakeTx({{FakeTxid(1), 0}}, {1000, 1000})};
    const CTransactionRef b{MakeTx({{a->GetHash(), 0}}, {1000})};
    const CTransactionRef c{MakeTx({{a->GetHash(), 1}, {b->GetHash(), 0}}, {1000})};
    EXPECT_EQ(CollectPackageParentIndices({a, b, c}, c), (std::vector<size_t>{0, 1}));
    // The search ends at c, so b behind it is not found although c spends it. Parents therefore
    // have to come before their children in the package.
    EXPECT_EQ(CollectPackageParentIndices({a, c, b}, c), (std::vector<size_t>{0}));
    // The first transaction has nothing before it, and the later ones that spend it are not its
    // parents.
    EXPECT_TRUE(CollectPackageParentIndices({a, b, c}, a).empty());
}

} // namespace
