#include <util/side_file.h>

#include <streams.h>
#include <util/fs_helpers.h>

#include <cerrno>

fs::path SideFilePath(const fs::path& path)
{
    fs::path side{path};
    side += ".new";
    return side;
}

SideFileStep FinishSideFile(AutoFile& file, bool skip_commit)
{
    if (!skip_commit && !file.Commit()) {
        file.fclose();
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
