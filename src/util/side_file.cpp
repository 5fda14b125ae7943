#include <util/side_file.h>

#include <streams.h>
#include <util/fs_helpers.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

fs::path SideFilePath(const fs::path& path)
{
    fs::path side{path};
    side += ".new";
    return side;
}

SideFileStep FinishSideFile(AutoFile& file, bool skip_commit)
{
    if (!skip_commit && !file.Commit()) {
        // The flush's error, not the close's, tells the caller why.
        const int error{errno};
        file.fclose();
        errno = error;
        return SideFileStep::Commit;
    }
    if (file.fclose() != 0) return SideFileStep::Close;
    return SideFileStep::None;
}

SideFileStep PlaceSideFile(const fs::path& path)
{
    if (!RenameFileOver(SideFilePath(path), path)) return SideFileStep::Rename;
    // A renamed file survives a crash only once its directory entry is on disk.
    CommitDirectory(path.parent_path());
    return SideFileStep::None;
}

SideFileCleanup::SideFileCleanup(std::initializer_list<fs::path> paths)
{
    for (const fs::path& path : paths) m_sides.push_back(SideFilePath(path));
}

SideFileCleanup::~SideFileCleanup()
{
    if (m_keep) return;
    for (const fs::path& side : m_sides) {
        std::error_code ec;
        fs::remove(side, ec);
    }
}

bool WritePrivateFile(const fs::path& path, std::span<const uint8_t> bytes)
{
    const fs::path side{SideFilePath(path)};
    const int fd{::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (fd == -1) return false;
    // A side file left by an earlier run may have other permissions.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        ::close(fd);
        return false;
    }
    std::FILE* stream{::fdopen(fd, "wb")};
    if (stream == nullptr) {
        ::close(fd);
        return false;
    }
    AutoFile file{stream};
    try {
        file.write(std::as_bytes(bytes));
    } catch (const std::exception&) {
        file.fclose();
        return false;
    }
    if (FinishSideFile(file) != SideFileStep::None) return false;
    return PlaceSideFile(path) == SideFileStep::None;
}
