#!/usr/bin/env python3
"""Runs one command and prints, as one JSON line, what it cost: its wall time, the CPU of the
client (the command and everything it waited for, from this process's cutime + cstime in
/proc/self/stat) and the CPU of each running server process named with --pid (utime + stime
of all its threads from /proc/PID/stat), read before and after. Standard output of the
command goes to --out (default: thrown away).
usage: cpu_cost.py [--pid NAME=PID ...] [--out FILE] -- COMMAND [ARG...]"""
import json
import os
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def stat_fields(path):
    with open(path) as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()  # fields from the third on


def process_cpu(pid):  # utime + stime, seconds
    f = stat_fields(f"/proc/{pid}/stat")
    return (int(f[11]) + int(f[12])) / TICK


def children_cpu():  # cutime + cstime of this process, seconds
    f = stat_fields("/proc/self/stat")
    return (int(f[13]) + int(f[14])) / TICK


def main(argv):
    if "--" not in argv:
        sys.exit(__doc__)
    split = argv.index("--")
    options, command = argv[:split], argv[split + 1:]
    servers, out = {}, os.devnull
    i = 0
    while i < len(options):
        if options[i] == "--pid":
            name, pid = options[i + 1].split("=", 1)
            servers[name] = int(pid)
            i += 2
        elif options[i] == "--out":
            out = options[i + 1]
            i += 2
        else:
            sys.exit(__doc__)
    before = {name: process_cpu(pid) for name, pid in servers.items()}
    client_before = children_cpu()
    start = time.monotonic()
    with open(out, "wb") as sink:
        status = subprocess.run(command, stdout=sink).returncode
    wall = time.monotonic() - start
    client = children_cpu() - client_before
    server = {name: process_cpu(pid) - before[name] for name, pid in servers.items()}
    print(json.dumps({"status": status, "wall_s": wall, "client_cpu_s": client,
                      "server_cpu_s": server}))
    return status


sys.exit(main(sys.argv[1:]))
