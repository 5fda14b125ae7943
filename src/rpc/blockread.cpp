/*
 * Success passes silently; a failure throws with the caller's code and text.
 */
#include <rpc/blockread.h>

#include <node/blockstorage.h>

void CheckBlockRead(const node::ReadBackResult& read, JSONRPCErrorCode code, std::string_view own_text)
{
    if (read.IsOk()) return;
    throw MakeJSONRPCError(code, read.FailureText(own_text));
}
