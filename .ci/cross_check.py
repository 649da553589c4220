"""Checks of the modules built for macOS and Windows by .ci/cross, which no
machine here can load: what the files say, read with LLVM's tools.

    cross_check.py declared INCLUDE_DIR
        the names a Windows interpreter DLL of these headers exports: every
        function and variable declared PyAPI_FUNC or PyAPI_DATA, internal
        headers included (the DLL is built from all of them)
    cross_check.py macos --arch ARCH --minos X.Y --declared FILE
                         [--linker-exports-hidden] MODULE...
        each module a Mach-O image of ARCH for macOS X.Y or newer exporting
        only its PyInit_ function, needing only libSystem (no libc++), and
        each symbol it leaves to the loader one the interpreter declares
    cross_check.py windows --dll NAME --declared FILE MODULE...
        each .pyd an x86-64 PE image exporting only its PyInit_ function,
        whose imports from the interpreter's DLL NAME are all declared, that
        needs no DLL but the system's and NAME (no C++ runtime), and whose
        arith_rules holds the 64-bit tuple hash
    cross_check.py used --declared FILE OBJECT...
        the interpreter symbols the objects of a Windows build use
        (__imp_NAME), each one the headers declare: the names of the others

Each failure is printed with the module and the symbol or value found; the
exit status is 1 if there was any.
"""

import argparse
import pathlib
import re
import struct
import subprocess
import sys

# PyAPI_FUNC(type) name(...), PyAPI_DATA(type) name; between the two the
# headers put attributes (_Py_NO_RETURN, Py_GCC_ATTRIBUTE((...))) and some
# names sit in parentheses: (PyObject_CheckBuffer)(...).
DECLARED = re.compile(
    r"PyAPI_(?:FUNC|DATA)\s*\(((?:[^()]|\([^()]*\))*)\)\s*"
    r"(?:(?:_Py_NO_RETURN|Py_GCC_ATTRIBUTE\s*\(\([^()]*(?:\([^()]*\))?[^()]*\)\))\s*)*\(?\s*([A-Za-z_]\w*)"
)
# What the system of each platform provides (the libraries a module may need).
# The modules need no C++ runtime: no libc++, linked in or the system's.
MACOS_SYSTEM = {"/usr/lib/libSystem.B.dylib"}
# The symbols a macOS linker defines in every image it makes.
MACOS_IMAGE_SYMBOLS = {"__mh_dylib_header", "___dso_handle"}
MACOS_ARCH = {"x86_64": "x86_64", "arm64": "aarch64"}
# Windows' own DLLs: the kernel, the C runtimes (msvcrt of mingw-w64, the
# universal CRT's api-ms-win-crt-* and ucrtbase) and the API sets.
WINDOWS_SYSTEM = re.compile(r"(?i)(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$")
# The first prime of the interpreter's 64-bit tuple hash, which arith_rules
# computes for its keys: a build whose headers took pointers as 32 bits would
# hold only the 32-bit hash's and hash keys unlike a 64-bit interpreter.
TUPLE_HASH_PRIME_64 = struct.pack("<Q", 0x9E3779B185EBCA87)

failures = []


def fail(message):
    failures.append(message)
    print("cross_check: " + message, file=sys.stderr)


