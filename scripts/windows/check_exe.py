#!/usr/bin/python3
"""Checks what a shipped Windows executable holds, whatever its path (the
build's own or a signed copy):

    /usr/bin/python3 scripts/windows/check_exe.py PATH.exe

(scripts/windows/check-exe.sh is the entry that CI and the release call.)

What it holds:
- a console (CUI) program;
- what it loads: at start-up only KnownDLLs, and not USER32 or GDI32, whose
  initialisation loads further DLLs; a delay-loaded DLL outside the KnownDLLs
  only with the DLL search guard in force;
- the DLL search guard: the entry point looks up SetDefaultDllDirectories
  and calls it with LOAD_LIBRARY_SEARCH_SYSTEM32 before it passes control on
  (testpardaloxconn/dll_search_guard.cpp);
- what a PE checker such as BinSkim asks for and MinGW can give: ASLR
  (DYNAMIC_BASE with base relocations, HIGH_ENTROPY_VA), DEP (NX_COMPAT), no
  section both writable and executable, no shared writable section, stack
  protection; the rules it cannot meet are printed as "note" lines;
- TERMINAL_SERVER_AWARE, as MSVC's linker sets it;
- no file name that the build machine compiled in and the program could
  open at run time: no relative or Unix path (a library's compiled-in data
  file, the build's cache folder), no drive-letter folder beyond those
  ALLOWED_PATHS names with the reason;
- its icon images are those of resources/TestPardaloxConnection.ico, its
  version block the one resources/version.rc.in describes with the version
  of project(VERSION) in CMakeLists.txt, its manifest
  resources/TestPardaloxConnection.manifest byte for byte.

What a look at the file cannot prove: that the guard's call succeeds at run
time (the planted-DLL row of the Wine table shows it), or which functions
carry a stack canary in a stripped file (it shows that libssp is linked in,
which only a reference from protected code brings in).

Prints one "FAIL" line per failed check and exits 1 if any failed; else
one "ok" line. Non-interactive; needs python3-pefile, binutils-mingw-w64
(objdump) and icoutils.
"""
from __future__ import annotations

import re
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import pefile

REPO = Path(__file__).resolve().parents[2]
OBJDUMP = "x86_64-w64-mingw32-objdump"

# The KnownDLLs that Windows 7 and Windows 10/11 both list (HKLM\SYSTEM\
# CurrentControlSet\Control\Session Manager\KnownDLLs), and ntdll, which the
# kernel maps into every process. The loader takes these from \KnownDlls and
# never searches for them; any other DLL is looked for in the program's
# folder first.
KNOWN_DLLS = frozenset({
    "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "difxapi.dll", "gdi32.dll", "imagehlp.dll", "imm32.dll",
    "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ntdll.dll", "ole32.dll",
    "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll",
})
# KnownDLLs whose initialisation loads further DLLs (Wine's USER32: version
# and imm32, from the program's folder first). They run before any entry point
# of the program's own, so they may only be delay-loaded.
NOT_AT_START_UP = frozenset({"user32.dll", "gdi32.dll"})

