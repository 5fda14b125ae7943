// The wallet's ownership questions: of scripts, outputs, destinations and outpoints, the debit of inputs and
// transactions, the key managers and descriptors that know a script, solving providers, private keys and the
// extended public keys of the active descriptors. Every answer starts from the script-to-manager cache.

#include <wallet/wallet.h>

#include <prevector.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/legacy_scriptpubkeyman.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace wallet {

namespace {
//! Nearly every script is known to one manager: the copy made for asking them stays on the stack.
using CachedManagerList = prevector<4, ScriptPubKeyMan*>;
} // namespace

template <typename Out>
bool CWallet::CachedManagersFor(const CScript& script, Out& out) const
{
    std::lock_guard lock{m_cached_script_managers_mutex};
    const auto it{m_cached_script_managers.find(script)};
    if (it == m_cached_script_managers.end()) return false;
    out.assign(it->second.begin(), it->second.end());
    return true;
}

OwnershipType CWallet::ScriptOwnership(const CScript& script) const
{
    CachedManagerList managers;
    if (!CachedManagersFor(script, managers)) {
        const LegacyScriptPubKeyMan* legacy{FindLegacyScriptPubKeyMan()};
        return legacy ? legacy->IsMine(script) : ISMINE_NO;
    }
    OwnershipType best{ISMINE_NO};
    for (const ScriptPubKeyMan* manager : managers) best = std::max(best, manager->IsMine(script));
    return best;
}

OwnershipType CWallet::DestinationOwnership(const CTxDestination& dest) const
{
    return ScriptOwnership(ScriptForDestination(dest));
}

OwnershipType CWallet::OutpointOwnership(const COutPoint& outpoint) const
{
    const auto it{mapWallet.find(outpoint.hash)};
    if (it == mapWallet.end() || outpoint.n >= it->second.tx->vout.size()) return ISMINE_NO;
    return ScriptOwnership(it->second.tx->vout[outpoint.n].scriptPubKey);
}

bool CWallet::TxHasOwnedOutput(const CTransaction& tx) const
{
    // Nearly every transaction of a block pays no script a manager reported: without a legacy manager, which
    // answers for scripts the cache lacks, one look under one leaf lock settles that for all its outputs.
    if (!FindLegacyScriptPubKeyMan()) {
        std::lock_guard lock{m_cached_script_managers_mutex};
        if (std::none_of(tx.vout.begin(), tx.vout.end(), [&](const CTxOut& output) {
                return m_cached_script_managers.contains(output.scriptPubKey);
            })) {
            return false;
        }
    }
    return std::any_of(tx.vout.begin(), tx.vout.end(),
                       [&](const CTxOut& output) { return OutputOwnership(output) != ISMINE_NO; });
}

CAmount CWallet::GetInputDebit(const CTxIn& input, unsigned int filter) const
{
    std::lock_guard lock{m_wallet_mutex};
    const auto it{mapWallet.find(input.prevout.hash)};
    if (it == mapWallet.end() || input.prevout.n >= it->second.tx->vout.size()) return 0;
    const CTxOut& prev{it->second.tx->vout[input.prevout.n]};
    return (OutputOwnership(prev) & filter) != 0 ? prev.nValue : 0;
}

CAmount CWallet::GetDebit(const CTransaction& tx, unsigned int filter) const
{
    CAmount debit{0};
    for (const CTxIn& input : tx.vin) {
        // Each input's debit lies in the money range, so the sum cannot overflow before it leaves the range.
        debit += GetInputDebit(input, filter);
        if (!MoneyRange(debit)) throw std::runtime_error{"GetDebit: value out of range"};
    }
    return debit;
}

std::set<ScriptPubKeyMan*> CWallet::ScriptPubKeyMansForScript(const CScript& script) const
{
    CachedManagerList cached;
    CachedManagersFor(script, cached);
    std::set<ScriptPubKeyMan*> managers{cached.begin(), cached.end()};
    // The cache lists the managers that reported the script, which know it; only a legacy manager, which answers for
    // scripts outside it, is asked. The chain sync asks this for every output of every transaction it records.
    if (LegacyScriptPubKeyMan* legacy{FindLegacyScriptPubKeyMan()}) {
        SigningState state;
        if (legacy->CanProvideFor(script, state)) managers.insert(legacy);
    }
    return managers;
}

std::unique_ptr<SigningProvider> CWallet::SolvingProviderForWithSigData(const CScript& script,
                                                                        SigningState& state) const
{
    CachedManagerList cached;
    if (!CachedManagersFor(script, cached)) {
        LegacyScriptPubKeyMan* legacy{FindLegacyScriptPubKeyMan()};
        if (legacy && legacy->CanProvideFor(script, state)) return legacy->SolvingProviderFor(script);
        return nullptr;
    }
    // The cache never lists a script without a manager.
    if (cached.empty()) throw std::out_of_range{"SolvingProviderForWithSigData: no manager for a cached script"};
    ScriptPubKeyMan* first{cached[0]};
    first->CanProvideFor(script, state);
    return first->SolvingProviderFor(script);
}

std::unique_ptr<SigningProvider> CWallet::SolvingProviderFor(const CScript& script) const
{
    SigningState state;
    return SolvingProviderForWithSigData(script, state);
}

std::unique_ptr<Descriptor> CWallet::InferDescriptorForScript(const CScript& script) const
{
    // The same manager SolvingProviderForWithSigData asks: the first the cache lists.
    CachedManagerList cached;
    if (CachedManagersFor(script, cached) && !cached.empty()) {
        if (const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(cached[0])}) {
            return desc_spkm->InferDescriptorFor(script);
        }
    }
    const std::unique_ptr<SigningProvider> provider{SolvingProviderFor(script)};
    return provider ? InferDescriptorFromScript(script, *provider) : nullptr;
}

std::vector<WalletDescriptor> CWallet::DescriptorsForScript(const CScript& script) const
{
    std::vector<WalletDescriptor> out;
    for (ScriptPubKeyMan* manager : ScriptPubKeyMansForScript(script)) {
        if (const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)}) {
            out.push_back(desc_spkm->CopyWalletDescriptor());
        }
    }
    return out;
}

std::optional<CKey> CWallet::GetKey(const CKeyID& key_id) const
{
    assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    for (ScriptPubKeyMan* manager : AllScriptPubKeyMans()) {
        const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
        assert(desc_spkm);
        if (auto key{desc_spkm->LockAndGetKey(key_id)}) return key;
    }
    return std::nullopt;
}

std::set<ExtPubKey> CWallet::GetActiveHDPubKeys() const
{
    assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    std::set<ExtPubKey> xpubs;
    for (ScriptPubKeyMan* manager : ActiveScriptPubKeyMans()) {
        const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
        assert(desc_spkm);
        const WalletDescriptor wallet_descriptor{desc_spkm->CopyWalletDescriptor()};
        std::set<CPubKey> pubkeys;
        std::set<ExtPubKey> ext_pubs;
        wallet_descriptor.descriptor->CollectRootKeys(pubkeys, ext_pubs);
        xpubs.merge(ext_pubs);
    }
    return xpubs;
}

} // namespace wallet
