# A batch from its command line to its exit status.
#
# The batch decides what is to be done (Plan) and puts the files in groups,
# each run as one job (job.sh): on this machine alone by the batch's own
# pool (Pool), over hosts by GNU parallel, which runs each group on one of
# its hosts (job-start.sh) and tries a failed job once more on another. Every try of a group runs in a room never used before, and
# leaves for each file a record of what it scaled (the batch, the input's
# size and time as the job saw them, the ratio, the host, tezmor's version
# and status); a result lands in OUT_DIR only when its record is this
# batch's, of this file, at this ratio (land_try). Only the batch writes in
# OUT_DIR, under a lock on the folder itself.
#
# The guardian (Guardian.pm) clears up after the batch however it ends; the
# keepers (keeper.pl) hold each host for the batch and end its jobs there
# when it is gone.
package Tezmor::Batch::Run;
use strict;
use warnings;
use Cwd ();
use Fcntl qw(:flock O_RDONLY O_RDWR O_NONBLOCK O_DIRECTORY);
use File::Basename qw(basename dirname);
use File::Path qw(make_path remove_tree);
use Time::HiRes qw(time sleep);
use Tezmor::Batch::CommandLine qw(parse_command_line usage_line help_text);
use Tezmor::Batch::Guardian qw(start_guardian tell_guardian guardian_events stop_batch_processes batch_marker);
use Tezmor::Batch::Hosts qw(logins_of login_for_parallel);
use Tezmor::Batch::Ledger qw(ledger_name check_own_file read_ledger is_done_before open_for_appending append_result
  keep_only_lines_in_place);
use Tezmor::Batch::Names qw(shown shell_word absolute one_line);
use Tezmor::Batch::Plan qw(ratio_value every_picture_refuses files_of result_clashes cost_of group_files);
use Tezmor::Batch::Pool qw(new_pool fill_pool reap_pool retry_job signal_pool pool_running pool_idle);
use Tezmor::Batch::Refusal ();
use Tezmor::Batch::Report qw(say_line file_line host_line skipped_line interrupted_line trouble_words tezmor_reason
  progress_line);

# Exit statuses, the one place they are chosen.
my %status = (done => 0, failed => 1, refused => 2, INT => 130, TERM => 143, HUP => 129);

# How long a batch that was told to end gives its jobs before it ends them.
my $grace = 2.0;
# How long the batch waits for the hosts' keepers that have not answered once
# one host is ready, before it starts without them (they join when they do).
my $patience = 3.0;

sub main {
  my ($library, $version, @argv) = @_;
  my $batch = { library => $library, version => $version, interrupted => undef };
  $SIG{PIPE} = "IGNORE";
  for my $signal (qw(INT TERM HUP)) {
    $SIG{$signal} = sub { on_signal($batch, $signal) };
  }
  my $exit = eval { run($batch, @argv) };
  if (my $error = $@) {
    die $error unless ref $error eq "Tezmor::Batch::Refusal";
    undo($batch);
    local $SIG{PIPE} = "IGNORE";
    if ($error->{usage}) { syswrite(STDERR, usage_line()); }
    else { say_line($error->{line}); }
    return $status{refused};
  }
  return $exit;
}

sub on_signal {
  my ($batch, $signal) = @_;
  $batch->{interrupted} //= $signal;
  $batch->{stop_at} //= time + $grace;
  kill($signal eq "INT" ? "INT" : "TERM", $batch->{runner}) if $batch->{runner};
  signal_pool($batch->{pool}, $signal eq "INT" ? "INT" : "TERM", 1) if $batch->{pool};
  $batch->{keepers_stopped} = 1;
  tell_guardian($batch->{guardian}, "stop");
}

sub refuse { Tezmor::Batch::Refusal::refuse(@_); }

# Told to end before any file was handed out: what was made goes, and the
# line says that nothing was done.
sub interrupted_early {
  my ($batch) = @_;
  undo($batch);
  say_line(interrupted_line($batch->{skipped}, $batch->{jobs}));
  return $status{ $batch->{interrupted} };
}

# POSIX costs a fiftieth of a second to load, so it is loaded where it is
# needed, once parallel is on its way.
sub no_hang { require POSIX; return POSIX::WNOHANG(); }
sub child_exit { require POSIX; POSIX::_exit($_[0]); }

# A new folder PARENT/PREFIX and six letters or digits, this user's alone,
# or undef with $! saying why.
sub fresh_folder {
  my ($parent, $prefix) = @_;
  for (1 .. 100) {
    my $name = "$parent/$prefix" . join("", map { ("a" .. "z", "A" .. "Z", 0 .. 9)[ rand 62 ] } 1 .. 6);
    return $name if mkdir($name, 0700);
    return undef unless $!{EEXIST};
  }
  return undef;
}

