#!/usr/bin/env python3
"""Finds narrow text made into a path, and narrow file calls, in what the Windows build compiled.

The source check (no_narrow_paths.py) reads the code as written, and a spelling it does not know passes it.
This one reads the output of a build that inlines nothing (-O0 -fno-inline, line tables, assembly with -S),
where every conversion is a call that its instantiation names:
  - a narrow C or Win32 file call the objects import (fopen, _stat, remove, rename, CreateFileA,
    LoadLibraryA, GetModuleFileNameA, ...);
  - a file stream opened at narrow text (basic_ifstream<char>(char const*), ...::open(std::string const&));
  - a path made from narrow text: the library's conversion of char text, path::_S_convert<char>, reached
    from our code through any library function (a path constructor, std::pair, std::map::emplace,
    std::variant, std::copy into a back_inserter, ...).
Each is reported at the line of our code that calls it. A path or a stream made from a constant of the
program's own (a literal or constexpr text, which is ASCII) is no finding: its call is fed from read-only
data.

  narrow_in_objects.py OBJECT_LIST SOURCE_ROOT   fails on any finding (OBJECT_LIST: one object a line)
"""
import os
import re
import subprocess
import sys

CXXFILT = os.environ.get("ORVANE_CXXFILT", "x86_64-w64-mingw32-c++filt")

NARROW_C = {
    "fopen", "freopen", "_fsopen", "_open", "open", "_sopen", "_sopen_s", "_creat", "creat",
    "_stat", "_stat32", "_stat64", "_stat32i64", "_stat64i32", "stat", "stat64", "_access", "_access_s",
    "access", "remove", "rename", "_unlink", "unlink", "_mkdir", "mkdir", "_rmdir", "rmdir", "_chdir",
    "chdir", "_chmod", "chmod", "_fullpath", "_findfirst", "_findfirst32", "_findfirst64", "_findfirsti64",
    "_findfirst64i32", "_findfirst32i64", "_utime", "_utime32", "_utime64", "utime", "opendir", "_getcwd",
    "getcwd", "_tempnam", "tmpnam", "_mktemp", "_mktemp_s", "_splitpath", "_makepath", "_execv", "_spawnv",
}
NARROW_WIN32 = re.compile(
    r"^(?:__imp_)?(?:CreateFile|CreateFile2|CreateDirectory|CreateDirectoryEx|DeleteFile|MoveFile|MoveFileEx|"
    r"MoveFileWithProgress|CopyFile|CopyFileEx|ReplaceFile|CreateHardLink|CreateSymbolicLink|GetFileAttributes|"
    r"GetFileAttributesEx|SetFileAttributes|FindFirstFile|FindFirstFileEx|FindNextFile|RemoveDirectory|"
    r"GetFullPathName|GetLongPathName|GetShortPathName|GetTempPath|GetTempFileName|GetCurrentDirectory|"
    r"SetCurrentDirectory|LoadLibrary|LoadLibraryEx|GetModuleFileName|GetModuleFileNameEx|GetModuleHandle|"
    r"GetModuleHandleEx|CreateProcess|CreateProcessAsUser|ShellExecute|ShellExecuteEx|GetSystemDirectory|"
    r"GetWindowsDirectory|GetSystemWindowsDirectory|SHGetFolderPath|SHGetSpecialFolderPath|SearchPath|"
    r"GetDiskFreeSpace|GetDiskFreeSpaceEx|GetVolumeInformation|GetDriveType|GetBinaryType|SetDllDirectory|"
    r"GetPrivateProfileString|WritePrivateProfileString|OpenFile|GetFinalPathNameByHandle|"
    r"QueryFullProcessImageName|GetNamedSecurityInfo|SetNamedSecurityInfo|GetFileSecurity|SetFileSecurity)A$"
)
STREAM = re.compile(
    r"^std::basic_(?:i|o)?fstream<char, std::char_traits<char> >::(?:basic_(?:i|o)?fstream|open)\("
    r"|^std::basic_filebuf<char, std::char_traits<char> >::open\("
)
NARROW_ARG = re.compile(r"\((?:char const\*|std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)")
# The conversion of char text (the locale's code page) to a path.
NARROW_PATH = ("_ZNSt10filesystem7__cxx114path10_S_convertIcEEDaPKT_S5_", "_S_convert_loc")
# A path's own constructor or member, or its operator/ (a template's name begins with its return type).
PATH_MEMBER = re.compile(
    r"(?:^|\s)std::filesystem::__cxx11::(?:path::(?:\w+|operator\S+?)(?:<[^()]*>)?|operator/)\("
)
# What makes a std::string or a string_view of a constant before it becomes a path (std::string(NAME)).
TEXT_OF = re.compile(
    r"^(?:void )?std::(?:__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string"
    r"|allocator<char>::(?:~)?allocator|basic_string_view<char, std::char_traits<char> >::basic_string_view)"
)



def demangled(names):
    names = sorted(names)
    out = subprocess.run([CXXFILT], input="\n".join(names), capture_output=True, text=True).stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


