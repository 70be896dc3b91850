#!/bin/sh
# batch_hosts_test.sh TEZMOR BATCH SAMPLE_IMAGE
# tezmor-batch over two ssh servers that this test starts on 127.0.0.1, each
# with its own port, host key, home and working directory, and this machine:
# the results are the bytes of a run on this machine alone, and nothing stays
# behind on the hosts or in $TMPDIR, not even after Ctrl-C; a host without
# tezmor or whose connection is lost costs only its own files, with a line
# naming the host; the same command again completes an interrupted batch.
# Every batch is stopped after two minutes. The batch under faults is in
# batch_faults_test.sh. Exits 77 (skipped) when sshd cannot run here.
set -eu
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
tezmor=$(absolute "$1") batch=$(absolute "$2") sample=$(absolute "$3")
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tezmor-hosts-test.XXXXXX")
# shellcheck disable=SC2034 # loopback_hosts.sh keeps it
servers=""
finish() {
  ! command -v stop_servers >/dev/null || (cd "$scratch" && stop_servers)
  rm -rf "$scratch"
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

cd "$scratch"
# shellcheck source=/dev/null # checked on its own
. "$here/loopback_hosts.sh"
start_server alpha
start_server beta
export PARALLEL_SSH="ssh -F $scratch/ssh_config.all" TMPDIR="$scratch/tmp"
mkdir tmp

# Inputs: the sample and smaller and larger copies of it, under odd names,
# one of them "r".
mkdir in
cp "$sample" "in/plain.png"
cp "$sample" in/r
(mkdir made && cd made && "$tezmor" "$sample" 0.5 >/dev/null && mv filtered.tif "../in/it's \$HOME \\ *.tif" &&
  "$tezmor" "$sample" 1.3 >/dev/null && mv filtered.tif "../in/-dash ü.tif")
for i in 1 2 3 4 5; do cp "$sample" "in/copy $i.png"; done
echo "not an image" >in/notes.txt
set -- in/*

# The reference: this machine alone.
TEZMOR=$tezmor timeout -k 5 120 "$batch" 1.5 local "$@" 2>local.err && fail "the local batch passed a text file"
rm -f local/.tezmor-batch.ledger

# same_results DIR: the results in DIR are those of the local batch.
same_results() {
  # shellcheck disable=SC2012 # names without line ends, compared as text
  [ "$(cd "$1" && ls -A)" = "$(cd local && ls -A)" ] || fail "$1 holds $(cd "$1" && ls -A | tr '\n' ' ')"
  for result in local/*; do cmp "$result" "$1/${result#local/}" || fail "$1/${result#local/} differs"; done
}
# logins HOST: the logins that HOST's ssh server has accepted so far.
logins() { grep -c "Accepted publickey" "$1/log" || true; }
# left_on_hosts: what the batch left in the hosts' homes (besides parallel's
# own folder, and its own, empty) and in $TMPDIR.
left_on_hosts() {
  find alpha/home beta/home -mindepth 1 ! -path '*/.parallel' ! -path '*/.parallel/tmp' ! -path '*/home/.tezmor-batch'
  find "$TMPDIR" -mindepth 1
}

# The README's command. Each host is reached over one shared connection,
# the batch's own: a login or two per host, not several per file.
alpha_before=$(logins alpha) beta_before=$(logins beta)
TEZMOR=$tezmor timeout -k 5 120 "$batch" -S 2/alpha,2/beta,: 1.5 spread "$@" 2>spread.err && fail "the spread batch passed a text file"
grep -q "notes.txt: .*is not in an image format that can be read" spread.err || fail "no line for the text file: $(cat spread.err)"
[ "$(wc -l <spread.err)" -eq 1 ] || fail "more than one line: $(cat spread.err)"
for name in alpha beta; do
  case $name in alpha) before=$alpha_before ;; *) before=$beta_before ;; esac
  count=$(($(logins "$name") - before))
  [ "$count" -ge 1 ] || fail "no job ran on $name"
  [ "$count" -le 3 ] || fail "$count logins on $name: the connection is not shared"
done
rm -f spread/.tezmor-batch.ledger
same_results spread
[ -z "$(left_on_hosts)" ] || fail "left on the hosts: $(left_on_hosts)"
[ -z "$(find home/.parallel/tmp -mindepth 1 -maxdepth 1 ! -name sshlogin)" ] || fail "left in ~/.parallel/tmp"
echo "A batch over alpha, beta and this machine gives the bytes of a local one."

