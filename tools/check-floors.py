#!/usr/bin/env python3
"""Fails when a source includes a file of a room it must not stand on.

The product's floors, from the ground up (the README's "Floors" holds the reasons):
  1  platform/ and resources/ (with what the build generates from resources/: ServiceLib.h,
     UpdaterLib.h, Messages.h, Messages.rc, and Version.h configured from Version.h.in)
  2  foundation/
  3  security/
  4  jobs/
  5  updater/
  6  service/
A floor may include its own floor and any floor below it; there is no upward edge.

Around the floors, the rooms by fate (the README's "Layout"):
  client/          welko-client, which ships: it may use platform/, resources/ and itself only, so
                   that it never carries the service's own code
  packaging/       the setup and the package's custom actions, which ship: the same as the client
  bench/           benchmarks and soaks: the product and, declared here, tests/support/
  tests/fixtures/  test programs and data makers: the product and themselves
  tests/           the suites: the product, the client, tests/support/ and the fixtures
Every folder that holds a C or C++ source must be one of these rooms, so that a new room cannot
slip past the check. An include that cannot be placed (no room, not generated, not beside the
source) is an error too.

Usage: check-floors.py [ROOT]        check the tree at ROOT (default: this repository)
       check-floors.py --self-test   check the checker on small trees of its own
"""
import os
import re
import sys
import tempfile

PRODUCT = ["platform", "resources", "foundation", "security", "jobs", "updater", "service"]
FLOOR = {"platform": 1, "resources": 1, "foundation": 2, "security": 3, "jobs": 4, "updater": 5, "service": 6}

# What each room may include, besides system headers; the product floors' rows follow from FLOOR.
ALLOWED = {room: {other for other in PRODUCT if FLOOR[other] <= FLOOR[room]} for room in PRODUCT}
ALLOWED["client"] = {"platform", "resources", "client"}
ALLOWED["packaging"] = {"platform", "resources", "packaging"}
ALLOWED["bench"] = set(PRODUCT) | {"bench", "tests/support"}
ALLOWED["tests/fixtures"] = set(PRODUCT) | {"tests/fixtures"}
ALLOWED["tests/support"] = set(PRODUCT) | {"client", "tests/support", "tests/fixtures"}
ALLOWED["tests"] = set(PRODUCT) | {"client", "tests", "tests/support", "tests/fixtures"}
# Longest first, so that tests/support/X is placed in tests/support, not in tests.
ROOMS = sorted(ALLOWED, key=len, reverse=True)
# The suites and the benchmarks name tests/support's headers from tests/ ("support/X.h").
TESTS_INCLUDE_ROOT = {"tests", "tests/support", "tests/fixtures", "bench"}
SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cpp", ".rc")
SKIPPED_FOLDERS = {".git", "build", "docs", ".ci", "cmake"}
# Quoted includes, and angle includes that name one of our folders (those would dodge a check that
# read quotes only).
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def room_of(path):
    """The room that a path relative to the root lies in, or None."""
    for room in ROOMS:
        if path == room or path.startswith(room + "/"):
            return room
    return None


def generated_folder(root, source, name):
    """The room of a header or script that the build makes from an interface, message or template
    file in resources/ or beside the source, or of a bare name that resources/ (on the include path
    of every program) holds; else None."""
    stem, ending = os.path.splitext(name)
    if ending not in (".h", ".rc") or "/" in name:
        return None
    if os.path.isfile(os.path.join(root, "resources", name)):
        return "resources"
    for folder in ("resources", os.path.dirname(source)):
        for made_from in (stem + ".idl", stem + ".mc", name + ".in"):
            if os.path.isfile(os.path.join(root, folder, made_from)):
                return room_of(folder)
    return None


def place(root, source, name, angle):
    """The room that include `name` of `source` (relative to root) lands in, "" for a system header,
    or None when it cannot be placed."""
    if "/" in name and room_of(name):
        return room_of(name)
    source_room = room_of(source)
    if "/" in name and source_room in TESTS_INCLUDE_ROOT and os.path.isfile(os.path.join(root, "tests", name)):
        return room_of("tests/" + name)
    if angle:
        return ""  # a system or SDK header: below every floor
    generated = generated_folder(root, source, name)
    if generated:
        return generated
    beside = os.path.normpath(os.path.join(os.path.dirname(source), name)).replace(os.sep, "/")
    if os.path.isfile(os.path.join(root, beside)):
        return room_of(beside)
    return None


