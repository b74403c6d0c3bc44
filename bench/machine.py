#!/usr/bin/env python3
"""Writes a machine description of PORTS Varnell adapters with UNITS disks each, for
benchmarks: every disk has a serial number and an exceptions page, and predicts its failure at
the first REQUEST SENSE once reporting is on, so every disk raises one event at the first poll.
usage: machine.py PORTS UNITS > machine.toml"""
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ports, units = int(sys.argv[1]), int(sys.argv[2])
    # Wide buses: targets 0-15 without the initiator's own id 7, four logical units each.
    targets = [t for t in range(16) if t != 7]
    luns = 4
    if units > len(targets) * luns:
        sys.exit(f"at most {len(targets) * luns} units per port")
    lines = ['drives = ["C"]', ""]
    drive = 1
    for port in range(ports):
        placed = [(targets[i // luns], i % luns) for i in range(units)]
        ids = sorted({t for t, _ in placed})
        lines += ["[[port]]", f"number = {port}",
                  f'driver = "{"varmini" if port % 2 == 0 else "var_hi"}"', "",
                  "[port.adapter]", "chip_id = 0x8F", "chip_revision = 0x01",
                  "port_value = 2", "max_rate = 40", "data_width = 16",
                  'driver_version = "var_hi-4.1"',
                  "targets = [" + ", ".join(f"{{ id = {t}, period = 25, width = 16 }}"
                                            for t in ids) + "]", ""]
        for target, lun in placed:
            lines += ["[[port.unit]]", f"target = {target}", f"lun = {lun}", 'type = "disk"',
                      'vendor = "VARNELL"', 'product = "VB-2040W"', 'revision = "1.10"',
                      f'serial = "VB{port:02d}{target:02d}{lun}{drive:05d}"',
                      "blocks = 8388608", f'names = ["PhysicalDrive{drive}"]',
                      "exceptions = { dexcpt = true, mrie = 0 }", "predict_from_sense = 1", ""]
            drive += 1
    print("\n".join(lines))


main()
