#!/bin/sh
# batch_faults_test.sh TEZMOR BATCH SAMPLE_IMAGE
# tezmor-batch under faults, over two ssh servers that this test starts on
# 127.0.0.1 (alpha and beta, as batch_hosts_test.sh does) and this machine:
# the batch killed, hosts killed, frozen, silent, with a full disk or a slow
# shell, its own files removed or turned into links, its output streams
# closed, Ctrl-C at its start, every host list form, dry runs. After each
# case, every result in the output folder is the one tezmor gives for its
# input, and nothing of the batch is left: in the output folder only results
# and the ledger, nothing in $TMPDIR, nothing in the hosts' homes but
# parallel's folder and an empty ~/.tezmor-batch, and no process whose command line or working
# directory is in this test's folder (the hosts' homes are in it), within the
# 10 s a killed batch has to end everything. Every batch is bounded by
# timeout. Exits 77 (skipped) when sshd cannot run here;
# TEZMOR_FAULT_CASES="case ..." runs only those cases.
# shellcheck disable=SC2015 # "A && B || fail": fail unless both hold
set -eu
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
tezmor=$(absolute "$1") batch=$(absolute "$2") sample=$(absolute "$3")
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tezmor-faults-test.XXXXXX")
# shellcheck disable=SC2034 # loopback_hosts.sh keeps it
servers=""
finish() {
  status=$?
  # The hosts' processes and mount go first, once there are hosts.
  ! command -v end_strays >/dev/null || (cd "$scratch" && end_strays && release_beta_home && stop_servers)
  rm -rf "$scratch"
  exit "$status"
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

cd "$scratch"
# shellcheck source=/dev/null # checked on its own
. "$here/loopback_hosts.sh"
start_server alpha
start_server beta
export PARALLEL_SSH="ssh -F $scratch/ssh_config.all" TEZMOR="$tezmor" TMPDIR="$scratch/tmp"
mkdir tmp
user=$(id -un)

# Inputs: six pictures of different sizes, so that a result passed off as
# another file's shows; a truncated PNG; a text file.
mkdir in ref made
for i in 1 2 3 4 5 6; do
  (cd made && "$tezmor" "$sample" "0.$((i + 2))" >/dev/null && mv filtered.tif "../in/p$i.tif")
done
head -c 6000 "$sample" >in/cut.png
echo "not an image" >in/notes.txt
cp in/p1.tif p1.before  # what a ledger linked to p1.tif must leave it
# ref/STEM.tif: what tezmor gives for in/STEM.* at 1.5, the ratio of every
# batch here; the inputs it refuses have none.
for input in in/*; do
  stem=${input##*/}
  (cd made && "$tezmor" "../$input" 1.5 >/dev/null 2>&1 && mv filtered.tif "../ref/${stem%.*}.tif") || true
done
[ "$(find ref -name '*.tif' | wc -l)" -eq 6 ] || fail "the references: $(ls ref)"
# tezmor's own line for a file it refuses, as the user names it.
reason_of() { "$tezmor" "$1" 1.5 2>&1 | tail -n 1; }

