#!/usr/bin/env python3
"""kwplay against the players a user could run instead, timed as whole processes in pairs.

  play    a FLAC played in real time on a null output: kwplay on "Null Output", gst-launch-1.0 into
          a synchronised fakesink, gst-play-1.0 into the same sink, mpv with --ao=null. All run at
          once, each on a pseudo-terminal of its own (so that kwplay keeps its status line and
          keys, as a person would run it), so that every round meets the same load. Reported:
          CPU (user + system of the whole process) as % of one core (also once started, from /proc's
          ticks of 10 ms: coarse), wake-ups (voluntary context
          switches) per second, peak RSS; kwplay's wake-ups per second for each of its threads.
  render  20 FLAC files of 10 s gapless into a WAV file as fast as the program can: kwplay on
          "File Output" with KWAUDIO_CLOCK=fast, GStreamer's concat into wavenc, mpv with
          --ao=pcm. One after the other, interleaved; wall and CPU.

Each row takes the quietest of its rounds (the least CPU for play, the least wall for render)
and prints the load average before and after. A peer that is not installed is said and skipped.

Run through `scripts/kw bench kwplay` (which builds kwplay first), or by hand with --kwplay PATH
(else the kwplay of KW_BUILD_DIR, or of build/). Options: --seconds N (play length, 60),
--rounds N (3), --runs N (render runs per program per round, 5), --only play|render.
"""
import argparse
import fcntl
import os
import pty
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def make_flac(path, seconds, variant):
    if os.path.exists(path):
        return
    base = 220 + 7 * variant
    source = (f"aevalsrc=0.2*sin(2*PI*{base}*t)*(1+sin(t))+0.2*sin(2*PI*277*t)+0.05*(random(0)-0.5)|"
              f"0.2*sin(2*PI*221*t)*(1+cos(t))+0.2*sin(2*PI*331*t)+0.05*(random(1)-0.5):s=44100:d={seconds}")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:a", "flac", path],
                   check=True)


class Run:
    """One program run on a pseudo-terminal of its own; its threads' switches sampled as it goes."""

    def __init__(self, argv, env=None, terminal=True):
        self.threads = {}  # tid -> (name, voluntary, involuntary), the last seen
        self.cpu_samples = []  # (seconds since start, CPU seconds of the whole process)
        self.start = time.monotonic()
        if terminal:
            master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, b"\x18\x00\x78\x00\x00\x00\x00\x00")  # 24 x 120

            def attach():
                os.setsid()
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

            self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, preexec_fn=attach)
            os.close(slave)
            self.master = master
            # What it prints is read and dropped: a full terminal would hold the program up.
            self.reader = threading.Thread(target=self._drain, daemon=True)
            self.reader.start()
        else:
            self.master = None
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, env=env)

    def _drain(self):
        try:
            while os.read(self.master, 65536):
                pass
        except OSError:
            pass

    def sample(self):
        try:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks = os.sysconf("SC_CLK_TCK")
            self.cpu_samples.append((time.monotonic() - self.start, (int(fields[11]) + int(fields[12])) / ticks))
        except (OSError, IndexError, ValueError):
            pass
        base = f"/proc/{self.proc.pid}/task"
        try:
            tids = os.listdir(base)
        except OSError:
            return
        for tid in tids:
            try:
                with open(f"{base}/{tid}/comm") as f:
                    name = f.read().strip()
                with open(f"{base}/{tid}/status") as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
                self.threads[tid] = (name, int(fields["voluntary_ctxt_switches"]),
                                     int(fields["nonvoluntary_ctxt_switches"]))
            except (OSError, KeyError, ValueError):
                pass


def finish(r, status, usage):
    r.proc.returncode = os.waitstatus_to_exitcode(status)
    r.wall = time.monotonic() - r.start
    if r.master is not None:
        r.reader.join(timeout=2)
        os.close(r.master)
    r.cpu = usage.ru_utime + usage.ru_stime
    r.wakeups = usage.ru_nvcsw
    r.rss_mb = usage.ru_maxrss / 1024
    return r


