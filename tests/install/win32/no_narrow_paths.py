#!/usr/bin/env python3
"""Finds narrow text made into a path in the code built for Windows, and fails on each one.

With MinGW a std::filesystem::path made from a std::string, a string_view or a char pointer reads each byte
as one character of the ANSI code page, so UTF-8 text ("C:\\José") names another file; a file stream opened
with narrow text does the same. Such text must pass through platform/utf8. The check finds a path or a file
stream made from narrow text in the forms people write: named or implicit, through the streams' typedefs
(std::ifstream f(s), f(s.c_str()), f(s + ".x")), from an iterator pair over text or over strings, by a path's
own members, and inside the standard templates over paths (std::optional<fs::path> o = s, v.emplace_back(s),
std::make_unique<fs::path>(s), std::vector<fs::path>(strs.begin(), strs.end())); and the char buffers of
MAX_PATH that narrow Win32 calls fill. It runs clang-query with the Windows build's own compile commands over
every source of src/ in them: what the build compiles, and what it names for the check alone.

  no_narrow_paths.py BUILD_DIR SOURCE_ROOT            check the tree: fails on any conversion
  no_narrow_paths.py BUILD_DIR SOURCE_ROOT --plant F [--objects LIST]
      check F alone: passes only when it finds every line marked "// planted" in F and no other (the
      check's own test); with the list of F's objects of the build that inlines nothing, together with
      the check of what is compiled (narrow_in_objects.py), which finds what no spelling shows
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

CHAR = 'anyOf(asString("char"), asString("const char"))'
STRING = (
    'classTemplateSpecializationDecl(matchesName("^::std::(__cxx11::)?basic_string(_view)?$"), '
    'hasTemplateArgument(0, refersToType(asString("char"))))'
)
# Narrow text: std::string, std::string_view or a char pointer.
TEXT = f'qualType(anyOf(hasDeclaration({STRING}), pointsTo(qualType({CHAR}))))'
# An iterator over narrow text or over narrow strings: std::string's own (its first template argument a char
# pointer), std::istreambuf_iterator<char>, a std::vector<std::string>'s (a std::string pointer), or a
# std::string pointer itself.
ELEMENT = f'qualType(anyOf({CHAR}, {TEXT}, pointsTo(qualType(hasDeclaration({STRING})))))'
ITERATOR = (
    f'qualType(anyOf(hasDeclaration(classTemplateSpecializationDecl(hasTemplateArgument(0, refersToType(hasCanonicalType({ELEMENT}))))), '
    f'pointsTo(qualType(hasDeclaration({STRING})))))'
)
NARROW = f'expr(anyOf(hasType(hasCanonicalType({TEXT})), hasType(hasCanonicalType({ITERATOR}))))'
# The program's own constants (a literal, a constexpr name, std::string of either) are ASCII: they may be
# made into a path as they are.
LITERAL = 'anyOf(stringLiteral(), declRefExpr(to(varDecl(isConstexpr()))))'
CONSTANT = (
    f'expr(ignoringImplicit(anyOf({LITERAL}, cxxFunctionalCastExpr(hasSourceExpression(ignoringImplicit('
    f'anyOf({LITERAL}, cxxConstructExpr(hasArgument(0, ignoringImplicit({LITERAL}))))))))))'
)
NARROW = f'ignoringParenImpCasts(expr({NARROW}, unless({CONSTANT})))'
PATH = 'cxxRecordDecl(matchesName("^::std::filesystem::(__cxx11::)?path$"))'
# The streams' own names are typedefs (std::ifstream): they are found through their constructors' class.
STREAM = 'cxxRecordDecl(matchesName("^::std::basic_([io]?fstream|filebuf)$"))'
# A standard template over paths (std::optional<fs::path>, std::vector<fs::path>, std::make_unique<fs::path>):
# it makes the path from what it is given inside its own code, in a system header.
OF_PATH = f'hasTemplateArgument(0, refersToType(hasCanonicalType(hasDeclaration({PATH}))))'
OUTSIDE = 'unless(isExpansionInSystemHeader())'
MATCHERS = [
    # A path made from narrow text, named or implicit (an argument, "p / text"), or from an iterator pair.
    f'cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass({PATH}))), hasArgument(0, {NARROW}), {OUTSIDE})',
    # A path's own members that take text (/=, +=, =, append, concat, replace_filename, ...).
    f'callExpr(callee(cxxMethodDecl(ofClass({PATH}))), hasAnyArgument({NARROW}), {OUTSIDE})',
    # A file stream opened at a narrow name.
    f'cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass({STREAM}))), hasArgument(0, {NARROW}), {OUTSIDE})',
    f'cxxMemberCallExpr(callee(cxxMethodDecl(hasName("open"), ofClass({STREAM}))), hasArgument(0, {NARROW}), {OUTSIDE})',
    # A buffer for a narrow path of the system's own (char buf[MAX_PATH], and one more for the end).
    f'declaratorDecl(hasType(constantArrayType(hasElementType(asString("char")), anyOf(hasSize(260), hasSize(261)))), {OUTSIDE})',
    # Narrow text handed to a standard template over paths: its constructors, its members, and the
    # function templates whose first argument is the path type.
    f'cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(classTemplateSpecializationDecl({OF_PATH})))), hasAnyArgument({NARROW}), {OUTSIDE})',
    f'callExpr(callee(cxxMethodDecl(ofClass(classTemplateSpecializationDecl({OF_PATH})))), hasAnyArgument({NARROW}), {OUTSIDE})',
    f'callExpr(callee(functionDecl({OF_PATH})), hasAnyArgument({NARROW}), {OUTSIDE})',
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
    objects_list = sys.argv[6] if len(sys.argv) > 6 and sys.argv[5] == "--objects" else None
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
            marked = [i + 1 for i, line in enumerate(f) if re.search(r"//\s*planted\b", line)]
        caught = {line for path, line, _ in findings if path == plant}
        if objects_list:
            sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
            import narrow_in_objects

            with open(objects_list) as f:
                objects = [line.strip() for line in f if line.strip()]
            compiled = narrow_in_objects.findings(objects, os.path.dirname(plant))
            caught |= {line for path, line, _ in compiled if path == plant}
        missed = [line for line in marked if line not in caught]
        unmarked = sorted(caught - set(marked))
        for line in missed:
            print(f"{plant}:{line}: the planted conversion is NOT caught")
        for line in unmarked:
            print(f"{plant}:{line}: caught, but nothing is planted there")
        print(f"no-narrow-paths: {len(marked) - len(missed)} of the {len(marked)} planted conversions caught")
        return 0 if marked and not missed and not unmarked and not broken else 1
    for path, line, col in findings:
        print(f"{path}:{line}:{col}: narrow text becomes a path: pass it through platform::utf8_path")
    print(f"no-narrow-paths: {len(wanted)} files checked, {len(findings)} conversions")
    return 1 if findings or broken else 0


if __name__ == "__main__":
    sys.exit(main())
