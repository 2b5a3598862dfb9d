#!/usr/bin/env python3
"""Updater -G of a 16 MiB image from the reference update server on loopback,
beside curl fetching the same GET reply to a file. Prints the median wall time
of each over several runs, their ratio, and Updater's peak memory.

    python3 bench/download_bench.py [--runs 7] [--size-mib 16]

Needs a normal build (scripts/build.sh) and curl.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "bin")


def run(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak_rss_kib(argv):
    """Peak resident size of one run, in KiB, measured in a fresh child."""
    code = ("import resource,subprocess,sys;"
            "subprocess.run(sys.argv[1:],check=True,stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL);"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", code] + argv, check=True, capture_output=True, text=True)
    return int(out.stdout.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size-mib", type=int, default=16)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="download-bench-")
    server = None
    try:
        repo = os.path.join(work, "repo")
        model = os.path.join(repo, "HubLite2x4")
        os.makedirs(model)
        with open(os.path.join(repo, "devices"), "w") as f:
            f.write("0012AB3F HubLite2x4\n")
        with open(os.path.join(model, "builds"), "w") as f:
            f.write("102 2.0.1\n")
        # Random payload, so the DEZE file itself is the full size.
        size = args.size_mib << 20
        manifest = os.path.join(work, "image.manifest")
        with open(manifest, "w") as f:
            f.write("info build=102 version=2.0.1 serial=0012AB3F model=HubLite2x4\n")
            f.write(f"firmware address=0 random=1 size={size - 200}\n")
            f.write("level 1\n")
        image = os.path.join(model, "102.deze")
        subprocess.run([os.path.join(BIN, "deze-tool"), "create", manifest, image], check=True,
                       stdout=subprocess.DEVNULL)
        image_bytes = os.path.getsize(image)

        server = subprocess.Popen([os.path.join(BIN, "update-server"), "--repo", repo, "--port", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        url = server.stdout.readline().split()[-1]
        store = os.path.join(work, "store")
        updater = [os.path.join(BIN, "Updater"), "-G", "-d", "0012AB3F", "-b", "102", "-i", store, "-u", url]
        curl = ["curl", "-s", "-f", "-o", os.path.join(work, "reply.txt"),
                url + "?bld=102&fw=HubLite2x4&no_cal=false&op=deze&sn=0012AB3F&"]

        run(updater)  # warm the page cache and the server
        run(curl)
        updater_times, curl_times = [], []
        for _ in range(args.runs):
            updater_times.append(run(updater))
            curl_times.append(run(curl))
        stored = os.path.join(store, "updater", "0012AB3F", "102.deze")
        assert open(stored, "rb").read() == open(image, "rb").read(), "stored image differs"

        u, c = statistics.median(updater_times), statistics.median(curl_times)
        rss = peak_rss_kib(updater)
        print(f"image                {image_bytes / (1 << 20):.1f} MiB (reply {os.path.getsize(os.path.join(work, 'reply.txt')) / (1 << 20):.1f} MiB of base64)")
        print(f"Updater -G median    {u * 1000:.1f} ms over {args.runs} runs")
        print(f"curl median          {c * 1000:.1f} ms over {args.runs} runs")
        print(f"ratio                {u / c:.2f} (goal: at most 1.2)")
        print(f"Updater peak RSS     {rss / 1024:.1f} MiB = {rss * 1024 / image_bytes:.2f} x image (goal: at most 2)")
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