def time_one(r, limit):
    """Waits for one run to end, its wall time to the moment it ends; killed after `limit`
    seconds (and so counted as failed)."""
    watchdog = threading.Timer(limit, r.proc.kill)
    watchdog.start()
    _, status, usage = os.wait4(r.proc.pid, 0)
    watchdog.cancel()
    return finish(r, status, usage)


def reap(runs, sample_every=0.5):
    """Waits for every run to end, sampling their threads meanwhile (wall times to the half second)."""
    done = {}
    while len(done) < len(runs):
        for i, r in enumerate(runs):
            if i in done:
                continue
            r.sample()
            pid, status, usage = os.wait4(r.proc.pid, os.WNOHANG)
            if pid:
                done[i] = finish(r, status, usage)
        if len(done) < len(runs):
            time.sleep(sample_every)
    return runs


def steady(run):
    """% of a core once started: from a fifth of the run to the last sample, start-up left out."""
    samples = [s for s in run.cpu_samples if s[0] >= run.wall / 5]
    if len(samples) < 2 or samples[-1][0] <= samples[0][0]:
        return float("nan")
    return 100 * (samples[-1][1] - samples[0][1]) / (samples[-1][0] - samples[0][0])


def available(program):
    if shutil.which(program):
        return True
    print(f"  {program}: not installed, skipped (scripts/setup installs it)")
    return False


def play_commands(kwplay, flac):
    commands = {"kwplay": [kwplay, "--device", "Null Output", flac]}
    if available("gst-launch-1.0"):
        commands["gst-launch"] = ["gst-launch-1.0", "-q", "filesrc", f"location={flac}", "!", "decodebin", "!",
                                  "audioconvert", "!", "audioresample", "!", "fakesink", "sync=true"]
    if available("gst-play-1.0"):
        commands["gst-play"] = ["gst-play-1.0", "--no-interactive", "-q", "--audiosink=fakesink sync=true", flac]
    if available("mpv"):
        commands["mpv"] = ["mpv", "--no-config", "--really-quiet", "--no-video", "--ao=null", flac]
    return commands


def bench_play(kwplay, scratch, seconds, rounds):
    flac = os.path.join(scratch, f"play{seconds}.flac")
    make_flac(flac, seconds, 0)
    commands = play_commands(kwplay, flac)
    print(f"play: a {seconds} s FLAC in real time on a null output, all at once, {rounds} rounds; "
          f"load before {load()}")
    best = {}
    for rnd in range(rounds):
        names = list(commands)
        names = names[rnd % len(names):] + names[:rnd % len(names)]  # who starts first changes
        runs = reap([Run(commands[n]) for n in names])
        for name, r in zip(names, runs):
            if r.proc.returncode != 0:
                print(f"  {name} failed (exit {r.proc.returncode})")
                continue
            print(f"  round {rnd + 1} {name:11s} cpu {r.cpu:6.3f} s ({100 * r.cpu / r.wall:5.2f} % of a core, "
                  f"{steady(r):5.2f} % once started)  "
                  f"wake-ups {r.wakeups / r.wall:6.1f}/s  peak RSS {r.rss_mb:5.1f} MB  wall {r.wall:6.2f} s")
            if name not in best or r.cpu < best[name].cpu:
                best[name] = r
    print(f"play, the quietest round of each (load after {load()}):")
    ours = best.get("kwplay")
    for name, r in best.items():
        ratio = f"  ours/peer CPU {ours.cpu / r.cpu:4.2f}x" if ours and r is not ours and r.cpu > 0 else ""
        print(f"  {name:11s} cpu {r.cpu:6.3f} s  {100 * r.cpu / r.wall:5.2f} % of a core "
              f"({steady(r):5.2f} % once started)  "
              f"wake-ups {r.wakeups / r.wall:6.1f}/s  peak RSS {r.rss_mb:5.1f} MB{ratio}")
    if ours:
        per_name = {}
        for name, voluntary, _ in ours.threads.values():
            count, total = per_name.get(name, (0, 0))
            per_name[name] = (count + 1, total + voluntary)
        print("  kwplay's threads (wake-ups per second, threads of that name):")
        for name, (count, total) in sorted(per_name.items(), key=lambda item: -item[1][1]):
            print(f"    {name:16s} {total / ours.wall:7.1f}/s  x{count}")


