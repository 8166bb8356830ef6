#!/usr/bin/env python3
"""tarnwell's S3 client held to clients and a server nobody here wrote.

    interop.py TARNWELL S3_TEST_SERVER CONFORMANCE_DIR

1. tarnwell -> boto3: `tarnwell replicate` writes a replica (several levels)
   to the project's S3 test server; AWS's Python SDK lists it, checks every
   name and its creation-time metadata, and mirrors it into a directory that
   `tarnwell verify` and `restore` read: the same bytes as restoring from
   s3:// directly.
2. boto3 -> tarnwell: boto3 uploads a directory replica (one file in parts)
   with the metadata tarnwell writes; `ls -json`, `verify` and `restore` on
   s3:// give what they give on the directory, byte for byte.
3. tarnwell against s3rver (an independent server, which ignores
   If-None-Match): writing is refused until the URL says the store cannot
   refuse overwrites; then replicate (restarted), ls, verify, restore,
   compact and retain work there.
4. No secret (secret key, session token) in any output of any of these runs,
   at every log level, nor when the server answers with an error body.

Exits 77 (skipped) without boto3, Node.js or s3rver.
"""
import datetime
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

try:
    import boto3
    from boto3.s3.transfer import TransferConfig
    from botocore.config import Config
except ImportError:
    print("SKIP: boto3 is not installed (scripts/setup.sh --test installs python3-boto3)")
    sys.exit(77)

TARNWELL, S3_SERVER, CONFORMANCE_DIR = sys.argv[1:4]
ACCESS_KEY, SECRET_KEY = "AKIDTESTKITS3", "testkit/s3+secret"
WRONG_SECRET = "wrong/secret+KEYinterop0123"
SESSION_TOKEN = "FwoGZXIvYXdzEInteropSessionToken/abc+def=="
SECRETS = [SECRET_KEY, WRONG_SECRET, SESSION_TOKEN]
PGF_KEY = re.compile(r"^(?P<root>.+)/pgf/(?P<level>[0-9])/(?P<min>[0-9a-f]{16})-(?P<max>[0-9a-f]{16})\.pgf$")
DEADLINE = 180  # seconds: generous, for a busy machine

work = tempfile.mkdtemp(prefix="s3-interop-")
outputs = []  # (what, text) of every tarnwell run, checked for secrets
children = []  # every server and replicate started, ended at the end whatever happened
failures = 0


def check(ok, what):
    global failures
    print(("ok - " if ok else "not ok - ") + what, flush=True)
    if not ok:
        failures += 1
    return ok


def fatal(what):
    check(False, what)
    finish()


def wait_for(cond, what):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    fatal("timed out waiting for " + what)


class Server:
    """A server process that prints its port on one line."""

    def __init__(self, argv, **kw):
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=open(os.path.join(work, "server.log"), "ab"),
                                  **kw)
        children.append(self.p)
        line = self.p.stdout.readline().decode().strip()
        if not line.isdigit():
            fatal(f"{argv[0]} printed no port")
        self.endpoint = f"http://127.0.0.1:{line}"

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        return self.p.wait(timeout=DEADLINE)


def env_with(access=ACCESS_KEY, secret=SECRET_KEY, token=None):
    e = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    e.update(AWS_ACCESS_KEY_ID=access, AWS_SECRET_ACCESS_KEY=secret, AWS_EC2_METADATA_DISABLED="true",
             AWS_CONFIG_FILE=os.devnull, AWS_SHARED_CREDENTIALS_FILE=os.devnull)
    if token:
        e["AWS_SESSION_TOKEN"] = token
    return e


def tarnwell(args, env, status=0):
    r = subprocess.run([TARNWELL] + args, env=env, capture_output=True, text=True, timeout=DEADLINE)
    outputs.append((" ".join(args[:1]), r.stdout + r.stderr))
    if status is not None and r.returncode != status:
        fatal(f"tarnwell {' '.join(args)} exited {r.returncode}, not {status}:\n{r.stdout}{r.stderr}")
    return r


class Replicate:
    """A running `tarnwell replicate`, stopped with SIGINT."""

    def __init__(self, db, url, env, extra=()):
        self.log = os.path.join(work, f"replicate-{len(outputs)}.log")
        self.p = subprocess.Popen([TARNWELL, "replicate", "-interval", "50ms", "-l0-retention", "off", "-retention",
                                   "off", *extra, db, url], env=env, stdout=open(self.log, "w"),
                                  stderr=subprocess.STDOUT)
        children.append(self.p)

    def text(self):
        with open(self.log) as f:
            return f.read()

    def stop(self):
        self.p.send_signal(signal.SIGINT)
        try:
            self.p.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        outputs.append(("replicate", self.text()))
        return self.p.returncode