# From here on the paths have "/./" in them, which GNU parallel reads, in the
# files it sends, as the mark of where the part of a path to copy begins.
set -- ./in/*

# A host without tezmor: its files go to the other host. The hosts come from
# a file this time.
rm "beta/bin/tezmor"
printf '1/alpha\n1/beta\n' >hosts
TEZMOR=$tezmor timeout -k 5 120 "$batch" --sshloginfile hosts 1.5 missing "$@" 2>missing.err &&
  fail "the batch passed a text file"
grep -Eq "^tezmor-batch: host beta: tezmor is not installed there( \([1-9][0-9]* files?\))?(: .*)?$" missing.err ||
  fail "no line names beta as the host without tezmor: $(cat missing.err)"
rm -f missing/.tezmor-batch.ledger
same_results missing
ln -s "$tezmor" "beta/bin/tezmor"
echo "A host without tezmor is named, and its files run on the other host."

# A host whose tezmor is another version, as its what(1) line says: its
# results land, and a line says that their bytes may differ.
printf '#!/bin/sh\n# @(#)tezmor 0.9.9\nexec "%s" "$@"\n' "$tezmor" >older-tezmor
chmod +x older-tezmor
ln -sf "$scratch/older-tezmor" beta/bin/tezmor
TEZMOR=$tezmor timeout -k 5 120 "$batch" -S 1/beta 1.5 older in/plain.png "in/copy 1.png" 2>older.err ||
  fail "the batch over an older tezmor failed: $(cat older.err)"
ours=$(tezmor_what)
[ "$(cat older.err)" = "tezmor-batch: host beta: its tezmor is 0.9.9, this machine's is ${ours#@(#)tezmor }; 2 results \
made there may differ in their bytes" ] || fail "no line says that beta's tezmor is another: $(cat older.err)"
for stem in plain "copy 1"; do cmp "local/$stem.tif" "older/$stem.tif" || fail "$stem differs"; done
ln -sf "$tezmor" beta/bin/tezmor
echo "A host with another tezmor is named with both versions."

# Ctrl-C in the middle of a batch on both hosts: nothing stays behind on
# them, and the same command again completes the batch.
# The stand-ins of tezmor on the hosts carry its what(1) line, so that its
# version reads as the real one's.
# shellcheck disable=SC2016 # the stand-in's own variables
printf '#!/bin/sh\n# %s\necho "$1" >>"%s/started"\nsleep 1\nexec "%s" "$@"\n' "$(tezmor_what)" "$scratch" "$tezmor" >slow
chmod +x slow
for name in alpha beta; do ln -sf "$scratch/slow" "$name/bin/tezmor"; done
: >started
(
  set -m
  TEZMOR=$tezmor timeout -k 5 120 "$batch" -S 1/alpha,1/beta 1.5 interrupted "$@" 2>interrupted.err &
  runner=$!
  # Ctrl-C once both hosts run files (timeout leads the batch's process group).
  for _ in $(seq 100); do [ "$(wc -l <started)" -lt 2 ] || break; sleep 0.1; done
  kill -INT -"$runner"
  status=0
  wait "$runner" || status=$?
  [ "$status" -eq 130 ] || fail "status $status after Ctrl-C: $(cat interrupted.err)"
)
[ -z "$(left_on_hosts)" ] || fail "left on the hosts after Ctrl-C: $(left_on_hosts)"
grep -q "^tezmor-batch: interrupted with [0-9]* of 10 files done" interrupted.err || fail "$(cat interrupted.err)"
for name in alpha beta; do ln -sf "$tezmor" "$name/bin/tezmor"; done
TEZMOR=$tezmor timeout -k 5 120 "$batch" -S 1/alpha,1/beta 1.5 interrupted "$@" 2>/dev/null &&
  fail "the resumed batch passed a text file"
rm -f interrupted/.tezmor-batch.ledger
same_results interrupted
echo "Ctrl-C leaves nothing on the hosts, and the same command again completes the batch."

# A file that runs out of time on a host, twice: its line names the host, and
# neither try leaves anything there.
printf '#!/bin/sh\n# %s\nexec sleep 30\n' "$(tezmor_what)" >sleepy
chmod +x sleepy
for name in alpha beta; do ln -sf "$scratch/sleepy" "$name/bin/tezmor"; done
TEZMOR=$tezmor timeout -k 5 120 "$batch" -t 1 -S 1/alpha,1/beta 1.5 late in/plain.png 2>late.err &&
  fail "a file passed that took too long"
[ "$(cat late.err)" = "tezmor-batch: in/plain.png: host alpha: timed out after 1 s" ] ||
  [ "$(cat late.err)" = "tezmor-batch: in/plain.png: host beta: timed out after 1 s" ] || fail "$(cat late.err)"
[ -z "$(left_on_hosts)" ] || fail "left on the hosts after a time-out: $(left_on_hosts)"
for name in alpha beta; do ln -sf "$tezmor" "$name/bin/tezmor"; done
echo "A file out of time on the hosts is named with its host, and leaves nothing there."

# Quotes, spaces and a line end in the output folder's and the working
# directory's names, over the hosts.
odd="wd 'q' \"x\"
y"
mkdir "$odd"
(cd "$odd" && TEZMOR=$tezmor timeout -k 5 120 "$batch" -S 1/alpha,1/beta 1.5 "o'ut \$x" ../in/plain.png \
  "../in/copy 1.png") 2>odd.err || fail "the batch into odd names failed: $(cat odd.err)"
for stem in plain "copy 1"; do cmp "local/$stem.tif" "$odd/o'ut \$x/$stem.tif" || fail "$stem differs"; done
[ -z "$(left_on_hosts)" ] || fail "left on the hosts: $(left_on_hosts)"
echo "Quotes and line ends in the folders' names work over the hosts."

# An ssh that takes 1.5 s over every command: the time limit is tezmor's
# own, so a file that takes longer to send than to scale does not run out of
# time.
cat >slow-ssh <<EOF
#!/bin/sh
sleep 1.5
exec ssh -F "$scratch/ssh_config.all" "\$@"
EOF
chmod +x slow-ssh
PARALLEL_SSH=$scratch/slow-ssh TEZMOR=$tezmor timeout -k 5 120 "$batch" -t 1 -S 1/alpha,1/beta 1.5 slowly \
  in/plain.png "in/copy 2.png" 2>slowly.err || fail "slow transfers ran out of time: $(cat slowly.err)"
for stem in plain "copy 2"; do cmp "local/$stem.tif" "slowly/$stem.tif" || fail "$stem differs"; done
echo "The time limit bounds tezmor's run, not the transfers."

# A connection lost once a result is made on the host, before it is back:
# the host's tezmor ends every session of its server, once. The file is
# tried again and arrives, and the host is named.
cat >losing <<EOF
#!/bin/sh
# $(tezmor_what)
"$tezmor" "\$@" || exit
[ ! -e "$scratch/lost-once" ] || exit 0
: >"$scratch/lost-once"
server=\$(cat "\${0%/bin/tezmor}/sshd.pid")
ps -e -o pid= -o ppid= -o comm= |
  awk -v server="\$server" '\$3 == "sshd" { up[\$1] = \$2 } END { for (p in up) if (up[p] == server || up[up[p]] == server) print p }' |
  xargs -r kill -KILL
EOF
chmod +x losing
for name in alpha beta; do ln -sf "$scratch/losing" "$name/bin/tezmor"; done
TEZMOR=$tezmor timeout -k 5 120 "$batch" -S 1/alpha,1/beta 1.5 returned in/plain.png 2>returned.err ||
  fail "the file whose result was lost was not tried again: $(cat returned.err)"
[ -e lost-once ] || fail "no connection was lost"
cmp local/plain.tif returned/plain.tif || fail "the result tried again differs"
{ grep -Eq '^tezmor-batch: host (alpha|beta): the connection failed or was lost \(1 file\)(: .*)?$' returned.err &&
  [ "$(wc -l <returned.err)" -eq 1 ]; } || fail "$(cat returned.err)"
for name in alpha beta; do ln -sf "$tezmor" "$name/bin/tezmor"; done
echo "A result lost on the way back is tried again."

# A host that refuses every connection: its files go to the other one, and
# its line says what ssh said.
printf 'Host gamma\n  Port 1\n' | cat - ssh_config.all >ssh_config.gamma
PARALLEL_SSH="ssh -F $scratch/ssh_config.gamma" TEZMOR=$tezmor timeout -k 5 120 "$batch" -S 1/alpha,1/gamma 1.5 \
  refused in/plain.png "in/copy 3.png" "in/copy 4.png" 2>refused.err || fail "a refusing host failed the batch: $(cat refused.err)"
for stem in plain "copy 3" "copy 4"; do cmp "local/$stem.tif" "refused/$stem.tif" || fail "$stem differs"; done
grep -q "^tezmor-batch: host gamma: the connection failed or was lost\( ([1-3] files\{0,1\})\)\{0,1\}: ssh: .*port 1: Connection refused" \
  refused.err || fail "no line says why gamma failed: $(cat refused.err)"
echo "A host that refuses connections is named with ssh's reason."
