"""Full speed: no word lost. Three files of sentences joined by low-noise
quiet, through olvek-transcribe and the helper driven directly, as fast as the
helper takes them and at real-time pace, beside pocketsphinx_continuous, on
the machine as it is and with two busy processes. Words lost against the
real-time runs (the words all of them got), word error rate, finals per pause, wall
time against the raw engine, the audio the decoder searched, "__END__" to the
last final."""
import array
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Optional

from harness import (RATE, Skipped, edit_distance, final_texts, json_events, median, raw_engine_argv, run_timed,
                     speech_span, spread, stream_helper, unfinished_partial, words_of, write_wav)

SOMETHING = "/usr/share/pocketsphinx/test/data/something.raw"
SOMETHING_WORDS = "go somewhere and do something".split()
QUIET_AMPLITUDE = 30  # the "quiet" between sentences: low random noise, not digital zeros
BUSY_LOOP = ("import os\n"
             "parent = os.getppid()\n"
             "while os.getppid() == parent:\n"
             "    for _ in range(1000000):\n"
             "        pass\n")
TRANSCRIBE, DIRECT, TRANSCRIBE_RT, DIRECT_RT, RAW = (
    "olvek-transcribe FILE", "direct, full speed", "olvek-transcribe --realtime", "direct, real time",
    "pocketsphinx_continuous -infile")
HOSTS = ((TRANSCRIBE, False), (DIRECT, False), (TRANSCRIBE_RT, True), (DIRECT_RT, True), (RAW, False))
YARDSTICK = TRANSCRIBE_RT


@dataclass
class Case:
    """One file. Pauses are the quiet put between its sentences; silences
    are measured from the end of one sentence's speech to the start of the
    next (speech_span)."""
    name: str
    label: str
    path: str
    ref: list[str]
    audio_s: float
    pauses: list[float]
    silences: list[float]
    expected_finals: int  # pauses of 1 s or more + 1, as put in
    expected_measured: int  # the same from the silences measured
    pcm: bytes = field(default=b"", repr=False, metadata={"json": False})


@dataclass
class HostRun:
    """One run of one host on one case."""
    run: int
    wall: float
    cpu: float
    code: int
    finals: list[str]  # the non-empty finals (the raw engine: its output lines)
    end_to_final: Optional[float]  # "__END__" to the last final, this script's hosts only
    unfinished: str  # the last partial when no final followed it
    searched: Optional[float] = None  # audio searched over the file's length (searched_over)


@dataclass
class HostRow:
    """One host on one case over its runs."""
    runs: int
    lost: list[int]
    wer: float
    wer_min: float
    wer_max: float
    finals: list[int]
    wall: float
    cpu: float
    ratio: Optional[float]
    ratio_min: Optional[float]
    ratio_max: Optional[float]
    end_to_final: list[float]
    searched: list[float]
    no_final_after_end: int
    failed: int
    transcripts: list[str]
    lost_runs: list[list[str]]
    unfinished: list[str]


@dataclass
class MachineState:
    busy: int  # busy processes started by this script
    loads: list[float]  # 1-minute load averages sampled during the runs
    # Seconds waited for the machine to be 80% idle (None: it never was).
    waited_s: Optional[float]
    table: dict[str, dict[str, HostRow]]  # case, host


@dataclass
class Fullspeed:
    runs: int
    realtime_runs: int
    cases: list[Case]
    states: dict[str, MachineState] = field(default_factory=dict)
    error: str = ""  # what stopped the section before both states were done


def matched_ref_words(ref, hyp):
    """Indices of the reference words that a minimal word alignment with hyp
    (the one behind edit_distance) pairs with the same word; of the minimal
    alignments, one that pairs the most, so that a word the hypothesis has is
    not counted lost where another alignment of equal cost would leave it
    unpaired."""
    # Each cell: (edits, -pairs), compared as a pair.
    rows = [[(j, 0) for j in range(len(hyp) + 1)]]
    for i, r in enumerate(ref, 1):
        prev, cur = rows[-1], [(i, 0)] + [(0, 0)] * len(hyp)
        for j, h in enumerate(hyp, 1):
            diagonal = (prev[j - 1][0], prev[j - 1][1] - 1) if r == h else (prev[j - 1][0] + 1, prev[j - 1][1])
            cur[j] = min((prev[j][0] + 1, prev[j][1]), (cur[j - 1][0] + 1, cur[j - 1][1]), diagonal)
        rows.append(cur)
    hits, i, j = set(), len(ref), len(hyp)
    while i and j:
        if ref[i - 1] == hyp[j - 1] and rows[i][j] == (rows[i - 1][j - 1][0], rows[i - 1][j - 1][1] - 1):
            hits.add(i - 1)
            i, j = i - 1, j - 1
        elif rows[i][j] == (rows[i - 1][j - 1][0] + 1, rows[i - 1][j - 1][1]):
            i, j = i - 1, j - 1
        elif rows[i][j] == (rows[i - 1][j][0] + 1, rows[i - 1][j][1]):
            i -= 1
        else:
            j -= 1
    return hits


