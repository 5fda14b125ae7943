/*
 * Builds the list by asking each existing index in turn for its own summary, so entries can date
 * from slightly different moments.
 */
#include <index/summary.h>

#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>

std::vector<IndexSummary> CollectIndexSummaries(const node::NodeContext&)
{
    std::vector<IndexSummary> summaries;
    // A null global means that index is off: it gets no entry, not an unsynced one.
    if (g_transaction_index) summaries.push_back(g_transaction_index->Summary());
    if (g_coin_statistics_index) summaries.push_back(g_coin_statistics_index->Summary());
    ForEachFilterIndex([&](BlockFilterIndex& index) { summaries.push_back(index.Summary()); });
    return summaries;
}
