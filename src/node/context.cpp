#include <node/context.h>

#include <net_processing.h>
#include <policy/fees.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

namespace node {

NodeContext::NodeContext() = default;
// Members go in reverse order: the users of the pool and the signals before them.
NodeContext::~NodeContext() = default;

} // namespace node
