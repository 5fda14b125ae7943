"""A small filesystem of a test's own, to fill until writes fail: a size-limited tmpfs mounted on a directory of the
test's temporary tree. Mounting needs root (CI runs as root); elsewhere the test skips with a message.

    with SmallFilesystem(os.path.join(self.tmpdir, "wallets"), size_mb=64) as fs:
        ...start a node with -walletdir=fs.path...
        fs.fill()            # writes a filler file until the filesystem is full
        ...check the refusals...
        fs.release()         # frees the space again
"""

import errno
import os
import shutil
import subprocess
import unittest

_FILLER = ".filler"
_INODE_FILLERS = ".inode_fillers"


def _can_mount():
    return hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("mount") is not None


class SmallFilesystem:
    def __init__(self, path, size_mb=64, inodes=None):
        """inodes: the most files and directories it holds (tmpfs' nr_inodes); None leaves the system's default."""
        self.path = path
        self.size_mb = size_mb
        self.inodes = inodes
        self._mounted = False

    def __enter__(self):
        if not _can_mount():
            raise unittest.SkipTest("a small filesystem of the test's own needs root to mount a tmpfs")
        os.makedirs(self.path, exist_ok=True)
        options = f"size={self.size_mb}m,mode=0700" + (f",nr_inodes={self.inodes}" if self.inodes else "")
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", self.path],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise unittest.SkipTest(f"cannot mount a tmpfs on {self.path}: {result.stderr.strip()}")
        self._mounted = True
        return self

    def __exit__(self, *exc):
        self.unmount()
        return False

    def unmount(self):
        if not self._mounted:
            return
        # A daemon killed a moment ago may still hold files open there; a lazy unmount lets go once they close.
        subprocess.run(["umount", "-l", self.path], capture_output=True)
        self._mounted = False

    def free_bytes(self):
        st = os.statvfs(self.path)
        return st.f_bavail * st.f_frsize

    def fill(self, leave_bytes=0):
        """Writes the filler until at most leave_bytes stay free (0: until a write fails with ENOSPC)."""
        target = os.path.join(self.path, _FILLER)
        chunk = b"\0" * (1 << 20)
        # Unbuffered: a chunk the filesystem took only in part leaves no bytes behind for the close to fail on.
        with open(target, "ab", buffering=0) as f:
            while True:
                free = self.free_bytes()
                if free <= leave_bytes:
                    break
                want = min(len(chunk), free - leave_bytes) if leave_bytes else len(chunk)
                try:
                    f.write(chunk[:want])
                    f.flush()
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
        if not leave_bytes:
            # Page-sized remainders: fill them byte by byte so nothing is left.
            with open(target + ".tail", "ab", buffering=0) as f:
                try:
                    while True:
                        f.write(b"\0" * 512)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise

    def release(self):
        """Frees what fill() and use_up_inodes() took."""
        for name in (_FILLER, _FILLER + ".tail"):
            try:
                os.remove(os.path.join(self.path, name))
            except FileNotFoundError:
                pass
        shutil.rmtree(os.path.join(self.path, _INODE_FILLERS), ignore_errors=True)

    def free_inodes(self):
        return os.statvfs(self.path).f_favail

    def use_up_inodes(self, leave=0):
        """Makes empty files until no file or directory more can be made (ENOSPC), or until only leave more can,
        the space left as it is; needs a filesystem made with inodes."""
        if not self.inodes:
            raise ValueError("use_up_inodes needs a filesystem made with inodes")
        fillers = os.path.join(self.path, _INODE_FILLERS)
        os.makedirs(fillers, exist_ok=True)
        for n in range(self.inodes + 1):
            if leave and self.free_inodes() <= leave:
                return
            try:
                open(os.path.join(fillers, str(n)), "wb").close()
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                return
        raise AssertionError(f"{self.path} took {self.inodes + 1} files")


def fill_wallet_fs(fs, leave_bytes=0):
    """At most leave_bytes free for the wallets of the filesystem, none in their journals either: a connection holds
    its file exclusively and keeps the journal allocated between transactions (its header zeroed), so that a small
    transaction would still fit in it. The journals' pages, and whatever a failed transaction's files freed, go to
    the filler."""
    for entry in os.scandir(fs.path):
        journal = os.path.join(entry.path, "wallet.dat-journal")
        if entry.is_dir() and os.path.exists(journal):
            os.truncate(journal, 0)
    fs.fill(leave_bytes=leave_bytes)
