// The hold of a wallet's stored best block while a scan of the chain has blocks left to read: one state, one
// transition function, and the write that carries a transition into the wallet file.

#ifndef ORRINDEL_WALLET_SCAN_HOLD_H
#define ORRINDEL_WALLET_SCAN_HOLD_H

#include <cstdint>
#include <functional>
#include <string>

struct CBlockLocator;

namespace wallet {

class WalletBatch;
struct ScanHoldStep;

/**
 * The next load of a wallet scans the chain from the best block its file names. While a scan has blocks left to read,
 * the stored best block must therefore stay below the first of them: a kill or a stop would otherwise leave them
 * unscanned for good. The hold is that limit, given as the height of the first block the next load must scan. The
 * file holds it as the best block below that height (an empty locator below height 0) together with the
 * "scanhold" record naming that block, so that the next load scans from there whatever the wallet's birth time; a
 * best block stored without the record, or with a record naming another block (an older build wrote it), is no hold.
 *
 * A value: Step() says what an event does to the hold and what to write, ApplyScanHoldStep() writes it. The wallet
 * keeps its hold under its wallet lock; the type itself is not thread-safe.
 */
class ScanHold
{
public:
    enum class State : uint8_t {
        //! No hold: the stored best block follows the last processed block.
        NONE,
        //! Held below the height in memory, not yet in the file: an import before its first record is written. No
        //! best block is written; the hold goes into the file with that record (STORE).
        HELD,
        //! Held below the height, and in the file: the scan moves it up as its records get complete (PROGRESS), and
        //! it ends once the scan has read to the end (FINISH).
        STORED,
        //! Held below the height for the rest of the run, in the file as far as it could be written: a scan stopped
        //! before its end (CUT). No later best block is written; a new scan from lower down lowers it.
        KEPT,
    };

    enum class Event : uint8_t {
        //! A scan is to read from the height: before any record that needs it is written.
        HOLD,
        //! The load found the file's best block to be a hold, below the height; its catch-up reads from there.
        LOADED,
        //! The hold goes into the file, before the records of the scan's import.
        STORE,
        //! The scan's records are complete below the height.
        PROGRESS,
        //! The scan read to the end, the user stopped it, or an import scans nothing: the hold ends.
        FINISH,
        //! The scan stopped before its end: its records lack the block at the height (and maybe later ones).
        CUT,
        //! The wallet stores its last processed block, as it does for the chain's events.
        PERSIST,
    };

    enum class Write : uint8_t {
        NOTHING,
        //! The best block below the write's height, with the hold's record.
        HOLD,
        //! The best block below the write's height, without the record: the progress of a scan without a hold.
        PROGRESS,
        //! The last processed block, without the record; then the record dropped when it may be in the file.
        BEST_BLOCK,
    };

    //! The hold of a wallet just loaded, whose file holds a hold's record (stale or not) when record_in_file.
    static ScanHold AtLoad(bool record_in_file);

    ScanHold() = default;

    State state() const { return m_state; }
    //! The first block the next load must scan; 0 for NONE.
    int32_t height() const { return m_height; }
    //! The file may hold a hold's record, one that names the stored best block or a stale one: the next best block
    //! stored without a hold drops it.
    bool RecordMayBeInFile() const { return m_record_may_be_in_file; }

    /** What the event does, height being the event's block height (unused by STORE, FINISH and PERSIST). */
    ScanHoldStep Step(Event event, int32_t height) const;

    /** "none", "held below height N", ... for logs and test messages. */
    std::string ToString() const;

    friend bool operator==(const ScanHold&, const ScanHold&) = default;

private:
    ScanHold(State state, int32_t height, bool record_may_be_in_file)
        : m_state{state}, m_height{state == State::NONE ? 0 : height}, m_record_may_be_in_file{record_may_be_in_file}
    {
    }

    State m_state{State::NONE};
    int32_t m_height{0};
    bool m_record_may_be_in_file{false};
};

/** What an event does: the hold once its write succeeded (or when there is none), the write, and the hold that
 *  stays when the write fails. */
struct ScanHoldStep {
    ScanHold next;
    ScanHold::Write write{ScanHold::Write::NOTHING};
    //! HOLD and PROGRESS: the best block written is the one below this height.
    int32_t write_height{0};
    ScanHold if_not_written;
};

/** The locator of the block at a height on the chain a write follows; empty when the chain has none there. */
using LocatorAtHeight = std::function<CBlockLocator(int32_t height)>;

/**
 * Writes the step's records with the batch: for HOLD and PROGRESS the locator at the height below write_height
 * (an empty one below height 0; a HOLD whose chain has no block there writes the empty one, more scanning and never
 * less, a PROGRESS writes nothing), for BEST_BLOCK processed_block (nothing when it is empty), followed by the drop
 * of the hold's record when the hold before the step may have one in the file. Inside the batch's transaction the
 * writes count once it commits. True when every record was written (or there was none to write).
 */
bool ApplyScanHoldStep(WalletBatch& batch, const ScanHold& before, const ScanHoldStep& step,
                       const LocatorAtHeight& locator_at, const CBlockLocator& processed_block);

} // namespace wallet

#endif // ORRINDEL_WALLET_SCAN_HOLD_H
