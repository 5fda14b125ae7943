#include <node/context.h>

#include <net_processing.h>
#include <policy/fees.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

namespace node {

NodeContext::NodeContext() = default;
NodeContext::~NodeContext() = default;

} // namespace node
