# What the batch says: tezmor's reason with the library's frames out and the
# user's path in, and lines in the plural they need.
use strict;
use warnings;
use Test::More;
use Tezmor::Batch::Report qw(file_line host_line skipped_line interrupted_line tezmor_reason);

my $said = "\n*** PNG Format\nFreeImage_Load: failed to open file /tmp/p/g/1/in/3/a.png ***\n"
  . "File \"/tmp/p/g/1/in/3/a.png\" not found.\n";
is(tezmor_reason($said, 1, "/tmp/p/g/1/in/3/a.png", "photos/a.png"), "File \"photos/a.png\" not found.",
  "tezmor's own line, naming the file as the user did");
is(tezmor_reason("", 1, "x", "y"), "tezmor ended with status 1", "a tezmor that says nothing still has a reason");
is(file_line({ given => "in/a.png", host => "beta", outcome => "timed out after 1 s" }),
  "in/a.png: host beta: timed out after 1 s", "a file failed on a host names it");
is(file_line({ given => "in/a.png", host => ":", outcome => "x" }), "in/a.png: x", "this machine is not named");
is(host_line("beta", "its disk is full", 3, "ssh: x\r"), "host beta: its disk is full (3 files): ssh: x",
  "a host line counts files and ends with ssh's words, cleaned");
is(host_line("gamma", "it did not answer", 0), "host gamma: it did not answer", "a host that took no file is not counted");
is(host_line(":", "filtered.tif could not be written there", 2), "this machine: filtered.tif could not be written there (2 files)",
  "this machine by its name, not by its sign in a host list");
is(skipped_line(1, 1), "1 of 1 file was done by an earlier run of this batch and is skipped", "one of one");
is(skipped_line(2, 5), "2 of 5 files were done by an earlier run of this batch and are skipped", "several");
is(interrupted_line(0, 1), "interrupted with 0 of 1 file done; the same command again does the rest", "interrupted");

done_testing();
