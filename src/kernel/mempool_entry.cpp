/*
 * Computes and updates the bookkeeping of one pooled transaction. The constructor fixes weight,
 * size and starting priority and seeds both ancestor and descendant totals with the entry alone.
 * Afterwards the delta methods shift those totals as relatives come and go, while the priority
 * methods work from a cached pair, a priority and the height where it holds, plus the confirmed
 * input value. Broken totals stop at an Assert instead of spreading.
 */
#include <kernel/mempool_entry.h>

#include <chain.h>
#include <core_memusage.h>
#include <crypto/ripemd160.h>
#include <policy/policy.h>
#include <policy/settings.h>
#include <script/script.h>
#include <serialize.h>
#include <util/check.h>

#include <limits>

bool TestLockPointValidity(const CHeightChain& chain, const TxLockPoints& lp)
{
    // Without a block the lock points do not depend on the chain; otherwise they hold while that block does.
    if (lp.max_input_block == nullptr) return true;
    return chain.Contains(lp.max_input_block);
}

uint160 ScriptUseKey(const CScript& script)
{
    // RIPEMD-160 yields 20 bytes, exactly the width of uint160, so Finalize fills the whole key.
    uint160 key;
    CRIPEMD160().Write(script.data(), script.size()).Finalize(key.begin());
    return key;
}

// Member order in the class matters here: GetTxSize() runs inside this list and reads m_weight,
// m_sigop_cost and m_extra_weight, which must be declared before m_priority_size. The cached
// height is entry_height + 1, so an entry made at height 100 starts gaining priority after 101.
CTxMemPoolEntry::CTxMemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time, int32_t entry_height,
                                 uint64_t entry_sequence, const PriorityInputs& priority_inputs,
                                 bool spends_coinbase, int32_t extra_weight, int64_t sigop_cost,
                                 const TxLockPoints& lp)
    : m_tx{tx},
      m_base_fee{fee},
      m_weight{TransactionWeight(*tx)},
      m_usage{memusage::RecursiveDynamicUsage(*tx)},
      m_time{time},
      m_entry_sequence{entry_sequence},
      m_sigop_cost{sigop_cost},
      m_extra_weight{extra_weight},
      m_priority_size{CalculateModifiedSize(*tx, uint32_t(GetTxSize()))},
      m_starting_priority{PriorityFromCoinAge(priority_inputs.coin_age_sum, uint32_t(m_priority_size))},
      m_entry_height{entry_height},
      m_cached_priority{m_starting_priority},
      m_cached_height{entry_height + 1},
      inChainInputValue{priority_inputs.in_chain_value},
      m_spends_coinbase{spends_coinbase},
      m_mod_fee{fee},
      m_lock_points{lp},
      nSizeWithDescendants{GetTxSize()},
      nModFeesWithDescendants{fee},
      nSizeWithAncestors{GetTxSize()},
      nModFeesWithAncestors{fee},
      nSigOpCostWithAncestors{sigop_cost}
{
    // Inputs still unconfirmed are not in inChainInputValue, so it may be smaller than the total
    // but not larger.
    const CAmount nValueIn{tx->GetValueOut() + fee};
    Assert(inChainInputValue <= nValueIn);
}

int64_t CTxMemPoolEntry::GetTxSize() const
{
    // The extra weight charged for data is never negative; a wrap or a negative sum means corrupted input.
    int64_t weight;
    if (m_extra_weight < 0 || __builtin_add_overflow(m_weight, int64_t{m_extra_weight}, &weight) || weight < 0) {
        ThrowSizeOverflow();
    }
    // The sigop rate is read on each call, while the totals keep the size taken at construction.
    return VirtualSizeFromWeight(weight, m_sigop_cost, g_bytes_per_sigop);
}

double CTxMemPoolEntry::PriorityAtHeight(int32_t height) const
{
    // Subtracting as unsigned avoids signed overflow; a height below the cached one gives a
    // negative count, hence the clamp below.
    const int32_t blocks{int32_t(uint32_t(height) - uint32_t(m_cached_height))};
    const double priority{double(blocks) * double(inChainInputValue) / double(m_priority_size) + m_cached_priority};
    return priority < 0 ? 0.0 : priority;
}

void CTxMemPoolEntry::AdvanceCachedPriority(int32_t height, CAmount in_chain_value_change)
{
    const int32_t blocks{int32_t(uint32_t(height) - uint32_t(m_cached_height))};
    // The value before the change earned priority up to this height; the change counts from here on.
    m_cached_priority += double(blocks) * double(inChainInputValue) / double(m_priority_size);
    // Height and value change only after the gain is added. With value 1000, priority size 200 and
    // a move from 101 to 103, the gain is 2 * 1000 / 200 = 10.
    m_cached_height = height;
    inChainInputValue += in_chain_value_change;
    Assert(MoneyRange(inChainInputValue));
}

void CTxMemPoolEntry::ApplyDescendantDelta(int64_t size_delta, CAmount fee_delta, int64_t count_delta)
{
    nSizeWithDescendants += size_delta;
    // The entry counts itself, so removing relatives through negative deltas can never bring size
    // or count to zero.
    Assert(nSizeWithDescendants > 0);
    nModFeesWithDescendants = AddSaturating(nModFeesWithDescendants, fee_delta);
    m_count_with_descendants += count_delta;
    Assert(m_count_with_descendants > 0);
}

void CTxMemPoolEntry::ApplyAncestorDelta(int64_t size_delta, CAmount fee_delta, int64_t count_delta,
                                         int64_t sigop_delta)
{
    nSizeWithAncestors += size_delta;
    Assert(nSizeWithAncestors > 0);
    nModFeesWithAncestors = AddSaturating(nModFeesWithAncestors, fee_delta);
    m_count_with_ancestors += count_delta;
    Assert(m_count_with_ancestors > 0);
    nSigOpCostWithAncestors += sigop_delta;
    Assert(int(nSigOpCostWithAncestors) >= 0);
}

void CTxMemPoolEntry::AddModFeeDelta(CAmount fee_delta)
{
    // The entry belongs to both of its own totals, so all three fees move together; the totals of
    // relatives are not touched here.
    nModFeesWithDescendants = AddSaturating(nModFeesWithDescendants, fee_delta);
    nModFeesWithAncestors = AddSaturating(nModFeesWithAncestors, fee_delta);
    m_mod_fee = AddSaturating(m_mod_fee, fee_delta);
}
