# The guardian: a process of the batch's own, in a session of its own, that
# outlives the batch only to clear up after it. It holds the keepers (one
# ssh session per host, which is also the host's shared connection, see
# keeper.pl) and beats to them; and it watches the batch through a pipe
# that only the batch holds open. When the pipe ends without the batch's
# "done" (the batch was killed, SIGKILL included), it ends every process
# that the batch started here (they carry the batch's name in their
# environment), tells the keepers to end the batch's jobs on the hosts,
# and removes the batch's private and staging folders.
package Tezmor::Batch::Guardian;
use strict;
use warnings;
use Exporter qw(import);
use Fcntl qw(:flock O_RDONLY O_DIRECTORY);
use File::Path qw(remove_tree);
use Time::HiRes qw(time sleep);

our @EXPORT_OK = qw(start_guardian tell_guardian guardian_events stop_batch_processes batch_marker);

sub batch_marker { return "TEZMOR_BATCH_ID"; }

sub hex_of { return unpack("H*", $_[0]); }
sub text_of { return pack("H*", $_[0]); }

# Starts the guardian; the batch talks to it with tell_guardian and hears
# from it with guardian_events.
sub start_guardian {
  my ($batch_id, $keeper_code) = @_;
  pipe(my $orders_in, my $orders_out) or return;
  pipe(my $events_in, my $events_out) or return;
  my $pid = fork() // return;
  if ($pid == 0) {
    close($orders_out);
    close($events_in);
    require POSIX;
    guard($batch_id, $keeper_code, $orders_in, $events_out);
    POSIX::_exit(0);
  }
  close($orders_in);
  close($events_out);
  return { pid => $pid, orders => $orders_out, events => $events_in, buffer => "" };
}

sub tell_guardian {
  my ($guardian, $order, @words) = @_;
  return unless $guardian && $guardian->{orders};
  local $SIG{PIPE} = "IGNORE";
  syswrite($guardian->{orders}, join(" ", $order, map { hex_of($_) } @words) . "\n");
}

# What the guardian said within SECONDS: ["ready", K, host, version] or
# ["gone", K, why, ssh's last words].
sub guardian_events {
  my ($guardian, $seconds) = @_;
  my $ready = "";
  vec($ready, fileno($guardian->{events}), 1) = 1;
  return () unless select($ready, undef, undef, $seconds) > 0;
  my $got = sysread($guardian->{events}, my $bytes, 65536);
  return () unless $got;
  $guardian->{buffer} .= $bytes;
  my @events;
  while ($guardian->{buffer} =~ s/^([^\n]*)\n//) {
    my ($kind, @words) = split(/ /, $1);
    push @events, [$kind, map { text_of($_) } @words];
  }
  return @events;
}

# Ends, with SIGNAL, every process whose environment carries the batch's
# name, but those in KEEP.
sub stop_batch_processes {
  my ($batch_id, $signal, %keep) = @_;
  my $marker = batch_marker() . "=$batch_id\0";
  opendir(my $proc, "/proc") or return 0;
  my @pids;
  for my $pid (grep { /^\d+\z/ && $_ != $$ && !$keep{$_} } readdir $proc) {
    open(my $in, "<", "/proc/$pid/environ") or next;
    local $/;
    my $environment = <$in> // next;
    push @pids, $pid if index("\0$environment", "\0$marker") >= 0;
  }
  kill($signal, @pids) if @pids;
  return scalar @pids;
}

