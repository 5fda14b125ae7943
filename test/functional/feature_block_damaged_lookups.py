#!/usr/bin/env python3
"""Every reader of a block whose stored copy was changed by one byte, over one chain: a node with -txindex and REST
that left a branch of five blocks in a reorganisation, with one block of its chain and one of the branch it left
damaged alike. The chain's block lies below the blocks a start verifies; the last transaction of each holds a
witness.

- A byte of a transaction outside its witness (an output's amount: its txid changes) and a byte of a witness (its
  txid stays): getblock at every verbosity, REST's block, getrawtransaction through the transaction index (the
  changed transaction and another of the block) and with the block's hash, REST's tx, gettxoutproof with and
  without the block's hash, rescanblockchain, listsinceblock over the branch left and verifychain 4 0 (its log
  line, at each call) each give the text that names the damaged block, its height, its file and -reindex, in its
  own code; none answers success or says the transaction does not exist.
- A byte of the stored header (the copy no longer reads back under the block's hash): getrawtransaction through the
  transaction index and with the block's hash answers -1 "Block not found on disk", and REST's tx 404 "<txid>: Block
  not found on disk", never the transaction with the hash of a block the node does not have, nor that no such
  transaction exists; rescanblockchain names the block, its height, its file and -reindex as for a damaged copy;
  the other readers keep their texts for a block that does not read back.

The node runs on through all of it, at its tip."""

import os

from framework.damaged_chain import BLOCKS, DamagedChainTestCase
from framework.rpc import PathClient, RPCError
from framework.test_framework import main
from framework.util import unreadable_block_text, wait_until

DAMAGED = BLOCKS - 10  # on the chain, below the blocks a start verifies
FORK = BLOCKS - 5      # the reorganisation leaves the blocks above it
LEFT = BLOCKS - 2      # on the branch left
INDEX_ARGS = ["-txindex", "-rest"]
CORRUPTED = "Rescan failed. Potentially corrupted data files."
NOT_FOUND = "Block not found on disk"
CANNOT_READ = "Can't read block from disk"


