# loopback_hosts.sh, sourced: ssh servers of one's own on 127.0.0.1 to run
# tezmor-batch's hosts on, for its tests and benchmarks. The caller sets
# scratch (an empty folder, the current one), tezmor, servers (empty) and the
# functions fail and skip, then calls start_server NAME for each host; ssh
# reaches them all with -F "$scratch/ssh_config.all". HOME becomes
# $scratch/home, so that parallel's own files stay there.
: "${scratch:?}" "${tezmor:?}" "${servers?}"
sshd=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$sshd" ] || skip "no sshd (Debian's openssh-server)"
command -v rsync >/dev/null || skip "no rsync, which GNU parallel sends files with"
mkdir -p /run/sshd 2>/dev/null || true  # sshd's privilege separation directory

ssh-keygen -q -t ed25519 -N '' -f host_key
ssh-keygen -q -t ed25519 -N '' -f user_key
cp user_key.pub authorized_keys
mkdir home
export HOME="$scratch/home"  # parallel's own files on this machine
cat >ssh_config <<EOF
Host *
  HostName 127.0.0.1
  User $(id -un)
  IdentityFile $scratch/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $scratch/known_hosts
  StrictHostKeyChecking accept-new
  BatchMode yes
  ConnectTimeout 10
  LogLevel ERROR
EOF

# The hosts' system commands: every one of this machine's, but no tezmor,
# so that a host without tezmor in its own bin is one without tezmor, also
# where the package is installed here.
mkdir sysbin
for command in /usr/local/bin/* /usr/bin/* /bin/*; do
  case ${command##*/} in tezmor | tezmor-batch) continue ;; esac
  [ -e "sysbin/${command##*/}" ] || ln -s "$command" "sysbin/${command##*/}"
done

# start_server NAME: an sshd on a free port whose sessions start in
# NAME/home with NAME/bin first on PATH; tezmor is put there.
start_server() {
  name=$1
  mkdir -p "$name/home" "$name/bin"
  ln -sf "$tezmor" "$name/bin/tezmor"
  for try in 1 2 3 4 5 6 7 8; do
    port=$((20000 + ($$ * 7 + try * 997 + ${#servers} * 131) % 40000))
    cat >"$name/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $scratch/host_key
PidFile $scratch/$name/sshd.pid
AuthorizedKeysFile $scratch/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
SetEnv HOME=$scratch/$name/home PATH=$scratch/$name/bin:$scratch/sysbin
ForceCommand cd "\$HOME" && eval "\$SSH_ORIGINAL_COMMAND"
EOF
    rm -f "$name/sshd.pid"
    "$sshd" -f "$scratch/$name/sshd_config" -E "$scratch/$name/log" || continue
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ -s "$name/sshd.pid" ] && break
      sleep 0.2
    done
    [ -s "$name/sshd.pid" ] || continue
    servers="$servers $(cat "$name/sshd.pid")"
    printf 'Host %s\n  Port %s\n' "$name" "$port" >"$name/ssh_config"
    cat ./*/ssh_config ssh_config >ssh_config.all
    error=$(ssh -F ssh_config.all "$name" true 2>&1) || fail "sshd runs, but ssh to $name fails: $error"
    return 0
  done
  skip "sshd would not start on 127.0.0.1: $(tail -n 3 "$name/log" 2>/dev/null)"
}

# restart_server NAME: NAME's sshd again, on its port, after it was killed.
restart_server() {
  old=$(cat "$1/sshd.pid" 2>/dev/null || true)
  "$sshd" -f "$scratch/$1/sshd_config" -E "$scratch/$1/log" || fail "$1 would not start again"
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ "$(cat "$1/sshd.pid" 2>/dev/null)" != "$old" ] && [ -s "$1/sshd.pid" ] && break
    sleep 0.2
  done
  servers="$servers $(cat "$1/sshd.pid")"
}
