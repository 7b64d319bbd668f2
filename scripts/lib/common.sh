# Shared by the scripts in this folder: installs what is missing and builds.
# shellcheck shell=bash

PELLORA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Debian 12 packages needed to build, test and run Pellora.
PELLORA_BUILD_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
    libqt6test6 libsecret-1-dev libglib2.0-dev libgtest-dev libgmock-dev libsystemd-dev
    clang-14 libclang-rt-14-dev systemd clang-format-14 clang-tidy-14
)
PELLORA_RUNTIME_PACKAGES=(
    dbus-daemon dbus-bin gnome-keyring libsecret-tools polkitd xvfb xauth
    fonts-dejavu-core procps iproute2 util-linux systemd python3 passwd python3-dbus python3-gi
    at-spi2-core python3-pyatspi
)

# Building and checking the Debian package (scripts/package).
PELLORA_PACKAGE_PACKAGES=(dpkg-dev lintian file systemd)

# The settings pane and its tests for 32-bit x86, through Debian's multiarch (scripts/test-i386).
PELLORA_I386_PACKAGES=(
    g++-multilib qt6-base-dev:i386 qt6-tools-dev:i386 libgtest-dev:i386 file
)

pellora_missing_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    printf '%s\n' "${missing[@]}"
}

# Installs the given packages when any is missing (as root, or through sudo).
pellora_ensure_packages() {
    local missing
    mapfile -t missing < <(pellora_missing_packages "$@")
    if [ "${#missing[@]}" -eq 0 ] || [ -z "${missing[0]}" ]; then
        return 0
    fi
    echo "Installing Debian packages: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

# Lets apt install packages of ARCH beside the machine's own (multiarch).
pellora_ensure_architecture() {
    local arch="$1"
    if [ "$(dpkg --print-architecture)" = "$arch" ] ||
        dpkg --print-foreign-architectures | grep -qx "$arch"; then
        return 0
    fi
    echo "Adding the Debian architecture $arch"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture "$arch"
    "${sudo[@]}" apt-get update -qq
}

# pellora_build DIR [cmake options...]: configures and builds in DIR.
pellora_build() {
    local dir="$1"
    shift
    cmake -S "$PELLORA_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" --parallel "$(nproc)"
}

# Starts a private session bus and an unlocked gnome-keyring on it, exporting
# DBUS_SESSION_BUS_ADDRESS; pellora_stop_session stops both.
pellora_start_session() {
    PELLORA_SESSION_DIR="$(mktemp -d)"
    chmod 700 "$PELLORA_SESSION_DIR"
    export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$PELLORA_SESSION_DIR}"
    dbus-daemon --session --nofork --address="unix:path=$PELLORA_SESSION_DIR/bus" \
        </dev/null >/dev/null 2>&1 &
    PELLORA_BUS_PID=$!
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$PELLORA_SESSION_DIR/bus"
    local tries=0
    while [ ! -S "$PELLORA_SESSION_DIR/bus" ] && [ "$tries" -lt 100 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    (printf %s pellora-session | exec gnome-keyring-daemon --foreground --unlock \
        --components=secrets >/dev/null 2>&1) &
    PELLORA_KEYRING_PID=$!
    tries=0
    until dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q 'boolean true'; do
        sleep 0.05
        tries=$((tries + 1))
        if [ "$tries" -ge 200 ]; then
            echo "gnome-keyring did not come up" >&2
            break
        fi
    done
    return 0
}

pellora_stop_session() {
    if [ -n "${PELLORA_KEYRING_PID:-}" ]; then
        pkill -P "$PELLORA_KEYRING_PID" 2>/dev/null || true
        kill "$PELLORA_KEYRING_PID" 2>/dev/null || true
    fi
    if [ -n "${PELLORA_BUS_PID:-}" ]; then
        kill "$PELLORA_BUS_PID" 2>/dev/null || true
    fi
    wait 2>/dev/null || true
    if [ -n "${PELLORA_SESSION_DIR:-}" ]; then
        rm -rf "$PELLORA_SESSION_DIR"
    fi
    unset PELLORA_KEYRING_PID PELLORA_BUS_PID PELLORA_SESSION_DIR
}
