#!/usr/bin/env python3
"""Checks the pure parts of bench/compare.py's sections: reading the helper's
transcripts back (which decides "final lost"), where speech lies in a clip,
the words a full-speed run lost against the real-time run, the sums over the
clips per run, and the micro-benchmarks' report.

Usage: compare_parts_test.py [unittest arguments...]
"""
import array
import json
import math
import os
import shutil
import sys
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import harness  # noqa: E402
from sections import accuracy_speed, fullspeed, micro  # noqa: E402


def events(*pairs):
    """--json lines of (type, text) events."""
    return "\n".join(json.dumps({"type": t, "text": x} if x is not None else {"type": t}) for t, x in pairs)


class Transcripts(unittest.TestCase):
    def test_cases(self):
        # name, --json output, finals, ends with a final, last partial left without a final
        cases = [
            ("FinalLast", events(("hello", None), ("ready", None), ("partial", "go"), ("final", "go home"),
                                 ("stopped", None)), ["go home"], True, ""),
            ("PartialAfterTheLastFinal", events(("final", "one"), ("partial", "two thr")), ["one"], False, "two thr"),
            ("NoTranscriptEvent", events(("hello", None), ("ready", None), ("stopped", None)), [], False, ""),
            ("LinesNotJsonSkipped", "garbage\n" + events(("partial", "a"), ("final", "a b")) + "\n{half",
             ["a b"], True, ""),
            ("EmptyFinalCounts", events(("partial", "uh"), ("final", "")), [""], True, ""),
        ]
        for name, out, finals, ends, unfinished in cases:
            with self.subTest(name):
                parsed = harness.json_events(out)
                self.assertEqual(harness.final_texts(parsed), finals)
                self.assertEqual(harness.ends_with_final(parsed), ends)
                self.assertEqual(harness.unfinished_partial(parsed), unfinished)

    def test_judged_runs(self):
        helper = accuracy_speed.Contender("helper", None)
        raw = accuracy_speed.Contender("raw", None, raw=True)
        ref = "go home now".split()
        # name, contender, exit code, output, hypothesis, word errors, final lost
        cases = [
            ("HelperComplete", helper, 0, events(("final", "go"), ("final", ""), ("final", "home now")),
             "go home now", 0, False),
            ("HelperCutAfterAPartial", helper, 0, events(("final", "go"), ("partial", "home")), "go", 2, True),
            ("HelperFailed", helper, 1, events(("final", "go home now")), "go home now", 0, True),
            ("RawOutputLines", raw, 0, "go  home\nnow\n", "go home now", 0, False),
            ("RawFailedGivesNothing", raw, 1, "go home now\n", "", 3, False),
        ]
        for name, contender, code, out, hyp, errors, lost in cases:
            with self.subTest(name):
                a = accuracy_speed.judge(contender, harness.Timed(1.0, 0.5, 1024, code, out), ref)
                self.assertEqual((a.hyp, a.errors, a.lost), (hyp, errors, lost))