def render_commands(kwplay, files, out):
    env = dict(os.environ, KWAUDIO_CLOCK="fast", KWAUDIO_FILE_OUTPUT=out)
    commands = {"kwplay": ([kwplay, "--device", "File Output", "--quiet"] + files, env)}
    if available("gst-launch-1.0"):
        argv = ["gst-launch-1.0", "-q", "concat", "name=c", "!", "audioconvert", "!", "audio/x-raw,format=F32LE", "!",
                "wavenc", "!", "filesink", f"location={out}"]
        # The FLAC parser and decoder themselves: decodebin's pads, linked late into concat,
        # now and then leave the pipeline waiting for ever.
        for f in files:
            argv += ["filesrc", f"location={f}", "!", "flacparse", "!", "flacdec", "!", "c."]
        commands["gst-launch"] = (argv, None)
    if available("mpv"):
        commands["mpv"] = (["mpv", "--no-config", "--really-quiet", "--no-video", "--gapless-audio=yes",
                            "--audio-format=float", "--ao=pcm", f"--ao-pcm-file={out}"] + files, None)
    return commands


def bench_render(kwplay, scratch, rounds, runs):
    files = []
    for i in range(20):
        path = os.path.join(scratch, f"track{i:02d}.flac")
        make_flac(path, 10, i)
        files.append(path)
    out = os.path.join(scratch, "rendered.wav")
    commands = render_commands(kwplay, files, out)
    print(f"render: 20 x 10 s FLAC gapless into a WAV file, {rounds} rounds of {runs} interleaved runs; "
          f"load before {load()}")
    best = {}
    for rnd in range(rounds):
        walls = {n: [] for n in commands}
        cpus = {n: [] for n in commands}
        for _ in range(runs):
            for name, (argv, env) in commands.items():
                r = time_one(Run(argv, env=env, terminal=False), limit=120)
                if r.proc.returncode != 0:
                    print(f"  {name} failed (exit {r.proc.returncode})")
                    continue
                walls[name].append(r.wall)
                cpus[name].append(r.cpu)
        for name in commands:
            if not walls[name]:
                continue
            wall, cpu = statistics.median(walls[name]), statistics.median(cpus[name])
            print(f"  round {rnd + 1} {name:11s} wall {wall:6.3f} s  cpu {cpu:6.3f} s (medians)")
            if name not in best or wall < best[name][0]:
                best[name] = (wall, cpu)
    print(f"render, the quietest round of each (load after {load()}):")
    ours = best.get("kwplay")
    for name, (wall, cpu) in best.items():
        ratio = ""
        if ours and name != "kwplay":
            ratio = f"  ours/peer wall {ours[0] / wall:4.2f}x, CPU {ours[1] / cpu:4.2f}x"
        print(f"  {name:11s} wall {wall:6.3f} s  cpu {cpu:6.3f} s{ratio}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", choices=["play", "render"])
    parser.add_argument("--kwplay")
    args = parser.parse_args()
    build = os.environ.get("KW_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
    kwplay = args.kwplay or os.path.join(build, "tools", "kwplay", "kwplay")
    if not os.access(kwplay, os.X_OK):
        sys.exit(f"kwplay_peers_bench: no kwplay at {kwplay}: build it first (scripts/kw build)")
    with tempfile.TemporaryDirectory(prefix="kw-peers-bench-") as scratch:
        if args.only in (None, "play"):
            bench_play(kwplay, scratch, args.seconds, args.rounds)
        if args.only in (None, "render"):
            bench_render(kwplay, scratch, args.rounds, args.runs)


if __name__ == "__main__":
    main()
