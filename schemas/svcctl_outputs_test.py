"""Every --json output of svcctl, from the real service manager (a small test service started,
controlled, failing and deleted), checked against its schema.

    python3 schemas/svcctl_outputs_test.py BIN_FOLDER
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_check  # noqa: E402

DEADLINE = time.monotonic() + 60


def main(bin_folder):
    state = tempfile.mkdtemp(prefix="ntorsa-schemas-svcctl-test-")
    environment = dict(os.environ, NTORSA_STATE_DIR=state, NTORSA_CLOCK_SCALE="1000")
    service = os.path.join(bin_folder, "win32_test_service")

    def svcctl(*arguments):
        return subprocess.run([os.path.join(bin_folder, "svcctl"), "--json", *arguments],
                              env=environment, capture_output=True, text=True, timeout=30)

    def wait_stopped(name):
        while time.monotonic() < DEADLINE:
            if json.loads(svcctl("query", name).stdout).get("state") == "stopped":
                return
            time.sleep(0.02)
        raise SystemExit("gave up waiting for " + name + " to stop")

    # An event log entry and an alert as the event log and the alert library write them.
    with open(os.path.join(state, "eventlog.jsonl"), "w") as log:
        log.write(json.dumps({"time_ms": 1766210000250, "source": "VarNtOrsaService", "type": 1,
                              "category": 0, "event_id": 0, "data": "00ff",
                              "strings": ["VarNtOrsaService error: 5", "SetServiceStatus"]}) + "\n")
    with open(os.path.join(state, "alerts.log"), "w") as log:
        for severity in (32, 3):
            log.write(json.dumps({"time": 1766210000, "originator": "Varnell Alert Handler",
                                  "source": "Storage Device Event", "severity": severity,
                                  "sequence": 1, "parameters": [
                                      {"name": "Index", "value": "With an index of 2"}]}) + "\n")
    os.chmod(os.path.join(state, "eventlog.jsonl"), 0o600)
    os.chmod(os.path.join(state, "alerts.log"), 0o600)

    failures = []
    checked = []

    def check(arguments, schema, status, prepare=None):
        checked.append(arguments)
        if prepare:
            prepare()
        result = svcctl(*arguments)
        where = "svcctl --json " + " ".join(arguments)
        if result.returncode != status:
            failures.append("%s: exit %d, not %d: %s" % (where, result.returncode, status,
                                                         result.stderr.strip()))
        for message in schema_check.errors(schema, result.stdout):
            failures.append("%s (%s): %s" % (where, schema, message))

    try:
        check(["create", "Shown", "--binary", service], "svcctl-status", 0)
        check(["query", "Shown"], "svcctl-status", 0)
        check(["start", "Shown", "normal", "--wait"], "svcctl-status", 0)
        check(["interrogate", "Shown"], "svcctl-status", 0)
        check(["list"], "svcctl-list", 0)
        check(["stop", "Shown", "--wait"], "svcctl-status", 0)
        check(["start", "Shown", "fail-start", "--wait"], "svcctl-error", 1)
        wait_stopped("Shown")
        check(["query", "Shown"], "svcctl-status", 0)
        check(["eventlog"], "svcctl-eventlog", 0)
        check(["eventlog", "--source", "nobody"], "svcctl-eventlog", 0)
        check(["alerts"], "svcctl-alerts", 0)
        check(["delete", "Shown"], "svcctl-delete", 0)
        check(["query", "Shown"], "svcctl-error", 1)
        check(["stop", "Missing"], "svcctl-error", 1)
        check(["create", "Bad", "--binary", service, "--start", "sometimes"], "svcctl-error", 2)
        check(["eventlog", "--since", "yesterday"], "svcctl-error", 2)
        check(["query"], "svcctl-error", 2)

        def unreadable_alerts():
            os.remove(os.path.join(state, "alerts.log"))
            os.mkdir(os.path.join(state, "alerts.log"))
        check(["alerts"], "svcctl-error", 1, unreadable_alerts)
    finally:
        shutil.rmtree(state, ignore_errors=True)

    for failure in failures:
        print(failure, file=sys.stderr)
    print("%d svcctl outputs checked, %d failures" % (len(checked), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
