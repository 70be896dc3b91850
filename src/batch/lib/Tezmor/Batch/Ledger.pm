# The ledger, OUT_DIR/.tezmor-batch.ledger: one line per result as it
# landed, from which a later run of the same batch skips exactly the files
# whose result is still the one made from that input at that ratio.
#
# A line holds, apart by spaces: the result's stem and the input's path (in
# hex), the input's device, inode, size and modification time, the ratio (in
# hex), the result's device, inode, size and modification time, "r", and
# the host and the tezmor version that made it (in hex). Lines of twelve
# fields, without the last two, are an earlier version's and read the same.
#
# The ledger and its rewrite are never reached through a symlink: a name
# that is not a regular file refuses the batch.
package Tezmor::Batch::Ledger;
use strict;
use warnings;
use Exporter qw(import);
use Fcntl qw(O_RDONLY O_WRONLY O_APPEND O_CREAT O_EXCL O_NOFOLLOW);
use Time::HiRes ();
use Tezmor::Batch::Refusal qw(refuse);
use Tezmor::Batch::Names qw(shown);

our @EXPORT_OK = qw(ledger_name check_own_file read_ledger identity is_done_before open_for_appending
  append_result keep_only_lines_in_place);

sub ledger_name { return ".tezmor-batch.ledger"; }

sub hex_of { return unpack("H*", $_[0]); }
sub text_of { return pack("H*", $_[0]); }

# What tells a file's version apart: device, inode, size, modification
# time to the microsecond.
sub identity { my @stat = @_; return sprintf("%d %d %d %.6f", @stat[0, 1, 7, 9]); }

# A name of the batch's own in OUT_DIR is a regular file or nothing.
sub check_own_file {
  my ($path, $shown_path) = @_;
  my @stat = lstat($path);
  refuse("\"" . shown($shown_path) . "\" is not a regular file; the batch keeps its record of results under that name")
    if @stat && !-f _;
}

# The ledger's last line for each result's stem.
sub read_ledger {
  my ($path) = @_;
  my %last;
  sysopen(my $in, $path, O_RDONLY | O_NOFOLLOW) or return \%last;
  while (my $line = <$in>) {
    chomp $line;
    my @fields = split(/ /, $line);
    next unless @fields == 12 || @fields == 14;
    $last{ text_of($fields[0]) } = \@fields;
  }
  return \%last;
}

# Whether the ledger's line says that the result of FILE (its stem, path
# and stat) at RATIO is in place as it landed.
sub is_done_before {
  my ($ledger, $file, $ratio, $result_path) = @_;
  my $record = $ledger->{ $file->{stem} } or return 0;
  return 0 unless @{ $file->{stat} } && $record->[1] eq hex_of($file->{path}) && $record->[6] eq hex_of($ratio);
  return 0 unless join(" ", @$record[2 .. 5]) eq identity(@{ $file->{stat} });
  my @result = Time::HiRes::lstat($result_path);
  return @result && -f _ && join(" ", @$record[7 .. 10]) eq identity(@result);
}

sub open_for_appending {
  my ($path) = @_;
  sysopen(my $out, $path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644) or return;
  return $out;
}

sub append_result {
  my ($ledger, $file, $ratio, $result_path, $host, $version) = @_;
  my @stat = Time::HiRes::lstat($result_path);
  return unless @stat;
  # A line a write, unbuffered: a batch killed at any moment leaves whole
  # lines of the results it landed.
  syswrite($ledger, join(" ", hex_of($file->{stem}), hex_of($file->{path}), identity(@{ $file->{stat} }), hex_of($ratio),
    identity(@stat), "r", hex_of($host), hex_of($version)) . "\n");
}

# The ledger rewritten with only its lines that still describe a result in
# place, through a fresh file renamed over it; true when it is as it should
# be. The fresh file never stays behind.
sub keep_only_lines_in_place {
  my ($path, $ledger, $result_of_stem) = @_;
  my @kept = grep {
    my @r = Time::HiRes::lstat($result_of_stem->(text_of($_->[0])));
    @r && -f _ && join(" ", @$_[7 .. 10]) eq identity(@r)
  } values %$ledger;
  return 1 if @kept == keys %$ledger;
  my $fresh = "$path.new";
  unlink($fresh) if lstat($fresh) && !-d _;
  sysopen(my $out, $fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644) or return 0;
  my $ok = print $out map { join(" ", @$_) . "\n" } sort { $a->[0] cmp $b->[0] } @kept;
  $ok = close($out) && $ok;
  $ok &&= rename($fresh, $path);
  unlink($fresh) unless $ok;
  return $ok;
}

1;
