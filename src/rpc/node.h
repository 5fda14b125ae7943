// The node command table: diagnostics of the node process (locked memory, debug-log categories, index states),
// its general information, the regression-test clock controls, and the echo and help-format commands of clients
// and tests.

#ifndef ORRINDEL_RPC_NODE_H
#define ORRINDEL_RPC_NODE_H

#include <index/summary.h>
#include <json/json_value.h>

#include <string>

class RPCCommandTable;

/** Appends the ten node commands to the table, in table order. Before the RPC server runs. */
void AddNodeRPCCommands(RPCCommandTable& table);

/**
 * Enables (enable set) or disables each category named in the array, in order, through the global logger. The
 * first unknown name throws -8 "unknown logging category <name>", the names before it staying applied; an element
 * that is not a string throws the JSON type error; a value that is not an array throws the JSON type error too.
 */
void ApplyLogCategoryList(const JsonValue& list, bool enable);

/**
 * {name: {"synced", "best_block_height"}} of the summary, or {} when the filter is not empty and differs from the
 * summary's name.
 */
JsonValue IndexSummaryObject(IndexSummary summary, std::string filter);

#endif // ORRINDEL_RPC_NODE_H
