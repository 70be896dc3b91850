#!/bin/sh
# batch_hosts_test.sh TEZMOR BATCH_SCRIPT SAMPLE_IMAGE
# tezmor-batch over two ssh servers that this test starts on 127.0.0.1, each
# with its own port, host key, home and working directory, and this machine:
# the results are the bytes of a run on this machine alone, and nothing stays
# behind on the hosts, not even after Ctrl-C; a host without tezmor and a
# host killed in the middle of a batch cost only their own files, with a line
# naming the host, and the same command again completes the batch. Every batch is stopped after two
# minutes. Exits 77 (skipped) when sshd cannot run here.
set -eu
tezmor=$1 batch=$2 sample=$3
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tezmor-hosts-test.XXXXXX")
servers=""
finish() {
  for pid in $servers; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "FAIL: $*"
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}

cd "$scratch"
# shellcheck source=/dev/null # checked on its own
. "$here/loopback_hosts.sh"
start_server alpha
start_server beta
export PARALLEL_SSH="ssh -F $scratch/ssh_config.all"

# Inputs: the sample and smaller and larger copies of it, under odd names.
mkdir in
cp "$sample" "in/plain.png"
(mkdir made && cd made && "$tezmor" "$sample" 0.5 >/dev/null && mv filtered.tif "../in/it's \$HOME \\ *.tif" &&
  "$tezmor" "$sample" 1.3 >/dev/null && mv filtered.tif "../in/-dash ü.tif")
for i in 1 2 3 4 5; do cp "$sample" "in/copy $i.png"; done
echo "not an image" >in/notes.txt
set -- in/*

# The reference: this machine alone.
TEZMOR=$tezmor timeout -k 5 120 perl "$batch" 1.5 local "$@" 2>local.err && fail "the local batch passed a text file"
rm -f local/.tezmor-batch.*

# same_results DIR: the results in DIR are those of the local batch.
same_results() {
  # shellcheck disable=SC2012 # names without line ends, compared as text
  [ "$(cd "$1" && ls -A)" = "$(cd local && ls -A)" ] || fail "$1 holds $(cd "$1" && ls -A | tr '\n' ' ')"
  for result in local/*; do cmp "$result" "$1/${result#local/}" || fail "$1/${result#local/} differs"; done
}
# logins HOST: the logins that HOST's ssh server has accepted so far.
logins() { grep -c "Accepted publickey" "$1/log" || true; }
# left_on_hosts: what the jobs left in the hosts' homes (besides parallel's
# own folder).
left_on_hosts() { find alpha/home beta/home -mindepth 1 ! -path '*/.parallel' ! -path '*/.parallel/tmp'; }

# The README's command. Each host is reached over one shared connection,
# the batch's own: a login or two per host, not several per file.
alpha_before=$(logins alpha) beta_before=$(logins beta)
TEZMOR=$tezmor timeout -k 5 120 perl "$batch" -S 2/alpha,2/beta,: 1.5 spread "$@" 2>spread.err && fail "the spread batch passed a text file"
grep -q "notes.txt: .*is not in an image format that can be read" spread.err || fail "no line for the text file: $(cat spread.err)"
[ "$(wc -l <spread.err)" -eq 1 ] || fail "more than one line: $(cat spread.err)"
for name in alpha beta; do
  case $name in alpha) before=$alpha_before ;; *) before=$beta_before ;; esac
  count=$(($(logins "$name") - before))
  [ "$count" -ge 1 ] || fail "no job ran on $name"
  [ "$count" -le 3 ] || fail "$count logins on $name: the connection is not shared"
done
rm -f spread/.tezmor-batch.*
same_results spread
[ -z "$(left_on_hosts)" ] || fail "left on the hosts: $(left_on_hosts)"
[ -z "$(find home/.parallel/tmp -mindepth 1 -maxdepth 1 ! -name sshlogin)" ] || fail "left in ~/.parallel/tmp"
echo "A batch over alpha, beta and this machine gives the bytes of a local one."

