#!/usr/bin/env bash
# A private PulseAudio server for the tests, never the user's one.
#   soundserver.sh start <dir> [owner-pid]
#                                start a server whose socket is <dir>/native
#   soundserver.sh stop <dir>    stop it and its keep-alive recorders
#   soundserver.sh kill <dir>    SIGKILL the server (simulates a crash)
# The server belongs to the owner, by default the process that ran "start"
# (a test, or ctest for the shared one): when the owner ends in any way, a
# failed check, a crash or a kill on timeout included, a watchdog takes the
# server and its keep-alive recorders down with it.
# Sinks: "tembrel_speakers" (default), "tembrel_headset"; microphone source
# "tembrel_mic", fed by whatever is played into the sink "tembrel_mic_feed".
set -euo pipefail

cmd=${1:?start|stop|kill}
dir=$(realpath -m "${2:?runtime directory}")

server_env() {
    export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PULSE_RUNTIME_PATH="$dir/run/pulse"
    export PULSE_STATE_PATH="$dir/state" XDG_CONFIG_HOME="$dir/config"
    export PULSE_CLIENTCONFIG="$dir/client.conf" PULSE_SERVER="unix:$dir/native"
}

stop_keepalive() {
    if [[ -f "$dir/keepalive.pids" ]]; then
        while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$dir/keepalive.pids"
        rm -f "$dir/keepalive.pids"
    fi
}

stop_watchdog() {
    if [[ -f "$dir/watchdog.pid" ]]; then
        kill "$(cat "$dir/watchdog.pid")" 2>/dev/null || true
        rm -f "$dir/watchdog.pid"
    fi
}

# Waits in a session of its own, so that a kill of the owner's process group
# does not take the watchdog along. It is given the process ids rather than
# reading them later: the owner's folder may already be gone by then.
start_watchdog() {
    local owner=$1
    shift
    setsid bash -c 'owner=$1; shift
        while kill -0 "$owner" 2>/dev/null; do sleep 0.2; done
        kill "$@" 2>/dev/null; sleep 1; kill -9 "$@" 2>/dev/null; exit 0' \
        watchdog "$owner" "$@" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watchdog.pid"
}

server_pid() {
    [[ -f "$dir/server.pid" ]] && cat "$dir/server.pid"
}

case "$cmd" in
start)
    owner=${3:-$PPID}
    stop_watchdog
    mkdir -p "$dir/home" "$dir/run/pulse" "$dir/state" "$dir/config/pulse"
    chmod 700 "$dir/run"
    server_env
    printf 'autospawn = no\n' >"$dir/client.conf"
    cp "$dir/client.conf" "$dir/config/pulse/client.conf"
    cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-cli-protocol-unix
load-module module-null-sink sink_name=tembrel_speakers rate=48000 sink_properties=device.description=Динамики
load-module module-null-sink sink_name=tembrel_headset rate=48000 sink_properties=device.description=Гарнитура
load-module module-null-sink sink_name=tembrel_mic_feed channels=1 rate=48000 sink_properties=device.description=Микрофонная_линия
load-module module-remap-source source_name=tembrel_mic master=tembrel_mic_feed.monitor channels=1 source_properties=device.description=Виртуальный_микрофон
set-default-sink tembrel_speakers
set-default-source tembrel_mic
PA
    rm -f "$dir/native"
    pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit --realtime=no \
        --high-priority=no --log-target=file:"$dir/server.log" -n -F "$dir/server.pa" \
        </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/server.pid"
    # Watched from the start: a server that never answers goes with its owner too.
    start_watchdog "$owner" "$(cat "$dir/server.pid")"
    for _ in $(seq 1 200); do
        if pactl info >/dev/null 2>&1; then break; fi
        sleep 0.05
    done
    pactl info >/dev/null
    # Idle null sinks stall a new capture for up to two seconds; a tiny
    # recorder kept open on every monitor keeps them running.
    : >"$dir/keepalive.pids"
    # TEMBREL_TEST_KEEPALIVE=0 leaves them out, as on a desktop.
    if [[ ${TEMBREL_TEST_KEEPALIVE:-1} != 0 ]]; then
        for source in tembrel_speakers.monitor tembrel_headset.monitor tembrel_mic_feed.monitor tembrel_mic; do
            parec --latency-msec=10 --device="$source" --client-name=keepalive >/dev/null 2>&1 </dev/null &
            echo $! >>"$dir/keepalive.pids"
        done
    fi
    stop_watchdog
    # shellcheck disable=SC2046 # one id per word
    start_watchdog "$owner" $(cat "$dir/server.pid" "$dir/keepalive.pids")
    echo "unix:$dir/native"
    ;;
stop)
    stop_watchdog
    stop_keepalive
    if pid=$(server_pid); then
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null || true
        rm -f "$dir/server.pid"
    fi
    ;;
kill)
    stop_keepalive
    if pid=$(server_pid); then
        kill -9 "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
        rm -f "$dir/server.pid"
    fi
    ;;
*)
    echo "unknown command: $cmd" >&2
    exit 2
    ;;
esac
