#ifndef ORRINDEL_CHAINPARAMSBASE_H
#define ORRINDEL_CHAINPARAMSBASE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class ArgsManager;

/** The five built-in networks. The values are fixed. */
enum class NetworkType : int32_t {
    Main = 0,
    Test = 1,
    Signet = 2,
    Regtest = 3,
    Testnet4 = 4,
};

/** "main", "test", "signet", "regtest" or "testnet4"; any other value stops the process. */
std::string ChainTypeName(NetworkType chain);

/** The network of exactly that name (no case folding, no trimming); nothing otherwise. */
std::optional<NetworkType> ChainTypeFromName(std::string_view name);

/**
 * The few parameters of a network that are needed before its configuration is read: the
 * default JSON-RPC port and the subdirectory of the data directory (empty for main, whose files
 * lie directly in the data directory).
 */
struct BaseChainParams {
    uint16_t rpc_port;
    std::string data_dir;
};

/** New base parameters of the network; any other value stops the process. */
std::unique_ptr<BaseChainParams> MakeBaseChainParams(NetworkType chain);

/**
 * Replaces the process-wide base parameters with those of the network and points `args` at the
 * network's configuration-file section. Runs during single-threaded start-up.
 */
void SelectBaseChainParams(NetworkType chain, ArgsManager& args);
/** The same for the process-wide argument manager. */
void SelectBaseChainParams(NetworkType chain);

/**
 * The selected base parameters; stops the process when none were selected. After start-up they
 * stay unchanged and may be read from any thread.
 */
const BaseChainParams& CurrentBaseChainParams();

/** Registers the network-choice, regtest and signet options. */
void AddChainSelectionOptions(ArgsManager& args);

#endif // ORRINDEL_CHAINPARAMSBASE_H
