#!/usr/bin/env python3
"""Compiles every source and header of the tree on its own, syntax only.

The presets build in unity batches and the test programs share a precompiled
header, so a file that forgets an include still builds there, taking it from
a neighbour. This check compiles each file as a plain build would, without the
precompiled header, and lists every file that does not build alone. A header
that a source includes before anything else is checked by that source's run.

Usage: scripts/check_alone.py [--built-alone=UNITY_DIR] BUILD_DIR [JOBS [REGEX...]]
BUILD_DIR is configured here (not as a unity build) only for its compile
commands; nothing is built in it. REGEXes limit the check to the files whose
path (from the top of the tree) they match. UNITY_DIR (the option may be
repeated) is a configured unity build that the caller builds too: the sources
it compiles alone (first in a batch, or outside any, and without a precompiled
header) are left to it, and so are the headers they include first.
"""
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER_EXT = ('.h', '.hpp')


def configure(build):
    subprocess.run(['cmake', '-S', ROOT, '-B', build, '-G', 'Ninja',
                    '-DCMAKE_C_COMPILER=clang', '-DCMAKE_CXX_COMPILER=clang++',
                    '-DCMAKE_UNITY_BUILD=OFF', '-DTULVANE_TESTS=ON',
                    '-DTULVANE_BENCH=ON', '-DCMAKE_EXPORT_COMPILE_COMMANDS=ON'],
                   check=True, stdout=subprocess.DEVNULL)


def syntax_only(args):
    """The compile command without its output, its precompiled header and
    anything only a full compile needs."""
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in ('-o', '-MF', '-MT', '-MQ'):
            i += 2
            continue
        if a == '-Xclang' and i + 1 < len(args) and args[i + 1] in ('-include-pch', '-include'):
            i += 4  # -Xclang -include -Xclang FILE
            continue
        if a in ('-c', '-MD', '-MMD', '-Winvalid-pch', '-fpch-instantiate-templates') or \
                a.startswith('-fsanitize=fuzzer'):
            i += 1
            continue
        out.append(a)
        i += 1
    return out + ['-fsyntax-only']


# A file whose first directive includes GoogleTest is compiled with that header
# precompiled: the header would come first in a plain build too, so nothing of
# the file is checked any less, and the run costs half as much.
GTEST_FIRST = re.compile(r'\A(?:\s|//[^\n]*\n|/\*.*?\*/)*#\s*include\s*<gtest/gtest\.h>', re.S)


def gtest_pch(build, args, cache):
    """A precompiled <gtest/gtest.h> made with the language flags and the
    GoogleTest macros of ARGS (a syntax-only command), one per distinct set."""
    keep = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in ('-I', '-isystem', '-iquote', '-x'):
            i += 2
            continue
        if not a.startswith(('-I', '-isystem', '-iquote', '-D')) or a.startswith('-DGTEST_'):
            if a.startswith('-') and a != '-fsyntax-only':
                keep.append(a)
        i += 1
    key = hashlib.sha1(' '.join(keep).encode()).hexdigest()[:12]
    if key not in cache:
        out = os.path.join(build, f'gtest-{key}.pch')
        header = os.path.join(build, 'gtest_first.h')
        with open(header, 'w') as f:
            f.write('#include <gtest/gtest.h>\n')
        r = subprocess.run([args[0]] + keep + ['-x', 'c++-header', header, '-o', out],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        cache[key] = out if r.returncode == 0 else None
    return cache[key]


def own_files():
    """Every header of the tree (sources come from the compile commands)."""
    found = []
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if not d.startswith('.') and
                   os.path.join(top, d) != os.path.join(ROOT, 'build')]
        found += [os.path.join(top, f) for f in files if f.endswith(HEADER_EXT)]
    return sorted(found)


def built_alone(unity_build):
    """The sources of the tree that UNITY_BUILD compiles with nothing before
    them: each first in its batch, or in no batch at all."""
    with open(os.path.join(unity_build, 'compile_commands.json')) as f:
        entries = json.load(f)
    found = set()
    for e in entries:
        # A unit compiled with a precompiled header has that header before it.
        if 'cmake_pch' in (e['command'] if 'command' in e else ' '.join(e['arguments'])):
            continue
        path = os.path.join(e['directory'], e['file'])
        if re.search(r'/Unity/unity_[^/]*$', path):
            with open(path, errors='replace') as f:
                # CMake writes only comments before a batch's first include.
                m = re.search(r'^\s*#\s*include\s*"([^"]+)"', f.read(), re.M)
            if m is None:
                continue
            path = os.path.join(os.path.dirname(path), m.group(1))
        found.add(os.path.realpath(path))
    return found


