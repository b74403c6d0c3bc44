"""Every --json output of ntorsa-machine and ntorsa-inventory, from the real programs on the built-in
default machine, each example description and a broken one, checked against its schema.

    python3 schemas/machine_inventory_outputs_test.py BIN_FOLDER EXAMPLES_FOLDER
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_check  # noqa: E402


def main(bin_folder, examples):
    state = tempfile.mkdtemp(prefix="ntorsa-schemas-machine-test-")
    os.chmod(state, 0o700)
    environment = dict(os.environ, NTORSA_STATE_DIR=state)
    environment.pop("NTORSA_MACHINE", None)
    broken = os.path.join(state, "broken.toml")
    with open(broken, "w") as description:
        description.write("[[port]]\nnumber = 1\ndriver = \"var_hi\"\nno_such_key = 3\n")
    descriptions = sorted(glob.glob(os.path.join(examples, "*.toml")))
    if not descriptions:
        raise SystemExit("no example descriptions in " + examples)

    failures = []
    checked = []

    def check(program, arguments, schema, status, machine=None, expect=None):
        checked.append(arguments)
        env = dict(environment)
        if machine:
            env["NTORSA_MACHINE"] = machine
        result = subprocess.run([os.path.join(bin_folder, program), *arguments], env=env,
                                capture_output=True, text=True, timeout=30)
        where = " ".join([program, *arguments]) + (" on " + os.path.basename(machine)
                                                   if machine else "")
        if result.returncode != status:
            failures.append("%s: exit %d, not %d: %s" % (where, result.returncode, status,
                                                         result.stderr.strip()))
        problems = schema_check.errors(schema, result.stdout)
        for message in problems:
            failures.append("%s (%s): %s" % (where, schema, message))
        if expect and not problems:
            document = json.loads(result.stdout)
            for key, want in expect.items():
                if document.get(key) != want:
                    failures.append("%s: %s is %r, not %r" % (where, key, document.get(key),
                                                              want))

    try:
        check("ntorsa-machine", ["check", "--json"], "ntorsa-machine-check", 0,
              expect={"source": "default.toml"})
        check("ntorsa-machine", ["show", "--json"], "ntorsa-machine-show", 0)
        check("ntorsa-inventory", ["--json"], "inventory", 0, expect={"result": 0})
        for description in descriptions:
            check("ntorsa-machine", ["check", "--json", description], "ntorsa-machine-check", 0)
            check("ntorsa-machine", ["show", "--json", description], "ntorsa-machine-show", 0)
            check("ntorsa-machine", ["show", "--json"], "ntorsa-machine-show", 0, description)
        check("ntorsa-inventory", ["--json"], "inventory", 0, os.path.join(examples, "small.toml"))
        # The faults example breaks a key discovery must read: a failure with its result.
        check("ntorsa-inventory", ["--json"], "inventory-error", 1, os.path.join(examples, "faults.toml"),
              expect={"status": 3, "status_name": "DISCOVERY_REGISTRY_ERROR"})

        for arguments in (["check", "--json", broken], ["show", "--json", broken],
                          ["check", "--json", os.path.join(state, "missing.toml")],
                          # No text file: a folder, and a device that never ends.
                          ["check", "--json", state], ["show", "--json", "/dev/zero"]):
            check("ntorsa-machine", arguments, "ntorsa-machine-error", 1, expect={"status": None})
        check("ntorsa-machine", ["check", "--json"], "ntorsa-machine-error", 1, broken)
        check("ntorsa-machine", ["check", "--json", "a.toml", "b.toml"], "ntorsa-machine-error", 2)
        check("ntorsa-inventory", ["--json"], "inventory-error", 2, broken, expect={"status": None})
        check("ntorsa-inventory", ["--json"], "inventory-error", 2, state, expect={"status": None})
        check("ntorsa-inventory", ["--json", "-x"], "inventory-error", 2)
    finally:
        shutil.rmtree(state, ignore_errors=True)

    for failure in failures:
        print(failure, file=sys.stderr)
    print("%d ntorsa-machine and ntorsa-inventory outputs checked, %d failures" % (len(checked),
                                                                          len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
