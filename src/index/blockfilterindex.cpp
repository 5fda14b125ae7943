#include <index/blockfilterindex.h>

#include <map>
#include <mutex>

namespace {

struct RunningFilterIndexes {
    std::mutex m_mutex;
    std::map<BlockFilterType, BlockFilterIndex*> m_by_type; // m_mutex
};

RunningFilterIndexes& TheRunningFilterIndexes()
{
    static RunningFilterIndexes indexes;
    return indexes;
}

} // namespace

BlockFilterIndex* FindBlockFilterIndex(BlockFilterType filter_type)
{
    RunningFilterIndexes& indexes{TheRunningFilterIndexes()};
    std::lock_guard<std::mutex> lock(indexes.m_mutex);
    const auto it{indexes.m_by_type.find(filter_type)};
    return it == indexes.m_by_type.end() ? nullptr : it->second;
}

void RegisterBlockFilterIndex(BlockFilterIndex& index)
{
    RunningFilterIndexes& indexes{TheRunningFilterIndexes()};
    std::lock_guard<std::mutex> lock(indexes.m_mutex);
    indexes.m_by_type[index.GetFilterType()] = &index;
}

void UnregisterBlockFilterIndex(BlockFilterType filter_type)
{
    RunningFilterIndexes& indexes{TheRunningFilterIndexes()};
    std::lock_guard<std::mutex> lock(indexes.m_mutex);
    indexes.m_by_type.erase(filter_type);
}
