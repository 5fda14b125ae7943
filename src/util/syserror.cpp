#include <util/syserror.h>

#include <textformat.h>

#include <cstring>

namespace {

// strerror_r comes in two forms; overloads pick the one the C library declares.
// XSI form: returns 0 on success and fills the buffer.
[[maybe_unused]] const char* StrerrorResult(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
// GNU form: returns the message, which may or may not be in the buffer.
[[maybe_unused]] const char* StrerrorResult(const char* msg, const char*) { return msg; }

/** The system's message for an error number, or null when it has none. */
const char* DescribeErrno(int err, char* buf, size_t len)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // glibc's strerror_r invents "Unknown error N" for unknown numbers; this tells them apart.
    (void)buf;
    (void)len;
    return strerrordesc_np(err);
#else
    return StrerrorResult(strerror_r(err, buf, len), buf);
#endif
}

} // namespace

std::string SystemErrorString(int err)
{
    char buf[1024];
    buf[0] = '\0';
    const char* msg = DescribeErrno(err, buf, sizeof(buf));
    if (msg == nullptr) return textformat::format("Unknown error (%d)", err);
    return textformat::format("%s (%d)", msg, err);
}

std::string SocketErrorString(int err)
{
    return SystemErrorString(err);
}
