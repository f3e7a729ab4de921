#!/usr/bin/env python3
"""Time from starting `kelvora serve` (empty data folder, silent audio) to its address line.

    bench/run_serve_start.py [rounds=10] [binary=build/kelvora]
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
binary = sys.argv[2] if len(sys.argv) > 2 else "build/kelvora"
times = []
for _ in range(rounds):
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, KELVORA_DATA_DIR=os.path.join(work, "data"), KELVORA_AUDIO_SINK="fake")
        start = time.monotonic()
        serve = subprocess.Popen([binary, "serve"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = serve.stdout.readline()
        times.append((time.monotonic() - start) * 1000)
        serve.send_signal(signal.SIGTERM)
        serve.wait(timeout=30)
        if not line.startswith(b"http://"):
            sys.exit(f"no address from {binary} serve: {line!r}")
times.sort()
print(f"kelvora serve, start to address: median {statistics.median(times):.1f} ms, "
      f"min {times[0]:.1f}, max {times[-1]:.1f} ({rounds} runs)")
