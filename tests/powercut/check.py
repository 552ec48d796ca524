#!/usr/bin/env python3
"""The power-cut test's checks after one cycle (run-powercut.sh).

Usage: check.py WORK FILES [--final]

WORK holds one folder per boot (cycle-NNN, final) with the console log of
that boot, whose "velquist-stored:" lines are the values the simulated
devices stored; FILES holds the files taken from the disk after its journal
was replayed (ledger.db, ledger.db-wal, record.csv, serials.txt) and the SN
list as the test made it (serials.made). Prints the figures, appends them to
WORK/figures.tsv and names every violation; exit status 1 when there is one.

After a cut the values of the dead run may still be reserved (the next start
of the station spoils them); after the final, clean run none may be.
"""
import csv
import glob
import os
import re
import sqlite3
import sys

STORED = re.compile(r"velquist-stored: (\d+)\.(\d+) ([0-9a-f]{8}) ((?:[0-9a-f]{2})*)\r?$")
# The bytes a device stores for each value of the test's job.
LENGTHS = {"bt-mac": (6, 6), "bt-name": (1, 40), "sn": (12, 12)}
SN_OFFSET = 0x1FE000  # ZK_SN.ini's default, which the test's job uses


def stored_values(work, violation):
    """(kind, value) -> set of units that stored it; a unit is (boot, device, plug).

    A report line that cannot be read is a violation (a value the test cannot
    vouch for), except one the cut tore off at the very end of its console: its
    device had not answered yet, so the station cannot have settled its value.
    """
    found = {}
    count = 0
    torn = 0
    for log in sorted(glob.glob(os.path.join(work, "*", "console.log"))):
        boot = os.path.basename(os.path.dirname(log))
        with open(log, "rb") as f:
            lines = f.read().decode("utf-8", "replace").split("\n")
        for n, line in enumerate(lines):
            if "velquist-stored:" not in line:
                continue
            m = STORED.search(line)
            if not m:
                if n == len(lines) - 1:
                    torn += 1
                else:
                    violation("%s: unreadable report %r" % (log, line))
                continue
            device, plug, target, data = m.groups()
            data = bytes.fromhex(data)
            target = int(target, 16)
            if target == 0xB1B5B681:
                key = ("bt-mac", data.hex().upper())
            elif target == 0xB1B5B682:
                key = ("bt-name", data.decode("utf-8", "replace"))
            elif target == SN_OFFSET:
                key = ("sn", data.decode("utf-8", "replace"))
            else:
                key = ("flash %06X" % target, data.hex())
            low, high = LENGTHS.get(key[0], (0, 256))
            if not low <= len(data) <= high:
                violation("%s: a report of %d bytes for %s: %r" % (log, len(data), key[0], line))
                continue
            found.setdefault(key, set()).add((boot, int(device), int(plug)))
            count += 1
    return found, count, torn


def record_value(kind, value):
    """The record's form of a ledger value: addresses with dashes."""
    if kind.endswith("-mac") and len(value) == 12:
        return "-".join(value[i : i + 2] for i in range(0, 12, 2))
    return value


def main():
    work, files = sys.argv[1], sys.argv[2]
    final = "--final" in sys.argv[3:]
    violations = []

    def violation(text):
        violations.append(text)
        print("FAIL " + text)

    stored, reports, torn = stored_values(work, violation)

    db = sqlite3.connect(os.path.join(files, "ledger.db"))
    integrity = [r[0] for r in db.execute("PRAGMA integrity_check")]
    if integrity != ["ok"]:
        violation("the ledger's integrity check: " + "; ".join(integrity[:5]))
    states = {}
    for kind, value, state in db.execute("SELECT kind, value, state FROM ledger_values"):
        # Addresses are kept as the record shows them; the devices report bare digits.
        # The ledger keeps BT and BLE addresses as one kind; this job writes BT ones.
        if kind == "mac":
            kind = "bt-mac"
        if kind.endswith("-mac"):
            value = value.replace("-", "")
        states[(kind, value)] = state
    rows = set()
    for operation, value, outcome in db.execute(
        "SELECT operation, value, outcome FROM ledger_record"
    ):
        rows.add((operation, value, outcome))

    # No value on two units.
    for key, units in sorted(stored.items()):
        if len(units) > 1:
            violation("%s %s stored by %d units: %s" % (key + (len(units), sorted(units))))
    # Every stored value is used up in the ledger.
    allowed = {"written", "spoiled"} if final else {"written", "spoiled", "reserved"}
    for key in sorted(stored):
        state = states.get(key)
        if state not in allowed:
            violation("%s %s stored by a device, in the ledger: %s" % (key + (state or "absent",)))
    if final:
        for key, state in sorted(states.items()):
            if state == "reserved":
                violation("%s %s still reserved after the final run" % key)

    # Every written value has its record row, in the ledger and in the CSV.
    csv_rows = set()
    record = os.path.join(files, "record.csv")
    if os.path.exists(record):
        with open(record, "rb") as f:
            raw = f.read()
        if raw and not raw.endswith(b"\r\n"):
            violation("record.csv ends in a torn line: %r" % raw[-80:])
        lines = raw.decode("utf-8", "replace").split("\r\n")
        for n, fields in enumerate(csv.reader(lines[:-1] if raw.endswith(b"\r\n") else lines), 1):
            if len(fields) != 10:
                violation("record.csv line %d has %d fields" % (n, len(fields)))
            elif n > 1:
                csv_rows.add((fields[6], fields[7], fields[9]))
    written = [k for k, s in states.items() if s == "written"]
    for kind, value in sorted(written):
        row = (kind, record_value(kind, value), "written")
        if row not in rows:
            violation("%s %s written without its row in the ledger's record" % (kind, value))
        if row not in csv_rows:
            violation("%s %s written without its line in record.csv" % (kind, value))

    # The SN list: whole lines, as it was made (the station never rewrites it).
    with open(os.path.join(files, "serials.txt"), "rb") as f:
        serials = f.read()
    with open(os.path.join(files, "serials.made"), "rb") as f:
        made = f.read()
    if not serials.endswith(b"\n"):
        violation("the SN list does not end in a whole line")
    if serials != made:
        violation("the SN list changed (%d bytes, made with %d)" % (len(serials), len(made)))

    count = {s: 0 for s in ("free", "reserved", "written", "spoiled")}
    for s in states.values():
        count[s] = count.get(s, 0) + 1
    boot = "final" if final else os.path.basename(os.path.normpath(files))
    figures = os.path.join(work, "figures.tsv")
    lost_before = 0
    if os.path.exists(figures):
        with open(figures) as f:
            last = f.read().splitlines()[-1].split("\t")
        lost_before = int(last[5]) + int(last[6])
    lost = count["spoiled"] + count["reserved"]
    with open(figures, "a") as f:
        f.write(
            "%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n"
            % (boot, reports, len(stored), len(csv_rows), count["written"], count["spoiled"],
               count["reserved"], len(violations))
        )
    print(
        "%s: %d store reports, %d values on devices; ledger: %d written, %d spoiled, "
        "%d reserved, %d free; %d record lines; %d values lost since the last check; "
        "%d report lines torn by a cut; %d violations"
        % (boot, reports, len(stored), count["written"], count["spoiled"], count["reserved"],
           count["free"], len(csv_rows), lost - lost_before, torn, len(violations))
    )
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
