#!/usr/bin/env python3
"""Fails when a product source includes a file of a higher floor.

The floors, from the ground up (the README's "Floors" holds the reasons):
  1  platform/ and resources/ (with what the build generates from resources/: ServiceLib.h,
     UpdaterLib.h, Messages.h, Messages.rc, and Version.h configured from Version.h.in)
  2  foundation/
  3  security/
  4  jobs/
  5  updater/
  6  service/
  tools/ and tests/ stand on top of everything and are not checked.
No include runs up a floor.

A source may include its own floor and any floor below it. An include that cannot be placed (no
folder, not generated, not beside the source) is an error too, so that nothing slips past.

Usage: check-floors.py [ROOT]        check the tree at ROOT (default: this repository)
       check-floors.py --self-test   check the checker on small trees of its own
"""
import os
import re
import sys
import tempfile

FLOORS = {
    "platform": 1,
    "resources": 1,
    "foundation": 2,
    "security": 3,
    "jobs": 4,
    "updater": 5,
    "service": 6,
    "tools": 7,
    "tests": 7,
}
CHECKED = [folder for folder, floor in FLOORS.items() if floor < 7]
SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cpp", ".rc")
# Quoted includes, and angle includes that name one of our folders (those would dodge a check that
# read quotes only).
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def generated_folder(root, name):
    """resources for a header or script that the build makes from a file in resources/, else None."""
    stem, ending = os.path.splitext(name)
    if ending not in (".h", ".rc") or "/" in name:
        return None
    for source in (stem + ".idl", stem + ".mc", name + ".in"):
        if os.path.isfile(os.path.join(root, "resources", source)):
            return "resources"
    return None


def place(root, source, name, angle):
    """The folder that include `name` of `source` (relative to root) lands in, or None."""
    first = name.split("/", 1)[0]
    if first in FLOORS and "/" in name:
        return first
    if angle:
        return ""  # a system or SDK header: below every floor
    generated = generated_folder(root, name)
    if generated:
        return generated
    beside = os.path.normpath(os.path.join(os.path.dirname(source), name))
    if os.path.isfile(os.path.join(root, beside)):
        return beside.split(os.sep, 1)[0]
    return None


def violations(root):
    """One line per include that runs up a floor or cannot be placed."""
    found = []
    for folder in CHECKED:
        for directory, _, files in os.walk(os.path.join(root, folder)):
            for file_name in sorted(files):
                if not file_name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(directory, file_name)
                source = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        name = match.group(1) or match.group(2)
                        angle = match.group(1) is None
                        target = place(root, source, name, angle)
                        where = f"{source}:{number}: {name}"
                        if target is None:
                            found.append(f"{where}: cannot tell which floor this is")
                        elif target and FLOORS[target] > FLOORS[folder]:
                            found.append(f"{where}: {folder}/ (floor {FLOORS[folder]}) includes "
                                         f"{target}/ (floor {FLOORS[target]})")
    return found


def self_test():
    """Each row: one source with one include, and whether the check must object."""
    rows = [
        ("platform/atl/Registrar.cpp", '"foundation/logging/Logging.h"', True, "ground floor reaching up"),
        ("platform/atl/CComTypeInfoHolder.h", "<foundation/locking/ThreadLock.h>", True,
         "an angle include of our own folder"),
        ("foundation/logging/Logger.cpp", '"platform/system/ScopedHolder.h"', False, "a floor below"),
        ("foundation/logging/Logger.cpp", '"foundation/locking/ThreadLock.h"', False, "its own floor"),
        ("foundation/logging/FileLogWriter.cpp", '"ServiceLib.h"', False, "a header made from resources/"),
        ("jobs/BitsDownloadJob.cpp", '"jobs/ClientVersion.h"', False, "the installed client's version, on its floor"),
        ("jobs/BitsDownloadJob.cpp", '"updater/ClientVersion.h"', True, "the jobs reaching up into updater/"),
        ("jobs/BitsDownloadJob.cpp", '"updater/WelkoUpdater.h"', True, "any include of updater/"),
        ("security/TrustChecks.cpp", '"jobs/JobIds.h"', True, "two floors up"),
        ("updater/WelkoUpdater.cpp", '"jobs/BitsDownloadJob.h"', False, "the updater above its jobs"),
        ("service/ServiceRun.cpp", '"tests/support/TestSupport.h"', True, "product code into the tests"),
        ("service/ServiceRun.cpp", '"tools/client/Client.h"', True, "product code into the tools"),
        ("service/Main.cpp", '"ServiceModule.h"', False, "a header beside the source"),
        ("security/TrustChecks.cpp", '"Nowhere.h"', True, "an include that cannot be placed"),
        ("service/Main.cpp", "<windows.h>", False, "a system header"),
    ]
    failures = 0
    for source, include, must_object, what in rows:
        with tempfile.TemporaryDirectory() as root:
            for made in ("resources/ServiceLib.idl", "service/ServiceModule.h", source):
                os.makedirs(os.path.dirname(os.path.join(root, made)), exist_ok=True)
                with open(os.path.join(root, made), "a", encoding="utf-8") as handle:
                    if made == source:
                        handle.write(f"#include {include}\n")
            objected = bool(violations(root))
        if objected != must_object:
            failures += 1
            print(f"self-test: {what}: {source} including {include}: "
                  f"{'objected' if objected else 'passed'}, expected the opposite")
    print(f"self-test: {len(rows) - failures} of {len(rows)} rows as expected")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    found = violations(os.path.abspath(root))
    for line in found:
        print(line)
    if found:
        print(f"check-floors: {len(found)} include(s) against the floors (see the README's Floors)")
        return 1
    print("check-floors: every include stands on its own floor or below")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
