/*
 * Keeps the table of fuzz targets and prepares the process they run in. Registrations fill the
 * table during static initialisation; a main then picks its target through Targets() and calls
 * SetUpProcess() before the target's own set-up.
 */
#include <fuzz.h>

#include <chainparams.h>
#include <key.h>
#include <logging.h>
#include <random.h>
#include <uint256.h>
#include <util/time.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <unistd.h>

namespace fuzz {

namespace {
// Built on first call, so registrations in other source files find it whatever the initialisation
// order. Keys are views: names must outlive the map, as string literals do.
std::map<std::string_view, Target>& Registry()
{
    static std::map<std::string_view, Target> targets;
    return targets;
}
} // namespace

const std::map<std::string_view, Target>& Targets() { return Registry(); }

Registration::Registration(std::string_view name, TestOneInput run, SetUp set_up) noexcept
{
    const bool inserted = Registry().emplace(name, Target{run, set_up}).second;
    if (!inserted) {
        std::fprintf(stderr, "fuzz target %.*s registered twice\n", int(name.size()), name.data());
        std::abort();
    }
}

const fs::path& ScratchDirectory()
{
    static const struct Dir {
        fs::path path;
        Dir()
        {
            // mkdtemp replaces the X's in place, hence a writable string.
            std::string templ{(fs::temp_directory_path() / "orrindel_fuzz_XXXXXX").Utf8String()};
            if (!::mkdtemp(templ.data())) std::abort();
            path = fs::PathFromString(templ);
        }
        ~Dir()
        {
            // The error code keeps remove_all's filesystem errors from throwing out of the
            // destructor.
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

void SetUpProcess()
{
    // Every run of an input starts from the same state: nothing a target draws depends on the wall clock, the
    // operating system's generator or an earlier process.
    GetGlobalLogger().SwitchOffLogging();
    MakeRandomDeterministic(uint256{});
    SetMockTime(FUZZ_MOCK_TIME);
    SelectChainParams(NetworkType::Regtest);
    // Static, so the context outlives this call.
    static EccSigningContext ecc_context;
}

} // namespace fuzz
