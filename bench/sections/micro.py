"""The Google Benchmark micro-benchmarks of the host link
(olvek_hostlink_bench), median of 3 repetitions."""
import json
import os
import subprocess
from dataclasses import dataclass
from typing import Optional

from harness import Failed, Skipped


@dataclass
class Benchmark:
    name: str
    cpu_ns: float  # median CPU time per call
    cpu_ns_sd: Optional[float]
    mib_s: float  # bytes processed per second, median (0 when it counts none)
    items_s: Optional[float]  # events per second
    lines_s: Optional[float]  # the "lines/s" counter


def parse_report(text):
    """[Benchmark] from Google Benchmark's JSON report, one per benchmark
    that has a median aggregate, in the report's order."""
    aggregates = {}
    for b in json.loads(text)["benchmarks"]:
        if b.get("aggregate_name") in ("median", "stddev"):
            aggregates.setdefault(b["run_name"], {})[b["aggregate_name"]] = b
    return [Benchmark(name, m["cpu_time"], agg.get("stddev", {}).get("cpu_time"),
                      m.get("bytes_per_second", 0) / 2**20, m.get("items_per_second"), m.get("lines/s"))
            for name, agg in aggregates.items() if (m := agg.get("median"))]


def measure(args, clips):
    exe = os.path.join(args.build, "bench", "olvek_hostlink_bench")
    if not os.access(exe, os.X_OK):
        raise Skipped("bench/olvek_hostlink_bench is not built (Google Benchmark missing?)")
    proc = subprocess.run([exe, "--benchmark_format=json", "--benchmark_repetitions=3",
                           "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"],
                          capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        raise Failed(proc.stderr[-300:])
    return parse_report(proc.stdout)


def rate_cell(b):
    """Events per second, else lines per second, with the unit; "" for neither."""
    per = b.items_s or b.lines_s
    unit = " events" if b.items_s else (" lines" if b.lines_s else "")
    return ("%.0f" % per + unit) if per else ""


def table(benchmarks):
    return ["", "Micro-benchmarks (Google Benchmark, median of 3)", "",
            "| benchmark | CPU ns per call | MiB/s | per second |", "|---|---|---|---|"] + [
        f"| {b.name} | {b.cpu_ns:.0f} | {b.mib_s:.1f} | {rate_cell(b)} |" for b in benchmarks]