def quiet(seconds, rng):
    return array.array("h", (rng.randint(-QUIET_AMPLITUDE, QUIET_AMPLITUDE)
                             for _ in range(int(round(seconds * RATE))))).tobytes()


def make_cases(build, clips):
    """The three files: sentences joined by low-noise quiet."""
    by_id = {c.short_id: (c.pcm, c.ref) for c in clips}
    with open(SOMETHING, "rb") as f:
        by_id["something"] = (f.read(), SOMETHING_WORDS)
    plans = (("a", "0870, 0880, 0890 1 s apart, 0.55 s, something.raw",
              [("0870", 1.0), ("0880", 1.0), ("0890", 0.55), ("something", None)]),
             ("b", "the five clips 1 s apart", [(c.short_id, 1.0) for c in clips[:-1]] + [(clips[-1].short_id, None)]),
             ("c", "0880 alone", [("0880", None)]))
    cases = []
    for name, label, plan in plans:
        rng = random.Random(name)
        pcm, ref, pauses, silences = b"", [], [], []
        for piece, gap in plan:
            audio, words = by_id[piece]
            span = speech_span(audio)
            if pcm:
                silences[-1] += span[0]
            if gap is not None:
                pauses.append(gap)
                silences.append(len(audio) / (2 * RATE) - span[1] + gap)
            pcm += audio + (quiet(gap, rng) if gap is not None else b"")
            ref += words
        path = os.path.join(build, "bench", f"fullspeed-{name}.wav")
        write_wav(path, pcm)
        cases.append(Case(name, label, path, ref, len(pcm) / (2 * RATE), pauses, silences,
                          sum(1 for g in pauses if g >= 1.0) + 1, sum(1 for g in silences if g >= 1.0) + 1, pcm))
    return cases


@dataclass
class Tools:
    transcribe: str
    helper: str
    continuous: str
    # bench/searched/searched_audio.cpp, built; None when it is not.
    search_counter: Optional[str] = None


def searched_over(counter_output, audio_s):
    """The audio a process searched over audio_s seconds of file, from what
    the search counter last wrote (its JSON line); None when it wrote
    nothing readable. A single pass over the file gives 1.0."""
    try:
        samples = json.loads(counter_output)["searched_samples"]
    except (ValueError, KeyError, TypeError):
        return None
    return samples / RATE / audio_s if isinstance(samples, int) and audio_s > 0 else None


def run_counted(argv, timeout, counter, audio_s):
    """run_timed with the search counter preloaded when there is one; returns
    the Timed and searched_over (None without the counter)."""
    if not counter:
        return run_timed(argv, timeout=timeout), None
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "searched.json")
        env = dict(os.environ, LD_PRELOAD=counter, OLVEK_SEARCHED_AUDIO=out)
        t = run_timed(argv, timeout=timeout, env=env)
        try:
            with open(out) as f:
                written = f.read()
        except OSError:
            written = ""
    return t, searched_over(written, audio_s)


