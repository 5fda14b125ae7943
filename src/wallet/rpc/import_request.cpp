#include <wallet/rpc/import_request.h>

#include <stdexcept>

namespace wallet {

JsonValue ProcessImportRequest(CWallet&, const JsonValue&, int64_t)
{
    throw std::logic_error("not yet implemented");
}

std::string RecurseImportData(const CScript&, ImportPlan&, ScriptContext)
{
    throw std::logic_error("not yet implemented");
}

JsonValue ProcessImportScriptPubKey(ImportPlan&, ImportKeyData&, const JsonValue&)
{
    throw std::logic_error("not yet implemented");
}

JsonValue ProcessImportDescriptor(ImportPlan&, ImportKeyData&, const JsonValue&)
{
    throw std::logic_error("not yet implemented");
}

} // namespace wallet
