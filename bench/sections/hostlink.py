"""The host link alone: the scripted test helper (no speech engine) takes
100 ms lines of real audio with a partial every 5 lines and a final every 50
(the engine's rate in speech), as fast as possible and at real time. Its CPU
seconds, less a start-and-stop run's, per hour of audio."""
import array
import base64
import os
import time
from dataclasses import dataclass

from harness import LINE_BYTES, LINE_MS, HelperRun, Skipped, median, spread


@dataclass
class Input:
    name: str  # "fast" or "realtime"
    audio_s: float
    cpu_s: float  # median over the runs
    cpu_spread: str
    wall_s: float
    events: float  # median over the runs
    cpu_s_per_audio_hour: float
    core_percent_at_realtime: float


@dataclass
class Hostlink:
    baseline_cpu_s: float  # a start-and-stop run's CPU seconds, taken off
    inputs: list[Input]


def scripted_helper(build):
    for path in (os.path.join(build, "tests", "olvek-scripted-helper"), os.path.join(build, "olvek-scripted-helper")):
        if os.access(path, os.X_OK):
            return path
    return None


def script_line(command):
    """An audio line whose samples carry a command of the scripted engine."""
    samples = array.array("h", [0x7ABC, 0x7ABD] + [ord(c) for c in command])
    return base64.b64encode(samples.tobytes()) + b"\n"


def stream(run, seconds, paced, clips):
    """100 ms audio lines of real speech; after every 5th a partial ("W:"),
    after every 50th a final ("F"), about what the engine sends for speech."""
    start = time.monotonic()
    pcm = b"".join(c.pcm for c in clips)
    audio_lines = int(seconds * 1000 / LINE_MS)
    for k in range(audio_lines):
        i = (k * LINE_BYTES) % (len(pcm) - LINE_BYTES)
        if paced:
            delay = start + (k + 1) * LINE_MS / 1000 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        run.send_pcm_line(pcm[i:i + LINE_BYTES])
        if k % 5 == 4:
            run.send(script_line("W:word%d" % k))
        if k % 50 == 49:
            run.send(script_line("F"))


def measure(args, clips):
    helper = scripted_helper(args.build)
    if not helper:
        raise Skipped("olvek-scripted-helper is not built (configure with tests on)")
    env = dict(os.environ, OLVEK_TEST_PLATFORM="end=final")
    base = []
    for _ in range(3):
        r = HelperRun(helper, env=env)
        r.wait_ready()
        base.append(r.end().cpu)
    cpu0 = median(base)
    inputs = []
    for name, seconds, paced in (("fast", args.hostlink_fast_s, False), ("realtime", args.hostlink_realtime_s, True)):
        cpus, walls, events = [], [], []
        for _ in range(1 if paced else 3):
            r = HelperRun(helper, env=env)
            r.wait_ready()
            t0 = r.now()
            stream(r, seconds, paced, clips)
            ended = r.end()
            cpus.append(ended.cpu)
            walls.append(ended.t_end - t0)
            events.append(len(r.events))
        per_hour = (median(cpus) - cpu0) * 3600 / seconds
        inputs.append(Input(name, seconds, median(cpus), spread(cpus), median(walls), median(events), per_hour,
                            per_hour / 3600 * 100))
    return Hostlink(cpu0, inputs)


def table(hl):
    lines = ["", "Host link alone (olvek-scripted-helper: 100 ms audio lines, a partial every 5 lines, a final every 50; "
             f"start-up CPU {hl.baseline_cpu_s:.3f} s taken off)", "",
             "| input | audio s | events | helper CPU s | CPU s per audio hour | % of one core at real time | goal |",
             "|---|---|---|---|---|---|---|"]
    for x in hl.inputs:
        lines.append(f"| {x.name} | {x.audio_s:.0f} | {x.events:.0f} | {x.cpu_s:.3f} "
                     f"{('(' + x.cpu_spread + ')') if x.cpu_spread else ''} | {x.cpu_s_per_audio_hour:.2f} | "
                     f"{x.core_percent_at_realtime:.3f} | <= 1 |")
    return lines