def run_host(host, paced, case, tools, run):
    timeout = case.audio_s + 120
    if host in (DIRECT, DIRECT_RT):
        s = stream_helper(tools.helper, case.pcm, paced=paced, timeout=timeout)
        finals = [e for e in s.run.events if e["type"] == "final"]
        t_end = s.ended.t_end
        return HostRun(run, s.wall, s.ended.cpu, s.ended.code, [e.get("text", "") for e in finals if e.get("text")],
                       finals[-1]["_t"] - t_end if finals and finals[-1]["_t"] >= t_end else None,
                       unfinished_partial(s.run.events))
    if host == RAW:
        argv = raw_engine_argv(tools.continuous) + [case.path]
    else:
        argv = [tools.transcribe, "--json"] + (["--realtime"] if paced else []) + [case.path]
    t, searched = run_counted(argv, timeout, None if paced else tools.search_counter, case.audio_s)
    events = json_events(t.out)
    if host == RAW:
        finals = [" ".join(line.split()) for line in t.out.splitlines() if line.strip()] if t.code == 0 else []
    else:
        finals = [text for text in final_texts(events) if text]
    return HostRun(run, t.wall, t.cpu, t.code, finals, None, unfinished_partial(events), searched)


def cpu_busy_share(seconds):
    """The share of the machine's CPU time not idle over the next seconds."""
    def sample():
        with open("/proc/stat") as f:
            fields = [int(v) for v in f.readline().split()[1:]]
        return sum(fields), fields[3] + fields[4]  # idle + iowait
    total0, idle0 = sample()
    time.sleep(seconds)
    total1, idle1 = sample()
    return 1 - (idle1 - idle0) / max(1, total1 - total0)


