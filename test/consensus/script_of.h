#ifndef ORRINDEL_TEST_CONSENSUS_SCRIPT_OF_H
#define ORRINDEL_TEST_CONSENSUS_SCRIPT_OF_H

#include <script/script.h>

#include <span>
#include <vector>

/** The script of exactly these bytes, opcodes and pushes as they come, for tests that write scripts out by hand. */
inline CScript ScriptOf(const std::vector<unsigned char>& b) { return CScript(std::span<const unsigned char>(b)); }

#endif // ORRINDEL_TEST_CONSENSUS_SCRIPT_OF_H
