#!/bin/sh
# A browser for tests: it records what it was asked to open in $NORV_TEST_BROWSER_LOG and, for the
# stand-in's login page, signs in with the e-mail address in $NORV_TEST_EMAIL and follows the redirect
# back to the app, as a person's browser would. The desktop tests and the journeys register it as $BROWSER
# and as the temporary home's http(s) handler.
printf 'open %s\n' "$1" >> "$NORV_TEST_BROWSER_LOG"
case "$1" in
  */login\?*) ;;
  *) exit 0 ;;
esac
origin=$(printf '%s' "$1" | sed -E 's#^(https?://[^/]+)/.*#\1#')
query=${1#*\?}
location=$(curl -s -o /dev/null -D - -H "Origin: $origin" --data "$query&email=$NORV_TEST_EMAIL" "$origin/login" \
  | sed -n 's/^[Ll]ocation: //p' | tr -d '\r')
printf 'callback %s\n' "$location" >> "$NORV_TEST_BROWSER_LOG"
exec xdg-open "$location"
