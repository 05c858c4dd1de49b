"""Latency at real-time pacing: a host in this script starts the helper and
sends 100 ms lines as a microphone delivers them; per run clip k, 1.5 s of
silence, clip k+1, then "__END__" right after the last line. Launch to
"hello" and to "ready", start of speech to the first "partial", last speech
to its "final", "__END__" to the last "final"; the raw engine's own start-up
beside them."""
import bisect
import os
import sys
import time
from dataclasses import dataclass, field

from harness import (LINE_MS, RATE, HelperRun, Skipped, edit_distance, fmt, median, paced_send, raw_engine_startup,
                     speech_span, spread, words_of)


@dataclass
class Latencies:
    """One helper's figures over its runs, in seconds."""
    runs: int
    launch_to_hello: list[float] = field(default_factory=list)
    launch_to_ready: list[float] = field(default_factory=list)
    speech_to_partial: list[float] = field(default_factory=list)
    utterance_end_to_final: list[float] = field(default_factory=list)
    end_to_final: list[float] = field(default_factory=list)
    # Each partial and final before "__END__": how long after the last audio
    # line before it.
    after_line: list[float] = field(default_factory=list)
    missing: list[str] = field(default_factory=list)
    errors: int = 0
    ref_words: int = 0

    def rows(self):
        """(label, values, goal) of the table's measured rows."""
        return (('launch to "hello" (connected, no model yet)', self.launch_to_hello, ""),
                ('launch to "ready"', self.launch_to_ready, "<= 0.400"),
                ('start of speech to first "partial"', self.speech_to_partial, ""),
                ('last speech to its "final"', self.utterance_end_to_final, ""),
                ('"__END__" to the last "final"', self.end_to_final, "<= 0.100"))


@dataclass
class Latency:
    helpers: dict[str, Latencies]
    raw_startup: list[float]  # wall s of pocketsphinx_continuous on 0.1 s of silence


def pair_round(helper, clips, spans, k, out, label):
    """One helper run: clip k, 1.5 s of silence, clip k+1, then "__END__"
    right after the last sample, all paced as spoken."""
    gap = b"\0" * (2 * RATE * 3 // 2)
    pair = [k, (k + 1) % len(clips)]
    r = HelperRun(helper)
    out.launch_to_ready.append(r.wait_ready())
    hello = r.first("hello")
    if hello is None:
        raise RuntimeError("the helper sent no hello")
    out.launch_to_hello.append(hello)
    start = time.monotonic() + 0.05
    marks = []  # (speech on, speech off), seconds since launch
    offset = 0.0
    for n, c in enumerate(pair):
        pcm = clips[c].pcm
        on, off = spans[c]
        marks.append((start - r.t0 + offset + on, start - r.t0 + offset + off))
        paced_send(r, pcm, start, offset)
        offset += len(pcm) / (2 * RATE)
        if n == 0:
            paced_send(r, gap, start, offset)
            offset += len(gap) / (2 * RATE)
    ended = r.end()
    events = r.events
    for n, (on, off) in enumerate(marks):
        nxt = marks[n + 1][0] if n + 1 < len(marks) else float("inf")
        partials = [e["_t"] for e in events if e["type"] == "partial" and on <= e["_t"] < nxt]
        if partials:
            out.speech_to_partial.append(partials[0] - on)
        else:
            out.missing.append(f"{label} clip {pair[n] + 1}: no partial")
    finals = [e["_t"] for e in events if e["type"] == "final" and marks[0][1] <= e["_t"] < marks[1][0]]
    if finals:
        out.utterance_end_to_final.append(finals[0] - marks[0][1])
    else:
        out.missing.append(f"{label} clip {pair[0] + 1}: no final in the silence after it")
    finals = [e["_t"] for e in events if e["type"] == "final"]
    if finals and finals[-1] >= ended.t_end:
        out.end_to_final.append(finals[-1] - ended.t_end)
    else:
        out.missing.append(f"{label} clips {pair[0] + 1}+{pair[1] + 1}: no final after __END__ (exit {ended.code})")
    # How long before each transcript event the last line went out: the
    # helper sends results only in the turn after an appended line.
    for e in events:
        if e["type"] in ("partial", "final") and e["_t"] < ended.t_end:
            i = bisect.bisect_right(r.sent_at, e["_t"])
            if i:
                out.after_line.append(e["_t"] - r.sent_at[i - 1])
    ref = clips[pair[0]].ref + clips[pair[1]].ref
    hyp = words_of(" ".join(e.get("text", "") for e in events if e["type"] == "final"))
    out.errors += edit_distance(ref, hyp)
    out.ref_words += len(ref)


def measure(args, clips):
    helper = os.path.join(args.build, "olvek-macos-speech-helper")
    if not os.access(helper, os.X_OK):
        raise Skipped("the helper is not built")
    spans = [speech_span(c.pcm) for c in clips]
    raw = [raw_engine_startup(args.build) for _ in range(args.latency_runs * len(clips))]
    out = Latencies(runs=args.latency_runs * len(clips))
    for rnd in range(args.latency_runs):
        for k in range(len(clips)):
            pair_round(helper, clips, spans, k, out, f"helper round {rnd + 1}")
        print(f"  latency: helper round {rnd + 1}/{args.latency_runs} done", file=sys.stderr)
    return Latency({"helper": out}, [t.wall for t in raw if t])


def table(lat):
    names = list(lat.helpers)
    helpers = [lat.helpers[n] for n in names]
    lines = ["", "Latency at real-time pacing: per run clip k, 1.5 s of silence, clip k+1, \"__END__\" right after it; "
             "100 ms lines sent as spoken; " + ", ".join(f"{x.runs} runs {n}" for n, x in zip(names, helpers)), "",
             "| measure, s | " + " | ".join(f"{n}: median (min..max) n" for n in names) + " | goal |",
             "|---|" + "---|" * len(names) + "---|"]
    for i, (label, _, goal) in enumerate(helpers[0].rows()):
        cells = [f"{fmt(median(v))} ({spread(v) or 'n/a'}) {len(v)}" for v in (x.rows()[i][1] for x in helpers)]
        lines.append(f"| {label} | " + " | ".join(cells) + f" | {goal} |")
    raw = lat.raw_startup
    if raw:
        lines.append(f"| raw engine start-up: pocketsphinx_continuous on 0.1 s of silence, wall | {fmt(median(raw))} "
                     f"({spread(raw)}) {len(raw)} |" + " |" * (len(names) - 1) + " |")
    lines.append("| WER of the finals at this pacing | " +
                 " | ".join(f"{x.errors / max(1, x.ref_words):.1%}" for x in helpers) + " | |")
    for n, x in zip(names, helpers):
        gaps = x.after_line
        if gaps:
            within = sum(1 for g in gaps if g <= 0.010) / len(gaps)
            lines.append(f"- {n}: {within:.0%} of {len(gaps)} partials and finals before \"__END__\" arrived within "
                         f"10 ms of an audio line (median {median(gaps) * 1000:.1f} ms after it): results wait for the "
                         f"turn after the next line, up to {LINE_MS} ms")
    for x in helpers:
        lines += [f"- missing: {m}" for m in x.missing]
    return lines