FILE = re.compile(r'^\s*\.file\s+(\d+)\s+"([^"]*)"(?:\s+"([^"]*)")?')
LOC = re.compile(r"^\s*\.loc\s+(\d+)\s+(\d+)")
SECTION = re.compile(r"^\s*\.(?:section\s+([^,\s]+)|(text|data|bss)\b)")
DEF = re.compile(r"^\s*\.def\s+([^;]+);.*\.type\s+32;")
LABEL = re.compile(r"^([^\s:#]+):")
INSN = re.compile(r"^\s+([a-z][a-z0-9]*)\s+(.*)$")
SYMBOL = re.compile(r"(?<![\w.$])([A-Za-z_.$][\w.$@]*)(?=\(%rip\)|$|\s*,)")


def read_assembly(obj):
    """What the build's output (assembly, -S) holds: each function with its first source line's file and
    its calls and data references in order, each with its source line, (kind, target, file, line); and
    the labels of read-only data (literals, constexpr text)."""
    with open(obj, errors="replace") as f:
        text = f.read()
    if ".loc" not in text and ".text" not in text:
        raise RuntimeError(f"{obj} is no assembly of a build with line tables")
    files, comp_dir = {}, ""
    functions, read_only, funcs = set(), set(), {}
    section, current, where = ".text", None, (None, 0)
    for line in text.splitlines():
        m = FILE.match(line)
        if m:
            number, first, second = int(m.group(1)), m.group(2), m.group(3)
            name = os.path.join(first, second) if second else first
            if number == 0 and second:
                comp_dir = first
            files[number] = os.path.realpath(os.path.join(comp_dir, name))
            continue
        m = LOC.match(line)
        if m:
            where = (files.get(int(m.group(1))), int(m.group(2)))
            if current is not None and current["home"] is None:
                current["home"] = where[0]
            continue
        m = SECTION.match(line)
        if m:
            section = m.group(1) or "." + m.group(2)
            continue
        m = DEF.match(line)
        if m:
            functions.add(m.group(1).strip())
            continue
        m = LABEL.match(line)
        if m:
            label = m.group(1)
            if section.startswith(".rdata") and ".refptr." not in section:
                read_only.add(label)
            if label in functions:
                current = funcs.setdefault(label, {"home": None, "events": []})
            continue
        m = INSN.match(line)
        if not m or current is None or m.group(1).startswith("."):
            continue
        mnemonic, operands = m.group(1), m.group(2)
        for target in SYMBOL.findall(operands.replace("*", "")):
            if target.startswith("%"):
                continue
            # An import is called through its pointer, loaded first.
            called = mnemonic.startswith(("call", "jmp")) or target.startswith("__imp_")
            current["events"].append(("call" if called else "data", target, where[0], where[1]))
    return funcs, read_only


def check_object(obj, root):
    funcs, constants = read_assembly(obj)
    targets = {e[1] for f in funcs.values() for e in f["events"]} | set(funcs)
    names = demangled(targets)

    def ours(path):
        return path is not None and path.startswith(root + os.sep)

    def sink(sym):
        plain = sym[len("__imp_"):] if sym.startswith("__imp_") else sym
        if plain in NARROW_C or NARROW_WIN32.match(sym):
            return "a narrow file call: " + plain
        text = names.get(sym, sym)
        if STREAM.search(text) and NARROW_ARG.search(text):
            return "a file stream at narrow text: " + text
        if any(n in sym for n in NARROW_PATH):
            return "narrow text made into a path"
        return None

    # Library functions (of system headers) that reach a narrow conversion, and what they reach.
    library = {name for name, f in funcs.items() if not ours(f["home"])}
    tainted = {}
    changed = True
    while changed:
        changed = False
        for name in library - set(tainted):
            for kind, target, _, _ in funcs[name]["events"]:
                why = sink(target) or tainted.get(target)
                if kind == "call" and why:
                    tainted[name] = why
                    changed = True
                    break

    found = []
    for name, f in funcs.items():
        if name in library:
            continue
        # What the calls since the last other call read: the text made of constants stays constant.
        since_call = []
        for kind, target, path, line in f["events"]:
            if kind == "data":
                since_call.append(target)
                continue
            why = sink(target) or tainted.get(target)
            fed_constant = any(t in constants or (t.startswith(".rdata") and ".refptr." not in t) for t in since_call)
            if TEXT_OF.match(names.get(target, target)):
                continue
            since_call = []
            if not why or not ours(path):
                continue
            text = names.get(target, target)
            # A literal or constexpr text made into a path, or opened as a stream: ASCII of ours.
            if fed_constant and (PATH_MEMBER.search(text) or STREAM.search(text)):
                continue
            found.append((path, line, why, text))
    return found


def findings(objects, root):
    root = os.path.realpath(root)
    out = set()
    for obj in objects:
        for path, line, why, text in check_object(obj, root):
            out.add((path, line, why))
    return sorted(out)


def main():
    with open(sys.argv[1]) as f:
        objects = [line.strip() for line in f if line.strip()]
    root = sys.argv[2]
    if not objects:
        print("narrow-in-objects: no objects to check")
        return 1
    found = findings(objects, root)
    for path, line, why in found:
        print(f"{path}:{line}: {why}: pass paths through platform::utf8_path and call the wide forms")
    print(f"narrow-in-objects: {len(objects)} objects checked, {len(found)} findings")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
