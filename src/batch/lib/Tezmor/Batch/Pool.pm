# This machine's jobs, run by the batch itself: as many at once as it has
# slots, the costliest first, each in a process group of its own, and a job
# that failed tried once more, alone: what this machine lacked for it (room
# on the disk, memory) the jobs beside it may have taken. GNU parallel runs the jobs of a batch over
# hosts; here its own start (a tenth of a second and more before the first
# job) and the milliseconds between its jobs' starts would be most of what
# a batch of small files costs.
#
# The pool only starts, reaps and signals; what a job's end means (its
# results, a try more) is the batch's to say, through the callback.
package Tezmor::Batch::Pool;
use strict;
use warnings;
use Exporter qw(import);

our @EXPORT_OK = qw(new_pool fill_pool reap_pool retry_job signal_pool pool_running pool_idle);

# A pool of SLOTS that runs the jobs in ORDER (a list of names) by calling
# START(name), which must return the argument list to exec; ERRORS is the
# file that the jobs' standard error goes to.
sub new_pool {
  my (%given) = @_;
  return { slots => $given{slots} || 1, queue => [ @{ $given{order} } ], start => $given{start},
    errors => $given{errors}, running => {}, tries => {}, alone => {} };
}

sub pool_running { return scalar keys %{ $_[0]{running} }; }
sub pool_idle { my ($pool) = @_; return !pool_running($pool) && !@{ $pool->{queue} }; }

# Starts queued jobs while slots are free; false when a job could not be
# started (fork failed), which leaves it queued for the next call.
sub fill_pool {
  my ($pool) = @_;
  require POSIX;
  while (pool_running($pool) < $pool->{slots} && @{ $pool->{queue} }) {
    my $name = $pool->{queue}[0];
    # A job that runs alone starts once the others have ended, and none
    # starts beside it.
    last if grep { $pool->{alone}{$_} } values %{ $pool->{running} };
    last if $pool->{alone}{$name} && pool_running($pool);
    my @command = $pool->{start}->($name);
    my $pid = fork();
    return 0 unless defined $pid;
    if ($pid == 0) {
      $SIG{$_} = "DEFAULT" for qw(INT TERM HUP PIPE CHLD);
      # Its own process group, so that the batch can end the job with
      # everything it started, and a Ctrl-C on the terminal reaches the
      # batch alone, which ends its jobs as it chooses.
      setpgrp(0, 0);
      open(STDIN, "<", "/dev/null");
      open(STDOUT, ">", "/dev/null");
      open(STDERR, ">>", $pool->{errors});
      exec { $command[0] } @command or POSIX::_exit(127);
    }
    # Both sides set the group, so that it is there before either goes on.
    setpgrp($pid, $pid);
    shift @{ $pool->{queue} };
    $pool->{tries}{$name}++;
    $pool->{running}{$pid} = $name;
  }
  return 1;
}

# The jobs that have ended: a list of [name, exit status, signal, tries].
sub reap_pool {
  my ($pool) = @_;
  require POSIX;
  my @ended;
  for my $pid (keys %{ $pool->{running} }) {
    next unless waitpid($pid, POSIX::WNOHANG()) == $pid;
    my $name = delete $pool->{running}{$pid};
    push @ended, [$name, $? >> 8, $? & 127, $pool->{tries}{$name}];
  }
  return @ended;
}

# Queues a job that ended to run again, before the others, alone.
sub retry_job {
  my ($pool, $name) = @_;
  $pool->{alone}{$name} = 1;
  unshift @{ $pool->{queue} }, $name;
}

# SIGNAL to every running job's process group; with EMPTY, nothing queued
# starts any more.
sub signal_pool {
  my ($pool, $signal, $empty) = @_;
  $pool->{queue} = [] if $empty;
  kill($signal, map { -$_ } keys %{ $pool->{running} });
}

1;
