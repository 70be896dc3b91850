# One job: the files of one group, each scaled by tezmor in a folder of its
# own, with the record of what was scaled.
#   job.sh here BATCH GROUP STAGING PRIVATE [ROOM]   on the batch's own machine
#   job.sh there BATCH ROOM                   on a host, in its room
# GROUP (here) or ROOM (there) holds "settings" (shell assignments written
# by the batch, then the group's files) and, there, in/N/NAME, the file
# numbered N under its own name. Here, each
# file's folder is STAGING/a/<this job's room>/N; a record there says what
# was scaled, and the batch is told of it on STAGING/landing. There, each
# result goes back on standard output, framed:
#   tezmor-batch 1 BATCH / host H / version V / ratio HEX / room PATH, first
#   result N STATUS SIZE MTIME SAID_BYTES TIF_BYTES            then the bytes
#   trouble WHY                                                 the host's own
#   end
# A file whose tezmor fails for this machine's reasons (its status 3, no
# tezmor) ends the job with status 75, for its files to be tried elsewhere.
# shellcheck disable=SC2154 # tezmor, version, ratio, ratio_hex, seconds, memwait, meminfo,
# memory_limit and group_number come from the settings
where=$1 batch=$2
if [ "$where" = here ]; then
  group=$3 staging=$4 private=$5 room=${6:-}
  # shellcheck source=/dev/null
  . "$group/settings"
  # The batch's own pool makes the room and its files' folders first.
  made=$room
  [ -n "$room" ] || room=$(mktemp -d "$staging/a/h.$group_number.XXXXXX") || exit 75
else
  room=$3 group=$3
  # shellcheck source=/dev/null
  . ./settings
  # The host's own tezmor, its version as its what(1) string says, and
  # the host's name, for the records.
  meminfo=/proc/meminfo
  tezmor=$(command -v tezmor) || tezmor=""
  version=unknown
  if [ -n "$tezmor" ]; then
    version=$(grep -a -o -m 1 '@(#)tezmor [0-9][0-9.]*' "$tezmor" 2>/dev/null) || version=unknown
    version=${version#@(#)tezmor }
  fi
  # Read by the shell itself where the system shows them, as a process a
  # job costs more than its files do.
  host="" stat=""
  read -r host </proc/sys/kernel/hostname 2>/dev/null || host=$(uname -n 2>/dev/null) || host=unknown
  printf 'tezmor-batch 1 %s\nhost %s\nversion %s\nratio %s\nroom %s\n' "$batch" "$host" "$version" "$ratio_hex" "$room"
  # The job's process group, for the keeper to end when the batch is gone.
  if read -r stat </proc/$$/stat 2>/dev/null; then
    # shellcheck disable=SC2086 # the fields after the command's name: state, parent, group
    set -- ${stat##*) }
    printf '%s\n' "$3" >"$room/pgid"
  else
    perl -e 'print getpgrp(), "\n"' >"$room/pgid" 2>/dev/null
  fi
fi

# This machine's own trouble ends the job: a disk with less than 1 MiB
# free is a full one, whatever failed on it. Here a result that the job
# made but could not record goes first: no one would take it, and its room
# on the disk is the trouble line's and the file's next try's.
trouble() {
  why=$1 space=""
  [ "$where" != here ] || [ -z "${out:-}" ] || rm -f "$out/filtered.tif"
  df -Pk "$room" 2>/dev/null | { read -r _ && read -r _ _ _ space _ && [ "$space" -lt 1024 ]; } && why=disk
  if [ "$where" = here ]; then
    printf 'trouble %s\n' "$why" >"$room/trouble"
    echo "${room##*/}/trouble" 1<>"$staging/landing"
  else
    printf 'trouble %s\n' "$why"
    cd / && rm -rf "$room"
  fi
  exit 75
}

# True while an eighth of this machine's memory is available; the shell
# reads a byte at a time, so the reading stops at MemAvailable, the third
# line, and takes no process.
enough_memory() {
  total="" available=""
  while read -r key value _; do
    case $key in MemTotal:) total=$value ;; MemAvailable:) available=$value && break ;; esac
  done <"${meminfo:-/proc/meminfo}" 2>/dev/null
  [ -z "$total" ] || [ -z "$available" ] || [ $((available * 8)) -ge "$total" ]
}
# Waits for memory at most memwait seconds.
wait_for_memory() {
  ticks=$((memwait * 2))
  while ! enough_memory; do
    [ "$ticks" -gt 0 ] || return 1
    ticks=$((ticks - 1))
    sleep 0.5
  done
}

