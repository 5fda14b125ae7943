#!/usr/bin/env python3
"""A take-in cut short by a stop or a kill loses no block. A new data directory is given a blocks directory of
3,000 blocks in many small block files (-fastprune), and its starts are stopped (RPC "stop") and killed (SIGKILL) at
several moments of the take-in, each with a generatetoaddress waiting for the held block writes: on a stop it
answers that the block was not accepted, and no block of it is ever written. The next start that runs to its end
holds all 3,000 blocks; after more blocks are mined a -reindex finds every one, none written over."""

import glob
import os
import re
import shutil
import threading

from framework.readme import doc_section, flat, table_row
from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

BLOCKS = 3000
ARGS = ["-fastprune", "-checkblockindex=1"]
TAKING_IN = re.compile(r"Taking in block file blk(\d{5})\.dat from byte \d+")
INTERRUPTED = re.compile(r"Took in (\d+) blocks stored past the block index's records, from blk(\d{5})\.dat to "
                         r"blk(\d{5})\.dat; interrupted, the rest is taken in at the next start")
TOOK_IN = "Took in "
START_TIMEOUT = 240  # a start on a loaded machine (the sanitizer build, a busy CI) may take long
NOT_ACCEPTED = (-32603, "ProcessNewBlock, block not accepted")
WAITING_US = 300_000  # in flight this long (microseconds), a generatetoaddress without a template waits before it

# Each start of the sequence: what ends it ("stop" through RPC, or "kill") while its take-in is held
# (-test=pause_takein=<n>) in the n-th block file that start reads, after the file's first block record. The kills come between the
# stops, so that a start after a stop is killed too and a start after a kill is stopped.
MOMENTS = (
    ("stop", 1),
    ("kill", 2),
    ("stop", 3),
    ("kill", 1),
    ("kill", 3),
    ("stop", 2),
)
PAUSED = re.compile(r"Test: the take-in pauses in blk(\d{5})\.dat after its first block record until the node stops "
                    r"or the process is killed")


class GenerateInFlight:
    """A generatetoaddress of one block sent on its own connection, answered (or cut off) in a thread."""

    def __init__(self, node, address):
        self.rpc = node_rpc(node)
        self.rpc.timeout = START_TIMEOUT
        self.answer = None
        self.thread = threading.Thread(target=self.run, args=(address,), daemon=True)
        self.thread.start()

    def run(self, address):
        try:
            self.answer = ("result", self.rpc.call("generatetoaddress", 1, address))
        except RPCError as e:
            error = e.error
            self.answer = ("error", (error["code"], error["message"]) if isinstance(error, dict) else error)
        except OSError as e:
            self.answer = ("gone", repr(e))
        finally:
            self.rpc.close()

    def wait(self):
        self.thread.join(timeout=START_TIMEOUT)
        return self.answer


