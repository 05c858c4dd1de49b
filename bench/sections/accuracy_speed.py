"""Accuracy and speed: every clip, and the five joined, through
olvek-transcribe (as fast as the helper takes it), through the helper driven
directly by this script's host and through pocketsphinx_continuous -infile,
interleaved: word error rate, wall and CPU seconds, peak resident set, and
whether the last final came. Once more on the joined clips twice (49.5 s),
longer than the helper can decode inside its 3 s finishing limit."""
import os
import shutil
import sys
from dataclasses import dataclass
from typing import Callable

from harness import (RATE, Skipped, Timed, direct_run, edit_distance, ends_with_final, final_texts, json_events,
                     median, raw_engine_argv, raw_hypothesis, run_timed, spread, words_of, write_wav)


@dataclass
class Contender:
    name: str
    # (WAV path, its PCM, timeout s) -> the run
    run: Callable[[str, bytes, float], Timed]
    raw: bool = False  # the raw engine: plain text out, no final to lose


@dataclass
class Item:
    id: str
    wav: str
    pcm: bytes
    ref: list[str]


@dataclass
class Attempt:
    """One contender on one file in one run."""
    wall: float
    cpu: float
    rss_kib: int
    errors: int
    hyp: str
    lost: bool  # the last transcript event was not a final (or the run failed)


@dataclass
class ClipCell:
    """One contender on one file over the runs: medians."""
    wer: float
    wer_varies: bool
    wall: float
    cpu: float
    hyp: str
    lost: int


@dataclass
class ClipRow:
    clip: str
    audio_s: float
    ref_words: int
    cells: dict[str, ClipCell]


@dataclass
class Totals:
    """One contender over a set of files: per run the sum over the files,
    then median and spread over the runs."""
    wer: float
    wer_min: float
    wer_max: float
    wall: float
    wall_spread: str
    cpu: float
    cpu_spread: str
    rss_mib: float
    lost: int
    wall_ratio: list[float]  # per run, against the raw engine's sum


@dataclass
class LongRun:
    name: str
    audio_s: float
    wall: float
    cpu: float
    final_lost: bool
    wer: float


@dataclass
class AccuracySpeed:
    runs: int
    names: list[str]
    clips: list[ClipRow]
    total: dict[str, Totals]
    joined: dict[str, Totals]
    long: list[LongRun]


def judge(contender, timed, ref):
    """An Attempt from one run's output."""
    if contender.raw:
        hyp, lost = raw_hypothesis(timed.out, timed.code), False
    else:
        events = json_events(timed.out)
        hyp = " ".join(t for t in final_texts(events) if t)
        # The last final missing: the helper's 3 s finishing limit cut the
        # decoding of what was still queued.
        lost = timed.code != 0 or not ends_with_final(events)
    return Attempt(timed.wall, timed.cpu, timed.rss_kib, edit_distance(ref, words_of(hyp)), hyp, lost)


def clip_cell(attempts, ref_words):
    errors = [a.errors for a in attempts]
    return ClipCell(median(errors) / ref_words, len(set(errors)) > 1, median([a.wall for a in attempts]),
                    median([a.cpu for a in attempts]), attempts[0].hyp, sum(a.lost for a in attempts))


def totals_over(per, ids, ref_words, runs, raw="raw"):
    """Totals per contender over the files `ids`; per[name][id] holds one
    Attempt per run."""
    def per_run(name, value):
        return [sum(value(per[name][i][r]) for i in ids) for r in range(runs)]

    raw_walls = per_run(raw, lambda a: a.wall)
    out = {}
    for name in per:
        walls, cpus, errors = per_run(name, lambda a: a.wall), per_run(name, lambda a: a.cpu), \
            per_run(name, lambda a: a.errors)
        out[name] = Totals(median(errors) / ref_words, min(errors) / ref_words, max(errors) / ref_words,
                           median(walls), spread(walls), median(cpus), spread(cpus),
                           max(a.rss_kib for i in ids for a in per[name][i]) / 1024,
                           sum(a.lost for i in ids for a in per[name][i]),
                           [w / r for w, r in zip(walls, raw_walls)])
    return out


