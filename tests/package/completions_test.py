#!/usr/bin/env python3
"""The manual pages and shell completions that vessik-cli prints for itself, checked against the
commands and options its own --help lists: every one is documented and completed, and nothing
else is. The completions are then run in real bash and fish, and the pages through man.
Usage: completions_test.py VESSIK_CLI"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

cli = sys.argv[1]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def run(args, **kw):
    env = dict(os.environ, LC_ALL="C", LANG="C", LANGUAGE="")
    return subprocess.run(args, capture_output=True, text=True, env=env, **kw)


def help_of(*command):
    ran = run([cli, *command, "--help"])
    assert ran.returncode == 0, ran.stderr
    return ran.stdout


def options_in(text):
    """The option names a CLI11 help text lists: '-m,--mode TEXT' gives -m and --mode."""
    names = set()
    for line in text.splitlines():
        m = re.match(r"^\s+(-[^\s]+)", line)
        if m:
            names.update(n for n in m.group(1).split(",") if n.startswith("-"))
    return names


def commands_in(text):
    commands, inside = [], False
    for line in text.splitlines():
        if line.startswith("Subcommands:"):
            inside = True
        elif inside and re.match(r"^  \S", line):
            commands.append(line.split()[0])
        elif inside and line and not line.startswith(" "):
            inside = False
    return commands


top = help_of()
commands = commands_in(top)
check(set(commands) >= {"list", "write", "restore", "invoke"}, f"commands in --help: {commands}")
options = {c: options_in(help_of(c)) for c in commands}
options[""] = options_in(top)


def document(kind):
    ran = run([cli, f"--documentation={kind}"])
    check(ran.returncode == 0, f"--documentation={kind} failed: {ran.stderr}")
    return ran.stdout


docs = {k: document(k) for k in ("man", "man-vessik", "bash", "zsh", "fish")}
check(run([cli, "--documentation=nroff"]).returncode == 2, "an unknown document is a usage error")
check("--documentation" not in top, "the documentation option is hidden from --help")

# Every command and option is in every document that lists them, and no option is in a
# completion that the CLI does not have.
every_option = set().union(*options.values())
for kind in ("man", "bash", "zsh", "fish"):
    text = docs[kind]
    for command in commands:
        check(re.search(rf"\b{command}\b", text), f"{kind}: no command {command}")
    for name in every_option:
        shown = name.replace("-", r"\-") if kind == "man" else name
        if kind == "fish":
            shown = f"-l {name[2:]}" if name.startswith("--") else f"-s {name[1:]}"
        check(shown in text, f"{kind}: no option {name}")
    if kind != "man":
        named = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", text)) if kind != "fish" else \
            {"--" + n for n in re.findall(r" -l (\S+)", text)} | \
            {"-" + n for n in re.findall(r" -s (\S+)", text)}
        stale = {n for n in named if n not in every_option and n not in ("-f", "-W", "-o", "-F",
                                                                         "-C", "-A", "-t", "-n",
                                                                         "-c", "-a", "-d", "-r",
                                                                         "-x", "-s", "-l", "-eq")}
        check(not stale, f"{kind}: options the CLI does not have: {sorted(stale)}")
for command in commands:
    check(re.search(rf"\b{command}\b", docs["man-vessik"]), f"vessik(1): no command {command}")

# bash: the real completion function, as bash calls it for a command line.
with tempfile.TemporaryDirectory() as scratch:
    script = os.path.join(scratch, "vessik-cli")
    with open(script, "w") as f:
        f.write(docs["bash"])
    open(os.path.join(scratch, "image.img"), "w").close()

    def bash_complete(*words):
        code = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                '_vessik_cli; printf "%s\\n" "${COMPREPLY[@]}"')
        ran = run(["bash", "-c", code, "bash", script, *words], cwd=scratch)
        check(ran.returncode == 0, f"bash completion of {words}: {ran.stderr}")
        return set(filter(None, ran.stdout.splitlines()))

    cases = [
        (("vessik-cli", ""), set(commands) | options[""]),
        (("vessik-cli", "wr"), {"write"}),
        (("vessik-cli", "write", "-"), options["write"]),
        (("vessik-cli", "write", "--mode", ""), {"raw", "windows"}),
        (("vessik-cli", "-y", "write", "-m", "w"), {"windows"}),
        (("vessik-cli", "restore", "--"), {n for n in options["restore"] if n.startswith("--")}),
        (("vessik-cli", "write", "ima"), {"image.img"}),
        (("vessik-cli", "write", "--bmap", "ima"), {"image.img"}),
        (("vessik-cli", "list", ""), set()),
    ]
    for words, expected in cases:
        got = bash_complete(*words)
        check(got == expected, f"bash {' '.join(words)!r}: {sorted(got)} != {sorted(expected)}")

    # fish: its own completion engine on a command line.
    if shutil.which("fish"):
        fish_script = os.path.join(scratch, "vessik-cli.fish")
        with open(fish_script, "w") as f:
            f.write(docs["fish"])
        check(run(["fish", "--no-execute", fish_script]).returncode == 0, "fish: syntax")

        def fish_complete(line):
            ran = run(["fish", "--no-config", "-c",
                       f"source {fish_script}; complete -C '{line}'"], cwd=scratch)
            check(ran.returncode == 0, f"fish completion of {line!r}: {ran.stderr}")
            return {l.split("\t")[0] for l in ran.stdout.splitlines() if l}

        for line, expected in [
            ("vessik-cli ", set(commands)),
            ("vessik-cli write --", {n for n in options["write"] if n.startswith("--")}),
            ("vessik-cli write --mode ", {"raw", "windows"}),
            ("vessik-cli write ima", {"image.img"}),
        ]:
            got = fish_complete(line)
            check(got >= expected, f"fish {line!r}: {sorted(got)} lacks {sorted(expected - got)}")
    else:
        print("fish is not installed: its completions are checked as text only")

    if shutil.which("zsh"):
        zsh_script = os.path.join(scratch, "_vessik-cli")
        with open(zsh_script, "w") as f:
            f.write(docs["zsh"])
        ran = run(["zsh", "-n", zsh_script])
        check(ran.returncode == 0, f"zsh: syntax: {ran.stderr}")
    else:
        print("zsh is not installed: its completions are checked as text only")

    # The manual pages as man renders them: groff's warnings are errors here.
    for kind, name in (("man", "vessik-cli"), ("man-vessik", "vessik")):
        page = os.path.join(scratch, f"{name}.1")
        with open(page, "w") as f:
            f.write(docs[kind])
        ran = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                             capture_output=True, text=True,
                             env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        check(ran.returncode == 0 and not ran.stderr.strip(), f"man {name}.1: {ran.stderr}")
        check(f"{name.upper()}(1)" in ran.stdout, f"man {name}.1 has no title")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
