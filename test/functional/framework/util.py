"""Small helpers shared by the node handle and the tests."""

import contextlib
import glob
import hashlib
import os
import shutil
import socket
import stat
import threading
import time


class TestFailure(AssertionError):
    pass


# Ports for the daemons come from below the kernel's ephemeral range (32768 and up on Linux) and below the daemon's
# own default ports (25443 and up): a port the kernel handed out and took back can be given again as the local end
# of any outgoing connection (an RPC client's, a daemon's), and the daemon that was to listen there then fails to
# bind. Each test process claims a slice of its own for its whole life by holding a socket bound to the slice's
# first port, so that tests running side by side never hand out the same port; the slice is searched from one chosen
# by the process id. Ports go in pairs: a node's onion target is its P2P port plus one.
_PORT_LOW, _PORT_HIGH = 12000, 25000
_SLICE = 200
_slice_lock = None
_slice_base = 0
_pairs_given = 0


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _claim_slice():
    global _slice_lock, _slice_base
    count = (_PORT_HIGH - _PORT_LOW) // _SLICE
    first = os.getpid() % count
    for i in range(count):
        base = _PORT_LOW + (first + i) % count * _SLICE
        lock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            lock.bind(("127.0.0.1", base))
        except OSError:
            lock.close()
            continue
        _slice_lock, _slice_base = lock, base
        return
    raise TestFailure("every port slice below the ephemeral range is taken")


def free_port():
    """A TCP port on 127.0.0.1 that nothing is bound to right now, nor the port after it, from this process's own
    slice below the ephemeral range."""
    global _pairs_given
    if _slice_lock is None:
        _claim_slice()
    pairs = _SLICE // 2 - 1  # the pair of the held first port is never handed out
    for _ in range(pairs):
        port = _slice_base + 2 * (1 + _pairs_given % pairs)
        _pairs_given += 1
        if _bindable(port) and _bindable(port + 1):
            return port
    raise TestFailure("no free port left in this process's slice")


def wait_until(predicate, timeout=30.0, interval=0.05, what="condition"):
    """Polls predicate until it is true; raises TestFailure after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def digest_block_files(directory):
    """The block and undo files (blk*.dat, rev*.dat) of a directory and the SHA-256 of each, by name."""
    out = {}
    for path in sorted(glob.glob(os.path.join(directory, "blk*.dat")) + glob.glob(os.path.join(directory, "rev*.dat"))):
        out[os.path.basename(path)] = hashlib.sha256(file_bytes(path)).hexdigest()
    return out


# What a copy of a stopped node's data directory leaves out: the files of that process, not of its data.
STOPPED_NODE_FILES = shutil.ignore_patterns("debug.log", "orrindeld.pid", ".lock", ".cookie", "std*.txt")


def tree_digest(directory):
    """Every file under directory, by path relative to it, and the SHA-256 of each."""
    out = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, directory)] = hashlib.sha256(f.read()).hexdigest()
    return out


def copy_stopped_datadir(source_datadir, datadir):
    """A copy of a stopped node's data directory, to start as another node."""
    shutil.copytree(source_datadir, datadir, ignore=STOPPED_NODE_FILES)


def flip_byte(path, offset, mask=0xFF):
    """Changes the bits of mask in the byte at offset of the file, in place, and reads it back; answers the byte's
    old and new values as stored."""
    with open(path, "r+b") as f:
        f.seek(offset)
        old = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([old ^ mask]))
    with open(path, "rb") as f:
        f.seek(offset)
        new = f.read(1)[0]
    if new != old ^ mask:
        raise TestFailure(f"byte {offset} of {path} reads {new:#x} after its change from {old:#x}")
    return old, new


def unreadable_block_text(block_hash, height, path):
    """What a node says of a block of its chain that no longer reads back from its block file."""
    return (f"Error: Block {block_hash} at height {height} could not be read from {path}: the block file is damaged "
            "or was changed. Restart with -reindex to rebuild the block index from the block files; the blocks from "
            "there on are downloaded again from peers.\n")


def damaged_undo_text(block_hash, height, path):
    """What a node that has not pruned says of a block of its chain whose undo data no longer reads back."""
    return (f"Error: The undo data of block {block_hash} at height {height} in {path} is damaged. Restart with "
            "-reindex to rebuild it from the block files.\n")


