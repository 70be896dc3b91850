# The batch's keeper on a host: sent as text on standard input to a perl
# that the batch starts there over its first connection (so `use` lines are
# read when it runs), with the batch's name as its argument.
#
# It makes the batch's folder ~/.tezmor-batch/BATCH and holds the lock in
# it for as long as the batch lives; jobs make their rooms in that folder
# only while the lock is held. First it sweeps the folders of dead batches
# (whose lock nobody holds), whatever their output folder was. It says
# "ready HOST VERSION" (VERSION of the tezmor on its PATH, "unknown" for a
# tezmor that does not say, "none" for none), then reads the batch's beats:
# at "stop", at the end of its input (the batch or its connection gone) or
# after 20 s without a beat, it ends the batch's jobs on the host, removes
# the batch's folder and exits.
use strict;
use warnings;
use Fcntl qw(:flock);
use File::Path qw(remove_tree);
use POSIX ();

my $batch = shift;
$| = 1;
my $root = "$ENV{HOME}/.tezmor-batch";
my $mine = "$root/$batch";

sub fail { print "failed $_[0]\n"; exit 1; }

sub end_jobs_in {
  my ($folder) = @_;
  my @groups;
  opendir(my $rooms, $folder) or return;
  for my $room (grep { /^a\./ } readdir $rooms) {
    open(my $in, "<", "$folder/$room/pgid") or next;
    my $group = <$in> // next;
    push @groups, $1 if $group =~ /^(\d+)$/ && $1 > 1;
  }
  for my $signal (qw(TERM TERM KILL)) {
    @groups = grep { kill(0, -$_) } @groups;
    last unless @groups;
    kill($signal, -$_) for @groups;
    select(undef, undef, undef, 0.3);
  }
}

umask 077;
mkdir($root);
mkdir($mine) or fail("cannot make $mine: $!");
open(my $lock, ">", "$mine/lock") or fail("cannot make $mine/lock: $!");
flock($lock, LOCK_EX) or fail("cannot lock $mine/lock: $!");

# Dead batches' folders: their lock is free. Folders of the batch's earlier
# version, which had no lock, are swept once an hour old.
opendir(my $listing, $root) or fail("cannot read $root: $!");
for my $name (readdir $listing) {
  next if $name eq $batch || $name !~ /^[A-Za-z0-9._-]+\z/ || $name =~ /^\.\.?\z/;
  my $folder = "$root/$name";
  next unless -d $folder && !-l $folder && -o _;
  if (open(my $other, "<", "$folder/lock")) {
    next unless flock($other, LOCK_EX | LOCK_NB);
    end_jobs_in($folder);
  } else {
    next unless $name =~ /-[0-9a-f]{12}-\d+\z/ && -M $folder > 1 / 24;
  }
  remove_tree($folder, { safe => 1 });
}
closedir($listing);

my ($tezmor) = grep { -f $_ && -x _ } map { "$_/tezmor" } split(/:/, $ENV{PATH} // "");
my $version = "none";
if (defined $tezmor) {
  $version = "unknown";
  if (open(my $binary, "<:raw", $tezmor)) {
    local $/ = \(1 << 20);
    my $tail = "";
    while (my $block = <$binary>) {
      my $text = $tail . $block;
      if ($text =~ /\@\(#\)tezmor ([0-9][0-9.]*)/) { $version = $1; last; }
      $tail = substr($text, -64);
    }
  }
}
print "ready ", (POSIX::uname())[1], " $version\n";

my $input = "";
while (1) {
  my $ready = "";
  vec($ready, fileno(STDIN), 1) = 1;
  last unless select($ready, undef, undef, 20) > 0;
  my $got = sysread(STDIN, my $bytes, 4096);
  last unless $got;
  $input .= $bytes;
  last if $input =~ /^stop$/m;
  $input =~ s/.*\n//s;
}
end_jobs_in($mine);
close($lock);
remove_tree($mine, { safe => 1 });
rmdir($root);
exit 0;
