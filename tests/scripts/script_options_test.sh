#!/usr/bin/env bash
# Every script a user may type (those in scripts/ and bench/*.sh) answers
# -h and --help with its usage and exit code 0, and refuses an option it
# does not take with its usage and exit code 2, naming the option; either
# way it does nothing else: nothing is installed, configured, built or run,
# and no file changes. The scripts run from a copy of the tree, with stand-ins
# for the programs they would start (each notes that it was called).
#   script_options_test.sh SOURCE_DIR
set -uo pipefail
SRC=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

tree="$work/tree"
mkdir -p "$tree/bench/core" "$tree/res" "$work/cwd" "$work/home" "$work/bin"
cp -r "$SRC/scripts" "$tree/"
cp "$SRC"/bench/*.sh "$tree/bench/"
touch "$tree/bench/core/field_bench.cpp"
calls="$work/calls"
for p in apt-get apt sudo dpkg-query cmake ninja ctest make Xvfb wine64 x86_64-w64-mingw32-g++-posix \
         clang clang++ nvcc ffmpeg; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$p" "$calls" >"$work/bin/$p"
  chmod +x "$work/bin/$p"
done

# What a run may have touched: the tree, the working folder, the home folder.
state() { find "$tree" "$work/cwd" "$work/home" -printf '%p %s %T@ %m\n' | sort; }

# The words of an otherwise valid call, for the scripts that need some.
valid_words() {
  case "$1" in
    scripts/bench) echo "field_bench" ;;
    scripts/deps) echo "clang" ;;
    scripts/farm-job) echo "scene.json 0..4 out/f%04d.png" ;;
    scripts/sanitize) echo "asan" ;;
    scripts/with_display) echo "true" ;;
    scripts/gen_descriptions.py) echo "tables.md --heading Tables --name Ovolume" ;;
    scripts/gen_scene_reference.py) echo "--host nbxhost --plugin plugin.so" ;;
  esac
}

# run SCRIPT WORDS...: runs it as a user would, with the interpreter its
# first line names; sets status, out and err.
run() {
  local script=$1 interpreter
  shift
  interpreter=$(head -n1 "$tree/$script" | sed -e 's|^#! *||' -e 's|^/usr/bin/env ||' -e 's|^.*/||')
  rm -f "$calls"
  (cd "$work/cwd" && env -u DISPLAY PATH="$work/bin:$PATH" HOME="$work/home" NBX_BUILD_DIR="$work/build" \
     NBX_DEMO_DIR="$work/demo" "$interpreter" "$tree/$script" "$@" >"$work/out" 2>"$work/err" </dev/null)
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# expect WHAT STATUS: the run ended so and did nothing else.
expect() {
  local what=$1 expected=$2
  [ "$status" -eq "$expected" ] || fail "$what: exit code $status, not $expected; $err"
  [ ! -s "$calls" ] || fail "$what: started $(tr '\n' ';' <"$calls")"
  if [ "$(state)" != "$before" ]; then
    fail "$what: files changed: $(diff <(echo "$before") <(state) | head -n4 | tr '\n' ' ')"
    before=$(state)  # the next runs are judged on their own
  fi
  [ ! -e "$work/build" ] && [ ! -e "$work/demo" ] || fail "$what: made a build or demo folder"
}

scripts=()
for f in "$tree"/scripts/* "$tree"/bench/*.sh; do
  [ -f "$f" ] && head -c2 "$f" | grep -q '^#!' && scripts+=("${f#"$tree"/}")
done
[ ${#scripts[@]} -ge 12 ] || fail "found only ${#scripts[@]} scripts: ${scripts[*]}"

before=$(state)
for s in "${scripts[@]}"; do
  read -r -a words <<<"$(valid_words "$s")"
  usage_line=""
  for asked in --help -h; do
    run "$s" "$asked"
    expect "$s $asked" 0
    [ -n "$out" ] || fail "$s $asked: no usage on standard output"
    [ -z "$usage_line" ] && usage_line=$(head -n1 <<<"$out")
  done
  run "$s" --frobnicate "${words[@]}"
  expect "$s --frobnicate ${words[*]}" 2
  grep -qF -- "--frobnicate" <<<"$err" || fail "$s --frobnicate: the refusal does not name it: $err"
  grep -qF -- "$usage_line" <<<"$err" || fail "$s --frobnicate: no usage with the refusal: $err"
done

# Help among a script's words is help, never a package, sanitizer or
# program named "--help"; a word a script does not take is refused before
# anything starts.
cases=(
  "0 scripts/deps clang --help"
  "0 scripts/sanitize asan -h"
  "0 scripts/bench field_bench --help"
  "2 scripts/sanitize msan"
  "2 scripts/sanitize asan tsan"
  "2 scripts/bench no_such_bench"
  "2 scripts/test extra"
  "2 scripts/with_display"
  "2 scripts/farm-job scene.json 0..4"
)
for c in "${cases[@]}"; do
  read -r expected script rest <<<"$c"
  read -r -a words <<<"${rest:-}"
  run "$script" "${words[@]}"
  expect "$script ${words[*]}" "$expected"
done

# A negative number is a word, not an option: a frame range of a shot with
# frames before 0 reaches the farm job (which then finds no build here).
run scripts/farm-job scene.json -2..3 out/f%04d.png
if grep -qF "is no option" <<<"$err"; then fail "farm-job -2..3: taken for an option: $err"; fi

[ "$failures" -eq 0 ] && echo "scripts: all ${#scripts[@]} answer --help and refuse unknown options, doing nothing else"
exit $((failures > 0))