class DamagedBlockLookupsTest(DamagedChainTestCase):
    def answer(self, call):
        """(code, message) of a call's error, or ("answered", its result)."""
        try:
            return "answered", call()
        except RPCError as e:
            return e.error["code"], e.error["message"]

    def amount_offset(self, height):
        """Where, in the block at height, a middle byte of the amount of its last transaction's first output lies:
        outside the witness, so that the transaction's txid changes with it."""
        tx = self.txs[height][-1]
        raw = self.raw[height]
        tx_at = raw.find(bytes.fromhex(tx["hex"]))
        self.assertGreater(tx_at, 0)
        script = bytes.fromhex(tx["vout"][0]["scriptPubKey"]["hex"])
        script_at = raw.find(bytes([len(script)]) + script, tx_at)
        self.assertGreater(script_at, tx_at)
        return script_at - 8 + 3

    def left_a_branch(self):
        """A stopped copy of the source with a transaction index that left the blocks above FORK for a longer branch
        of its own; the tip of that branch."""
        base = self.copy("base", extra_args=INDEX_ARGS)
        base.start()
        rpc = self.rpc_of(base)
        wait_until(lambda: rpc.call("getindexinfo")["txindex"]["synced"], timeout=120, what="the transaction index")
        rpc.call("invalidateblock", self.hashes[FORK + 1])
        alice = PathClient(rpc, "/wallet/alice")
        rpc.call("generatetoaddress", BLOCKS - FORK + 1, alice.call("getnewaddress"))
        rpc.call("reconsiderblock", self.hashes[FORK + 1])
        tip = rpc.call("getbestblockhash")
        self.assertEqual(rpc.call("getblockcount"), BLOCKS + 1)
        self.assertIn({"height": BLOCKS, "hash": self.hashes[BLOCKS], "branchlen": BLOCKS - FORK,
                       "status": "valid-fork"}, rpc.call("getchaintips"))
        wait_until(lambda: rpc.call("getindexinfo")["txindex"] == {"synced": True, "best_block_height": BLOCKS + 1},
                   timeout=120, what="the transaction index at the tip")
        self.settled_state_of(rpc, tip)
        rpc.close()
        self.assertEqual(base.stop(), 0)
        return base, tip

    def readers(self, node, rpc):
        """Each reader of the damaged blocks, by name, with what it answers now."""
        block = self.hashes[DAMAGED]
        changed = self.txs[DAMAGED][-1]["txid"]
        other = self.txs[DAMAGED][0]["txid"]
        alice = PathClient(rpc, "/wallet/alice")
        calls = {
            **{f"getblock {v}": lambda v=v: rpc.call("getblock", block, v) for v in range(4)},
            **{f"getrawtransaction {name} {v}": lambda t=t, v=v: rpc.call("getrawtransaction", t, v)
               for name, t in (("changed", changed), ("other", other)) for v in (0, 1)},
            **{f"getrawtransaction with the block {v}": lambda v=v: rpc.call("getrawtransaction", changed, v, block)
               for v in (0, 1, 2)},
            "gettxoutproof with the block": lambda: rpc.call("gettxoutproof", [changed], block),
            "gettxoutproof": lambda: rpc.call("gettxoutproof", [changed]),
            "listsinceblock over the branch left": lambda: alice.call("listsinceblock", self.hashes[BLOCKS]),
            "rescanblockchain": lambda: alice.call("rescanblockchain", 0),
        }
        answers = {name: self.answer(call) for name, call in calls.items()}
        for path in (f"block/{block}.bin", f"block/{block}.hex", f"block/{block}.json",
                     f"block/notxdetails/{block}.json", f"tx/{changed}.json", f"tx/{changed}.hex", f"tx/{other}.hex"):
            status, body = self.rest(node, f"/rest/{path}")
            answers[f"REST {path}"] = status, body.decode()
        return answers

    def verifychain_lines(self, node, rpc, line):
        """verifychain 4 0, twice: it finds the chain damaged, and logs the line at each call."""
        since = len(node.read_debug_log())
        self.assertEqual([rpc.call("verifychain", 4, 0) for _ in range(2)], [False, False])
        return node.read_debug_log()[since:].count(line)

    def test_every_reader_answers_for_the_block_it_could_not_read(self):
        base, tip = self.left_a_branch()
        block = self.hashes[DAMAGED]
        changed = self.txs[DAMAGED][-1]["txid"]
        other = self.txs[DAMAGED][0]["txid"]
        damages = {
            "a byte outside the witness": self.amount_offset,
            "a byte of a witness": self.witness_offset,
            "a byte of the header": lambda height: 40,
        }
        for damage, offset_in in damages.items():
            with self.subTest(damage=damage):
                node = self.copy(damage.replace(" ", "_"), source=base, extra_args=INDEX_ARGS)
                paths = {}
                for height in (DAMAGED, LEFT):
                    name, block_at = self.where[height]
                    self.flip(node, name, block_at + offset_in(height))
                    paths[height] = os.path.join(self.blocks_dir(node), name)
                since = len(node.read_debug_log())
                node.start()
                rpc = self.rpc_of(node, since=since)
                text, left_text = (unreadable_block_text(self.hashes[h], h, paths[h])[len("Error: "):-1]
                                   for h in (DAMAGED, LEFT))
                verify_line = f"Verification error: ReadBlock failed at {DAMAGED}, hash={block}"
                if damage != "a byte of the header":
                    expected = {
                        **{f"getblock {v}": (-1, text) for v in range(4)},
                        **{f"getrawtransaction {name} {v}": (-1, text) for name in ("changed", "other")
                           for v in (0, 1)},
                        **{f"getrawtransaction with the block {v}": (-1, text) for v in (0, 1, 2)},
                        "gettxoutproof with the block": (-32603, text),
                        "gettxoutproof": (-32603, text),
                        "listsinceblock over the branch left": (-32603, left_text),
                        "rescanblockchain": (-1, f"{CORRUPTED} {text}"),
                        **{f"REST block/{path}": (404, f"{text}\r\n")
                           for path in (f"{block}.bin", f"{block}.hex", f"{block}.json", f"notxdetails/{block}.json")},
                        **{f"REST tx/{path}": (404, f"{text}\r\n")
                           for path in (f"{changed}.json", f"{changed}.hex", f"{other}.hex")},
                    }
                    verify_line += f": {text}"
                else:
                    expected = {
                        **{f"getblock {v}": (-1, NOT_FOUND) for v in range(4)},
                        **{f"getrawtransaction {name} {v}": (-1, NOT_FOUND) for name in ("changed", "other")
                           for v in (0, 1)},
                        **{f"getrawtransaction with the block {v}": (-1, NOT_FOUND) for v in (0, 1, 2)},
                        "gettxoutproof with the block": (-32603, CANNOT_READ),
                        "gettxoutproof": (-32603, CANNOT_READ),
                        "listsinceblock over the branch left": (-32603, CANNOT_READ),
                        # The wallet's scan names the record that is not the block as a damaged copy.
                        "rescanblockchain": (-1, f"{CORRUPTED} {text}"),
                        **{f"REST block/{path}": (404, f"{block} not found\r\n")
                           for path in (f"{block}.bin", f"{block}.hex", f"{block}.json", f"notxdetails/{block}.json")},
                        # Never the text of a transaction the node does not know.
                        **{f"REST tx/{path}": (404, f"{path.split('.')[0]}: {NOT_FOUND}\r\n")
                           for path in (f"{changed}.json", f"{changed}.hex", f"{other}.hex")},
                    }
                self.assertEqual(self.readers(node, rpc), expected)
                self.assertEqual(self.verifychain_lines(node, rpc, verify_line), 2)
                # Nothing stopped the node, or moved its tip.
                self.assertEqual(rpc.call("getbestblockhash"), tip)
                self.assertIsNone(node.process.poll())
                rpc.close()
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
