// The replay program of the test build: runs every file of a corpus through a target once, as the fuzzing build
// would, so that the sanitizers of the test build check the committed inputs.
//   fuzz_replay <target> <file or directory>...   every file given, and every file of every directory given
//   fuzz_replay --list                            the targets' names

#include <fuzz.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

} // namespace

int main(int argc, char** argv)
{
    const auto& targets = fuzz::Targets();
    if (argc == 2 && std::string{argv[1]} == "--list") {
        for (const auto& [name, target] : targets) std::printf("%.*s\n", int(name.size()), name.data());
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <target> <file or directory>...\n       %s --list\n", argv[0], argv[0]);
        return 2;
    }
    const auto it = targets.find(argv[1]);
    if (it == targets.end()) {
        std::fprintf(stderr, "unknown fuzz target %s (--list names them)\n", argv[1]);
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path arg{argv[i]};
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator{arg}) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
        } else if (std::filesystem::is_regular_file(arg)) {
            files.push_back(arg);
        } else {
            std::fprintf(stderr, "%s: no such file or directory\n", argv[i]);
            return 2;
        }
    }
    // A fixed order makes a failure reproducible run after run.
    std::sort(files.begin(), files.end());
    fuzz::SetUpProcess();
    if (it->second.set_up) it->second.set_up();
    for (const auto& file : files) {
        // Names the input before running it, so that a crash report follows the input that caused it.
        std::fprintf(stderr, "%s\n", file.c_str());
        const auto bytes = ReadWholeFile(file);
        it->second.run(bytes);
    }
    std::printf("%s: %zu inputs replayed\n", argv[1], files.size());
    return 0;
}
