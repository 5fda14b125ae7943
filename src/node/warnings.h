// The warnings the node currently wants its operator to see.

#ifndef ORRINDEL_NODE_WARNINGS_H
#define ORRINDEL_NODE_WARNINGS_H

#include <json/json_value.h>
#include <kernel/notifications_interface.h>
#include <util/translation.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

namespace node {

/** The node's own warning kinds, beside the kernel's. */
enum class WarningKind : int32_t {
    CLOCK_SKEW = 0,     //!< the local clock disagrees with the network
    INTERNAL_ERROR = 2, //!< a fatal internal error (value 1 is reserved)
    TIP_STALLED = 3,    //!< the chain tip has stopped moving
};

/** A warning's identifier. Identifiers order kernel warnings first, each group by value: the listing order. */
using WarningId = std::variant<kernel::WarningKind, node::WarningKind>;

/**
 * At most one message per identifier, in memory only: nothing survives a restart.
 *
 * Thread safety: all methods take m_mutex, for the map access only.
 */
class Warnings
{
public:
    Warnings() = default;
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;

    /**
     * Stores the message under `id`. Without `update` an existing message stays; with it an existing message is
     * replaced when its untranslated text differs. Answers whether the stored set changed.
     */
    bool Set(WarningId id, bilingual_str message, bool update);
    /** Removes the message under `id`; answers whether there was one. */
    bool Unset(WarningId id);
    /** A copy of all messages in identifier order. */
    std::vector<bilingual_str> GetMessages() const;
    /** The "warnings" field of the status commands: an array of the untranslated texts in identifier order, or,
     *  in the deprecated form, one string of them joined by "\n". */
    JsonValue GetMessagesForRpc(bool use_deprecated) const;

private:
    mutable std::mutex m_mutex;
    std::map<WarningId, bilingual_str> m_warnings; // guarded by m_mutex
};

/** Sets TIP_STALLED while the active tip is more than 36 minutes old (its text counts whole minutes) and clears it
 *  otherwise; logs the message each time its text changes. */
void UpdateStallWarning(Warnings& warnings, int64_t tip_age_seconds);

} // namespace node

#endif // ORRINDEL_NODE_WARNINGS_H
