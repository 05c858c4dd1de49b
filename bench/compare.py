#!/usr/bin/env python3
"""Compares the helper with the raw PocketSphinx engine on the librivox clips
of pocketsphinx-testdata, side by side in one run, and prints one table.

usage: compare.py --build DIR [--runs N] [--latency-runs N] [--long-minutes M]
                  [--fullspeed-runs N] [--fullspeed-realtime-runs N]
                  [--json FILE] [--only SECTION,...]

Sections (all by default):
  accuracy+speed  every clip through `olvek-transcribe` (as fast as the helper
                  takes it) and through `pocketsphinx_continuous -infile`,
                  interleaved, N runs each: word error rate, wall and CPU
                  seconds (median and spread), peak resident set.
  fullspeed       full speed, no word lost: three files of sentences joined
                  by low-noise quiet, as fast as the helper takes them and at
                  real-time pace, on the machine as it is and with two busy
                  processes: words lost against the real-time run, word error
                  rate, finals per pause, wall time against the raw engine,
                  "__END__" to the last final.
  latency         the helper driven at real-time pacing by a host in this
                  script: launch to "ready", start of speech to the first
                  "partial", last speech of an utterance to its "final",
                  "__END__" to the last "final".
  memory          M minutes of audio streamed as fast as the helper takes it,
                  the helper's resident set sampled all along.
  hostlink        the scripted test helper (no speech engine): CPU seconds
                  per hour of audio spent on transport, base64 and events.
  micro           the Google Benchmark micro-benchmarks of the host link.
  startup         launch to "ready" and to the first "partial" of a host that
                  streams right after "hello", beside the raw engine's
                  start-up; the model load alone.
  devset          word error rate on the development set of bench/accuracy.py
                  (helper, pocketsphinx_continuous, batch decode), cached
                  per configuration in BUILD/accuracy.

Each section is a module of bench/sections: a typed record of its figures,
the function that measures them and the one that gives its table. What they
share (the clips, the host that drives the helper, the children's resource
use) is in bench/harness.py. Times are taken with time.monotonic(); CPU and
peak memory come from wait4(2) of the child, which includes the children it
reaped (the helper, for olvek-transcribe).
"""
import argparse
import json
import sys
import time
from dataclasses import dataclass

import harness
from sections import accuracy_speed, fullspeed, hostlink, latency, memory, micro, startup

SECTIONS = "accuracy+speed,fullspeed,latency,memory,hostlink,micro,startup,devset"


@dataclass
class Devset:
    lines: list[str]  # bench/accuracy.py's table, as it prints it


def measure_devset(args, clips):
    import accuracy
    return Devset(accuracy.table_lines(args.build))


# (name for --only, module with measure(args, clips) and table(record)), in
# the order they run; the tables come out in the same order, start-up last.
MODULES = (("accuracy+speed", accuracy_speed), ("fullspeed", fullspeed), ("latency", latency),
           ("memory", memory), ("hostlink", hostlink), ("micro", micro), ("startup", startup))


def parser():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the build folder")
    ap.add_argument("--data", default=harness.DATA)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--latency-runs", type=int, default=2, help="rounds of the 5 clip pairs")
    ap.add_argument("--long-minutes", type=float, default=10)
    ap.add_argument("--hostlink-fast-s", type=float, default=300)
    ap.add_argument("--hostlink-realtime-s", type=float, default=30)
    ap.add_argument("--fullspeed-runs", type=int, default=3, help="runs of each full-speed host per case")
    ap.add_argument("--fullspeed-realtime-runs", type=int, default=1,
                    help="runs of each real-time host per case (the yardstick)")
    ap.add_argument("--fullspeed-quiet-wait", type=float, default=0, metavar="S",
                    help="wait up to S seconds for the machine to be 80%% idle before the quiet runs")
    startup.add_arguments(ap)
    ap.add_argument("--only", default=SECTIONS)
    ap.add_argument("--json", help="also write the raw results here")
    return ap


def measure_all(args, clips, sections):
    """{section name: its record} of the sections asked for, and the notes
    on those left out or failed: one broken part must not cost the others."""
    records, notes = {}, []
    for name, measure in [(n, m.measure) for n, m in MODULES] + [("devset", measure_devset)]:
        if name not in sections:
            continue
        try:
            records[name] = measure(args, clips)
        except harness.Skipped as why:
            notes.append(f"{name} skipped: {why}")
        except harness.Failed as why:
            notes.append(f"{name} failed: {why}")
        except Exception as error:
            notes.append(f"{name} failed: {type(error).__name__}: {error}")
        if getattr(records.get(name), "error", ""):
            notes.append(f"{name} failed: {records[name].error}")
    return records, notes


def report(records, notes, machine, elapsed_s, date):
    """The whole table as lines of Markdown."""
    lines = ["Olvek speech helper against the raw PocketSphinx engine", f"Machine: {machine}",
             f"Ran in {elapsed_s:.0f} s on {date}"]
    for name, module in MODULES:
        if name in records and name != "startup":
            lines += module.table(records[name])
    if "devset" in records:
        lines += records["devset"].lines
    lines += [f"- {n}" for n in notes]
    if "startup" in records:
        lines += startup.table(records["startup"])
    return lines


def main():
    args = parser().parse_args()
    sections = set(args.only.split(","))
    clips = harness.load_clips(args.data)
    t0 = time.monotonic()
    date = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    records, notes = measure_all(args, clips, sections)
    elapsed_s = time.monotonic() - t0
    machine = harness.machine()
    for line in report(records, notes, machine, elapsed_s, date):
        print(line)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"date": date, "elapsed_s": elapsed_s, "machine": machine, "notes": notes,
                       **{name.replace("+", "_"): harness.jsonable(record) for name, record in records.items()}},
                      f, indent=1)


if __name__ == "__main__":
    main()
