#!/usr/bin/env bash
# cmake --install into a staging prefix: the three programs, desktop entry, icons, metainfo, manual pages
# and completion are where the desktop looks for them, both validators pass, and the staged programs run.
set -euo pipefail
build=$1 app_id=$2 scheme=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # description, command...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

stage=$work/prefix
cmake --install "$build" --prefix "$stage" >"$work/install.log"

share=$stage/share
for file in bin/norv-share bin/norv-share-cli bin/norv-share-server \
    "share/applications/$app_id.desktop" "share/metainfo/$app_id.metainfo.xml" \
    "share/icons/hicolor/32x32/apps/$app_id.png" "share/icons/hicolor/128x128/apps/$app_id.png" \
    "share/icons/hicolor/256x256/apps/$app_id.png" "share/icons/hicolor/scalable/apps/$app_id.svg" \
    share/man/man1/norv-share-cli.1.gz share/man/man1/norv-share-server.1.gz \
    share/bash-completion/completions/norv-share-cli; do
    check "installed $file" test -s "$stage/$file"
done
for program in norv-share norv-share-cli norv-share-server; do
    check "$program is executable" test -x "$stage/bin/$program"
done
# Only what the install rules name: no headers, static libraries or test programs.
check "nothing else installed" test -z "$(cd "$stage" && find . -type f \( -name '*.a' -o -name '*.h' -o -name '*_test' \))"

# Each icon has the size its folder names.
for size in 32 128 256; do
    check "icon ${size}px" grep -q "PNG image data, $size x $size" \
        <(file "$share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done

entry=$share/applications/$app_id.desktop
check "desktop-file-validate" desktop-file-validate "$entry"
check "appstreamcli validate" appstreamcli validate --no-net --explain "$share/metainfo/$app_id.metainfo.xml"
check "scheme handler declared" grep -qx "MimeType=x-scheme-handler/$scheme;.*application/octet-stream;" "$entry"
check "icon named after the app id" grep -qx "Icon=$app_id" "$entry"
check "metainfo launches the desktop entry" \
    grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$share/metainfo/$app_id.metainfo.xml"
check "metainfo has two screenshots" test "$(grep -cE '<screenshot( |>)' "$share/metainfo/$app_id.metainfo.xml")" -eq 2
check "metainfo has release notes" grep -q '<release version=' "$share/metainfo/$app_id.metainfo.xml"

# The installed app detects itself by this layout (host/scheme_registration): the entry beside bin/.
check "entry found from the program folder" test -f "$stage/bin/../share/applications/$app_id.desktop"

# The desktop's own database built from the staged entry maps the scheme to it.
cp -r "$share/applications" "$work/applications"
update-desktop-database "$work/applications"
check "mimeinfo.cache maps the scheme" grep -q "^x-scheme-handler/$scheme=$app_id.desktop;" "$work/applications/mimeinfo.cache"

# The staged programs run.
export NORV_SHARE_DATA_DIR=$work/data ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
check "staged norv-share-cli --help" grep -q '^Commands:' <("$stage/bin/norv-share-cli" --help)
check "staged norv-share-cli --version" grep -q . <("$stage/bin/norv-share-cli" --version)
check "staged norv-share-server --help" grep -q '^usage: norv-share-server' <("$stage/bin/norv-share-server" --help)

# Manual pages: from the programs' help, readable by man.
for program in norv-share-cli norv-share-server; do
    page=$share/man/man1/$program.1.gz
    check "$program.1 has NAME and a description" grep -q "^$program \\\\- " <(zcat "$page")
    check "$program.1 renders" grep -q -i 'SEE ALSO' <(MANWIDTH=100 man -l "$page" 2>/dev/null)
done
check "norv-share-cli.1 lists the commands" grep -q 'send' <(zcat "$share/man/man1/norv-share-cli.1.gz")

# Bash completion, with the staged program: commands, then a command's options, then files for send.
complete_words() { # words... (the last one is being completed)
    bash -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        _norv_share_cli
        printf "%s\n" "${COMPREPLY[@]}"' _ "$share/bash-completion/completions/norv-share-cli" "$@"
}
cd "$work"
touch report.pdf
check "completes commands" grep -qx send <(complete_words "$stage/bin/norv-share-cli" se)
check "completes a command's options" grep -qx -- --text <(complete_words "$stage/bin/norv-share-cli" send --te)
check "no completion for an option's value" test -z "$(complete_words "$stage/bin/norv-share-cli" send --title '')"
check "completes files for send" grep -qx report.pdf <(complete_words "$stage/bin/norv-share-cli" send rep)

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
