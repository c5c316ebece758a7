# Shared by scripts/run, scripts/test and scripts/fuzz: installs what the build and the tests need, from
# Debian's packages and (for the browser tests) from package-lock.json, skipping what is already there.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What building orvex-sim, the plug-in and qx needs (scripts/run), then what the tests and benchmarks add.
RUN_PACKAGES=(cmake ninja-build g++ libboost-dev libssl-dev nlohmann-json3-dev libcli11-dev libsqlite3-dev)
BUILD_PACKAGES=("${RUN_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev)
TEST_PACKAGES=(binutils python3 python3-websockets chromium openssl)
# clang with its runtimes, libFuzzer's among them, for scripts/fuzz.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# Installs the Debian packages among "$@" that are missing.
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "missing Debian packages: ${missing[*]}; install them as root (apt-get install ${missing[*]})"
    sudo="sudo"
  fi
  echo "installing ${missing[*]}" >&2
  $sudo apt-get update -qq || die "apt-get update failed; check the network and try again"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
    || die "apt-get install ${missing[*]} failed"
}

# Node.js and npm for the browser tests: the machine's own if it has them, Debian's otherwise.
ensure_node() {
  command -v node >/dev/null && command -v npm >/dev/null && return 0
  ensure_packages nodejs npm
}

# The dashboard's test packages, exactly as package-lock.json pins them.
ensure_npm_packages() {
  local dir="$ROOT/peers/dashboard"
  [ -f "$dir/package-lock.json" ] || return 0
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) || die "npm ci in peers/dashboard failed"
  fi
}

# Configures and builds into "$1" with the extra CMake arguments that follow; "--target T1 T2 ..." at the
# end builds those targets alone.
build() {
  local dir="$1"; shift
  local configure=() target=()
  while [ $# -gt 0 ]; do
    if [ "$1" = "--target" ]; then shift; target=(--target "$@"); break; else configure+=("$1"); shift; fi
  done
  cmake -S "$ROOT" -B "$dir" -G Ninja "${configure[@]}" >/dev/null || die "cmake configure failed (see above)"
  cmake --build "$dir" "${target[@]}" || die "the build failed (see above)"
}
