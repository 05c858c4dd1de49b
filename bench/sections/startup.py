"""Start-up of the helper, beside the raw engine's own.

Each round, interleaved:
  - the helper launched by this script's host, which starts streaming one
    clip (100 ms lines, as fast as the helper takes them) as soon as "hello"
    comes, without waiting for "ready": launch to "ready", launch to the
    first "partial", the helper's peak resident set;
  - pocketsphinx_continuous on 0.1 s of silence: the raw engine's start-up;
  - the model load alone (olvek_model_load), with the trimmed and with the
    whole dictionary.
The goal for the first partial is the raw engine's start-up (same round) plus
the clip's speech onset plus 0.25 s.
"""
import os
import threading
import time
from dataclasses import dataclass
from typing import Optional

from harness import LINE_BYTES, HelperRun, Skipped, median, raw_engine_startup, run_timed, speech_span, spread

CLIP = "sense_and_sensibility_01_austen_64kb-0870"
GOAL_READY_S = 0.050
GOAL_PARTIAL_MARGIN_S = 0.25


def add_arguments(ap):
    ap.add_argument("--startup-runs", type=int, default=5, help="rounds of the start-up section")


@dataclass
class Round:
    hello: float
    ready: Optional[float]
    partial: Optional[float]
    rss_kib: int
    code: int
    errors: list[str]
    text: str  # the non-empty finals joined
    raw: Optional[float] = None  # pocketsphinx_continuous, wall s
    raw_rss: Optional[int] = None
    load_trimmed: Optional[float] = None  # olvek_model_load, wall s
    load_trimmed_rss: Optional[int] = None
    load_whole: Optional[float] = None  # olvek_model_load --whole-dictionary
    load_whole_rss: Optional[int] = None


@dataclass
class Startup:
    runs: int
    clip: str
    onset_s: float
    hello_s: float
    ready_s: float
    ready_spread: str
    partial_s: float
    partial_spread: str
    raw_s: float
    raw_spread: str
    partial_margin_s: float  # first partial minus (raw start-up + onset), same round
    partial_margin_max_s: float
    rss_mib: float
    raw_rss_mib: float
    load_trimmed_s: float
    load_whole_s: float
    load_trimmed_mib: float
    load_whole_mib: float
    codes: list[int]
    errors: list[str]
    # Every distinct transcript with its number of rounds: a word lost in
    # one round shows here.
    texts: dict[str, int]


def _succeeded(timed):
    """(wall s, peak RSS KiB) of a run that exited 0, else Nones."""
    return (timed.wall, timed.rss_kib) if timed and timed.code == 0 else (None, None)


def _helper_round(helper, pcm):
    r = HelperRun(helper)
    deadline = time.monotonic() + 20
    while r.first("hello") is None:
        if time.monotonic() > deadline:
            raise RuntimeError("the helper sent no hello")
        time.sleep(0.0005)

    def stream():
        for i in range(0, len(pcm), LINE_BYTES):
            r.send_pcm_line(pcm[i:i + LINE_BYTES])

    sender = threading.Thread(target=stream)
    sender.start()
    sender.join(120)
    ended = r.end(timeout=60)
    return Round(hello=r.first("hello"), ready=r.first("ready"), partial=r.first("partial"), rss_kib=ended.rss_kib,
                 code=ended.code, errors=[e.get("message") for e in r.events if e["type"] == "error"],
                 text=" ".join(e.get("text", "") for e in r.events if e["type"] == "final" and e.get("text")))


