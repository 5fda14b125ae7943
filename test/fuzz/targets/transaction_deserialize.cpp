// Transactions as peers and clients send them: the witness and the legacy form. What parses re-serializes to the
// bytes it was read from (both forms are canonical), and the derived values and context-free checks never fail
// badly on it.

#include <fuzz.h>

#include <consensus/tx_check.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <primitives/transaction.h>
#include <streams.h>

#include <algorithm>
#include <cassert>
#include <ios>

FUZZ_TARGET(transaction_deserialize)
{
    for (const TxParams& params : {TX_PARAMS_WITNESS, TX_PARAMS_NO_WITNESS}) {
        SpanReader reader{buffer};
        CMutableTransaction mtx;
        if (!fuzz::TryDeserialize(reader, params(mtx))) continue;
        const auto consumed = buffer.first(buffer.size() - reader.size());
        DataStream out;
        out << params(mtx);
        assert(std::ranges::equal(std::as_bytes(consumed), std::span{out}));

        const CTransaction tx{mtx};
        (void)tx.GetWtxid();
        (void)GetTransactionWeight(tx);
        TxValidationState state;
        (void)CheckTransactionBasics(tx, state);
        if (!params.with_witness) assert(!tx.HasWitness());
    }
    CMutableTransaction decoded;
    (void)DecodeTxBytes(decoded, buffer, /*try_no_witness=*/true, /*try_witness=*/true);
}
