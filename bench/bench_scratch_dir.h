// Scratch directories of benchmark set-ups that are never destroyed (their keys live in the process's locked memory
// pool, which may be gone by the time later function-local statics are destroyed): only the directories go at exit.

#ifndef ORRINDEL_BENCH_BENCH_SCRATCH_DIR_H
#define ORRINDEL_BENCH_BENCH_SCRATCH_DIR_H

#include <util/fs.h>

#include <system_error>
#include <vector>

namespace bench_setup {

/** Removes the directory, with all it holds, when the process exits. */
inline void RemoveDirectoryAtExit(const fs::path& path)
{
    static struct ScratchDirectories {
        std::vector<fs::path> paths;
        ~ScratchDirectories()
        {
            for (const fs::path& dir : paths) {
                std::error_code ec;
                fs::remove_all(dir, ec);
            }
        }
    } scratch;
    scratch.paths.push_back(path);
}

} // namespace bench_setup

#endif // ORRINDEL_BENCH_BENCH_SCRATCH_DIR_H
