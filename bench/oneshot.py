#!/usr/bin/env python3
"""Short runs side by side, for bench/footprint: wall time, CPU time and peak
memory of each command, the median of RUNS runs taken in turn (one run of
each, then the next round), so that a machine that gets busier for a while
weighs on every row alike.

  bench/oneshot.py RUNS NAME COMMAND [NAME COMMAND ...]

COMMAND is split on spaces; leading words VAR=VALUE set a variable of its
environment and -VAR unsets one, the rest of the environment is this one's.
The first row is the reference of the "x" column (sleep 0.1 in
bench/footprint). CPU time is user and system time as the kernel counts it
for the process and its children (wait4). Peak memory (VmHWM) is taken in a
second run of each under GNU time: a process started from this one would
count this one's memory as its own, as the kernel carries the peak across
fork and exec. Prints a Markdown table.
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"


def parse(command):
    env = dict(os.environ)
    words = command.split()
    while words and (words[0].startswith("-") or "=" in words[0]):
        word = words.pop(0)
        if word.startswith("-"):
            env.pop(word[1:], None)
        else:
            name, value = word.split("=", 1)
            env[name] = value
    path = shutil.which(words[0])
    if path is None:
        sys.exit(f"oneshot: {words[0]}: not found")
    return path, words, env


def spawn(path, argv, env):
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(path, argv, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter_ns() - start
    os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"oneshot: {' '.join(argv)}: exit status {os.waitstatus_to_exitcode(status)}")
    return wall / 1e6, (usage.ru_utime + usage.ru_stime) * 1e3


def run(path, argv, env):
    wall, cpu = spawn(path, argv, env)
    with tempfile.NamedTemporaryFile("r") as out:
        spawn(GNU_TIME, [GNU_TIME, "-f", "%M", "-o", out.name, path] + argv[1:], env)
        peak = int(out.read().split()[-1]) / 1024
    return wall, cpu, peak


def main():
    if len(sys.argv) < 4 or len(sys.argv) % 2 != 0:
        sys.exit("usage: bench/oneshot.py RUNS NAME COMMAND [NAME COMMAND ...]")
    if not os.access(GNU_TIME, os.X_OK):
        sys.exit(f"oneshot: {GNU_TIME} not found (Debian package time)")
    runs = int(sys.argv[1])
    rows = [(sys.argv[i], parse(sys.argv[i + 1])) for i in range(2, len(sys.argv), 2)]
    got = {name: [] for name, _ in rows}
    for _ in range(runs):
        for name, (path, argv, env) in rows:
            got[name].append(run(path, argv, env))
    reference = statistics.median(w for w, _, _ in got[rows[0][0]])
    print("| run | wall ms | x " + rows[0][0] + " | CPU ms | peak RSS MiB |")
    print("|---|---|---|---|---|")
    for name, _ in rows:
        wall = statistics.median(w for w, _, _ in got[name])
        cpu = statistics.median(c for _, c, _ in got[name])
        peak = statistics.median(p for _, _, p in got[name])
        print(f"| {name} | {wall:.1f} | {wall / reference:.2f} | {cpu:.1f} | {peak:.1f} |")


if __name__ == "__main__":
    main()
