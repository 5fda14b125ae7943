#include <wallet/scan_hold.h>

#include <chain.h>
#include <textformat.h>
#include <wallet/walletdb.h>

#include <algorithm>

namespace wallet {

ScanHold ScanHold::AtLoad(bool record_in_file)
{
    return ScanHold{State::NONE, 0, record_in_file};
}

ScanHoldStep ScanHold::Step(Event event, int32_t height, const uint256& block) const
{
    const bool record{m_record_may_be_in_file};
    const ScanHoldStep stay{*this, Write::NOTHING, 0, *this};
    const auto to{[&](State state, int32_t at) {
        const ScanHold next{state, at, record};
        return ScanHoldStep{next, Write::NOTHING, 0, next};
    }};
    // The hold the file holds already, the load's: nothing to write.
    const auto loaded{[&](State state, int32_t at, const uint256& awaited) {
        const ScanHold next{state, at, true, awaited};
        return ScanHoldStep{next, Write::NOTHING, 0, next};
    }};
    // The record goes with the write whatever its outcome: a transaction of the caller's may still carry it into
    // the file when it commits.
    const auto write_hold{[&](State state, int32_t at, const ScanHold& if_not_written) {
        return ScanHoldStep{ScanHold{state, at, true}, Write::HOLD, at,
                            ScanHold{if_not_written.m_state, if_not_written.m_height, true}};
    }};
    const auto write_best_block{[&] {
        return ScanHoldStep{ScanHold{State::NONE, 0, false}, Write::BEST_BLOCK, 0, ScanHold{State::NONE, 0, record}};
    }};
    // The chain's hold ends only once the file no longer holds it: a failed write leaves it for the next block.
    const auto end_chain_hold{[&] {
        return ScanHoldStep{ScanHold{State::NONE, 0, false}, Write::BEST_BLOCK, 0, *this};
    }};

    switch (m_state) {
    case State::NONE:
        switch (event) {
        case Event::HOLD: return to(State::HELD, height);
        case Event::LOADED: return loaded(State::FOLLOWING, height, uint256{});
        case Event::AWAIT: return loaded(State::WAITING, 0, block);
        case Event::REACHED: return stay;
        case Event::CAUGHT_UP: return stay;
        case Event::STORE: return stay;
        case Event::PROGRESS: return ScanHoldStep{*this, Write::PROGRESS, height, *this};
        case Event::FINISH: return stay;
        // The file holds a best block at or below the cut already (the scan started from it, or from a later one
        // its progress stored): the hold's record keeps the next load from skipping to the wallet's birth time.
        case Event::CUT: return write_hold(State::KEPT, height, ScanHold{State::KEPT, height, true});
        case Event::PERSIST: return write_best_block();
        }
        break;
    case State::HELD:
        switch (event) {
        case Event::HOLD: return to(State::HELD, std::min(m_height, height));
        // A load comes before any scan; the scan owns its hold, and ends it.
        case Event::LOADED: return stay;
        case Event::AWAIT: return stay;
        case Event::REACHED: return stay;
        case Event::CAUGHT_UP: return stay;
        case Event::STORE: return write_hold(State::STORED, m_height, *this);
        case Event::PROGRESS:
            if (height <= m_height) return stay;
            return write_hold(State::STORED, height, *this);
        case Event::FINISH: return write_best_block();
        // Not in the file yet: the lower of the two, so that nothing the scan did not reach passes for scanned.
        case Event::CUT: {
            const int32_t kept{std::min(m_height, height)};
            return write_hold(State::KEPT, kept, ScanHold{State::KEPT, kept, true});
        }
        case Event::PERSIST: return stay;
        }
        break;
    case State::STORED:
        switch (event) {
        // A scan from lower down holds from there; its hold is not in the file yet.
        case Event::HOLD:
            if (height >= m_height) return stay;
            return to(State::HELD, height);
        case Event::LOADED: return stay;
        case Event::AWAIT: return stay;
        case Event::REACHED: return stay;
        case Event::CAUGHT_UP: return stay;
        case Event::STORE: return stay;
        // Moved up only once the write holds it: a failed write leaves the lower hold, more scanning and never less.
        case Event::PROGRESS:
            if (height <= m_height) return stay;
            return write_hold(State::STORED, height, *this);
        case Event::FINISH: return write_best_block();
        // The file holds the hold at or below the cut: nothing to write, and a full disk that cut the scan cannot
        // undo a write that is not needed.
        case Event::CUT:
            if (height >= m_height) return to(State::KEPT, m_height);
            return write_hold(State::KEPT, height, ScanHold{State::KEPT, height, true});
        case Event::PERSIST: return stay;
        }
        break;
    case State::KEPT:
        switch (event) {
        // The blocks from the kept height on still wait for a scan that reads to the end; a new scan from lower
        // down keeps from there, and its STORE writes it.
        case Event::HOLD: return to(State::KEPT, std::min(m_height, height));
        case Event::LOADED: return stay;
        case Event::AWAIT: return stay;
        case Event::REACHED: return stay;
        case Event::CAUGHT_UP: return stay;
        // Written again, so that an import never stores records that a kill would leave unscanned: after a HOLD
        // from lower down the file holds a higher hold.
        case Event::STORE: return write_hold(State::KEPT, m_height, *this);
        // Kept for the rest of the run: a scan's progress above the kept height says nothing of the blocks from it.
        case Event::PROGRESS: return stay;
        case Event::FINISH: return stay;
        case Event::CUT:
            if (height >= m_height) return stay;
            return write_hold(State::KEPT, height, ScanHold{State::KEPT, height, true});
        case Event::PERSIST: return stay;
        }
        break;
    case State::WAITING:
        switch (event) {
        // A scan begun now reads blocks below the awaited one, and the block handler could not tell its progress
        // from the chain's: kept for the rest of the run from the scan's first block, which its STORE writes, with
        // every later block scanned in full.
        case Event::HOLD: return to(State::KEPT, height);
        case Event::LOADED: return stay;
        case Event::AWAIT: return stay;
        // The file names the block already: from the next one on, every block is scanned.
        case Event::REACHED:
            if (block != m_awaited) return stay;
            return loaded(State::FOLLOWING, height, uint256{});
        // Every block from here on is scanned in full anyway, and those before it up to the awaited one were.
        case Event::CAUGHT_UP: return end_chain_hold();
        case Event::STORE: return stay;
        case Event::PROGRESS: return stay;
        case Event::FINISH: return stay;
        case Event::CUT: return write_hold(State::KEPT, height, ScanHold{State::KEPT, height, true});
        case Event::PERSIST: return stay;
        }
        break;
    case State::FOLLOWING:
        switch (event) {
        // As while WAITING: the handler's progress would pass the new scan's.
        case Event::HOLD: return to(State::KEPT, std::min(m_height, height));
        case Event::LOADED: return stay;
        case Event::AWAIT: return stay;
        case Event::REACHED: return stay;
        case Event::CAUGHT_UP: return end_chain_hold();
        case Event::STORE: return stay;
        // Every block up to the last processed one was scanned in full: the catch-up's progress, or the handler's
        // best block, moves the hold up, the record with it.
        case Event::PROGRESS:
        case Event::PERSIST:
            if (height <= m_height) return stay;
            return write_hold(State::FOLLOWING, height, *this);
        // The end of a reservation, the load's catch-up's included: the block handler goes on.
        case Event::FINISH: return stay;
        case Event::CUT:
            if (height >= m_height) return to(State::KEPT, m_height);
            return write_hold(State::KEPT, height, ScanHold{State::KEPT, height, true});
        }
        break;
    }
    return stay;
}

std::string ScanHold::ToString() const
{
    std::string text;
    switch (m_state) {
    case State::NONE: text = "none"; break;
    case State::HELD: text = textformat::format("held below height %d, not in the file", m_height); break;
    case State::STORED: text = textformat::format("held below height %d", m_height); break;
    case State::KEPT: text = textformat::format("kept below height %d for the rest of the run", m_height); break;
    case State::WAITING:
        text = textformat::format("held until the chain reaches block %s", m_awaited.ToString());
        break;
    case State::FOLLOWING:
        text = textformat::format("held below height %d, the chain's blocks scanned in full", m_height);
        break;
    }
    if (m_record_may_be_in_file) text += " (a record may be in the file)";
    return text;
}

bool ApplyScanHoldStep(WalletBatch& batch, const ScanHold& before, const ScanHoldStep& step,
                       const LocatorAtHeight& locator_at, const CBlockLocator& processed_block)
{
    switch (step.write) {
    case ScanHold::Write::NOTHING:
        return true;
    case ScanHold::Write::HOLD: {
        // Left empty, the locator takes the next load back to the genesis block: more scanning, never less.
        const CBlockLocator locator{step.write_height > 0 ? locator_at(step.write_height - 1) : CBlockLocator{}};
        return batch.StoreHeldBestBlock(locator);
    }
    case ScanHold::Write::PROGRESS: {
        if (step.write_height <= 0) return true;
        const CBlockLocator locator{locator_at(step.write_height - 1)};
        return !locator.IsNull() && batch.StoreBestBlock(locator);
    }
    case ScanHold::Write::BEST_BLOCK:
        if (processed_block.IsNull()) return false;
        // The best block first: a record that outlives it names an older block, and so holds nothing.
        return batch.StoreBestBlock(processed_block) && (!before.RecordMayBeInFile() || batch.DropScanHold());
    }
    return false;
}

} // namespace wallet