# From here on the paths have "/./" in them, which rsync and parallel read as
# the mark of where the part of a path to copy begins.
set -- ./in/*

# A host without tezmor: its files go to the other host. The hosts come from
# a file this time.
rm "beta/bin/tezmor"
printf '1/alpha\n1/beta\n' >hosts
TEZMOR=$tezmor timeout -k 5 120 perl "$batch" --sshloginfile hosts 1.5 missing "$@" 2>missing.err &&
  fail "the batch passed a text file"
grep -q "^tezmor-batch: host beta: tezmor is not installed there ([1-9][0-9]* files\{0,1\})$" missing.err ||
  fail "no line names beta as the host without tezmor: $(cat missing.err)"
rm -f missing/.tezmor-batch.*
same_results missing
ln -s "$tezmor" "beta/bin/tezmor"
echo "A host without tezmor is named, and its files run on the other host."

# Ctrl-C in the middle of a batch on both hosts: nothing stays behind on
# them, and the same command again completes the batch.
printf '#!/bin/sh\nsleep 1\nexec "%s" "$@"\n' "$tezmor" >slow
chmod +x slow
for name in alpha beta; do ln -sf "$scratch/slow" "$name/bin/tezmor"; done
(
  set -m
  TEZMOR=$tezmor timeout -k 5 120 perl "$batch" -S 1/alpha,1/beta 1.5 interrupted "$@" 2>interrupted.err &
  runner=$!
  for _ in $(seq 100); do [ -z "$(find interrupted -name '*.tif' 2>/dev/null)" ] || break; sleep 0.1; done
  kill -INT -"$runner"
  status=0
  wait "$runner" || status=$?
  [ "$status" -eq 130 ] || fail "status $status after Ctrl-C: $(cat interrupted.err)"
)
[ -z "$(left_on_hosts)" ] || fail "left on the hosts after Ctrl-C: $(left_on_hosts)"
grep -q "^tezmor-batch: interrupted with [0-9]* of 9 files done" interrupted.err || fail "$(cat interrupted.err)"
for name in alpha beta; do ln -sf "$tezmor" "$name/bin/tezmor"; done
TEZMOR=$tezmor timeout -k 5 120 perl "$batch" -S 1/alpha,1/beta 1.5 interrupted "$@" 2>/dev/null &&
  fail "the resumed batch passed a text file"
rm -f interrupted/.tezmor-batch.*
same_results interrupted
echo "Ctrl-C leaves nothing on the hosts, and the same command again completes the batch."

# A file that runs out of time on a host, twice: its line names the host, and
# neither try leaves anything there.
printf '#!/bin/sh\nexec sleep 30\n' >sleepy
chmod +x sleepy
for name in alpha beta; do ln -sf "$scratch/sleepy" "$name/bin/tezmor"; done
TEZMOR=$tezmor timeout -k 5 120 perl "$batch" -t 1 -S 1/alpha,1/beta 1.5 late in/plain.png 2>late.err &&
  fail "a file passed that took too long"
[ "$(cat late.err)" = "tezmor-batch: in/plain.png: host alpha: timed out after 1 s" ] ||
  [ "$(cat late.err)" = "tezmor-batch: in/plain.png: host beta: timed out after 1 s" ] || fail "$(cat late.err)"
[ -z "$(left_on_hosts)" ] || fail "left on the hosts after a time-out: $(left_on_hosts)"
for name in alpha beta; do ln -sf "$tezmor" "$name/bin/tezmor"; done
echo "A file out of time on the hosts is named with its host, and leaves nothing there."

# A host lost in the middle of a batch: beta's tezmor waits until the test
# has killed the server and every session it has open.
printf '#!/bin/sh\n: >"%s/beta-started"\nsleep 3\nexec "%s" "$@"\n' "$scratch" "$tezmor" >beta/bin/tezmor.slow
chmod +x beta/bin/tezmor.slow
mv -f beta/bin/tezmor.slow beta/bin/tezmor
beta=$(cat beta/sshd.pid) beta_port=$(awk '/^Port/ { print $2 }' beta/sshd_config)
TEZMOR=$tezmor timeout -k 5 120 perl "$batch" -S 1/alpha,1/beta 1.5 lost "$@" 2>lost.err &
runner=$!
for _ in $(seq 100); do [ ! -e beta-started ] || break; sleep 0.1; done
[ -e beta-started ] || fail "no job started on beta"
# shellcheck disable=SC2046 # one word per process
kill $(ps -o pid= --ppid "$beta") "$beta"
servers=$(echo "$servers" | sed "s/ $beta//")
status=0
wait "$runner" || status=$?
[ "$status" -le 1 ] || fail "status $status: $(cat lost.err)"
grep -q "^tezmor-batch: host beta: the connection failed or was lost" lost.err ||
  fail "no line names beta as lost: $(cat lost.err)"
# Each file has its result or a line naming beta; the same command then does
# the rest, on alpha, and says how many it skipped.
for file in "$@"; do
  stem=${file##*/}
  stem=${stem%.*}
  [ "$file" = ./in/notes.txt ] || [ -f "lost/$stem.tif" ] || grep -q "^tezmor-batch: $file: host beta: " lost.err ||
    fail "$file has no result and no line naming beta: $(cat lost.err)"
