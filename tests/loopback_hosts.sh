# loopback_hosts.sh, sourced: ssh servers of one's own on 127.0.0.1 to run
# tezmor-batch's hosts on, for its tests and benchmarks. The caller sets
# scratch (an empty folder, the current one), tezmor, servers (empty) and,
# unless a test's own will do, the functions fail and skip (exit 77), then
# calls start_server NAME for each host; ssh
# reaches them all with -F "$scratch/ssh_config.all". HOME becomes
# $scratch/home, so that parallel's own files stay there. Every server's pid
# is kept in NAME/sshd.pid (NAME/listener.pid for a silent host), so that
# stop_servers ends them all, also those that a subshell started again.
: "${scratch:?}" "${tezmor:?}" "${servers?}"
command -v fail >/dev/null || fail() {
  echo "FAIL: $*"
  exit 1
}
command -v skip >/dev/null || skip() {
  echo "SKIP: $*"
  exit 77
}
sshd=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$sshd" ] || skip "no sshd (Debian's openssh-server)"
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

# tezmor_what: the real tezmor's what(1) line ("@(#)tezmor VERSION"), for a
# stand-in of it to carry in a comment, so that a batch that reads a host's
# tezmor for its version reads the real one's.
tezmor_what() { LC_ALL=C grep -a -o '@(#)tezmor [!-~]*' "$tezmor" | head -n 1 || true; }

# start_silent_host NAME: a host that accepts connections on 127.0.0.1 and
# never says a word, as a machine whose ssh server hangs does.
start_silent_host() {
  mkdir -p "$1"
  # shellcheck disable=SC2016 # perl's variables
  perl -MIO::Socket::INET -e '
    my $server = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 64, ReuseAddr => 1)
      or die "cannot listen: $!\n";
    open(my $port, ">", "$ARGV[0].new") or die "$ARGV[0]: $!\n";
    print $port $server->sockport, "\n";
    close($port) && rename("$ARGV[0].new", $ARGV[0]) or die "$ARGV[0]: $!\n";
    my @held;
    while (my $client = $server->accept) { push @held, $client; }
  ' "$scratch/$1/port" </dev/null >/dev/null 2>"$1/log" &
  echo "$!" >"$1/listener.pid"
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ -s "$1/port" ] && break
    sleep 0.2
  done
  [ -s "$1/port" ] || fail "the silent host $1 would not listen: $(cat "$1/log")"
  printf 'Host %s\n  Port %s\n' "$1" "$(cat "$1/port")" >"$1/ssh_config"
  cat ./*/ssh_config ssh_config >ssh_config.all
}

# host_processes NAME: the pids of NAME's server and of everything it runs:
# its descendants, and whatever has its working directory in NAME's home.
host_processes() {
  # shellcheck disable=SC2016 # perl's variables
  perl -e '
    my ($root, $home) = @ARGV;
    my (%parent, %cwd);
    opendir(my $proc, "/proc") or die "/proc: $!\n";
    for my $pid (grep { /^\d+$/ } readdir $proc) {
      open(my $stat, "<", "/proc/$pid/stat") or next;
      my $line = <$stat> // next;
      $parent{$pid} = (split(" ", $line =~ s/.*\)//sr))[1];
      $cwd{$pid} = readlink("/proc/$pid/cwd") // "";
    }
    my %host = ($root => 1);
    for my $pid (keys %cwd) { $host{$pid} = 1 if $cwd{$pid} eq $home || index($cwd{$pid}, "$home/") == 0; }
    for (my $grew = 1; $grew;) {
      $grew = 0;
      for my $pid (keys %parent) { $grew = $host{$pid} = 1 if !$host{$pid} && $host{ $parent{$pid} }; }
    }
    print "$_\n" for sort { $a <=> $b } grep { exists $parent{$_} } keys %host;
  ' "$(cat "$1/sshd.pid")" "$scratch/$1/home"
}

# signal_host SIGNAL NAME: SIGNAL to NAME's server and everything it runs,
# in three passes, for what started or ended between the listing and the
# signal (a process that ends first is no fault of the host's).
signal_host() {
  for _ in 1 2 3; do
    # shellcheck disable=SC2046 # one word per pid
    kill -s "$1" $(host_processes "$2") 2>/dev/null || true
  done
}

# set_shell_start NAME SECONDS: NAME's shell takes that long to start (a
# .bashrc that sleeps, as a conda or pyenv set-up does); 0 makes it instant.
set_shell_start() {
  if [ "$2" = 0 ]; then rm -f "$1/home/.bashrc"; else echo "sleep $2" >"$1/home/.bashrc"; fi
}

# stop_servers: ends every server started here, however it was started.
stop_servers() {
  for pid in $servers $(cat ./*/sshd.pid ./*/listener.pid 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
}
