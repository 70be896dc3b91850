# The hosts, as GNU parallel reads its sshlogins:
#   [@group+group/][N/][ssh command ][user[:password]@]host[:port]
# and ":" for this machine. Every form parallel takes is taken; what it
# would refuse is refused here, before anything is made. A login is handed
# on to parallel as given, with only the batch's own ssh command put in
# front of the host (see login_for_parallel).
package Tezmor::Batch::Hosts;
use strict;
use warnings;
use Exporter qw(import);
use Tezmor::Batch::Refusal qw(refuse);

our @EXPORT_OK = qw(parse_login split_logins read_login_file logins_of login_for_parallel);

# One sshlogin: groups (the "@a+b/" text, or ""), ncpus, command (the ssh
# command it names, or undef), user, password, host, port, local; name is
# how lines name the host, key what tells two hosts apart.
sub parse_login {
  my ($given) = @_;
  my $rest = $given;
  $rest =~ s/^\s+|\s+\z//g;
  refuse("the host list has an empty entry") if $rest eq "";
  my %login = (given => $given, groups => "");
  if ($rest =~ s{^(\@[^/]+)/?}{}) { $login{groups} = "$1/"; }
  # "-S @group" alone selects hosts by group: no host of its own.
  if ($rest eq "") { $login{group_only} = 1; return \%login; }
  if ($rest =~ s{^(\d+)/}{}) {
    refuse("the host list entry \"$given\" runs 0 files at once; give 1 or more") if $1 == 0;
    $login{ncpus} = $1 + 0;
  }
  if ($rest =~ s/^(.*) //s) { $login{command} = $1; }
  if ($rest =~ s/^([^@]+)@//) {
    my $user = $1;
    if ($user =~ s/:(.*)//s) { $login{password} = $1; }
    $login{user} = $user;
  }
  if ($rest !~ /:.*:/ && $rest =~ s/^([-a-z0-9._]+)//i) {
    $login{host} = $1;
  } elsif ($rest =~ s/^(\\[\[\]box0-9a-f.]+)//i || $rest =~ s/^\[([0-9a-f:]+)\]//i || $rest =~ s/^([0-9a-f:]+)//i) {
    $login{host} = $1;
  }
  if ($rest =~ s/^:(\w+)//) { $login{port} = $1; }
  elsif ($rest =~ s/^[p.#](\w+)//i) { $login{port} = $1; }
  if ($rest ne "" && $rest ne ":") {
    refuse("the host list entry \"$given\" has no number of files before \"/\"") if $given =~ m{^\s*[^/\s\@]+/} && !defined $login{ncpus};
    refuse("the host list entry \"$given\" names no host that GNU parallel can read");
  }
  $login{host} //= "";
  $login{host} = ":" if $login{host} eq "" && $rest eq ":";
  $login{local} = 1 if $login{host} eq ":";
  refuse("the host list entry \"$given\" names no host") if $login{host} eq "";
  $login{name} = $login{local} ? ":" : (defined $login{user} ? "$login{user}\@" : "") . $login{host}
    . (defined $login{port} ? ":$login{port}" : "");
  $login{key} = join("\0", $login{command} // "", $login{user} // "", $login{host}, $login{port} // "");
  return \%login;
}

# A -S value or a line of a host file: entries apart at commas (",," and
# "\," stand for a comma inside an entry) and line ends.
sub split_logins {
  my ($text) = @_;
  $text =~ s/\\,|,,/\0/g;
  my @entries = map { s/\0/,/gr } split(/,|\n/, $text, -1);
  return @entries ? @entries : ("");
}

# Where parallel looks for a host file: "-" is standard input, ".." the one
# in parallel's own folder, "." the system's; a name that is not a file
# there is looked for in parallel's folder.
sub read_login_file {
  my ($name, $home) = @_;
  my $config = $ENV{PARALLEL_HOME} // "$home/.parallel";
  my $path = $name eq ".." ? "$config/sshloginfile" : $name eq "." ? "/etc/parallel/sshloginfile" : $name;
  $path = "$config/$name" if $name ne "-" && !-r $path && -r "$config/$name";
  my $in;
  if ($path eq "-") { $in = \*STDIN; }
  else { open($in, "<", $path) or refuse("cannot read the host list \"$name\": $!"); }
  my @entries;
  while (my $line = <$in>) {
    chomp $line;
    next if $line =~ /^\s*#/ || $line =~ /^\s*$/;
    push @entries, split_logins($line);
  }
  return @entries;
}

# Every login of the -S values and host files, parsed, in order; -j N is
# this machine's number of files at once, also where ":" is among hosts.
sub logins_of {
  my ($option, $home) = @_;
  my @texts;
  for my $file (@{ $option->{login_files} }) { push @texts, read_login_file($file, $home); }
  for my $list (@{ $option->{host_lists} }) {
    for my $entry (split_logins($list)) {
      push @texts, $entry eq ".." || $entry eq "-" ? read_login_file($entry, $home) : $entry;
    }
  }
  my @logins = map { parse_login($_) } @texts;
  if (defined $option->{slots}) { $_->{ncpus} = $option->{slots} for grep { $_->{local} } @logins; }
  refuse("the sshlogin \"$_->{given}\" has a password, which needs sshpass, and sshpass is not installed")
    for grep { defined $_->{password} && !grep { -x "$_/sshpass" } split(/:/, $ENV{PATH} // "") } @logins;
  return @logins;
}

# The login as parallel gets it: the same groups, number, user, password,
# host and port, reached through the batch's ssh command WRAPPER with the
# login's number K, which runs the login's own ssh command (or the user's
# PARALLEL_SSH, or ssh) with the batch's options.
sub login_for_parallel {
  my ($login, $wrapper, $k) = @_;
  return $login->{groups} if $login->{group_only};
  my $ncpus = defined $login->{ncpus} ? "$login->{ncpus}/" : "";
  return "$login->{groups}$ncpus:" if $login->{local};
  my $user = defined $login->{user} ? $login->{user} . (defined $login->{password} ? ":$login->{password}" : "") . "@" : "";
  my $port = defined $login->{port} ? ":$login->{port}" : "";
  my $host = $login->{host} =~ /:/ ? "[$login->{host}]" : $login->{host};
  return "$login->{groups}$ncpus$wrapper $k $user$host$port";
}

1;
