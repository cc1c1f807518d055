"""The updater's --json event stream as programs read it: every line one
JSON object, "start" first and "end" last, and each event with the members
its schema gives, of their types. A member renamed or retyped fails here."""

import json
import re

SERIAL = re.compile(r"^[0-9A-F]{8}$")
CODE = re.compile(r"^[a-z][a-z0-9]*(_[a-z0-9]+)*$")
NUMBER = (int, float)

# event: {member: type, or a compiled pattern the string must match}
REQUIRED = {
    "start": {"schema": int, "program": str, "version": str, "command": str},
    "end": {"ok": bool, "exit": int},
    "device": {"serial": SERIAL, "module": int, "router": int, "model": str, "model_id": int, "version": str,
               "build": int, "transport": re.compile(r"^(USB|TCPIP)$")},
    "build": {"build": int, "version": str, "source": re.compile(r"^(server|store)$")},
    "download": {"serial": SERIAL, "ok": bool},
    "progress": {"serial": SERIAL, "stage": re.compile(r"^(loader|firmware|recovery)$"), "done": int, "total": int},
    "update": {"serial": SERIAL, "ok": bool, "result": re.compile(r"^(updated|current|would_update|failed)$"),
               "build": int, "seconds": NUMBER},
    "fingerprint": {"words": re.compile(r"^[0-9A-F]{8}( [0-9A-F]{8}){3}$")},
    "token": {"serial": SERIAL, "token": str},
    "error": {"code": CODE, "message": str},
}
# Members that only some events of a kind carry.
OPTIONAL = {
    "device": {"ip": re.compile(r"^\d+\.\d+\.\d+\.\d+$"), "error": int},
    "download": {"build": int, "file": str, "bytes": int, "error": dict},
    "update": {"previous_build": int, "model": str, "error": dict},
}
ERROR_MEMBERS = REQUIRED["error"]


def _check_member(test, event, name, want, value):
    where = "%s.%s = %r" % (event, name, value)
    if isinstance(want, re.Pattern):
        test.assertIsInstance(value, str, where)
        test.assertRegex(value, want, where)
    elif want is int:
        # JSON true is no number, whatever Python's bool thinks.
        test.assertTrue(type(value) is int, where)
    elif want is NUMBER:
        test.assertTrue(type(value) in NUMBER, where)
    else:
        test.assertIsInstance(value, want, where)


def _check_error(test, where, error):
    test.assertEqual(set(error), set(ERROR_MEMBERS), where)
    for name, want in ERROR_MEMBERS.items():
        _check_member(test, where + ".error", name, want, error[name])


def events(test, run):
    """Every line of the run's standard output checked against the schema;
    returns the events. The last is "end", whose exit is the run's status."""
    lines = run.out.splitlines()
    test.assertGreaterEqual(len(lines), 2, run.out + run.err)
    parsed = []
    for line in lines:
        event = json.loads(line)
        test.assertIsInstance(event, dict, line)
        kind = event.get("event")
        test.assertIn(kind, REQUIRED, line)
        required, optional = REQUIRED[kind], OPTIONAL.get(kind, {})
        for name, want in required.items():
            test.assertIn(name, event, line)
            _check_member(test, kind, name, want, event[name])
        for name, value in event.items():
            if name == "event" or name in required:
                continue
            test.assertIn(name, optional, "unknown member in " + line)
            if optional[name] is dict:
                _check_error(test, kind, value)
            else:
                _check_member(test, kind, name, optional[name], value)
        if kind in ("update", "download"):
            test.assertEqual("error" in event, not event["ok"], line)
        parsed.append(event)
    test.assertEqual(parsed[0]["event"], "start")
    test.assertEqual((parsed[0]["schema"], parsed[0]["program"]), (1, "updater"))
    test.assertEqual([e["event"] for e in parsed].count("start"), 1)
    end = parsed[-1]
    test.assertEqual(end["event"], "end")
    test.assertEqual([e["event"] for e in parsed].count("end"), 1)
    test.assertEqual(end["exit"], run.status, run.err)
    test.assertEqual(end["ok"], run.status == 0)
    # Whenever an error was written the run fails with 1.
    # An error was written exactly when the run fails with 1.
    test.assertEqual(any(e["event"] == "error" for e in parsed), run.status == 1, run.out)
    return parsed


def of_kind(parsed, kind):
    return [e for e in parsed if e["event"] == kind]
