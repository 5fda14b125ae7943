/*
 * Gates start-up on the random generator's self-test and turns a failure into a translatable error
 * for the caller.
 */
#include <kernel/checks.h>

#include <kernel/context.h>
#include <random.h>
#include <util/translation.h>

namespace kernel {

util::Result<void> SanityChecks(const Context&)
{
    if (!RandomSanityCheck()) {
        return util::ResultError{_("OS cryptographic RNG sanity check failure. Aborting.")};
    }
    return {};
}

} // namespace kernel
