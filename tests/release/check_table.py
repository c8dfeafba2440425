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
TABLES_CHANGED = "test_release_claims.ValidateTest.test_the_tables_changing_under_the_lock_are_refused"
FIXED_RULE = "test_release_claims.FixedRuleTest.test_only_the_built_versions_records_count"
HAND_FIXES = "test_release_claims.FixedRuleTest.test_a_hand_row_that_the_source_does_not_bear_out_stops"
SYMBOLS = "test_release_claims.SymbolTest.test_absence_is_read_from_real_symbol_tables"
BUILD_CHECKS = "test_build_checks"
DOCUMENTS_WRITTEN = "test_release_claims.DocumentsTest.test_the_written_documents_follow_their_formats"
DOCUMENTS_BROKEN = "test_release_claims.DocumentsTest.test_broken_documents_are_refused"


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
          "scripts/release/shipped.py",
          Function("shape_problems"),
          "return []",
          (SHIPPED,)),
    Check("a name from the folder is printed escaped",
          "scripts/release/shipped.py",
          Function("escaped"),
          "return name",
          (SHIPPED,)),
    Check("a signed release is expected unless --unsigned",
          "scripts/release/shipped.py",
          Function("signed_problems"),
          "return []",
          (SHIPPED,)),
    Check("private copy: a link is not followed",
          "scripts/release/shipped.py",
          Function("_open_unfollowed"),
          "return os.open(path, os.O_RDONLY | os.O_NONBLOCK)",
          (PRIVATE_COPY,)),
    Check("private copy: only a plain file is copied",
          "scripts/release/shipped.py",
          Function("_refuse_unless_plain"),
          "pass",
          (PRIVATE_COPY,)),
    Check("the manifest gives each key once",
          "scripts/release/shipped.py",
          Function("_unique"),
          "return dict(pairs)",
          (MANIFEST_READ,)),
    Check("private copy: a file above its size (the lock's, or a top file's limit) is refused, unread",
          "scripts/release/shipped.py",
          Function("_refuse_above"),
          "pass",
          ("test_shipped.ShippedTest.test_a_file_above_its_size_is_refused_before_it_is_read",)),
    Check("SHA256SUMS is what the release writes of the folder's files, byte for byte (--verify, --rebuild)",
          "scripts/release/shipped.py",
          Function("sums_problems"),
          "return []",
          (SHIPPED,)),
    Check("the inputs are the lock's files (--verify, --rebuild)",
          "scripts/release/shipped.py",
          Function("input_problems"),
          "return []",
          (SHIPPED,)),
    # The signing setup, before the build.
    Check("signing setup: the password file holds one line, the password",
          "scripts/release/signing.py",
          Function("_password"),
          'return path.read_bytes().split(b"\\n")[0]',
          ("test_release.SigningTest.test_refusals_before_the_build",)),
    Check("signing setup: the certificate is for code signing",
          "scripts/release/signing.py",
          Function("_for_code_signing"),
          "pass",
          ("test_release.SigningTest.test_refusals_before_the_build",)),
    Check("signing setup: the certificate is valid now",
          "scripts/release/signing.py",
          Function("_valid_now"),
          "pass",
          ("test_release.SigningTest.test_refusals_before_the_build",)),
    Check("signing setup: the certificate chains to the CAs (openssl verify)",
          "scripts/release/signing.py",
          Function("_chains"),
          "pass",
          ("test_release.SigningTest.test_refusals_before_the_build",)),
    # The signature.
    Check("--verify and --rebuild: the signature verifies, by the expected signer, with its time stamp",
          "scripts/release/shipped.py",
          Function("signature_problems"),
          "return []",
          (SHIPPED,)),
    Check("the .p7s is the shipped executable's signature as extract-signature gives it, byte for byte",
          "scripts/release/shipped.py",
          Function("extracted_problems"),
          "return []",
          (SHIPPED,)),
    Check("signer and authority pins: the SignerInfo's certificate and the time stamp's are the expected ones",
          "scripts/release/signing.py",
          Function("_by_expected"),
          "pass",
          (SHIPPED,)),
    Check("the expected signer is --signer's or release/signer.sha256's, never the manifest's",
          "scripts/release/shipped.py",
          Function("_signer_expected"),
          'return manifest["signature"].get("certificate_sha256") or signer',
          (SHIPPED,)),
    Check("the expected authority is --tsa's or release/tsa.sha256's, never the manifest's",
          "scripts/release/shipped.py",
          Function("_authority_expected"),
          'return manifest["signature"].get("timestamp_certificate_sha256") or authority',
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
    Check("the shipped executable is the rebuild (--rebuild), or its own unsigned bytes (--verify), with the .p7s "
          "attached",
          "scripts/release/shipped.py",
          Function("rebuild_problems"),
          "return []",
          (SHIPPED,)),
    Check("the manifest written again, byte for byte (--verify, --rebuild)",
          "scripts/release/command.py",
          Function("written_again"),
          "return []",
          (SHIPPED,)),
    Check("what the manifest says of the signature is read from the signature (--verify, --rebuild)",
          "scripts/release/command.py",
          Function("signature_of"),
          'return opened.manifest.get("signature")',
          (SHIPPED,)),
    Check("the settings file is read, or a line says why (--verify, --rebuild)",
          "scripts/release/command.py",
          Function("settings_of"),
          "return None, []",
          (SHIPPED,)),
    Check("the documents written again, byte for byte (--verify, --rebuild)",
          "scripts/release/command.py",
          Function("documents_again"),
          "return []",
          (SHIPPED,)),
    Check("the release's commit is reachable from --ref (--verify, --rebuild)",
          "scripts/release/command.py",
          Function("reachable_problems"),
          "return []",
          (SHIPPED,)),
    # What the signed executable itself says it is.
    Check("the executable's version block and user agent name the commit's version",
          "scripts/release/shipped.py",
          Function("version_problems"),
          "return []",
          (SHIPPED,)),
    Check("the executable's user agent names the commit's version",
          "scripts/release/shipped.py",
          Function("agent_problems"),
          "return []",
          (SHIPPED,)),
    Check("the executable's support host is the settings'",
          "scripts/release/shipped.py",
          Function("host_problems"),
          "return []",
          (SHIPPED,)),
    Check("the executable holds the settings' server URL and support address",
          "scripts/release/shipped.py",
          Function("strings_problems"),
          "return []",
          (SHIPPED,)),
    Check("the executable holds the settings' pin",
          "scripts/release/shipped.py",
          Function("pin_problems"),
          "return []",
          (SHIPPED,)),
    Check("release: a signed executable above the size limit is refused, and nothing replaced",
          "scripts/release/command.py",
          Function("refuse_oversized"),
          "pass",
          ("test_release.ReleaseRunTest.test_a_release_verifies_and_rebuilds_identical_and_an_oversized_one_leaves_it_as_it_was",)),
    # The build root.
    Check("build root: each .deb is checked against the lock before it is served to mmdebstrap",
          "scripts/release/root.py",
          Function("_check_served"),
          "pass",
          ("test_root.RootTest.test_a_changed_deb_stops_the_root_before_anything_is_unpacked",)),
    # The lock and its inputs.
    Check("inputs: every locked file is checked against the lock's size and SHA-256",
          "scripts/release/inputs.py",
          Function("check"),
          "pass",
          ("test_windows_inputs.FetchTest.test_fetch_checks_what_it_downloads",
           "test_windows_inputs.LockAndInputsTest.test_inputs_folder_export_and_check")),
    Check("lock: a lock with a missing role or a malformed entry is refused, and never written",
          "scripts/release/lockfile.py",
          Function("check"),
          "return lock",
          ("test_windows_inputs.LockAndInputsTest.test_malformed_entries_are_refused",
           "test_windows_inputs.LockAndInputsTest.test_a_lock_the_build_would_refuse_is_never_written")),
    Check("lock update: any failure of apt-get update stops it",
          "scripts/release/archive.py",
          Function("PrivateApt.update"),
          "self._write_config()",
          ("test_windows_inputs.AptUpdateTest.test_a_failing_update_stops",)),
    Check("lock update: a bad upstream signature, or one made after its key expired, stops",
          "scripts/release/update_lock.py",
          Function("upstream_signature"),
          'return "verified"',
          ("test_windows_inputs.SignatureTest.test_upstream_signatures",
           "test_windows_inputs.SignatureTest.test_a_key_that_expired_since_is_judged_by_the_signing_time")),
    Check("every program runs from the system folders, never from the caller's PATH",
          "scripts/release/common.py",
          Function("program"),
          "return shutil.which(str(name)) or str(name)",
          ("test_shipped.ShippedTest.test_programs_on_the_callers_path_do_not_run",)),
    Check("export: git runs without the caller's environment, configuration or replace refs",
          "scripts/release/source.py",
          Function("_env"),
          "return {**os.environ, **GIT_ENV}",
          ("test_release_claims.ExportTest.test_the_export_is_the_commits_tree_alone",)),
    Check("every entry: a file it cannot use is one error: line, never a traceback",
          "scripts/release/common.py",
          Function("_line"),
          "raise error",
          ("test_entries.EntryRefusalTest.test_each_entry_refuses_in_one_line",)),
    Check("every entry: arguments it does not take are one error: line",
          "scripts/release/common.py",
          Function("Parser.error"),
          "super().error(message)",
          ("test_entries.EntryRefusalTest.test_each_entry_refuses_in_one_line",)),
    Check("the build in the root: a request that is no JSON is one error: line",
          "scripts/release/build_in_root.py",
          Function("request_of"),
          "return json.loads(path.read_text())",
          ("test_entries.EntryRefusalTest.test_each_entry_refuses_in_one_line",)),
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
    Check("the wrappers' folder, first on every build step's PATH, holds the wrappers alone (deps._wrappers_alone)",
          "scripts/release/deps.py",
          Function("_wrappers_alone"),
          "pass",
          (f"{BUILD_CHECKS}.DependencyBuildTest.test_nothing_but_the_wrappers_comes_first_on_the_path",)),
    Check("the dependency cache: a folder with other files and no marker is refused (deps._refuse_unmarked)",
          "scripts/release/deps.py",
          Function("_refuse_unmarked"),
          "pass",
          ("test_release.CacheAndEnvironmentTest.test_the_cache_folder_needs_its_marker",)),
    Check("the dependency cache: nothing is deleted outside a marked cache (deps.fresh)",
          "scripts/release/deps.py",
          Function("fresh"),
          "shutil.rmtree(folder, ignore_errors=True)\nfolder.mkdir(parents=True)\nreturn folder",
          ("test_release.CacheAndEnvironmentTest.test_the_cache_folder_needs_its_marker",)),
    Check("build environment: the allow-list",
          "scripts/release/config.py",
          Function("_passed"),
          "return dict(environ)",
          ("test_release.CacheAndEnvironmentTest.test_a_build_sees_only_the_allow_listed_environment",
           f"{BUILD_CHECKS}.ExecutableBuildTest.test_a_not_reachable_row_is_checked_against_the_link")),
    # The CVE table.
    Check("CVE fixed: CHANGES.md fixes what it lists under the built version's line up to it (cves.upstream_fixes)",
          "scripts/release/cves.py",
          Function("upstream_fixes"),
          'return {cve: "upstream CHANGES.md" for cve in CVE_RE.findall(changes)}',
          (FIXED_RULE,)),
    Check("CVE fixed: a Debian fix counts for its upstream version, from its revision on (cves.revision_counts)",
          "scripts/release/cves.py",
          Function("revision_counts"),
          "return True",
          (FIXED_RULE,)),
    Check("CVE fixed: a Debian fix's changelog entry names the CVE (cves.entry_names)",
          "scripts/release/cves.py",
          Function("entry_names"),
          "return None",
          (HAND_FIXES,)),
    Check("CVE fixed: a Debian fix's patches are applied by series (cves.patches_applied)",
          "scripts/release/cves.py",
          Function("patches_applied"),
          "return None",
          (HAND_FIXES,)),
    Check("CVE list: the table is of the OpenSSL built, its options and newest version (cves.refuse_other_source)",
          "scripts/release/cves.py",
          Function("refuse_other_source"),
          "return None",
          (VALIDATE,)),
    Check("CVE list: the table lists every CVE the changelogs name, and no other, once (cves.refuse_other_list)",
          "scripts/release/cves.py",
          Function("refuse_other_list"),
          "return None",
          (VALIDATE,)),
    Check("CVE rules: no CVE is left unclassified (cves.refuse_unclassified)",
          "scripts/release/cves.py",
          Function("refuse_unclassified"),
          "return None",
          (TABLES_CHANGED,)),
    Check("CVE rules: every row is what the rules give today (cves.refuse_changed)",
          "scripts/release/cves.py",
          Function("refuse_changed"),
          "return None",
          (VALIDATE, TABLES_CHANGED)),
    Check("CVE list: the counts are those of the rows (cves.refuse_miscounted)",
          "scripts/release/cves.py",
          Function("refuse_miscounted"),
          "return None",
          (VALIDATE,)),
    Check("the build re-validates the lock's CVE table against the locked files (cves.validate_locked)",
          "scripts/release/cves.py",
          Function("validate_locked"),
          'return lock["openssl"]["cves"]',
          (f"{BUILD_CHECKS}.DependencyBuildTest.test_tampered_inputs_stop_the_build",
           "test_release_claims.ValidateTest.test_the_build_derives_the_list_from_the_locked_files")),
    Check("the build refuses a lock that takes OpenSSL whole but locks no Debian tarball of it (cves.validate_locked)",
          "scripts/release/cves.py",
          'if lock["openssl"].get("kind") == "whole" and debian_tar is None:',
          "if False:",
          ("test_release_claims.ValidateTest.test_the_build_derives_the_list_from_the_locked_files",)),
    # The third-party notices.
    Check("notices: libpsl's Chromium-licensed file keeps that licence in Debian's copyright file "
          "(notices.chromium_licensed)",
          "scripts/release/notices.py",
          Function("chromium_licensed"),
          "return None",
          ("test_release_claims.DocumentsTest.test_licences_carry_their_texts",)),
    # The symbol tables behind the CVE table's rows.
    Check("library symbol check: compiled-out rows (symbols.check_libraries)",
          "scripts/release/symbols.py",
          Function("check_libraries"),
          "return 0",
          (f"{BUILD_CHECKS}.DependencyBuildTest.test_tampered_inputs_stop_the_build", SYMBOLS)),
    Check("executable symbol check: not-reachable rows (symbols.check_executable)",
          "scripts/release/symbols.py",
          Function("check_executable"),
          "return 0",
          (f"{BUILD_CHECKS}.ExecutableBuildTest.test_a_not_reachable_row_is_checked_against_the_link", SYMBOLS)),
    # The documents.
    Check("documents: each JSON document follows its format before it is written (documents.check)",
          "scripts/release/documents.py",
          Function("check"),
          "pass",
          (DOCUMENTS_WRITTEN,)),
    Check("document formats: each document follows its format's JSON schema (formats.schema_problems)",
          "scripts/release/formats.py",
          Function("schema_problems"),
          "return []",
          (DOCUMENTS_BROKEN,)),
    Check("document formats: SPDXIDs of the SPDXRef- form, each once (formats.spdx_ids)",
          "scripts/release/formats.py",
          Function("spdx_ids"),
          "return []",
          (DOCUMENTS_BROKEN,)),
    Check("document formats: documentDescribes and relationships name elements that exist (formats.spdx_targets)",
          "scripts/release/formats.py",
          Function("spdx_targets"),
          "return []",
          (DOCUMENTS_BROKEN,)),
    Check("document formats: licence expressions parse and name declared LicenseRefs (formats.spdx_licences)",
          "scripts/release/formats.py",
          Function("spdx_licences"),
          "return []",
          (DOCUMENTS_BROKEN, DOCUMENTS_WRITTEN)),
    Check("document formats: the SBOM's purls are canonical (formats.spdx_purls)",
          "scripts/release/formats.py",
          Function("spdx_purls"),
          "return []",
          (DOCUMENTS_BROKEN,)),
    Check("document formats: the VEX products' purls are canonical (formats.vex_purls)",
          "scripts/release/formats.py",
          Function("vex_purls"),
          "return []",
          (DOCUMENTS_BROKEN,)),
    Check("document formats: what a canonical purl is (purl.problem)",
          "scripts/release/purl.py",
          Function("problem"),
          'return ""',
          ("test_release_claims.DocumentsTest.test_purl_form", DOCUMENTS_BROKEN)),
)
