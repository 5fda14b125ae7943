/*
 * Maps deployments to their names and back. Version-bits names come from a table indexed by the
 * enum value, while buried deployments go through a switch one way and a chain of exact
 * comparisons the other.
 */
#include <deploymentinfo.h>

#include <util/check.h>

using Consensus::BuriedDeployment;
using Consensus::ValidDeployment;

// Rows must follow the order of the enum, since DeploymentName casts its value straight to an
// index. A missing row would still compile, leaving a null name.
const std::array<VBDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentInfo{{
    {/*name=*/"testdummy", /*gbt_force=*/true},
    {/*name=*/"taproot", /*gbt_force=*/true},
}};

std::string BuriedDeploymentName(BuriedDeployment dep)
{
    Assert(ValidDeployment(dep));
    switch (dep) {
    case BuriedDeployment::Bip34: return "bip34";
    case BuriedDeployment::Bip65: return "bip65";
    case BuriedDeployment::Bip66: return "bip66";
    case BuriedDeployment::Csv: return "csv";
    case BuriedDeployment::Segwit: return "segwit";
    }
    // Satisfies the compiler; Assert has already stopped invalid values.
    return "";
}

std::string DeploymentName(Consensus::DeploymentIndex dep)
{
    Assert(ValidDeployment(dep));
    return VersionBitsDeploymentInfo[static_cast<size_t>(dep)].name;
}

std::optional<BuriedDeployment> BuriedDeploymentFromName(std::string_view name)
{
    if (name == "bip34") return BuriedDeployment::Bip34;
    if (name == "cltv") return BuriedDeployment::Bip65;
    if (name == "dersig") return BuriedDeployment::Bip66;
    if (name == "csv") return BuriedDeployment::Csv;
    if (name == "segwit") return BuriedDeployment::Segwit;
    return std::nullopt;
}