def s3(endpoint, access=ACCESS_KEY, secret=SECRET_KEY):
    return boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id=access,
                        aws_secret_access_key=secret,
                        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 3}))


def keys(client, bucket, prefix):
    out = []
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix, MaxKeys=7):
        out += [o["Key"] for o in page.get("Contents", [])]
    return out


def levels(client, bucket, prefix):
    return {int(m["level"]) for m in map(PGF_KEY.match, keys(client, bucket, prefix)) if m}


def new_db(name, blob=0):
    path = os.path.join(work, name)
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, b BLOB)")
    if blob:
        con.execute("INSERT INTO t(v, b) VALUES ('blob', randomblob(?))", (blob,))
    return path, con


def write(con, n=1):
    for _ in range(n):
        con.execute("INSERT INTO t(v) VALUES (hex(randomblob(64)))")


def rows(path):
    con = sqlite3.connect(path)
    try:
        return con.execute("SELECT id, v, hex(b) FROM t ORDER BY id").fetchall()
    finally:
        con.close()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def restored_equal(a_url, b_url, env_a, env_b, want_rows, what):
    a, b = os.path.join(work, "a.db"), os.path.join(work, "b.db")
    for p in (a, b):
        if os.path.exists(p):
            os.remove(p)
    tarnwell(["restore", a_url, a], env_a)
    tarnwell(["restore", b_url, b], env_b)
    check(read(a) == read(b), f"{what}: the restored databases are byte for byte the same")
    check(rows(a) == want_rows, f"{what}: the restored database holds what was written")


def parse_created(s):
    """An RFC 3339 UTC time, its fraction written only as far as it is not zero."""
    return datetime.datetime.fromisoformat(s.replace("Z", "+00:00"))


def tarnwell_to_boto3(endpoint, env):
    """1. What tarnwell writes, boto3 reads."""
    bucket, client = "interop", s3(endpoint)
    url = f"s3://{bucket}/db?endpoint={endpoint}"
    db, con = new_db("one.db")
    start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=1)
    rep = Replicate(db, url, env, ["-compaction", "1=200ms,2=600ms", "-log-level", "debug"])
    # Written until compaction has made levels 1 and 2 beside level 0.
    end = time.monotonic() + DEADLINE
    while not {0, 1, 2} <= levels(client, bucket, "db/"):
        if time.monotonic() > end or rep.p.poll() is not None:
            fatal("levels 0, 1 and 2 did not appear:\n" + rep.text())
        write(con, 3)
        time.sleep(0.05)
    check(rep.stop() == 0, "replicate on s3:// stops cleanly")
    want = rows(db)
    stop_time = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1)

    names = keys(client, bucket, "")
    check(names and all(PGF_KEY.match(k) and PGF_KEY.match(k)["root"] == "db" for k in names),
          "boto3 lists only PGF files under db/pgf/LEVEL/MIN-MAX.pgf (no probe left behind): "
          + ", ".join(k for k in names if not PGF_KEY.match(k)))
    mirror = os.path.join(work, "mirror")
    listed = []
    for k in names:
        m = PGF_KEY.match(k)
        check(int(m["min"], 16) <= int(m["max"], 16), f"{k}: MIN_TXID <= MAX_TXID")
        head = client.head_object(Bucket=bucket, Key=k)
        created = head["Metadata"].get("tarnwell-timestamp", "")
        ok = re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z", created) is not None
        check(ok and start <= parse_created(created) <= stop_time,
              f"{k}: x-amz-meta-tarnwell-timestamp {created!r} is an RFC 3339 time of the run")
        body = client.get_object(Bucket=bucket, Key=k)["Body"].read()
        check(len(body) == head["ContentLength"], f"{k}: boto3 reads all {len(body)} bytes")
        path = os.path.join(mirror, k[len("db/"):])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)
        listed.append({"level": int(m["level"]), "min_txid": m["min"], "max_txid": m["max"], "size": len(body),
                       "created_at": created})
    ls = tarnwell(["ls", "-json", url], env)
    files = json.loads(ls.stdout)["files"]
    def key(f):
        return f["level"], f["min_txid"]

    for f in files + listed:
        f["created_at"] = parse_created(f["created_at"])
    check(sorted(files, key=key) == sorted(listed, key=key),
          "tarnwell ls -json on s3:// shows the files, sizes and creation times boto3 reads"
          f"\n  tarnwell: {sorted(files, key=key)}\n  boto3:    {sorted(listed, key=key)}")
    # Every file boto3 read is whole and sound: the directory of them
    # verifies, and restores to the bytes s3:// restores to.
    tarnwell(["verify", mirror], env)
    restored_equal(url, mirror, env, env, want, "boto3's copy of tarnwell's replica")
    return url


