# Sourced by package-test.sh: the shipped programs are built as the
# distributions build network daemons, and still fully static. hardening-check
# (devscripts) judges full RELRO and immediate binding; its tests for PIE,
# the stack protector and fortified calls read what a dynamic loader sees
# (a PHDR header, undefined symbols), which a static program has not, and its
# control-flow test reads a mark that the linker gives only when every
# object has it, which Debian's static C library has not. Those are read
# from the program itself: its ELF type and flags, the compiler's record of
# each of its units (-frecord-gcc-switches; the C library's own units leave
# none), and its code. Fortified calls leave no trace that a stripped static
# program keeps: the build's flags set them.
#   check_hardening PROGRAM...   (calls fail for each protection missing)
check_hardening() {
  local program code report records flag
  for program in "$@"; do
    echo "== hardening $(basename "$program")"
    report=$(hardening-check "$program" 2>&1 || true)
    echo "$report"
    grep -q 'Read-only relocations: yes' <<<"$report" || fail "$program: no full RELRO"
    grep -q 'Immediate binding: yes' <<<"$report" || fail "$program: no immediate binding"
    readelf -hW "$program" | grep -q 'Type: *DYN' || fail "$program: not position-independent"
    readelf -dW "$program" | grep -q 'FLAGS_1.*PIE' || fail "$program: not a PIE"
    if readelf -lW "$program" | grep -q INTERP || readelf -dW "$program" | grep -q NEEDED; then
      fail "$program: not fully static"
    fi
    # Each distinct command line that compiled a unit of it, optimised and protected.
    records=$(readelf -p .GCC.command.line "$program" 2>/dev/null | grep 'GNU C' || true)
    [ -n "$records" ] || fail "$program: no record of how it was compiled"
    for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection=full ' -O[23s] '; do
      if grep -v -e "$flag" <<<"$records" | grep -q .; then fail "$program: a unit compiled without $flag"; fi
    done
    code=$(objdump -d --no-show-raw-insn -M intel "$program")
    # A large frame is touched page by page: sub rsp,0x1000, then or [rsp],0.
    grep -qE 'or +QWORD PTR \[rsp(\+0x[0-9a-f]+)?\],0x0' <<<"$code" || fail "$program: no stack-clash probes"
    # Every function the program's own code may reach indirectly begins with it.
    [ "$(grep -c endbr64 <<<"$code")" -gt 100 ] || fail "$program: no control-flow protection"
  done
  return 0
}

# The units' exposure by systemd's own judge (0 to 10; --threshold counts
# tenths), against the unit files as shipped, with what each directive
# leaves open shown.
#   check_exposure UNIT_FILE LIMIT_IN_TENTHS
check_exposure() {
  local unit=$1 limit=$2 report
  echo "== exposure $(basename "$unit"), at most $((limit / 10)).$((limit % 10))"
  report=$(cd "$(dirname "$unit")" && systemd-analyze security --offline=yes --threshold="$limit" "./$(basename "$unit")" 2>&1) ||
    fail "$unit: exposure above $((limit / 10)).$((limit % 10)): $(tail -1 <<<"$report")"
  grep -E '✗|Overall' <<<"$report" || true
  return 0
}
