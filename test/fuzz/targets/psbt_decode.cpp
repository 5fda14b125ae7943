// Partially signed transactions as clients, wallet files and external signers hand them in: raw bytes and base64
// text. What decodes from either writes back in canonical order, that encoding decodes to itself (as bytes and as
// base64 text), and every keyless operation (analysis, finalisation, extraction, combination with itself and of two
// halves, output update, dropping UTXOs) runs on it without failing badly.

#include <fuzz.h>

#include <psbt.h>
#include <signing/psbt_exercise.h>
#include <streams.h>

#include <cassert>
#include <ranges>
#include <string>
#include <string_view>

namespace {

DataStream Encode(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return s;
}

/** The round trip and the operations on a PSBT that decoded. */
void CheckDecoded(const PartiallySignedTransaction& psbt)
{
    assert(psbt.tx && psbt.inputs.size() == psbt.tx->vin.size() && psbt.outputs.size() == psbt.tx->vout.size());
    const DataStream first = Encode(psbt);
    PartiallySignedTransaction again;
    std::string error;
    assert(DecodePsbtBytes(again, std::span{reinterpret_cast<const uint8_t*>(first.data()), first.size()}, error));
    const DataStream second = Encode(again);
    assert(std::ranges::equal(first, second));
    // The text clients exchange carries the same PSBT.
    PartiallySignedTransaction from_text;
    assert(DecodePsbtBase64(from_text, EncodePsbtBase64(psbt), error));
    assert(std::ranges::equal(Encode(from_text), first));
    psbt_test::ExercisePsbtOperations(psbt);
}

} // namespace

FUZZ_TARGET(psbt_decode)
{
    PartiallySignedTransaction psbt;
    std::string error;
    if (DecodePsbtBytes(psbt, buffer, error)) {
        CheckDecoded(psbt);
    } else {
        assert(!error.empty());
    }
    PartiallySignedTransaction from_text;
    const std::string_view text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};
    error.clear();
    if (DecodePsbtBase64(from_text, text, error)) {
        CheckDecoded(from_text);
    } else {
        assert(!error.empty());
    }
}