def wait_for_quiet(limit_s):
    """Waits, up to limit_s, until the machine is at least 80% idle over 3 s;
    returns the seconds waited (None when the limit ran out)."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit_s:
        if cpu_busy_share(3) < 0.2:
            return time.monotonic() - t0
    return None if limit_s > 0 else 0.0


def start_busy(count):
    """count processes that spin on the CPU until stop_busy (or this
    script's end: each stops once its parent is gone)."""
    return [subprocess.Popen([sys.executable, "-c", BUSY_LOOP], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(count)]


def stop_busy(busy):
    for child in busy:
        if child.poll() is None:
            child.kill()
        child.wait()


def run_state(args, cases, tools):
    """Every case through every host, rotating who goes first; the
    real-time hosts only in the first --fullspeed-realtime-runs runs.
    Returns the runs per case and host, and the load averages."""
    runs = {c.name: {h: [] for h, _ in HOSTS} for c in cases}
    loads, done = [], threading.Event()

    def sample_load():
        while not done.wait(2):
            loads.append(os.getloadavg()[0])

    loads.append(os.getloadavg()[0])
    threading.Thread(target=sample_load, daemon=True).start()
    try:
        for run in range(max(args.fullspeed_runs, args.fullspeed_realtime_runs)):
            for k, case in enumerate(cases):
                hosts = [(h, paced) for h, paced in HOSTS
                         if run < (args.fullspeed_realtime_runs if paced else args.fullspeed_runs)]
                shift = (run + k) % len(hosts)
                for host, paced in hosts[shift:] + hosts[:shift]:
                    runs[case.name][host].append(run_host(host, paced, case, tools, run))
    finally:
        done.set()
    return runs, loads


def host_row(host, paced, ref, xs, yard, raw_wall):
    """One host's runs on one case. yard: the indices of the reference words
    every real-time run got; raw_wall: the raw engine's wall seconds by
    run."""
    lost_runs, errors = [], []
    for x in xs:
        hyp = words_of(" ".join(x.finals))
        lost_runs.append([ref[i] for i in sorted(yard - matched_ref_words(ref, hyp))])
        errors.append(edit_distance(ref, hyp))
    ratios = [] if paced else [x.wall / raw_wall[x.run] for x in xs if x.run in raw_wall]
    return HostRow(
        runs=len(xs), lost=[len(w) for w in lost_runs], wer=median(errors) / len(ref),
        wer_min=min(errors) / len(ref), wer_max=max(errors) / len(ref), finals=[len(x.finals) for x in xs],
        wall=median([x.wall for x in xs]), cpu=median([x.cpu for x in xs]),
        ratio=median(ratios) if ratios else None, ratio_min=min(ratios, default=None),
        ratio_max=max(ratios, default=None),
        end_to_final=[x.end_to_final for x in xs if x.end_to_final is not None],
        searched=[x.searched for x in xs if x.searched is not None],
        no_final_after_end=sum(1 for x in xs if host in (DIRECT, DIRECT_RT) and x.end_to_final is None),
        failed=sum(1 for x in xs if x.code != 0), transcripts=[" | ".join(x.finals) for x in xs],
        lost_runs=lost_runs, unfinished=[x.unfinished for x in xs])


def summarize(cases, runs):
    """Per case and host: a HostRow, words lost counted against the
    real-time runs: the reference words that every one of them got, through
    either host. A word that only some real-time runs get is one the decoder
    does not always find (its decisions depend on the measured speed), not
    audio the helper dropped, which no real-time run can miss."""
    table = {}
    for case in cases:
        per_host = runs[case.name]
        got = [matched_ref_words(case.ref, words_of(" ".join(x.finals)))
               for x in per_host[TRANSCRIBE_RT] + per_host[DIRECT_RT]]
        yard = set.intersection(*got) if got else set()
        raw_wall = {x.run: x.wall for x in per_host[RAW]}
        table[case.name] = {host: host_row(host, paced, case.ref, per_host[host], yard, raw_wall)
                            for host, paced in HOSTS if per_host[host]}
    return table


def measure(args, clips):
    counter = os.path.join(args.build, "bench", "olvek_searched_audio.so")
    tools = Tools(os.path.join(args.build, "olvek-transcribe"), os.path.join(args.build, "olvek-macos-speech-helper"),
                  shutil.which("pocketsphinx_continuous"), counter if os.access(counter, os.R_OK) else None)
    if not (os.access(tools.transcribe, os.X_OK) and os.access(tools.helper, os.X_OK) and tools.continuous
            and os.access(SOMETHING, os.R_OK)):
        raise Skipped(f"olvek-transcribe, the helper, pocketsphinx_continuous or {SOMETHING} missing")
    if args.fullspeed_realtime_runs < 1:
        raise Skipped("words lost need at least one real-time run")
    cases = make_cases(args.build, clips)
    out = Fullspeed(args.fullspeed_runs, args.fullspeed_realtime_runs, cases)

    def terminate(signum, frame):
        raise SystemExit(128 + signum)

    previous = signal.signal(signal.SIGTERM, terminate)
    try:
        for state in ("quiet", "loaded"):
            busy, waited = [], 0.0
            try:
                if state == "quiet":
                    waited = wait_for_quiet(args.fullspeed_quiet_wait)
                else:
                    busy = start_busy(2)
                    time.sleep(1)
                runs, loads = run_state(args, cases, tools)
            finally:
                stop_busy(busy)
            out.states[state] = MachineState(len(busy), loads, waited, summarize(cases, runs))
            print(f"  fullspeed: {state} machine done", file=sys.stderr)
    except Exception as error:  # the state measured so far still has its table
        out.error = f"{type(error).__name__}: {error}"
    finally:
        signal.signal(signal.SIGTERM, previous)
    return out


def finals_cell(counts):
    """The numbers of non-empty finals over the runs: each distinct number,
    with how many runs gave it when they differ."""
    distinct = sorted(set(counts))
    return ", ".join(f"{n}" + (f" ×{counts.count(n)}" if len(distinct) > 1 else "") for n in distinct)


def row_line(case, state, host, x, expected):
    lost = "" if host == RAW else f"{median(x.lost):.0f} ({max(x.lost)})"
    ratio = "" if x.ratio is None else f"{x.ratio:.2f}" + (
        f" ({x.ratio_min:.2f}..{x.ratio_max:.2f})" if x.runs > 1 else "")
    ends = x.end_to_final
    end = f"{median(ends):.3f}" + (f" ({spread(ends)})" if len(ends) > 1 else "") if ends else ""
    if x.no_final_after_end:
        end += f" ({x.no_final_after_end} without)"
    failed = f" ({x.failed} failed)" if x.failed else ""
    searched = f"{median(x.searched):.2f}" + (
        f" ({min(x.searched):.2f}..{max(x.searched):.2f})" if len(x.searched) > 1 else "") if x.searched else ""
    return (f"| {case} | {state} | {host}{failed} | {lost} | {x.wer:.1%} ({x.wer_min:.1%}..{x.wer_max:.1%}) | "
            f"{finals_cell(x.finals)} / {expected} | {x.wall:.2f} | {ratio} | {searched} | {end} |")


def table(fs):
    """The section's table as lines of Markdown; nothing before a state was
    measured."""
    if not fs.states:
        return []
    lines = ["", "Full speed: no word lost. Each file as fast as the helper takes it (olvek-transcribe FILE; the helper "
             "driven directly by this script's host, every 100 ms line as fast as the helper takes it) and at real-time "
             "pace (olvek-transcribe --realtime, the yardstick; this script's latency host, lines sent as spoken); on "
             "the machine as it is and with two busy processes; "
             f"runs: {fs.runs} at full speed, {fs.realtime_runs} at real time; median", ""]
    for c in fs.cases:
        quiet_in = (f"quiet put between sentences {', '.join(f'{g:.2f}' for g in c.pauses)} s (from speech to "
                    f"speech {', '.join(f'{g:.2f}' for g in c.silences)} s)" if c.pauses else "one sentence")
        lines.append(f"- {c.name}: {c.label}; {c.audio_s:.2f} s, {len(c.ref)} reference words; {quiet_in}; "
                     f"pauses of 1 s or more + 1: {c.expected_finals} put in, {c.expected_measured} measured")
    lines += ["", "| case | machine | host | words lost: median (max) | WER (min..max) | non-empty finals / pauses + 1 "
              "| wall s | wall / raw (min..max) | searched / audio (min..max) "
              "| \"__END__\" to last final s (min..max) |",
              "|---|---|---|---|---|---|---|---|---|---|"]
    for c in fs.cases:
        expected = f"{c.expected_finals}" + (
            f" ({c.expected_measured} measured)" if c.expected_measured != c.expected_finals else "")
        for state, st in fs.states.items():
            for host, x in st.table[c.name].items():
                lines.append(row_line(c.name, state, host, x, expected))
    lines.append("")
    for state, st in fs.states.items():
        waited = ""
        if state == "quiet":
            waited = ("; the machine never was 80% idle within the wait" if st.waited_s is None else
                      f"; started once the machine was 80% idle, after {st.waited_s:.0f} s" if st.waited_s else "")
        lines.append(f"- {state}: {st.busy} busy processes started by this script; 1-minute load average "
                     f"{min(st.loads):.1f} to {max(st.loads):.1f} during the runs{waited}")
    lines += [
        "- words lost: reference words that every real-time run got, through either host (a minimal word alignment "
        "pairs them with the same word), and this run did not; WER: plain word error rate against the references, median",
        "- finals: finals with text (the raw engine: its output lines) against the pauses of 1 s or more + 1, as "
        "put in (quiet between sentences) and, where it differs, as measured (silence from speech to speech)",
        "- wall / raw: median over the runs of the wall time over pocketsphinx_continuous -infile's on the same file "
        "in the same run (goal <= 1.05); real-time runs last as long as their audio",
        "- searched / audio: the audio PocketSphinx searched over the file's length (bench/searched/searched_audio.cpp, "
        "preloaded; olvek-transcribe FILE and the raw engine only): 1.00 is one pass, more is audio decoded again "
        "(a restart or a second pass); unlike wall time, noise does not move it, only the decisions do",
        "- \"__END__\" to the last final: this script's hosts only; goal <= 0.100 at real-time pace; at full speed, "
        "how long the helper took to finish what it still held",
        "",
        "Transcripts (finals separated by |); the real-time run of olvek-transcribe, then every other transcript that "
        "differs from it:",
        ""]
    for c in fs.cases:
        for state, st in fs.states.items():
            lines += transcript_lines(c.name, state, st.table[c.name])
    return lines


def transcript_lines(case, state, rows):
    """The yardstick's transcripts, then every other host's that differ."""
    yard = rows[YARDSTICK].transcripts
    lines = [f"- {case}, {state}, {YARDSTICK}: {t or '(no final with text)'}" for t in sorted(set(yard), key=yard.index)]
    for host, x in rows.items():
        if host in (YARDSTICK, RAW):
            continue
        for t in sorted(set(x.transcripts), key=x.transcripts.index):
            if t in yard:
                continue
            which = [i + 1 for i, u in enumerate(x.transcripts) if u == t]
            lost = x.lost_runs[which[0] - 1]
            pending = sorted({x.unfinished[i - 1] for i in which} - {""})
            lines.append(f"- {case}, {state}, {host} (run {', '.join(map(str, which))}): {t or '(no final with text)'}" +
                         (f" — lost: {' '.join(lost)}" if lost else "") +
                         (f" — last partial, no final after it: {' / '.join(pending)}" if pending else ""))
    return lines
