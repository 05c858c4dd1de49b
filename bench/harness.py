"""What every benchmark section shares: the clips and their speech, transcripts
read back from the helper, small statistics, children run with their resource
use, and the host inside this process that drives a helper over loopback.

Times are taken with time.monotonic(); CPU and peak memory come from
wait4(2) of the child, which includes the children it reaped (the helper,
for olvek-transcribe).
"""
import array
import base64
import json
import math
import os
import platform
import re
import shutil
import socket
import statistics
import subprocess
import threading
import time
import wave
import dataclasses
from dataclasses import dataclass

from accuracy import edit_distance  # noqa: F401  bench/accuracy.py: word errors, one definition

DATA = "/usr/share/pocketsphinx/test/data/librivox"
MODEL = "/usr/share/pocketsphinx/model/en-us"
RATE = 16000
LINE_MS = 100
LINE_BYTES = RATE * 2 * LINE_MS // 1000


class Skipped(Exception):
    """A section cannot run here (an executable or a file is missing); the
    message says what, and the table carries it as a note."""


class Failed(Exception):
    """A section's tool failed; the message says how."""


# --------------------------------------------------------------------------
# Audio and transcripts


@dataclass
class Clip:
    id: str
    pcm: bytes
    ref: list[str]

    @property
    def short_id(self):
        return self.id[-4:]

    @property
    def audio_s(self):
        return len(self.pcm) / (2 * RATE)


def read_pcm(path):
    with wave.open(path, "rb") as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (RATE, 1, 2):
            raise SystemExit(f"{path}: not 16 kHz mono 16-bit")
        return w.readframes(w.getnframes())


def write_wav(path, pcm):
    """pcm (16 kHz mono 16-bit) as a WAV file; makes the folder."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm)


def parse_transcription(lines):
    """[(id, reference words)] from the lines of a Sphinx transcription file
    ("words (id)"), lower case, without the sentence and silence marks."""
    out = []
    for line in lines:
        m = re.match(r"\s*(.*?)\s*\(([^)]+)\)\s*$", line)
        if not m:
            continue
        words = [w for w in m.group(1).lower().split() if w not in ("<s>", "</s>", "<sil>")]
        out.append((m.group(2), words))
    return out


def load_clips(data):
    """[Clip] in the order of the transcription file."""
    with open(os.path.join(data, "transcription")) as f:
        clips = [Clip(cid, read_pcm(os.path.join(data, cid + ".wav")), words)
                 for cid, words in parse_transcription(f)]
    if not clips:
        raise SystemExit(f"no clips in {data}/transcription")
    return clips


def speech_span(pcm):
    """(first, last) second of speech: 10 ms frames at least 15 dB above the
    clip's noise floor (its 10th-percentile frame), runs of 50 ms or more."""
    samples = array.array("h")
    samples.frombytes(pcm)
    frame = RATE // 100
    levels = []
    for i in range(0, len(samples) - frame + 1, frame):
        chunk = samples[i:i + frame]
        energy = sum(s * s for s in chunk) / frame
        levels.append(10 * math.log10(energy + 1.0))
    floor = sorted(levels)[len(levels) // 10]
    loud = [lv >= floor + 15 for lv in levels]
    runs, start = [], None
    for i, on in enumerate(loud + [False]):
        if on and start is None:
            start = i
        elif not on and start is not None:
            if i - start >= 5:
                runs.append((start, i))
            start = None
    if not runs:
        return None
    return runs[0][0] / 100.0, runs[-1][1] / 100.0


def words_of(text):
    return [w for w in re.sub(r"[^a-z' ]", " ", text.lower()).split() if w]


def json_events(json_lines):
    """The events of olvek-transcribe --json output (or of this script's
    host, written the same way), lines that are not JSON left out."""
    events = []
    for line in json_lines.splitlines():
        try:
            events.append(json.loads(line))
        except ValueError:
            continue
    return events


def final_texts(events):
    """The text of every "final", in order."""
    return [e.get("text", "") for e in events if e.get("type") == "final"]


def ends_with_final(events):
    """True when the last transcript event (partial or final) is a final."""
    last = None
    for e in events:
        if e.get("type") in ("partial", "final"):
            last = e["type"]
    return last == "final"


def unfinished_partial(events):
    """The text of the last partial when no final followed it, else ""."""
    text = ""
    for e in events:
        if e.get("type") == "partial":
            text = e.get("text", "")
        elif e.get("type") == "final":
            text = ""
    return text


def raw_hypothesis(out, code):
    """pocketsphinx_continuous's output as one line of words ("" when it failed)."""
    return " ".join(out.split()) if code == 0 else ""


# --------------------------------------------------------------------------
# Small statistics


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def spread(xs):
    """min..max as text, or '' for fewer than two values."""
    return f"{min(xs):.3f}..{max(xs):.3f}" if len(xs) > 1 else ""


def fmt(x, digits=3):
    return "n/a" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.{digits}f}"


