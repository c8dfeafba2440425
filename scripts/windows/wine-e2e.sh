#!/usr/bin/env bash
# Runs the Windows executables under Wine as a user would and checks exact
# lines, exit status and the run log, against the Linux tree's stand-in server
# (pardalox_demo_server) on 127.0.0.1.
#
# Needs the Windows build (scripts/windows/build.sh) and the Linux debug tree
# whose test anchor key that build pins; builds the stand-in server there.
# Every run gets a fresh Wine prefix in build/wine-e2e. The tool's log is
# %SystemRoot%\temp\TestPardaloxConnection.log; Wine sets SystemRoot to
# C:\windows, i.e. $WINEPREFIX/drive_c/windows. The runs with another
# SystemRoot go through with_system_root.exe (built here from
# with_system_root.cpp), which sets it the way a Windows parent process would.
#
# Prints one line per scenario and "N passed, M failed" last; exits non-zero
# when a check failed. Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
repo=$PWD

bash scripts/ensure-packages.sh wine wine64 icoutils openssl

win_bin=build/windows/testpardaloxconn
shipped_exe=$win_bin/TestPardaloxConnection.exe
e2e_exe=$win_bin/TestPardaloxConnection_e2e.exe
nxdomain_exe=$win_bin/TestPardaloxConnection_e2e_nxdomain.exe
cache=build/windows/CMakeCache.txt
for f in "$shipped_exe" "$e2e_exe" "$nxdomain_exe" "$cache"; do
  [[ -f $f ]] || { echo "error: $f is missing; run scripts/windows/build.sh first" >&2; exit 2; }
done

echo "==> building the stand-in server (Linux debug tree)"
cmake --preset debug -DPARDALOX_BUILD_TESTS=ON >/dev/null
cmake --build --preset debug --target pardalox_demo_server >/dev/null
server_bin=build/debug/tests/pardalox_demo_server
anchor_key=build/debug/tests/test-anchor-key.pem

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }
port=$(cache_value PARDALOX_TEST_BUILD_PORT)
built_pin=$(cache_value PARDALOX_TEST_BUILD_PIN)
anchor_pin=$(openssl pkey -in "$anchor_key" -pubout -outform DER | openssl dgst -sha256 -r | cut -c1-64)
if [[ $built_pin != "$anchor_pin" ]]; then
  echo "error: the Windows test builds pin ${built_pin:-nothing}, the anchor key in $anchor_key is $anchor_pin;" \
       "run scripts/windows/build.sh again" >&2
  exit 2
fi

# What the tool prints comes from the top-level CMakeLists.txt.
version=$(sed -n 's/^project(TestPardaloxConnection VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
release_date=$(sed -n 's/^set(PARDALOX_RELEASE_DATE "\(.*\)")/\1/p' CMakeLists.txt)
url="https://127.0.0.1:$port"
nxdomain_url="https://pardalox-e2e.invalid"
support_email="support@pardalox.test"
article="https://support.pardalox.test/article/60-packetinspection"

work=$repo/build/wine-e2e
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would wait.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Command lines and Unix file names pass through the locale's character set.
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

server_pid=""
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  # Ends the Wine server of this prefix only (and the processes it runs).
  if [[ -d $WINEPREFIX ]]; then timeout 30 wineserver -k 2>/dev/null || true; fi
}
trap cleanup EXIT

# A fresh prefix for every run of this script.
if [[ -d $WINEPREFIX ]]; then timeout 30 wineserver -k 2>/dev/null || true; fi
rm -rf "$work"
mkdir -p "$work"
echo "==> creating the Wine prefix $WINEPREFIX"
boot_start=$SECONDS
if ! timeout -k 10 180 wine wineboot -i >"$work/wineboot.log" 2>&1; then
  echo "error: wineboot failed; the end of $work/wineboot.log:" >&2
  tail -n 20 "$work/wineboot.log" >&2
  exit 2
fi
timeout 60 wineserver -w || true
# Keep one Wine server for all the runs below, instead of one per run.
timeout 30 wineserver -p
echo "    ready in $((SECONDS - boot_start)) s"

x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -municode -static \
  -Wall -Wextra -Wpedantic -Wold-style-cast -Werror \
  -o "$work/with_system_root.exe" scripts/windows/with_system_root.cpp -lntdll

