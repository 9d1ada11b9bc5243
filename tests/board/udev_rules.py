"""The part of udev's rules that a board's channel nodes need.

A board's udev gives each RPMsg terminal node its owner, group and mode
when the kernel makes it, from a rule such as

    KERNEL=="ttyRPMSG[0-9]*", GROUP="dialout", MODE="0660"

(docs/board.md). The emulated board, which has no udev, and the stand-in
board apply the rules in /etc/udev/rules.d with this module: a rule whose
KERNEL (and SUBSYSTEM, where given) patterns match the node's name sets its
OWNER, GROUP and MODE; later rules win, as in udev. Other keys are left
alone.
"""
import fnmatch
import glob
import grp
import os
import pwd
import re

RULES = "/etc/udev/rules.d/*.rules"
_PAIR = re.compile(r'\s*([A-Z]+)\s*(==|=)\s*"([^"]*)"\s*,?')


def parse(text):
    """Answers the rules of a rules file: (matches, assignments) pairs."""
    rules = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        matches, assignments = {}, {}
        for key, operator, value in _PAIR.findall(line):
            (matches if operator == "==" else assignments)[key] = value
        if "KERNEL" in matches and assignments:
            rules.append((matches, assignments))
    return rules


def load(pattern=RULES):
    rules = []
    for path in sorted(glob.glob(pattern)):
        try:
            with open(path, encoding="utf-8") as file:
                rules += parse(file.read())
        except (OSError, UnicodeError):
            continue
    return rules


def settings_for(rules, name, subsystem="tty"):
    """The owner, group and mode that the rules give the node `name`."""
    chosen = {}
    for matches, assignments in rules:
        if not fnmatch.fnmatchcase(name, matches["KERNEL"]):
            continue
        if "SUBSYSTEM" in matches and not fnmatch.fnmatchcase(subsystem, matches["SUBSYSTEM"]):
            continue
        for key in ("OWNER", "GROUP", "MODE"):
            if key in assignments:
                chosen[key] = assignments[key]
    return chosen


def apply(rules, node):
    """Gives /dev/NAME what the rules say; answers what was set."""
    chosen = settings_for(rules, os.path.basename(node))
    uid = pwd.getpwnam(chosen["OWNER"]).pw_uid if "OWNER" in chosen else -1
    gid = grp.getgrnam(chosen["GROUP"]).gr_gid if "GROUP" in chosen else -1
    if uid != -1 or gid != -1:
        os.chown(node, uid, gid)
    if "MODE" in chosen:
        os.chmod(node, int(chosen["MODE"], 8))
    return chosen
