#include <util/fs.h>

#include <util/check.h>
#include <util/syserror.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fsbridge {

FILE* fopen(const fs::path& p, const char* mode)
{
    if (std::strchr(mode, 'x') != nullptr) {
        if (std::strcmp(mode, "wbx") != 0) AssertionFail(__FILE__, __LINE__, "fopen", "!strcmp(mode, \"wbx\")");
        // The stdio 'x' flag is not in every C library; open the descriptor ourselves so the
        // exclusive creation is exactly O_CREAT|O_EXCL.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return nullptr;
        FILE* f = ::fdopen(fd, "wb");
        if (f == nullptr) ::close(fd);
        return f;
    }
    return std::fopen(p.c_str(), mode);
}

ExclusiveFileLock::ExclusiveFileLock(const fs::path& file)
{
    // Close-on-exec: a command run by the node must not inherit (and so keep holding) the lock.
    m_fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0) m_reason = SystemErrorString(errno);
}

ExclusiveFileLock::~ExclusiveFileLock()
{
    if (m_fd >= 0) ::close(m_fd);
}

bool TryLockExclusive(int fd)
{
    // flock locks belong to the open file description, not to the process (unlike plain fcntl
    // record locks), so a second open of the same file in this process is refused as well.
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool ExclusiveFileLock::TryAcquire()
{
    if (m_fd < 0) return false;
    if (!TryLockExclusive(m_fd)) {
        m_reason = SystemErrorString(errno);
        return false;
    }
    return true;
}

} // namespace fsbridge
