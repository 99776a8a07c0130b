#!/usr/bin/env bash
# A private pipewire-pulse server for the tests, never the user's one: its own
# session bus, pipewire, wireplumber and pipewire-pulse, every runtime, config
# and state folder inside <dir>. Same commands, sinks, microphone, keep-alive
# recorders and owner watchdog as soundserver.sh, so tests run unchanged
# against either server.
#   pipewireserver.sh start <dir> [owner-pid] | stop <dir> | kill <dir>
# server.pid names pipewire-pulse (what clients talk to), daemons.pids the
# bus, pipewire and wireplumber behind it.
set -euo pipefail

cmd=${1:?start|stop|kill}
dir=$(realpath -m "${2:?runtime directory}")

server_env() {
    export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PIPEWIRE_RUNTIME_DIR="$dir/run"
    export XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/data"
    export PULSE_RUNTIME_PATH="$dir/run/pulse" PULSE_CLIENTCONFIG="$dir/client.conf"
    export PULSE_SERVER="unix:$dir/native" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
    unset PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY
}

all_pids() {
    cat "$dir/keepalive.pids" "$dir/server.pid" "$dir/daemons.pids" 2>/dev/null | tac || true
}

stop_watchdog() {
    if [[ -f "$dir/watchdog.pid" ]]; then
        kill "$(cat "$dir/watchdog.pid")" 2>/dev/null || true
        rm -f "$dir/watchdog.pid"
    fi
}

# As in soundserver.sh: in a session of its own, given the ids up front.
start_watchdog() {
    local owner=$1
    shift
    setsid bash -c 'owner=$1; shift
        while kill -0 "$owner" 2>/dev/null; do sleep 0.2; done
        kill -CONT "$@" 2>/dev/null; kill "$@" 2>/dev/null; sleep 1; kill -9 "$@" 2>/dev/null; exit 0' \
        watchdog "$owner" "$@" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watchdog.pid"
}

stop_all() {
    local signal=$1 pid
    local -a pids
    mapfile -t pids < <(all_pids)
    # Newest first: recorders, pipewire-pulse, wireplumber, pipewire, the bus.
    # A frozen server would never see the signal.
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do kill "-$signal" "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null || true
    done
    rm -f "$dir/keepalive.pids" "$dir/server.pid" "$dir/daemons.pids"
}

wait_for() {
    for _ in $(seq 1 200); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.05
    done
    "$@" >/dev/null
}

# Loads a module unless what it makes (a sink or a source, named by $1 and
# listed as $2) is there already: on a loaded machine pipewire-pulse may
# refuse a load ("Not supported") while the graph is still settling.
listed() {
    local listing
    listing=$(pactl list short "$2" 2>/dev/null) || return 1
    grep -q "^[0-9]*[[:space:]]$1[[:space:]]" <<<"$listing"
}

load_module() {
    local name=$1 kind=$2
    shift 2
    for _ in $(seq 1 40); do
        if listed "$name" "$kind"; then return 0; fi
        pactl load-module "$@" >/dev/null 2>&1 || sleep 0.25
    done
    listed "$name" "$kind"
}

case "$cmd" in
start)
    owner=${3:-$PPID}
    stop_watchdog
    # A server left in this folder (a start repeated) would hold its sockets.
    stop_all TERM
    mkdir -p "$dir/home" "$dir/run/pulse" "$dir/state" "$dir/data" \
        "$dir/config/pipewire/pipewire-pulse.conf.d" "$dir/config/pulse" \
        "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
    chmod 700 "$dir/run"
    server_env
    printf 'autospawn = no\n' >"$dir/client.conf"
    cp "$dir/client.conf" "$dir/config/pulse/client.conf"
    cat >"$dir/config/pipewire/pipewire-pulse.conf.d/50-socket.conf" <<CONF
