#!/usr/bin/env bash
# A private pipewire-pulse server for the tests, never the user's one: its own
# session bus, pipewire, wireplumber and pipewire-pulse, every runtime, config
# and state folder inside <dir>. Same commands, sinks and microphone as
# soundserver.sh, so tests run unchanged against either server.
#   pipewireserver.sh start|stop|kill <dir>
set -euo pipefail

cmd=${1:?start|stop|kill}
dir=$(realpath -m "${2:?runtime directory}")
pids="$dir/pipewire.pids"

server_env() {
    export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" PIPEWIRE_RUNTIME_DIR="$dir/run"
    export XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/data"
    export PULSE_RUNTIME_PATH="$dir/run/pulse" PULSE_CLIENTCONFIG="$dir/client.conf"
    export PULSE_SERVER="unix:$dir/native" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
    unset PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY
}

stop_all() {
    local signal=$1
    [[ -f "$pids" ]] || return 0
    # Newest first: pipewire-pulse and wireplumber before the daemon and bus.
    tac "$pids" | while read -r pid; do kill "-$signal" "$pid" 2>/dev/null || true; done
    tac "$pids" | while read -r pid; do
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null || true
    done
    rm -f "$pids"
}

wait_for() {
    for _ in $(seq 1 200); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.05
    done
    "$@" >/dev/null
}

case "$cmd" in
start)
    mkdir -p "$dir/home" "$dir/run/pulse" "$dir/state" "$dir/data" \
        "$dir/config/pipewire/pipewire-pulse.conf.d" "$dir/config/pulse"
    chmod 700 "$dir/run"
    server_env
    printf 'autospawn = no\n' >"$dir/client.conf"
    cp "$dir/client.conf" "$dir/config/pulse/client.conf"
    cat >"$dir/config/pipewire/pipewire-pulse.conf.d/50-socket.conf" <<CONF
pulse.properties = { server.address = [ "unix:$dir/native" ] }
CONF
    rm -f "$dir/native" "$dir/bus"
    : >"$pids"
    trap 'stop_all TERM' ERR
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" \
        </dev/null >"$dir/dbus.log" 2>&1 &
    echo $! >>"$pids"
    wait_for test -S "$dir/bus"
    pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
    echo $! >>"$pids"
    wait_for test -S "$dir/run/pipewire-0"
    wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
    echo $! >>"$pids"
    pipewire-pulse </dev/null >"$dir/pipewire-pulse.log" 2>&1 &
    echo $! >>"$pids"
    wait_for pactl info
    pactl load-module module-null-sink sink_name=tembrel_speakers rate=48000 \
        sink_properties=device.description=Динамики >/dev/null
    pactl load-module module-null-sink sink_name=tembrel_headset rate=48000 \
        sink_properties=device.description=Гарнитура >/dev/null
    pactl load-module module-null-sink sink_name=tembrel_mic_feed channels=1 rate=48000 \
        sink_properties=device.description=Микрофонная_линия >/dev/null
    pactl load-module module-remap-source source_name=tembrel_mic master=tembrel_mic_feed.monitor \
        channels=1 source_properties=device.description=Виртуальный_микрофон >/dev/null
    wait_for sh -c 'pactl list short sources | grep -q "tembrel_mic\b"'
    pactl set-default-sink tembrel_speakers
    pactl set-default-source tembrel_mic
    wait_for sh -c 'pactl info | grep -q "Default Sink: tembrel_speakers" &&
        pactl info | grep -q "Default Source: tembrel_mic"'
    trap - ERR
    echo "unix:$dir/native"
    ;;
stop)
    stop_all TERM
    ;;
kill)
    stop_all KILL
    ;;
*)
    echo "unknown command: $cmd" >&2
    exit 2
    ;;
esac
