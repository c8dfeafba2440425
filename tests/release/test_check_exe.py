"""scripts/windows/check_exe.py against a table of broken executables, one
row per rule: each is a small MinGW program built as the tool is (the DLL
search guard as its entry point, the same hardening flags, a delay-loaded
DLL outside the KnownDLLs) but for one thing, or a copy of that program
patched in one place, and must fail with exactly the lines of that rule.

    /usr/bin/python3 -m unittest discover -s tests/release -p test_check_exe.py
"""
from __future__ import annotations

import importlib.util
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import pefile

import programs


REPO = Path(__file__).resolve().parents[2]
# check-exe.sh's program, by its path: scripts/windows is not a package.
_SPEC = importlib.util.spec_from_file_location("check_exe", REPO / "scripts" / "windows" / "check_exe.py")
check_exe = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(check_exe)

CXX = "x86_64-w64-mingw32-g++-posix"
GUARD = REPO / "testpardaloxconn" / "dll_search_guard.cpp"
ENTRY = "-Wl,-e,pardalox_guarded_start"
HARDENING = "-Wl,--dynamicbase,--high-entropy-va,--nxcompat,--tsaware"

# A program with a local array (a stack canary), a call into a DLL outside
# the KnownDLLs (bcrypt, delay-loaded through the library that dlltool makes)
# and, per row, one more line.
PROGRAM = """#include <windows.h>
#include <bcrypt.h>
#include <cstdio>
%s
int main(int argc, char** argv) {
  unsigned char random[16];
  BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  std::snprintf(reinterpret_cast<char*>(random), sizeof random, "%%s", argv[0]);
  %s
  return random[0] + argc;
}
"""
MISSING_GUARD = ("the DLL search guard is missing: the entry point does not load the name SetDefaultDllDirectories "
                 "before it passes control on (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) first)")


