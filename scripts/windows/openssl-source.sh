# shellcheck shell=bash
# Chooses, fetches and verifies the OpenSSL source of the Windows executable.
# Sourced by scripts/windows/build-deps.sh, which provides $repo, $cache,
# log(), the private apt configuration and fetch_debian_source.
#
# Candidates are what the Debian archive serves of the 3.0 (Debian 12) and 3.5
# (Debian 13) lines: per line, the listed versions from the newest down to the
# first one served whole (its .dsc, upstream tarball and Debian tarball), and
# on the way any version of which only the upstream tarball is served. Every
# file is checked against the archive's signed Sources index; an upstream
# signature is checked with gpgv wherever its key is in a Debian keyring
# (debian/upstream/signing-key.asc of a source package, or the archive
# keyring). scripts/windows/openssl-choice.py then writes each candidate's CVE
# table from Debian's changelog of the newest version of its line (taken from
# the binary package with apt-get download, which is served even when its
# source is not) and chooses the candidate leaving the fewest open CVEs.
#
# PARDALOX_OPENSSL_VERSION=<version> takes that candidate instead; the choice
# record says so, and what the rule would have chosen.
#
# Sets openssl_version, openssl_kind (whole or orig), openssl_line,
# openssl_upstream, openssl_src (the unpacked tree), openssl_options (the
# Configure options) and openssl_choice (the choice record, JSON).

# The Configure options: only what a TLS 1.2/1.3 client with X.509 path
# validation uses. Left out: other protocols (SSL 3, TLS 1.0/1.1, DTLS, QUIC),
# socket and datagram BIOs (the connection runs over Boost.Asio's sockets),
# compression, the message formats and protocols of other applications (CMS,
# CMP/CRMF, CT, OCSP, SRP, time stamps, RFC 3779, NPN, PSK cipher suites, the
# HTTP client), engines, the legacy provider, dynamic loading, and the
# algorithms no server of ours negotiates: SM2/SM3/SM4, SIV, OCB, CMAC, ARIA,
# Blowfish, Camellia, CAST, DES, IDEA, MD4, MDC2, RC2, RC4, RIPEMD-160, SEED,
# Whirlpool, BLAKE2, scrypt, Argon2, GOST, SipHash, ML-DSA, SLH-DSA, binary
# curves, the deprecated TLS groups, DSA and finite-field Diffie-Hellman.
# What remains: RSA, ECDSA and EdDSA signatures, X25519/X448 and NIST-curve
# ECDHE (with the ML-KEM hybrids on 3.5), AES-GCM/CCM, ChaCha20-Poly1305,
# SHA-1/2/3 and HMAC/HKDF.
# no-autoload-config: the executable never reads an openssl.cnf, whatever
# its caller does; no-filenames: no source file names in error records.
openssl_configure_options() {
  local common=(
    no-shared no-module no-dso no-tests
    no-engine no-legacy no-autoload-config no-filenames no-ui-console no-async
    no-ssl3 no-ssl3-method no-tls1 no-tls1-method no-tls1_1 no-tls1_1-method
    no-dtls no-dgram no-sctp no-srtp no-comp
    no-cms no-cmp no-ct no-ocsp no-srp no-ts no-rfc3779 no-nextprotoneg no-psk
    no-sm2 no-sm3 no-sm4 no-siv no-ocb no-cmac
    no-aria no-bf no-camellia no-cast no-des no-idea no-md4 no-mdc2 no-rc2 no-rc4
    no-rmd160 no-seed no-whirlpool no-blake2 no-scrypt no-gost no-siphash
    no-ec2m no-dsa no-dh
    no-multiblock no-ssl-trace no-weak-ssl-ciphers no-sock
  )
  case $1 in
    3.0) printf '%s\n' "${common[@]}" ;;
    3.5)
      printf '%s\n' "${common[@]}" no-apps no-docs no-quic no-http no-argon2 no-ml-dsa no-slh-dsa \
        no-integrity-only-ciphers no-winstore no-thread-pool no-tfo no-tls-deprecated-ec
      ;;
    *)
      echo "error: no Configure options are set for the OpenSSL $1 line (scripts/windows/openssl-source.sh)" >&2
      return 1
      ;;
  esac
}