class TakeInInterruptedTest(OrrindelTestCase):
    def build_blocks_dir(self):
        """A blocks directory (block and undo files, key) of BLOCKS blocks, without the block index."""
        node = self.add_node(ARGS)
        node.start()
        rpc = self.rpc_of(node)
        address = MiniWallet(None).address
        for _ in range(BLOCKS // 500):
            rpc.call("generatetoaddress", 500, address)
        tip = rpc.call("getbestblockhash")
        rpc.close()
        self.assertEqual(node.stop(), 0)
        blocks = os.path.join(self.tmpdir, "template", "blocks")
        shutil.copytree(os.path.join(node.chain_dir, "blocks"), blocks, ignore=shutil.ignore_patterns("index"))
        self.assertGreaterEqual(len(glob.glob(os.path.join(blocks, "blk*.dat"))), 12)
        return blocks, tip

    def new_node(self, blocks):
        datadir = os.path.join(self.tmpdir, "takein")
        shutil.copytree(blocks, os.path.join(datadir, "regtest", "blocks"))
        return self.add_node(ARGS, datadir=datadir)

    def log_of_start(self, node, since):
        return node.read_debug_log()[since:]

    def start(self, node, args=()):
        """Starts the node; (the log length before it, an RPC client once it answers)."""
        since = len(node.read_debug_log())
        node.start(list(args))
        node.wait_started(since=since, timeout=START_TIMEOUT)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return since, rpc

    def generate_waits(self, node, rpc, sent):
        """Whether the generatetoaddress waits: its template is made (the nonce search then takes no time on
        regtest) and it is still in flight, or it has been in flight for a while without one."""
        active = [c for c in rpc.call("getrpcinfo")["active_commands"] if c["method"] == "generatetoaddress"]
        if not active:
            return False
        return "CreateNewBlock()" in node.read_debug_log()[sent:] or active[0]["duration"] >= WAITING_US

    def interrupt_at(self, node, how, nth_file, address):
        """Starts the node, sends a generatetoaddress once RPC answers, and stops or kills it while the take-in is
        held in its nth_file-th block file, after the file's first block record. The log of that start."""
        since, rpc = self.start(node, [f"-test=pause_takein={nth_file}"])
        sent = len(node.read_debug_log())
        generate = GenerateInFlight(node, address)
        wait_until(lambda: self.generate_waits(node, rpc, sent), timeout=START_TIMEOUT, interval=0.005,
                   what="the generatetoaddress waiting")
        wait_until(lambda: PAUSED.search(self.log_of_start(node, since)) or TOOK_IN in self.log_of_start(node, since),
                   timeout=START_TIMEOUT, interval=0.005, what=f"the take-in held at its file {nth_file}")
        log = self.log_of_start(node, since)
        self.assertFalse(TOOK_IN in log, "the take-in ended before its file " + str(nth_file))
        # Held at the file the take-in opened as its nth_file-th.
        self.assertEqual(PAUSED.search(log).group(1), TAKING_IN.findall(log)[nth_file - 1])
        if how == "kill":
            node.kill()
            self.assertEqual(generate.wait()[0], "gone")
        else:
            rpc.call("stop")
            node.process.wait(timeout=START_TIMEOUT)
            self.assertEqual(node.stop(), 0)
            log = self.log_of_start(node, since)
            self.assertTrue(INTERRUPTED.search(log), "the take-in was not interrupted: "
                            + "; ".join(l[21:] for l in log.splitlines() if TOOK_IN in l))
            self.assertEqual(generate.wait(), ("error", NOT_ACCEPTED))
            taken, first, last = INTERRUPTED.search(log).groups()
            read = [int(n) for n in TAKING_IN.findall(log)]
            # The line names the first file read and the one the take-in stopped in; the page on damaged files
            # gives it, and where the next start reads on.
            self.assertEqual((int(first), int(last)), (read[0], read[-1]), read)
            line = re.sub(r"blk\d{5}\.dat", "blkNNNNN.dat", INTERRUPTED.search(log).group(0).replace(taken, "N", 1))
            page = doc_section("damaged-files.md", "Blocks stored past the block index")
            self.assertIn("the rest is taken in then", table_row(page, "The log says", f'"{line}"')["What to do"])
            self.assertIn("A stop or a kill during the take-in loses none of the blocks: the next start reads on from "
                          "the last position the block index stored, which may be the start of the file", flat(page))
        rpc.close()
        return log

    def test_stops_and_kills_during_the_take_in_lose_no_block(self):
        blocks, tip = self.build_blocks_dir()
        node = self.new_node(blocks)
        address = MiniWallet(None).address
        for how, nth_file in MOMENTS:
            with self.subTest(moment=(how, nth_file)):
                try:
                    self.interrupt_at(node, how, nth_file, address)
                finally:
                    node.kill()  # after a failed case: the next one starts the node again

        # A start left alone runs the take-in to its end and has the whole chain.
        since, rpc = self.start(node)
        node.wait_for_log("initload thread exit", since=since, timeout=300)
        log = self.log_of_start(node, since)
        self.assertFalse(INTERRUPTED.search(log))
        self.assertEqual(rpc.call("getblockcount"), BLOCKS)
        self.assertEqual(rpc.call("getbestblockhash"), tip)
        # No block that a generatetoaddress of an interrupted start made was written: the chain has no other tip.
        self.assertEqual([t["status"] for t in rpc.call("getchaintips")], ["active"])

        mined = rpc.call("generatetoaddress", 3, address)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        since, rpc = self.start(node, ["-reindex"])
        node.wait_for_log("Reindexing finished", since=since, timeout=300)
        wait_until(lambda: rpc.call("getblockcount") == BLOCKS + 3, timeout=300, what="the reindexed chain")
        self.assertEqual(rpc.call("getbestblockhash"), mined[-1])
        self.assertEqual([t["status"] for t in rpc.call("getchaintips")], ["active"])
        rpc.close()
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
