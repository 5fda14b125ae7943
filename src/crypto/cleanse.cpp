#include <crypto/cleanse.h>

#include <cstring>

void CleanseMemory(void* data, size_t len)
{
    if (len == 0) return;
    std::memset(data, 0, len);
    // The empty asm takes the pointer as input and clobbers memory, so the compiler must assume
    // the zeroed bytes are read and cannot drop the memset as a dead store.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}
