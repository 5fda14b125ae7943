// The checks the kernel runs before the node may start.

#ifndef ORRINDEL_KERNEL_CHECKS_H
#define ORRINDEL_KERNEL_CHECKS_H

#include <util/result.h>

namespace kernel {

class Context;

/** Success, or the error "OS cryptographic RNG sanity check failure. Aborting." when the generator fails its check. */
util::Result<void> SanityChecks(const Context& context);

} // namespace kernel

#endif // ORRINDEL_KERNEL_CHECKS_H
