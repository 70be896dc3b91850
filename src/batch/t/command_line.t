# The command line as GNU tools read one: options anywhere, "--" ends them,
# and the values that cannot work are refused before anything is made.
use strict;
use warnings;
use Test::More;
use Tezmor::Batch::CommandLine qw(parse_command_line);

sub parsed { my $option = eval { parse_command_line(@_) }; return $option // $@; }

my $option = parsed("-t", "5", "0.5", "out", "a.png", "--dry-run", "-S", "2/alpha", "b.png", "-j4");
is_deeply([@$option{qw(ratio out_dir seconds dry_run slots)}], ["0.5", "out", "5", 1, 4],
  "options after the operands are options");
is_deeply($option->{files}, ["a.png", "b.png"], "the operands keep their order");
is_deeply($option->{host_lists}, ["2/alpha"], "a host list is kept as given");

$option = parsed("0.5", "out", "--", "--dry-run", "-x.png");
is_deeply($option->{files}, ["--dry-run", "-x.png"], "after --, names that look like options are files");
ok(!$option->{dry_run}, "and no option is read there");

for my $case (
  [["-j", "0", "1", "out", "a"], qr/^-j 0: the number of files at once must be/],
  [["-j", "many", "1", "out", "a"], qr/^-j many:/],
  [["-t", "0", "1", "out", "a"], undef],
  [["-t", "soon", "1", "out", "a"], undef],
  [["--no-such", "1", "out", "a"], undef],
  [["1", "out"], undef],
) {
  my ($args, $line) = @$case;
  my $refusal = parsed(@$args);
  is(ref $refusal, "Tezmor::Batch::Refusal", "@$args is refused");
  if ($line) { like($refusal->{line}, $line, "@$args says why"); }
  else { ok($refusal->{usage}, "@$args gets the usage line"); }
}

my $list = "list.$$";
open(my $out, ">", $list) or die;
print $out "one.png\0two\nlines.png\0\0";
close($out);
$option = parsed("-0", "-a", $list, "2", "out");
is_deeply($option->{files}, ["one.png", "two\nlines.png"], "a NUL-ended list keeps line ends in names");
unlink($list);

done_testing();
