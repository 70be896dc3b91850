# The plan: the ratio as tezmor reads it, the sizes that headers state, and
# files put in jobs by what they decode to.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use Tezmor::Batch::Plan qw(ratio_value every_picture_refuses group_files heavy_cost);
use Tezmor::Batch::Header qw(picture_size);

for my $case (["0.5", 0.5], [" 2x", 2], ["x2", 0], ["1e-3", 0.001], ["-1", -1], ["0x10", 0], [".5e1", 5]) {
  is(ratio_value($case->[0]), $case->[1], "\"$case->[0]\" reads as $case->[1]");
}
for my $case ([0, 1], [-1, 1], [1e-400, 1], [4.9e-324, 1], [1e-9, 0], [1e400, 1], [3e9, 1], [2e9, 0], [0.5, 0]) {
  is(every_picture_refuses($case->[0]), $case->[1], "a ratio of $case->[0] is " . ($case->[1] ? "" : "not ")
    . "refused for every picture");
}

my $folder = tempdir(CLEANUP => 1);
sub file_of { my ($name, $bytes) = @_; open(my $out, ">:raw", "$folder/$name") or die; print $out $bytes; close($out);
  return "$folder/$name"; }
my %headers = (
  "a.png" => ["\x89PNG\r\n\x1a\n" . pack("N", 13) . "IHDR" . pack("N N", 5000, 4000) . "\x08\x02\0\0\0", 5000, 4000],
  "a.gif" => ["GIF89a" . pack("v v", 640, 480) . "\0\0\0", 640, 480],
  "a.bmp" => ["BM" . ("\0" x 12) . pack("V l< l<", 40, 300, -200) . ("\0" x 30), 300, 200],
  "a.jpg" => ["\xff\xd8\xff\xe0" . pack("n", 16) . ("\0" x 14) . "\xff\xc0" . pack("n C n n", 17, 8, 768, 1024) . ("\0" x 12),
    1024, 768],
  "a.ppm" => ["P6\n# a comment\n 123 45\n255\n", 123, 45],
  "a.tif" => ["II\x2a\0" . pack("V", 8) . pack("v", 2) . pack("v v V V", 256, 3, 1, 77) . pack("v v V V", 257, 4, 1, 99)
    . pack("V", 0), 77, 99],
  "a.tga" => ["\0\0\x02" . ("\0" x 15), undef, undef],
);
for my $name (sort keys %headers) {
  my ($bytes, $width, $height) = @{ $headers{$name} };
  is_deeply([picture_size(file_of($name, $bytes))], [defined $width ? ($width, $height) : ()],
    "$name: " . (defined $width ? "${width} x $height from its header" : "no size from its header"));
}

my @small = map { { cost => 1000, name => "s$_" } } 1 .. 12;
my @heavy = map { { cost => heavy_cost() * 5, name => "h$_" } } 1 .. 4;
my @groups = group_files([@heavy, @small], 4, 0);
is(scalar(grep { @$_ == 1 && $_->[0]{name} =~ /^h/ } @groups), 4, "files large when decoded have jobs of their own");
is(scalar(grep { $_->[0]{name} =~ /^s/ } @groups), 3, "small ones share jobs, one slot's share each");
@groups = group_files([map { { cost => 10 } } 1 .. 200], 15, 0);
my @sizes = map { scalar @$_ } @groups;
is(scalar @groups, 15, "here, one job a slot");
ok(!grep({ $_ < 13 || $_ > 14 } @sizes), "their shares as even as they go: @sizes");
@groups = group_files([map { { cost => 10 } } 1 .. 200], 8, 1);
is(scalar @groups, 16, "over hosts, two rounds of the slots once a share passes eight");
@groups = group_files([map { { cost => 10 } } 1 .. 24], 16, 1);
is(scalar @groups, 12, "and one round below that");

done_testing();
