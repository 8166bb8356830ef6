#!/usr/bin/env python3
"""Retention over compressed days: a writer commits steadily while `tarnwell
replicate` runs the default maintenance schedule with every interval divided
by the same factor (a day lasts RETENTION_DAY_S seconds, 240 by default), for
RETENTION_DAYS days (3). Every few seconds the replica's size and the age of
its oldest file are read, and a time just inside the retention window is
restored with `restore -timestamp`. Prints:

  retention_replica_mib_day<N>: the replica's largest size during day N
  retention_history_max_days: the oldest file's age at its largest, in days
      (at most the retention plus the snapshot interval: 2 with the defaults)
  retention_window_restored: the share of restores inside the window that
      gave a state (1.00: the whole window stayed restorable); what the
      failed ones said goes to stderr
  retention_window_lag_s_max: how far the restored state was behind the time
      asked for, at most (a bound from the primary's states sampled four
      times a second), in uncompressed seconds: its level's granularity

usage: retention_window.py BUILD_DIR WORK_DIR
"""
import datetime
import os
import shutil
import subprocess
import sys
import threading
import time

B, WORK = sys.argv[1], sys.argv[2]
DAY = float(os.environ.get("RETENTION_DAY_S", "240"))
DAYS = int(os.environ.get("RETENTION_DAYS", "3"))
FACTOR = 86400.0 / DAY


def scaled(seconds):
    """A duration of the real schedule, compressed, as a flag value."""
    return "%dms" % max(1, round(seconds / FACTOR * 1000))


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def replica_stats(root):
    size, oldest = 0, None
    for dirpath, _, files in os.walk(os.path.join(root, "pgf")):
        for f in files:
            if not f.endswith(".pgf"):
                continue
            st = os.stat(os.path.join(dirpath, f))
            size += st.st_size
            oldest = st.st_mtime if oldest is None else min(oldest, st.st_mtime)
    return size, oldest


def main():
    work = os.path.join(WORK, "retention-window")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    db, replica = os.path.join(work, "db.sqlite"), os.path.join(work, "replica")
    log = open(os.path.join(work, "replicate.log"), "w")
    subprocess.run([os.path.join(B, "sqlite-writer"), "init", db], check=True, stdout=subprocess.DEVNULL)
    # The default schedule, compressed; the capture and upload cycles keep
    # their own pace, so level 1 is never compacted faster than every 250 ms.
    rep = subprocess.Popen([os.path.join(B, "tarnwell"), "replicate", "-interval", "50ms", "-sync-interval", "50ms",
                            "-compaction", "1=%s,2=%s,3=%s" % (max(scaled(30), "250ms", key=lambda s: int(s[:-2])),
                                                               scaled(300), scaled(3600)),
                            "-snapshot-interval", scaled(86400), "-retention", scaled(86400),
                            "-retention-check-interval", scaled(3600), "-l0-retention", scaled(300),
                            "-l0-retention-check-interval", max(scaled(15), "100ms", key=lambda s: int(s[:-2])),
                            db, replica], stderr=log, stdout=log)
    writer = subprocess.Popen(["bash", "-c", 'for i in $(seq 1 1000000); do "$0" run "$1" 0 40 $i small 2>>"$1.writer-errors"; '
                               'sleep 1; done', os.path.join(B, "sqlite-writer"), db],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    states = []  # (time, seq) of the primary, a few times a second
    stop = threading.Event()

    def sample():
        while not stop.wait(0.25):
            try:
                chk = subprocess.run([os.path.join(B, "sqlite-writer"), "check", db], capture_output=True, text=True)
            except OSError:
                continue
            if chk.stdout.startswith("ok "):
                states.append((time.time(), int(chk.stdout.split()[1])))

    sampler = threading.Thread(target=sample)
    sampler.start()
    most = [0] * DAYS
    oldest_days = 0.0
    restores = restored = 0
    lag_max = 0.0
    failures = []  # (time asked for, what went wrong)
    start = time.time()
    try:
        while time.time() - start < DAY * DAYS:
            time.sleep(DAY / 60)
            now = time.time()
            size, oldest = replica_stats(replica)
            day = min(DAYS - 1, int((now - start) / DAY))
            most[day] = max(most[day], size)
            if oldest is not None:
                oldest_days = max(oldest_days, (now - oldest) / DAY)
            # A time just inside the window, once the run is older than it.
            if now - start < DAY * 1.1:
                continue
            t = now - DAY * 0.95
            # A fresh directory each time: checking a restored database
            # leaves its -wal and -shm beside it.
            outdir = os.path.join(work, "restored")
            shutil.rmtree(outdir, ignore_errors=True)
            os.makedirs(outdir)
            out = os.path.join(outdir, "db.sqlite")
            restores += 1
            r = subprocess.run([os.path.join(B, "tarnwell"), "restore", "-timestamp", rfc3339(t), replica, out],
                               capture_output=True, text=True)
            if r.returncode != 0:
                failures.append((rfc3339(t), r.stderr.strip().splitlines()[-1:] or ["exit %d" % r.returncode]))
                continue
            got = subprocess.run([os.path.join(B, "sqlite-writer"), "check", out], capture_output=True, text=True)
            if not got.stdout.startswith("ok "):
                failures.append((rfc3339(t), ["check: " + (got.stdout + got.stderr).strip()]))
                continue
            restored += 1
            seq = int(got.stdout.split()[1])
            # The state was committed after the last sample that had not
            # reached it.
            before = [st[0] for st in list(states) if st[1] < seq and st[0] <= t]
            if before:
                lag_max = max(lag_max, (t - before[-1]) * FACTOR)
    finally:
        stop.set()
        sampler.join()
        writer.kill()
        writer.wait()
        rep.send_signal(2)
        try:
            rep.wait(timeout=120)
        except subprocess.TimeoutExpired:
            rep.kill()
    for d in range(DAYS):
        print("retention_replica_mib_day%d: %.2f" % (d + 1, most[d] / 1048576))
    print("retention_history_max_days: %.2f" % oldest_days)
    print("retention_window_restored: %.2f" % (restored / restores if restores else 0))
    print("retention_window_lag_s_max: %.0f" % lag_max)
    # What the failed restores said, on stderr, so the table stays as it is.
    for when, text in failures[:5]:
        print("retention_window failed restore at %s: %s" % (when, text[0]), file=sys.stderr)
    if len(failures) > 5:
        print("retention_window: %d more failed restores" % (len(failures) - 5), file=sys.stderr)


main()