def boto3_to_tarnwell(endpoint, env):
    """2. What boto3 writes, tarnwell reads."""
    bucket, client = "interop", s3(endpoint)
    db, con = new_db("two.db", blob=6 << 20)
    local = os.path.join(work, "local-replica")
    rep = Replicate(db, local, env, ["-compaction", "1=200ms"])
    end = time.monotonic() + DEADLINE
    while not os.path.isdir(os.path.join(local, "pgf", "1")):
        if time.monotonic() > end or rep.p.poll() is not None:
            fatal("no level 1 in the directory replica:\n" + rep.text())
        write(con, 3)
        time.sleep(0.05)
    check(rep.stop() == 0, "replicate into a directory stops cleanly")
    want = rows(db)
    ls_local = json.loads(tarnwell(["ls", "-json", local], env).stdout)
    # Uploaded as AWS's tools do: in 5 MiB parts past 5 MiB, with the
    # creation time where tarnwell keeps it.
    cfg = TransferConfig(multipart_threshold=5 << 20, multipart_chunksize=5 << 20)
    multipart = 0
    for f in ls_local["files"]:
        rel = f"pgf/{f['level']}/{f['min_txid']}-{f['max_txid']}.pgf"
        client.upload_file(os.path.join(local, rel), bucket, "up/" + rel, Config=cfg,
                           ExtraArgs={"Metadata": {"tarnwell-timestamp": f["created_at"]}})
        etag = client.head_object(Bucket=bucket, Key="up/" + rel)["ETag"]
        multipart += "-" in etag
    check(multipart >= 1, f"boto3 uploaded {multipart} file(s) in parts")
    url = f"s3://{bucket}/up?endpoint={endpoint}"
    ls_s3 = json.loads(tarnwell(["ls", "-json", url], env).stdout)
    check(ls_s3 == ls_local, "tarnwell ls -json on what boto3 uploaded is what it is on the directory")
    tarnwell(["verify", url], env)
    restored_equal(url, local, env, env, want, "tarnwell's restore of boto3's upload")