def lacking_blocks_text(blocks_dir, chain_dir, what):
    """What a node that was given no -blocksdir says when its block files lack recorded blocks; what names the
    first file and how it lacks them."""
    index, chainstate = os.path.join(chain_dir, "blocks", "index"), os.path.join(chain_dir, "chainstate")
    return (f"Error: The block files in {blocks_dir} lack blocks that the block index in {index} records ({what}). "
            f"To rebuild the block index from the files in that directory, restart with -reindex; to download the "
            f"chain again, remove {index} and {chainstate}.\n")


def wrong_blocks_dir_text(blocks_dir, chain_dir):
    """What a node says when the blocks directory -blocksdir named does not hold the blocks its index records."""
    index, chainstate = os.path.join(chain_dir, "blocks", "index"), os.path.join(chain_dir, "chainstate")
    return (f"Error: The block files in {blocks_dir} do not hold the blocks that the block index in {index} records; "
            f"check -blocksdir. To rebuild the block index from the files in that directory, restart with -reindex; "
            f"to download the chain again, remove {index} and {chainstate}.\n")


def plain_block_files(blocks_dir, prefix):
    """Each file of a stopped node's blocks directory whose name starts with prefix ("blk", "rev"), read through the
    directory's key (xor.dat): file name -> its plain bytes."""
    key = file_bytes(os.path.join(blocks_dir, "xor.dat"))
    return {name: bytes(b ^ key[i % len(key)] for i, b in enumerate(file_bytes(os.path.join(blocks_dir, name))))
            for name in sorted(n for n in os.listdir(blocks_dir) if n.startswith(prefix))}


def locate_block_headers(blocks_dir, headers):
    """Where each of the serialized block headers lies in the block files of a stopped node's blocks directory, read
    through the directory's key (xor.dat): a list of (file name, offset of the header), in the order given."""
    plain = plain_block_files(blocks_dir, "blk")
    where = []
    for header in headers:
        found = [(name, data.find(header)) for name, data in plain.items() if data.find(header) >= 0]
        if len(found) != 1:
            raise TestFailure(f"block header found {len(found)} times in {blocks_dir}")
        where.append(found[0])
    return where


def file_mode(path):
    """The permission bits of the file."""
    return stat.S_IMODE(os.stat(path).st_mode)


def rss_mb(pid):
    """The resident memory of a process, in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


class Repeating:
    """Runs look() every `every` seconds in a thread of its own until stopped; what it raises is kept (the test judges
    it), and ends the thread."""

    def __init__(self, look, every):
        self.look = look
        self.every = every
        self.errors = []
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._run)

    def _run(self):
        while not self.stop_event.is_set():
            began = time.monotonic()
            try:
                self.look()
            except Exception as e:  # the test reports it
                self.errors.append(repr(e))
                return
            self.stop_event.wait(max(0.0, began + self.every - time.monotonic()))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        self.thread.join()


class ThreadClock:
    """The CPU seconds that the thread of the process named `name` (its system name, "v-" and the daemon's own) has
    run, user and system, read from /proc: a clock that advances only while that thread runs, however many others
    the machine runs beside it. Called, it reads the clock; to the system's tick (10 ms)."""

    def __init__(self, pid, name):
        self.path = None
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().strip() == name:
                        self.path = f"/proc/{pid}/task/{tid}/stat"
                        break
            except OSError:
                pass
        if self.path is None:
            raise AssertionError(f"the process {pid} has no thread named {name}")
        self.tick = os.sysconf("SC_CLK_TCK")

    def __call__(self):
        with open(self.path) as f:
            # After the name, which may hold blanks: utime and stime are the 12th and 13th fields.
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / self.tick


def built_with_sanitizer(pid):
    """Whether the running process is the sanitizer build (its address sanitizer runtime is mapped)."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


def lowest_free_fd(pid):
    """The descriptor number the process's next open would take."""
    held = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    return next(fd for fd in range(len(held) + 1) if fd not in held)


@contextlib.contextmanager
def descriptor_limit(pid, limit):
    """The soft limit on open descriptors of the running process pid lowered to limit (prlimit) for the block, the
    hard limit kept: an open fails with "Too many open files" unless a descriptor below limit is free (at
    lowest_free_fd(pid), none is; at 3, only the standard streams' numbers lie below it, and the node's own sockets
    closing at its stop free none). The old limit comes back afterwards while the process runs."""
    import resource
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
    try:
        yield
    finally:
        try:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        except OSError:
            pass  # the process ended meanwhile


def raise_fd_limit(testcase, wanted):
    """Raises the soft limit on open descriptors to wanted (within the hard limit) for the test, which its daemons
    inherit; the old limit comes back at the test's end."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = wanted if hard == resource.RLIM_INFINITY else min(hard, wanted)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        testcase.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
