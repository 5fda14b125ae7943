#include <index/summary.h>

std::vector<IndexSummary> CollectIndexSummaries(const node::NodeContext&)
{
    // This build runs none of the optional indexes ("-txindex", "-coinstatsindex" and "-blockfilterindex" start
    // nothing yet), so there is nothing to report: the empty list is the true answer, not a placeholder one.
    return {};
}