# --------------------------------------------------------------------------
# Running a child with its resource use


@dataclass
class Timed:
    """One child run: launch to exit, CPU (user + system) and peak resident
    set from wait4, its exit code and what it wrote to stdout."""
    wall: float
    cpu: float
    rss_kib: int
    code: int
    out: str


def run_timed(argv, timeout, stdin=subprocess.DEVNULL, env=None):
    t0 = time.monotonic()
    child = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = []
    reader = threading.Thread(target=lambda: out.append(child.stdout.read()), daemon=True)
    reader.start()
    deadline = t0 + timeout
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            child.kill()
            pid, status, usage = os.wait4(child.pid, 0)
            break
        time.sleep(0.002)
    wall = time.monotonic() - t0
    reader.join(5)
    child.stdout.close()
    child.returncode = os.waitstatus_to_exitcode(status)
    return Timed(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, child.returncode,
                 out[0].decode(errors="replace") if out else "")


def raw_engine_argv(continuous):
    """pocketsphinx_continuous with the helper's model; the file goes last."""
    return [continuous, "-hmm", f"{MODEL}/en-us", "-lm", f"{MODEL}/en-us.lm.bin",
            "-dict", f"{MODEL}/cmudict-en-us.dict", "-logfn", "/dev/null", "-infile"]


