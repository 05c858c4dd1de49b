"""Memory over a long stream: minutes of the clips over and over (1 s apart)
streamed as fast as the helper takes them, then silence at real time until
the helper has decoded all of it; its resident set sampled all along."""
import os
import time
from dataclasses import dataclass

from harness import LINE_BYTES, LINE_MS, RATE, HelperRun, Skipped


@dataclass
class Memory:
    audio_min: float
    peak_mib: float
    early_mib: float  # the largest sample in the second tenth of the run
    late_mib: float  # the same in the last tenth
    wall_s: float
    cpu_s: float
    finals: int
    exit: int
    samples: int


def window_peak(samples, start, span, lo, hi):
    """The largest resident set (MiB) sampled in [lo, hi) of the run, as
    shares of its span from start; NaN without a sample there. samples:
    (seconds since launch, lines sent, KiB)."""
    xs = [kib for t, _, kib in samples if start + lo * span <= t < start + hi * span]
    return max(xs) / 1024 if xs else float("nan")


def measure(args, clips):
    helper = os.path.join(args.build, "olvek-macos-speech-helper")
    if not os.access(helper, os.X_OK):
        raise Skipped("the helper is not built")
    gap = b"\0" * (2 * RATE)
    one_pass = b"".join(c.pcm + gap for c in clips)
    total_bytes = int(args.long_minutes * 60 * 2 * RATE) // 2 * 2
    stream = (one_pass * (total_bytes // len(one_pass) + 1))[:total_bytes]
    r = HelperRun(helper, sample_rss=True)
    r.wait_ready()
    t_start = r.now()
    for i in range(0, len(stream), LINE_BYTES):
        r.send_pcm_line(stream[i:i + LINE_BYTES])
    # The helper holds a backlog, and events only go out in the turns after
    # appended lines: keep sending silence at real time until it has gone
    # 3 s without a transcript event, so that all the speech is decoded
    # before "__END__" (whose finishing limit would otherwise cut it).
    silence = b"\0" * LINE_BYTES
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        last = max((e["_t"] for e in r.events if e["type"] in ("partial", "final")), default=0)
        if r.now() - last > 3:
            break
        r.send_pcm_line(silence)
        time.sleep(LINE_MS / 1000)
    span = r.now() - t_start
    ended = r.end(timeout=60)
    # Whole windows of time, since the queue fills at once and stays full:
    # the second tenth of the run against the last tenth.
    return Memory(len(stream) / (2 * RATE) / 60, ended.rss_kib / 1024, window_peak(r.rss, t_start, span, 0.1, 0.2),
                  window_peak(r.rss, t_start, span, 0.9, 1.0), span, ended.cpu,
                  sum(1 for e in r.events if e["type"] == "final"), ended.code, len(r.rss))


def table(mem):
    return ["", f"Memory over a long stream ({mem.audio_min:.0f} min of the clips over and over, 1 s apart, as fast as "
            f"the helper takes them; decoded in {mem.wall_s:.0f} s, {mem.cpu_s:.0f} CPU s, {mem.finals} finals, "
            f"exit {mem.exit}; RSS sampled every 0.25 s)", "",
            "| peak RSS MiB | RSS MiB at 10-20% of the stream | RSS MiB at 90-100% | growth MiB |",
            "|---|---|---|---|",
            f"| {mem.peak_mib:.1f} | {mem.early_mib:.1f} | {mem.late_mib:.1f} | {mem.late_mib - mem.early_mib:+.1f} |"]