def measure(args, clips):
    transcribe = os.path.join(args.build, "olvek-transcribe")
    helper = os.path.join(args.build, "olvek-macos-speech-helper")
    continuous = shutil.which("pocketsphinx_continuous")
    if not os.access(transcribe, os.X_OK) or not continuous:
        raise Skipped("olvek-transcribe or pocketsphinx_continuous missing")
    raw_argv = raw_engine_argv(continuous)
    contenders = [Contender("helper", lambda wav, pcm, timeout: run_timed([transcribe, "--json", wav], timeout)),
                  Contender("helper, direct", lambda wav, pcm, timeout: direct_run(helper, pcm)),
                  Contender("raw", lambda wav, pcm, timeout: run_timed(raw_argv + [wav], timeout), raw=True)]
    names = [c.name for c in contenders]

    # The five clips, and all five joined into one longer file.
    items = [Item(c.id, os.path.join(args.data, c.id + ".wav"), c.pcm, c.ref) for c in clips]
    joined = Item("joined", os.path.join(args.build, "bench", "librivox-joined.wav"), b"".join(c.pcm for c in clips),
                  [w for c in clips for w in c.ref])
    write_wav(joined.wav, joined.pcm)
    items.append(joined)

    per = {n: {it.id: [] for it in items} for n in names}
    for run in range(args.runs):
        for k, it in enumerate(items):
            # Rotate who goes first, so a busy neighbour hurts all alike.
            shift = (run + k) % len(contenders)
            for c in contenders[shift:] + contenders[:shift]:
                per[c.name][it.id].append(judge(c, c.run(it.wav, it.pcm, 120), it.ref))
        print(f"  accuracy+speed: run {run + 1}/{args.runs} done", file=sys.stderr)

    rows = [ClipRow(it.id[-4:] if it.id != "joined" else "all 5 joined", len(it.pcm) / (2 * RATE), len(it.ref),
                    {n: clip_cell(per[n][it.id], len(it.ref)) for n in names}) for it in items]

    # Once, longer than the helper can decode between reading "__END__" and
    # its 3 s finishing limit: does the last final survive without the
    # host's catch-up?
    twice = Item("twice", os.path.join(args.build, "bench", "librivox-joined-twice.wav"), joined.pcm * 2,
                 joined.ref * 2)
    write_wav(twice.wav, twice.pcm)
    long_runs = []
    for c in contenders:
        a = judge(c, c.run(twice.wav, twice.pcm, 180), twice.ref)
        long_runs.append(LongRun(c.name, len(twice.pcm) / (2 * RATE), a.wall, a.cpu, a.lost,
                                 a.errors / len(twice.ref)))

    clip_ids = [c.id for c in clips]
    return AccuracySpeed(args.runs, names, rows,
                         totals_over(per, clip_ids, sum(len(c.ref) for c in clips), args.runs),
                         totals_over(per, ["joined"], len(joined.ref), args.runs), long_runs)


def table(a):
    """The section's tables as lines of Markdown."""
    names = a.names
    lines = ["", f"Accuracy and speed: the 5 librivox clips one by one, olvek-transcribe (as fast as the helper takes "
             f"it) against pocketsphinx_continuous -infile, {a.runs} runs interleaved, median", "",
             "| clip | audio s | words | " + " | ".join(f"WER {n}" for n in names) + " |",
             "|---|---|---|" + "---|" * len(names)]
    for row in a.clips:
        cells = [f"{x.wer:.1%}" + ("*" if x.wer_varies else "") + (f" ({x.lost} lost)" if x.lost else "")
                 for x in (row.cells[n] for n in names)]
        lines.append(f"| {row.clip} | {row.audio_s:.2f} | {row.ref_words} | " + " | ".join(cells) + " |")
    lines.append("")
    for totals, title in ((a.total, "the 5 clips, one run each"), (a.joined, "the 5 clips joined, 24.7 s in one run")):
        lines += ["", f"| {title} | WER (min..max) | wall s | CPU s | wall / raw | CPU / raw | peak RSS MiB | final lost |",
                  "|---|---|---|---|---|---|---|---|"]
        raw = totals["raw"]
        for n in names:
            x = totals[n]
            ratio = f"{x.wall / raw.wall:.2f}" + (
                f" ({min(x.wall_ratio):.2f}..{max(x.wall_ratio):.2f})" if len(x.wall_ratio) > 1 else "")
            lines.append(f"| {n} | {x.wer:.1%} ({x.wer_min:.1%}..{x.wer_max:.1%}) | {x.wall:.2f} ({x.wall_spread}) | "
                         f"{x.cpu:.2f} ({x.cpu_spread}) | {ratio} | {x.cpu / raw.cpu:.2f} | {x.rss_mib:.0f} | "
                         f"{x.lost if n != 'raw' else ''} |")
    if a.long:
        lines += ["", "| the joined clips twice, 49.5 s in one run, once | wall s | CPU s | WER | last final |",
                  "|---|---|---|---|---|"]
        for x in a.long:
            last = "" if x.name == "raw" else ("lost" if x.final_lost else "received")
            lines.append(f"| {x.name} | {x.wall:.2f} | {x.cpu:.2f} | {x.wer:.1%} | {last} |")
    lines += ["",
              "- helper: olvek-transcribe FILE --json; \"direct\": the helper driven by this script's host, every line "
              "as fast as the helper takes it and \"__END__\" right after the audio; raw: pocketsphinx_continuous "
              "-infile with the same model",
              "- wall and CPU: median (min..max) over the runs of the sum over the clips; WER: median; goal wall / raw "
              "<= 1.05",
              "- final lost: runs whose last transcript event was not a final (the helper's 3 s finishing limit ran "
              "out with audio still undecoded), so words are missing"]
    if any(row.cells[n].wer_varies for row in a.clips for n in names):
        lines.append("- * the word errors differed between runs")
    return lines
