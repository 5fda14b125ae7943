/*
 * Keeps one message per warning identifier, signals the user interface when the set changes and
 * renders the set for status commands. Set and Unset alter the map under the mutex and emit after
 * releasing it, while readers work on a copy. UpdateStallWarning drives a single entry from the
 * tip's age.
 */
#include <node/warnings.h>

#include <logging.h>
#include <node/ui_signals.h>
#include <textformat.h>

#include <string>
#include <utility>

namespace node {

bool Warnings::Set(WarningId id, bilingual_str message, bool update)
{
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (!update) {
            // An existing message wins: try_emplace inserts nothing when the identifier is
            // present, and no signal follows.
            if (!m_warnings.try_emplace(id, std::move(message)).second) return false;
        } else {
            bilingual_str& stored{m_warnings[id]};
            // Only the untranslated text is compared, so a changed translation alone is neither
            // stored nor signalled.
            if (stored.untranslated == message.untranslated) return false;
            stored = std::move(message);
        }
    }
    // Emitted unlocked: a handler that reads the messages back must not deadlock on our mutex.
    g_node_ui_signals.NotifyAlertChanged();
    return true;
}

bool Warnings::Unset(WarningId id)
{
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        // Clearing an absent warning emits nothing, so UpdateStallWarning can call this on every
        // healthy check.
        if (m_warnings.erase(id) == 0) return false;
    }
    g_node_ui_signals.NotifyAlertChanged();
    return true;
}

std::vector<bilingual_str> Warnings::GetMessages() const
{
    std::vector<bilingual_str> messages;
    std::lock_guard<std::mutex> lock{m_mutex};
    messages.reserve(m_warnings.size());
    for (const auto& [id, message] : m_warnings) messages.push_back(message);
    return messages;
}

JsonValue Warnings::GetMessagesForRpc(bool use_deprecated) const
{
    // The copy lets the output be built without holding the mutex.
    const std::vector<bilingual_str> messages{GetMessages()};
    if (use_deprecated) {
        std::string joined;
        for (const bilingual_str& message : messages) {
            if (!joined.empty()) joined += "\n";
            joined += message.untranslated;
        }
        return JsonValue{joined};
    }
    JsonValue array{JsonValue::Array};
    for (const bilingual_str& message : messages) array.AppendElement(JsonValue{message.untranslated});
    return array;
}

namespace {
/** A tip older than this is reported as stalled. */
constexpr int64_t TIP_STALL_SECONDS{36 * 60};
} // namespace

void UpdateStallWarning(Warnings& warnings, int64_t tip_age_seconds)
{
    if (tip_age_seconds <= TIP_STALL_SECONDS) {
        warnings.Unset(WarningKind::TIP_STALLED);
        return;
    }
    // Whole minutes limit how often the text changes. An age of 2160 seconds still clears the
    // warning, 2161 to 2219 give 36 minutes, and 2220 gives 37, which is stored and logged anew.
    const int32_t minutes{int32_t(tip_age_seconds / 60)};
    const std::string text{textformat::format("Orrindel node: tip has stood still for %d minutes", minutes)};
    if (warnings.Set(WarningKind::TIP_STALLED, bilingual_str{text, text}, /*update=*/true)) {
        LogWarning("%s\n", text);
    }
}

} // namespace node
