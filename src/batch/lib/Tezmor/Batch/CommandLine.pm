# The command line: options anywhere, as GNU tools take them ("--" ends
# them), the list of files from -a, and the values checked before anything
# is made.
package Tezmor::Batch::CommandLine;
use strict;
use warnings;
use Exporter qw(import);
use Getopt::Long qw(GetOptionsFromArray);
use Tezmor::Batch::Refusal qw(refuse refuse_usage);

our @EXPORT_OK = qw(parse_command_line usage_line help_text);

sub usage_line {
  return "Usage : tezmor-batch [-t SECONDS] [-S HOSTS] [--sshloginfile FILE] [-j N] [-a FILE [-0]] [--dry-run] "
    . "RATIO OUT_DIR FILE...\n";
}

sub help_text {
  return usage_line() . <<'EOF_HELP';
Scales every FILE by RATIO with tezmor into OUT_DIR/NAME.tif.
  -t SECONDS          stop a file whose tezmor runs longer (tried once more)
  -S HOSTS            run on these hosts (GNU parallel's sshlogin syntax)
  --sshloginfile FILE read more hosts from FILE
  -j N                run N files at once on this machine
  -a FILE             read the files from FILE, one a line ("-": standard input)
  -0                  the names in -a's FILE end with a NUL, not a line end
  --dry-run           say what would be done, and do nothing
  --help, --version
Options may follow the operands; "--" ends the options.
EOF_HELP
}

# The command line as a hash: ratio, out_dir, files, seconds, slots,
# host_lists (the -S values), login_files, dry_run; or help / version.
# A malformed line is refused.
sub parse_command_line {
  my (@args) = @_;
  my %option = (host_lists => [], login_files => []);
  Getopt::Long::Configure(qw(gnu_getopt no_ignore_case no_auto_abbrev));
  local $SIG{__WARN__} = sub { };
  GetOptionsFromArray(
    \@args,
    "t=s" => \$option{seconds},
    "S=s@" => $option{host_lists},
    "sshloginfile=s@" => $option{login_files},
    "j=s" => \$option{slots},
    "a=s" => \$option{list_file},
    "0" => \$option{nul_list},
    "dry-run" => \$option{dry_run},
    "help" => \$option{help},
    "version" => \$option{version},
  ) or refuse_usage();
  return \%option if $option{help} || $option{version};
  if (defined $option{seconds}) {
    refuse_usage() unless $option{seconds} =~ /^(?:\d+\.?\d*|\.\d+)\z/ && $option{seconds} =~ /[1-9]/;
  }
  if (defined $option{slots}) {
    refuse("-j $option{slots}: the number of files at once must be a whole number of 1 or more")
      unless $option{slots} =~ /^\d+\z/ && $option{slots} > 0;
    $option{slots} += 0;
  }
  refuse_usage() if @args < 2 || (!defined $option{list_file} && @args < 3);
  ($option{ratio}, $option{out_dir}, my @files) = @args;
  push @files, read_list($option{list_file}, $option{nul_list}) if defined $option{list_file};
  refuse("no file to scale") unless @files;
  $option{files} = \@files;
  return \%option;
}

sub read_list {
  my ($path, $nul) = @_;
  my $list;
  if ($path eq "-") {
    $list = \*STDIN;
  } else {
    open($list, "<", $path) or refuse("cannot read the list of files \"$path\": $!");
  }
  local $/ = $nul ? "\0" : "\n";
  my @names;
  while (my $name = <$list>) {
    chomp $name;
    push @names, $name if $name ne "";
  }
  return @names;
}

1;
