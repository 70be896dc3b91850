# What the batch says: one line per failed file and per troubled host after
# the batch, the resumed and interrupted lines, and the progress line on a
# terminal. Every line names files as the user gave them.
package Tezmor::Batch::Report;
use strict;
use warnings;
use Exporter qw(import);
use Tezmor::Batch::Names qw(shown one_line);

our @EXPORT_OK = qw(say_line file_line host_line skipped_line interrupted_line trouble_words tezmor_reason
  progress_line);

# Lines go to standard error; one that cannot be written (a closed stream,
# a pipe whose reader went) is dropped and the batch goes on.
sub say_line {
  my ($text) = @_;
  local $SIG{PIPE} = "IGNORE";
  syswrite(STDERR, "tezmor-batch: $text\n");
}

sub file_line {
  my ($file) = @_;
  my $host = defined $file->{host} && $file->{host} ne ":" && $file->{host} ne "" ? "host $file->{host}: " : "";
  return shown($file->{given}) . ": $host" . one_line($file->{outcome});
}

sub plural { my ($count, $one, $many) = @_; return $count == 1 ? $one : $many; }

sub host_line {
  my ($host, $trouble, $files, $said) = @_;
  my $count = $files ? " ($files " . plural($files, "file", "files") . ")" : "";
  # This machine is ":" in a host list, and "this machine" in a line.
  return ($host eq ":" ? "this machine" : "host $host") . ": $trouble$count" . (defined $said && $said ne "" ? ": " . one_line($said) : "");
}

sub skipped_line {
  my ($skipped, $all) = @_;
  return "$skipped of $all " . plural($all, "file", "files") . " "
    . plural($skipped, "was done by an earlier run of this batch and is skipped",
      "were done by an earlier run of this batch and are skipped");
}

sub interrupted_line {
  my ($done, $all) = @_;
  return "interrupted with $done of $all " . plural($all, "file", "files")
    . " done; the same command again does the rest";
}

# A host's trouble, as the job names it, in words.
sub trouble_words {
  my ($trouble) = @_;
  my %words = (
    disk => "its disk is full",
    write => "filtered.tif could not be written there",
    notezmor => "tezmor is not installed there",
    memory => "too little of its memory was free for too long",
    unpack => "the files could not be unpacked there",
    room => "no folder could be made there",
    gone => "the batch's folder there was gone",
    lost => "the connection failed or was lost",
    silent => "it did not answer",
    local => "its result could not be kept in the output folder",
  );
  return $words{$trouble} // "it failed ($trouble)";
}

# What a failing tezmor said, with the frames of the library's messages (a
# line "*** FORMAT Format", the message, " ***") taken out: its own line
# comes last, and may span lines when a file's name does. RAN is the path
# tezmor was given, which is shown as GIVEN.
sub tezmor_reason {
  my ($text, $status, $ran, $given) = @_;
  $text = "\n$text";
  $text =~ s/\n\*\*\* [^\n]* Format\n.*? \*\*\*\n/\n/gs;
  $text =~ s/^\s+|\s+\z//g;
  $text =~ s/\Q$ran\E/$given/g if defined $ran && $ran ne "";
  return $text ne "" ? $text : "tezmor ended with status $status";
}

sub progress_line {
  my ($done, $all, $failed, $rate, $left) = @_;
  my $line = sprintf("tezmor-batch: %d/%d done, %d failed", $done, $all, $failed);
  $line .= sprintf(", %.1f files/s, %d:%02d:%02d left", $rate, $left / 3600, $left / 60 % 60, $left % 60)
    if defined $rate;
  return $line;
}

1;
