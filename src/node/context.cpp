#include <node/context.h>

#include <txmempool.h>
#include <validation.h>

namespace node {

NodeContext::NodeContext() = default;
NodeContext::~NodeContext() = default;

} // namespace node
