// The hold of a wallet's stored best block while a scan of the chain has blocks left to read: one state, one
// transition function, and the write that carries a transition into the wallet file.

#ifndef ORRINDEL_WALLET_SCAN_HOLD_H
#define ORRINDEL_WALLET_SCAN_HOLD_H

#include <uint256.h>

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
 * A hold the load finds is the chain's to carry out: the wallet's block handler scans every block from it in full,
 * whatever the wallet's birth time, until it reaches a block no older than that time (less the handler's margin),
 * from which on it scans every block anyway. A load while the node's chain is still below the held block (a
 * rebuilding start, or a load during one) first waits for the node to connect that block: the blocks up to it were
 * scanned, and no best block is written meanwhile.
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
        //! before its end (CUT), or one begun while the chain's hold stood (WAITING, FOLLOWING). No later best block
        //! is written; a new scan from lower down lowers it. The block handler scans every block in full meanwhile,
        //! so that the blocks the node connects from here on (a rebuild's) are not left to the next load as well.
        KEPT,
        //! Held in the file below the block the record names, which the node's chain has not reached (AWAIT): the
        //! blocks up to it were scanned. The block handler skips blocks by the birth time as without a hold and no
        //! best block is written, until the node connects that block (REACHED), or a block no older than the birth
        //! time from which on every block is scanned (CAUGHT_UP). The height is unknown: height() is 0.
        WAITING,
        //! Held below the height, in the file, with no scan of the wallet's own reading the chain: the load's
        //! catch-up (LOADED) and then the block handler scan every block from it in full, moving it up with the
        //! last processed block as they store it (PROGRESS, PERSIST), until the handler or the catch-up reaches a
        //! block no older than the birth time (CAUGHT_UP). The end of a scan's reservation does not end it.
        FOLLOWING,
    };

    enum class Event : uint8_t {
        //! A scan is to read from the height: before any record that needs it is written.
        HOLD,
        //! The load found the file's best block to be a hold, below the height, on the node's chain: its catch-up
        //! reads from there, and the block handler goes on from where it ends.
        LOADED,
        //! The load found the file's best block to be a hold on a block (the event's) that the node's chain has not
        //! reached.
        AWAIT,
        //! The node connected the event's block, at the height below the event's.
        REACHED,
        //! The block handler, or the load's catch-up, stored a block no older than the wallet's birth time less the
        //! handler's margin: from there on every block is scanned in full anyway.
        CAUGHT_UP,
        //! The hold goes into the file, before the records of the scan's import.
        STORE,
        //! The scan's records are complete below the height.
        PROGRESS,
        //! The scan read to the end, the user stopped it, or an import scans nothing: the hold ends.
        FINISH,
        //! The scan stopped before its end: its records lack the block at the height (and maybe later ones).
        CUT,
        //! The wallet stores its last processed block, as it does for the chain's events; the height is the one
        //! after that block.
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
    //! The first block the next load must scan; 0 for NONE and WAITING.
    int32_t height() const { return m_height; }
    //! WAITING: the block the record names; null otherwise.
    const uint256& awaited_block() const { return m_awaited; }
    //! Whether the block handler scans every block in full, whatever the wallet's birth time.
    bool ScansEveryBlock() const { return m_state == State::FOLLOWING || m_state == State::KEPT; }
    //! The file may hold a hold's record, one that names the stored best block or a stale one: the next best block
    //! stored without a hold drops it.
    bool RecordMayBeInFile() const { return m_record_may_be_in_file; }

    /** What the event does, height being the event's block height (unused by STORE, FINISH, AWAIT and CAUGHT_UP),
     *  block the block of AWAIT and REACHED (unused by the others). */
    ScanHoldStep Step(Event event, int32_t height, const uint256& block = uint256{}) const;

    /** "none", "held below height N", ... for logs and test messages. */
    std::string ToString() const;

    friend bool operator==(const ScanHold&, const ScanHold&) = default;

private:
    ScanHold(State state, int32_t height, bool record_may_be_in_file, const uint256& awaited = uint256{})
        : m_state{state},
          m_height{state == State::NONE || state == State::WAITING ? 0 : height},
          m_record_may_be_in_file{record_may_be_in_file},
          m_awaited{state == State::WAITING ? awaited : uint256{}}
    {
    }

    State m_state{State::NONE};
    int32_t m_height{0};
    bool m_record_may_be_in_file{false};
    uint256 m_awaited;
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