sub guard {
  my ($batch_id, $keeper_code, $orders, $events) = @_;
  POSIX::setsid();
  $SIG{$_} = "IGNORE" for qw(INT TERM HUP QUIT TSTP TTIN TTOU PIPE);
  # The batch's streams are not the guardian's to hold open: a reader of the
  # batch's output sees its end when the batch ends.
  open(STDIN, "<", "/dev/null");
  open(STDOUT, ">", "/dev/null");
  open(STDERR, ">", "/dev/null");
  my (%keepers, $private, $staging, $out, $done);
  my $buffer = "";
  my $beat_at = time + 2;
  my $say = sub { my ($kind, @words) = @_; syswrite($events, join(" ", $kind, map { hex_of($_) } @words) . "\n"); };
  ORDERS: while (1) {
    my $ready = "";
    vec($ready, fileno($orders), 1) = 1;
    vec($ready, fileno($_->{out}), 1) = 1 for grep { $_->{out} } values %keepers;
    my $wait = $beat_at - time;
    if (select(my $got = $ready, undef, undef, $wait > 0 ? $wait : 0) > 0) {
      if (vec($got, fileno($orders), 1)) {
        my $count = sysread($orders, my $bytes, 65536);
        last ORDERS unless $count;
        $buffer .= $bytes;
        while ($buffer =~ s/^([^\n]*)\n//) {
          my ($order, @words) = split(/ /, $1);
          @words = map { text_of($_) } @words;
          if ($order eq "private") { $private = $words[0]; }
          elsif ($order eq "staging") { ($staging, $out) = @words; }
          elsif ($order eq "keeper") { start_keeper(\%keepers, $keeper_code, $batch_id, $private, @words); }
          elsif ($order eq "stop") { stop_keepers(\%keepers, @words); }
          elsif ($order eq "done") { $done = 1; last ORDERS; }
        }
      }
      for my $k (keys %keepers) {
        my $keeper = $keepers{$k};
        next unless $keeper->{out} && vec($got, fileno($keeper->{out}), 1);
        my $count = sysread($keeper->{out}, my $bytes, 4096);
        if ($count) {
          $keeper->{said} .= $bytes;
          while ($keeper->{said} =~ s/^([^\n]*)\n//) {
            my ($kind, @words) = split(/ /, $1);
            $keeper->{ready} = 1 if $kind eq "ready";
            $say->("ready", $k, @words[0, 1]) if $kind eq "ready";
            $say->("gone", $k, "failed", join(" ", @words)) if $kind eq "failed";
          }
          next;
        }
        close($keeper->{out});
        $keeper->{out} = undef;
        waitpid($keeper->{pid}, 0);
        $keeper->{ended} = 1;
        $say->("gone", $k, $? >> 8 == 255 ? "lost" : "ended", last_words($keeper->{errors}));
      }
    }
    if (time >= $beat_at) {
      local $SIG{PIPE} = "IGNORE";
      syswrite($_->{in}, "beat\n") for grep { $_->{in} } values %keepers;
      $beat_at = time + 2;
    }
  }
  # The batch is gone, or done: its processes here first, when it did not
  # end them itself, then its jobs on the hosts, then its folders.
  my %keep = map { $_->{pid} => 1 } values %keepers;
  stop_batch_processes($batch_id, "TERM", %keep) unless $done;
  stop_keepers(\%keepers);
  # A keeper that never got through holds nothing on its host.
  kill("TERM", map { $_->{pid} } grep { !$_->{ready} && !$_->{ended} } values %keepers);
  my $until = time + 2;
  while (time < $until && grep { !$_->{ended} } values %keepers) {
    for my $keeper (grep { !$_->{ended} } values %keepers) {
      $keeper->{ended} = 1 if waitpid($keeper->{pid}, POSIX::WNOHANG()) != 0;
    }
    sleep 0.05;
  }
  kill("TERM", map { $_->{pid} } grep { !$_->{ended} } values %keepers);
  unless ($done) {
    sleep 0.3;
    stop_batch_processes($batch_id, "KILL");
    remove_tree($private, { safe => 1, error => \my $ignored }) if defined $private;
    remove_staging($staging, $out) if defined $staging;
  }
  waitpid($_->{pid}, 0) for grep { !$_->{ended} } values %keepers;
  # Even after "done": a keeper that ended after the batch had cleared the
  # folder may have left its socket or its words there.
  remove_tree($private, { safe => 1, error => \my $ignored }) if defined $private && -d $private;
}

# The staging folder of a batch that died goes once its output folder's
# lock is free, so that it is never a live batch's.
sub remove_staging {
  my ($staging, $out) = @_;
  sysopen(my $folder, $out, O_RDONLY | O_DIRECTORY) or return;
  flock($folder, LOCK_EX | LOCK_NB) or return;
  remove_tree($staging, { safe => 1 });
}

# A keeper: the batch's ssh command to the host with the keeper's own
# options (it is the master of the host's shared connection), running the
# keeper's code, which it is sent first on its standard input.
sub start_keeper {
  my ($keepers, $code, $batch_id, $private, $k, @ssh) = @_;
  pipe(my $in_r, my $in_w) or return;
  pipe(my $out_r, my $out_w) or return;
  my $errors = "$private/keeper.$k.said";
  my $pid = fork() // return;
  if ($pid == 0) {
    $SIG{$_} = "DEFAULT" for qw(INT TERM HUP QUIT TSTP TTIN TTOU PIPE);
    open(STDIN, "<&", $in_r);
    open(STDOUT, ">&", $out_w);
    open(STDERR, ">", $errors);
    $ENV{TEZMOR_BATCH_MASTER} = 1;
    exec { "$private/ssh" } "$private/ssh", $k, @ssh,
      q{exec perl -e 'my $c = ""; while (sysread(STDIN, my $b, 1)) { $c .= $b; last if substr($c, -8) eq "__END__\n" } }
      . q{eval $c; die $@ if $@' } . $batch_id
      or POSIX::_exit(127);  # POSIX is loaded in the guardian
  }
  close($in_r);
  close($out_w);
  local $SIG{PIPE} = "IGNORE";
  syswrite($in_w, $code . "\n__END__\n");
  $keepers->{$k} = { pid => $pid, in => $in_w, out => $out_r, said => "", errors => $errors };
}

sub stop_keepers {
  my ($keepers, @which) = @_;
  local $SIG{PIPE} = "IGNORE";
  for my $k (@which ? @which : keys %$keepers) {
    my $keeper = $keepers->{$k} or next;
    next unless $keeper->{in};
    syswrite($keeper->{in}, "stop\n");
    close($keeper->{in});
    $keeper->{in} = undef;
  }
}

sub last_words {
  my ($path) = @_;
  open(my $in, "<", $path) or return "";
  my $last = "";
  while (my $line = <$in>) { $line =~ s/\s+\z//; $last = $line if $line ne ""; }
  return $last;
}

1;
