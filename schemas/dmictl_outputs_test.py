"""Every --json output of dmictl, from the whole system (dmisl and the service in debug mode on
the built-in default machine, the clock 1000 times faster), checked against its schema.

    python3 schemas/dmictl_outputs_test.py BIN_FOLDER
"""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_check  # noqa: E402

DEADLINE = time.monotonic() + 90


def main(bin_folder):
    state = tempfile.mkdtemp(prefix="ntorsa-schemas-test-")
    environment = dict(os.environ, NTORSA_STATE_DIR=state, NTORSA_CLOCK_SCALE="1000",
                       NTORSA_DMISL_AUTOSTART="0", NTORSA_AMSLIB_SYSLOG="0")
    for name in ("NTORSA_MACHINE", "WIN32DMIPATH"):
        environment.pop(name, None)
    children = []
    follower = None

    def start(*arguments):
        log = open(os.path.join(state, os.path.basename(arguments[0]) + ".log"), "w")
        child = subprocess.Popen([os.path.join(bin_folder, arguments[0]), *arguments[1:]],
                                 env=environment, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        children.append(child)

    def dmictl(*arguments):
        return subprocess.run([os.path.join(bin_folder, "dmictl"), "--json", *arguments],
                              env=environment, capture_output=True, text=True, timeout=30)

    def wait_for(condition, what):
        while time.monotonic() < DEADLINE:
            if condition():
                return
            time.sleep(0.05)
        raise SystemExit("gave up waiting for " + what)

    failures = []
    try:
        start("dmisl", "--foreground")
        wait_for(lambda: dmictl("components").returncode == 0, "dmisl")
        start("ntorsa", "-debug")
        wait_for(lambda: dmictl("table", "1", "15").returncode == 0, "the service")
        # The predicting disk is polled on every tick, so events and a prediction come soon.
        dmictl("set", "1", "15", "1", "4", "1")
        wait_for(lambda: dmictl("health").returncode == 4, "the predicted failure")

        cases = [
            # (arguments, schema, exit status, JSON lines)
            (["components"], "dmictl-components", 0, False),
            (["groups"], "dmictl-groups", 0, False),
            (["groups", "1"], "dmictl-groups", 0, False),
            (["attributes", "1", "5"], "dmictl-attributes", 0, False),
            (["get", "1", "5", "1", "8"], "dmictl-get", 0, False),
            (["--raw", "get", "1", "4", "1", "10"], "dmictl-get", 0, False),
            (["row", "1", "5", "--first"], "dmictl-row", 0, False),
            (["--raw", "row", "1", "13", "--next", "4"], "dmictl-row", 0, False),
            (["table", "1", "9"], "dmictl-table", 0, False),
            (["table", "1", "6"], "dmictl-table", 0, False),
            (["show", "1"], "dmictl-show", 0, False),
            (["--raw", "show", "1"], "dmictl-show", 0, False),
            (["events"], "dmictl-events", 0, True),
            (["--raw", "events", "--all"], "dmictl-events", 0, True),
            (["health"], "dmictl-health", 4, False),
            (["set", "1", "15", "1", "2", "0"], "dmictl-done", 0, False),
            (["reserve", "1", "15", "1", "4", "3"], "dmictl-done", 0, False),
            (["release", "1", "15", "1", "4", "3"], "dmictl-done", 0, False),
            # The same MIF once more is a second component, which nothing instruments.
            (["install", "c:\\dmi\\varnell\\varorsa.mif"], "dmictl-done", 0, False),
            (["health"], "dmictl-health", 5, False),
            (["uninstall", "2"], "dmictl-done", 0, False),
            (["install", os.path.join(state, "no-such.mif")], "dmictl-error", 1, False),
            (["install", state], "dmictl-error", 1, False),  # a folder
            (["set", "1", "15", "1", "4"], "dmictl-error", 2, False),
            (["health", "x"], "dmictl-error", 2, False),
            # events writes JSON lines, so its error object is one line too.
            (["events", "--from", "0"], "dmictl-error", 2, True),
            (["events", "--bogus"], "dmictl-error", 2, True),
            (["get", "1", "99", "1"], "dmictl-error", 1, False),
            (["row", "1", "5", "0"], "dmictl-error", 1, False),
            (["table", "1", "99"], "dmictl-error", 1, False),
            (["set", "1", "15", "2", "3", "1"], "dmictl-error", 1, False),
            (["uninstall", "7"], "dmictl-error", 1, False),
            (["get", "1x", "5", "1", "1"], "dmictl-error", 2, False),
            (["row", "1", "5"], "dmictl-error", 2, False),
            (["nosuch"], "dmictl-error", 2, False),
        ]
        for arguments, schema, status, lines in cases:
            run = dmictl(*arguments)
            where = "dmictl --json " + " ".join(arguments)
            if run.returncode != status:
                failures.append("%s: exit %d, not %d: %s" % (where, run.returncode, status,
                                                            run.stderr.strip()))
            for message in schema_check.errors(schema, run.stdout, lines):
                failures.append("%s (%s): %s" % (where, schema, message))
        # The default machine's unknown integers (0x80000000) stream as null, rows as they come.
        shown = json.loads(dmictl("--raw", "show", "1").stdout)
        unknown = [value for group in shown["groups"] for row in group["rows"]
                   for value in row["values"] if value.get("raw") == "00000080"]
        if not unknown or any(value["value"] is not None for value in unknown):
            failures.append("show: the unknown integers are not all null: %r" % unknown[:3])

        # Following: the newest events, then each new one as it comes, as JSON lines.
        follower = subprocess.Popen([os.path.join(bin_folder, "dmictl"), "--json", "events",
                                     "--follow", "--limit", "2"], env=environment,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        received = b""
        while received.count(b"\n") < 4 and time.monotonic() < DEADLINE:
            ready, _, _ = select.select([follower.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(follower.stdout.fileno(), 65536)
                if not chunk:
                    break
                received += chunk
        followed = received[:received.rfind(b"\n") + 1].decode().splitlines(keepends=True)
        if len(followed) < 4:
            failures.append("events --follow: %d lines, not 4" % len(followed))
        for message in schema_check.errors("dmictl-events", "".join(followed), True):
            failures.append("events --follow: " + message)

        # Without the service: a streamed table or component still ends as one document, with
        # the failure in it; health says what it could not ask.
        for child in children[1:]:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=10)
        for arguments, schema, status in ((["show", "1"], "dmictl-show", 1),
                                          (["table", "1", "5"], "dmictl-table", 1),
                                          (["health"], "dmictl-health", 1)):
            run = dmictl(*arguments)
            if run.returncode != status:
                failures.append("%s without the service: exit %d, not %d" %
                                (" ".join(arguments), run.returncode, status))
            for message in schema_check.errors(schema, run.stdout):
                failures.append("%s without the service: %s" % (" ".join(arguments), message))
            if arguments[0] == "table" and run.stdout:
                ended = json.loads(run.stdout)
                if ended.get("status_name") != "direct interface not registered":
                    failures.append("table without the service: status_name %r" %
                                    ended.get("status_name"))
        # Without dmisl: the follower's last line is the error object; every command writes one.
        children[0].send_signal(signal.SIGTERM)
        children[0].wait(timeout=10)
        rest, _ = follower.communicate(timeout=30)
        lines = [line for line in (received + rest).decode().splitlines() if line.strip()]
        if follower.returncode != 1 or not lines:
            failures.append("events --follow when dmisl went: exit %r, %d lines" %
                            (follower.returncode, len(lines)))
        else:
            for message in schema_check.errors("dmictl-events", "\n".join(lines[:-1]), True) \
                    if len(lines) > 1 else []:
                failures.append("events --follow when dmisl went: " + message)
            for message in schema_check.errors("dmictl-error", lines[-1]):
                failures.append("events --follow when dmisl went, its last line: " + message)
        for arguments in (["components"], ["show", "1"], ["health"], ["events"]):
            run = dmictl(*arguments)
            if run.returncode != 1:
                failures.append("%s without dmisl: exit %d" % (" ".join(arguments),
                                                               run.returncode))
            for message in schema_check.errors("dmictl-error", run.stdout):
                failures.append("%s without dmisl: %s" % (" ".join(arguments), message))
    finally:
        if follower is not None and follower.poll() is None:
            follower.kill()
            follower.wait(timeout=10)
        for child in children:
            if child.poll() is None:
                child.send_signal(signal.SIGKILL if child is not children[0] else signal.SIGTERM)
                child.wait(timeout=10)
        if failures:
            for name in sorted(os.listdir(state)):
                if name.endswith(".log"):
                    print("---", name, file=sys.stderr)
                    print(open(os.path.join(state, name)).read()[-2000:], file=sys.stderr)
        shutil.rmtree(state, ignore_errors=True)
    if os.environ.get("NTORSA_SANITIZED"):
        print("SKIPPED walks cut midway: they run in the release configuration only "
              "(NTORSA_SANITIZE is set)")
    else:
        failures.extend(walks_cut_midway(bin_folder))
    for failure in failures:
        print("FAIL", failure)
    print("%d failures" % len(failures))
    return 1 if failures else 0


def walks_cut_midway(bin_folder):
    """Walks whose instrumentation stops answering after the first row (trivial_ci goes silent,
    dmisl gives up on it): what was written is still one document, ending with the failure."""
    state = tempfile.mkdtemp(prefix="ntorsa-schemas-cut-")
    environment = dict(os.environ, NTORSA_STATE_DIR=state, NTORSA_DMISL_AUTOSTART="0",
                       NTORSA_CI_TIMEOUT="0.3", NTORSA_LOG="off")
    environment.pop("NTORSA_MACHINE", None)
    failures = []
    children = []
    try:
        children.append(subprocess.Popen([os.path.join(bin_folder, "dmisl"), "--foreground"],
                                         env=environment, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        while not os.path.exists(os.path.join(state, "dmisl.sock")):
            if time.monotonic() > DEADLINE:
                return ["gave up waiting for the second dmisl"]
            time.sleep(0.02)
        # A row of group 5 is 16 requests: about 250 rows are answered, then none. (The
        # instrumentation's library sends its answers in batches of 32 KB, so a walk cut before
        # its first batch would end with no rows at all.)
        children.append(subprocess.Popen([os.path.join(bin_folder, "trivial_ci"), "--devices",
                                          "500", "--silent-after", "4000"], env=environment,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True))
        for _ in range(2):  # "installed 1", "registered H"
            children[1].stdout.readline()
        for arguments, schema in ((["table", "1", "5"], "dmictl-table"),
                                  (["show", "1"], "dmictl-show")):
            run = subprocess.run([os.path.join(bin_folder, "dmictl"), "--json", *arguments],
                                 env=environment, capture_output=True, text=True, timeout=30)
            where = " ".join(arguments) + " cut midway"
            if run.returncode != 1:
                failures.append("%s: exit %d, not 1" % (where, run.returncode))
            problems = schema_check.errors(schema, run.stdout)
            failures.extend("%s: %s" % (where, message) for message in problems)
            if problems:
                continue
            document = json.loads(run.stdout)
            group = document if schema == "dmictl-table" else \
                next(g for g in document["groups"] if g["group"] == 5)
            # The table takes the instrumentation's last answers; show meets it silent.
            wanted_rows = 1 if schema == "dmictl-table" else 0
            if len(group["rows"]) < wanted_rows or group["status"] == 0 or \
                    not group.get("status_name"):
                failures.append("%s: %d rows, status %r (%r)" % (where, len(group["rows"]),
                                                                 group["status"],
                                                                 group.get("status_name")))
    finally:
        for child in reversed(children):
            child.kill()
            child.wait(timeout=10)
        shutil.rmtree(state, ignore_errors=True)
    return failures


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
