#!/usr/bin/python3
"""A file system for tests whose statfs does not answer while the file "hang"
exists in a control directory (for a minute at most), and reports 75 % used
otherwise.

    hangfs.py MOUNTPOINT CONTROL_DIR

It runs in the foreground until SIGTERM. It also ends by itself when the
process that started it goes away, or after ten minutes, so that a test that
dies cannot leave it behind: it then unmounts lazily, and a mount whose daemon
has ended fails every call ("transport endpoint is not connected") rather
than hang.
"""
import errno
import os
import stat
import subprocess
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

LIFETIME_SEC = 600
HANG_SEC = 60


class HangFS(Operations):
    def __init__(self, control):
        self.hang = os.path.join(control, "hang")

    def getattr(self, path, fh=None):
        if path != "/":
            raise FuseOSError(errno.ENOENT)
        now = time.time()
        return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2,
                "st_atime": now, "st_mtime": now, "st_ctime": now}

    def readdir(self, path, fh):
        return [".", ".."]

    def statfs(self, path):
        end = time.monotonic() + HANG_SEC
        while os.path.exists(self.hang) and time.monotonic() < end:
            time.sleep(0.02)
        # (1000 - 250) used of (1000 - 250) + 250 available: 75 %.
        return {"f_bsize": 4096, "f_frsize": 4096, "f_blocks": 1000, "f_bfree": 250,
                "f_bavail": 250, "f_files": 100, "f_ffree": 50, "f_favail": 50,
                "f_namemax": 255}


def watchdog(parent, mountpoint):
    end = time.monotonic() + LIFETIME_SEC
    while os.getppid() == parent and time.monotonic() < end:
        time.sleep(0.2)
    subprocess.run(["fusermount3", "-u", "-z", mountpoint], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os._exit(0)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: hangfs.py MOUNTPOINT CONTROL_DIR")
    mountpoint, control = sys.argv[1], sys.argv[2]
    threading.Thread(target=watchdog, args=(os.getppid(), mountpoint), daemon=True).start()
    FUSE(HangFS(control), mountpoint, foreground=True, nothreads=False, fsname="hangfs")


if __name__ == "__main__":
    main()
