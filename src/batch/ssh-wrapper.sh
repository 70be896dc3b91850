#!/bin/sh
# The batch's ssh command, as GNU parallel and the batch's keepers call it:
#   PRIVATE/ssh K SSH-ARGUMENTS...
# where PRIVATE/ssh is a link to this file in the batch's private folder and
# K the number of the login. It runs the login's own ssh command (the one
# its sshlogin names, the user's PARALLEL_SSH, or ssh: shell text, run as
# parallel runs it) with the options the batch adds for it (its
# shared connection, a connect timeout, keep-alives, no prompts).
#
# A job's session (PARALLEL_SEQ names a group of the batch) carries the
# whole group: the group's files that are not settled yet go to the host on
# standard input, as one archive, and the results come back on standard
# output into a fresh folder of the staging directory, one per try, never
# used before; the batch lands them from there once their records prove
# them. So a group costs one login, not one per file and step.
private=${0%/*}
login=$1
shift
command=$(cat "$private/login/$login/command")
if [ -n "${TEZMOR_BATCH_MASTER:-}" ]; then
  options=$(cat "$private/login/$login/master")
else
  options=$(cat "$private/login/$login/options")
fi
group=${PARALLEL_SEQ:-}
if [ -z "$group" ] || [ ! -d "$private/g/$group" ]; then
  eval "exec $command $options \"\$@\""
fi

try=$private/staging/a/r.$group.$$
mkdir "$try" || exit 74
printf '%s\n' "$login" >"$try/login"
members="settings job.sh"
for file in "$private/g/$group/in/"*; do
  number=${file##*/}
  [ -e "$private/settled/$number" ] || members="$members in/$number"
done
# Every file of the group is settled: nothing to send.
[ "$members" != "settings job.sh" ] || { rmdir "$try"; exit 0; }
{
  # shellcheck disable=SC2086 # the members are plain names
  tar -chf - -C "$private/g/$group" $members 2>>"$try/said" |
    eval "$command $options \"\$@\"" 2>>"$try/said"
  echo "$?" >"$try/ssh-status"
} | perl "$private/lib/receive.pl" "$try"
received=$?
sent=$(cat "$try/ssh-status" 2>/dev/null) || sent=255
echo "${try##*/}/ended" 1<>"$private/staging/landing"
# The receiver's status: 0 when the job told its end, 75 its host's trouble,
# 74 a result that could not be kept here, 1 a stream cut short, whose
# cause is ssh's when ssh failed.
case $received in
  0) exit "$sent" ;;
  1) [ "$sent" -eq 0 ] || exit "$sent" ;;
esac
exit "$received"