def sources(root):
    """Every C or C++ source under root, relative and with forward slashes."""
    for directory, folders, files in os.walk(root):
        if directory == root:
            folders[:] = [f for f in folders if f not in SKIPPED_FOLDERS]
        for file_name in sorted(files):
            if file_name.endswith(SOURCE_ENDINGS):
                yield os.path.relpath(os.path.join(directory, file_name), root).replace(os.sep, "/")


def violations(root):
    """One line per source outside the rooms, and per include that its room must not make."""
    found = []
    for source in sources(root):
        room = room_of(source)
        if room is None:
            found.append(f"{source}: not in any room the floors check knows (see ROOMS)")
            continue
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                name = match.group(1) or match.group(2)
                angle = match.group(1) is None
                target = place(root, source, name, angle)
                where = f"{source}:{number}: {name}"
                if target is None:
                    found.append(f"{where}: cannot tell which room this is")
                elif target and target not in ALLOWED[room]:
                    found.append(f"{where}: {room}/ must not include {target}/")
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
        ("jobs/BitsDownloadJob.cpp", '"updater/ClientVersion.h"', True, "jobs reaching up to updater/"),
        ("security/TrustChecks.cpp", '"jobs/JobIds.h"', True, "two floors up"),
        ("updater/WelkoUpdater.cpp", '"jobs/BitsDownloadJob.h"', False, "the updater above its jobs"),
        ("service/ServiceRun.cpp", '"tests/support/TestSupport.h"', True, "product code into the tests"),
        ("service/ServiceRun.cpp", '"client/ClientCommon.h"', True, "product code into the client"),
        ("service/ServiceRun.cpp", '"bench/support/BenchFigures.h"', True, "product code into the benchmarks"),
        ("service/Main.cpp", '"ServiceModule.h"', False, "a header beside the source"),
        ("security/TrustChecks.cpp", '"Nowhere.h"', True, "an include that cannot be placed"),
        ("service/Main.cpp", "<windows.h>", False, "a system header"),
        ("client/StatusCommand.cpp", '"platform/system/ScopedHolder.h"', False, "the client on the ground floor"),
        ("client/StatusCommand.cpp", '"ServiceLib.h"', False, "the client on the interface definitions"),
        ("client/StatusCommand.cpp", '"jobs/BitsQueries.h"', True, "the shipped client on the service's code"),
        ("client/StatusCommand.cpp", '"tests/support/TestSupport.h"', True, "the shipped client on the tests"),
        ("bench/soak_bits.cpp", '"jobs/BitsQueries.h"', False, "a benchmark on the product"),
        ("bench/soak_bits.cpp", '"support/TestSupport.h"', False, "a benchmark on tests/support, declared"),
        ("bench/soak_bits.cpp", '"tests/unit/jobs_download/Helpers.h"', True, "a benchmark on a suite"),
        ("tests/fixtures/test-installer/TestInstaller.cpp", '"client/ClientCommon.h"', True,
         "a fixture on the client"),
        ("tests/unit/client/ClientTests.cpp", '"client/ClientCommon.h"', False, "a suite on the client"),
        ("tests/unit/client/ClientTests.cpp", '"bench/OwnStatus.h"', True, "a suite on the benchmarks"),
        ("packaging/msi/SetupActions.cpp", '"platform/system/ScopedHolder.h"', False, "the package on the ground floor"),
        ("packaging/msi/SetupActions.cpp", '"jobs/InstallerLeftovers.h"', True, "the package on the service's code"),
        ("tools/helper/Helper.cpp", '"platform/system/ScopedHolder.h"', True, "code in a room of no kind"),
    ]
    failures = 0
    for source, include, must_object, what in rows:
        with tempfile.TemporaryDirectory() as root:
            made_files = ("resources/ServiceLib.idl", "service/ServiceModule.h", "tests/support/TestSupport.h",
                          source)
            for made in made_files:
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
        print(f"check-floors: {len(found)} include(s) or source(s) against the rooms (see the README's Floors)")
        return 1
    print("check-floors: every source is in a room and includes only what its room may")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
