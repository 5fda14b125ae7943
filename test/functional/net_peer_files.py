#!/usr/bin/env python3
"""The address and ban files across restarts: peers.dat and banlist.json are written by a clean stop and read by
the next start, and a damaged peers.dat stops start-up with its message; a peers.dat or banlist.json that is there
and that the node cannot open stops it with "Cannot open <path>: <the system's reason>", the file kept as it was,
never taken for a missing one and written anew. While the node runs peers.dat is written once every 15 minutes (the scheduler's clock moved
on, the writes counted as the file system reports them)."""

import ctypes
import errno
import json
import os
import struct

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.unprivileged import Unprivileged

IN_MOVED_FROM = 0x40
IN_MOVED_TO = 0x80


class RenamesInto:
    """Counts the files renamed into a directory (how the node puts a rewritten record file in place), through the
    kernel's file notifications. Both halves of each rename are watched: the kernel merges an event into an equal one
    still queued before it, and two renames onto one name would otherwise read as one."""

    def __init__(self, directory):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if self.libc.inotify_add_watch(self.fd, os.fsencode(directory), IN_MOVED_FROM | IN_MOVED_TO) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.names = []

    def collect(self):
        """The names renamed in since the last call."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            pos = 0
            while pos < len(data):
                _wd, mask, _cookie, length = struct.unpack_from("iIII", data, pos)
                pos += 16
                if mask & IN_MOVED_TO:
                    self.names.append(data[pos:pos + length].rstrip(b"\0").decode())
                pos += length
        names, self.names = self.names, []
        return names

    def close(self):
        os.close(self.fd)


class PeerFilesTest(OrrindelTestCase):
    def test_files_survive_a_restart(self):
        node = self.add_node()
        node.start()
        node.wait_for_log("Done loading")
        node.stop()
        peers = os.path.join(node.chain_dir, "peers.dat")
        banlist = os.path.join(node.chain_dir, "banlist.json")
        with open(peers, "rb") as f:
            self.assertEqual(f.read(6), bytes.fromhex("fce71ec70424"))  # regtest magic, format 4, compat 36
        self.assertFalse(os.path.exists(peers + ".new"))
        with open(banlist) as f:
            self.assertEqual(json.load(f)["banned_nets"], [])

        node.start(["-debug=net"])
        node.wait_for_log("Loaded 0 addresses from peers.dat")
        node.wait_for_log("Loaded 0 banned node addresses/subnets")
        node.stop()

    def test_the_address_book_is_written_once_every_fifteen_minutes(self):
        node = self.add_node()
        node.start()
        node.wait_started()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        renames = RenamesInto(node.chain_dir)
        self.addCleanup(renames.close)
        # The command answers once the tasks it made due have run.
        for written in range(1, 3):
            rpc.call("mockscheduler", 900)
            self.assertEqual(renames.collect().count("peers.dat"), 1, f"15-minute period {written}")
        rpc.call("mockscheduler", 899)
        self.assertEqual(renames.collect().count("peers.dat"), 0)
        self.assertEqual(node.stop(), 0)
        self.assertEqual(renames.collect().count("peers.dat"), 1)  # the last write, at shutdown

    def test_damaged_peers_file_stops_start_up(self):
        node = self.add_node()
        node.start()
        node.wait_for_log("Done loading")
        node.stop()
        peers = os.path.join(node.chain_dir, "peers.dat")
        # One byte of the bucket key, which follows the magic, the format and the compat byte.
        with open(peers, "r+b") as f:
            f.seek(10)
            byte = f.read(1)
            f.seek(10)
            f.write(bytes([byte[0] ^ 0xff]))
        with open(peers, "rb") as f:
            damaged = f.read()
        status, _, err = node.run_once()
        self.assertEqual(status, 1)
        self.assertIn("Error: Invalid or corrupt peers.dat (Checksum mismatch, data corrupted)", err)
        self.assertFalse(os.path.exists(node.pid_file_path))
        with open(peers, "rb") as f:
            self.assertEqual(f.read(), damaged)

    def test_a_record_file_that_cannot_be_opened_stops_start_up_and_is_kept(self):
        """A peers.dat or banlist.json whose mode forbids the node to read it (a data directory copied by another
        user, a chmod) is not a missing file: the start ends with the path and the reason, the file is not written
        anew, and the addresses and bans are there at the start once the mode is mended."""
        node = self.add_node()
        Unprivileged(self).run(node)
        rpc = self.start_rpc(node)
        self.assertEqual(rpc.call("addpeeraddress", "1.2.3.4", 8333), {"success": True})
        rpc.call("setban", "5.6.7.8", "add")
        rpc.close()
        self.assertEqual(node.stop(), 0)
        for name in ("peers.dat", "banlist.json"):
            with self.subTest(file=name):
                path = os.path.join(node.chain_dir, name)
                with open(path, "rb") as f:
                    stored = f.read()
                mode = os.stat(path).st_mode & 0o7777
                os.chmod(path, 0)
                since = len(node.read_debug_log())
                status, _, err = node.run_once()
                self.assertEqual((status, err), (1, f"Error: Cannot open {path}: {os.strerror(errno.EACCES)} "
                                                    f"({errno.EACCES})\n"))
                log = node.read_debug_log()[since:]
                self.assertNotIn("Creating peers.dat", log)
                self.assertNotIn("Recreating the banlist", log)
                self.assertEqual(os.stat(path).st_mode & 0o7777, 0)
                os.chmod(path, mode)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), stored)
                rpc = self.start_rpc(node)
                self.assertEqual([a["address"] for a in rpc.call("getnodeaddresses", 0)], ["1.2.3.4"])
                self.assertEqual([b["address"] for b in rpc.call("listbanned")], ["5.6.7.8/32"])
                rpc.close()
                self.assertEqual(node.stop(), 0)

if __name__ == "__main__":
    main()
