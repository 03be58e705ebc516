# shellcheck shell=bash
# The test command's machinery, sourced by scripts/test after lib.sh: a table
# of stages (name -> command line), a pool that runs them in parallel, each
# in a child with a time limit and its own log, and the summary.
#   fq_stage NAME COMMAND...          a stage of the parallel pool, in start order
#   fq_stage_serial NAME COMMAND...   a stage run after the pool, alone
#   fq_stages_main "$@"               --list, --stage NAME (the child), or a run
# A stage passes with status 0 and is skipped with status 77. The stage's
# command may leave a one-line note for the summary (fq_stage_note in
# lib.sh); without one the note is its log's last closing count.

FQ_STAGE_LOGS="$FQ_REPO/build/test-logs"
fq_stage_names=()
fq_stage_serial_names=()
declare -A fq_stage_command=()

fq_stage() {
  local name="$1"
  shift
  fq_stage_names+=("$name")
  fq_stage_command[$name]="$(printf '%q ' "$@")"
}

fq_stage_serial() {
  fq_stage "$@"
  unset 'fq_stage_names[-1]'
  fq_stage_serial_names+=("$1")
}

# fq_stage_child NAME: runs one stage's command (a path in the repo and its
# arguments). A script that does not exist yet is a skip.
fq_stage_child() {
  local name="$1" cmd
  export FQ_STAGE="$name" FQ_STAGE_LOGS FQ_STAGE_NOTE="$FQ_STAGE_LOGS/$name.note"
  [[ -n "${fq_stage_command[$name]:-}" ]] || { echo "unknown stage: $name"; return 2; }
  eval "cmd=(${fq_stage_command[$name]})"
  if [[ ! -e "$FQ_REPO/${cmd[0]}" ]]; then
    fq_stage_note "${cmd[0]} does not exist yet"
    return 77
  fi
  [[ -x "$FQ_REPO/${cmd[0]}" ]] || { fq_stage_note "${cmd[0]} is not executable"; return 1; }
  echo "+ ${cmd[*]}"
  cd "$FQ_REPO" && "$FQ_REPO/${cmd[0]}" "${cmd[@]:1}"
}

fq_stages_main() {
  local self="$FQ_REPO/scripts/test" logs="$FQ_STAGE_LOGS" stage_timeout="${FQ_STAGE_TIMEOUT:-1500}"
  local all=("${fq_stage_names[@]}" "${fq_stage_serial_names[@]}") s rc

  if [[ "${1:-}" == --stage ]]; then
    set +e
    (set -e; fq_stage_child "$2")
    rc=$?
    exit "$rc"
  fi
  if [[ "${1:-}" == --list ]]; then
    printf '%s\n' "${all[@]}"
    exit 0
  fi

  local selected=("$@")
  for s in "${selected[@]}"; do
    [[ -n "${fq_stage_command[$s]:-}" ]] || fq_die "unknown stage $s (see --list)"
  done
  in_selection() {
    ((${#selected[@]} == 0)) && return 0
    local x
    for x in "${selected[@]}"; do [[ "$x" == "$1" ]] && return 0; done
    return 1
  }

  mkdir -p "$logs"
  rm -f "$logs"/*.log "$logs"/*.note "$logs"/*.status "$logs"/*.junit.xml

  # Each build runs its compiler in parallel already; a few stages at a time
  # keep a small machine busy without thrashing a big one.
  local cores max_jobs t0=$SECONDS
  cores="$(nproc)"
  max_jobs="${FQ_TEST_JOBS:-$(( cores < 4 ? 2 : cores / 2 ))}"
  ((max_jobs > 8)) && max_jobs=8
  fq_log "repo $FQ_REPO, $cores cores, up to $max_jobs stages at once, logs in build/test-logs/"

  # Runs one stage in a child process with a time limit and records its status.
  launch() {
    local name="$1"
    (
      start=$SECONDS
      set +e
      timeout -k 30 "$stage_timeout" "$self" --stage "$name" >"$logs/$name.log" 2>&1 </dev/null
      rc=$?
      set -e
      case "$rc" in
        0) result=PASS ;;
        77) result=SKIP ;;
        124|137) result=FAIL; echo "timed out after ${stage_timeout}s" >"$logs/$name.note" ;;
        *) result=FAIL ;;
      esac
      if [[ ! -s "$logs/$name.note" && "$result" != SKIP ]]; then
        # A script's own closing count (pytest, ctest or a plain line), if it printed one.
        grep -E '([0-9]+ (passed|failed))|tests passed' "$logs/$name.log" | tail -n1 | cut -c1-70 >"$logs/$name.note" || true
      fi
      [[ "$result" == FAIL && ! -s "$logs/$name.note" ]] && echo "exit status $rc" >"$logs/$name.note"
      printf '%s %s\n' "$result" "$((SECONDS - start))" >"$logs/$name.status"
      printf '[test %4ds] %-4s %-12s %s\n' "$((SECONDS - t0))" "$result" "$name" "$(cat "$logs/$name.note" 2>/dev/null)" >&2
    ) &
  }

  local running=0
  for s in "${fq_stage_names[@]}"; do
    in_selection "$s" || continue
    if ((running >= max_jobs)); then
      wait -n || true
      running=$((running - 1))
    fi
    launch "$s"
    running=$((running + 1))
  done
  wait || true
  for s in "${fq_stage_serial_names[@]}"; do
    in_selection "$s" || continue
    launch "$s"
    wait || true
  done

  # The summary.
  local passed=0 failed=0 skipped=0 failed_stages=() result secs
  for s in "${all[@]}"; do
    in_selection "$s" || continue
    [[ -f "$logs/$s.status" ]] || { echo "FAIL 0" >"$logs/$s.status"; echo "stage did not record a result" >"$logs/$s.note"; }
    read -r result secs <"$logs/$s.status"
    case "$result" in
      PASS) passed=$((passed + 1)) ;;
      SKIP) skipped=$((skipped + 1)) ;;
      *) failed=$((failed + 1)); failed_stages+=("$s") ;;
    esac
  done

  for s in "${failed_stages[@]}"; do
    echo
    echo "---- $s failed: last lines of build/test-logs/$s.log ----"
    tail -n 40 "$logs/$s.log"
  done

  echo
  echo "Summary ($((SECONDS - t0)) s, logs in build/test-logs/)"
  printf '  %-12s %-5s %6s  %s\n' stage result time note
  for s in "${all[@]}"; do
    in_selection "$s" || continue
    read -r result secs <"$logs/$s.status"
    printf '  %-12s %-5s %5ss  %s\n' "$s" "$result" "$secs" "$(cat "$logs/$s.note" 2>/dev/null)"
  done
  echo
  echo "$passed passed, $failed failed, $skipped skipped"
  ((failed == 0))
}
