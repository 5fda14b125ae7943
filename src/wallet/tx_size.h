// The size a transaction will have once it is signed, estimated before signing so that its fee and its weight cap
// can be met: the virtual size of one input spending an output, and the size and weight of a whole unsigned
// transaction. Each estimate is an upper bound, taken from the output descriptor that solves the spent script (its
// largest satisfaction), from a weight the caller gave for the input, or, for ML-DSA outputs no descriptor
// describes, from the ML-DSA key and signature sizes.

#ifndef ORRINDEL_WALLET_TX_SIZE_H
#define ORRINDEL_WALLET_TX_SIZE_H

#include <primitives/transaction.h>
#include <script/script.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class Descriptor;
class SigningProvider;

namespace wallet {

class CWallet;
class CoinControlOptions;

//! The estimated signed size of a transaction; both are -1 when it cannot be estimated.
struct TxSizeEstimate {
    int64_t vsize{-1};  //!< virtual bytes
    int64_t weight{-1}; //!< weight units
};

/** Whether size estimates assume signatures of maximum size: when they cannot be ground short, and also when the
 *  coin control allows watch-only coins or input names one of its external inputs. */
bool EstimatesMaximumSignatures(const std::optional<CTxIn>& input, const CoinControlOptions* coin_control,
                                bool can_grind);

/**
 * The weight of an input spent by the descriptor's largest satisfaction: its outpoint, sequence and signature script
 * at four units per byte, then the witness count and the satisfaction. Signatures are assumed maximal unless they
 * can be ground, and also when the coin control allows watch-only coins or input names one of its external inputs.
 * tx_is_segwit: some input of the transaction has a witness, so a non-witness input still carries an empty witness
 * count. None when the descriptor does not know its satisfaction.
 */
std::optional<int64_t> DescriptorInputWeight(const Descriptor& descriptor, const std::optional<CTxIn>& input,
                                             const CoinControlOptions* coin_control, bool tx_is_segwit,
                                             bool can_grind);

/** The weight of an input spending a single-key or policy ML-DSA script of a known kind, from the kind's key and
 *  signature sizes alone (every policy key counted with its signature); none for any other script. */
std::optional<int64_t> ModernSigInputWeight(const CScript& script);

/** The virtual size of one input spending output: from the descriptor the provider (may be null) lets infer, else
 *  from ModernSigInputWeight; -1 when neither knows. */
int32_t EstimateSignedInputSize(const CTxOut& output, const COutPoint& outpoint, const SigningProvider* provider,
                                bool can_grind, const CoinControlOptions* coin_control);
/** The same with the descriptor already inferred for the output's script (null when there is no provider), for
 *  callers that need it too. */
int32_t EstimateSignedInputSizeByDescriptor(const CTxOut& output, const COutPoint& outpoint,
                                            const Descriptor* descriptor, bool can_grind,
                                            const CoinControlOptions* coin_control);

/** EstimateSignedInputSize with the wallet's solving provider for the output's script. Wallet lock held. */
int32_t EstimateSignedInputSizeInWallet(const CTxOut& output, const CWallet& wallet,
                                        const CoinControlOptions* coin_control);

/** The descriptor of the script as the wallet's key managers and the coin control's caller-supplied solving data
 *  together describe it; null when none can be inferred. Wallet lock held. */
std::unique_ptr<Descriptor> SizeEstimationDescriptor(const CWallet& wallet, const CoinControlOptions* coin_control,
                                                     const CScript& script);

/** Spending the output will put data in the witness. Wallet lock held. */
bool IsSegwitSpend(const CWallet& wallet, const CoinControlOptions* coin_control, const CTxOut& spent_output);

/**
 * The signed size of tx whose inputs spend spent_outputs, one per input in input order. An input weight the coin
 * control holds wins over every estimate. (-1, -1) when some input cannot be estimated, when a given input weight is
 * negative, or when spent_outputs is neither empty nor one per input. Without spent outputs only the transaction's
 * own fields and outputs are counted. Wallet lock held.
 */
TxSizeEstimate EstimateSignedTxSizeFor(const CMutableTransaction& tx, const CWallet& wallet,
                                       const std::vector<CTxOut>& spent_outputs,
                                       const CoinControlOptions* coin_control);

/** EstimateSignedTxSizeFor with each spent output taken from the wallet's record of its transaction, else from the
 *  coin control's external inputs. (-1, -1) when an input names an output neither knows, also an index past the
 *  outputs of a wallet transaction: inputs come from clients. Wallet lock held. */
TxSizeEstimate EstimateSignedTxSize(const CMutableTransaction& tx, const CWallet& wallet,
                                    const CoinControlOptions* coin_control);

} // namespace wallet

#endif // ORRINDEL_WALLET_TX_SIZE_H
