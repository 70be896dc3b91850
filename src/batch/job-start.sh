# The command of every job, run by GNU parallel as `sh -c THIS tezmor-batch
# BATCH GROUP LIBRARY STAGING PRIVATE`, on this machine or on a host. Here
# it runs the group's files from where they are; on a host it makes a room
# of its own, never used before, under the batch's folder there (which the
# batch's keeper holds), unpacks the group that the batch's ssh command
# sends on standard input, and runs it there, its results going back on
# standard output (see job.sh).
if [ "$PARALLEL_SSHLOGIN" = : ]; then
  exec sh "$3/job.sh" here "$1" "$5/g/$2" "$4" "$5"
fi
umask 077
# A host's trouble, told in the results' stream: a disk with less than
# 1 MiB free is a full one.
trouble() {
  space=""
  df -Pk . 2>/dev/null | { read -r _ && read -r _ _ _ space _ && [ "$space" -lt 1024 ]; } && set -- disk
  printf 'tezmor-batch 1 %s\ntrouble %s\n' "$batch" "$1"
  exit 75
}
batch=$1
cd "$HOME/.tezmor-batch/$batch" 2>/dev/null || trouble gone
room=$(mktemp -d "$PWD/a.XXXXXX" 2>/dev/null) || trouble room
cd "$room" || trouble room
tar -xf - 2>/dev/null || trouble unpack
exec sh ./job.sh there "$batch" "$room"