def tool(name, *args):
    done = subprocess.run([name, *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("cross_check: {} {} failed: {}".format(name, " ".join(args), done.stderr.strip()))
    return done.stdout


def declared(include):
    names = set()
    for header in sorted(pathlib.Path(include).rglob("*.h")):
        text = re.sub(r"/\*.*?\*/", " ", header.read_text(errors="replace"), flags=re.DOTALL)
        names.update(match.group(2) for match in DECLARED.finditer(text))
    return names


def read_declared(path):
    return set(pathlib.Path(path).read_text().split())


def init_name(module):
    return "PyInit_" + pathlib.Path(module).name.split(".")[0]


def check_macos(args):
    names = read_declared(args.declared)
    for module in args.modules:
        label = pathlib.Path(module).name
        headers = tool("llvm-readobj", "--file-headers", module)
        arch = re.search(r"^Arch: (\S+)", headers, re.MULTILINE)
        kind = re.search(r"^Format: (.+)$", headers, re.MULTILINE)
        if not kind or not kind.group(1).startswith("Mach-O") or not arch:
            fail("{}: not a Mach-O image ({})".format(label, kind.group(1) if kind else "no format"))
            continue
        if arch.group(1) != MACOS_ARCH[args.arch]:
            fail("{}: built for {}, not {}".format(label, arch.group(1), args.arch))
        commands = tool("llvm-objdump", "--macho", "--private-headers", module)
        versions = re.findall(r"cmd LC_BUILD_VERSION\n.*?platform (\S+)\n.*?minos (\S+)", commands, re.DOTALL)
        if versions != [("macos", args.minos)]:
            fail("{}: minimum OS {}, not macos {}".format(label, versions or "not recorded", args.minos))
        libraries = set(re.findall(r"cmd LC_(?:LOAD|LOAD_WEAK|REEXPORT)_DYLIB\n.*?name (\S+)", commands, re.DOTALL))
        for library in sorted(libraries - MACOS_SYSTEM):
            fail("{}: needs {}, not a library of the system".format(label, library))
        trie = tool("llvm-objdump", "--macho", "--exports-trie", module)
        exported = set(re.findall(r"^0x[0-9A-Fa-f]+\s+(\S+)", trie, re.MULTILINE)) - MACOS_IMAGE_SYMBOLS
        extra = exported - {"_" + init_name(module)}
        if "_" + init_name(module) not in exported or (extra and not args.linker_exports_hidden):
            fail("{}: exports {}, not only _{}".format(label, sorted(exported), init_name(module)))
        # Each bound symbol names where it comes from: the interpreter's are
        # left to the loader (flat namespace), the system's name the library.
        binds = tool("llvm-objdump", "--macho", "--bind", "--lazy-bind", module)
        for line in binds.splitlines():
            fields = line.split()
            if len(fields) < 5 or not line.startswith("__"):
                continue
            source, symbol = fields[-2], fields[-1]
            if source == "flat-namespace":
                if symbol[1:] not in names:
                    fail("{}: {} is left to the loader but no interpreter header declares it".format(label, symbol))
            elif not any(library.rsplit("/", 1)[-1].startswith(source) for library in libraries):
                fail("{}: {} comes from {}, not a library it names".format(label, symbol, source))
        print(
            "{}: Mach-O {}, minimum macOS {}, exports _{}{}, needs {}, {} bytes".format(
                label,
                arch.group(1),
                versions[0][1] if versions else "?",
                init_name(module),
                " (and {} more, of its runtime or of hidden visibility, which this linker exports)".format(len(extra))
                if extra
                else "",
                " ".join(sorted(libraries)),
                pathlib.Path(module).stat().st_size,
            )
        )


def check_windows(args):
    names = read_declared(args.declared)
    for module in args.modules:
        label = pathlib.Path(module).name
        headers = tool("llvm-readobj", "--file-headers", module)
        if not re.search(r"^Format: COFF-x86-64", headers, re.MULTILINE):
            fail("{}: not an x86-64 PE image".format(label))
            continue
        exports = tool("llvm-readobj", "--coff-exports", module)
        exported = set(re.findall(r"^\s*Name: (\S+)", exports, re.MULTILINE))
        if exported != {init_name(module)}:
            fail("{}: exports {}, not only {}".format(label, sorted(exported), init_name(module)))
        if init_name(module) == "PyInit_arith_rules" and TUPLE_HASH_PRIME_64 not in pathlib.Path(module).read_bytes():
            fail(
                "{}: holds no 64-bit tuple hash (its prime 0x9e3779b185ebca87): built for 32-bit pointers".format(label)
            )
        imports = tool("llvm-readobj", "--coff-imports", module)
        dlls = {}
        for block in re.split(r"\n\s*Import \{", imports)[1:]:
            dll = re.search(r"Name: (\S+)", block).group(1)
            dlls[dll] = re.findall(r"Symbol: (\S+)", block)
        for symbol in dlls.get(args.dll, []):
            if symbol not in names:
                fail("{}: imports {} from {}, which no interpreter header declares".format(label, symbol, args.dll))
        if args.dll not in dlls:
            fail("{}: imports nothing from {}".format(label, args.dll))
        for dll in sorted(dlls):
            if dll != args.dll and not WINDOWS_SYSTEM.match(dll):
                fail("{}: needs {}, not a DLL of the system".format(label, dll))
        print(
            "{}: PE x86-64, exports {}, imports from {}, {} bytes".format(
                label, init_name(module), " ".join(sorted(dlls)), pathlib.Path(module).stat().st_size
            )
        )
        if args.stack_call:
            found = [dll for dll, symbols in dlls.items() if args.stack_call in symbols]
            if not found:
                fail("{}: does not call {} (the stack bounds of Windows)".format(label, args.stack_call))


def check_used(args):
    names = read_declared(args.declared)
    used = set()
    for obj in args.objects:
        for line in tool("llvm-nm", "--undefined-only", obj).splitlines():
            symbol = line.split()[-1]
            # Imported by name through the DLL's table (__imp_), the
            # interpreter's (Py..., _Py...) beside the system's.
            if re.match(r"__imp__?Py", symbol):
                used.add(symbol[len("__imp_") :])
    missing = sorted(used - names)
    for symbol in missing:
        fail(
            "{} is used but not exported by a Windows interpreter (no PyAPI_FUNC/PyAPI_DATA declaration)".format(symbol)
        )
    print(
        "{} interpreter symbols used, {} not exported{}".format(
            len(used), len(missing), ": " + " ".join(missing) if missing else ""
        )
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("declared").add_argument("include")
    macos = commands.add_parser("macos")
    macos.add_argument("--arch", required=True, choices=sorted(MACOS_ARCH))
    macos.add_argument("--minos", required=True)
    macos.add_argument("--declared", required=True)
    # zig 0.11.0's Mach-O linker exports the symbols of hidden visibility and
    # those of its own runtime too, which Apple's linker and later zigs keep
    # local: for its products the exports are counted, not checked.
    macos.add_argument("--linker-exports-hidden", action="store_true")
    macos.add_argument("modules", nargs="+")
    windows = commands.add_parser("windows")
    windows.add_argument("--dll", required=True)
    windows.add_argument("--declared", required=True)
    windows.add_argument("--stack-call", default="")
    windows.add_argument("modules", nargs="+")
    used = commands.add_parser("used")
    used.add_argument("--declared", required=True)
    used.add_argument("objects", nargs="+")
    args = parser.parse_args()
    if args.command == "declared":
        print("\n".join(sorted(declared(args.include))))
    else:
        {"macos": check_macos, "windows": check_windows, "used": check_used}[args.command](args)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