# File names that the build compiled in and the program could open at run
# time: on Windows a relative name (../list/x.dat) is resolved against the
# working folder, which the user chooses, and a Unix one (/usr/share/x) is
# read as \usr\share\x on the current drive; any user may create the folders
# either leads to, and plant a file there. Source file names (the assertions'
# __FILE__, Boost's source locations) are printed, never opened, and are not
# counted. The allowed names, each with why it is harmless:
ALLOWED_PATHS = {
    **{name: "OpenSSL's OPENSSLDIR, ENGINESDIR and MODULESDIR (scripts/windows/recipes/openssl.sh): folders "
       "under C:/Program Files, which only administrators can write; the tool loads no configuration, engine or "
       "provider from them either"
       for name in ("C:/Program Files/Common Files/SSL", "C:/Program Files/OpenSSL/lib/engines-3",
                    "C:/Program Files/OpenSSL/lib/ossl-modules")},
    "c:\\windows\\temp": "the tool's own folder for its log when SystemRoot is not set or empty: a folder of every "
    "Windows, made by its setup, and the log in it is opened by the tool's own rules (never through a link, not "
    "when it has other hard links)",
}
_SEGMENT = r"[\w.+~-]+"
_DRIVE_SEGMENT = r"[\w.+~()-](?:[\w.+~() -]*[\w.+~()-])?"
DATA_PATH = re.compile(
    rf"(?<![\w])[A-Za-z]:[/\\]{_DRIVE_SEGMENT}(?:[/\\]{_DRIVE_SEGMENT})*"  # C:/x/y
    rf"|(?<![\w./\\])\.\.?[/\\]{_SEGMENT}(?:[/\\]{_SEGMENT})*"  # ./x/y, ../x/y
    rf"|(?<![\w./\\])\.cache[/\\]{_SEGMENT}(?:[/\\]{_SEGMENT})*"  # the build's cache folder
    rf"|(?<![\w.:/\\])/{_SEGMENT}(?:/{_SEGMENT})+",  # /x/y
    re.ASCII)
URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://\S*")
SOURCE_FILE = re.compile(r"\.(?:c|cc|cpp|cxx|h|hh|hpp|hxx|inl|ipp|tcc)$", re.IGNORECASE)

LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
GUARD_FUNCTION = b"SetDefaultDllDirectories"
# libssp's message, which only its __stack_chk_fail holds.
SSP_MESSAGE = b"*** stack smashing detected ***"

# Rules of BinSkim's that MinGW-w64 with GCC 12 and binutils 2.40 cannot meet,
# printed with each check.
NOT_MET = [
    ("Control Flow Guard (BinSkim BA2008)", "GCC 12 emits no CFG check calls and binutils 2.40 writes no guard "
     "function table or load configuration"),
    ("DependentLoadFlags LOAD_LIBRARY_SEARCH_SYSTEM32 (link.exe /DEPENDENTLOADFLAG)", "binutils 2.40 writes no "
     "load configuration directory, and Wine 8 ignores the flag; the entry point guard narrows the search "
     "instead, and the start-up imports are KnownDLLs"),
]