def main():
    argv = [a for a in sys.argv if not a.startswith('--built-alone=')]
    unity = [a.split('=', 1)[1] for a in sys.argv if a.startswith('--built-alone=')]
    if len(argv) < 2 or argv[1].startswith('-'):
        sys.exit(__doc__)
    build = os.path.abspath(argv[1])
    # The cores this process may run on (taskset), as nproc counts them.
    jobs = int(argv[2]) if len(argv) > 2 else len(os.sched_getaffinity(0))
    configure(build)
    with open(os.path.join(build, 'compile_commands.json')) as f:
        entries = json.load(f)
    jobs_list = {}
    flags_of = {}
    for e in entries:
        src = os.path.realpath(e['file'])
        if not src.startswith(ROOT + os.sep) or 'cmake_pch' in src or src in jobs_list:
            continue
        args = e['arguments'] if 'arguments' in e else shlex.split(e['command'])
        flags = [a for a in syntax_only(args) if a != e['file']]
        jobs_list[src] = (e['directory'], flags + [e['file']])
        if not src.endswith('.c'):
            flags_of[src] = (e['directory'], flags)
    # A header is compiled with the flags of a source that includes it (as
    # its include paths resolve it), else of the source nearest to it. A
    # header that some source includes before anything else is already
    # compiled alone there, with nothing before it: it needs no run of its
    # own.
    includers = {}
    included_first = {}  # header -> the sources that include it first
    for src, (d, args) in flags_of.items():
        dirs = [os.path.dirname(src)] + [os.path.join(d, a[2:]) for a in args
                                         if a.startswith('-I') and len(a) > 2]
        dirs += [os.path.join(d, args[i + 1]) for i, a in enumerate(args)
                 if a in ('-I', '-isystem') and i + 1 < len(args)]
        with open(src, errors='replace') as f:
            text = f.read()
        first = re.search(r'^\s*#', text, re.M)
        for m in re.finditer(r'^\s*#\s*include\s*"([^"]+)"', text, re.M):
            for base in dirs:
                path = os.path.realpath(os.path.join(base, m.group(1)))
                if os.path.exists(path):
                    includers.setdefault(path, (d, args))
                    if first is not None and first.start() == m.start():
                        included_first.setdefault(path, []).append(src)
                    break
    for h in own_files():
        best = includers.get(h)
        best_len = -1
        for src, (d, args) in ([] if best else flags_of.items()):
            common = len(os.path.commonpath([h, src]))
            if common > best_len:
                best, best_len = (d, args), common
        if best is None:
            continue
        d, args = best
        jobs_list[h] = (d, args + ['-x', 'c++', '-Wno-pragma-once-outside-header', h])

    only = argv[3:]
    if only:
        jobs_list = {k: v for k, v in jobs_list.items()
                     if any(re.search(o, os.path.relpath(k, ROOT)) for o in only)}
    covered = [h for h, sources in included_first.items()
               if h in jobs_list and any(s in jobs_list for s in sources)]
    for h in covered:
        del jobs_list[h]
    left = {s for u in unity for s in built_alone(u) if s in jobs_list}
    for s in left:
        del jobs_list[s]

    # Precompiled headers are made up front, one at a time, so that no two
    # runs make the same one.
    pchs = {}
    with_pch = 0
    for src, (d, args) in jobs_list.items():
        with open(src, errors='replace') as f:
            if GTEST_FIRST.match(f.read()):
                pch = gtest_pch(build, args, pchs)
                if pch:
                    jobs_list[src] = (d, [args[0], '-include-pch', pch] + args[1:])
                    with_pch += 1

    def check(item):
        src, (d, args) = item
        r = subprocess.run(args, cwd=d, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
        return src, r.returncode, r.stdout

    failed = []
    print(f'compiling {len(jobs_list)} files alone, {jobs} at a time '
          f'({len(covered)} headers more come first in a source, and are compiled there; '
          f'{len(left)} sources are left to a unity build, which compiles them alone; '
          f'{with_pch} begin with GoogleTest, which is precompiled for them)',
          flush=True)
    with ThreadPoolExecutor(jobs) as pool:
        for done, (src, rc, text) in enumerate(
                pool.map(check, sorted(jobs_list.items())), start=1):
            if rc:
                failed.append(src)
                sys.stdout.write(text)
            if done % 100 == 0:
                print(f'  {done} of {len(jobs_list)} files', flush=True)
    print(f'{len(jobs_list)} files compiled alone, {len(failed)} failed')
    for src in failed:
        print('  does not build alone:', os.path.relpath(src, ROOT))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
