"""Checks programs' --json output against the schemas of this folder.

    python3 schemas/schema_check.py SCHEMA [FILE]        one document (standard input by default)
    python3 schemas/schema_check.py --lines SCHEMA [FILE] JSON lines, each checked

SCHEMA is a file name here without ".schema.json" ("dmictl-health"). References of the form
"common.schema.json#/$defs/x" are resolved from this folder, so any version of python3-jsonschema
does; a new program's schemas need only their files, named "<program>-<output>.schema.json".
"""
import json
import os
import sys

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))


def _inline(node, shared):
    """Copies `node` with references to other files turned into local ones."""
    if isinstance(node, dict):
        out = {}
        for key, value in node.items():
            if key == "$ref" and isinstance(value, str) and "#" in value and not value.startswith("#"):
                file_name, pointer = value.split("#", 1)
                shared.add(file_name)
                out[key] = "#/$defs/" + file_name + pointer
            else:
                out[key] = _inline(value, shared)
        return out
    if isinstance(node, list):
        return [_inline(item, shared) for item in node]
    return node


def load(name):
    """The schema `name`, with the files it refers to carried along as $defs."""
    with open(os.path.join(HERE, name + ".schema.json")) as file:
        schema = json.load(file)
    shared = set()
    schema = _inline(schema, shared)
    defs = schema.setdefault("$defs", {})
    pending = list(shared)
    while pending:
        file_name = pending.pop()
        with open(os.path.join(HERE, file_name)) as file:
            other = json.load(file)
        more = set()
        other = _inline(other, more)
        # "#/$defs/x" inside the other file now means "#/$defs/<file>/$defs/x".
        other = _rebase(other, file_name)
        defs[file_name] = other
        pending.extend(m for m in more if m not in defs)
    jsonschema.Draft202012Validator.check_schema(schema)
    return schema


def _rebase(node, file_name):
    if isinstance(node, dict):
        out = {}
        for key, value in node.items():
            if key == "$ref" and isinstance(value, str) and value.startswith("#/$defs/") \
                    and not value.startswith("#/$defs/" + file_name):
                out[key] = "#/$defs/" + file_name + value[1:]
            else:
                out[key] = _rebase(value, file_name)
        return {k: v for k, v in out.items() if k not in ("$id", "$schema")}
    if isinstance(node, list):
        return [_rebase(item, file_name) for item in node]
    return node


def errors(name, text, lines=False):
    """What is wrong with `text` (one document, or JSON lines), as messages; empty when right."""
    validator = jsonschema.Draft202012Validator(load(name))
    documents = []
    if lines:
        for number, line in enumerate(text.splitlines(), 1):
            if line.strip():
                documents.append(("line %d" % number, line))
        if not documents:
            return ["no lines"]
    else:
        documents.append(("document", text))
    found = []
    for where, body in documents:
        try:
            document = json.loads(body)
        except ValueError as error:
            found.append("%s: not JSON: %s" % (where, error))
            continue
        for error in validator.iter_errors(document):
            path = "/".join(str(part) for part in error.absolute_path)
            found.append("%s at /%s: %s" % (where, path, error.message))
    return found


def main(arguments):
    lines = "--lines" in arguments
    arguments = [a for a in arguments if a != "--lines"]
    if not 1 <= len(arguments) <= 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    text = open(arguments[1]).read() if len(arguments) == 2 else sys.stdin.read()
    found = errors(arguments[0], text, lines)
    for message in found:
        print(message, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