drive_c=$WINEPREFIX/drive_c
default_log=$drive_c/windows/temp/TestPardaloxConnection.log
default_log_win='C:\windows\temp\TestPardaloxConnection.log'
fallback_log_win='c:\windows\temp\TestPardaloxConnection.log'
# A Windows directory whose name is not ASCII (Latin and Cyrillic letters).
unicode_root_win='C:\Wïndows-Виндовс'
unicode_root=$drive_c/Wïndows-Виндовс
mkdir -p "$unicode_root/temp"
unicode_log=$unicode_root/temp/TestPardaloxConnection.log
unicode_log_win="$unicode_root_win\\temp\\TestPardaloxConnection.log"
missing_root_win='C:\missing\Windows'

# --- checks --------------------------------------------------------------------------

passed=0
failed=0
problems=()
fail() { problems+=("$*"); }

# Ends a scenario: one line for it, and what went wrong, if anything.
report() {
  if ((${#problems[@]} == 0)); then
    passed=$((passed + 1))
    printf 'ok    %s\n' "$1"
  else
    failed=$((failed + 1))
    printf 'FAIL  %s\n' "$1"
    printf '      %s\n' "${problems[@]}"
  fi
  problems=()
}

stamp_re='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (.*)$'

# check_lines <file> <expected>...: the file holds exactly these lines, each
# ended by a single line feed. An expected line is "@text" for a timestamp
# followed by text, "^text" for a timestamp followed by text and anything
# after it, or "=text" for exactly text.
check_lines() {
  local file=$1 name
  shift
  name=$(basename "$file")
  if [[ -s $file && $(tail -c1 "$file" | od -An -tx1 | tr -d ' ') != 0a ]]; then
    fail "$name does not end with a line feed"
  fi
  local lines=()
  mapfile -t lines <"$file"
  if ((${#lines[@]} != $#)); then
    fail "$name has ${#lines[@]} lines, expected $#:"
    local l
    for l in "${lines[@]}"; do fail "  | ${l//$'\r'/<CR>}"; done
  fi
  local i=0 spec line text shown
  for spec in "$@"; do
    line=${lines[i]-}
    i=$((i + 1))
    ((i <= ${#lines[@]})) || continue
    text=${spec:1}
    shown=${line//$'\r'/<CR>}
    case ${spec:0:1} in
      =) [[ $line == "$text" ]] || fail "$name line $i: got '$shown', expected '$text'" ;;
      @ | ^)
        if [[ ! $line =~ $stamp_re ]]; then
          fail "$name line $i has no timestamp: '$shown'"
        elif [[ ${spec:0:1} == @ && ${BASH_REMATCH[1]} != "$text" ]]; then
          fail "$name line $i: got '${BASH_REMATCH[1]//$'\r'/<CR>}', expected '$text'"
        elif [[ ${spec:0:1} == ^ && ${BASH_REMATCH[1]} != "$text"* ]]; then
          fail "$name line $i: got '${BASH_REMATCH[1]//$'\r'/<CR>}', expected it to start with '$text'"
        fi
        ;;
    esac
  done
}

check_no_cr() {
  local f
  for f in "$@"; do
    if [[ -f $f ]] && LC_ALL=C grep -q $'\r' "$f"; then fail "$(basename "$f") holds CR bytes"; fi
  done
}

check_status() {
  [[ $status == "$1" ]] || fail "exit status $status, expected $1"
}

check_empty() {
  [[ ! -s $1 ]] || fail "$(basename "$1") is not empty: $(head -c 300 "$1")"
}

# check_log <log> <console-output>: the log exists and equals the console
# output byte for byte (the junk written into it before the run is gone).
check_log() {
  if [[ ! -f $1 ]]; then
    fail "no log at $1"
  elif ! cmp -s "$1" "$2"; then
    fail "the log differs from the console output: $(cmp "$1" "$2" 2>&1 | head -n1)"
  fi
}

# Junk in place of the log, longer than any run writes, to see it truncated.
prefill() {
  {
    head -c 8192 /dev/zero | tr '\0' x
    printf '\nlines of an earlier run\n'
  } >"$1"
}

# --- running ---------------------------------------------------------------------------

start_server() {
  "$server_bin" "$1" "$port" "$anchor_key" >"$work/server-$1.out" 2>&1 &
  server_pid=$!
  local i
  for i in $(seq 100); do
    grep -q '^ready' "$work/server-$1.out" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "error: the stand-in server ($1) did not start:" >&2
  cat "$work/server-$1.out" >&2
  exit 2
}

# run_wine <name> <program> [args]: runs it under Wine, standard output and
# error to $work/<name>.out and .err; sets status and elapsed (seconds).
run_wine() {
  local name=$1
  shift
  out=$work/$name.out
  err=$work/$name.err
  local start=$SECONDS
  status=0
  timeout -k 10 150 wine "$@" >"$out" 2>"$err" </dev/null || status=$?
  elapsed=$((SECONDS - start))
}

# The Windows path of a file of this tree (Wine maps / to drive Z:).
win_path() { printf 'Z:%s' "${1//\//\\}"; }

opening() {  # <url> <log path>: the four opening lines
  printf '%s\n' "@- Tool for testing connection to $1" "@- Version: $version ($release_date)" \
    "@- Log file: $2" "@- Attempting to connect to $1..."
}

help_line() { printf '@- For help, please send the log (%s) to the Pardalox Team at %s' "$1" "$support_email"; }

# --- scenarios ---------------------------------------------------------------------------

echo "==> scenarios"
mapfile -t default_opening < <(opening "$url" "$default_log_win")

start_server genuine
prefill "$default_log"
run_wine success "$e2e_exe"
stop_server
check_status 0
check_lines "$out" "${default_opening[@]}" "@- Connection Successful."
check_empty "$err"
check_log "$default_log" "$out"
check_no_cr "$out" "$err" "$default_log"
report "success against the genuine chain: five lines, exit 0"

start_server intercept
prefill "$default_log"
run_wine mismatch "$e2e_exe"
stop_server
check_status 1
check_lines "$out" "${default_opening[@]}" "@- Connection failed" "@- ERROR: Certificate mismatch." \
  "=	Please see the following for details: $article" "$(help_line "$default_log_win")"
check_empty "$err"
check_log "$default_log" "$out"
check_no_cr "$out" "$err" "$default_log"
report "certificate mismatch: the tab-indented article line and the help line, exit 1"

start_server 503
prefill "$default_log"
run_wine status503 "$e2e_exe"
stop_server
check_status 1
check_lines "$out" "${default_opening[@]}" "@- Connection failed" "@- ERROR: unexpected status code: 503; []" \
  "=" "$(help_line "$default_log_win")"
check_empty "$err"
check_log "$default_log" "$out"
check_no_cr "$out" "$err" "$default_log"
report "status 503: the error, an empty line and the help line, exit 1"

mapfile -t nxdomain_opening < <(opening "$nxdomain_url" "$default_log_win")
prefill "$default_log"
run_wine nxdomain "$nxdomain_exe"
check_status 1
check_lines "$out" "${nxdomain_opening[@]}" "@- Connection failed" \
  "^- ERROR: Get \"$nxdomain_url\": dial tcp pardalox-e2e.invalid:443: lookup pardalox-e2e.invalid: " \
  "$(help_line "$default_log_win")"
check_empty "$err"
check_log "$default_log" "$out"
check_no_cr "$out" "$err" "$default_log"
# Three attempts with two pauses of two seconds between them.
((elapsed >= 4)) || fail "ended after $elapsed s; three attempts take at least 4 s"
report "name lookup failure: the client's error after three attempts, exit 1"

mapfile -t fallback_opening < <(opening "$url" "$fallback_log_win")
for mode in empty unset; do
  start_server genuine
  prefill "$default_log"
  run_wine "system-root-$mode" "$work/with_system_root.exe" "$mode" "$(win_path "$repo/$e2e_exe")"
  stop_server
  check_status 0
  check_lines "$out" "${fallback_opening[@]}" "@- Connection Successful."
  check_empty "$err"
  check_log "$default_log" "$out"
  check_no_cr "$out" "$err" "$default_log"
  report "SystemRoot $mode: the log goes to c:\\windows\\temp"
done

mapfile -t unicode_opening < <(opening "$url" "$unicode_log_win")
start_server 503
prefill "$unicode_log"
run_wine system-root-unicode "$work/with_system_root.exe" set "$unicode_root_win" "$(win_path "$repo/$e2e_exe")"
check_status 1
check_lines "$out" "${unicode_opening[@]}" "@- Connection failed" "@- ERROR: unexpected status code: 503; []" \
  "=" "$(help_line "$unicode_log_win")"
check_empty "$err"
check_log "$unicode_log" "$out"
check_no_cr "$out" "$err" "$unicode_log"
# On a console the same lines show as they are, not in the console's code
# page: script(1) gives Wine a terminal, and with it a console. What the
# terminal received, without script's header and footer, the console's
# control sequences, CRs and the empty lines at the end, are the lines.
typescript=$work/system-root-unicode.typescript
printf -v console_command 'stty cols 400; wine %q set %q %q' "$work/with_system_root.exe" "$unicode_root_win" \
  "$(win_path "$repo/$e2e_exe")"
timeout -k 10 150 script -qec "$console_command" "$typescript" </dev/null >/dev/null 2>&1 || true
stop_server
console_lines=()
mapfile -t console_lines < <(sed -e '1{/^Script started/d}' -e '${/^Script done/d}' \
  -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b\][^\x07]*\x07//g' -e 's/\r//g' "$typescript")
while ((${#console_lines[@]})) && [[ -z ${console_lines[-1]} ]]; do unset 'console_lines[-1]'; done
printf '%s\n' "${console_lines[@]}" >"$work/system-root-unicode.console"
check_lines "$work/system-root-unicode.console" "${unicode_opening[@]}" "@- Connection failed" \
  "@- ERROR: unexpected status code: 503; []" "=" "$(help_line "$unicode_log_win")"
report "SystemRoot $unicode_root_win: log, console output and the help line carry the name"

run_wine unopenable-log "$work/with_system_root.exe" set "$missing_root_win" "$(win_path "$repo/$e2e_exe")"
check_status 1
check_empty "$out"
check_lines "$err" "@error opening log file: open $missing_root_win\\temp\\TestPardaloxConnection.log: No such file or directory"
check_no_cr "$err"
report "log that cannot be opened: one line on standard error, exit 1"

# The shipped executable: a console program that needs no DLL beyond Windows'
# own and carries its icon, version block and manifest.
headers=$(x86_64-w64-mingw32-objdump -p "$shipped_exe")
grep -qE '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)$' <<<"$headers" || fail "not a console (CUI) program"
system_dlls=" advapi32.dll bcrypt.dll crypt32.dll kernel32.dll msvcrt.dll mswsock.dll ntdll.dll user32.dll ws2_32.dll "
while read -r dll; do
  [[ $system_dlls == *" ${dll,,} "* ]] || fail "imports $dll, which Windows does not provide"
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
wrestool -x -R --type=24 "$shipped_exe" | cmp -s - resources/TestPardaloxConnection.manifest ||
  fail "the manifest resource differs from resources/TestPardaloxConnection.manifest"
icons=$work/icons
mkdir -p "$icons/exe" "$icons/source"
wrestool -x --type=14 "$shipped_exe" >"$icons/exe.ico"
icotool -x -o "$icons/exe" "$icons/exe.ico" 2>/dev/null || fail "no icon group"
icotool -x -o "$icons/source" resources/TestPardaloxConnection.ico
(cd "$icons/exe" && ls) | sed 's/^exe_//' >"$icons/exe.list"
(cd "$icons/source" && ls) | sed 's/^TestPardaloxConnection_//' >"$icons/source.list"
if ! cmp -s "$icons/exe.list" "$icons/source.list"; then
  fail "icon images $(paste -sd' ' "$icons/exe.list"), expected $(paste -sd' ' "$icons/source.list")"
else
  while read -r image; do
    cmp -s "$icons/exe/exe_$image" "$icons/source/TestPardaloxConnection_$image" || fail "icon image $image differs"
  done <"$icons/source.list"
fi
wrestool -x -R --type=16 "$shipped_exe" | python3 scripts/windows/version-info.py >"$work/version-block.txt" ||
  fail "no readable version block"
for field in "FILEVERSION $version.0" "PRODUCTVERSION $version.0" "040904B0 FileVersion: $version" \
  "040904B0 ProductVersion: $version" "040904B0 OriginalFilename: TestPardaloxConnection.exe" \
  "040904B0 ProductName: TestPardaloxConnection"; do
  grep -qxF "$field" "$work/version-block.txt" || fail "version block lacks '$field'"
done
report "shipped executable: console program, Windows DLLs only, icon, version $version, manifest"

echo "$passed passed, $failed failed"
((failed == 0))
