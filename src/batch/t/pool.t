# The pool of this machine's jobs: as many at once as it has slots, and a job
# tried again runs alone, so that what it lacked the first time (room on the
# disk, memory) is not taken by the jobs beside it.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use Time::HiRes qw(sleep);
use Tezmor::Batch::Pool qw(new_pool fill_pool reap_pool retry_job pool_idle);

my $folder = tempdir(CLEANUP => 1);
my $log = "$folder/log";
# Each job notes its start and its end; "a" fails on its first try.
my $pool = new_pool(
  slots => 2,
  order => [qw(a b c d)],
  errors => "$folder/errors",
  start => sub {
    my ($name) = @_;
    my $fails = $name eq "a" && !-e "$folder/a.tried" ? 1 : 0;
    return ("/bin/sh", "-c",
      "echo '$name start' >>'$log'; touch '$folder/$name.tried'; sleep 0.2; echo '$name end' >>'$log'; exit $fails");
  });
my %ended;
until (pool_idle($pool)) {
  fill_pool($pool) or die "no process";
  for my $ended (reap_pool($pool)) {
    my ($name, $exit, $signal, $tries) = @$ended;
    push @{ $ended{$name} }, $exit;
    retry_job($pool, $name) if $exit != 0 && $tries < 2;
  }
  sleep 0.01;
}
is_deeply(\%ended, { a => [1, 0], b => [0], c => [0], d => [0] }, "every job ran, a twice");

open(my $in, "<", $log) or die;
my @events = map { chomp; [split / /] } <$in>;
my (%running, $most);
my ($tries_of_a, $alone, $beside) = (0, 0, 0);
for my $event (@events) {
  my ($name, $what) = @$event;
  if ($what eq "start") {
    $beside++ if $alone;
    if ($name eq "a" && ++$tries_of_a == 2) {
      ok(!%running, "the second try starts once the others have ended");
      $alone = 1;
    }
    $running{$name} = 1;
    $most = keys %running if !defined $most || keys %running > $most;
  } else {
    delete $running{$name};
    $alone = 0 if $name eq "a";
  }
}
is($tries_of_a, 2, "a was tried again");
is($beside, 0, "nothing starts beside the second try");
is($most, 2, "two at once, as many as the slots");

done_testing();
