#include <node/warnings.h>

#include <utility>

namespace node {

bool Warnings::Set(WarningId id, bilingual_str message, bool update)
{
    std::lock_guard<std::mutex> lock{m_mutex};
    if (!update) return m_warnings.try_emplace(id, std::move(message)).second;
    bilingual_str& stored{m_warnings[id]};
    if (stored.untranslated == message.untranslated) return false;
    stored = std::move(message);
    return true;
}

bool Warnings::Unset(WarningId id)
{
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_warnings.erase(id) > 0;
}

std::vector<bilingual_str> Warnings::GetMessages() const
{
    std::vector<bilingual_str> messages;
    std::lock_guard<std::mutex> lock{m_mutex};
    messages.reserve(m_warnings.size());
    for (const auto& [id, message] : m_warnings) messages.push_back(message);
    return messages;
}

} // namespace node
