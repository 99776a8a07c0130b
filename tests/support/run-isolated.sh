#!/usr/bin/env bash
# Runs one test with a home, settings, data and runtime folder of its own, so
# that no test can read or write the user's files or reach the user's sound
# server or session bus. PULSE_SERVER comes from the test's registration (the
# private server, or a socket that does not exist).
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/tembrel-test.XXXXXX")
mkdir -p "$root/home" "$root/config/pulse" "$root/data" "$root/run"
chmod 700 "$root/run"
printf 'autospawn = no\n' >"$root/config/pulse/client.conf"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data"
export XDG_RUNTIME_DIR="$root/run" XDG_MUSIC_DIR="$root/home/Music"
export PULSE_CLIENTCONFIG="$root/config/pulse/client.conf"
# No test reaches the user's session bus: an address where nothing listens.
# Tests that need a bus run under dbus-run-session, which replaces it.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$root/run/no-session-bus"
export TEMBREL_TEST_ROOT="$root"
# No test reaches the real update server; a test of the check unsets this.
export TB_DISABLE_UPDATE_CHECK=1
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# The program speaks Russian, its source language, to a Russian desktop and
# English to any other; the tests read it in Russian whatever the machine's
# language. The desktop's own LANGUAGE stays untouched: the sound server's
# tools, whose output the tests read, must keep speaking English. A test that
# checks the desktop's language sets TEMBREL_TEST_LANGUAGE to "" (none).
export TEMBREL_LANGUAGE="${TEMBREL_TEST_LANGUAGE-ru}"
"$@"
status=$?
rm -rf "$root"
exit $status