sub run {
  my ($batch, @argv) = @_;
  my $option = parse_command_line(@argv);
  if ($option->{help}) { print help_text(); return $status{done}; }
  if ($option->{version}) { print "tezmor-batch $batch->{version}\n"; return $status{done}; }
  $batch->{option} = $option;
  $batch->{logins} = [logins_of($option, $ENV{HOME} // "")];
  $batch->{remote} = [grep { !$_->{local} && !$_->{group_only} } @{ $batch->{logins} }];
  $batch->{over_hosts} = @{ $batch->{logins} } > 0;
  $batch->{ratio} = $option->{ratio};
  $batch->{ratio_value} = ratio_value($option->{ratio});
  $batch->{tezmor} = find_tezmor($batch->{library});
  $batch->{tezmor_version} = tezmor_version($batch->{tezmor});

  start_tezmor_check($batch) unless $option->{dry_run};
  plan($batch);
  return dry_run($batch) if $option->{dry_run};

  check_tools($batch);
  $batch->{id} = batch_id();
  $ENV{ batch_marker() } = $batch->{id};
  $batch->{guardian} = start_guardian($batch->{id}, keeper_code($batch)) // refuse("cannot start a process: $!");
  make_private_folder($batch);
  check_ratio($batch);
  return interrupted_early($batch) if $batch->{interrupted};
  start_keepers($batch) if @{ $batch->{remote} };
  take_output_folder($batch);
  return interrupted_early($batch) if $batch->{interrupted};
  say_line(skipped_line($batch->{skipped}, $batch->{jobs})) if $batch->{skipped};
  make_groups($batch);
  run_groups($batch);
  return finish($batch);
}

# ---- Finding what runs -------------------------------------------------------

sub on_path {
  my ($name) = @_;
  return grep { -f "$_/$name" && -x _ } split(/:/, $ENV{PATH} // "");
}

# tezmor from $TEZMOR, else beside the batch (the installed layout, and the
# build folder), else from PATH.
sub find_tezmor {
  my ($library) = @_;
  if (defined $ENV{TEZMOR} && $ENV{TEZMOR} ne "") {
    refuse("TEZMOR names no program: $ENV{TEZMOR}") unless -f $ENV{TEZMOR} && -x _;
    return absolute($ENV{TEZMOR});
  }
  my $beside = dirname(Cwd::realpath($0) // $0) . "/tezmor";
  return $beside if -f $beside && -x _;
  my ($found) = on_path("tezmor");
  refuse("tezmor is neither beside this program nor on PATH") unless defined $found;
  return absolute("$found/tezmor");
}

# The version a tezmor executable states in its what(1) string.
sub tezmor_version {
  my ($path) = @_;
  open(my $in, "<:raw", $path) or return "unknown";
  local $/ = \(1 << 20);
  my $tail = "";
  while (my $block = <$in>) {
    my $text = $tail . $block;
    return $1 if $text =~ /\@\(#\)tezmor ([0-9][0-9.]*)/;
    $tail = substr($text, -64);
  }
  return "unknown";
}

sub check_tools {
  my ($batch) = @_;
  return unless $batch->{over_hosts};
  my ($parallel) = on_path("parallel");
  refuse("GNU parallel is not installed") unless defined $parallel;
  open(my $in, "<", "$parallel/parallel") or refuse("GNU parallel is not installed");
  read($in, my $head, 4096);
  refuse("the parallel on PATH is not GNU parallel, which tezmor-batch needs (Debian's package parallel)")
    unless defined $head && $head =~ /^#!.*perl/ && $head =~ /GNU/;
  return unless @{ $batch->{remote} };
  refuse("tar is not installed here; other hosts need it") unless on_path("tar");
  for my $login (@{ $batch->{remote} }) {
    my $command = $login->{command} // $ENV{PARALLEL_SSH} // "ssh";
    my ($program) = $command =~ /^\s*(\S+)/;
    next unless defined $program && $program !~ m{/} && $program =~ /^[A-Za-z0-9._+-]+\z/;
    refuse("no ssh client (\"$program\") is installed here; other hosts need it") unless on_path($program);
  }
}

sub batch_id {
  open(my $in, "<", "/proc/sys/kernel/hostname");
  my $host = ($in && <$in> // "host") =~ s/\s+\z//r =~ s/[^A-Za-z0-9-]/_/gr;
  my $random = join("", map { ("a" .. "z", 0 .. 9)[ rand 36 ] } 1 .. 10);
  return substr($host, 0, 24) . "-$$-$random";
}

sub keeper_code {
  my ($batch) = @_;
  open(my $in, "<", "$batch->{library}/keeper.pl") or refuse("cannot read $batch->{library}/keeper.pl: $!");
  local $/;
  return scalar <$in>;
}

# ---- What is to be done ------------------------------------------------------

sub plan {
  my ($batch) = @_;
  my $option = $batch->{option};
  $batch->{out} = absolute($option->{out_dir});
  ($batch->{shown_out} = $option->{out_dir}) =~ s{(?<=.)/+\z}{};
  $batch->{ledger_path} = "$batch->{out}/" . ledger_name();
  my @files = files_of(@{ $option->{files} });
  my %input_at = map { ("$_->{stat}[0]:$_->{stat}[1]" => $_) } grep { @{ $_->{stat} } } @files;
  $batch->{input_at} = \%input_at;
  for my $file (@files) {
    if (my $victim = would_replace_input($batch, result_path($batch, $file))) {
      refuse(shown($victim->{given}) . ": its result \"" . shown("$batch->{shown_out}/$file->{stem}.tif")
        . "\" would replace it");
    }
  }
  for my $name (ledger_name(), ledger_name() . ".new") {
    if (my $victim = would_replace_input($batch, "$batch->{out}/$name")) {
      refuse(shown($victim->{given}) . ": the batch keeps its records in this file");
    }
    check_own_file("$batch->{out}/$name", "$batch->{shown_out}/$name");
  }
  my @clashing = result_clashes(\@files, $batch->{shown_out});
  $batch->{ledger} = read_ledger($batch->{ledger_path});
  my @todo;
  $batch->{skipped} = 0;
  for my $file (grep { !$_->{outcome} } @files) {
    if (is_done_before($batch->{ledger}, $file, $batch->{ratio}, result_path($batch, $file))) {
      $file->{done} = 1;
      $batch->{skipped}++;
    } else {
      push @todo, $file;
    }
  }
  $batch->{files} = \@files;
  $batch->{todo} = \@todo;
  $batch->{clashing} = \@clashing;
  $batch->{jobs} = @files - @clashing;
}

sub result_path { my ($batch, $file) = @_; return "$batch->{out}/$file->{stem}.tif"; }

# An input that PATH is, however it is spelled: the same device and inode.
sub would_replace_input {
  my ($batch, $path) = @_;
  my @stat = lstat($path);
  return @stat ? $batch->{input_at}{"$stat[0]:$stat[1]"} : undef;
}

sub dry_run {
  my ($batch) = @_;
  for my $file (@{ $batch->{files} }) {
    my $what = $file->{done} ? "skipped, done by an earlier run"
      : $file->{outcome} ? $file->{outcome}
      : shown("$batch->{shown_out}/$file->{stem}.tif");
    local $SIG{PIPE} = "IGNORE";
    syswrite(STDOUT, shown($file->{given}) . ": $what\n");
  }
  return @{ $batch->{clashing} } ? $status{failed} : $status{done};
}

# tezmor without its operands, which says its usage and ends with status
# 2: that it runs at all is known before anything is made, at the cost of
# its start alone, and meanwhile the batch decides its work.
sub start_tezmor_check {
  my ($batch) = @_;
  my $pid = fork() // refuse("cannot start tezmor: $!");
  if ($pid == 0) {
    # Out of the terminal's reach: a Ctrl-C is the batch's to act on.
    setpgrp(0, 0);
    open(STDIN, "<", "/dev/null");
    open(STDOUT, ">", "/dev/null");
    open(STDERR, ">", "/dev/null");
    exec { $batch->{tezmor} } $batch->{tezmor} or child_exit(127);
  }
  $batch->{tezmor_check} = $pid;
}

# A ratio that tezmor refuses for every picture gets tezmor's own line,
# from a try on a 1 x 1 picture, before anything is made; one that only
# empties small pictures is left to each file, and so is any other ratio.
sub check_ratio {
  my ($batch) = @_;
  if (my $pid = delete $batch->{tezmor_check}) {
    waitpid($pid, 0);
    my $ran = $?;
    return if $batch->{interrupted};
    refuse("cannot run tezmor ($batch->{tezmor})") if $ran & 127 || ($ran >> 8) == 126 || ($ran >> 8) == 127;
  }
  return unless every_picture_refuses($batch->{ratio_value});
  my $scratch = "$batch->{private}/ratio-check";
  mkdir($scratch) or refuse("cannot make a temporary folder: $!");
  open(my $picture, ">", "$scratch/ratio-check.pgm") or refuse("cannot make a temporary file: $!");
  print $picture "P5 1 1 255\n\x80";
  close($picture) or refuse("cannot make a temporary file: $!");
  my $pid = open(my $said, "-|") // refuse("cannot start tezmor: $!");
  if ($pid == 0) {
    $SIG{PIPE} = "DEFAULT";
    chdir($scratch) or child_exit(126);
    open(STDERR, ">&", \*STDOUT);
    open(STDIN, "<", "/dev/null");
    exec { $batch->{tezmor} } $batch->{tezmor}, "ratio-check.pgm", $batch->{ratio} or child_exit(127);
  }
  my @lines = grep { /\S/ } <$said>;
  close($said);
  my $exit = $? >> 8;
  remove_tree($scratch);
  return if $batch->{interrupted};
  refuse("cannot run tezmor ($batch->{tezmor})") if $exit == 126 || $exit == 127 || $? & 127;
  return if $exit == 0;
  chomp(my $line = @lines ? $lines[-1] : "tezmor refuses the ratio \"$batch->{ratio}\"");
  refuse($line);
}

# ---- The batch's folders -----------------------------------------------------

# The private folder, in TMPDIR (or /tmp where TMPDIR's name would not do
# as a part of an sshlogin or a socket's path): the ssh command and its
# shared connections' sockets, the groups, parallel's files. Folders of dead
# batches (whose lock nobody holds) are swept first.
sub make_private_folder {
  my ($batch) = @_;
  my $base = $ENV{TMPDIR} // "/tmp";
  $base = "/tmp" unless $base =~ m{^/[A-Za-z0-9._/-]*\z} && length($base) <= 60 && -d $base && -w _;
  sweep_private_folders($base);
  my $private = fresh_folder($base, "tezmor-batch.") // refuse("cannot make a temporary folder in $base: $!");
  $batch->{private} = $private;
  tell_guardian($batch->{guardian}, "private", $private);
  open($batch->{private_lock}, ">", "$private/lock") && flock($batch->{private_lock}, LOCK_EX)
    or refuse("cannot write in $private: $!");
  for my $folder (qw(g settled)) { mkdir("$private/$folder") or refuse("cannot write in $private: $!"); }
  symlink("$batch->{library}/ssh-wrapper.sh", "$private/ssh") && symlink($batch->{library}, "$private/lib")
    or refuse("cannot write in $private: $!");
}

sub sweep_private_folders {
  my ($base) = @_;
  opendir(my $listing, $base) or return;
  for my $name (grep { /^tezmor-batch\.[A-Za-z0-9_]{6}\z/ } readdir $listing) {
    my $folder = "$base/$name";
    next unless -d $folder && !-l $folder && -o _;
    open(my $lock, "<", "$folder/lock") or next;
    remove_tree($folder, { safe => 1 }) if flock($lock, LOCK_EX | LOCK_NB);
  }
}

# OUT_DIR, locked as a folder (so that no name in it can be removed to let
# another batch in), its ledger checked and rewritten, the staging folder
# made in it, and what dead batches left there swept.
sub take_output_folder {
  my ($batch) = @_;
  my $out = $batch->{out};
  my $shown = shown($batch->{shown_out});
  make_path($out, { error => \my $trouble });
  unless (-d $out) {
    my $why = mkdir($out) ? undef : "$!";
    refuse("cannot make the output folder \"$shown\"" . (defined $why ? ": $why" : ""));
  }
  sysopen($batch->{out_lock}, $out, O_RDONLY | O_DIRECTORY) or refuse("cannot open the output folder \"$shown\": $!");
  flock($batch->{out_lock}, LOCK_EX | LOCK_NB) or refuse("another batch is writing in \"$shown\"");
  refuse("cannot write in the output folder \"$shown\"") unless -w $out;
  check_own_file("$out/" . ledger_name(), "$batch->{shown_out}/" . ledger_name());
  sweep_output_folder($out);
  my $staging = fresh_folder($out, ".tezmor-batch.staging.")
    // refuse("cannot make the staging folder in \"$shown\": $!");
  $batch->{staging} = $staging;
  tell_guardian($batch->{guardian}, "staging", $staging, $out);
  my $marker;
  open($marker, ">", "$staging/.tezmor-batch-staging") && print($marker "$batch->{id}\n") && close($marker)
    && mkdir("$staging/a") or refuse("cannot write in the staging folder: $!");
  require POSIX;
  POSIX::mkfifo("$staging/landing", 0600) or refuse("cannot make a pipe in the staging folder: $!");
  sysopen($batch->{landing}, "$staging/landing", O_RDWR | O_NONBLOCK)
    or refuse("cannot open a pipe in the staging folder: $!");
  symlink($staging, "$batch->{private}/staging") or refuse("cannot write in $batch->{private}: $!");
  $batch->{staging_real} = Cwd::realpath($staging);

  $batch->{ledger_out} = open_for_appending($batch->{ledger_path})
    // refuse("cannot write \"$batch->{shown_out}/" . ledger_name() . "\": $!");
  keep_only_lines_in_place($batch->{ledger_path}, $batch->{ledger}, sub { "$out/$_[0].tif" })
    or refuse("cannot write \"$batch->{shown_out}/" . ledger_name() . "\": $!");
  $batch->{ledger_out} = open_for_appending($batch->{ledger_path})
    // refuse("cannot write \"$batch->{shown_out}/" . ledger_name() . "\": $!");
}

# With the lock held, a staging folder is a dead batch's; only folders that
# the batch made (its marker inside) are removed, and an empty lock file of
# the batch's earlier version.
sub sweep_output_folder {
  my ($out) = @_;
  opendir(my $listing, $out) or return;
  for my $name (readdir $listing) {
    my $path = "$out/$name";
    if ($name =~ /^\.tezmor-batch\.staging\.[A-Za-z0-9_]{6}\z/) {
      next unless -d $path && !-l $path && -o _ && -f "$path/.tezmor-batch-staging";
    } elsif ($name =~ /^\.tezmor-batch\.[A-Za-z0-9]{6}\z/) {
      next unless -d $path && !-l $path && -o _ && -p "$path/landing" && -d "$path/r";
    } elsif ($name eq ".tezmor-batch.lock") {
      unlink($path) if -f $path && !-l $path && -z _;
      next;
    } else {
      next;
    }
    remove_tree($path, { safe => 1 });
  }
}

# What the batch made and would leave, undone before a refusal.
sub undo {
  my ($batch) = @_;
  if ($batch->{runner}) {
    close($batch->{early_list}) if $batch->{early_list};
    waitpid($batch->{runner}, 0);
  }
  remove_tree($batch->{staging}, { safe => 1 }) if $batch->{staging};
  remove_private($batch->{private}) if $batch->{private};
  end_guardian($batch);
}

# The keepers' ssh masters remove their own sockets there as they end, at
# any moment: what is gone already is no error, and what one leaves after
# this the guardian removes as it ends.
sub remove_private { remove_tree($_[0], { safe => 1, error => \my $ignored }); }

sub end_guardian {
  my ($batch) = @_;
  my $guardian = delete $batch->{guardian} or return;
  tell_guardian($guardian, "done");
  close($guardian->{orders});
  # It holds the other end of its events' pipe until it ends.
  my $until = time + 3;
  while ((my $left = $until - time) > 0) {
    my $ready = "";
    vec($ready, fileno($guardian->{events}), 1) = 1;
    last unless select($ready, undef, undef, $left) > 0 && sysread($guardian->{events}, my $bytes, 65536);
  }
  waitpid($guardian->{pid}, time < $until ? 0 : no_hang());
}

# ---- The hosts ---------------------------------------------------------------

# Each host's ssh command and the options the batch adds to it, where the
# user's ssh configuration leaves them at ssh's defaults: no prompt, a
# connect timeout, keep-alives, and the batch's own shared connection unless
# the user shares connections already. A command that cannot say its
# configuration (not OpenSSH's) gets none.
sub start_keepers {
  my ($batch) = @_;
  my (%started, %master_of);
  my $k = 0;
  for my $login (@{ $batch->{logins} }) {
    $login->{k} = ++$k;
    next if $login->{local} || $login->{group_only};
    my $folder = "$batch->{private}/login/$k";
    make_path($folder);
    my $command = $login->{command} // $ENV{PARALLEL_SSH} // "ssh";
    my @target = ssh_target($login);
    my %setting = ssh_settings($command, @target);
    # Debian's ssh sets keep-alives of 300 s of its own where BatchMode is
    # on; the user's own setting is what shows without it.
    if (($setting{batchmode} // "") eq "yes") {
      my %own = ssh_settings($command, "-o", "BatchMode=no", @target);
      $setting{serveraliveinterval} = $own{serveraliveinterval} if %own;
    }
    my (@options, @master);
    if (%setting) {
      push @options, "-o", "BatchMode=yes" if ($setting{batchmode} // "no") eq "no";
      push @options, "-o", "ConnectTimeout=10" if ($setting{connecttimeout} // "none") eq "none";
      push @options, "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3"
        if ($setting{serveraliveinterval} // "0") eq "0";
      my $shares = ($setting{controlmaster} // "false") ne "false" || ($setting{controlpath} // "none") ne "none";
      unless ($shares) {
        # A socket's path has room for about a hundred bytes, ssh's own
        # suffix included: the login's number names it.
        my $path = "ControlPath=$batch->{private}/m" . ($master_of{ $login->{key} } //= $k);
        @master = (@options, "-o", "ControlMaster=yes", "-o", "ControlPersist=no", "-o", $path);
        push @options, "-o", "ControlMaster=no", "-o", $path;
      }
    }
    @master = @options unless @master;
    write_text("$folder/command", $command);
    write_text("$folder/options", join(" ", map { shell_word($_) } @options));
    write_text("$folder/master", join(" ", map { shell_word($_) } @master));
    $login->{state} = "waiting";
    next if $started{ $login->{key} }++;
    tell_guardian($batch->{guardian}, "keeper", $k, @target);
  }
}

sub ssh_target {
  my ($login) = @_;
  return ((defined $login->{port} ? ("-p", $login->{port}) : ()), (defined $login->{user} ? ("-l", $login->{user}) : ()),
    $login->{host});
}

sub ssh_settings {
  my ($command, @target) = @_;
  my $pid = open(my $in, "-|") // return ();
  if ($pid == 0) {
    $SIG{PIPE} = "DEFAULT";
    open(STDERR, ">", "/dev/null");
    open(STDIN, "<", "/dev/null");
    exec("sh", "-c", "$command -G \"\$@\"", "sh", @target) or child_exit(127);
  }
  my %setting;
  while (my $line = <$in>) { $setting{ lc $1 } = $2 if $line =~ /^(\S+)\s+(.*?)\s*\z/; }
  close($in);
  return $? == 0 ? %setting : ();
}

sub write_text {
  my ($path, $text) = @_;
  my $out;
  open($out, ">", $path) && print($out $text) && close($out) or refuse("cannot write $path: $!");
}

# What the keepers said: a host is ready (its tezmor there), or gone.
sub hear_keepers {
  my ($batch, $seconds) = @_;
  return unless $batch->{guardian};
  for my $event (guardian_events($batch->{guardian}, $seconds)) {
    my ($kind, $k, @words) = @$event;
    my @same = grep { defined $_->{k} && $_->{key} eq $batch->{logins}[ $k - 1 ]{key} } @{ $batch->{remote} };
    if ($kind eq "ready") {
      my ($host, $version) = @words;
      if ($version eq "none") {
        host_trouble($batch, $same[0], "notezmor");
        $_->{state} = "given up" for @same;
        tell_guardian($batch->{guardian}, "stop", $k);
      } else {
        $_->{state} = "ready" for @same;
        $_->{version} = $version for @same;
      }
    } elsif ($kind eq "gone") {
      my ($why, $said) = @words;
      $said //= "";
      my $trouble = $why eq "failed" ? ($said =~ /No space left/i ? "disk" : "room")
        : $said =~ /timed out|timeout/i ? "silent" : "lost";
      # Keepers that the batch itself stopped are no host's trouble.
      host_trouble($batch, $same[0], $trouble, $said)
        unless ($same[0]{state} // "") eq "given up" || $batch->{keepers_stopped};
      $_->{state} = "given up" for @same;
    }
    $batch->{hosts_changed} = 1;
  }
}

# A host's trouble, noted once per trouble with the files it touched.
sub host_trouble {
  my ($batch, $login, $trouble, $said, @files) = @_;
  my $key = "$login->{name}\t$trouble";
  my $entry = $batch->{troubles}{$key} //= { host => $login->{name}, trouble => $trouble, files => {} };
  $entry->{said} = $said if defined $said && $said ne "";
  $entry->{files}{ $_->{number} } = 1 for @files;
  for my $file (@files) { $file->{trouble} = [$login->{name}, $trouble]; }
  if (!$login->{local} && ($login->{state} // "") ne "given up") {
    $login->{state} = "given up";
    $batch->{hosts_changed} = 1;
  }
}

# The hosts as parallel reads them, in a host file that it reads again when
# it changes: this machine, and the hosts whose keeper is ready. The file's
# time steps two seconds at each change, which is what parallel looks for.
sub write_host_file {
  my ($batch) = @_;
  my @lines;
  for my $login (@{ $batch->{logins} }) {
    next unless $login->{local} || $login->{group_only} || ($login->{state} // "") eq "ready";
    push @lines, login_for_parallel($login, "$batch->{private}/ssh", $login->{k});
  }
  my $path = "$batch->{private}/hosts";
  my $out;
  open($out, ">", "$path.new") && print($out map { "$_\n" } @lines) && close($out) && rename("$path.new", $path)
    or return 0;
  $batch->{host_file_time} = defined $batch->{host_file_time} ? $batch->{host_file_time} + 2 : int(time) - 100;
  utime($batch->{host_file_time}, $batch->{host_file_time}, $path);
  $batch->{hosts_changed} = 0;
  return scalar @lines;
}

sub usable_hosts {
  my ($batch) = @_;
  return grep { $_->{local} || ($_->{state} // "") eq "ready" } @{ $batch->{logins} };
}

sub hosts_waiting {
  my ($batch) = @_;
  return grep { ($_->{state} // "") eq "waiting" } @{ $batch->{remote} };
}

# ---- The groups ----------------------------------------------------------------

sub slots_of {
  my ($batch) = @_;
  return $batch->{option}{slots} // processors() unless $batch->{over_hosts};
  my $slots = 0;
  $slots += $_->{ncpus} // ($_->{local} ? processors() : 8) for grep { !$_->{group_only} } @{ $batch->{logins} };
  return $slots || 1;
}

# The processors this batch may run on, as nproc counts them: those of its
# affinity; counted once.
my $processors;
sub processors {
  return $processors if $processors;
  if (open(my $in, "<", "/proc/self/status")) {
    while (my $line = <$in>) {
      next unless $line =~ /^Cpus_allowed_list:\s*(\S+)/;
      $processors = 0;
      for my $range (split(/,/, $1)) {
        my ($first, $last) = $range =~ /^(\d+)(?:-(\d+))?\z/ or next;
        $processors += ($last // $first) - $first + 1;
      }
      last;
    }
  }
  return $processors ||= 1;
}

# Each group a folder: its settings, which end with its files, and, for a
# batch over hosts, what goes to a host: a link to the job and in/N/NAME, a
# link to the file numbered N under the file's own name, so that tezmor
# finds a format by the name as it would, and says the same name; the list
# of groups for parallel.
sub make_groups {
  my ($batch) = @_;
  my @todo = @{ $batch->{todo} };
  $todo[$_]{number} = $_ + 1 for 0 .. $#todo;
  $_->{cost} = cost_of($_, $batch->{ratio_value}) for @todo;
  my @groups = group_files(\@todo, slots_of($batch), scalar @{ $batch->{remote} });
  my $private = $batch->{private};
  my %memory = memory_kib($batch);
  $batch->{stop_below_kib} = defined $memory{MemTotal} ? $memory{MemTotal} / 16 : undef;
  my $settings = join("", map { "$_->[0]=" . shell_word($_->[1]) . "\n" } [tezmor => $batch->{tezmor}],
    [version => $batch->{tezmor_version}], [ratio => $batch->{ratio}], [ratio_hex => unpack("H*", $batch->{ratio})], [seconds => $batch->{option}{seconds} // ""],
    [memwait => int($batch->{option}{seconds} // 300) || 1], [meminfo => meminfo_path()],
    [memory_limit => int(($batch->{stop_below_kib} // 0) / 1024)]);
  my $list = "";
  my $to_hosts = @{ $batch->{remote} };
  for my $g (1 .. @groups) {
    my $folder = "$private/g/$g";
    my @files = @{ $groups[ $g - 1 ] };
    mkdir($folder) or refuse("cannot write in $private: $!");
    write_text("$folder/settings", $settings . "group_number=$g\nset --"
      . join("", map { " $_->{number} " . shell_word($_->{path}) } @files) . "\n");
    for my $file (@files) {
      $file->{group} = $g;
      $file->{ran} = $file->{path};
    }
    if ($to_hosts) {
      mkdir("$folder/in") && symlink("$batch->{library}/job.sh", "$folder/job.sh") or refuse("cannot write in $private: $!");
      for my $file (@files) {
        mkdir("$folder/in/$file->{number}") && symlink($file->{path}, "$folder/in/$file->{number}/" . basename($file->{path}))
          or refuse("cannot write in $private: $!");
      }
    }
    $list .= "$g\0";
  }
  $batch->{groups} = \@groups;
  $batch->{group_list} = $list;
}

# ---- Running ---------------------------------------------------------------------

# The command of every job, the same on every host (see job-start.sh); its
# words are the private folder's plain names.
sub job_command {
  my ($batch) = @_;
  open(my $in, "<", "$batch->{library}/job-start.sh") or refuse("cannot read the job: $!");
  local $/;
  my $start = <$in>;
  my $private = $batch->{private};
  return join(" ", "sh", "-c", shell_word($start), "tezmor-batch", $batch->{id}, "{}", "$private/lib", "$private/staging",
    $private);
}

sub start_parallel {
  my ($batch, @options) = @_;
  pipe(my $from_list, my $to_parallel) or refuse("cannot start parallel: $!");
  my $pid = fork() // refuse("cannot start parallel: $!");
  if ($pid == 0) {
    $SIG{$_} = "DEFAULT" for qw(INT TERM HUP PIPE);
    open(STDIN, "<&", $from_list);
    open(STDOUT, ">>", "$batch->{private}/parallel-output");
    open(STDERR, ">>", "$batch->{private}/job-errors");
    # A process group of its own: a Ctrl-C on the terminal reaches the batch,
    # which ends parallel as it chooses.
    setpgrp(0, 0);
    exec { "parallel" } "parallel", "--will-cite", "-0", "--joblog", "$batch->{private}/joblog", "--retries", "2",
      @options
      or child_exit(127);
  }
  close($from_list);
  $batch->{runner} = $pid;
  $batch->{early_list} = $to_parallel;
}

sub run_groups {
  my ($batch) = @_;
  $batch->{landed} = 0;
  if ($batch->{over_hosts}) {
    # The hosts' keepers first: parallel starts with those that are ready
    # within the batch's patience after the first one is, and the others
    # join when they are. Counted from the first, because a loaded machine
    # or a slow network delays every host alike: a host late by more than
    # that is slower than its peers, not merely slow.
    my $first_ready;
    while (hosts_waiting($batch) && !$batch->{interrupted}) {
      $first_ready //= time if usable_hosts($batch);
      last if defined $first_ready && time - $first_ready >= $patience;
      hear_keepers($batch, 0.05);
    }
    if (@{ $batch->{todo} } && usable_hosts($batch) && !$batch->{interrupted}) {
      write_host_file($batch);
      $batch->{job_command} = job_command($batch);
      start_parallel($batch, "--slf", "$batch->{private}/hosts", $batch->{job_command});
      $batch->{parallel_at} = time;
    }
  }
  run_here($batch) unless $batch->{over_hosts} || $batch->{interrupted};
  if ($batch->{runner}) {
    local $SIG{PIPE} = "IGNORE";
    syswrite($batch->{early_list}, $batch->{group_list}) unless $batch->{interrupted};
    close($batch->{early_list});
    $batch->{early_list} = undef;
    kill("INT", $batch->{runner}) if $batch->{interrupted};
    watch_parallel($batch);
  }
  land_everything($batch);
}

# This machine's groups in the batch's own pool, the costliest first. A
# job that ended with the machine's trouble (its status 75), or was ended
# otherwise than by the batch, runs once more for the files that it left
# unsettled. The loop wakes when a job tells of a result or a job ends.
sub run_here {
  my ($batch) = @_;
  my $private = $batch->{private};
  my @groups = @{ $batch->{groups} };
  my %cost;
  for my $g (1 .. @groups) { $cost{$g} += $_->{cost} for @{ $groups[ $g - 1 ] }; }
  my $pool = $batch->{pool} = new_pool(slots => slots_of($batch), errors => "$private/job-errors",
    order => [sort { $cost{$b} <=> $cost{$a} || $a <=> $b } 1 .. @groups],
    start => sub { ("sh", "$batch->{library}/job.sh", "here", $batch->{id}, "$private/g/$_[0]", "$private/staging",
      $private, make_room($batch, $_[0])) });
  local $SIG{CHLD} = sub { };
  my $looked = time;
  my $failed_starts = 0;
  until (pool_idle($pool)) {
    unless ($batch->{interrupted} || fill_pool($pool)) {
      # No process to be had: the jobs that run make room; with none
      # running, the rest waits a few seconds, then is given up.
      $batch->{start_failure} = "$!";
      signal_pool($pool, "TERM", 1) if !pool_running($pool) && ++$failed_starts > 50;
      sleep 0.1 unless pool_running($pool);
    }
    land_told($batch, 0.02);
    for my $ended (reap_pool($pool)) {
      my ($g, $exit, $signal, $tries) = @$ended;
      land_everything($batch);
      $batch->{job_ended}{$g} = { Exitval => $exit, Signal => $signal, Host => ":" };
      if (($exit != 0 || $signal != 0) && $tries < 2 && !$batch->{interrupted} && unsettled_of_group($batch, $g)) {
        group_had_trouble($batch, $g);
        retry_job($pool, $g);
      }
    }
    if (time - $looked >= 1) {
      watch_memory($batch);
      $looked = time;
    }
    show_progress($batch, 0);
    if ($batch->{stop_at} && time > $batch->{stop_at}) {
      signal_pool($pool, "KILL", 1);
      stop_batch_processes($batch->{id}, "KILL", guardian_pids($batch));
    }
  }
  $batch->{pool} = undef;
  # A job that ended by itself, well, has waited for everything it started;
  # what others may have left is ended.
  stop_batch_processes($batch->{id}, "TERM", guardian_pids($batch))
    if $batch->{interrupted} || grep { $_->{Exitval} || $_->{Signal} } values %{ $batch->{job_ended} // {} };
}

# A room for a try of group G here, with a folder for each of its files
# that no earlier try settled; none (the job makes its own) where the disk
# refuses.
sub make_room {
  my ($batch, $g) = @_;
  my $room = fresh_folder("$batch->{staging}/a", "h.$g.") // return ();
  for my $file (grep { !$_->{settled} } @{ $batch->{groups}[ $g - 1 ] }) {
    mkdir("$room/$file->{number}") or return ();
  }
  return $room;
}

# Lands results while parallel runs, keeps the host file current, watches
# this machine's memory, and ends parallel's jobs once the batch is told to
# end and its grace is over.
sub watch_parallel {
  my ($batch) = @_;
  my $looked = time;
  while (1) {
    if (waitpid($batch->{runner}, no_hang()) == $batch->{runner}) {
      $batch->{parallel_status} = $?;
      last;
    }
    land_told($batch, 0.01);
    hear_keepers($batch, 0) if $batch->{over_hosts};
    write_host_file($batch) if $batch->{hosts_changed} && time - ($batch->{parallel_at} // 0) > 0.5;
    if (time - $looked >= ($batch->{over_hosts} ? 0.2 : 1)) {
      land_everything($batch);
      watch_memory($batch);
      $looked = time;
    }
    show_progress($batch, 0);
    if ($batch->{stop_at} && time > $batch->{stop_at}) {
      kill("KILL", -$batch->{runner});
      stop_batch_processes($batch->{id}, "KILL", guardian_pids($batch));
      waitpid($batch->{runner}, 0);
      last;
    }
  }
  $batch->{runner} = undef;
  # What parallel's jobs left running once it has gone.
  stop_batch_processes($batch->{id}, "TERM", guardian_pids($batch));
}

sub guardian_pids {
  my ($batch) = @_;
  return () unless $batch->{guardian};
  # The guardian and the keepers it started carry the batch's name too;
  # they are its children, in a session of their own.
  my %keep = ($batch->{guardian}{pid} => 1);
  opendir(my $proc, "/proc") or return %keep;
  for my $pid (grep { /^\d+\z/ } readdir $proc) {
    open(my $in, "<", "/proc/$pid/stat") or next;
    my $line = <$in> // next;
    my $parent = (split(" ", $line =~ s/.*\)//sr))[1];
    $keep{$pid} = 1 if $parent == $batch->{guardian}{pid};
  }
  return %keep;
}

# ---- Landing ---------------------------------------------------------------------

# The records that the jobs told of on the pipe, within SECONDS.
sub land_told {
  my ($batch, $seconds) = @_;
  my $ready = "";
  vec($ready, fileno($batch->{landing}), 1) = 1;
  return unless select($ready, undef, undef, $seconds) > 0;
  sysread($batch->{landing}, my $bytes, 65536);
  $batch->{told} .= $bytes;
  my %tries;
  while ($batch->{told} =~ s{^([^/\n]+)/[^\n]*\n}{}) { $tries{$1} = 1; }
  land_try($batch, $_) for sort keys %tries;
}

sub land_everything {
  my ($batch) = @_;
  return unless $batch->{staging} && opendir(my $listing, "$batch->{staging}/a");
  land_try($batch, $_) for sort grep { /^[hr]\./ } readdir $listing;
}

sub read_record {
  my ($path) = @_;
  open(my $in, "<", $path) or return;
  my %record;
  while (my $line = <$in>) {
    chomp $line;
    if ($line eq "end") { $record{end} = 1; last; }
    my ($key, $value) = split(/ /, $line, 2);
    $record{$key} = $value // "";
  }
  return $record{end} ? \%record : undef;
}

# One try's folder: a record per file, its trouble, its end.
sub land_try {
  my ($batch, $name) = @_;
  my $try = "$batch->{staging}/a/$name";
  my $state = $batch->{tries}{$name} //= { seen => {} };
  return if $state->{closed};
  my ($login, $group);
  $group = $1 if $name =~ /^[hr]\.(\d+)\./;
  if ($name =~ /^r\./) {
    my $k = read_line("$try/login");
    $login = defined $k && $k =~ /^\d+\z/ ? $batch->{logins}[ $k - 1 ] : undef;
  }
  opendir(my $listing, $try) or return;
  for my $number (grep { /^\d+\z/ } readdir $listing) {
    next if $state->{seen}{$number};
    my $record = read_record("$try/$number/record") or next;
    $state->{seen}{$number} = 1;
    $group //= $record->{group};
    land_file($batch, $try, $number, $record, $login);
  }
  $login //= { name => ":", local => 1 };
  if (!$state->{troubled} && -f "$try/trouble") {
    group_had_trouble($batch, $group);
    # A trouble file with no line in it: the job's disk had no room even
    # for that.
    my $trouble = (split(" ", read_line("$try/trouble") // "trouble disk"))[1] // "unknown";
    $state->{troubled} = 1;
    host_trouble($batch, $login, $trouble, undef, unsettled_of_group($batch, $group));
  }
  if (-f "$try/ssh-status" && -e "$try/login") {
    my $sent = read_line("$try/ssh-status") // 255;
    group_had_trouble($batch, $group) if $sent != 0;
    if ($sent == 255 && !$state->{troubled}) {
      my $said = last_line_of("$try/said");
      $state->{troubled} = 1;
      host_trouble($batch, $login, ($said // "") =~ /timed out|timeout/i ? "silent" : "lost", $said,
        unsettled_of_group($batch, $group));
    }
    $state->{closed} = 1;
  }
}

sub unsettled_of_group {
  my ($batch, $group) = @_;
  return () unless defined $group && $batch->{groups}[ $group - 1 ];
  return grep { !$_->{settled} } @{ $batch->{groups}[ $group - 1 ] };
}

# A file's record, checked: this batch's, of this file as planned, at this
# ratio. A result lands by a rename into OUT_DIR and a ledger line; a
# failure of the file is its outcome. Either settles the file: no later try
# runs it again.
sub land_file {
  my ($batch, $try, $number, $record, $login) = @_;
  my $file = $number >= 1 ? $batch->{todo}[ $number - 1 ] : undef;
  return unless $file && !$file->{settled};
  my $planned = @{ $file->{stat} } ? "$file->{stat}[7] " . int($file->{stat}[9]) : "- -";
  # Here the job leaves the input to the batch, which looks at it now.
  if ($record->{input} eq "- -" && (!$login || $login->{local})) {
    my @now = stat($file->{path});
    $record->{input} = @now ? "$now[7] " . int($now[9]) : "- -";
  }
  return if $record->{batch} ne $batch->{id} || $record->{ratio} ne unpack("H*", $batch->{ratio});
  my $host = $login && !$login->{local} ? $login->{name} : ":";
  my $status = $record->{status};
  if ($record->{input} ne $planned && $status eq "0") {
    settle($batch, $file, "it changed while the batch ran; run the batch again", $host);
    return;
  }
  if ($status eq "0") {
    my $result = result_path($batch, $file);
    if (would_replace_input($batch, $result)) {
      settle($batch, $file, "its result \"" . shown("$batch->{shown_out}/$file->{stem}.tif") . "\" would replace an input",
        $host);
      return;
    }
    unless (rename("$try/$number/filtered.tif", $result)) {
      settle($batch, $file, "its result could not be put in \"" . shown("$batch->{shown_out}/$file->{stem}.tif")
        . "\": $!", $host);
      return;
    }
    append_result($batch->{ledger_out}, $file, $batch->{ratio}, $result, $host, $record->{version} // "unknown");
    $file->{landed} = 1;
    $batch->{landed}++;
    my $version = $record->{version} // "unknown";
    $batch->{other_versions}{$host}{$version}++ if $version ne $batch->{tezmor_version};
    settle($batch, $file, undef, $host);
    unlink("$try/$number/said", "$try/$number/record");
    rmdir("$try/$number");
    return;
  }
  my $said = read_text("$try/$number/said");
  my $ran = $host eq ":" ? $file->{ran} : ($record->{room} // "-") . "/in/$number/" . basename($file->{path});
  my $reason = $status eq "reason" ? $said =~ s/\s+\z//r : $status eq "nofile" ? "tezmor ended well but wrote no filtered.tif"
    : $status =~ /^\d+\z/ && $status > 128 ? "tezmor was killed by SIG" . signal_name($status - 128)
    : tezmor_reason($said, $status, $ran, $file->{given});
  settle($batch, $file, $reason, $host);
}

# A settled file is marked for the tries of its group still to come, which
# skip it; only a group that had trouble is tried again, so only its files
# are marked, from its first trouble on.
sub settle {
  my ($batch, $file, $outcome, $host) = @_;
  $file->{settled} = 1;
  $file->{outcome} = $outcome if defined $outcome;
  $file->{host} = $host if defined $outcome;
  mark_settled($batch, $file) if $batch->{troubled_group}{ $file->{group} };
}

sub mark_settled {
  my ($batch, $file) = @_;
  my $mark;
  open($mark, ">", "$batch->{private}/settled/$file->{number}") and close($mark);
}

sub group_had_trouble {
  my ($batch, $group) = @_;
  return if !defined $group || $batch->{troubled_group}{$group}++;
  mark_settled($batch, $_) for grep { $_->{settled} } @{ $batch->{groups}[ $group - 1 ] || [] };
}

sub signal_name {
  my ($number) = @_;
  require Config;
  my @names = split(" ", $Config::Config{sig_name});
  return $names[$number] // $number;
}

sub read_line {
  my ($path) = @_;
  open(my $in, "<", $path) or return;
  my $line = <$in>;
  chomp $line if defined $line;
  return $line;
}

sub read_text {
  my ($path) = @_;
  open(my $in, "<", $path) or return "";
  local $/;
  return scalar(<$in>) // "";
}

sub last_line_of {
  my ($path) = @_;
  my ($line) = grep { /\S/ } reverse split(/\n/, read_text($path));
  return defined $line ? one_line($line =~ s/\s+\z//r) : undef;
}

# ---- Memory ------------------------------------------------------------------------

sub meminfo_path { return $ENV{TEZMOR_BATCH_MEMINFO} // "/proc/meminfo"; }

sub memory_kib {
  open(my $in, "<", meminfo_path()) or return ();
  my %value;
  while (my $line = <$in>) { $value{$1} = $2 if $line =~ /^(MemTotal|MemAvailable):\s+(\d+)/; }
  return %value;
}

# Below a sixteenth of this machine's memory, the file that started last
# here is stopped (and tried once more): its processes are those whose
# working directory is its folder.
sub watch_memory {
  my ($batch) = @_;
  return unless defined $batch->{stop_below_kib};
  my %memory = memory_kib($batch);
  return unless defined $memory{MemAvailable} && $memory{MemAvailable} < $batch->{stop_below_kib};
  my ($youngest, $start, %pids);
  opendir(my $proc, "/proc") or return;
  for my $pid (grep { /^\d+\z/ } readdir $proc) {
    my $cwd = readlink("/proc/$pid/cwd") // next;
    next unless $cwd =~ m{^\Q$batch->{staging_real}\E/a/(h\.[^/]+/\d+)\z};
    my $folder = $1;
    open(my $stat, "<", "/proc/$pid/stat") or next;
    my $line = <$stat> // next;
    my $started = (split(" ", $line =~ s/.*\)//sr))[19];
    push @{ $pids{$folder} }, $pid;
    ($youngest, $start) = ($folder, $started) if !defined $start || $started > $start;
  }
  return unless defined $youngest;
  open(my $marker, ">", "$batch->{staging}/a/$youngest/memory") or return;
  close($marker);
  kill("TERM", @{ $pids{$youngest} });
}

# ---- The end -----------------------------------------------------------------------

sub show_progress {
  my ($batch, $final) = @_;
  return unless -t STDERR;
  return unless $final || time - ($batch->{progress_at} // 0) >= 1;
  $batch->{progress_at} = time;
  $batch->{started_at} //= time;
  my $failed = grep { $_->{settled} && !$_->{landed} } @{ $batch->{todo} };
  my $elapsed = time - $batch->{started_at};
  my ($rate, $left);
  if ($batch->{landed} > 0 && $elapsed > 0) {
    $rate = $batch->{landed} / $elapsed;
    $left = (@{ $batch->{todo} } - $batch->{landed} - $failed) * $elapsed / ($batch->{landed} + $failed || 1);
  }
  local $SIG{PIPE} = "IGNORE";
  syswrite(STDERR, "\r" . progress_line($batch->{landed} + $batch->{skipped}, $batch->{jobs}, $failed, $rate, $left)
    . "\033[K" . ($final ? "\n" : ""));
}

# The outcome of a file that no try settled: its host's trouble, or what
# parallel's log says of its group's job.
sub unsettled_outcome {
  my ($batch, $file, $jobs) = @_;
  if (my $trouble = $file->{trouble}) {
    my ($host, $what) = @$trouble;
    return ($host, trouble_words($what));
  }
  unless ($jobs->{ $file->{group} } || $batch->{parallel_status}) {
    return (undef, "its job could not be started: $batch->{start_failure}") if defined $batch->{start_failure};
    return (undef, "no host could take it");
  }
  my $job = $jobs->{ $file->{group} } || {};
  my ($exit, $signal) = ($job->{Exitval} // 0, $job->{Signal} // 0);
  my $text = $exit == 255 ? "the connection failed or was lost"
    : $exit == 74 ? trouble_words("local")
    : $exit != 0 || $signal != 0 ? "its job ended with status $exit" . ($signal ? " and signal $signal" : "")
    : "its result did not arrive";
  my ($said) = grep { /\S/ } reverse split(/\n/, read_text("$batch->{private}/job-errors"));
  return ($job->{Host}, $text . (defined $said ? " (" . one_line($said) . ")" : ""));
}

sub read_job_log {
  my ($path) = @_;
  open(my $in, "<", $path) or return {};
  my $header = <$in> // return {};
  chomp $header;
  my @names = split(/\t/, $header);
  my %by_seq;
  while (my $line = <$in>) {
    chomp $line;
    my %row;
    @row{@names} = split(/\t/, $line, scalar @names);
    $by_seq{ $row{Seq} } = \%row if defined $row{Seq};
  }
  return \%by_seq;
}

sub finish {
  my ($batch) = @_;
  show_progress($batch, 1) if @{ $batch->{todo} };
  $batch->{keepers_stopped} = 1;
  tell_guardian($batch->{guardian}, "stop");
  # A host whose keeper never answered took no file: it did not answer.
  host_trouble($batch, $_, "silent") for hosts_waiting($batch);
  my $failures = 0;
  unless ($batch->{interrupted}) {
    my $jobs = $batch->{job_ended} // read_job_log("$batch->{private}/joblog");
    for my $file (@{ $batch->{files} }) {
      next if $file->{done} || $file->{landed};
      unless (defined $file->{outcome}) {
        my ($host, $text) = unsettled_outcome($batch, $file, $jobs);
        $file->{outcome} = $text;
        $file->{host} = $host if defined $host && $host !~ m{/};
      }
      say_line(file_line($file));
      $failures++;
    }
  }
  for my $key (sort keys %{ $batch->{troubles} // {} }) {
    my $entry = $batch->{troubles}{$key};
    say_line(host_line($entry->{host}, trouble_words($entry->{trouble}), scalar keys %{ $entry->{files} },
      $entry->{said}));
  }
  for my $host (sort keys %{ $batch->{other_versions} // {} }) {
    for my $version (sort keys %{ $batch->{other_versions}{$host} }) {
      my $count = $batch->{other_versions}{$host}{$version};
      my $where = $host eq ":" ? "this machine's tezmor" : "host $host: its tezmor";
      say_line("$where is $version, this machine's is $batch->{tezmor_version}; $count "
        . ($count == 1 ? "result" : "results") . " made there may differ in their bytes") if $host ne ":";
    }
  }
  close($batch->{ledger_out}) if $batch->{ledger_out};
  remove_tree($batch->{staging}, { safe => 1 });
  remove_private($batch->{private});
  $batch->{staging} = $batch->{private} = undef;
  end_guardian($batch);
  if ($batch->{interrupted}) {
    say_line(interrupted_line($batch->{landed} + $batch->{skipped}, $batch->{jobs}));
    return $status{ $batch->{interrupted} };
  }
  return ($failures || @{ $batch->{clashing} }) ? $status{failed} : $status{done};
}

1;
