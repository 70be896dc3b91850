#!/usr/bin/perl
# receive.pl TRY: the results of one try of a group on a host, read from the
# job's framed stream (see job.sh) on standard input into the folder TRY:
# for each file N, TRY/N/filtered.tif (when tezmor wrote one), TRY/N/said
# and, last, TRY/N/record, which says what was scaled, where and by which
# tezmor; the host's trouble in TRY/trouble. A result cut short leaves no
# record. Each record is told on the staging directory's pipe as it lands.
#
# Exit status: 0 when the job told its end, 75 when it told its host's
# trouble, 74 when a result could not be kept here, 1 when the stream was
# cut short.
use strict;
use warnings;
use File::Basename qw(basename dirname);

my $try = shift // die "usage: receive.pl TRY\n";
my $landing = dirname(dirname($try)) . "/landing";
binmode(STDIN);
my %hello;

sub tell_batch {
  my ($what) = @_;
  open(my $pipe, "+<", $landing) or return;
  syswrite($pipe, basename($try) . "/$what\n");
}

sub copy_bytes {
  my ($count, $path) = @_;
  my $out;
  if (defined $path) { open($out, ">:raw", $path) or exit 74; }
  while ($count > 0) {
    my $got = read(STDIN, my $bytes, $count > 1 << 20 ? 1 << 20 : $count);
    exit 1 unless $got;
    if ($out) { print $out $bytes or exit 74; }
    $count -= $got;
  }
  if ($out) { close($out) or exit 74; }
}

sub write_file {
  my ($path, $text) = @_;
  open(my $out, ">", "$path.new") or exit 74;
  print $out $text or exit 74;
  close($out) or exit 74;
  rename("$path.new", $path) or exit 74;
}

while (my $line = <STDIN>) {
  chomp $line;
  if ($line =~ /^tezmor-batch 1 (\S+)\z/) {
    $hello{batch} = $1;
  } elsif ($line =~ /^(host|version|ratio|room) (.*)\z/) {
    $hello{$1} = $2;
  } elsif ($line =~ /^result (\d+) (\S+) (\S+) (\S+) (\d+) (\d+)\z/) {
    my ($number, $status, $size, $mtime, $said, $tif) = ($1, $2, $3, $4, $5, $6);
    my $out = "$try/$number";
    mkdir($out) or -d $out or exit 74;
    copy_bytes($said, "$out/said");
    copy_bytes($tif, $status eq "0" ? "$out/filtered.tif" : undef);
    write_file("$out/record", join("",
      map { "$_->[0] $_->[1]\n" } [batch => $hello{batch} // "-"], [file => $number], [host => $hello{host} // "-"],
      [version => $hello{version} // "unknown"], [ratio => $hello{ratio} // "-"], [room => $hello{room} // "-"], [input => "$size $mtime"],
      [status => $status]) . "end\n");
    tell_batch($number);
  } elsif ($line =~ /^trouble (\S+)\z/) {
    write_file("$try/trouble", "trouble $1\n" . ($hello{host} ? "host $hello{host}\n" : ""));
    exit 75;
  } elsif ($line eq "end") {
    exit 0;
  } else {
    exit 1;
  }
}
exit 1;
