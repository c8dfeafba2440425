"""The release's checks, one row each: where the check is made (a file of
the checkout and the function that makes it, or the exact code), how it is
taken out (the function's body, or that code, replaced by code that lets
everything through), and the tests that must fail once it is out.

prove.py applies each row to a scratch copy of the checkout and runs the
row's tests there: they must pass with the check in place and fail without
it. A row names a function ("name", or "Class.name" for a method) that the
file defines exactly once, or code that occurs exactly once in its file, so a
row whose check moved stops prove.py instead of proving nothing; a function
that is changed inside keeps its row. Nothing here is a switch of the release
program: the program has no way to turn a check off.

Tests are named as unittest names them from tests/release
(module.Class.test_name).
"""

from __future__ import annotations

import ast
from dataclasses import dataclass

SHIPPED = "test_shipped.ShippedTest.test_tampered_folders"
PRIVATE_COPY = "test_shipped.ShippedTest.test_the_private_copy_follows_no_link"
SIGNATURE_DER = "test_shipped.ShippedTest.test_the_signature_is_read_from_its_der_alone"
MANIFEST_READ = "test_shipped.ShippedTest.test_the_manifest_names_only_the_executable_and_a_commit"
VALIDATE = "test_release_claims.ValidateTest.test_a_consistent_table_passes_and_each_lie_is_refused"
FIXED_RULE = "test_release_claims.FixedRuleTest.test_only_positive_fix_statements_count"
BUILD_CHECKS = "test_build_checks"


@dataclass(frozen=True)
class Function:
    """A function of a Python file that makes a check: "name", or
    "Class.name" for a method."""
    name: str


@dataclass(frozen=True)
class Check:
    name: str
    file: str              # relative to the checkout
    code: Function | str   # the function that makes the check, or code that occurs exactly once in FILE
    disabled: str          # what takes the place of the function's body (of the code) when the check is out
    tests: tuple[str, ...]

    def without(self, text: str) -> str:
        """TEXT, the file's, with the check taken out; ValueError when the
        row no longer fits TEXT."""
        if isinstance(self.code, str):
            if (count := text.count(self.code)) != 1:
                raise ValueError(f"its code occurs {count} times in {self.file}, not once: {self.code!r}")
            return text.replace(self.code, self.disabled)
        found = _definitions(ast.parse(text), self.code.name.split("."))
        if len(found) != 1:
            raise ValueError(f"{self.file} defines {self.code.name} {len(found)} times, not once")
        body = found[0].body
        if len(body) > 1 and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant):
            body = body[1:]  # the docstring stays
        lines = text.splitlines(keepends=True)
        first, last = body[0].lineno - 1, found[0].end_lineno
        indent = " " * body[0].col_offset
        replaced = "".join(f"{indent}{line}\n" for line in self.disabled.splitlines())
        return "".join(lines[:first]) + replaced + "".join(lines[last:])


def _definitions(tree: ast.AST, path: list[str]) -> list[ast.AST]:
    """The functions or classes of TREE's own level named PATH[0], and so on
    down PATH (a method: its class, then its name)."""
    found = [node for node in ast.iter_child_nodes(tree)
             if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and node.name == path[0]]
    return found if len(path) == 1 else [deeper for node in found for deeper in _definitions(node, path[1:])]