def raw_engine_startup(build):
    """pocketsphinx_continuous on 0.1 s of silence: the raw engine's own
    start-up, to set beside the helper's. None without the engine."""
    continuous = shutil.which("pocketsphinx_continuous")
    if not continuous:
        return None
    path = os.path.join(build, "bench", "silence-100ms.wav")
    write_wav(path, b"\0" * (RATE // 5))
    return run_timed(raw_engine_argv(continuous) + [path], timeout=60)


def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    except OSError:
        pass
    load = os.getloadavg()[0]
    return f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}, load {load:.1f} at the end"


# --------------------------------------------------------------------------
# The host inside this script


@dataclass
class Ended:
    """What HelperRun.end saw: when "__END__" went out (s since launch), the
    helper's exit code, CPU seconds and peak resident set."""
    t_end: float
    code: int
    cpu: float
    rss_kib: int


class HelperRun:
    """One run of a helper executable against a host in this process: listens
    on loopback, starts the helper, records every event with its arrival time
    (seconds since the launch), and sends lines on request."""

    def __init__(self, helper, language="en", env=None, sample_rss=False):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.server.settimeout(20)
        port = self.server.getsockname()[1]
        self.events = []
        self.rss = []  # (seconds since launch, lines sent, VmRSS KiB)
        self.lines_sent = 0
        self.sent_at = []  # seconds since launch of each audio line
        self.t0 = time.monotonic()
        self.child = subprocess.Popen(
            [helper, language, "--olvek-socket-port", str(port), "--olvek-socket-token", "bench"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.conn, _ = self.server.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.ready = threading.Event()
        self.closed = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if sample_rss:
            threading.Thread(target=self._sample_rss, daemon=True).start()

    def now(self):
        return time.monotonic() - self.t0

    def _read(self):
        stream = self.conn.makefile("rb")
        for line in stream:
            event = json.loads(line)
            event["_t"] = self.now()
            self.events.append(event)
            if event.get("type") == "ready":
                self.ready.set()
        self.closed.set()
        self.ready.set()

    def _sample_rss(self):
        path = f"/proc/{self.child.pid}/status"
        while not self.closed.is_set():
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.rss.append((self.now(), self.lines_sent, int(line.split()[1])))
            except OSError:
                return
            time.sleep(0.25)

    def wait_ready(self, timeout=20):
        self.ready.wait(timeout)
        ready = [e for e in self.events if e["type"] == "ready"]
        if not ready:
            raise RuntimeError("the helper sent no ready")
        return ready[0]["_t"]

    def first(self, kind):
        """Arrival time of the first event of a kind, or None."""
        return next((e["_t"] for e in self.events if e["type"] == kind), None)

    def send(self, data):
        self.conn.sendall(data)

    def send_pcm_line(self, pcm):
        data = base64.b64encode(pcm) + b"\n"
        # Stamped before the send: the reader thread may see the helper's
        # answer before sendall returns here.
        self.sent_at.append(self.now())
        self.conn.sendall(data)
        self.lines_sent += 1

    def end(self, timeout=60):
        """Sends "__END__" and waits for the helper's exit."""
        t_end = self.now()
        self.conn.sendall(b"__END__\n")
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(self.child.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                self.child.kill()
                pid, status, usage = os.wait4(self.child.pid, 0)
                break
            time.sleep(0.002)
        self.closed.wait(5)
        self.conn.close()
        self.server.close()
        return Ended(t_end, os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime, usage.ru_maxrss)

    def json_lines(self):
        """The events as olvek-transcribe --json writes them."""
        return "\n".join(json.dumps({k: v for k, v in e.items() if k != "_t"}) for e in self.events)


def paced_send(run, pcm, start, offset_s):
    """Sends pcm in 100 ms lines as a microphone delivers them: each line
    when the last of its samples has been spoken, `start` + audio time."""
    for i in range(0, len(pcm), LINE_BYTES):
        line = pcm[i:i + LINE_BYTES]
        due = start + offset_s + (i + len(line)) / (2 * RATE)
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        run.send_pcm_line(line)


@dataclass
class Streamed:
    """The helper driven by this script's host: the finished run, launch to
    exit and what end() saw."""
    run: HelperRun
    wall: float
    ended: Ended


def stream_helper(helper, pcm, paced=False, timeout=120):
    """100 ms lines, either every line as fast as the connection takes it
    or paced as spoken, then "__END__" right after the last one."""
    r = HelperRun(helper)
    r.wait_ready()
    if paced:
        paced_send(r, pcm, time.monotonic() + 0.05, 0.0)
    else:
        for i in range(0, len(pcm), LINE_BYTES):
            r.send_pcm_line(pcm[i:i + LINE_BYTES])
    ended = r.end(timeout)
    return Streamed(r, r.now(), ended)


def direct_run(helper, pcm, timeout=120):
    """The helper driven by this script's host: every line as fast as the
    connection takes it, then "__END__" at once, without the catch-up that
    olvek-transcribe adds; as a Timed whose output is the --json lines."""
    s = stream_helper(helper, pcm, timeout=timeout)
    return Timed(s.wall, s.ended.cpu, s.ended.rss_kib, s.ended.code, s.run.json_lines())


def jsonable(value):
    """A section's record as plain JSON values; fields marked
    metadata={"json": False} (audio) are left out."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: jsonable(getattr(value, f.name)) for f in dataclasses.fields(value)
                if f.metadata.get("json", True)}
    if isinstance(value, dict):
        return {str(k): jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    return value
