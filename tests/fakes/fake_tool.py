# Shared body of the stand-in macOS tools. A test writes a scenario (JSON) naming, per tool,
# the answers to give: a list of {"args": [...] or null for any, "stdout", "stdout_file",
# "stderr", "exit", "signal"}; the first entry whose args equal the call's arguments answers.
# An entry may instead match by "args_prefix" (the call's first arguments), and may answer at
# most "times" calls, after which the next matching entry answers. Every call is appended to
# the log as one JSON line {"tool", "args"}. A test's own script of the tool's name takes the
# stand-in's place (defer_to_test_script).
import json
import os
import signal
import sys


def defer_to_test_script():
    """A test's own script of the same name (in $VESSIK_FAKE_BIN) runs instead of the stand-in:
    the program under test finds its tools only in fixed folders, this one first. The variable
    is dropped, so that a script that ends by calling the stand-in reaches it."""
    folder = os.environ.pop("VESSIK_FAKE_BIN", None)
    if not folder:
        return
    script = os.path.join(folder, os.path.basename(sys.argv[0]))
    if os.access(script, os.X_OK):
        os.execv(script, [script] + sys.argv[1:])


defer_to_test_script()


def log_call(tool, args):
    path = os.environ.get("VESSIK_FAKE_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"tool": tool, "args": args}) + "\n")


def scenario_entries(tool):
    path = os.environ.get("VESSIK_FAKE_SCENARIO")
    if not path or not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return json.load(f).get(tool, [])


def load_state():
    """What the stand-ins remember between calls of one scenario (uses, erased disks)."""
    path = os.environ.get("VESSIK_FAKE_SCENARIO")
    if not path or not os.path.exists(path + ".state"):
        return {}
    with open(path + ".state", encoding="utf-8") as f:
        return json.load(f)


def save_state(state):
    path = os.environ.get("VESSIK_FAKE_SCENARIO")
    if path:
        with open(path + ".state", "w", encoding="utf-8") as f:
            json.dump(state, f)


def matches(entry, args):
    if "args_prefix" in entry:
        return args[: len(entry["args_prefix"])] == entry["args_prefix"]
    return entry.get("args") is None or entry["args"] == args


def find_answer(tool, args):
    for index, entry in enumerate(scenario_entries(tool)):
        if not matches(entry, args):
            continue
        if "times" in entry:
            state = load_state()
            key = f"{tool}#{index}"
            used = state.setdefault("uses", {}).get(key, 0)
            if used >= entry["times"]:
                continue
            state["uses"][key] = used + 1
            save_state(state)
        return entry
    return None


def give(entry):
    """Prints the scenario's answer and exits as it says."""
    out = entry.get("stdout", "")
    if "stdout_file" in entry:
        with open(entry["stdout_file"], "rb") as f:
            sys.stdout.buffer.write(f.read())
    elif isinstance(out, str):
        sys.stdout.buffer.write(out.encode("utf-8", "surrogateescape"))
    sys.stdout.flush()
    sys.stderr.write(entry.get("stderr", ""))
    sys.stderr.flush()
    if entry.get("signal"):
        os.kill(os.getpid(), getattr(signal, entry["signal"]))
    sys.exit(entry.get("exit", 0))


def run(tool, handlers=None):
    """Logs the call; lets a handler act on it (for tools that do real work), else answers
    from the scenario. A handler that returns None leaves the call to the scenario."""
    args = sys.argv[1:]
    log_call(tool, args)
    entry = find_answer(tool, args)
    if entry is not None and not entry.get("real"):
        give(entry)
    for applies, handler in handlers or []:
        if applies(args):
            status = handler(args, entry)
            if status is not None:
                sys.exit(status)
    if entry is not None:
        give(entry)
    sys.stderr.write(f"{tool}: no answer for {args}\n")
    sys.exit(1)
