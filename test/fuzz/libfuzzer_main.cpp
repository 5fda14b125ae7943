// The entry points of the fuzzing build: libFuzzer's main calls them. The environment variable
// ORRINDEL_FUZZ_TARGET names the target (make fuzz TARGET=<name> sets it).

#include <fuzz.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
const fuzz::Target* g_fuzz_target{nullptr};
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const char* name = std::getenv("ORRINDEL_FUZZ_TARGET");
    const auto& targets = fuzz::Targets();
    const auto it = name ? targets.find(name) : targets.end();
    if (it == targets.end()) {
        std::fprintf(stderr, "Set ORRINDEL_FUZZ_TARGET to one of the fuzz targets:\n");
        for (const auto& [target_name, target] : targets) {
            std::fprintf(stderr, "  %.*s\n", int(target_name.size()), target_name.data());
        }
        std::exit(2);
    }
    g_fuzz_target = &it->second;
    fuzz::SetUpProcess();
    if (g_fuzz_target->set_up) g_fuzz_target->set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_fuzz_target->run({data, size});
    return 0;
}
