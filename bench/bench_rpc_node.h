// A node context over a benchmark's regtest chainstate, for benchmarks that run the node's RPC commands: the
// chainstate manager (genesis block activated) and the node's warnings, reached through the request context.

#ifndef ORRINDEL_BENCH_BENCH_RPC_NODE_H
#define ORRINDEL_BENCH_BENCH_RPC_NODE_H

#include "bench_chainstate.h"

#include <json/json_value.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/request.h>
#include <rpc/util.h>

#include <any>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/** The manager moves into the context, which goes before the base removes the directory. Not copyable. */
class BenchRpcNode : public BenchChainstate
{
public:
    explicit BenchRpcNode(const std::string& prefix) : BenchChainstate{prefix, /*script_threads=*/0, 1 << 20}
    {
        m_node.chainman = std::move(m_chainman);
        m_node.warnings = std::make_unique<node::Warnings>();
    }

    ChainstateManager& Chainman() { return *m_node.chainman; }
    /** What a request's context holds. */
    std::any Context() { return &m_node; }

    /** The command's reply to the request with these positional arguments; aborts on an error, which it prints. */
    static JsonValue CallOrAbort(const RPCHelpMan& command, JSONRPCRequest request, const std::vector<JsonValue>& args)
    {
        for (const JsonValue& arg : args) request.params.AppendElement(arg);
        try {
            return command.HandleRequest(request);
        } catch (const JsonValue& error) {
            std::fprintf(stderr, "%s\n", error.WriteJson().c_str());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        std::abort();
    }

protected:
    node::NodeContext m_node;
};

#endif // ORRINDEL_BENCH_BENCH_RPC_NODE_H
