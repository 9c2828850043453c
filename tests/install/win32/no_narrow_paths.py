#!/usr/bin/env python3
"""Finds narrow text made into a path in the code built for Windows, and fails on each one.

With MinGW a std::filesystem::path made from a std::string, a string_view or a char pointer reads each byte
as one character of the ANSI code page, so UTF-8 text ("C:\\José") names another file; a file stream opened
with narrow text does the same. Such text must pass through platform/utf8. The check runs clang-query with
the Windows build's own compile commands over every source of src/ that the build compiles.

  no_narrow_paths.py BUILD_DIR SOURCE_ROOT            check the tree: fails on any conversion
  no_narrow_paths.py BUILD_DIR SOURCE_ROOT --plant F  check F alone: passes only when it finds the line
                                                      marked "planted" in F (the check's own test)
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

CLANG_QUERY = os.environ.get("ORVANE_CLANG_QUERY", "clang-query-14")
TARGET = "x86_64-w64-mingw32"

NARROW = (
    'expr(anyOf('
    'hasType(hasCanonicalType(hasDeclaration(classTemplateSpecializationDecl('
    'matchesName("^::std::(__cxx11::)?basic_string(_view)?$"), hasTemplateArgument(0, refersToType(asString("char"))))))),'
    'hasType(hasCanonicalType(pointerType(pointee(anyOf(asString("char"), asString("const char"))))))))'
)
# The program's own constants (a literal, a constexpr name, std::string of either) are ASCII: they may be
# made into a path as they are.
LITERAL = 'anyOf(stringLiteral(), declRefExpr(to(varDecl(isConstexpr()))))'
CONSTANT = (
    f'expr(ignoringImplicit(anyOf({LITERAL}, cxxFunctionalCastExpr(hasSourceExpression(ignoringImplicit('
    f'anyOf({LITERAL}, cxxConstructExpr(hasArgument(0, ignoringImplicit({LITERAL}))))))))))'
)
NARROW = f'expr({NARROW}, unless({CONSTANT}))'
PATH = 'cxxRecordDecl(matchesName("^::std::filesystem::(__cxx11::)?path$"))'
STREAM = 'cxxRecordDecl(matchesName("^::std::basic_[io]?fstream$"))'
MATCHERS = [
    # A path made from narrow text, named or implicit (an argument, "p / text").
    f'cxxConstructExpr(hasType({PATH}), hasArgument(0, ignoringParenImpCasts({NARROW})), unless(isExpansionInSystemHeader()))',
    # A path's own members that take text (/=, +=, =, append, concat, replace_filename, ...).
    f'callExpr(callee(cxxMethodDecl(ofClass({PATH}))), hasAnyArgument(ignoringParenImpCasts({NARROW})), unless(isExpansionInSystemHeader()))',
    # A file stream opened at a narrow name.
    f'cxxConstructExpr(hasType({STREAM}), hasArgument(0, ignoringParenImpCasts({NARROW})), unless(isExpansionInSystemHeader()))',
    f'cxxMemberCallExpr(callee(cxxMethodDecl(hasName("open"), ofClass({STREAM}))), hasArgument(0, ignoringParenImpCasts({NARROW})), unless(isExpansionInSystemHeader()))',
]


def libstdcxx_includes(compiler):
    """The C++ library folders of the MinGW compiler, which clang does not find by itself."""
    out = subprocess.run([compiler, "-xc++", "-E", "-v", "-"], input="", capture_output=True, text=True).stderr
    dirs, inside = [], False
    for line in out.splitlines():
        if line.startswith("#include <...>"):
            inside = True
        elif line.startswith("End of search list"):
            break
        elif inside and "/include/c++" in line:
            dirs.append(line.strip())
    return dirs


def query(entry, extra):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # The compiler's own flags, less what clang need not see: the output and the compiler itself.
    flags, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = a == "-o"
            continue
        if a == entry["file"] or a.endswith(os.path.basename(entry["file"])) and os.path.isabs(a):
            continue
        flags.append(a)
    cmd = [CLANG_QUERY, "-c", "set output diag"]
    for m in MATCHERS:
        cmd += ["-c", "match " + m]
    cmd += [entry["file"], "--", f"--target={TARGET}", "-nostdinc++", "-Wno-everything"] + extra + flags
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=entry.get("directory"))
    found = re.findall(r'^(\S+?):(\d+):(\d+): note: "root" binds here$', r.stdout, re.M)
    # A file clang cannot read would pass unseen: that fails the check as well.
    # (clang-query also ends with 1, silently, on a matcher it cannot parse.)
    failed = r.returncode != 0 or re.search(r"^\S+: (fatal )?error: ", r.stdout + r.stderr, re.M)
    return entry["file"], found, (r.stdout + r.stderr) if failed else None


def main():
    build, root = sys.argv[1], os.path.realpath(sys.argv[2])
    plant = os.path.realpath(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--plant" else None
    with open(os.path.join(build, "compile_commands.json")) as f:
        db = json.load(f)
    wanted = {}
    for e in db:
        path = os.path.realpath(e["file"])
        only = os.environ.get("ORVANE_NARROW_ONLY")
        if only and not re.search(only, path):
            continue
        if (path == plant) if plant else path.startswith(os.path.join(root, "src") + os.sep):
            wanted[path] = e
    if not wanted:
        print("no-narrow-paths: no sources to check in", build)
        return 1
    compiler = (wanted[next(iter(wanted))].get("arguments") or shlex.split(wanted[next(iter(wanted))]["command"]))[0]
    extra = []
    for d in libstdcxx_includes(compiler):
        extra += ["-isystem", d]
    jobs = int(os.environ.get("ORVANE_JOBS", "4"))
    findings, broken = [], []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for file, found, failure in pool.map(lambda e: query(e, extra), wanted.values()):
            if failure:
                broken.append((file, failure))
            findings += [(os.path.realpath(p), int(line), int(col)) for p, line, col in found]
    findings = sorted(set(findings))
    for file, failure in broken:
        print(f"no-narrow-paths: clang could not read {file}:\n{failure}")
    if plant:
        with open(plant) as f:
            marked = [i + 1 for i, line in enumerate(f) if "planted" in line and "//" in line]
        caught = [f for f in findings if f[0] == plant and f[1] in marked]
        print(f"no-narrow-paths: the planted conversion at {plant}:{marked} is " + ("caught" if caught else "NOT caught"))
        return 0 if caught and not broken else 1
    for path, line, col in findings:
        print(f"{path}:{line}:{col}: narrow text becomes a path: pass it through platform::utf8_path")
    print(f"no-narrow-paths: {len(wanted)} files checked, {len(findings)} conversions")
    return 1 if findings or broken else 0


if __name__ == "__main__":
    sys.exit(main())