class CheckExeTest(unittest.TestCase):
    work: Path

    @classmethod
    def setUpClass(cls) -> None:
        programs.require(CXX, "x86_64-w64-mingw32-dlltool", "x86_64-w64-mingw32-objdump")
        cls.work = Path(tempfile.mkdtemp())
        (cls.work / "bcrypt.def").write_text("LIBRARY bcrypt.dll\nEXPORTS\nBCryptGenRandom\n")
        subprocess.run(["x86_64-w64-mingw32-dlltool", "--input-def", "bcrypt.def", "--dllname", "bcrypt.dll",
                        "--output-delaylib", "libbcrypt_delayed.a"], cwd=cls.work, check=True)
        cls.good = cls.build("good")

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def build(cls, name: str, flags: tuple[str, ...] = (), declare: str = "", call: str = "",
              guard: Path = GUARD, entry: bool = True, libs: tuple[str, ...] = ()) -> Path:
        source = cls.work / f"{name}.cpp"
        source.write_text(PROGRAM % (declare, call))
        exe = cls.work / f"{name}.exe"
        command = [CXX, "-O2", "-s", "-static", "-fstack-protector-strong", HARDENING, *flags, str(source)]
        if entry:
            command += [str(guard), ENTRY]
        command += ["-o", str(exe), str(cls.work / "libbcrypt_delayed.a"), *libs]
        subprocess.run(command, check=True, capture_output=True)
        return exe

    def patched(self, name: str, change) -> Path:
        """A copy of the good program with CHANGE(pe) applied."""
        exe = self.work / f"{name}.exe"
        pe = pefile.PE(str(self.good))
        change(pe)
        pe.write(str(exe))
        pe.close()
        return exe

    def failures(self, exe: Path) -> list[str]:
        failures, _ = check_exe.check(exe, resources=False)
        return failures

    def test_the_good_program_passes(self):
        failures, summary = check_exe.check(self.good, resources=False)
        self.assertEqual(failures, [])
        self.assertIn("delay-loads bcrypt.dll, DLL search guard at the entry point", summary)

    def test_each_rule(self):
        def section(pe, name):
            return next(s for s in pe.sections if s.Name.rstrip(b"\0") == name)

        def no_relocations(pe):
            directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
            directory.VirtualAddress = directory.Size = 0

        def writable_code(pe):
            section(pe, b".text").Characteristics |= pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]

        other_flag = self.work / "other_flag_guard.cpp"
        other_flag.write_text(GUARD.read_text().replace("setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)",
                                                        "setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)"))
        rows = [
            ("a window program", lambda: self.build("gui", flags=("-mwindows",)),
             ["not a console (CUI) program"]),
            ("a static import outside the KnownDLLs", lambda: self.build(
                "crypt32", declare="#include <wincrypt.h>", call="CertCloseStore(CertOpenSystemStoreW(0, L\"MY\"), 0);",
                libs=("-lcrypt32",)),
             ["imports crypt32.dll at start-up, which is not a KnownDLL: it is looked for in the program's folder "
              "first"]),
            ("USER32 imported at start-up", lambda: self.build("user32", call="random[1] = IsCharAlphaW(L'a');"),
             ["imports user32.dll at start-up, whose initialisation loads further DLLs before the entry point runs: "
              "delay-load it"]),
            ("the CRT's own entry point", lambda: self.build("no_guard", entry=False),
             [MISSING_GUARD, "delay-loads bcrypt.dll, which is not a KnownDLL, without the DLL search guard"]),
            ("the guard with another search flag", lambda: self.build("other_flag", guard=other_flag),
             ["the DLL search guard is missing: the entry point does not pass 0x800 before it passes control on "
              "(SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) first)",
              "delay-loads bcrypt.dll, which is not a KnownDLL, without the DLL search guard"]),
            ("no ASLR", lambda: self.build("fixed", flags=("-Wl,--disable-dynamicbase",)),
             # ld clears HIGH_ENTROPY_VA with it, and keeps the relocations.
             ["DYNAMIC_BASE (ASLR) is not set", "HIGH_ENTROPY_VA (64-bit ASLR) is not set"]),
            ("low-entropy ASLR", lambda: self.build("low_entropy", flags=("-Wl,--disable-high-entropy-va",)),
             ["HIGH_ENTROPY_VA (64-bit ASLR) is not set"]),
            ("no DEP", lambda: self.build("no_nx", flags=("-Wl,--disable-nxcompat",)),
             ["NX_COMPAT (DEP) is not set"]),
            ("not terminal-server aware", lambda: self.build("no_tsaware", flags=("-Wl,--disable-tsaware",)),
             ["TERMINAL_SERVER_AWARE is not set"]),
            ("relocations removed", lambda: self.patched("no_relocations", no_relocations),
             ["no base relocations: the image cannot be moved, whatever DYNAMIC_BASE says"]),
            ("writable code", lambda: self.patched("writable_code", writable_code),
             ["section .text is both writable and executable"]),
            ("a shared writable section", lambda: self.build(
                "shared", declare='int counter __attribute__((section(".shared"), shared)) = 1;',
                call="random[2] = static_cast<unsigned char>(++counter);"),
             ["section .shared is writable and shared between processes"]),
            ("no stack protector", lambda: self.build("no_ssp", flags=("-fno-stack-protector",)),
             ["no stack protector: libssp's __stack_chk_fail is not linked in (build with -fstack-protector-strong)"]),
            ("a compiled-in relative data path", lambda: self.build(
                "data_path", declare='const char kList[] = "../list/public_suffix_list.dat";',
                call='if (std::FILE* list = std::fopen(kList, "r")) std::fclose(list);'),
             ["holds the relative file name ../list/public_suffix_list.dat, which Windows resolves against the "
              "working folder, where any user may create the folders it leads to"]),
        ]
        for what, make, expected in rows:
            with self.subTest(what):
                self.assertEqual(self.failures(make()), expected)

    def test_a_missing_file_and_a_file_that_is_no_executable(self):
        self.assertEqual(self.failures(self.work / "absent.exe"), [f"{self.work / 'absent.exe'}: no such file"])
        text = self.work / "text.exe"
        text.write_text("MZ but nothing else\n")
        (failure,) = self.failures(text)
        self.assertTrue(failure.startswith("not a PE file: "), failure)


if __name__ == "__main__":
    unittest.main()