openssl_version="" openssl_kind="" openssl_line="" openssl_upstream="" openssl_src="" openssl_choice=""
openssl_options=()

select_openssl() {
  local work=$cache/openssl-choice downloads=$cache/downloads/openssl
  local versions=() version line upstream dir c deb
  local -A newest=()
  local lines=() candidates=()
  rm -rf "$work"
  mkdir -p "$work/candidates"
  mapfile -t versions < <(papt_source_versions openssl)
  ((${#versions[@]})) || { echo "error: the archive lists no openssl source" >&2; exit 1; }

  for version in "${versions[@]}"; do
    upstream=${version%%-*}
    line=${upstream%.*}
    if [[ -z ${newest[$line]-} ]]; then
      newest[$line]=$version
      lines+=("$line")
    fi
  done

  for line in "${lines[@]}"; do
    # Debian's changelog of the newest version of the line, from its binary
    # package (checked by apt against the signed Packages index).
    dir=$work/changelog-$line
    mkdir -p "$dir"
    if ! (cd "$dir" && papt_get download -qq "openssl=${newest[$line]}") >"$dir/apt-get-download.log" 2>&1; then
      echo "error: apt-get download openssl=${newest[$line]} failed: $(grep -m1 '^E: ' "$dir/apt-get-download.log")" >&2
      exit 1
    fi
    deb=$(find "$dir" -name 'openssl_*.deb' | head -n1)
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/openssl/changelog.Debian.gz >"$work/changelog-$line.gz"

    for version in "${versions[@]}"; do
      upstream=${version%%-*}
      [[ ${upstream%.*} == "$line" ]] || continue
      dir=$downloads/$version
      fetch_debian_source openssl "$version" "$dir"
      local orig=openssl_$upstream.orig.tar.gz kind=""
      if ((${#source_missing[@]} == 0)); then
        kind=whole
      elif [[ -f $dir/$orig ]]; then
        kind=orig
      else
        log "OpenSSL $version: listed, but its source is not served"
        continue
      fi
      c=$work/candidates/$version
      mkdir -p "$c"
      tar -xzf "$dir/$orig" -O "openssl-$upstream/CHANGES.md" >"$c/CHANGES.md"
      if [[ $kind == whole ]]; then
        tar -xf "$dir"/openssl_"$version".debian.tar.* -C "$c" --wildcards \
          debian/changelog 'debian/patches/*' 'debian/upstream/*' 2>/dev/null || true
      fi
      printf 'version=%s\nkind=%s\nline=%s\nupstream=%s\n' "$version" "$kind" "$line" "$upstream" >"$c/meta"
      openssl_configure_options "$line" >"$c/options"
      candidates+=("$version")
      log "OpenSSL $version: candidate ($([[ $kind == whole ]] && echo 'served whole' || echo 'upstream tarball alone'))"
      [[ $kind == orig ]] || break
    done
  done
  ((${#candidates[@]})) || { echo "error: the archive serves no OpenSSL source" >&2; exit 1; }

  check_openssl_signatures "$work" "${candidates[@]}"

  local date args=()
  date=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct)}" +%F)
  for line in "${lines[@]}"; do args+=(--changelog "$line=$work/changelog-$line.gz"); done
  for version in "${candidates[@]}"; do args+=("$work/candidates/$version"); done
  python3 "$repo/scripts/windows/openssl-choice.py" --cves "$repo/release/openssl-cves.tsv" \
    --lines "$repo/release/openssl-lines.tsv" --date "$date" --prefer "${PARDALOX_OPENSSL_VERSION-}" \
    "${args[@]}" >"$work/choice.json"
  openssl_choice=$work/choice.json

  openssl_version=$(jq -r .choice "$openssl_choice")
  c=$work/candidates/$openssl_version
  openssl_kind=$(sed -n 's/^kind=//p' "$c/meta")
  openssl_line=$(sed -n 's/^line=//p' "$c/meta")
  openssl_upstream=$(sed -n 's/^upstream=//p' "$c/meta")
  mapfile -t openssl_options <"$c/options"
  log "OpenSSL $openssl_version chosen: $(jq -r .reason "$openssl_choice")"
  if [[ $(jq -r '.override != null' "$openssl_choice") == true ]]; then
    log "warning: PARDALOX_OPENSSL_VERSION overrides the choice of $(jq -r .override.rule_would_choose "$openssl_choice")"
  fi
  unpack_openssl "$downloads/$openssl_version"
}

# Adds "signature=..." to each candidate's meta: "verified" when its upstream
# signature verifies, otherwise why it was not checked. A bad signature ends
# the script. A source package's own debian/upstream/signing-key.asc checks
# its tarball; a tarball served alone is checked against every Debian keyring
# at hand (those files, and the archive keyring).
check_openssl_signatures() {
  local work=$1 version c dir upstream kind result keys=() all_keys=()
  shift
  for version in "$@"; do
    [[ -f $work/candidates/$version/debian/upstream/signing-key.asc ]] &&
      all_keys+=("$work/candidates/$version/debian/upstream/signing-key.asc")
  done
  all_keys+=(/usr/share/keyrings/debian-archive-keyring.gpg)
  for version in "$@"; do
    c=$work/candidates/$version
    dir=$cache/downloads/openssl/$version
    upstream=$(sed -n 's/^upstream=//p' "$c/meta")
    kind=$(sed -n 's/^kind=//p' "$c/meta")
    local tarball=$dir/openssl_$upstream.orig.tar.gz
    if [[ ! -f $tarball.asc ]]; then
      result="not checked: no upstream signature is served"
    else
      if [[ $kind == whole ]]; then
        keys=("$c/debian/upstream/signing-key.asc")
        [[ -f ${keys[0]} ]] || keys=()
      else
        keys=("${all_keys[@]}")
      fi
      if ((${#keys[@]} == 0)); then
        result="not checked: the source package has no debian/upstream/signing-key.asc"
      else
        result=$(bash "$repo/scripts/windows/verify-source.sh" signature "$tarball" "$tarball.asc" "${keys[@]}")
        case $result in
          verified\ *) result="verified ${result#verified }" ;;
          no-key\ *) result="not checked: the signing key ${result#no-key } is in no Debian keyring at hand" ;;
        esac
      fi
    fi
    printf 'signature=%s\n' "$result" >>"$c/meta"
    log "OpenSSL $version: upstream signature $result"
  done
}

unpack_openssl() {
  local dir=$1
  local target=$cache/src/openssl-$openssl_version
  openssl_src=$target/openssl-$openssl_upstream
  if [[ -f $target/.unpacked ]]; then
    return
  fi
  rm -rf "$target"
  mkdir -p "$target"
  if [[ $openssl_kind == whole ]]; then
    # dpkg-source checks the files against the .dsc, the upstream signature
    # against debian/upstream/signing-key.asc, and applies Debian's patches.
    if ! dpkg-source --no-copy -x "$dir/openssl_$openssl_version.dsc" "$openssl_src" \
      >"$target/dpkg-source.log" 2>&1; then
      echo "error: dpkg-source -x openssl $openssl_version failed: $(grep -m1 -E 'error|BAD' "$target/dpkg-source.log")" >&2
      exit 1
    fi
  else
    mkdir -p "$openssl_src"
    tar -xzf "$dir/openssl_$openssl_upstream.orig.tar.gz" -C "$openssl_src" --strip-components=1
  fi
  touch "$target/.unpacked"
}
