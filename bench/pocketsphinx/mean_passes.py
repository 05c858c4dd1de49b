#!/usr/bin/env python3
"""Word error rate on the development set of bench/accuracy.py for the ways
of handling the cepstral mean in olvek_mean_passes (a C++ tool, built into
BUILD/bench): live only, the mean kept current, a second pass, both, a mean
seeded from the first seconds, the first utterance begun again.

usage: mean_passes.py --build DIR [--only SUBSETS] [--set dev|heldout]
                      [OPTIONS...] [-- DECODER ARGS...]

OPTIONS are olvek_mean_passes's: current-mean, second-pass,
second-pass-before=S, seed-mean=S, restart-after=S. Prints one line: the options, the word error rate per
subset and overall, and the decoding CPU seconds.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import accuracy  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the build folder (bench/olvek_mean_passes)")
    ap.add_argument("--cache", help="bench/accuracy.py's cache folder (default BUILD/accuracy)")
    ap.add_argument("--set", choices=("dev", "heldout"), default="dev")
    ap.add_argument("--only", default="asterisk,librivox,cards,tts,silence")
    ap.add_argument("options", nargs="*")
    # argparse drops "--"; what follows it goes to the decoder untouched.
    argv = sys.argv[1:]
    decoder_args = []
    if "--" in argv:
        decoder_args = ["--"] + argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    args = ap.parse_args(argv)
    cache = args.cache or os.path.join(args.build, "accuracy")
    items, _ = accuracy.build_set(cache, args.set == "heldout", set(args.only.split(",")))
    with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False) as manifest:
        for _, item_id, wav, _ in items:
            manifest.write(f"{item_id}\t{wav}\n")
    try:
        tool = os.path.join(args.build, "bench", "olvek_mean_passes")
        out = subprocess.run([tool, manifest.name] + args.options + decoder_args, capture_output=True, text=True, check=True)
    finally:
        os.unlink(manifest.name)
    heard = dict(line.split("\t", 1) for line in out.stdout.splitlines() if "\t" in line)
    errors, words = {}, {}
    for subset, item_id, _, ref in items:
        errors[subset] = errors.get(subset, 0) + accuracy.edit_distance(ref, accuracy.normalize(heard.get(item_id, "")))
        words[subset] = words.get(subset, 0) + len(ref)
    cells = " ".join(f"{s}={100 * errors[s] / words[s]:.1f}" for s in errors)
    total = 100 * sum(errors.values()) / max(1, sum(words.values()))
    print(f"{' '.join(args.options + decoder_args) or 'live only'}: all={total:.1f} {cells} ({out.stderr.strip()})", flush=True)


if __name__ == "__main__":
    main()
