#ifndef ORRINDEL_TEST_CONSENSUS_SCRIPT_OF_H
#define ORRINDEL_TEST_CONSENSUS_SCRIPT_OF_H

// Shared by the script suites: one definition, so that unity batches holding several of them still build.

#include <script/script.h>

#include <span>
#include <vector>

/** The script of exactly these bytes, whatever they parse as. */
inline CScript ScriptOf(const std::vector<unsigned char>& bytes) { return CScript(std::span<const unsigned char>(bytes)); }

#endif // ORRINDEL_TEST_CONSENSUS_SCRIPT_OF_H
