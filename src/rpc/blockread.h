// The answer of a command to a read of a block stored in the node's block files: the one place where the kind of a
// failed read (node::ReadBackResult) becomes a JSON-RPC error, so that no command answers "not found" for a damaged
// copy, or names damage where a file could not be opened.

#ifndef ORRINDEL_RPC_BLOCKREAD_H
#define ORRINDEL_RPC_BLOCKREAD_H

#include <rpc/request.h>

#include <string_view>

namespace node {
class ReadBackResult;
} // namespace node

/** The commands' own text for undo data that were expected and do not read back. */
inline constexpr const char* UNDO_READ_FAILED{"Undo data expected but can't be read. This could be due to disk "
                                              "corruption or a conflict with a pruning event."};

/**
 * Returns when the read found the block (or the undo data: BlockManager::ReadBlockUndo); otherwise throws the
 * command's error `code` with the text node::ReadBackResult::FailureText gives for `own_text`, the command's own text
 * for a record that is not the block: that text; the damaged-block text, with the same code; or that text followed
 * by ": cannot open <file>: <the system's reason>". Any thread.
 */
void CheckBlockRead(const node::ReadBackResult& read, JSONRPCErrorCode code, std::string_view own_text);

#endif // ORRINDEL_RPC_BLOCKREAD_H
