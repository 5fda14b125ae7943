// The kernel's process-wide set-up, tied to the life of the node context that owns it.

#ifndef ORRINDEL_KERNEL_CONTEXT_H
#define ORRINDEL_KERNEL_CONTEXT_H

namespace kernel {

/**
 * Constructing one selects the SHA-256 kernels and seeds the random generator, once per process however many
 * contexts are built (a construction that throws leaves it to the next one). Holds nothing. Must be first built
 * before other threads hash.
 */
class Context
{
public:
    Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

} // namespace kernel

#endif // ORRINDEL_KERNEL_CONTEXT_H