class TranscriptionFile(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("PlainLine", "he was not an illness (clip-0880)", [("clip-0880", "he was not an illness".split())]),
            ("MarksAndCaseDropped", "<s> Go <sil> HOME </s> (x)", [("x", ["go", "home"])]),
            ("LineWithoutIdSkipped", "no id here\n\n(only-id)", [("only-id", [])]),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(harness.parse_transcription(text.splitlines()), expected)


def tone_between_quiet(before_s, tone_s, after_s):
    """Low noise (+-20), a loud square wave, low noise again."""
    samples = []
    for i in range(int(before_s * harness.RATE)):
        samples.append(20 if i % 2 else -20)
    for i in range(int(tone_s * harness.RATE)):
        samples.append(8000 if (i // 20) % 2 else -8000)
    for i in range(int(after_s * harness.RATE)):
        samples.append(20 if i % 2 else -20)
    return array.array("h", samples).tobytes()


class SpeechSpan(unittest.TestCase):
    def test_cases(self):
        # name, pcm, (first, last) second of speech or None
        cases = [
            ("ToneInTheMiddle", tone_between_quiet(0.5, 1.0, 0.5), (0.5, 1.5)),
            ("ToneToTheEnd", tone_between_quiet(0.3, 0.7, 0.0), (0.3, 1.0)),
            ("BurstShorterThan50msIgnored", tone_between_quiet(0.5, 0.03, 0.5), None),
            ("QuietOnly", tone_between_quiet(1.0, 0.0, 0.0), None),
        ]
        for name, pcm, span in cases:
            with self.subTest(name):
                got = harness.speech_span(pcm)
                if span is None:
                    self.assertIsNone(got)
                else:
                    self.assertEqual(len(got), 2)
                    for g, s in zip(got, span):
                        self.assertAlmostEqual(g, s, delta=0.011)


class WordsLost(unittest.TestCase):
    def test_matched_reference_words(self):
        ref = "he was not an illness".split()
        cases = [
            ("Same", ref, {0, 1, 2, 3, 4}),
            ("WordDeleted", "he was an illness".split(), {0, 1, 3, 4}),
            ("WordReplaced", "he was hot an illness".split(), {0, 1, 3, 4}),
            ("WordInserted", "he was not quite an illness".split(), {0, 1, 2, 3, 4}),
            ("TailCut", "he was".split(), {0, 1}),
            ("Nothing", [], set()),
        ]
        for name, hyp, hits in cases:
            with self.subTest(name):
                self.assertEqual(fullspeed.matched_ref_words(ref, hyp), hits)

    def test_a_word_the_hypothesis_has_is_paired_where_an_alignment_of_equal_cost_pairs_it(self):
        # Pairing "john" or not costs 7 edits either way; only the first
        # counts what the run heard.
        ref = "and mister john dashwood had then leisure".split()
        cases = [
            ("WithoutTheFirstWord", "mr john guess would have been at leisure".split(), {2, 6}),
            ("WithAnotherWordFirst", "but mr john guess would have been a leisure".split(), {2, 6}),
        ]
        for name, hyp, hits in cases:
            with self.subTest(name):
                self.assertEqual(fullspeed.matched_ref_words(ref, hyp), hits)

    def test_summary_against_the_real_time_runs(self):
        case = fullspeed.Case("c", "", "", "go home now please".split(), 3.0, [], [], 1, 1)

        def run(n, wall, finals, end=None, searched=None):
            return fullspeed.HostRun(n, wall, wall, 0, finals, end, "", searched)

        runs = {"c": {
            # Every real-time run got "home"; "go" and "now" only one each, and
            # "please" none.
            fullspeed.TRANSCRIBE_RT: [run(0, 3.1, ["go home"]), run(1, 3.1, ["home now"])],
            fullspeed.TRANSCRIBE: [run(0, 3.0, ["go home", "now"], searched=1.25),
                                   run(1, 4.0, ["go", "now please"], searched=1.0)],
            fullspeed.DIRECT: [run(0, 1.0, ["home now please"], 0.5), run(1, 1.0, ["go home now please"])],
            fullspeed.DIRECT_RT: [],
            fullspeed.RAW: [run(0, 2.0, ["go home now"]), run(1, 4.0, ["go home"])],
        }}
        table = fullspeed.summarize([case], runs)["c"]
        # name, host, words lost per run, wall / raw in the same run (median, min, max), runs without a final
        # after "__END__"
        cases = [
            ("LostOnlyWhatEveryRealTimeRunGot", fullspeed.TRANSCRIBE, [[], ["home"]], (1.25, 1.0, 1.5), 0),
            # A word some real-time runs miss is the decoder's doing, not a
            # line dropped.
            ("AWordOnlySomeRealTimeRunsGotIsNotLost", fullspeed.DIRECT, [[], []], (0.375, 0.25, 0.5), 1),
            ("RealTimeRunsAgainstThemselves", fullspeed.TRANSCRIBE_RT, [[], []], (None, None, None), 0),
        ]
        for name, host, lost_runs, ratios, without in cases:
            with self.subTest(name):
                row = table[host]
                self.assertEqual(row.lost_runs, lost_runs)
                self.assertEqual(row.lost, [len(w) for w in lost_runs])
                self.assertEqual((row.ratio, row.ratio_min, row.ratio_max), ratios)
                self.assertEqual(row.no_final_after_end, without)
        self.assertNotIn(fullspeed.DIRECT_RT, table)
        # Runs without a count (the counter not built, or a host it is not
        # preloaded into) leave the column empty rather than counting as 0.
        self.assertEqual(table[fullspeed.TRANSCRIBE].searched, [1.25, 1.0])
        self.assertEqual(table[fullspeed.DIRECT].searched, [])
        # The latency host's real-time runs count as well: one without "home"
        # leaves no word that every real-time run got.
        runs["c"][fullspeed.DIRECT_RT] = [run(0, 3.1, ["go now"])]
        with_direct = fullspeed.summarize([case], runs)["c"]
        self.assertEqual(with_direct[fullspeed.TRANSCRIBE].lost_runs, [[], []])
        self.assertEqual(with_direct[fullspeed.DIRECT_RT].lost_runs, [[]])


class SearchedAudio(unittest.TestCase):
    def test_counter_output(self):
        # name, what the counter last wrote, the file's seconds, searched over the file's length
        cases = [
            ("OnePass", '{"searched_samples": 48000, "utterances": 2}\n', 3.0, 1.0),
            ("TheFirstSecondTwice", '{"searched_samples": 64000, "utterances": 2}', 3.0, 4 / 3),
            ("NothingWritten", "", 3.0, None),
            ("CutOff", '{"searched_samp', 3.0, None),
            ("NotACount", '{"searched_samples": "many"}', 3.0, None),
            ("NoAudio", '{"searched_samples": 0}', 0.0, None),
        ]
        for name, written, audio_s, expected in cases:
            with self.subTest(name):
                got = fullspeed.searched_over(written, audio_s)
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, expected)

    @unittest.skipUnless(os.environ.get("OLVEK_SEARCHED_AUDIO_LIBRARY"), "the search counter is not built")
    def test_the_raw_engine_searches_a_file_once(self):
        # The yardstick of the column: pocketsphinx_continuous makes one pass
        # over its file, so the counter must say 1.00 for it, and its
        # transcript must not change with the counter in front of the library.
        clip = os.path.join(harness.DATA, "sense_and_sensibility_01_austen_64kb-0880.wav")
        continuous = shutil.which("pocketsphinx_continuous")
        if not continuous or not os.access(clip, os.R_OK):
            self.skipTest("pocketsphinx_continuous or the LibriVox clip missing")
        argv = harness.raw_engine_argv(continuous) + [clip]
        with wave.open(clip) as w:
            audio_s = w.getnframes() / w.getframerate()
        counted, searched = fullspeed.run_counted(argv, 120, os.environ["OLVEK_SEARCHED_AUDIO_LIBRARY"], audio_s)
        plain = harness.run_timed(argv, timeout=120)
        self.assertEqual((counted.code, plain.code), (0, 0))
        self.assertEqual(counted.out, plain.out)
        self.assertIn("young man", plain.out)
        self.assertIsNotNone(searched)
        self.assertAlmostEqual(searched, 1.0, delta=0.01)


class ClipTotals(unittest.TestCase):
    def test_sums_per_run(self):
        def attempt(wall, errors, rss=1024, lost=False):
            return accuracy_speed.Attempt(wall, wall / 2, rss, errors, "", lost)

        # Two clips of 4 and 6 words, two runs each.
        per = {"helper": {"a": [attempt(1.0, 1), attempt(3.0, 0, lost=True)],
                          "b": [attempt(2.0, 2, rss=4096), attempt(2.0, 2)]},
               "raw": {"a": [attempt(2.0, 0), attempt(1.0, 0)], "b": [attempt(1.0, 5), attempt(4.0, 5)]}}
        totals = accuracy_speed.totals_over(per, ["a", "b"], 10, 2)
        helper, raw = totals["helper"], totals["raw"]
        cases = [
            ("WallMedianOfRunSums", helper.wall, 4.0),  # runs: 3.0 and 5.0
            ("WallSpread", helper.wall_spread, "3.000..5.000"),
            ("CpuMedianOfRunSums", helper.cpu, 2.0),
            ("WerMedianOverWords", helper.wer, 0.25),  # runs: 3 and 2 errors
            ("WerMin", helper.wer_min, 0.2),
            ("WerMax", helper.wer_max, 0.3),
            ("WallRatioPerRun", helper.wall_ratio, [1.0, 1.0]),  # raw runs: 3.0 and 5.0
            ("PeakRssOverAll", helper.rss_mib, 4.0),
            ("LostRunsCounted", helper.lost, 1),
            ("RawAgainstItself", raw.wall_ratio, [1.0, 1.0]),
        ]
        for name, got, expected in cases:
            with self.subTest(name):
                if isinstance(expected, float):
                    self.assertTrue(math.isclose(got, expected), f"{got} != {expected}")
                else:
                    self.assertEqual(got, expected)


REPORT = {"benchmarks": [
    {"run_name": "BM_Read/100", "aggregate_name": "mean", "cpu_time": 1.0, "bytes_per_second": 1.0},
    {"run_name": "BM_Read/100", "aggregate_name": "median", "cpu_time": 28036.4,
     "bytes_per_second": 145.25 * 2**20, "lines/s": 35669.0},
    {"run_name": "BM_Read/100", "aggregate_name": "stddev", "cpu_time": 120.0},
    {"run_name": "BM_Emit/1", "aggregate_name": "median", "cpu_time": 601.0, "items_per_second": 1664839.0},
    {"run_name": "BM_Decode", "aggregate_name": "median", "cpu_time": 2292.0, "bytes_per_second": 2**30},
    {"run_name": "BM_OnlySpread", "aggregate_name": "stddev", "cpu_time": 3.0},
]}


class MicroReport(unittest.TestCase):
    def test_cases(self):
        rows = {b.name: b for b in micro.parse_report(json.dumps(REPORT))}
        self.assertEqual(list(rows), ["BM_Read/100", "BM_Emit/1", "BM_Decode"])
        # name, benchmark, CPU ns (the median's), its spread, MiB/s, per-second cell
        cases = [
            ("LinesCounter", "BM_Read/100", 28036.4, 120.0, 145.25, "35669 lines"),
            ("ItemsAsEvents", "BM_Emit/1", 601.0, None, 0.0, "1664839 events"),
            ("BytesOnly", "BM_Decode", 2292.0, None, 1024.0, ""),
        ]
        for name, bench, cpu_ns, sd, mib_s, rate in cases:
            with self.subTest(name):
                b = rows[bench]
                self.assertEqual((b.cpu_ns, b.cpu_ns_sd, b.mib_s, micro.rate_cell(b)), (cpu_ns, sd, mib_s, rate))


if __name__ == "__main__":
    unittest.main()