def against_s3rver(env):
    """3. Our client against an independent server."""
    store = os.path.join(work, "s3rver")
    os.makedirs(store)
    server = Server(["node", "--openssl-legacy-provider", os.path.join(CONFORMANCE_DIR, "s3rver_serve.js"), "rv",
                     store])
    client = s3(server.endpoint, "S3RVER", "S3RVER")
    env = env_with("S3RVER", "S3RVER", SESSION_TOKEN)
    base = f"s3://rv/db?endpoint={server.endpoint}"
    db, con = new_db("three.db")
    write(con, 5)

    # s3rver lets a write under If-None-Match: * replace an object: the
    # client finds that out and writes nothing.
    rep = Replicate(db, base, env, ["-log-level", "trace"])
    wait_for(lambda: "cannot refuse to replace" in rep.text() or rep.p.poll() is not None,
             "the refusal to write to s3rver")
    check("conditional-writes=unsupported" in rep.text(), "the refusal says how to write there anyway")
    rep.p.send_signal(signal.SIGINT)  # the first starts the last upload, the second skips it
    wait_for(lambda: "press Ctrl+C again" in rep.text() or rep.p.poll() is not None, "the shutdown upload")
    rep.stop()
    check(keys(client, "rv", "") == [], "nothing was written to s3rver")
    subprocess.run([TARNWELL, "reset", db], env=env, capture_output=True)

    url = base + "&conditional-writes=unsupported"
    for cycle in range(3):  # restarted: the files already there are not written again
        rep = Replicate(db, url, env, ["-compaction", "1=200ms", "-log-level", "trace" if cycle == 0 else "info"])
        before = len(keys(client, "rv", "db/pgf/0/"))
        end = time.monotonic() + DEADLINE
        while len(keys(client, "rv", "db/pgf/0/")) < before + 2 or (cycle == 2 and 1 not in levels(client, "rv", "")):
            if time.monotonic() > end or rep.p.poll() is not None:
                fatal(f"replicate cycle {cycle} on s3rver made no progress:\n" + rep.text())
            write(con, 2)
            time.sleep(0.05)
        # s3rver keeps what it got of a PUT cut short (AWS keeps nothing), and
        # a stop cancels the uploads in flight: stopped only once idle, with
        # the replica caught up (and level 1 with it).
        def idle():
            st = json.loads(tarnwell(["status", "-json", db], env, status=None).stdout or "{}")
            if not st.get("in_sync"):
                return False
            if cycle != 2:
                return True
            files = json.loads(tarnwell(["ls", "-json", url], env).stdout)["files"]
            return max(f["max_txid"] for f in files if f["level"] == 1) == st["replica_txid"]

        wait_for(idle, f"replicate cycle {cycle} to catch up")
        check(rep.stop() == 0, f"replicate cycle {cycle} on s3rver stops cleanly")
        check("level=ERROR" not in rep.text(), f"replicate cycle {cycle} logs no error")
    want = rows(db)
    tarnwell(["ls", url], env)
    tarnwell(["verify", url], env)
    out = os.path.join(work, "rv.db")
    tarnwell(["restore", url, out], env)
    check(rows(out) == want, "restore from s3rver holds what was written")
    for level in range(2, 10):
        r = tarnwell(["compact", "-level", str(level), url], env)
        check(level in levels(client, "rv", "db/"), f"compact -level {level} wrote to s3rver: {r.stdout}{r.stderr}")
    # Level 0 up to where level 1 reaches goes.
    covered = max(int(f["max_txid"], 16) for f in json.loads(tarnwell(["ls", "-json", url], env).stdout)["files"]
                  if f["level"] == 1)
    before = len(keys(client, "rv", "db/pgf/0/"))
    r = tarnwell(["retain", "-level", "0", "-below-txid", f"{covered + 1:016x}", url], env, status=None)
    check(r.returncode == 0 and len(keys(client, "rv", "db/pgf/0/")) < before,
          "retain of level 0 on s3rver deletes files: " + (r.stdout + r.stderr).strip()[-300:])
    os.remove(out)
    tarnwell(["restore", url, out], env)
    check(rows(out) == want, "restore from s3rver after compact and retain holds what was written")
    tarnwell(["verify", url], env)
    check(server.stop() == 0, "s3rver stops cleanly")


def failing_requests(endpoint, url):
    """4. A refused request's error body, at every log level."""
    envs = {"a wrong secret key": env_with(secret=WRONG_SECRET),
            "a session token the server does not know": env_with(token=SESSION_TOKEN)}
    for what, env in envs.items():
        for level in ("trace", "debug", "info", "warn", "error"):
            out = os.path.join(work, "refused.db")
            r = tarnwell(["restore", "-json", "-log-level", level, url, out], env, status=None)
            check(r.returncode != 0 and "HTTP 403" in r.stdout + r.stderr and not os.path.exists(out),
                  f"restore with {what} at {level}: refused with the store's 403")
        for args in (["ls", "-json", url], ["verify", "-json", url], ["ls", url]):
            r = tarnwell(args, env, status=None)
            check(r.returncode != 0, f"{args[0]} with {what}: refused")
        r = tarnwell(["compact", "-level", "3", "-log-level", "trace", url], env, status=None)
        check(r.returncode != 0, f"compact with {what}: refused")


def finish():
    for p in children:
        if p.poll() is None:
            p.kill()
            p.wait()
    leaked = [(what, s) for what, text in outputs for s in SECRETS if s in text]
    check(not leaked, f"no secret in the output of {len(outputs)} tarnwell runs"
          + "".join(f"\n  {s!r} in the output of tarnwell {what}" for what, s in leaked))
    if failures and os.environ.get("KEEP_WORK"):
        print(f"# the runs' files are in {work}")
    else:
        subprocess.run(["rm", "-rf", work])
    sys.exit(1 if failures else 0)


def main():
    have_s3rver = os.path.isdir(os.path.join(CONFORMANCE_DIR, "node_modules", "s3rver"))
    ours = Server([S3_SERVER, "-bucket", "interop", "-min-part-size", str(5 << 20)])
    env = env_with()
    url = tarnwell_to_boto3(ours.endpoint, env)
    boto3_to_tarnwell(ours.endpoint, env)
    failing_requests(ours.endpoint, url)
    check(ours.stop() == 0, "the S3 test server stops cleanly")
    if have_s3rver and subprocess.run(["node", "--version"], capture_output=True).returncode == 0:
        against_s3rver(env)
    else:
        print("skip - tarnwell against s3rver (run scripts/setup.sh --test for Node.js and s3rver)")
    finish()


if __name__ == "__main__":
    main()
