#ifndef ORRINDEL_CHAINPARAMS_H
#define ORRINDEL_CHAINPARAMS_H

#include <chainparamsbase.h>
#include <kernel/chainparams.h>

#include <memory>

class ArgsManager;

/**
 * New parameters for a network, shaped by the regtest or signet options of `args` where the network has them.
 * Throws std::runtime_error with a message for the user when those options are invalid.
 */
std::unique_ptr<const CChainParams> MakeChainParams(const ArgsManager& args, NetworkType chain);

/**
 * Selects the base parameters and the configuration section of the network, then the network's full parameters
 * read from the global argument manager. When the options are invalid the exception leaves here and the
 * previously selected full parameters stay in place.
 */
void SelectChainParams(NetworkType chain);

/** The selected parameters; selecting none first is a programming error (assertion). */
const CChainParams& CurrentChainParams();

/** Fills `options` from "-fastprune", "-con_noretarg", "-test=bip94", "-testactivationheight" and "-vbparams". */
void ReadRegTestArgs(const ArgsManager& args, CChainParams::RegTestOptions& options);

/** Fills `options` from "-signetseednode", "-signetchallenge" and "-signetblocktime". */
void ReadSignetOptions(const ArgsManager& args, CChainParams::SigNetOptions& options);

#endif // ORRINDEL_CHAINPARAMS_H