# A tezmor for the hosts and this machine that notes each file it is given
# in "started" ($0 says where it runs) and waits for as many seconds as
# "delay" says before scaling it. The real tool's what(1) line is copied
# into it, so that its version reads as the real one's.
cat >slow <<EOF
#!/bin/sh
# $(tezmor_what)
[ \$# -lt 2 ] || { echo "\$0 \$1" >>"$scratch/started"; sleep "\$(cat "$scratch/delay")"; }
exec "$tezmor" "\$@"
EOF
chmod +x slow
: >started
echo 1 >delay
# hosts_run TEZMOR [HOST...]: the hosts (both by default) run that tezmor.
hosts_run() {
  program=$1
  shift
  [ $# -gt 0 ] || set -- alpha beta
  for host in "$@"; do ln -sf "$program" "$host/bin/tezmor"; done
}
# wait_for_starts COUNT [PATTERN]: until the slow tezmor has started that
# many files (whose line in "started" matches PATTERN: a host's bin, or the
# inputs' names here).
wait_for_starts() {
  for _ in $(seq 300); do
    [ "$(grep -c "${2:-}" started || true)" -lt "$1" ] || return 0
    sleep 0.1
  done
  fail "the slow tezmor did not start $1 files ${2:+($2)}"
}

# run_batch NAME ARGS...: the batch, with NAME.out and NAME.err; sets status.
run_batch() {
  label=$1
  shift
  status=0
  timeout -k 5 60 "$batch" "$@" </dev/null >"$label.out" 2>"$label.err" || status=$?
}
# start_batch NAME ARGS...: the batch in the background, in a process group
# of its own, as a terminal's foreground job is; sets runner (the timeout
# around it) and leader (the batch itself, and its group). wait_batch waits
# for it and sets status.
start_batch() {
  label=$1
  shift
  timeout -k 5 60 setsid "$batch" "$@" </dev/null >"$label.out" 2>"$label.err" &
  runner=$! leader=""
  for _ in $(seq 100); do
    leader=$(ps -o pid= --ppid "$runner" | tr -d ' ')
    [ -z "$leader" ] || return 0
    sleep 0.02
  done
  fail "the batch did not start"
}
wait_batch() {
  status=0
  wait "$runner" 2>/dev/null || status=$?  # not the shell's word on a killed job
}

# check_results OUT: every result in OUT is tezmor's own for its input; sets
# landed to their number.
check_results() {
  landed=0
  for result in "$1"/*; do
    [ -e "$result" ] || continue
    base=${result##*/}
    [ -f "ref/${base%.tif}.tif" ] || fail "$result landed, but tezmor gives no result for its input"
    cmp -s "$result" "ref/${base%.tif}.tif" || fail "$result is not tezmor's result of its input"
    landed=$((landed + 1))
  done
}
# lines_of NAME: NAME.err, for messages.
lines_of() { sed 's/^/  | /' "$1.err"; }

# What of the batch is left, one line each: in OUT anything but its results
# and the ledger (and the user's own KEEP); anything in $TMPDIR; anything in
# the hosts' homes but parallel's folder and an empty ~/.tezmor-batch (and
# what the test put there); any process whose command line or working
# directory is in the test's folder, but this test's own shells and servers.
checked_hosts="alpha beta"
strays() {
  [ ! -d "$1" ] || find "$1" -mindepth 1 -maxdepth 1 ! -name "${2-}" \
    ! \( -type f \( -name '[!.]*.tif' -o -name .tezmor-batch.ledger \) \)
  find "$TMPDIR" -mindepth 1 -maxdepth 1
  for host in $checked_hosts; do
    find "$host/home" -mindepth 1 -maxdepth 2 ! -path '*/.parallel' ! -path '*/.parallel/*' ! -name .tezmor-batch \
      ! -name .bashrc ! -name filler
  done
  stray_processes
}
stray_processes() {
  # shellcheck disable=SC2016,SC2046 # perl's variables; one word per pid
  perl -e '
    my ($scratch, @servers) = @ARGV;
    my %own = map { $_ => 1 } @servers;
    for (my $pid = $$; $pid > 1;) {  # this process and the shells above it
      $own{$pid} = 1;
      open(my $stat, "<", "/proc/$pid/stat") or last;
      $pid = (split(" ", <$stat> =~ s/.*\)//sr))[1];
    }
    opendir(my $proc, "/proc") or die "/proc: $!\n";
    for my $pid (sort { $a <=> $b } grep { /^\d+$/ && !$own{$_} } readdir $proc) {
      my $cwd = readlink("/proc/$pid/cwd") // next;
      open(my $in, "<", "/proc/$pid/cmdline") or next;
      my $command = do { local $/; <$in> } // "";
      next if $command eq "";
      $command =~ tr/\0/ /;
      $command =~ s/\s+/ /g;
      print "process $pid: ", substr($command, 0, 160), " (in $cwd)\n"
        if index($command, $scratch) >= 0 || $cwd eq $scratch || index($cwd, "$scratch/") == 0;
    }
  ' "$scratch" $(cat ./*/sshd.pid ./*/listener.pid 2>/dev/null)
}
# nothing_left OUT [KEEP]: fails unless nothing of the batch is left within
# 10 s.
nothing_left() {
  for _ in $(seq 100); do
    [ -n "$(strays "$@")" ] || return 0
    sleep 0.1
  done
  fail "left after the batch: $(strays "$@")"
}
# end_strays: a failed case's leftovers, ended and removed, so that the next
# case starts clean.
end_strays() {
  # shellcheck disable=SC2046 # one word per pid
  set -- $(stray_processes | sed -n 's/^process \([0-9]*\):.*/\1/p')
  [ $# -eq 0 ] || { kill -CONT "$@" 2>/dev/null || true; kill -KILL "$@" 2>/dev/null || true; }
  rm -rf alpha/home/.tezmor-batch beta/home/.tezmor-batch "${TMPDIR:?}"/* "$TMPDIR"/.[!.]*
}
release_beta_home() {
  ! mountpoint -q beta/home || umount beta/home || umount -l beta/home
  ! mountpoint -q small 2>/dev/null || umount small || umount -l small
}
# reset_hosts: both hosts up, with the real tezmor and an instant shell.
reset_hosts() {
  end_strays
  release_beta_home
  for host in alpha beta; do
    kill -0 "$(cat "$host/sshd.pid")" 2>/dev/null || restart_server "$host"
    ln -sf "$tezmor" "$host/bin/tezmor"
    set_shell_start "$host" 0
  done
  : >started
  echo 1 >delay
  checked_hosts="alpha beta"
}
# has_line NAME FILE REASON: NAME.err has the line for FILE with that
# reason, with or without a host.
has_line() {
  awk -v start="tezmor-batch: $2: " -v reason="$3" '
    index($0, start) == 1 { rest = substr($0, length(start) + 1); sub(/^host [^:]*: /, "", rest); found = found || rest == reason }
    END { exit !found }' "$1.err"
}

# ---- The cases --------------------------------------------------------------

# SIGKILL of the batch alone in the middle of a batch over the hosts: what
# it started ends with it. Then the same files again, in another order and
# each running out of time: nothing that the dead batch left lands as
# another file's result.
case_killed() {
  hosts_run "$scratch/slow"
  echo 5 >delay  # more work left than the 10 s in which it must end
  start_batch killed -S 1/alpha,1/beta 1.5 killed in/p[1-6].tif
  wait_for_starts 2
  kill -KILL "$leader"
  wait_batch
  nothing_left killed
  check_results killed
  hosts_run "$tezmor"
  run_batch rerun -t 0.001 -S 1/alpha,1/beta 1.5 killed in/p6.tif in/p5.tif in/p4.tif in/p3.tif in/p2.tif in/p1.tif
  check_results killed
  [ "$status" -eq 1 ] || fail "status $status when every file ran out of time: $(lines_of rerun)"
  for input in in/p[1-6].tif; do
    stem=${input##*/}
    [ -f "killed/${stem%.*}.tif" ] || has_line rerun "$input" "timed out after 0.001 s" ||
      fail "$input has neither a result nor its line: $(lines_of rerun)"
  done
  nothing_left killed
}

# SIGKILL of the batch's process group, with files here and on the hosts;
# the same command then does the rest.
case_killed_group() {
  hosts_run "$scratch/slow"
  echo 5 >delay
  export TEZMOR="$scratch/slow"
  start_batch group -S 1/alpha,1/beta,1/: 1.5 group in/p[1-6].tif
  wait_for_starts 3
  kill -KILL -"$leader"
  wait_batch
  nothing_left group
  check_results group
  hosts_run "$tezmor"
  export TEZMOR="$tezmor"
  run_batch resumed -S 1/alpha,1/beta,1/: 1.5 group in/p[1-6].tif
  check_results group
  [ "$status" -eq 0 ] || fail "status $status: $(lines_of resumed)"
  [ "$landed" -eq 6 ] || fail "$landed results of 6"
  nothing_left group
}

# SIGKILL of a batch on this machine alone, whose own pool runs each job in
# a process group of its own, out of reach of a signal to the batch's: the
# jobs end with it all the same, and the same command lands every result.
case_killed_here() {
  echo 30 >delay  # a job that outlived the batch would still be there when it is looked for
  export TEZMOR="$scratch/slow"
  start_batch here -j 2 1.5 here in/p[1-6].tif
  wait_for_starts 2
  kill -KILL "$leader"
  wait_batch
  nothing_left here
  check_results here
  export TEZMOR="$tezmor"
  run_batch here_again 1.5 here in/p[1-6].tif
  [ "$status" -eq 0 ] || fail "status $status after a batch killed here: $(lines_of here_again)"
  check_results here
  [ "$landed" -eq 6 ] || fail "$landed results of 6"
  nothing_left here
}

# A host killed in the middle of a batch: its files are done on the other
# host. Once it is back, the next batch there sweeps what the lost one left.
case_host_killed() {
  hosts_run "$scratch/slow" beta
  start_batch lost -S 1/alpha,1/beta 1.5 lost in/p[1-6].tif
  wait_for_starts 1 /beta/
  signal_host KILL beta
  wait_batch
  check_results lost
  [ "$status" -eq 0 ] || fail "status $status after beta was lost: $(lines_of lost)"
  grep -Eq '^tezmor-batch: host beta: the connection failed or was lost \([0-9]+ files?\)(: .*)?$' lost.err ||
    fail "no line names beta as lost: $(lines_of lost)"
  [ "$landed" -eq 6 ] || fail "$landed results of 6"
  checked_hosts=alpha
  nothing_left lost
  checked_hosts="alpha beta"
  restart_server beta
  hosts_run "$tezmor" beta
  run_batch swept -S 1/beta 1.5 swept in/p1.tif
  check_results swept
  [ "$status" -eq 0 ] || fail "status $status on beta once back: $(lines_of swept)"
  nothing_left swept
}

# A host frozen in the middle of a batch (its server and sessions stopped),
# then killed, then back, where the same command does the rest: a truncated
# PNG among the files gets its own reason each time, never another file's
# result.
case_frozen() {
  hosts_run "$scratch/slow" beta
  start_batch frozen -S 1/alpha,1/beta 1.5 frozen in/p[1-4].tif in/cut.png
  wait_for_starts 1 /beta/
  signal_host STOP beta
  sleep 3
  signal_host KILL beta
  wait_batch
  first=$status
  check_results frozen
  checked_hosts=alpha
  nothing_left frozen
  checked_hosts="alpha beta"
  restart_server beta
  hosts_run "$tezmor" beta
  run_batch thawed -S 1/beta 1.5 frozen in/p[1-4].tif in/cut.png
  check_results frozen
  [ "$landed" -eq 4 ] || fail "$landed results of 4"
  nothing_left frozen
  [ "$first" -eq 1 ] || fail "status $first after beta froze: $(lines_of frozen)"
  [ "$status" -eq 1 ] || fail "status $status once beta was back: $(lines_of thawed)"
  for name in frozen thawed; do
    has_line "$name" in/cut.png "$(reason_of in/cut.png)" || fail "no line for the truncated PNG: $(lines_of "$name")"
  done
}

# A host that takes connections and never answers: the batch is done on the
# other host, in about the 10 s given to a host to answer, and names the
# silent one. SIGTERM ends a batch that waits on it within 5 s.
case_silent() {
  [ -s gamma/port ] || start_silent_host gamma
  began=$(date +%s)
  run_batch silent -S 1/alpha,1/gamma 1.5 silent in/p[1-4].tif
  took=$(($(date +%s) - began))
  check_results silent
  [ "$status" -eq 0 ] || fail "status $status after $took s: $(lines_of silent)"
  [ "$took" -le 40 ] || fail "the batch took $took s"
  grep -Eq '^tezmor-batch: host gamma: it did not answer( \([1-9][0-9]* files?\))?(: .*)?$' silent.err ||
    fail "no line names gamma as silent: $(lines_of silent)"
  [ "$landed" -eq 4 ] || fail "$landed results of 4"
  nothing_left silent
  hosts_run "$scratch/slow" alpha
  start_batch ended -S 1/alpha,1/gamma 1.5 ended in/p[1-4].tif
  sleep 1
  kill -TERM "$leader"
  for _ in $(seq 50); do
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.1
  done
  ! kill -0 "$runner" 2>/dev/null || fail "the batch still runs 5 s after SIGTERM"
  wait_batch
  check_results ended
  [ "$status" -eq 143 ] || fail "status $status after SIGTERM: $(lines_of ended)"
  grep -Eq '^tezmor-batch: interrupted with [0-9]+ of 4 files done; the same command again does the rest$' ended.err ||
    fail "no interrupted line: $(lines_of ended)"
  nothing_left ended
}

# A host whose disk is full (a small file system of its own as its home,
# filled): its files are done on the other host, and its line says why.
case_full_disk() {
  if [ "$(id -u)" -ne 0 ] || ! mount -t tmpfs -o size=1m tmpfs beta/home 2>/dev/null; then
    echo "SKIP: full_disk: no file system can be mounted here (it takes root)"
    return 0
  fi
  dd if=/dev/zero of=beta/home/filler bs=4k 2>/dev/null || true
  run_batch full -S 1/alpha,1/beta 1.5 full in/p[1-4].tif
  check_results full
  [ "$status" -eq 0 ] || fail "status $status with beta's disk full: $(lines_of full)"
  grep -Eq '^tezmor-batch: host beta: its disk is full \([0-9]+ files?\)(: .*)?$' full.err ||
    fail "no line says that beta's disk is full: $(lines_of full)"
  [ "$landed" -eq 4 ] || fail "$landed results of 4"
  nothing_left full
}

# This machine's disk full: the output folder a small file system of its
# own, with room for one of two results but not for both. Their first tries,
# at once, may both fail for want of room; each second try runs alone, so
# that one result lands, right, and the other file's line says why.
case_full_here() {
  mkdir -p small big
  "$tezmor" "$sample" 4 >/dev/null && mv filtered.tif big/a.tif && cp big/a.tif big/b.tif
  (cd made && "$tezmor" ../big/a.tif 1.5 >/dev/null && mv filtered.tif ../big.ref)
  size=$(stat -c %s big.ref)
  if [ "$(id -u)" -ne 0 ] || ! mount -t tmpfs -o size=$((size * 3 / 2 + 65536)) tmpfs small 2>/dev/null; then
    echo "SKIP: full_here: no file system can be mounted here (it takes root)"
    return 0
  fi
  echo 0.3 >delay  # both first tries write at the same time
  export TEZMOR="$scratch/slow"
  run_batch full_here -j 2 1.5 small big/a.tif big/b.tif
  export TEZMOR="$tezmor"
  [ "$status" -eq 1 ] || fail "status $status with this machine's disk full: $(lines_of full_here)"
  landed=0
  for result in small/*.tif; do
    [ -e "$result" ] || continue
    cmp -s "$result" big.ref || fail "$result is not tezmor's result of its input"
    landed=$((landed + 1))
  done
  [ "$landed" -eq 1 ] || fail "$landed results landed where one fits: $(lines_of full_here)"
  grep -Eq '^tezmor-batch: this machine: (its disk is full|filtered.tif could not be written there) \([0-9]+ files?\)$' \
    full_here.err || fail "no line says that this machine's disk is full: $(lines_of full_here)"
  nothing_left small
  # A disk filled by something else while tezmor writes, so full that the
  # job's own trouble line has no room: the line still says why.
  cat >filling <<EOF
#!/bin/sh
[ \$# -lt 2 ] || { dd if=/dev/zero of=filler bs=64k 2>/dev/null; echo "filtered.tif could not be written"; exit 3; }
exec "$tezmor" "\$@"
EOF
  chmod +x filling
  rm -f small/*.tif
  export TEZMOR="$scratch/filling"
  run_batch filled 1.5 small big/a.tif
  export TEZMOR="$tezmor"
  [ "$status" -eq 1 ] || fail "status $status with this machine's disk filled: $(lines_of filled)"
  grep -qx 'tezmor-batch: this machine: its disk is full (1 file)' filled.err ||
    fail "no line says that this machine's disk is full: $(lines_of filled)"
  nothing_left small
  umount small
}

# Hosts whose shell takes 0.15 s to start: the batch is as right as ever,
# and a file refused there is named with tezmor's own line, its path as
# given.
case_slow_shell() {
  set_shell_start alpha 0.15
  set_shell_start beta 0.15
  run_batch slowshell -S 2/alpha,2/beta 1.5 slowshell in/p[1-6].tif in/notes.txt
  check_results slowshell
  [ "$status" -eq 1 ] || fail "status $status: $(lines_of slowshell)"
  [ "$(wc -l <slowshell.err)" -eq 1 ] && has_line slowshell in/notes.txt "$(reason_of in/notes.txt)" ||
    fail "not the one line for the text file: $(lines_of slowshell)"
  [ "$landed" -eq 6 ] || fail "$landed results of 6"
  nothing_left slowshell
}

# The batch's files in OUT_DIR removed while it runs, as `rm -f
# out/.tezmor-batch.*` does: a second batch is still kept out, and the first
# lands all its results.
case_lock_removed() {
  export TEZMOR="$scratch/slow"
  start_batch first -j 2 1.5 locked in/p[1-6].tif
  wait_for_starts 1 'in/p[0-9]'  # a file runs, so the batch holds OUT_DIR for 3 s more
  rm -f locked/.tezmor-batch.* 2>/dev/null || true
  export TEZMOR="$tezmor"
  run_batch second 0.5 locked in/p[1-6].tif
  [ "$status" -eq 2 ] && [ "$(cat second.err)" = 'tezmor-batch: another batch is writing in "locked"' ] ||
    fail "the second batch, status $status: $(lines_of second)"
  wait_batch
  check_results locked
  [ "$status" -eq 0 ] || fail "the first batch, status $status: $(lines_of first)"
  [ "$landed" -eq 6 ] || fail "$landed results of 6"
  nothing_left locked
}

# The batch's own names already taken in OUT_DIR: a ledger that is a link
# (to an input) or a folder is refused and left as it is; a folder of the
# user's named like the batch's is kept.
case_own_names() {
  mkdir linked foldered photos
  ln -s "$scratch/in/p1.tif" linked/.tezmor-batch.ledger
  mkdir foldered/.tezmor-batch.ledger photos/.tezmor-batch.photos
  echo mine >foldered/.tezmor-batch.ledger/kept
  echo mine >photos/.tezmor-batch.photos/kept
  for out in linked foldered; do
    run_batch "$out" 1.5 "$out" in/p2.tif
    [ "$status" -eq 2 ] && [ "$(wc -l <"$out.err")" -eq 1 ] ||
      fail "status $status with the ledger's name taken in $out: $(lines_of "$out")"
    [ "$(ls -A "$out")" = .tezmor-batch.ledger ] || fail "the batch made $(ls -A "$out") in $out"
    nothing_left "$out" .tezmor-batch.ledger
  done
  [ -L linked/.tezmor-batch.ledger ] && cmp -s in/p1.tif p1.before || fail "the linked ledger's input was written"
  [ "$(cat foldered/.tezmor-batch.ledger/kept)" = mine ] || fail "the folder in the ledger's place was changed"
  run_batch photos 1.5 photos in/p2.tif
  [ "$status" -eq 0 ] || fail "status $status: $(lines_of photos)"
  [ "$(cat photos/.tezmor-batch.photos/kept)" = mine ] || fail "the user's folder .tezmor-batch.photos was removed"
  check_results photos
  [ "$landed" -eq 1 ] || fail "$landed results of 1"
  nothing_left photos .tezmor-batch.photos
}

# Standard error closed, then both streams, then both into a pipe closed
# after the first line (the resumed batch's line on the files it skips,
# before the lines on those that fail): the same status and results each
# time, nothing left.
case_closed_streams() {
  set -- -S 1/alpha,1/beta,: 1.5 closed in/p1.tif in/p2.tif in/notes.txt in/missing.png
  status=0
  timeout -k 5 60 "$batch" "$@" </dev/null >/dev/null 2>&- || status=$?
  check_results closed
  [ "$status" -eq 1 ] || fail "status $status with standard error closed"
  status=0
  timeout -k 5 60 "$batch" "$@" </dev/null >&- 2>&- || status=$?
  check_results closed
  [ "$status" -eq 1 ] || fail "status $status with both streams closed"
  {
    piped=0
    timeout -k 5 60 "$batch" "$@" </dev/null 2>&1 || piped=$?
    echo "$piped" >piped.status
  } | head -n 1 >piped.head
  check_results closed
  [ "$landed" -eq 2 ] || fail "$landed results of 2"
  [ "$(cat piped.status)" -eq 1 ] || fail "status $(cat piped.status) into a pipe closed after a line"
  grep -q '^tezmor-batch: ' piped.head || fail "not a line of the batch: $(cat piped.head)"
  nothing_left closed
}

# Ctrl-C (SIGINT to the batch's process group) 0.05 and 0.2 s after it
# starts: the interrupted line, and nothing left.
case_early_interrupt() {
  hosts_run "$scratch/slow"
  for delay in 0.05 0.2; do
    start_batch "early$delay" -S 1/alpha,1/beta 1.5 "early$delay" in/p[1-6].tif
    sleep "$delay"
    kill -INT -"$leader"
    wait_batch
    check_results "early$delay"
    [ "$status" -eq 130 ] || fail "status $status after Ctrl-C at $delay s: $(lines_of "early$delay")"
    grep -Eq '^tezmor-batch: interrupted with [0-9]+ of 6 files done; the same command again does the rest$' \
      "early$delay.err" ||
      fail "no interrupted line after Ctrl-C at $delay s: $(lines_of "early$delay")"
    nothing_left "early$delay"
  done
}

# Every form of host list entry that GNU parallel takes, over alpha: by the
# ssh of PARALLEL_SSH, or by an ssh command of the entry's own.
case_host_forms() {
  port=$(awk '/^Port/ { print $2 }' alpha/sshd_config)
  reach=$PARALLEL_SSH i=0
  while read -r ssh form; do
    i=$((i + 1))
    if [ "$ssh" = own ]; then unset PARALLEL_SSH; else export PARALLEL_SSH="$reach"; fi
    run_batch "form$i" -S "$form" 1.5 "form$i" in/p1.tif in/p2.tif
    check_results "form$i"
    [ "$status" -eq 0 ] && [ ! -s "form$i.err" ] || fail "-S '$form', status $status: $(lines_of "form$i")"
    [ "$landed" -eq 2 ] || fail "-S '$form': $landed results of 2"
    nothing_left "form$i"
  done <<EOF
parallel_ssh 2/alpha
parallel_ssh $user@alpha
parallel_ssh :
parallel_ssh @group/alpha
own ssh -F $scratch/ssh_config.all alpha
own //usr/bin/ssh -F $scratch/ssh_config.all alpha
own 2//usr/bin/ssh -p $port -i $scratch/user_key -o UserKnownHostsFile=$scratch/known_hosts $user@127.0.0.1
EOF
}

# A dry run reads and prints, and does nothing else: it does not run a
# host's name as shell, and --dry-run after the files is a dry run too.
case_dry_runs() {
  run_batch dry -S "x\$(touch touched)" --dry-run 1.5 dry in/p1.tif
  [ ! -e touched ] || fail "a dry run ran the host's name as shell"
  [ ! -e dry ] || fail "a dry run made its output folder"
  nothing_left dry
  run_batch trailing 1.5 dry in/p1.tif --dry-run
  [ "$status" -eq 0 ] && grep -q 'p1' trailing.out || fail "status $status: $(cat trailing.out trailing.err)"
  [ ! -e dry ] || fail "--dry-run after the files ran the batch"
  nothing_left dry
}

# No slots at all is a usage error: status 2 and one line naming the fault.
case_no_slots() {
  run_batch none -j 0 1.5 none in/p1.tif
  [ "$status" -eq 2 ] && [ "$(wc -l <none.err)" -eq 1 ] && grep -q '^tezmor-batch: .*-j' none.err ||
    fail "-j 0, status $status: $(lines_of none)"
  run_batch none -S 0/alpha 1.5 none in/p1.tif
  [ "$status" -eq 2 ] && [ "$(wc -l <none.err)" -eq 1 ] && grep -q '^tezmor-batch: .*0/alpha' none.err ||
    fail "-S 0/alpha, status $status: $(lines_of none)"
  [ ! -e none ] || fail "the output folder was made"
  nothing_left none
}

failed=""
for fault in killed killed_group killed_here host_killed frozen silent full_disk full_here slow_shell lock_removed own_names \
  closed_streams early_interrupt host_forms dry_runs no_slots; do
  case " ${TEZMOR_FAULT_CASES:-$fault} " in *" $fault "*) ;; *) continue ;; esac
  began=$(date +%s)
  set +e
  (
    set -e
    "case_$fault"
  )
  result=$?
  set -e
  if [ "$result" -eq 0 ]; then echo "ok: $fault ($(($(date +%s) - began)) s)"; else failed="$failed $fault"; fi
  reset_hosts
done
[ -z "$failed" ] || fail "the cases$failed"