pulse.properties = { server.address = [ "unix:$dir/native" ] }
CONF
    # A graph cycle of 21 ms at the least (the daemon's own default): with the
    # 5 ms cycles that 10 ms clients would otherwise bring, a loaded test
    # machine misses cycles, and every tone has holes before anyone records it.
    mkdir -p "$dir/config/pipewire/pipewire.conf.d"
    printf 'context.properties = {\n    default.clock.min-quantum = 1024\n}\n' \
        >"$dir/config/pipewire/pipewire.conf.d/50-quantum.conf"
    # The machine's own cards and cameras stay out of the tests' server.
    cat >"$dir/config/wireplumber/main.lua.d/60-tests.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
LUA
    printf 'bluez_monitor.enabled = false\n' >"$dir/config/wireplumber/bluetooth.lua.d/60-tests.lua"
    rm -f "$dir/native" "$dir/bus" "$dir/run/pipewire-0"
    : >"$dir/daemons.pids"
    : >"$dir/keepalive.pids"
    trap 'stop_all TERM; stop_watchdog' ERR
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" \
        </dev/null >"$dir/dbus.log" 2>&1 &
    echo $! >>"$dir/daemons.pids"
    start_watchdog "$owner" $!
    wait_for test -S "$dir/bus"
    pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
    echo $! >>"$dir/daemons.pids"
    wait_for test -S "$dir/run/pipewire-0"
    wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
    echo $! >>"$dir/daemons.pids"
    pipewire-pulse </dev/null >"$dir/pipewire-pulse.log" 2>&1 &
    echo $! >"$dir/server.pid"
    # Watched from the start: a server that never answers goes with its owner too.
    stop_watchdog
    # shellcheck disable=SC2046 # one id per word
    start_watchdog "$owner" $(cat "$dir/server.pid" "$dir/daemons.pids")
    wait_for pactl info
    load_module tembrel_speakers sinks module-null-sink sink_name=tembrel_speakers rate=48000 \
        sink_properties=device.description=Динамики
    load_module tembrel_headset sinks module-null-sink sink_name=tembrel_headset rate=48000 \
        sink_properties=device.description=Гарнитура
    load_module tembrel_mic_feed sinks module-null-sink sink_name=tembrel_mic_feed channels=1 \
        rate=48000 sink_properties=device.description=Микрофонная_линия
    load_module tembrel_mic sources module-remap-source source_name=tembrel_mic \
        master=tembrel_mic_feed.monitor channels=1 \
        source_properties=device.description=Виртуальный_микрофон
    wait_for sh -c 'pactl list short sources | grep -q "tembrel_mic\b"'
    pactl set-default-sink tembrel_speakers
    pactl set-default-source tembrel_mic
    wait_for sh -c 'pactl info | grep -q "Default Sink: tembrel_speakers" &&
        pactl info | grep -q "Default Source: tembrel_mic"'
    # The same tiny recorders as on PulseAudio keep every monitor running, in
    # the format of the graph, so that nothing resamples for them.
    if [[ ${TEMBREL_TEST_KEEPALIVE:-1} != 0 ]]; then
        for source in tembrel_speakers.monitor tembrel_headset.monitor tembrel_mic_feed.monitor tembrel_mic; do
            parec --latency-msec=10 --rate=48000 --channels=1 --format=float32le --device="$source" \
                --client-name=keepalive >/dev/null 2>&1 </dev/null &
            echo $! >>"$dir/keepalive.pids"
        done
    fi
    stop_watchdog
    # shellcheck disable=SC2046 # one id per word
    start_watchdog "$owner" $(cat "$dir/keepalive.pids" "$dir/server.pid" "$dir/daemons.pids")
    trap - ERR
    echo "unix:$dir/native"
    ;;
stop)
    stop_watchdog
    stop_all TERM
    ;;
kill)
    # A crash of the server: pipewire-pulse and the recorders go at once,
    # the daemons behind it with them (a restart starts them anew).
    stop_all KILL
    ;;
*)
    echo "unknown command: $cmd" >&2
    exit 2
    ;;
esac
