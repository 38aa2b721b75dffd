# Shared by scripts/run and scripts/test: install what the build needs, then configure and build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev libsqlite3-dev
  zlib1g-dev libjpeg-dev libarchive-dev libssl-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  fonts-noto-cjk qt6-translations-l10n)
# Independent readers of the archives we write, a virtual display with an X client library
# and a window manager for the real-window tests, and a FUSE mirror that forwards locks as a
# network share does; scripts/test installs them, scripts/run not.
TEST_PACKAGES=(lhasa cabextract gcab xvfb libxcb1-dev openbox bindfs)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

configure_only() {
  local builddir="$1"; shift
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$ROOT")}" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$ROOT" -B "$builddir" -G Ninja "${launcher[@]}" "$@"
}

configure_and_build() {
  configure_only "$@"
  cmake --build "$1" -j "$(nproc)"
}