done
done_before=$(find lost -name '*.tif' | wc -l)
# beta comes back, on its port, with what the lost jobs left in its home.
restart_server beta
grep -q "Port $beta_port" beta/ssh_config || fail "beta's port changed"
ln -sf "$tezmor" beta/bin/tezmor
TEZMOR=$tezmor timeout -k 5 120 perl "$batch" -S 1/alpha,1/beta 1.5 lost "$@" 2>resumed.err && fail "the resumed batch passed a text file"
grep -q "^tezmor-batch: $done_before of 9 files were done by an earlier run of this batch and are skipped$" resumed.err ||
  fail "the resumed batch does not say it skipped $done_before: $(cat resumed.err)"
rm -f lost/.tezmor-batch.*
same_results lost
[ -z "$(left_on_hosts)" ] || fail "left on the hosts after the lost host came back: $(left_on_hosts)"
echo "A host lost in the middle of a batch is named, and the same command again completes it and clears the host."

# Quotes, spaces and a line end in the output folder's and the working
# directory's names, over the hosts.
odd="wd 'q' \"x\"
y"
mkdir "$odd"
(cd "$odd" && TEZMOR=$tezmor timeout -k 5 120 perl "$batch" -S 1/alpha,1/beta 1.5 "o'ut \$x" ../in/plain.png \
  "../in/copy 1.png") 2>odd.err || fail "the batch into odd names failed: $(cat odd.err)"
for stem in plain "copy 1"; do cmp "local/$stem.tif" "$odd/o'ut \$x/$stem.tif" || fail "$stem differs"; done
[ -z "$(left_on_hosts)" ] || fail "left on the hosts: $(left_on_hosts)"
echo "Quotes and line ends in the folders' names work over the hosts."

# An ssh that is slow to carry files: the time limit is tezmor's own, so a
# file that takes longer to send than to scale does not run out of time.
cat >slow-ssh <<EOF
#!/bin/sh
case "\$*" in *"rsync --server"*) sleep 1.5 ;; esac
exec ssh -F "$scratch/ssh_config.all" "\$@"
EOF
chmod +x slow-ssh
PARALLEL_SSH=$scratch/slow-ssh TEZMOR=$tezmor timeout -k 5 120 perl "$batch" -t 1 -S 1/alpha,1/beta 1.5 slowly \
  in/plain.png "in/copy 2.png" 2>slowly.err || fail "slow transfers ran out of time: $(cat slowly.err)"
for stem in plain "copy 2"; do cmp "local/$stem.tif" "slowly/$stem.tif" || fail "$stem differs"; done
echo "The time limit bounds tezmor's run, not the transfers."

# A result lost on its way back from alpha is tried again and arrives.
cat >losing-ssh <<EOF
#!/bin/sh
case "\$*" in
  *alpha*"rsync --server --sender"*)
    [ -e "$scratch/lost-once" ] || { : >"$scratch/lost-once"; exit 255; } ;;
esac
exec ssh -F "$scratch/ssh_config.all" "\$@"
EOF
chmod +x losing-ssh
PARALLEL_SSH=$scratch/losing-ssh TEZMOR=$tezmor timeout -k 5 120 perl "$batch" -S 1/alpha 1.5 returned \
  in/plain.png 2>returned.err || fail "the lost result was not tried again: $(cat returned.err)"
[ -e lost-once ] || fail "no result was lost on the way"
cmp local/plain.tif returned/plain.tif || fail "the result tried again differs"
[ "$(cat returned.err)" = "tezmor-batch: host alpha: the connection failed or was lost (1 file)" ] ||
  fail "$(cat returned.err)"
echo "A result lost on the way back is tried again."

# A host that refuses every connection: its files go to the other one, and
# its line says what ssh said.
printf 'Host gamma\n  Port 1\n' | cat - ssh_config.all >ssh_config.gamma
PARALLEL_SSH="ssh -F $scratch/ssh_config.gamma" TEZMOR=$tezmor timeout -k 5 120 perl "$batch" -S 1/alpha,1/gamma 1.5 \
  refused in/plain.png "in/copy 3.png" "in/copy 4.png" 2>refused.err || fail "a refusing host failed the batch: $(cat refused.err)"
for stem in plain "copy 3" "copy 4"; do cmp "local/$stem.tif" "refused/$stem.tif" || fail "$stem differs"; done
grep -q "^tezmor-batch: host gamma: the connection failed or was lost ([1-3] files\{0,1\}): ssh: .*port 1: Connection refused" \
  refused.err || fail "no line says why gamma failed: $(cat refused.err)"
echo "A host that refuses connections is named with ssh's reason."
