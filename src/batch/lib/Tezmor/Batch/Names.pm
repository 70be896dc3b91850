# How names are shown in lines and how results are named: the user's own
# spelling of a path in every line, one line per line, and the result of a
# file named after it.
package Tezmor::Batch::Names;
use strict;
use warnings;
use Exporter qw(import);
use File::Basename qw(basename);
use Cwd qw(getcwd);

our @EXPORT_OK = qw(shown one_line shell_word stem_of absolute same_file_key);

# A name shown in a line: as given, unless it holds a control character (a
# line end, a tab), which is then written in the shell's $'...' form, as ls
# shows such names, so that one line stays one line and says which name.
sub shown {
  my ($text) = @_;
  return $text unless $text =~ /[\x00-\x1f\x7f]/;
  my $out = "";
  for my $piece (split /([\x00-\x1f\x7f]+)/, $text) {
    next if $piece eq "";
    if ($piece =~ /^[\x00-\x1f\x7f]/) {
      $out .= "\$'" . join("", map { sprintf("\\%03o", ord) } split //, $piece) . "'";
    } else {
      $out .= shell_word($piece);
    }
  }
  return $out;
}

# Words from elsewhere (tezmor's, ssh's) as one line: a carriage return at a
# line's end goes, other line ends and control characters become C escapes.
sub one_line {
  my ($text) = @_;
  $text =~ s/\r+(?=\n|\z)//g;
  $text =~ s/([\x00-\x1f\x7f\\])/$1 eq "\\" ? "\\\\" : $1 eq "\n" ? "\\n" : sprintf("\\%03o", ord $1)/ge
    if $text =~ /[\x00-\x1f\x7f]/;
  return $text;
}

sub shell_word { my ($word) = @_; $word =~ s/'/'\\''/g; return "'$word'"; }

# The name of a file without its folder and its last extension, from which
# its result is named; a name that is all extension (".png") is kept.
sub stem_of {
  my ($path) = @_;
  my $name = $path =~ m{/\z} ? "" : basename($path);
  (my $stem = $name) =~ s/\.[^.]*\z//s;
  return $stem eq "" ? $name : $stem;
}

# A path made absolute, without "." components, doubled slashes or a
# trailing slash. ".." stays: past a symlink it is not the folder above.
sub absolute {
  my ($path) = @_;
  $path = getcwd() . "/$path" unless $path =~ m{^/};
  return "/" . join("/", grep { $_ ne "" && $_ ne "." } split(m{/}, $path));
}

# The same file under two spellings is one file: the same device and inode,
# or, for a name that does not exist, the same absolute path; with its
# result's name, since two links of one file under two names give two.
sub same_file_key {
  my ($path, $stat, $stem) = @_;
  my $where = @$stat ? "$stat->[0]:$stat->[1]" : "path:" . absolute($path);
  return "$where\0$stem";
}

1;
