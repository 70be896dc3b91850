# Host lists read as GNU parallel reads its sshlogins, and handed on to it
# with only the batch's ssh command put in.
use strict;
use warnings;
use Test::More;
use Tezmor::Batch::Hosts qw(parse_login split_logins login_for_parallel);

my @forms = (
  # given, host, command, ncpus, user, port, local
  ["alpha", "alpha", undef, undef, undef, undef],
  ["4/alpha", "alpha", undef, 4, undef, undef],
  ["me\@alpha:2222", "alpha", undef, undef, "me", "2222"],
  ["ssh -F cfg alpha", "alpha", "ssh -F cfg", undef, undef, undef],
  ["//usr/bin/ssh -F cfg alpha", "alpha", "//usr/bin/ssh -F cfg", undef, undef, undef],
  ["2//usr/bin/ssh -p 22 -i ~/.ssh/key root\@127.0.0.1", "127.0.0.1", "/usr/bin/ssh -p 22 -i ~/.ssh/key", 2, "root", undef],
  ["\@web/alpha", "alpha", undef, undef, undef, undef],
  ["\@web+db/3/alpha", "alpha", undef, 3, undef, undef],
  ["[::1]:22", "::1", undef, undef, undef, "22"],
  [":", ":", undef, undef, undef, undef],
  ["8/:", ":", undef, 8, undef, undef],
);
for my $form (@forms) {
  my ($given, $host, $command, $ncpus, $user, $port) = @$form;
  my $login = parse_login($given);
  is_deeply([@$login{qw(host command ncpus user port)}], [$host, $command, $ncpus, $user, $port], "\"$given\" is read");
  is(!!$login->{local}, $host eq ":", "\"$given\" is " . ($host eq ":" ? "" : "not ") . "this machine");
}

for my $case (["0/alpha", qr/runs 0 files at once/], ["x/alpha", qr/no number of files before/], ["", qr/empty entry/],
  ["alpha beta gamma!", qr/names no host/]) {
  my ($given, $why) = @$case;
  my $refusal = eval { parse_login($given) } ? undef : $@;
  ok($refusal && $refusal->{line} =~ $why, "\"$given\" is refused: $why");
}

is_deeply([split_logins("2/alpha,ssh -J a,,b beta,\\,odd")], ["2/alpha", "ssh -J a,b beta", ",odd"],
  "entries are apart at commas, and \",,\" or \"\\,\" is a comma in one");

is(login_for_parallel(parse_login("\@web/2/ssh -F cfg me\@alpha:22"), "/tmp/p/ssh", 3), "\@web/2//tmp/p/ssh 3 me\@alpha:22",
  "a login with its own ssh command reaches the host through the batch's, as the same user, port and groups");
is(login_for_parallel(parse_login("4/:"), "/tmp/p/ssh", 1), "4/:", "this machine stays itself");
is(login_for_parallel(parse_login("[::1]"), "/tmp/p/ssh", 1), "/tmp/p/ssh 1 [::1]", "an IPv6 host keeps its brackets");

done_testing();
