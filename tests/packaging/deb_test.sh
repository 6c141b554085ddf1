#!/usr/bin/env bash
# cpack -G DEB: the package holds the programs and the desktop integration under /usr, and its Depends
# line names the package of every shared library the programs link (found here independently of cpack,
# from the ELF files and dpkg's database) plus the QML modules loaded at run time.
set -euo pipefail
build=$1 app_id=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    exit 1
}
debs=("$work"/out/*.deb)
check "one package" test "${#debs[@]}" -eq 1 -a -f "${debs[0]}"
deb=${debs[0]}
check "named after package, version and architecture" \
    test "$(basename "$deb")" = "$(dpkg-deb -f "$deb" Package)_$(dpkg-deb -f "$deb" Version)_$(dpkg --print-architecture).deb"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for file in /usr/bin/norv-share /usr/bin/norv-share-cli /usr/bin/norv-share-server \
    "/usr/share/applications/$app_id.desktop" "/usr/share/metainfo/$app_id.metainfo.xml" \
    "/usr/share/icons/hicolor/32x32/apps/$app_id.png" "/usr/share/icons/hicolor/128x128/apps/$app_id.png" \
    "/usr/share/icons/hicolor/256x256/apps/$app_id.png" "/usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
    /usr/share/man/man1/norv-share-cli.1.gz /usr/share/man/man1/norv-share-server.1.gz \
    /usr/share/bash-completion/completions/norv-share-cli; do
    check "contains $file" grep -qx "$file" "$work/contents"
done
check "nothing outside /usr" test -z "$(grep -v '^/usr' "$work/contents" | grep -vx '/')"

dpkg-deb -x "$deb" "$work/root"
for program in norv-share norv-share-cli norv-share-server; do
    check "$program stripped" grep -q 'stripped' <(file "$work/root/usr/bin/$program" | grep -v 'not stripped')
done
check "packaged norv-share-cli --help runs" grep -q '^Commands:' \
    <(NORV_SHARE_DATA_DIR=$work/data ASAN_OPTIONS=detect_leaks=0 "$work/root/usr/bin/norv-share-cli" --help)

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
declare -A named=()
IFS=',' read -ra alternatives <<<"$depends"
for item in "${alternatives[@]}"; do
    for choice in ${item//|/ }; do
        [[ $choice =~ ^[a-z0-9][a-z0-9.+-]+(:[a-z0-9]+)?$ ]] && named[${choice%%:*}]=1
    done
done

# Every shared library the programs link directly (as dpkg-shlibdeps reads them), located as the loader
# would, and the package owning it (merged-/usr systems register some under /lib).
owner_of() {
    local path candidate
    path=$(realpath "$1")
    for candidate in "$1" "$path" "${path#/usr}"; do
        dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1 | grep . && return 0
    done
    return 1
}
needed_packages=()
for program in norv-share norv-share-cli norv-share-server; do
    binary=$work/root/usr/bin/$program
    ldd "$binary" >"$work/ldd"
    while read -r soname; do
        # "soname => /path (address)", or the loader itself as "/path/soname (address)".
        library=$(awk -v so="$soname" '($1 == so && $3 ~ /^\//) {print $3} (substr($1, 1, 1) == "/" && substr($1, length($1) - length(so)) == "/" so) {print $1}' "$work/ldd" | head -n1)
        check "$program finds $soname" test -n "$library"
        [ -n "$library" ] || continue
        if owner=$(owner_of "$library"); then needed_packages+=("$owner"); else check "$library has a package" false; fi
    done < <(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
mapfile -t needed_packages < <(printf '%s\n' "${needed_packages[@]}" | sort -u)
check "libraries resolved to packages" test "${#needed_packages[@]}" -ge 8
for package in "${needed_packages[@]}"; do
    check "Depends names $package" test -n "${named[$package]:-}"
done
for package in libqt6core6 libqt6quick6 libsqlite3-0 libsodium23 libqt6keychain1 libcpp-httplib0.11 libc6 \
    qml6-module-qtquick-controls qml6-module-qtquick-dialogs xdg-utils; do
    check "Depends names $package" test -n "${named[$package]:-}"
done
# Versions come from the libraries' symbol files, not from a hand-kept list.
check "versioned library dependencies" grep -qE 'libc6 \(>= [0-9]' <<<"$depends"
check "no development packages" test -z "$(tr ',' '\n' <<<"$depends" | grep -E -- '-dev\b' || true)"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