class Image:
    """The parts of a PE file that the checks read."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.pe = pefile.PE(str(path), fast_load=True)
        self.pe.parse_data_directories(directories=[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"],
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"],
        ])
        self.data = self.pe.__data__
        self.base = self.pe.OPTIONAL_HEADER.ImageBase

    def imports(self) -> dict[str, dict[int, str]]:
        """Each statically imported DLL (lower case) with its IAT slots: VA -> function."""
        found: dict[str, dict[int, str]] = {}
        for entry in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", []):
            slots = found.setdefault(entry.dll.decode("ascii", "replace").lower(), {})
            for imp in entry.imports:
                slots[imp.address] = imp.name.decode("ascii", "replace") if imp.name else f"#{imp.ordinal}"
        return found

    def section_of(self, rva: int):
        for s in self.pe.sections:
            if s.VirtualAddress <= rva < s.VirtualAddress + max(s.Misc_VirtualSize, s.SizeOfRawData):
                return s
        return None

    def string_at(self, rva: int, limit: int = 64) -> bytes | None:
        try:
            raw = self.pe.get_data(rva, limit)
        except pefile.PEFormatError:
            return None
        end = raw.find(b"\0")
        return raw[:end] if end > 0 else None

    def delay_imports(self) -> set[str]:
        """The delay-loaded DLLs (lower case): those of the delay import
        directory, and those of every delay-load descriptor in the data, which
        is all there is when binutils 2.40 linked the file (it leaves the
        directory empty)."""
        found = {e.dll.decode("ascii", "replace").lower() for e in getattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])}
        name = re.compile(rb"[A-Za-z0-9_.-]+\.dll", re.IGNORECASE)
        writable = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
        # dlltool's delay-import libraries put the descriptor in .text.
        for s in self.pe.sections:
            raw = s.get_data()
            for off in range(0, len(raw) - 32 + 1, 4):
                # ImgDelayDescr: attributes (1: RVAs), DLL name, module handle,
                # IAT, INT, bound IAT, unload IAT, time stamp.
                attrs, dll, hmod, iat, names, _, _, stamp = struct.unpack_from("<8I", raw, off)
                if attrs != 1 or stamp != 0 or not all(self.section_of(r) for r in (dll, hmod, iat, names)):
                    continue
                text = self.string_at(dll)
                if text and name.fullmatch(text) and self.section_of(hmod).Characteristics & writable:
                    found.add(text.decode("ascii").lower())
        return found

    def entry_code(self) -> list[str]:
        """The entry point's instructions up to the first unconditional direct
        call or jump: what runs before control passes on."""
        start = self.base + self.pe.OPTIONAL_HEADER.AddressOfEntryPoint
        done = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn", f"--start-address={start}",
                               f"--stop-address={start + 0x100}", str(self.path)],
                              capture_output=True, text=True)
        code = []
        for line in done.stdout.splitlines():
            m = re.match(r"\s*[0-9a-f]+:\s+(.*)$", line)
            if not m:
                continue
            insn = m.group(1).strip()
            code.append(insn)
            if re.match(r"(call|jmp)\s+0x[0-9a-f]+\b", insn) or insn.startswith("ret"):
                break
        return code


def guard_failure(img: Image, imports: dict[str, dict[int, str]]) -> str | None:
    """Why the entry point does not narrow the DLL search first; None when it does."""
    kernel32 = imports.get("kernel32.dll", {})
    getprocaddress = {va for va, fn in kernel32.items() if fn == "GetProcAddress"}
    if not getprocaddress:
        return "the DLL search guard is missing: KERNEL32!GetProcAddress is not imported"
    names = {img.base + s.VirtualAddress + m.start()
             for s in img.pe.sections for m in re.finditer(re.escape(GUARD_FUNCTION) + b"\0", s.get_data())}
    # In order: the name's address as the second argument, GetProcAddress,
    # the flag as the first argument, a call through the function found.
    steps = [
        ("load the name SetDefaultDllDirectories", lambda i: (m := re.match(r"lea\s+\S+,%rdx\s+# 0x([0-9a-f]+)$", i))
         and int(m.group(1), 16) in names),
        ("call GetProcAddress", lambda i: (m := re.match(r"call\s+\*0x[0-9a-f]+\(%rip\)\s+# 0x([0-9a-f]+)$", i))
         and int(m.group(1), 16) in getprocaddress),
        (f"pass {LOAD_LIBRARY_SEARCH_SYSTEM32:#x}", lambda i: re.match(
            rf"mov\s+\${LOAD_LIBRARY_SEARCH_SYSTEM32:#x},%ecx$", i)),
        ("call what it found", lambda i: re.match(r"call\s+\*%r[a-z0-9]+$", i)),
    ]
    code = img.entry_code()
    at = 0
    for what, matches in steps:
        while at < len(code) and not matches(code[at]):
            at += 1
        if at == len(code):
            return (f"the DLL search guard is missing: the entry point does not {what} before it passes control "
                    "on (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) first)")
        at += 1
    return None


def load_failures(img: Image) -> tuple[list[str], str]:
    failures = []
    imports = img.imports()
    for dll in sorted(imports):
        if dll not in KNOWN_DLLS:
            failures.append(f"imports {dll} at start-up, which is not a KnownDLL: it is looked for in the "
                            "program's folder first")
        elif dll in NOT_AT_START_UP:
            failures.append(f"imports {dll} at start-up, whose initialisation loads further DLLs before the entry "
                            "point runs: delay-load it")
    guard = guard_failure(img, imports)
    if guard:
        failures.append(guard)
    delayed = img.delay_imports()
    if guard:
        for dll in sorted(delayed - KNOWN_DLLS):
            failures.append(f"delay-loads {dll}, which is not a KnownDLL, without the DLL search guard")
    summary = f"imports {', '.join(sorted(imports))}"
    if delayed:
        summary += f", delay-loads {', '.join(sorted(delayed))}"
    return failures, summary + ", DLL search guard at the entry point"


def hardening_failures(img: Image) -> list[str]:
    failures = []
    flags = img.pe.OPTIONAL_HEADER.DllCharacteristics
    for flag, what in (("IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", "DYNAMIC_BASE (ASLR)"),
                       ("IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA", "HIGH_ENTROPY_VA (64-bit ASLR)"),
                       ("IMAGE_DLLCHARACTERISTICS_NX_COMPAT", "NX_COMPAT (DEP)"),
                       # Without it a terminal server runs the program with
                       # its compatibility shims (MSVC's linker sets it).
                       ("IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE", "TERMINAL_SERVER_AWARE")):
        if not flags & pefile.DLL_CHARACTERISTICS[flag]:
            failures.append(f"{what} is not set")
    relocs = img.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if img.pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"] or \
            relocs.Size == 0 or not getattr(img.pe, "DIRECTORY_ENTRY_BASERELOC", None):
        failures.append("no base relocations: the image cannot be moved, whatever DYNAMIC_BASE says")
    scn = pefile.SECTION_CHARACTERISTICS
    for s in img.pe.sections:
        name = s.Name.rstrip(b"\0").decode("ascii", "replace")
        writable = s.Characteristics & scn["IMAGE_SCN_MEM_WRITE"]
        if writable and s.Characteristics & scn["IMAGE_SCN_MEM_EXECUTE"]:
            failures.append(f"section {name} is both writable and executable")
        if writable and s.Characteristics & scn["IMAGE_SCN_MEM_SHARED"]:
            failures.append(f"section {name} is writable and shared between processes")
    if img.data.find(SSP_MESSAGE) < 0:
        failures.append("no stack protector: libssp's __stack_chk_fail is not linked in "
                        "(build with -fstack-protector-strong)")
    return failures


def data_paths(img: Image) -> list[str]:
    """The file names of the build in the file's text (ASCII and UTF-16LE),
    in order of first appearance: relative, Unix or drive-letter paths of two
    named folders or files at least, URLs and source file names left out."""
    texts = [m.group().decode("ascii") for m in re.finditer(rb"[\x20-\x7e]{4,}", img.data)]
    texts += [m.group().decode("utf-16-le") for m in re.finditer(rb"(?:[\x20-\x7e]\x00){4,}", img.data)]
    found: dict[str, None] = {}
    for text in texts:
        for m in DATA_PATH.finditer(URL.sub(" ", text)):
            name = m.group()
            body = name[2:] if name[1:2] == ":" else name
            named = [p for p in re.split(r"[/\\]", body) if len(p) > 1 and p != ".." and re.search("[A-Za-z]", p)]
            if len(named) < 2 or SOURCE_FILE.search(name):
                continue
            found[name] = None
    return list(found)


def data_path_failures(img: Image) -> list[str]:
    failures = []
    for name in data_paths(img):
        if name in ALLOWED_PATHS:
            continue
        if name[1:2] == ":":
            failures.append(f"holds the file name {name}, which ALLOWED_PATHS does not name: name it there "
                            "with the reason it is harmless, or build without it")
        elif name.startswith("/"):
            failures.append(f"holds the build machine's file name {name}, which Windows reads as "
                            f"{name.replace('/', chr(92))} on the current drive, where any user may create "
                            "folders")
        else:
            failures.append(f"holds the relative file name {name}, which Windows resolves against the working "
                            "folder, where any user may create the folders it leads to")
    return failures


def resource_failures(exe: Path) -> tuple[list[str], str]:
    """The icon, the version block and the manifest, as wrestool reads them."""
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        (work / "exe").mkdir()
        (work / "source").mkdir()
        subprocess.run(["icotool", "-x", "-o", str(work / "source"), str(REPO / "resources/TestPardaloxConnection.ico")],
                       check=True, capture_output=True)
        source = sorted(p.name.removeprefix("TestPardaloxConnection_") for p in (work / "source").iterdir())
        group = subprocess.run(["wrestool", "-x", "--type=14", str(exe)], capture_output=True)
        (work / "exe.ico").write_bytes(group.stdout)
        if group.returncode != 0 or not group.stdout or subprocess.run(
                ["icotool", "-x", "-o", str(work / "exe"), str(work / "exe.ico")], capture_output=True).returncode:
            failures.append("no icon group")
        else:
            images = sorted(p.name.removeprefix("exe_") for p in (work / "exe").iterdir())
            if images != source:
                failures.append(f"icon images {' '.join(images)}, expected {' '.join(source)}")
            else:
                for image in images:
                    if (work / "exe" / f"exe_{image}").read_bytes() != \
                            (work / "source" / f"TestPardaloxConnection_{image}").read_bytes():
                        failures.append(f"icon image {image} differs")

    cmake = (REPO / "CMakeLists.txt").read_text()
    version = re.search(r"^project\(TestPardaloxConnection VERSION ([0-9.]*)", cmake, re.MULTILINE).group(1)
    expected = [f"FILEVERSION {version}.0", f"PRODUCTVERSION {version}.0",
                "040904B0 CompanyName: Pardalox",
                "040904B0 FileDescription: Tests the connection to the Pardalox service",
                f"040904B0 FileVersion: {version}", "040904B0 InternalName: TestPardaloxConnection",
                "040904B0 LegalCopyright: Copyright (C) Pardalox",
                "040904B0 OriginalFilename: TestPardaloxConnection.exe",
                "040904B0 ProductName: TestPardaloxConnection", f"040904B0 ProductVersion: {version}",
                "Translation: 0409 04B0"]
    raw = subprocess.run(["wrestool", "-x", "-R", "--type=16", str(exe)], capture_output=True)
    read = subprocess.run([sys.executable, str(REPO / "scripts/windows/version-info.py")], input=raw.stdout,
                          capture_output=True)
    if raw.returncode != 0 or read.returncode != 0:
        failures.append("no readable version block")
    else:
        fields = read.stdout.decode("utf-8", "replace").splitlines()
        failures += [f"version block lacks '{f}'" for f in expected if f not in fields]
        failures += [f"version block has '{f}', which resources/version.rc.in does not"
                     for f in fields if f not in expected]

    manifest = subprocess.run(["wrestool", "-x", "-R", "--type=24", str(exe)], capture_output=True).stdout
    if manifest != (REPO / "resources/TestPardaloxConnection.manifest").read_bytes():
        failures.append("the manifest differs from resources/TestPardaloxConnection.manifest")
    return failures, f"icon, version {version}, manifest"


def check(exe: Path, resources: bool = True) -> tuple[list[str], str]:
    """The failures (without "FAIL "), and the summary of a file that passes."""
    if not exe.is_file():
        return [f"{exe}: no such file"], ""
    try:
        img = Image(exe)
    except pefile.PEFormatError as e:
        return [f"not a PE file: {e}"], ""
    failures = []
    if img.pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]:
        failures.append("not a console (CUI) program")
    loads, summary = load_failures(img)
    failures += loads + hardening_failures(img) + data_path_failures(img)
    parts = ["console program", summary, "ASLR (high entropy, relocations), NX, no W+X or shared writable "
             "section, stack protector, terminal-server aware", "no file name of the build machine"]
    if resources:
        more, what = resource_failures(exe)
        failures += more
        parts.append(what)
    return failures, "; ".join(parts)


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print("usage: check_exe.py PATH.exe", file=sys.stderr)
        return 2
    exe = Path(argv[0])
    failures, summary = check(exe)
    for failure in failures:
        print(f"FAIL {failure}")
    for rule, reason in NOT_MET:
        print(f"note not met: {rule}: {reason}")
    if failures:
        return 1
    print(f"ok   {exe}: {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
