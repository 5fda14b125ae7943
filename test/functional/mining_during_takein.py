#!/usr/bin/env python3
"""A block mined while the start takes in a blocks directory is built on the chain the take-in holds. A new data
directory is given the blocks directory of a long chain in many small block files (-fastprune); while its start
takes them in, generatetoaddress, generateblock, submitblock (of a block built on the last block of that chain) and
getblocktemplate are sent: each waits until the take-in and its activation are done, and what it answers is in the
active chain above them (the template builds on its tip). A stop during the take-in ends the waiting commands with nothing mined."""

import glob
import os
import shutil
import threading

from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import MiniWallet

CHAIN = 3000  # blocks of the chain taken in
ADDRESS = MiniWallet(None).address
TAKING_IN = "Taking in block file"
TAKEN_IN = "Took in "


class Call(threading.Thread):
    """One RPC call on a client of its own, run beside the test; its answer or RPC error afterwards."""

    def __init__(self, node, method, *params):
        super().__init__(daemon=True)
        self.rpc = node_rpc(node)
        self.method, self.params = method, params
        self.result = self.error = None

    def run(self):
        try:
            self.result = self.rpc.call(self.method, *self.params)
        except RPCError as e:
            self.error = e.error
        finally:
            self.rpc.close()

    def answer(self, timeout=120):
        self.join(timeout)
        if self.is_alive():
            raise AssertionError(f"{self.method} did not answer within {timeout}s")
        return self.result, self.error


class MiningDuringTakeInTest(OrrindelTestCase):
    def build_blocks_dir(self):
        """The blocks directory (index left out) of a stopped node's chain of CHAIN blocks, the hex of a block built on
        its tip and not submitted, and the chain's tip hash."""
        node = self.add_node(["-fastprune"])
        node.start()
        rpc = self.rpc_of(node)
        for _ in range(CHAIN // 500):
            rpc.call("generatetoaddress", 500, ADDRESS)
        tip = rpc.call("getbestblockhash")
        next_block = rpc.call("generateblock", ADDRESS, [], False)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        blocks = os.path.join(self.tmpdir, "blocks")
        shutil.copytree(os.path.join(node.chain_dir, "blocks"), blocks, ignore=shutil.ignore_patterns("index"))
        self.assertGreater(len(glob.glob(os.path.join(blocks, "blk*.dat"))), 8)
        return blocks, next_block, tip

    def start_taking_in(self, blocks, name):
        """A new node over a copy of the blocks directory, started with RPC logging; returned once its RPC answers,
        while the take-in still runs."""
        datadir = os.path.join(self.tmpdir, name)
        shutil.copytree(blocks, os.path.join(datadir, "regtest", "blocks"))
        node = self.add_node(["-fastprune", "-debug=rpc"], datadir=datadir)
        node.start()
        node.wait_for_log(TAKING_IN, timeout=120)
        node.wait_started(timeout=120)
        return node

    def came_during_takein(self, node, method):
        """Whether the node logged the call before the take-in's summary line (or logged none: a stop ended it)."""
        log = node.read_debug_log()
        sent = log.find(f"ThreadRPCServer method={method} ")
        self.assertNotEqual(sent, -1, method)
        done = log.find(TAKEN_IN)
        return done == -1 or sent < done

    def during_takein(self, blocks, name, act):
        """Runs act(node) on a new node while it takes in the blocks directory; act answers the method whose call
        must come during the take-in. A loaded machine may finish the take-in first: tried again then, at most
        three times in all. The node, stopped or not."""
        for attempt in range(3):
            node = self.start_taking_in(blocks, f"{name}-{attempt}")
            method = act(node)
            if self.came_during_takein(node, method):
                return node
            node.stop()
        self.fail(f"{method} came after the take-in three times")

    def test_blocks_mined_during_the_takein_extend_its_chain(self):
        blocks, next_block, tip = self.build_blocks_dir()
        cases = (
            ("generatetoaddress", ("generatetoaddress", 3, ADDRESS), lambda answer: answer),
            ("generateblock", ("generateblock", ADDRESS, []), lambda answer: [answer["hash"]]),
            ("submitblock", ("submitblock", next_block["hex"]), lambda answer: [next_block["hash"]]),
            ("getblocktemplate", ("getblocktemplate", {"rules": ["segwit", "blake2b"]}), None),
        )
        for n, (name, call, mined_of) in enumerate(cases):
            with self.subTest(case=name):
                answers = []

                def act(node):
                    command = Call(node, *call)
                    command.start()
                    answers.append(command.answer())
                    return call[0]

                node = self.during_takein(blocks, f"case{n}", act)
                result, error = answers[-1]
                self.assertIsNone(error, name)
                rpc = node_rpc(node)
                self.addCleanup(rpc.close)
                if mined_of is None:
                    # The template is made on the chain taken in.
                    self.assertEqual((result["previousblockhash"], result["height"]), (tip, CHAIN + 1))
                else:
                    if name == "submitblock":
                        self.assertIsNone(result)
                    mined = mined_of(result)
                    # Each block answered is in the active chain, right above the chain taken in.
                    self.assertEqual(rpc.call("getblockheader", mined[0])["previousblockhash"], tip)
                    for height, block in enumerate(mined, start=CHAIN + 1):
                        self.assertEqual(rpc.call("getblockhash", height), block)
                    self.assertEqual(rpc.call("getbestblockhash"), mined[-1])
                rpc.close()
                self.assertEqual(node.stop(), 0)

        with self.subTest(case="a stop during the take-in"):
            waiting = []

            def act(node):
                waiting[:] = [Call(node, "generatetoaddress", 1, ADDRESS), Call(node, "submitblock", next_block["hex"])]
                for command in waiting:
                    command.start()
                for method in ("generatetoaddress", "submitblock"):
                    node.wait_for_log(f"ThreadRPCServer method={method} ")
                rpc = node_rpc(node)
                rpc.call("stop")
                rpc.close()
                answers = [command.answer() for command in waiting]
                self.assertEqual(node.stop(), 0)
                waiting[:] = answers
                return "stop"

            self.during_takein(blocks, "stopped", act)
            self.assertEqual(waiting, [(None, {"code": -32603, "message": "ProcessNewBlock, block not accepted"}),
                                       ("inconclusive", None)])


if __name__ == "__main__":
    main()