# Scales file NUMBER, INPUT, in its folder, and records what came of it.
scale() {
  number=$1 input=$2
  out=$room/$number
  wait_for_memory || trouble memory
  reason=""
  for _ in 1 2; do
    status=0
    if [ -n "$seconds" ]; then
      (cd "$out" && exec timeout --foreground -k 1 "$seconds" "$tezmor" "$input" "$ratio") \
        >"$out/said" 2>&1 </dev/null || status=$?
    else
      (cd "$out" && exec "$tezmor" "$input" "$ratio") >"$out/said" 2>&1 </dev/null || status=$?
    fi
    if [ -e "$out/memory" ]; then
      rm -f "$out/memory" "$out/filtered.tif"
      reason="stopped for memory: less than $memory_limit MiB of memory was free"
    elif [ -n "$seconds" ] && [ "$status" -eq 124 ]; then
      reason="timed out after $seconds s"
    else
      reason=""
      break
    fi
  done
  case $status in
    126 | 127) trouble notezmor ;;
    3) trouble write ;;
  esac
  [ -z "$reason" ] || printf '%s\n' "$reason" >"$out/said"
  [ -z "$reason" ] || status=reason
  [ "$status" != 0 ] || [ -f "$out/filtered.tif" ] || status=nofile
  if [ "$where" = here ]; then
    # The batch reads a record only once its last line, "end", is there,
    # and looks at the input itself when it lands the result.
    printf 'batch %s\ngroup %s\nfile %s\nhost :\nversion %s\nratio %s\ninput - -\nstatus %s\nran %s\nend\n' \
      "$batch" "$group_number" "$number" "$version" "$ratio_hex" "$status" "$input" >"$out/record" ||
      trouble disk
    echo "${room##*/}/$number" 1<>"$staging/landing"
  else
    # One look at tezmor's words, its result and the input as the host
    # received it (its own copy, in the room: what it is now is what was
    # scaled). The room goes when the job ends.
    tif=0
    if [ "$status" = 0 ]; then
      # shellcheck disable=SC2046 # sizes and times, plain numbers
      set -- $(stat -L -c '%s %Y' -- "$out/said" "$out/filtered.tif" "$input" 2>/dev/null)
      said=${1:-0} tif=${3:-0}
      [ $# -lt 4 ] || shift 2
    else
      # shellcheck disable=SC2046 # the same
      set -- $(stat -L -c '%s %Y' -- "$out/said" "$input" 2>/dev/null)
      said=${1:-0}
    fi
    printf 'result %s %s %s %s %s %s\n' "$number" "$status" "${3:--}" "${4:--}" "$said" "$tif"
    if [ "$status" = 0 ]; then cat -- "$out/said" "$out/filtered.tif"; else cat -- "$out/said"; fi
  fi
}

[ -n "$tezmor" ] || trouble notezmor
# Here the settings end with the group's files as pairs of a number and a
# path (set -- N PATH ...), and a file settled by an earlier try of the
# group is skipped; there, each file N is in/N/NAME. Every file's folder is
# made at once: a process per file costs more than a small file takes to
# scale.
if [ "$where" = here ]; then
  if [ -z "$made" ]; then
    folders="" count=0
    for item in "$@"; do
      count=$((count + 1))
      [ $((count % 2)) -eq 0 ] || folders="$folders $room/$item"
    done
    # shellcheck disable=SC2086 # the folders are plain names
    [ -z "$folders" ] || mkdir -- $folders || trouble disk
  fi
  while [ $# -ge 2 ]; do
    [ -e "$private/settled/$1" ] || scale "$1" "$2"
    shift 2
  done
else
  set --
  for dir in "$room"/in/*/; do
    [ -d "$dir" ] || continue
    number=${dir%/}
    set -- "$@" "$room/${number##*/}"
  done
  [ $# -eq 0 ] || mkdir -- "$@" || trouble disk
  for dir in "$room"/in/*/; do
    [ -d "$dir" ] || continue
    number=${dir%/}
    # The one name in the file's folder, whatever it is.
    for input in "$dir"* "$dir".[!.]* "$dir"..?*; do
      [ -e "$input" ] || [ -L "$input" ] && break
    done
    scale "${number##*/}" "$input"
  done
fi
if [ "$where" = there ]; then
  printf 'end\n'
  cd / && rm -rf "$room"
fi
exit 0