CHECKS = (
    # The release folder, as --verify and --rebuild open it (command.py Opened, shipped.py).
    Check("folder shape: exactly the files of a release, plain files only",
          "scripts/release/command.py",
          "+ shipped.shape_problems(self.found, names, lockfile.PATH))",
          "+ [])",
          (SHIPPED,)),
    Check("a name from the folder is printed escaped",
          "scripts/release/shipped.py",
          "        name = escaped(name)\n",
          "",
          (SHIPPED,)),
    Check("a signed release is expected unless --unsigned",
          "scripts/release/command.py",
          "return names, (shipped.signed_problems(self.manifest, signer)",
          "return names, ([]",
          (SHIPPED,)),
    Check("private copy: a link is not followed",
          "scripts/release/shipped.py",
          "os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK",
          "os.O_RDONLY | os.O_NONBLOCK",
          (PRIVATE_COPY,)),
    Check("private copy: only a plain file is copied",
          "scripts/release/shipped.py",
          "if not stat.S_ISREG(facts.st_mode):",
          "if False:",
          (PRIVATE_COPY,)),
    Check("the manifest gives each key once",
          "scripts/release/shipped.py",
          Function("_unique"),
          "return dict(pairs)",
          (MANIFEST_READ,)),
    Check("private copy: a file above its size (the lock's, or a top file's limit) is refused, unread",
          "scripts/release/shipped.py",
          "            if size > limit:",
          "            if False:",
          ("test_shipped.ShippedTest.test_a_file_above_its_size_is_refused_before_it_is_read",)),
    Check("--verify: SHA256SUMS",
          "scripts/release/command.py",
          "problems = shipped.sums_problems(private, names) + ",
          "problems = [] + ",
          (SHIPPED,)),
    Check("SHA256SUMS: its lines end in a newline only, as sha256sum -c reads them",
          "scripts/release/shipped.py",
          'lines = data.decode().split("\\n")',
          'lines = data.decode().splitlines() + [""]',
          (SHIPPED,)),
    Check("SHA256SUMS: the bytes a release writes",
          "scripts/release/shipped.py",
          "if not problems and data != sums_bytes(listed):",
          "if False:",
          (SHIPPED,)),
    Check("--verify: the inputs are the lock's files",
          "scripts/release/command.py",
          "names) + shipped.input_problems(private, lock, lockfile.PATH)",
          "names) + []",
          (SHIPPED,)),
    # The signature.
    Check("--verify and --rebuild: the signature verifies, by the expected signer, with its time stamp",
          "scripts/release/shipped.py",
          Function("signature_problems"),
          "return []",
          (SHIPPED,)),
    Check("the .p7s is the shipped executable's signature as extract-signature gives it, byte for byte",
          "scripts/release/shipped.py",
          "        if extracted.read_bytes() != signature.read_bytes():",
          "        if False:",
          (SHIPPED,)),
    Check("signer pin: the SignerInfo's certificate is the expected one",
          "scripts/release/signing.py",
          Function("_by_signer"),
          "pass",
          (SHIPPED,)),
    Check("authority pin: the time stamp's certificate is the expected authority's",
          "scripts/release/signing.py",
          Function("_by_authority"),
          "pass",
          (SHIPPED,)),
    Check("the expected signer is --signer's or release/signer.sha256's, never the manifest's",
          "scripts/release/shipped.py",
          "signing.verify_file(exe, ca_file, signer, tsa_ca_file, authority)",
          'signing.verify_file(exe, ca_file, manifest["signature"].get("certificate_sha256") or signer, tsa_ca_file, '
          'authority)',
          (SHIPPED,)),
    Check("the expected authority is --tsa's or release/tsa.sha256's, never the manifest's",
          "scripts/release/shipped.py",
          "signing.verify_file(exe, ca_file, signer, tsa_ca_file, authority)",
          'signing.verify_file(exe, ca_file, signer, tsa_ca_file, '
          'manifest["signature"].get("timestamp_certificate_sha256") or authority)',
          (SHIPPED,)),
    Check("signature form: one SignerInfo",
          "scripts/release/signing.py",
          Function("_one_signer"),
          'return signed_data["signer_infos"][0]',
          (SHIPPED,)),
    Check("signature form: the unauthenticated attributes are one RFC 3161 time stamp and nothing else",
          "scripts/release/signing.py",
          Function("_stamp_token"),
          'return next(a["values"][0] for a in info["unsigned_attrs"] if a["type"].dotted == RFC3161_STAMP)',
          (SHIPPED,)),
    Check("signature form: nothing after the DER but a WIN_CERTIFICATE's padding",
          "scripts/release/signing.py",
          Function("_one_value"),
          "return cms.ContentInfo.load(der)",
          (SIGNATURE_DER,)),
    Check("osslsigncode's verdict: the signature verifies",
          "scripts/release/signing.py",
          Function("_signature_verifies"),
          "pass",
          (SHIPPED,)),
    Check("osslsigncode's verdict: the time stamp verifies",
          "scripts/release/signing.py",
          Function("_stamp_verifies"),
          "pass",
          ("test_release.SigningTest.test_a_signature_that_does_not_verify_leaves_no_file",)),
    Check("the certificate was valid at the time stamp's time",
          "scripts/release/signing.py",
          Function("_valid_at_stamp"),
          "pass",
          (SHIPPED,)),
    # What --verify and --rebuild compare.
    Check("--verify: the unsigned executable is the manifest's",
          "scripts/release/command.py",
          "shipped.rebuild_problems(private, manifest, exe, trust, shipped.EXE)",
          "[]",
          (SHIPPED,)),
    Check("--verify: the manifest written again, field by field",
          "scripts/release/command.py",
          "shipped.manifest_problems(manifest, want)\n    return verdict(problems, good, checked(",
          "[]\n    return verdict(problems, good, checked(",
          (SHIPPED,)),
    Check("--rebuild: the shipped executable is the rebuild with the shipped signature",
          "scripts/release/command.py",
          "shipped.rebuild_problems(private, manifest, exe, trust)\n",
          "[]\n",
          (SHIPPED,)),
    Check("--rebuild: each library's SHA-256",
          "scripts/release/command.py",
          "if want != digest:",
          "if False:",
          (SHIPPED,)),
    Check("--rebuild: the documents written again",
          "scripts/release/command.py",
          "for name in documents.compare(private, again)]",
          "for name in []]",
          (SHIPPED,)),
    Check("--rebuild: the manifest written again, field by field",
          "scripts/release/command.py",
          "shipped.manifest_problems(manifest, want)\n    finally:",
          "[]\n    finally:",
          (SHIPPED,)),
    # The build root.
    Check("build root: each .deb is checked against the lock before it is served to mmdebstrap",
          "scripts/release/root.py",
          '            inputs.check(served, e["size"], e["sha256"], f"{lockfile.PATH} (root)")',
          "            pass",
          ("test_root.RootTest.test_a_changed_deb_stops_the_root_before_anything_is_unpacked",)),
    Check("every program runs from the system folders, never from the caller's PATH",
          "scripts/release/common.py",
          "    path = shutil.which(str(name), path=environment.SYSTEM_PATH)",
          "    path = shutil.which(str(name))",
          ("test_shipped.ShippedTest.test_programs_on_the_callers_path_do_not_run",)),
    Check("export: git runs without the caller's environment, configuration or replace refs",
          "scripts/release/source.py",
          "    return environment.build(None, None, GIT_ENV)",
          "    return {**os.environ, **GIT_ENV}",
          ("test_release_claims.ExportTest.test_the_export_is_the_commits_tree_alone",)),
    Check("the release program's start: none of the caller's PYTHON* variables (run.sh)",
          "scripts/release/run.sh",
          'unset "${!PYTHON@}"',
          ":",
          ("test_release.LauncherTest.test_the_callers_python_settings_do_not_reach_the_program",)),
    Check("the release program's start: not the working directory on sys.path (run.sh)",
          "scripts/release/run.sh",
          "PYTHONSAFEPATH=1 exec",
          "exec",
          ("test_release.LauncherTest.test_the_callers_python_settings_do_not_reach_the_program",)),
    Check("the wrappers' folder, first on every build step's PATH, holds the wrappers alone (deps.write_wrappers)",
          "scripts/release/deps.py",
          'for entry in sorted((prefix / "bin").iterdir()):',
          "for entry in []:",
          (f"{BUILD_CHECKS}.DependencyBuildTest.test_nothing_but_the_wrappers_comes_first_on_the_path",)),
    Check("build environment: the allow-list",
          "scripts/release/environment.py",
          "env = {name: value for name in PASSED if (value := caller(name)) is not None}",
          "env = dict(os.environ)",
          ("test_release.CacheAndEnvironmentTest.test_a_build_sees_only_the_allow_listed_environment",)),
    # The CVE table.
    Check("CVE rules: an entry that is no fix does not make a CVE fixed",
          "scripts/release/cves.py",
          "    for why, pattern in NOT_A_FIX:\n        if pattern.search(bare):\n            return why\n",
          "",
          (FIXED_RULE,)),
    Check("CVE rules: a patch that changes only tests and documentation fixes nothing",
          "scripts/release/cves.py",
          "if all(NOT_CODE_RE.search(f) for f in files):",
          "if False:",
          (FIXED_RULE,)),
    Check("CVE list: every CVE the changelogs name is in the table",
          "scripts/release/cves.py",
          "        if cve not in listed:",
          "        if False:",
          (VALIDATE,)),
    Check("CVE list: every row of the table is named by a changelog",
          "scripts/release/cves.py",
          "        if cve not in named:",
          "        if False:",
          (VALIDATE,)),
    Check("CVE rules: every row is what the rules give today",
          "scripts/release/cves.py",
          'if (row["status"], row["detail"], row.get("symbols", "")) != now:',
          "if False:",
          (VALIDATE,)),
    Check("CVE list: the counts are those of the rows",
          "scripts/release/cves.py",
          'if counts != table.get("counts") or table.get("open") != counts["open"]:',
          "if False:",
          (VALIDATE,)),
    Check("the build re-validates the lock's CVE table (deps.build)",
          "scripts/release/deps.py",
          "cve_rows = cves.validate_locked(repo, lock, files)",
          'cve_rows = next(c for c in lock["openssl"]["candidates"] if c["version"] == lock["openssl"]["version"])'
          '["cves"]',
          (f"{BUILD_CHECKS}.DependencyBuildTest.test_tampered_inputs_stop_the_build",)),
    # The symbol tables behind the CVE table's rows.
    Check("library symbol check: compiled-out rows (deps.build)",
          "scripts/release/deps.py",
          "count = symbols.check_libraries(cve_rows,",
          "count = 0 and symbols.check_libraries(cve_rows,",
          (f"{BUILD_CHECKS}.DependencyBuildTest.test_tampered_inputs_stop_the_build",)),
    Check("executable symbol check: not-reachable rows (release.build_executable)",
          "scripts/release/command.py",
          "count = symbols.check_executable(built.cves, symbols.unstripped_twin(build_tree, exe))",
          "count = 0",
          (f"{BUILD_CHECKS}.ExecutableBuildTest.test_a_not_reachable_row_is_checked_against_the_link",)),
    # The documents.
    Check("documents: each JSON document follows its format's rules before it is written",
          "scripts/release/documents.py",
          "        check(file_name, document, schemas)\n",
          "        pass\n",
          ("test_release_claims.DocumentsTest.test_the_written_documents_follow_their_formats_rules",)),
)
