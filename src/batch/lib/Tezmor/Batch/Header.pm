# A picture's width and height from the first bytes of its file, where its
# format states them in a fixed place (PNG, GIF, BMP, JPEG, the PNM family,
# TIFF): read with a few reads, never decoded. The batch sizes its jobs by
# what a file is decoded to rather than by its bytes on disk, which can be a
# thousand times fewer. Anything else gives nothing, and the file's size
# stands in for it.
package Tezmor::Batch::Header;
use strict;
use warnings;
use Exporter qw(import);

our @EXPORT_OK = qw(picture_size);

my $head_bytes = 65536;

# (width, height) of the picture in PATH, or () when its header does not
# say or cannot be read.
sub picture_size {
  my ($path) = @_;
  open(my $in, "<:raw", $path) or return ();
  my $head = "";
  sysread($in, $head, $head_bytes) // return ();
  return png_size($head) if substr($head, 0, 8) eq "\x89PNG\r\n\x1a\n";
  return gif_size($head) if $head =~ /^GIF8[79]a/;
  return bmp_size($head) if substr($head, 0, 2) eq "BM";
  return jpeg_size($head) if substr($head, 0, 2) eq "\xff\xd8";
  return pnm_size($head) if $head =~ /^P[1-7]\s/;
  return tiff_size($in, $head) if $head =~ /^(?:II\x2a\x00|MM\x00\x2a)/;
  return ();
}

sub positive { my ($w, $h) = @_; return defined $w && defined $h && $w > 0 && $h > 0 ? ($w, $h) : (); }

sub png_size {
  my ($head) = @_;
  return () unless length($head) >= 24 && substr($head, 12, 4) eq "IHDR";
  return positive(unpack("N N", substr($head, 16, 8)));
}

sub gif_size { my ($head) = @_; return length($head) >= 10 ? positive(unpack("v v", substr($head, 6, 4))) : (); }

sub bmp_size {
  my ($head) = @_;
  return () unless length($head) >= 26;
  my $header = unpack("V", substr($head, 14, 4));
  return positive(unpack("v v", substr($head, 18, 4))) if $header == 12;
  my ($width, $height) = unpack("l< l<", substr($head, 18, 8));
  return positive($width, abs($height));
}

# The first start-of-frame segment, walking the segments from the start.
sub jpeg_size {
  my ($head) = @_;
  my $at = 2;
  while ($at + 9 <= length($head)) {
    return () unless substr($head, $at, 1) eq "\xff";
    my $marker = ord(substr($head, $at + 1, 1));
    if ($marker == 0xff) { $at++; next; }
    if ($marker == 0xd8 || $marker == 0x01 || ($marker >= 0xd0 && $marker <= 0xd7)) { $at += 2; next; }
    my $length = unpack("n", substr($head, $at + 2, 2));
    if ($marker >= 0xc0 && $marker <= 0xcf && $marker != 0xc4 && $marker != 0xc8 && $marker != 0xcc) {
      my ($height, $width) = unpack("n n", substr($head, $at + 5, 4));
      return positive($width, $height);
    }
    $at += 2 + $length;
  }
  return ();
}

sub pnm_size {
  my ($head) = @_;
  if ($head =~ /^P7\s/) {
    my ($width) = $head =~ /^WIDTH\s+(\d+)/m;
    my ($height) = $head =~ /^HEIGHT\s+(\d+)/m;
    return positive($width, $height);
  }
  (my $text = substr($head, 2)) =~ s/#[^\n]*//g;
  my ($width, $height) = $text =~ /^\s*(\d+)\s+(\d+)/;
  return positive($width, $height);
}

# The first directory's ImageWidth (256) and ImageLength (257), wherever in
# the file it is.
sub tiff_size {
  my ($in, $head) = @_;
  my $little = substr($head, 0, 2) eq "II";
  my ($short, $long) = $little ? ("v", "V") : ("n", "N");
  return () unless length($head) >= 8;
  my $offset = unpack($long, substr($head, 4, 4));
  my $directory = read_at($in, $head, $offset, 2) // return ();
  my $count = unpack($short, $directory);
  my $entries = read_at($in, $head, $offset + 2, 12 * $count) // return ();
  my %value;
  for my $i (0 .. $count - 1) {
    my ($tag, $type) = unpack("$short $short", substr($entries, 12 * $i, 4));
    next unless $tag == 256 || $tag == 257;
    my $field = substr($entries, 12 * $i + 8, 4);
    $value{$tag} = $type == 3 ? unpack($short, $field) : $type == 4 ? unpack($long, $field) : undef;
  }
  return positive($value{256}, $value{257});
}

sub read_at {
  my ($in, $head, $offset, $length) = @_;
  return substr($head, $offset, $length) if $offset + $length <= length($head);
  sysseek($in, $offset, 0) or return;
  my $bytes = "";
  my $got = sysread($in, $bytes, $length) // return;
  return $got == $length ? $bytes : undef;
}

1;
