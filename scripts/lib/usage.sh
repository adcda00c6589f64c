# Sourced by the scripts a user types (not run on its own): what --help
# prints and what a word a script does not take is refused with.
#
# A script's usage is its opening comment, from its second line to the line
# before `set -euo pipefail`, so the help says what the file says. Asked for
# help (-h or --help), a script prints its usage and exits 0 before it
# installs, builds or changes anything; an option it does not take is
# refused with the usage on standard error and exit code 2, as early.

# The calling script's usage, its comment marks taken off.
usage() { sed -n '2,/^set -euo pipefail/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }

# refuse_usage WHY: WHY and the usage on standard error, exit code 2.
refuse_usage() {
  echo "$1" >&2
  usage >&2
  exit 2
}

# take_no_options NAME WHAT ARGUMENT...: for a script whose words are names
# (packages, programs, a sanitizer) and no options. -h or --help among them
# prints the usage and exits 0; another word that starts with "-" is
# refused ("NAME: "-x" is no option of WHAT:"), but for a negative number
# ("-5", a frame range "-5..3"). Words after "--" belong to another program
# and are not looked at.
take_no_options() {
  local name=$1 what=$2 a
  shift 2
  for a in "$@"; do
    [ "$a" = "--" ] && break
    case "$a" in -h | --help) usage; exit 0 ;; esac
  done
  for a in "$@"; do
    [ "$a" = "--" ] && break
    case "$a" in -[0-9]*) ;; -*) refuse_usage "$name: \"$a\" is no option of $what:" ;; esac
  done
  return 0
}

# take_no_arguments NAME WHAT ARGUMENT...: for a script that takes no words
# at all (its settings are environment variables): help as above, and any
# word refused.
take_no_arguments() {
  local name=$1 what=$2
  shift 2
  take_no_options "$name" "$what" "$@"
  [ $# -eq 0 ] || refuse_usage "$name: \"$1\" is no option of $what:"
}
