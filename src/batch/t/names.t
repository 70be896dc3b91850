# Names as lines show them and results are named after them.
use strict;
use warnings;
use Test::More;
use Tezmor::Batch::Names qw(shown one_line stem_of same_file_key absolute);

is(shown("in/a b.png"), "in/a b.png", "a plain name is shown as given");
is(shown("new\nline.png"), "'new'\$'\\012''line.png'", "a line end is shown as the shell writes it");
is(shown("it's\tx"), "'it'\\''s'\$'\\011''x'", "quotes inside such a name are the shell's too");
is(one_line("ssh: lost\r\n"), "ssh: lost\\n", "a carriage return before a line end goes");
is(one_line("a\nb\\c"), "a\\nb\\\\c", "line ends and backslashes become escapes");

for my $case (["photos/cat.png", "cat"], ["a.b.c.tif", "a.b.c"], [".png", ".png"], ["noext", "noext"],
  ["dir.d/x", "x"], ["in/r", "r"]) {
  is(stem_of($case->[0]), $case->[1], "$case->[0] gives $case->[1].tif");
}

my @stat = (5, 7);
is(same_file_key("in/a.png", \@stat, "a"), same_file_key("./in/./a.png", \@stat, "a"),
  "one file under two spellings is one file");
isnt(same_file_key("in/a.png", \@stat, "a"), same_file_key("in/b.png", \@stat, "b"),
  "a second name of one file gives a second result");
is(same_file_key("gone/a.png", [], "a"), same_file_key("gone//./a.png", [], "a"),
  "a missing file is one file by its path");

for my $case (["/a//b/./c/", "/a/b/c"], ["/", "/"], ["/./x/../y", "/x/../y"]) {
  is(absolute($case->[0]), $case->[1], "\"$case->[0]\" reads as $case->[1]");
}
like(absolute("in/./a.png"), qr{^/.+/in/a\.png\z}, "a relative path under the current folder");

done_testing();
