// The output-script command table: address validation, multisignature addresses, and the analysis and expansion
// of output descriptors. The commands need neither a wallet nor the chain; they lock nothing and keep no state.

#ifndef ORRINDEL_RPC_OUTPUT_SCRIPT_H
#define ORRINDEL_RPC_OUTPUT_SCRIPT_H

#include <json/json_value.h>

#include <cstdint>
#include <string>

class Descriptor;
class RPCCommandTable;
class SigningProvider;

/** Appends "validateaddress", "createmultisig", "deriveaddresses" and "getdescriptorinfo" to the table, in that
 *  order. Before the RPC server runs. */
void AddOutputScriptRPCCommands(RPCCommandTable& table);

/**
 * The addresses of the descriptor's output scripts at every position from begin to end (inclusive, below 2^31),
 * keys read from key_provider. A bare public-key script among several of one position (as combo() gives) is
 * skipped. -5 "Cannot derive script without private keys", -5 "Descriptor does not have a corresponding address",
 * -1 "Unexpected empty result".
 */
JsonValue DeriveDescriptorAddresses(const Descriptor& descriptor, int64_t begin, int64_t end,
                                    const SigningProvider& key_provider);

/** The address the help texts of the address and message commands show: one of the selected network. */
std::string ExampleAddress();

#endif // ORRINDEL_RPC_OUTPUT_SCRIPT_H
