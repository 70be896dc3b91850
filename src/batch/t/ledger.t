# The ledger: a file is done before only while its input and its result are
# what they were when it landed; the ledger is never reached through a
# symlink, and its rewrite leaves no fresh file behind.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use Time::HiRes ();
use Tezmor::Batch::Ledger qw(check_own_file read_ledger is_done_before open_for_appending append_result
  keep_only_lines_in_place);

my $folder = tempdir(CLEANUP => 1);
sub write_file { my ($path, $text) = @_; open(my $out, ">", $path) or die; print $out $text; close($out); }
write_file("$folder/a.png", "input");
write_file("$folder/a.tif", "result");
my $file = { stem => "a", path => "$folder/a.png", stat => [Time::HiRes::stat("$folder/a.png")] };
my $ledger_path = "$folder/.tezmor-batch.ledger";

my $out = open_for_appending($ledger_path);
append_result($out, $file, "0.5", "$folder/a.tif", "alpha", "1.0.0");
close($out);
my $ledger = read_ledger($ledger_path);
ok(is_done_before($ledger, $file, "0.5", "$folder/a.tif"), "a landed result is done");
ok(!is_done_before($ledger, $file, "2", "$folder/a.tif"), "not at another ratio");
my $moved = { %$file, path => "$folder/b/a.png" };
ok(!is_done_before($ledger, $moved, "0.5", "$folder/a.tif"), "not for another input path");
write_file("$folder/a.tif", "edited");
ok(!is_done_before(read_ledger($ledger_path), $file, "0.5", "$folder/a.tif"), "not once the result is edited");

# An earlier version's twelve-field line still counts.
write_file("$folder/old", join(" ", unpack("H*", "a"), ("x") x 10, "r") . "\n");
is(scalar keys %{ read_ledger("$folder/old") }, 1, "a line of the earlier version is read");

ok(keep_only_lines_in_place($ledger_path, read_ledger($ledger_path), sub { "$folder/$_[0].tif" }),
  "the ledger is rewritten");
is(-s $ledger_path, 0, "without the line whose result changed");
ok(!-e "$ledger_path.new", "and no fresh file stays");

write_file("$folder/victim", "precious");
unlink($ledger_path);
symlink("$folder/victim", $ledger_path) or die;
ok(!eval { check_own_file($ledger_path, "out/.tezmor-batch.ledger"); 1 }, "a symlinked ledger is refused");
like($@->{line}, qr/is not a regular file/, "with its reason");
ok(!open_for_appending($ledger_path), "and never written through");
is(do { open(my $in, "<", "$folder/victim"); local $/; <$in> }, "precious", "its target is untouched");

done_testing();
