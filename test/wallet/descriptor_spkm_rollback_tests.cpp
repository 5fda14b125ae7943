// A top-up whose transaction fails at any step (its start, any one of its writes, its commit) must leave the
// manager's cache, its range and the wallet file exactly as they were: the rollback takes back only what the top-up
// added, so an entry left behind in memory would never be written by the next top-up, and one taken away too many
// would be missing from memory until a restart.

#include <wallet/descriptor_scriptpubkeyman.h>

#include <key_io.h>
#include <outputtype.h>
#include <script/descriptor.h>

#include <descriptors/expansion_text_util.h>
#include <wallet/descriptor_spkm_test_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace expansion_text;

namespace {

/** What a failed top-up must leave as it was. */
struct TopUpSnapshot {
    std::string cache;
    int32_t range_start;
    int32_t range_end;
    int32_t next_index;
    int32_t cached_range_end;
    std::vector<std::pair<Bytes, Bytes>> records;

    friend bool operator==(const TopUpSnapshot&, const TopUpSnapshot&) = default;
};

TopUpSnapshot SnapshotOfTopUp(const DescriptorScriptPubKeyMan& manager, WalletDatabase& db)
{
    const WalletDescriptor wd{manager.CopyWalletDescriptor()};
    return TopUpSnapshot{CacheText(wd.cache), wd.range_start, wd.range_end, wd.next_index, manager.CachedRangeEnd(),
                      AllRecords(db)};
}

/** A case: a manager ready for a top-up of size, and what that top-up expands. */
struct RollbackCase {
    std::string name;
    std::string descriptor_text; //!< empty: the default ML-DSA-87 receive manager
    int32_t handed_out;          //!< addresses handed out before the top-up
    bool loaded_without_top_up;  //!< the manager's cache is empty before the top-up
    unsigned int size;
};

using DescriptorRollbackTest = DescriptorWalletTest;

TEST_F(DescriptorRollbackTest, FailedTopUpLeavesCacheRangeAndRecordsAsTheyWere)
{
    const std::string master{EncodeExtendedKey(TestMasterKey())};
    const std::vector<RollbackCase> cases{
        // A program per new index, beside the parent key cached before.
        {"ML-DSA receive manager", "", 3, false, 8},
        // An extended key per new index, under the same key position as those cached before.
        {"hardened range", "wpkh(" + master + "/84h/1h/0h/0/*h)", 2, false, 6},
        // The first index adds the parent and last hardened keys too (a branch of its own, so that no other
        // manager of the file shares its records).
        {"empty cache", "mldsa87(" + master + "/87h/1h/0h/7/*)", 0, true, 4},
    };
    for (const RollbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorScriptPubKeyMan* manager{nullptr};
        if (c.descriptor_text.empty()) {
            manager = &Setup(OutputType::MLDSA87);
        } else {
            FlatSigningProvider secrets;
            std::string error;
            auto parsed{ParseDescriptors(c.descriptor_text, secrets, error, /*require_checksum=*/false)};
            ASSERT_EQ(parsed.size(), 1u) << error;
            const WalletDescriptor wd{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 0, 0, 0, 0};
            m_managers.push_back(std::make_unique<DescriptorScriptPubKeyMan>(*m_storage, wd, LOOKAHEAD));
            manager = m_managers.back().get();
            for (const auto& [id, key] : secrets.keys) manager->LoadKey(id, key);
            if (!c.loaded_without_top_up) {
                ASSERT_TRUE(manager->TopUp());
            }
        }
        const std::optional<OutputType> type{manager->DescriptorOutputType()};
        ASSERT_TRUE(type);
        for (int32_t i = 0; i < c.handed_out; ++i) Take(*manager, *type);
        const TopUpSnapshot before{SnapshotOfTopUp(*manager, *m_db)};
        ASSERT_EQ(before.cache.empty(), c.loaded_without_top_up);

        m_db->m_faults.fail_begin = true;
        EXPECT_FALSE(manager->TopUp(c.size));
        m_db->m_faults.fail_begin = false;
        EXPECT_EQ(SnapshotOfTopUp(*manager, *m_db), before) << "the start failed";

        // The n-th write fails, for every n until the top-up needs no more than n writes.
        size_t writes{0};
        for (;; ++writes) {
            ASSERT_LT(writes, 4 * size_t{c.size} + 4) << "a top-up of " << c.size << " indexes writes less";
            m_db->m_faults.writes_before_failure = writes;
            bool done{false};
            try {
                done = manager->TopUp(c.size);
            } catch (const std::exception&) {
            }
            m_db->m_faults.writes_before_failure.reset();
            if (done) break;
            EXPECT_EQ(SnapshotOfTopUp(*manager, *m_db), before) << "write " << writes << " failed";
        }
        const TopUpSnapshot expanded{SnapshotOfTopUp(*manager, *m_db)};
        EXPECT_EQ(expanded.cached_range_end, c.handed_out + int32_t(c.size));
        EXPECT_EQ(expanded.range_end, c.handed_out + int32_t(c.size));
        EXPECT_GT(writes, size_t{1}) << "the cache items and the range are written";

        // The commit fails: one more index, all written, then taken back with the transaction.
        m_db->m_faults.fail_commit = true;
        EXPECT_THROW(manager->TopUp(c.size + 1), std::runtime_error);
        m_db->m_faults.fail_commit = false;
        EXPECT_EQ(SnapshotOfTopUp(*manager, *m_db), expanded) << "the commit failed";

        // After every rollback the next top-up writes all it adds: the file holds the cache the manager holds.
        ASSERT_TRUE(manager->TopUp(c.size + 1));
        EXPECT_EQ(CacheText(ReadStoredDescriptors(*m_db).at(manager->ManagerId()).cache),
                  CacheText(manager->CopyWalletDescriptor().cache));
        EXPECT_EQ(manager->CachedRangeEnd(), c.handed_out + int32_t(c.size) + 1);
    }
}

} // namespace
