#ifndef ORRINDEL_TEST_FUZZ_FUZZ_H
#define ORRINDEL_TEST_FUZZ_FUZZ_H

// The fuzz targets. Each target is one function over the input bytes, registered under its name by FUZZ_TARGET, with
// an optional set-up that runs once per process before its first input. The same targets build twice: into the
// libFuzzer executable of the fuzzing build (test/fuzz/fuzz, the target named by ORRINDEL_FUZZ_TARGET), and into the
// replay program of the test build (test/fuzz/fuzz_replay), which runs every file of a corpus once.
//
// A target throws nothing and returns normally for every input; a sanitizer report, a failed assertion, an escaped
// exception, a hang or an allocation past the limits is a fault of the node. A target catches only the failures its
// parser documents for bad input (std::ios_base::failure from the stream layer, a parser's std::runtime_error) and
// asserts the properties it checks with assert(), which every build keeps.

#include <cstddef>
#include <cstdint>
#include <ios>
#include <map>
#include <span>
#include <string_view>

#include <util/fs.h>

namespace fuzz {

using TestOneInput = void (*)(std::span<const uint8_t> buffer);
using SetUp = void (*)();

struct Target {
    TestOneInput run;
    SetUp set_up; //!< may be null
};

/** The registered targets by name. */
const std::map<std::string_view, Target>& Targets();

/** Registers a target at static initialisation; two targets of one name are a programming error. */
struct Registration {
    Registration(std::string_view name, TestOneInput run, SetUp set_up) noexcept;
};

/**
 * The set-up every target process shares, before the target's own: regtest parameters selected, the clock mocked at
 * a fixed time, the non-strong random draws deterministic, logging off, the signing context started.
 */
void SetUpProcess();

/** Reads obj from the stream; false when the stream layer refuses the bytes (the documented failure). */
template <typename Stream, typename T>
bool TryDeserialize(Stream& stream, T&& obj)
{
    try {
        stream >> obj;
        return true;
    } catch (const std::ios_base::failure&) {
        return false;
    }
}

/**
 * A directory of this process's own under the system's temporary directory, made on first use and removed with
 * everything in it at exit, for targets whose parser reads or writes files.
 */
const fs::path& ScratchDirectory();

/** The fixed mock time of SetUpProcess (seconds since the epoch). */
inline constexpr int64_t FUZZ_MOCK_TIME{1'700'000'000};

} // namespace fuzz

#define FUZZ_TARGET_SETUP(name, set_up)                                                                               \
    static void FuzzTarget_##name(std::span<const uint8_t> buffer);                                                   \
    static const ::fuzz::Registration g_fuzz_registration_##name{#name, FuzzTarget_##name, set_up};                   \
    static void FuzzTarget_##name(std::span<const uint8_t> buffer)

#define FUZZ_TARGET(name) FUZZ_TARGET_SETUP(name, nullptr)

#endif // ORRINDEL_TEST_FUZZ_FUZZ_H
