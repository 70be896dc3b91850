# What a batch is to do: the files, each once however it is spelled, the
# result each one gives, the results that would clash, and the jobs the
# rest goes in.
package Tezmor::Batch::Plan;
use strict;
use warnings;
use Exporter qw(import);
use Time::HiRes ();
use Tezmor::Batch::Names qw(absolute stem_of same_file_key shown);
use Tezmor::Batch::Header qw(picture_size);

our @EXPORT_OK = qw(ratio_value every_picture_refuses files_of result_clashes cost_of group_files
  heavy_cost group_cost);

# The ratio as tezmor reads it: after leading white space, the longest
# prefix that reads as a decimal number, with optional sign, fraction and
# exponent; 0 when there is none. Used to tell a ratio that every picture
# refuses from one that only empties small ones, and to weigh jobs; whether
# a ratio is taken at all is tezmor's to say.
sub ratio_value {
  my ($text) = @_;
  return 0 unless $text =~ /^\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)/;
  return $1 + 0;
}

# Refused for every picture: not above 0, not a number, so small that a
# side as long as tezmor takes (2147483647) still truncates to nothing, or
# so large that a 1 x 1 picture is already too large.
sub every_picture_refuses {
  my ($ratio) = @_;
  return 1 unless $ratio > 0 && $ratio == $ratio && $ratio != 9**9**9;
  return 1 if int(2147483647 * $ratio) < 1;
  return 1 if int($ratio) > 2147483647;
  return 0;
}

# One entry per file to scale: given (as the user spelled it), path
# (absolute), stem, stat (empty for a name that does not exist). The same
# file named twice is one entry, under its first spelling.
sub files_of {
  my (@given) = @_;
  my (%seen, @files);
  for my $given (@given) {
    my $path = absolute($given);
    my @stat = Time::HiRes::stat($path);
    my $stem = stem_of($given);
    next if $seen{ same_file_key($path, \@stat, $stem) }++;
    push @files, { given => $given, path => $path, stem => $stem, stat => \@stat };
  }
  return @files;
}

# Files whose result another file of the batch already gives: each gets
# its outcome, and the first of each name keeps it.
sub result_clashes {
  my ($files, $shown_out) = @_;
  my (%claimed, @clashing);
  for my $file (@$files) {
    next unless $claimed{ $file->{stem} }++;
    $file->{outcome} = "another file already gives \"" . shown("$shown_out/$file->{stem}.tif") . "\"";
    push @clashing, $file;
  }
  return @clashing;
}

# What a file costs to scale, in pixels read and written: from the size its
# header states, or, for a format whose header does not say it cheaply, as
# if each byte of the file were a pixel.
sub cost_of {
  my ($file, $ratio) = @_;
  my @size = @{ $file->{stat} } ? picture_size($file->{path}) : ();
  my $pixels = @size ? $size[0] * $size[1] : @{ $file->{stat} } ? $file->{stat}[7] : 0;
  my $scale = $ratio > 1 ? $ratio * $ratio : 1;
  return $pixels * (1 + $scale);
}

# A file of this cost or more (a picture of about 2 megapixels scaled by
# 1) has a job of its own; files are put together in jobs of up to this
# cost in all.
sub heavy_cost { return 4_000_000; }
sub group_cost { return 8_000_000; }

# The files in jobs: as many in a job as make every slot's share one job,
# so that small files cost few jobs, their counts as even as they go; over
# hosts, where a job is a login of its own, in two rounds of the slots once
# a slot's share passes eight, so that a slow host holds up the end less.
# Heavy files go alone.
sub group_files {
  my ($files, $slots, $over_hosts) = @_;
  my $share = int((@$files + $slots - 1) / $slots) || 1;
  $share = int((@$files + 2 * $slots - 1) / (2 * $slots)) if $over_hosts && $share > 8;
  my $light = grep { $_->{cost} < heavy_cost() } @$files;
  my $jobs = int(($light + $share - 1) / $share) || 1;
  my @shares = $over_hosts ? () : even_shares($light, $jobs);
  my (@groups, $current, $cost, $current_share);
  for my $file (@$files) {
    if ($file->{cost} >= heavy_cost()) {
      push @groups, [$file];
      next;
    }
    if (!$current || @$current >= ($current_share // $share) || $cost + $file->{cost} > group_cost()) {
      push @groups, $current = [];
      $cost = 0;
      $current_share = shift @shares;
    }
    push @$current, $file;
    $cost += $file->{cost};
  }
  return @groups;
}

# COUNT files over JOBS jobs, the shares one apart at most.
sub even_shares {
  my ($count, $jobs) = @_;
  return map { int($count / $jobs) + ($_ < $count % $jobs ? 1 : 0) } 0 .. $jobs - 1;
}

1;
