#!/usr/bin/env python3
"""Decoding and the output chain against the programs that do the same, timed as whole processes.

  decode  a 600 s FLAC and a 600 s MP3 decoded to nothing: the library (build/bench/audio/
          audio_timing_run decode) against `ffmpeg -i FILE -f null -`.
  chain   the 600 s FLAC resampled to 48 kHz at volume 0.8, as fast as possible, no equaliser:
          the library playing it on "no sound" at 48 kHz on the virtual clock (audio_timing_run
          play), kwplay on a scripted 48 kHz device on the virtual clock, GStreamer's
          gst-launch-1.0 (decodebin, audioconvert to 32-bit float as the library mixes,
          audioresample, volume, fakesink) and ffmpeg (aresample with libsoxr, volume).

Each round runs every program of a row RUNS times, interleaved (ours, peer, ours, peer, ...), and
takes the median CPU (user + system of the whole process) and wall time of each. Of the rounds,
the quietest (the least CPU of all the row's programs together, so all met the same load) is
reported, with the machine's load average before and after. A peer that is not installed is said
and skipped.

Run through `scripts/kw bench audio_peers`, or with KW_BUILD_DIR set to the build folder.
Options: --rounds N (3), --runs N (5), --seconds N (600), --only decode|chain.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def make_clip(path, seconds, codec):
    if os.path.exists(path):
        return
    source = ("aevalsrc=0.2*sin(2*PI*220*t)+0.2*sin(2*PI*277*t)+0.05*(random(0)-0.5)|"
              f"0.2*sin(2*PI*221*t)+0.2*sin(2*PI*278*t)+0.05*(random(1)-0.5):s=44100:d={seconds}")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source] + codec + [path],
                   check=True)


def timed(argv, env):
    """CPU (user + system) and wall seconds of one run, or None when it failed."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        return None
    return usage.ru_utime + usage.ru_stime, time.monotonic() - start


def available(program):
    if shutil.which(program):
        return True
    print(f"  {program}: not installed, skipped (scripts/setup installs it)")
    return False


def compare(title, commands, rounds, runs):
    """commands: name -> (argv, env), ours first. Prints the quietest round."""
    print(f"{title}: {rounds} rounds of {runs} interleaved runs; load before {load()}")
    best = None
    for rnd in range(rounds):
        cpu = {name: [] for name in commands}
        wall = {name: [] for name in commands}
        for _ in range(runs):
            for name, (argv, env) in commands.items():
                result = timed(argv, env)
                if result is None:
                    print(f"  {name} failed: {' '.join(argv)}")
                    continue
                cpu[name].append(result[0])
                wall[name].append(result[1])
        medians = {n: (statistics.median(cpu[n]), statistics.median(wall[n])) for n in commands if cpu[n]}
        print("  round %d: %s" % (rnd + 1, "  ".join(f"{n} {c:.3f}" for n, (c, _) in medians.items())))
        total = sum(c for c, _ in medians.values())
        if medians and (best is None or total < best[0]):
            best = (total, medians)
    if best is None:
        return
    medians = best[1]
    ours = next(iter(medians.values()))
    print(f"  the quietest round (load after {load()}), medians:")
    for name, (c, w) in medians.items():
        ratio = f"   ours / this {ours[0] / c:4.2f}x CPU" if (c, w) != ours and c > 0 else ""
        print(f"    {name:12s} CPU {c:6.3f} s  wall {w:6.3f} s{ratio}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--only", choices=["decode", "chain"])
    args = parser.parse_args()
    build = os.environ.get("KW_BUILD_DIR", os.path.join(ROOT, "build"))
    runner = os.path.join(build, "bench", "audio", "audio_timing_run")
    kwplay = os.path.join(build, "tools", "kwplay", "kwplay")
    if not os.access(runner, os.X_OK):
        sys.exit(f"{runner} is not built (scripts/kw build)")
    if not shutil.which("ffmpeg"):
        sys.exit("ffmpeg makes the clips: scripts/setup installs it")
    ours_env = dict(os.environ, KW_AUDIO_PLUGINS=os.path.join(build, "lib"))
    scratch = os.path.join(tempfile.gettempdir(), "kw-audio-peers-bench")
    os.makedirs(scratch, exist_ok=True)
    flac = os.path.join(scratch, f"long{args.seconds}.flac")
    mp3 = os.path.join(scratch, f"long{args.seconds}.mp3")
    make_clip(flac, args.seconds, ["-c:a", "flac"])
    make_clip(mp3, args.seconds, ["-c:a", "libmp3lame", "-b:a", "192k"])
    print(f"{os.cpu_count()} cores; {args.seconds} s clips, 44.1 kHz stereo")

    if args.only in (None, "decode"):
        for label, path in (("FLAC", flac), ("MP3", mp3)):
            commands = {"library": ([runner, "decode", path], ours_env)}
            commands["ffmpeg"] = (["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"], None)
            compare(f"decode {label} to nothing", commands, args.rounds, args.runs)

    if args.only in (None, "chain"):
        devices = os.path.join(scratch, "devices.json")
        with open(devices, "w") as f:
            json.dump({"devices": [{"name": "Bench 48k", "uid": "bench48k", "rates": [48000], "rate": 48000}]}, f)
        commands = {"library": ([runner, "play", flac, "48000", "0.8"], ours_env)}
        if os.access(kwplay, os.X_OK):
            env = dict(ours_env, KWAUDIO_CLOCK="fast", KWAUDIO_DEVICES=devices)
            commands["kwplay"] = ([kwplay, "--quiet", "--device", "Bench 48k", "--volume", "80", flac], env)
        if available("gst-launch-1.0"):
            commands["gst-launch"] = (["gst-launch-1.0", "-q", "filesrc", f"location={flac}", "!", "decodebin", "!",
                                       "audioconvert", "!", "audio/x-raw,format=F32LE", "!", "audioresample", "!",
                                       "audio/x-raw,rate=48000", "!", "volume", "volume=0.8", "!", "fakesink"], None)
        commands["ffmpeg"] = (["ffmpeg", "-nostdin", "-v", "error", "-i", flac, "-af",
                               "aresample=48000:resampler=soxr,volume=0.8", "-f", "null", "-"], None)
        compare("output chain: FLAC to 48 kHz at volume 0.8, as fast as possible", commands, args.rounds,
                args.runs)


if __name__ == "__main__":
    main()
