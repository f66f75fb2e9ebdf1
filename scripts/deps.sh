# Debian 12 packages Dorvane builds, tests and runs with. Sourced by
# scripts/run and scripts/test.
DORVANE_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libcurl4-openssl-dev nlohmann-json3-dev libexpat1-dev libsodium-dev libfmt-dev
  libcpp-httplib-dev libqrencode-dev libssl-dev libsqlite3-dev
)
DORVANE_TEST_PACKAGES=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth openssl curl desktop-file-utils zbar-tools
  # scripts/screenshots: a window manager with a task bar, xprop
  icewm x11-utils
  g++-mingw-w64-x86-64-posix wine wine64 wixl fonts-wine
  # scripts/build-windows: Debian's source packages, libsodium's autogen.sh,
  # SQLite's amalgamation (tclsh),
  # the NSIS installer.
  dpkg-dev autoconf automake libtool nsis tcl
)
# scripts/fuzz: libFuzzer comes with clang's runtime libraries.
DORVANE_FUZZ_PACKAGES=(
  clang-14 libclang-rt-14-dev
)
DORVANE_RUN_PACKAGES=(
  fonts-noto-color-emoji fonts-dejavu-core xdg-utils
  # opened at the first request rather than linked
  libcurl4
)

# Installs whatever of the given packages is missing, through sudo when not
# root.
dorvane_install_missing() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

dorvane_jobs() {
  echo "${DORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}"
}

# The compiler cache (ccache's own folder, ~/.cache/ccache) holds the four
# build trees of scripts/test for a few clones: at least 20 GB of it.
# CCACHE_DISABLE=1 turns the cache off for a run; -DDORVANE_CCACHE=OFF for a
# build tree.
dorvane_ccache_setup() {
  command -v ccache >/dev/null || return 0
  local max
  max=$(ccache -k max_size 2>/dev/null || echo 0)
  case $max in
    *G) [ "${max%%.*}" -ge 20 ] 2>/dev/null && return 0 ;;
  esac
  ccache -M 20G >/dev/null 2>&1 || true
}