def summarize(rounds, onset):
    def pick(value):
        return [v for v in map(value, rounds) if v is not None]

    partial_margin = [r.partial - (r.raw + onset) for r in rounds if r.partial is not None and r.raw is not None]
    texts = [r.text for r in rounds]
    return Startup(
        runs=len(rounds), clip=CLIP, onset_s=onset,
        hello_s=median(pick(lambda r: r.hello)), ready_s=median(pick(lambda r: r.ready)),
        ready_spread=spread(pick(lambda r: r.ready)),
        partial_s=median(pick(lambda r: r.partial)), partial_spread=spread(pick(lambda r: r.partial)),
        raw_s=median(pick(lambda r: r.raw)), raw_spread=spread(pick(lambda r: r.raw)),
        partial_margin_s=median(partial_margin),
        partial_margin_max_s=max(partial_margin) if partial_margin else float("nan"),
        rss_mib=median(pick(lambda r: r.rss_kib)) / 1024, raw_rss_mib=median(pick(lambda r: r.raw_rss)) / 1024,
        load_trimmed_s=median(pick(lambda r: r.load_trimmed)), load_whole_s=median(pick(lambda r: r.load_whole)),
        load_trimmed_mib=median(pick(lambda r: r.load_trimmed_rss)) / 1024,
        load_whole_mib=median(pick(lambda r: r.load_whole_rss)) / 1024,
        codes=sorted({r.code for r in rounds}), errors=sorted({m for r in rounds for m in r.errors}),
        texts={t: texts.count(t) for t in set(texts)})


def measure(args, clips):
    helper = os.path.join(args.build, "olvek-macos-speech-helper")
    if not os.access(helper, os.X_OK):
        raise Skipped("the helper is not built")
    load_tool = os.path.join(args.build, "bench", "olvek_model_load")
    have_load_tool = os.access(load_tool, os.X_OK)
    pcm = next((c.pcm for c in clips if c.id == CLIP), clips[0].pcm)
    onset = speech_span(pcm)[0]
    rounds = []
    for _ in range(args.startup_runs):
        row = _helper_round(helper, pcm)
        row.raw, row.raw_rss = _succeeded(raw_engine_startup(args.build))
        if have_load_tool:
            row.load_trimmed, row.load_trimmed_rss = _succeeded(run_timed([load_tool], timeout=60))
            row.load_whole, row.load_whole_rss = _succeeded(run_timed([load_tool, "--whole-dictionary"], timeout=60))
        rounds.append(row)
    return summarize(rounds, onset)


def table(s):
    def f(x):
        return "n/a" if x != x else f"{x:.3f}"

    lines = ["", f"Start-up: the host streams {s.clip} (speech from {s.onset_s:.2f} s) at full speed from \"hello\" "
             f"on, without waiting for \"ready\"; {s.runs} rounds interleaved with the raw engine, median (min..max)",
             "", "| measure | seconds | goal |", "|---|---|---|",
             f"| launch to \"hello\" | {f(s.hello_s)} | |",
             f"| launch to \"ready\" | {f(s.ready_s)} ({s.ready_spread}) | <= {GOAL_READY_S:.3f} |",
             f"| pocketsphinx_continuous start-up (0.1 s of silence) | {f(s.raw_s)} ({s.raw_spread}) | |",
             f"| launch to the first \"partial\" | {f(s.partial_s)} ({s.partial_spread}) | "
             f"<= raw start-up + {s.onset_s:.2f} + {GOAL_PARTIAL_MARGIN_S} |",
             f"| first \"partial\" minus (raw start-up + onset), same round | {f(s.partial_margin_s)} "
             f"(worst {f(s.partial_margin_max_s)}) | <= {GOAL_PARTIAL_MARGIN_S} |",
             f"| model load alone, trimmed dictionary | {f(s.load_trimmed_s)} | |",
             f"| model load alone, whole dictionary | {f(s.load_whole_s)} | |",
             "",
             f"Peak resident set: helper {s.rss_mib:.1f} MiB, pocketsphinx_continuous {s.raw_rss_mib:.1f} MiB; "
             f"the load alone {s.load_trimmed_mib:.1f} MiB trimmed, {s.load_whole_mib:.1f} MiB whole. "
             f"Exit codes {s.codes}, errors {s.errors or 'none'}. Transcripts (rounds):"]
    return lines + [f"- ({count}) {text}" for text, count in sorted(s.texts.items(), key=lambda item: -item[1])]
