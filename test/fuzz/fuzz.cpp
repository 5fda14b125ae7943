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

namespace fuzz {

namespace {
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

void SetUpProcess()
{
    // Every run of an input starts from the same state: nothing a target draws depends on the wall clock, the
    // operating system's generator or an earlier process.
    GetGlobalLogger().SwitchOffLogging();
    MakeRandomDeterministic(uint256{});
    SetMockTime(FUZZ_MOCK_TIME);
    SelectChainParams(NetworkType::Regtest);
    static EccSigningContext ecc_context;
}

} // namespace fuzz
