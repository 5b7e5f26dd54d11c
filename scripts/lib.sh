# Shared steps of the scripts in this directory; source it, do not run it.
#   root                      the repository's top directory
#   harrowlark_build NAME [TARGET...]
#                             configures build/NAME for the named configuration
#                             and builds the targets (all of them when none given)
#   free_port                 prints a loopback TCP port nothing listens on
#   harrowlark_wait_port PORT PID [SECONDS]
#                             waits for a listener, failing when PID ends first
#   harrowlark_step NAME      names the step a failure is reported in
#   docs_links_installed DIR  checks that the Markdown files under DIR link
#                             only to files under DIR
#
# Each name stands for one fixed set of options, so the scripts that share a
# build directory never reconfigure it back and forth:
#   normal          Release, the build a user or packager makes first; the
#                   tests, memcheck, the package and the demo use it
#   sanitize        RelWithDebInfo with AddressSanitizer and UBSan
#   fuzz            RelWithDebInfo, clang-19, the libFuzzer targets only
#   debug, release, relwithdebinfo, minsizerel
#                   that CMake build type and nothing else
# HARROWLARK_WERROR=ON in the environment makes warnings errors (scripts/test
# sets it); a user's run of a script leaves them warnings.
#
# A script that sources this file and fails (set -e) says so on standard
# error: the script, the line and command that failed, the step it was in
# (harrowlark_step NAME sets it and prints "== NAME"), and the last lines of
# each log named in harrowlark_logs (the programs it ran), so that a failure
# deep inside the test command never ends it without a word of why.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

harrowlark_current_step=
harrowlark_logs=()
harrowlark_step() {
  harrowlark_current_step=$1
  echo "== $1"
}
harrowlark_failed() {
  local rc=$1 line=$2 command=$3 log
  echo "${0##*/}: failed (exit $rc) at line $line: $command${harrowlark_current_step:+ (step: $harrowlark_current_step)}" >&2
  for log in "${harrowlark_logs[@]}"; do
    [[ -s $log ]] || continue
    echo "--- the last lines of ${log##*/}:" >&2
    tail -n 40 "$log" >&2
  done
}
# Functions and subshells report too (-E); the trap runs once, where the
# failure happened, before set -e ends the script.
set -E
trap 'harrowlark_failed $? $LINENO "$BASH_COMMAND"; trap - ERR' ERR

harrowlark_build() {
  local name=$1
  shift
  local opts=(-DHARROWLARK_WERROR="${HARROWLARK_WERROR:-OFF}")
  case $name in
    normal) opts+=(-DCMAKE_BUILD_TYPE=Release) ;;
    sanitize) opts+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARROWLARK_SANITIZE=ON) ;;
    fuzz) opts+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19
                 -DHARROWLARK_FUZZ=ON -DHARROWLARK_TESTS=OFF) ;;
    debug) opts+=(-DCMAKE_BUILD_TYPE=Debug) ;;
    release) opts+=(-DCMAKE_BUILD_TYPE=Release) ;;
    relwithdebinfo) opts+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    minsizerel) opts+=(-DCMAKE_BUILD_TYPE=MinSizeRel) ;;
    *) echo "unknown build configuration: $name" >&2; return 2 ;;
  esac
  # A compiler cache, where one is installed, makes the repeated builds cheap.
  if command -v ccache >/dev/null; then
    opts+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  local targets=()
  (($# == 0)) || targets=(--target "$@")
  cmake -S "$root" -B "$root/build/$name" "${opts[@]}" >/dev/null
  cmake --build "$root/build/$name" -j "$(nproc)" "${targets[@]}"
}

# harrowlark_wait_port PORT PID [SECONDS]: waits until something accepts on
# the loopback PORT; fails, saying which, when process PID ends first or
# SECONDS (30) pass.
harrowlark_wait_port() {
  local port=$1 pid=$2 i
  for ((i = 0; i < ${3:-30} * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "process $pid ended before it listened on port $port" >&2; return 1; }
    sleep 0.1
  done
  echo "nothing listens on port $port after ${3:-30} s" >&2
  return 1
}

free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  echo "no free loopback port found" >&2
  return 1
}

# docs_links_installed DIR: every relative link in the Markdown files under
# DIR (a package's documentation directory, unpacked) names a file that is
# there too, so the README a package installs leads nowhere empty.
docs_links_installed() {
  local dir=$1 md target missing=0
  while IFS= read -r md; do
    while IFS= read -r target; do
      target=${target%%#*}
      [[ -z $target || $target == *:* ]] && continue
      [[ -e "$(dirname "$md")/$target" ]] ||
        { echo "${md#"$dir"/} links to $target, which the package lacks" >&2; missing=1; }
    done < <(grep -oE '\]\([^)]+\)' "$md" | sed -E 's/^\]\(//; s/\)$//; s/ .*//')
  done < <(find "$dir" -name '*.md')
  return "$missing"
}
